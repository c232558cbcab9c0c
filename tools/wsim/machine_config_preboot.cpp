// The "preboot" part of a machine description: the boot devices and their files, the platform's
// signature check and action service, the test application's exit status, and the boot option
// the boot manager hands to Launch. Fields, ranges and defaults: tools/machines/machine.schema.json.
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "guid/preboot_test_app.h"
#include "sim/platform/outside/preboot_app_files.h"
#include "wsim/machine_config_parts.h"

namespace wsim {

namespace {

// kMaxDevices bounds the "devices" array. kMaxPathLength bounds both a file's key and a
// signature's "of".
constexpr size_t kMaxDevices = 64;
constexpr size_t kMaxPathLength = 260;
// All files of all devices together: each file is bounded, and so is their sum.
constexpr size_t kMaxPrebootBytes = 4 * kMaxSimFileBytes;

// Only printable ASCII (0x20 to 0x7E) is accepted, with each byte widened to one UTF-16 unit.
// Control bytes, DEL and every byte of a multi-byte UTF-8 sequence are refused.
std::u16string Wide(const MachineReader &r, const std::string &text) {
  std::u16string out;
  for (unsigned char c : text) {
    if (c < 0x20 || c >= 0x7F) r.Fail("file paths are printable ASCII");
    out.push_back(c);
  }
  return out;
}

// A host file, its size bounded before it is read; relative names start at the description's folder.
std::vector<uint8_t> ReadHostFile(const MachineReader &r, const std::string &folder, size_t budget) {
  namespace fs = std::filesystem;
  const std::string name = r.String(4096);
  fs::path path(name);
  // Absolute names are used as they are. With an empty folder, as in a text-only load, relative
  // names resolve against the working directory.
  if (path.is_relative() && !folder.empty()) path = fs::path(folder) / path;
  std::error_code ec;
  // A folder is refused before its size is asked for.
  if (fs::is_directory(path, ec)) r.Fail("\"" + path.string() + "\" is a folder");
  const uintmax_t size = fs::file_size(path, ec);
  if (ec) r.Fail("cannot read \"" + path.string() + "\" (" + ec.message() + ")");
  // The limit is the smaller of the per-file cap and what the budget still allows. For example,
  // with 100 bytes of budget left, a 200-byte file is refused and the message names 100.
  if (size > std::min(kMaxSimFileBytes, budget)) {
    r.Fail("\"" + path.string() + "\" holds " + std::to_string(size) + " bytes, more than a simulated disk takes (" +
           std::to_string(std::min(kMaxSimFileBytes, budget)) + ")");
  }
  std::vector<uint8_t> bytes(static_cast<size_t>(size));
  std::ifstream in(path, std::ios::binary);
  if (!in || !in.read(reinterpret_cast<char *>(bytes.data()), static_cast<std::streamsize>(size))) {
    r.Fail("cannot read \"" + path.string() + "\"");
  }
  return bytes;
}

// These are the four values of a file's "content" key.
enum class Content { kTestApp, kSignature, kHex, kFile };

// One Reading serves every device of a preboot section, so the budget spans all devices. It holds
// `folder` by reference, so it must not outlive the string it was made from.
struct Reading {
  const std::string &folder;
  size_t budget = kMaxPrebootBytes;  // bytes the files may still take
  // The bits "flip_bit" inverts (a file of the device, the bit), carried out once every signature
  // is made: a tampered file keeps the signature of its bytes before the tampering.
  std::vector<std::pair<size_t, uint64_t>> flips;
};

void ReadFile(MachineReader f, Content content, sim::PrebootDeviceSpec &device, Reading &reading) {
  sim::SimFile file;
  switch (content) {
    case Content::kTestApp:
      file.bytes = sim::PrebootTestAppImage();
      break;
    case Content::kHex:
      // Hex bytes face the same per-file and budget cap as host files.
      file.bytes = f.Field("bytes").Hex(std::min(kMaxSimFileBytes, reading.budget));
      break;
    case Content::kFile:
      file.bytes = ReadHostFile(f.Field("path"), reading.folder, reading.budget);
      break;
    case Content::kSignature: {
      MachineReader of = f.Field("of");
      const std::u16string target_path = Wide(of, of.String(kMaxPathLength));
      const sim::SimFile *target = nullptr;
      // Only files already on this device can be found. Plain files were all read in the first
      // pass, so a signature may name any of them, but it can name another signature only if that
      // one comes earlier in the second pass.
      for (const auto &[p, other] : device.files) {
        if (p == target_path) target = &other;
      }
      if (target == nullptr) of.Fail("names no other file of the device");
      // The signature covers the target's bytes after any "size" change to them, and before any
      // flip is applied.
      auto signature = sim::OpensslSign(sim::PrebootAppSigningKeyFile(), target->bytes);
      // The build's key is a file of the build tree; without it the machine cannot be made.
      if (!signature) of.Fail("the build's signing key could not sign (no private key?)");
      file.bytes = *signature;
      break;
    }
  }
  if (const auto size = f.Optional("size")) {
    // "size" pads with zeros or cuts the bytes. For example, hex "01 02" with size 4 becomes 01 02
    // 00 00, and with size 1 it becomes 01.
    file.bytes.resize(size->Unsigned(0, std::min(kMaxSimFileBytes, reading.budget)), 0);
  }
  // The budget is charged after the resize, so the padded size is what counts.
  if (file.bytes.size() > reading.budget)
    f.Fail("the files of all devices take more than " + std::to_string(kMaxPrebootBytes) + " bytes");
  reading.budget -= file.bytes.size();
  if (const auto flip = f.Optional("flip_bit")) {
    // An empty file is refused first, because size * 8 - 1 would otherwise wrap to a huge upper
    // bound.
    if (file.bytes.empty()) flip->Fail("the file is empty");
    // The index is the place this file takes on the emplace_back below. The bit lies between 0 and
    // size * 8 - 1, so a 2-byte file allows bits 0 to 15.
    reading.flips.emplace_back(device.files.size(), flip->Unsigned(0, file.bytes.size() * 8 - 1));
  }
  if (const auto s = f.Optional("open_error")) file.open_status = s->Status();
  if (const auto s = f.Optional("info_error")) file.info_status = s->Status();
  if (const auto s = f.Optional("read_error")) file.read_status = s->Status();
  f.Done();
  // The file's path on the device is its key in "files".
  device.files.emplace_back(Wide(f, f.Key()), std::move(file));
}

// How the device's file system behaves where UEFI leaves it free (sim::SimFileSystemReadings).
sim::SimFileSystemReadings ReadFileSystemReadings(MachineReader r) {
  r.ExpectObject({"info_size_on_too_small", "info_size_grows", "read_chunk", "read_error_keeps_size",
                  "success_status"});
  sim::SimFileSystemReadings out;
  out.info_size_on_too_small = r.Bool("info_size_on_too_small", true);
  out.info_size_grows = r.Bool("info_size_grows", false);
  // read_chunk runs from 0 to kMaxSimFileBytes and defaults to 0.
  out.read_chunk = r.Unsigned("read_chunk", 0, kMaxSimFileBytes, 0);
  out.read_error_keeps_size = r.Bool("read_error_keeps_size", false);
  if (const auto status = r.Optional("success_status")) {
    out.success_status = status->Status();
    // EFI_ERROR is true only for error codes, so a warning status is accepted here.
    if (EFI_ERROR(out.success_status)) status->Fail("a success status or a warning, not an error");
  }
  r.Done();
  return out;
}

sim::PrebootDeviceSpec ReadDevice(MachineReader d, Reading &reading) {
  d.ExpectObject({"name", "kind", "index", "file_system", "file_system_readings", "files"});
  sim::PrebootDeviceSpec device;
  MachineReader name = d.Field("name");
  device.name = name.String(64);
  // Devices are matched by name, both in the duplicate check and for "boot_option", so an empty
  // name is refused.
  if (device.name.empty()) name.Fail("every device needs a name");
  MachineReader kind = d.Field("kind");
  if (!sim::BootDeviceKindFromName(kind.String(16), &device.kind)) {
    kind.Fail("expected sata, nvme, usb, cdrom, pxe-ipv4 or pxe-ipv6");
  }
  device.index = static_cast<unsigned>(d.Unsigned("index", 0, 0xFF, 0));
  // Network kinds default to having no file system, and the others default to having one.
  const bool network = device.kind == sim::BootDeviceKind::kPxeIpv4 || device.kind == sim::BootDeviceKind::kPxeIpv6;
  device.file_system = d.Bool("file_system", !network);
  if (const auto readings = d.Optional("file_system_readings")) {
    if (!device.file_system) readings->Fail("the device has no file system");
    device.file_system_readings = ReadFileSystemReadings(*readings);
  }
  if (const auto files = d.Optional("files")) {
    // Plain files first, then the signatures over them.
    for (int pass = 0; pass < 2; pass++) {
      for (MachineReader f : files->Entries()) {
        // Each entry is checked, and its content read, in both passes, but ReadFile runs only in
        // one pass, so each file is charged to the budget once.
        if (f.Key().size() > kMaxPathLength)
          f.Fail("a path of more than " + std::to_string(kMaxPathLength) + " characters");
        f.ExpectObject(
            {"content", "of", "bytes", "path", "size", "flip_bit", "open_error", "info_error", "read_error"});
        const Content content = f.Field("content").Enum<Content>({{"test-app", Content::kTestApp},
                                                                  {"signature", Content::kSignature},
                                                                  {"hex", Content::kHex},
                                                                  {"file", Content::kFile}});
        // The left side is true only for signatures and the right side only in the second pass. A
        // hex file is therefore read in pass 0, and a signature in pass 1.
        if ((content == Content::kSignature) == (pass == 1)) ReadFile(f, content, device, reading);
      }
    }
    for (const auto &[index, bit] : reading.flips) {
      // Bit n is bit n % 8 of byte n / 8. For example, bit 10 is mask 0x04 in byte 1.
      device.files[index].second.bytes[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    }
    // The indices point into this device's files. Clearing them keeps them from being applied to
    // the next device, which shares the same Reading.
    reading.flips.clear();
  }
  d.Done();
  return device;
}

}  // namespace

void ReadPreboot(MachineReader &root, MachineDescription &d, const std::string &folder) {
  auto section = root.Optional("preboot");
  if (!section) return;
  MachineReader &r = *section;
  sim::PrebootPlatformDescription &p = d.platform.preboot;
  r.ExpectObject({"boot_option", "launch", "signature_service", "signature_check", "platform_action_service",
                  "query_state", "query_state_reading", "request_action", "app_exit_status", "app_exit", "devices"});
  p.call_launch = r.Bool("launch", true);
  p.signature_service = r.Bool("signature_service", true);
  if (const auto check = r.Optional("signature_check")) {
    p.signature = check->Enum<sim::ImageSignatureReading>(
        {{"rsa", sim::ImageSignatureReading::kChecks},
         {"rsa_true_as_ff", sim::ImageSignatureReading::kChecksTrueNonCanonical},
         {"refuses_all", sim::ImageSignatureReading::kRefusesAll}});
  }
  p.platform_action_service = r.Bool("platform_action_service", true);
  p.query_answer = r.Bool("query_state", false);
  if (const auto query = r.Optional("query_state_reading")) {
    using Query = sim::PlatformActionReadings::Query;
    p.platform_action.query = query->Enum<Query>({{"answers", Query::kAnswers},
                                                  {"answers_with_error", Query::kAnswersWithError},
                                                  {"fails_without_answer", Query::kFailsWithoutAnswer},
                                                  {"answers_non_canonical", Query::kAnswersNonCanonical}});
  }
  if (const auto request = r.Optional("request_action")) {
    p.platform_action.request_action_fails = request->Enum<bool>({{"succeeds", false}, {"fails", true}});
  }
  if (const auto exit = r.Optional("app_exit")) {
    d.preboot_app_exit_way = exit->Enum<uint8_t>({{"return", PREBOOT_TEST_APP_EXIT_RETURN},
                                                  {"exit", PREBOOT_TEST_APP_EXIT_SERVICE},
                                                  {"exit_with_data", PREBOOT_TEST_APP_EXIT_WITH_DATA}});
  }
  // The files of every device draw on this one budget.
  Reading reading{folder};
  if (const auto devices = r.Optional("devices")) {
    for (const MachineReader &device : devices->Items(kMaxDevices)) {
      p.devices.push_back(ReadDevice(device, reading));
      // Each new device is compared with every earlier one, and the refusal points at the device
      // that repeats a name.
      for (size_t i = 0; i + 1 < p.devices.size(); i++) {
        if (p.devices[i].name == p.devices.back().name)
          device.Fail("the name \"" + p.devices[i].name + "\" is used twice");
      }
    }
  }
  // A null boot option counts as absent. It is read after the devices so that it can be checked
  // against their names.
  if (auto option = r.Optional("boot_option"); option && !option->IsNull()) {
    p.boot_option = option->String(64);
    bool found = false;
    for (const auto &device : p.devices) found = found || device.name == *p.boot_option;
    if (!found) option->Fail("names no device");
  }
  if (const auto status = r.Optional("app_exit_status")) d.preboot_app_exit_status = status->Status();
  r.Done();
}

void ApplyPreboot(const MachineDescription &d, sim::Machine &machine) {
  static const EFI_GUID kTestAppGuid = PREBOOT_TEST_APP_VARIABLE_GUID;
  // How the test application ends is a variable of the machine too.
  if (d.preboot_app_exit_way) {
    // The exit way is stored as a single byte.
    machine.variables.Set(PREBOOT_TEST_APP_EXIT_WAY_NAME, kTestAppGuid,
                          EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS, {*d.preboot_app_exit_way});
  }
  // The application's exit status is a variable of the machine.
  if (!d.preboot_app_exit_status) return;
  const uint64_t status = *d.preboot_app_exit_status;
  // The status is copied as 8 bytes in the host's byte order.
  std::vector<uint8_t> data(8);
  std::memcpy(data.data(), &status, 8);
  machine.variables.Set(PREBOOT_TEST_APP_EXIT_STATUS_NAME, kTestAppGuid,
                        EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS, data);
}

}  // namespace wsim
