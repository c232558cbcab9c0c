// The preboot part of a machine description: the boot devices and their files, the platform's
// signature check and action service, the test application's exit status, and the boot option
// the boot manager hands to Launch. Every key is optional; without the section the machine has
// no boot devices and the platform services are present.
//
//   "preboot": {
//     "boot_option": "sata0",          a device name, or null for Launch(NULL)
//     "launch": true,                  whether the boot manager calls Launch at all
//     "signature_service": true,       IMAGE_SIGNATURE_PROTOCOL installed
//     "platform_action_service": true, PLATFORM_ACTION_PROTOCOL installed
//     "query_state": false,            what its QueryState answers
//     "app_exit_status": "EFI_SUCCESS", the status the test application exits with (a name or number)
//     "devices": [
//       {"name": "sata0", "kind": "sata", "index": 0, "file_system": true,
//        "files": {
//          "\\EFI\\WinMagic\\WmsInit64.efi": {"content": "test-app"},
//          "\\EFI\\WinMagic\\WmsInit64.s12": {"content": "signature", "of": "\\EFI\\WinMagic\\WmsInit64.efi"}
//        }}
//     ]
//   }
//
// Kinds: sata, nvme, usb, cdrom, pxe-ipv4, pxe-ipv6. A file's content is "test-app" (the test
// application's image), "signature" (of another file of the same device, signed with the build's
// key), "hex" (with "bytes") or "file" (with "path", relative to the machine description's folder
// or absolute). Optional per file: "size" (cut or padded with zeros), "flip_bit" (one bit inverted
// after signing), "open_error", "info_error", "read_error" (a status name or number).
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "guid/preboot_test_app.h"
#include "sim/platform/preboot_app_files.h"
#include "wsim/boot.h"
#include "wsim/machine_config.h"

