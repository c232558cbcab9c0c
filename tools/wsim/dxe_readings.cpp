// The readings of the DXE foundation's services in the "dxe" section of a machine description (the
// console keys of "console", and "hii", "images", "variables").
#include "wsim/machine_config_parts.h"

namespace wsim {

// Reads the console keys that are present; output_string_status and key_read are set only when
// given, while enable_cursor_unsupported is always assigned and becomes false when the key is
// absent.
void ReadConsoleReadings(MachineReader &console, sim::DxeReadings &r) {
  if (const auto status = console.Optional("output_string_status")) r.output_string_status = status->Status();
  r.enable_cursor_unsupported = console.Bool("enable_cursor_unsupported", false);
  if (const auto key_read = console.Optional("key_read")) {
    using KeyRead = sim::DxeReadings::KeyRead;
    r.key_read = key_read->Enum<KeyRead>(
        {{"key", KeyRead::kKey}, {"spurious_wake", KeyRead::kSpuriousWake}, {"device_error", KeyRead::kDeviceError}});
  }
}

// The "hii", "images" and "variables" sections are each optional. Each one that is present is
// given its list of known keys (ExpectObject), read, and then closed with Done.
void ReadDxeServiceReadings(MachineReader &dxe, sim::DxeReadings &r) {
  if (auto hii = dxe.Optional("hii")) {
    hii->ExpectObject({"new_package_list_status", "returns_handle", "copies_package_list"});
    if (const auto status = hii->Optional("new_package_list_status")) {
      r.new_package_list_status = status->Status();
      // Only a success or warning status is accepted here; an error value is reported through Fail
      // against this key.
      if (EFI_ERROR(r.new_package_list_status)) status->Fail("a success status or a warning, not an error");
    }
    // These two default to true when absent, unlike load_options_file_path below, which defaults
    // to false.
    r.new_package_list_returns_handle = hii->Bool("returns_handle", true);
    r.package_list_copied = hii->Bool("copies_package_list", true);
    hii->Done();
  }
  if (auto images = dxe.Optional("images")) {
    images->ExpectObject({"buffer_image_policy", "load_options_file_path"});
    if (const auto policy = images->Optional("buffer_image_policy")) {
      using Policy = sim::DxeReadings::BufferImagePolicy;
      r.buffer_image_policy =
          policy->Enum<Policy>({{"load", Policy::kLoad},
                                {"security_violation", Policy::kSecurityViolation},
                                {"security_violation_loaded", Policy::kSecurityViolationLoaded}});
    }
    r.load_options_file_path = images->Bool("load_options_file_path", false);
    images->Done();
  }
  if (auto variables = dxe.Optional("variables")) {
    variables->ExpectObject({"size_on_too_small"});
    // A missing size_on_too_small leaves GetVariable's size reporting on, since the default is
    // true.
    r.get_variable_size_on_too_small = variables->Bool("size_on_too_small", true);
    variables->Done();
  }
}

sim::DxeReadings DxeReadingsFrom(const nlohmann::json &dxe_config) {
  sim::DxeReadings r;
  MachineReader dxe(dxe_config, "dxe");
  // When "dxe" is not an object, every reading keeps its default and nothing further is read.
  if (!dxe.IsObject()) return r;
  if (auto console = dxe.Optional("console")) ReadConsoleReadings(*console, r);
  ReadDxeServiceReadings(dxe, r);
  return r;
}

}  // namespace wsim