namespace wsim {

using nlohmann::json;

namespace {

std::u16string Wide(const std::string &text) {
  std::u16string out;
  for (unsigned char c : text) {
    if (c >= 0x80) throw std::runtime_error("preboot: file paths are ASCII: \"" + text + "\"");
    out.push_back(c);
  }
  return out;
}

std::vector<uint8_t> ReadHostFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("preboot: cannot read \"" + path + "\"");
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void CheckKeys(const json &object, const std::string &where, std::initializer_list<const char *> keys) {
  if (!object.is_object()) throw std::runtime_error(where + ": expected an object");
  for (const auto &[key, value] : object.items()) {
    bool known = false;
    for (const char *k : keys) known = known || key == k;
    if (!known) throw std::runtime_error(where + ": unknown key \"" + key + "\"");
  }
}

// The bytes of one file; a signature is made after every other file of the device is known.
std::vector<uint8_t> Contents(const json &file, const std::string &where) {
  const std::string content = file.value("content", std::string());
  if (content == "test-app") return sim::PrebootTestAppImage();
  if (content == "hex") return ParseHex(file.value("bytes", std::string()));
  if (content == "file") return ReadHostFile(file.value("path", std::string()));
  throw std::runtime_error(where + ": content must be test-app, signature, hex or file");
}

void Finish(sim::SimFile &f, const json &file) {
  if (file.contains("size")) f.bytes.resize(ParseNumber(file["size"]), 0);
  if (file.contains("flip_bit")) {
    const uint64_t bit = ParseNumber(file["flip_bit"]);
    if (bit >= f.bytes.size() * 8) throw std::runtime_error("preboot: flip_bit beyond the file");
    f.bytes[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
  }
  if (file.contains("open_error")) f.open_status = ParseStatus(file["open_error"]);
  if (file.contains("info_error")) f.info_status = ParseStatus(file["info_error"]);
  if (file.contains("read_error")) f.read_status = ParseStatus(file["read_error"]);
}

}  // namespace

namespace {

sim::PrebootPlatformDescription PrebootPlatformOf(const json &config) {
  sim::PrebootPlatformDescription description;
  const json section = config.value("preboot", json::object());
  CheckKeys(section, "preboot",
            {"boot_option", "launch", "signature_service", "platform_action_service", "query_state", "app_exit_status",
             "devices"});
  description.call_launch = section.value("launch", true);
  description.signature_service = section.value("signature_service", true);
  description.platform_action_service = section.value("platform_action_service", true);
  description.query_answer = section.value("query_state", false);
  if (section.contains("boot_option") && !section["boot_option"].is_null()) {
    description.boot_option = section["boot_option"].get<std::string>();
  }
  for (const json &d : section.value("devices", json::array())) {
    CheckKeys(d, "preboot device", {"name", "kind", "index", "file_system", "files"});
    sim::PrebootDeviceSpec device;
    device.name = d.value("name", std::string());
    const std::string where = "preboot device \"" + device.name + "\"";
    if (device.name.empty()) throw std::runtime_error("preboot: every device needs a name");
    if (!sim::BootDeviceKindFromName(d.value("kind", std::string()), &device.kind)) {
      throw std::runtime_error(where + ": kind must be sata, nvme, usb, cdrom, pxe-ipv4 or pxe-ipv6");
    }
    device.index = static_cast<unsigned>(d.contains("index") ? ParseNumber(d["index"]) : 0);
    const bool network = device.kind == sim::BootDeviceKind::kPxeIpv4 || device.kind == sim::BootDeviceKind::kPxeIpv6;
    device.file_system = d.value("file_system", !network);
    const json files = d.value("files", json::object());
    if (!files.is_object()) throw std::runtime_error(where + ": files must be an object");
    // Plain files first, then the signatures over them.
    for (int pass = 0; pass < 2; pass++) {
      for (const auto &[path, file] : files.items()) {
        CheckKeys(file, where + " file " + path,
                  {"content", "of", "bytes", "path", "size", "flip_bit", "open_error", "info_error", "read_error"});
        const bool signature = file.value("content", std::string()) == "signature";
        if (signature != (pass == 1)) continue;
        sim::SimFile f;
        if (signature) {
          const std::u16string of = Wide(file.value("of", std::string()));
          const sim::SimFile *target = nullptr;
          for (const auto &[p, other] : device.files) {
            if (p == of) target = &other;
          }
          if (target == nullptr) throw std::runtime_error(where + ": signature of an unknown file");
          auto sig = sim::OpensslSign(sim::PrebootAppSigningKeyFile(), target->bytes);
          if (!sig) throw std::runtime_error(where + ": the build's key could not sign (no private key?)");
          f.bytes = *sig;
        } else {
          f.bytes = Contents(file, where + " file " + path);
        }
        Finish(f, file);
        device.files.emplace_back(Wide(path), std::move(f));
      }
    }
    for (const auto &other : description.devices) {
      if (other.name == device.name) throw std::runtime_error(where + ": the name is used twice");
    }
    description.devices.push_back(std::move(device));
  }
  if (description.boot_option) {
    bool found = false;
    for (const auto &d : description.devices) found = found || d.name == *description.boot_option;
    if (!found) throw std::runtime_error("preboot: boot_option names no device");
  }
  return description;
}

}  // namespace

void ApplyPrebootConfig(const json &config, sim::Machine &machine, PlatformSettings &platform) {
  // The devices and their files are made once, before the first boot, so that a malformed
  // description is refused before anything runs. The application's exit status is a variable of
  // the machine.
  platform.preboot = PrebootPlatformOf(config);
  const json section = config.value("preboot", json::object());
  if (section.contains("app_exit_status")) {
    static const EFI_GUID kTestAppGuid = PREBOOT_TEST_APP_VARIABLE_GUID;
    const uint64_t status = ParseStatus(section["app_exit_status"]);
    std::vector<uint8_t> data(8);
    std::memcpy(data.data(), &status, 8);
    machine.variables.Set(PREBOOT_TEST_APP_EXIT_STATUS_NAME, kTestAppGuid,
                          EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS, data);
  }
}

}  // namespace wsim
