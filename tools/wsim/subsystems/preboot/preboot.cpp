// The platform around the preboot launcher: the boot devices with their files, the signature check
// and the platform action service it meets when it starts (installed before any DXE driver), the
// test application's exit variables, and the boot manager's Launch call (stage_preboot_launch.cpp).
// PrebootAuthLauncher is the last DXE driver dispatched. Machine file: "preboot".
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <system_error>

#include "guid/preboot_test_app.h"
#include "sim/platform/outside/preboot_app_files.h"
#include "wsim/subsystem.h"
#include "wsim/subsystems/preboot/preboot_section.h"

namespace wsim {

Stage PrebootLaunchStage();

namespace {

// All files of all devices together: each file is bounded, and so is their sum.
constexpr size_t kMaxPrebootBytes = 4 * kMaxSimFileBytes;

std::u16string Wide(const MachineReader &r, const std::string &text) {
  std::u16string out;
  for (unsigned char c : text) {
    if (c < 0x20 || c >= 0x7F) r.Fail("file paths are printable ASCII");
    out.push_back(c);
  }
  return out;
}

// A host file, its size bounded before it is read. A relative name was anchored at the machine
// file's folder when the file was loaded (AnchorHostFiles); otherwise it is the working folder's.
std::vector<uint8_t> ReadHostFile(const MachineReader &r, const std::string &name, size_t budget) {
  namespace fs = std::filesystem;
  const fs::path path(name);
  std::error_code ec;
  if (fs::is_directory(path, ec)) r.Fail("\"" + path.string() + "\" is a folder");
  const uintmax_t size = fs::file_size(path, ec);
  if (ec) r.Fail("cannot read \"" + path.string() + "\" (" + ec.message() + ")");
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

struct Reading {
  size_t budget = kMaxPrebootBytes;  // bytes the files may still take
  // The bits "flip_bit" inverts (a file of the device, the bit), carried out once every signature
  // is made: a tampered file keeps the signature of its bytes before the tampering.
  std::vector<std::pair<size_t, uint64_t>> flips;
};

// Makes one file of the device from its entry `f`, within what the files may still take.
void MakeFile(const MachineReader &f, const PrebootFile &entry, sim::PrebootDeviceSpec &device, Reading &reading) {
  const size_t limit = std::min(kMaxSimFileBytes, reading.budget);
  sim::SimFile file;
  switch (entry.content) {
    case PrebootFileContent::kTestApp:
      file.bytes = sim::PrebootTestAppImage();
      break;
    case PrebootFileContent::kHex:
      if (entry.bytes->size() > limit) f.At("bytes").Hex(limit);  // refuses: more than the files may take
      file.bytes = *entry.bytes;
      break;
    case PrebootFileContent::kFile:
      file.bytes = ReadHostFile(f.At("path"), *entry.path, reading.budget);
      break;
    case PrebootFileContent::kSignature: {
      const MachineReader of = f.At("of");
      const std::u16string target_path = Wide(of, *entry.of);
      const sim::SimFile *target = nullptr;
      for (const auto &[p, other] : device.files) {
        if (p == target_path) target = &other;
      }
      if (target == nullptr) of.Fail("names no other file of the device");
      auto signature = sim::OpensslSign(sim::PrebootAppSigningKeyFile(), target->bytes);
      // The build's key is a file of the build tree; without it the machine cannot be made.
      if (!signature) of.Fail("the build's signing key could not sign (no private key?)");
      file.bytes = *signature;
      break;
    }
  }
  if (entry.size) {
    if (*entry.size > limit) f.At("size").Unsigned(0, limit);  // refuses: more than the files may take
    file.bytes.resize(*entry.size, 0);
  }
  if (file.bytes.size() > reading.budget)
    f.Fail("the files of all devices take more than " + std::to_string(kMaxPrebootBytes) + " bytes");
  reading.budget -= file.bytes.size();
  if (entry.flip_bit) {
    const MachineReader flip = f.At("flip_bit");
    if (file.bytes.empty()) flip.Fail("the file is empty");
    reading.flips.emplace_back(device.files.size(), flip.Unsigned(0, file.bytes.size() * 8 - 1));
  }
  file.open_status = entry.open_error;
  file.info_status = entry.info_error;
  file.read_status = entry.read_error;
  device.files.emplace_back(Wide(f, f.Key()), std::move(file));
}

}  // namespace

// ---- The machine-file section ----------------------------------------------------------------------

void PrebootFile::Check(const MachineReader &object, PrebootFile &f) {
  // The key of the content, refused when missing.
  switch (f.content) {
    case PrebootFileContent::kTestApp:
      break;
    case PrebootFileContent::kSignature:
      object.At("of");
      break;
    case PrebootFileContent::kHex:
      object.At("bytes");
      break;
    case PrebootFileContent::kFile:
      object.At("path");
      break;
  }
  // The keys of the other contents.
  if (f.of && f.content != PrebootFileContent::kSignature) object.At("of").Fail("does not apply here");
  if (f.bytes && f.content != PrebootFileContent::kHex) object.At("bytes").Fail("does not apply here");
  if (f.path && f.content != PrebootFileContent::kFile) object.At("path").Fail("does not apply here");
}

void CustomField<PrebootFiles>::Read(const MachineReader &r, PrebootFiles &value, const FieldOptions &) {
  value.entries.clear();
  for (MachineReader f : r.Entries()) {
    if (f.Key().size() > kMaxPrebootPathLength)
      f.Fail("a path of more than " + std::to_string(kMaxPrebootPathLength) + " characters");
    PrebootFile file;
    ReadFields(f, file);
    Wide(f, f.Key());
    value.entries.emplace_back(f.Key(), std::move(file));
  }
}

json CustomField<PrebootFiles>::Write(const PrebootFiles &value) {
  json out = json::object();
  for (const auto &[path, file] : value.entries) out[path] = ToJson(file);
  return out;
}

json CustomField<PrebootFiles>::Schema(const FieldOptions &) {
  return {{"type", "object"},
          {"propertyNames", {{"maxLength", kMaxPrebootPathLength}, {"pattern", "^[ -~]*$"}}},
          {"additionalProperties", SchemaOf<PrebootFile>(SchemaFor::kMachine)},
          {"maxProperties", kMaxMachineItems}};
}

void PrebootFileSystemReadings::Check(const MachineReader &object, PrebootFileSystemReadings &r) {
  if (object.Has("success_status") && EFI_ERROR(r.success_status)) {
    object.At("success_status").Fail("a success status or a warning, not an error");
  }
}

void PrebootDevice::Check(const MachineReader &object, PrebootDevice &d) {
  if (d.name.empty()) object.At("name").Fail("every device needs a name");
  const bool network = d.kind == sim::BootDeviceKind::kPxeIpv4 || d.kind == sim::BootDeviceKind::kPxeIpv6;
  if (!object.Has("file_system")) d.file_system = !network;
  if (d.file_system_readings && !d.file_system)
    object.At("file_system_readings").Fail("the device has no file system");
}

void CustomField<PrebootBootOption>::Read(const MachineReader &r, PrebootBootOption &value, const FieldOptions &) {
  value.name.reset();
  if (!r.IsNull()) value.name = r.String(64);
}

json CustomField<PrebootBootOption>::Write(const PrebootBootOption &value) {
  return value.name ? json(*value.name) : json(nullptr);
}

json CustomField<PrebootBootOption>::Schema(const FieldOptions &) {
  return {{"default", nullptr}, {"oneOf", json::array({{{"type", "null"}}, {{"type", "string"}, {"maxLength", 64}}})}};
}

void PrebootSection::Check(const MachineReader &object, PrebootSection &s) {
  sim::PrebootPlatformDescription &p = s.described;
  p = {};
  p.call_launch = s.launch;
  p.signature_service = s.signature_service;
  p.signature = s.signature_check;
  p.platform_action_service = s.platform_action_service;
  p.query_answer = s.query_state;
  p.platform_action.query = s.query_state_reading;
  p.platform_action.request_action_fails = s.request_action == PrebootRequestAction::kFails;
  s.app_exit_given = object.Has("app_exit");
  Reading reading;
  const std::vector<MachineReader> items =
      s.devices.empty() ? std::vector<MachineReader>() : object.At("devices").Items(s.devices.size());
  for (size_t i = 0; i < s.devices.size(); i++) {
    const PrebootDevice &d = s.devices[i];
    sim::PrebootDeviceSpec device;
    device.name = d.name;
    device.kind = d.kind;
    device.index = d.index;
    device.file_system = d.file_system;
    if (d.file_system_readings) {
      const PrebootFileSystemReadings &r = *d.file_system_readings;
      device.file_system_readings = {r.info_size_on_too_small, r.info_size_grows, r.read_chunk, r.read_error_keeps_size,
                                     r.success_status};
    }
    if (!d.files.entries.empty()) {
      const std::vector<MachineReader> files = items[i].At("files").Entries();
      // Plain files first, then the signatures over them.
      for (int pass = 0; pass < 2; pass++) {
        for (size_t j = 0; j < d.files.entries.size(); j++) {
          const PrebootFile &file = d.files.entries[j].second;
          if ((file.content == PrebootFileContent::kSignature) == (pass == 1)) {
            MakeFile(files[j], file, device, reading);
          }
        }
      }
      for (const auto &[index, bit] : reading.flips) {
        device.files[index].second.bytes[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
      }
      reading.flips.clear();
    }
    p.devices.push_back(std::move(device));
    for (size_t k = 0; k + 1 < p.devices.size(); k++) {
      if (p.devices[k].name == p.devices.back().name)
        items[i].Fail("the name \"" + p.devices[k].name + "\" is used twice");
    }
  }
  if (s.boot_option.name) {
    p.boot_option = s.boot_option.name;
    bool found = false;
    for (const auto &device : p.devices) found = found || device.name == *p.boot_option;
    if (!found) object.At("boot_option").Fail("names no device");
  }
}

namespace {

// Host files named relative to the machine file's folder, named absolutely, so that the
// description names them wherever the simulator runs. The section is not read yet: anything
// malformed is left for the reader to refuse.
void AnchorHostFiles(json &section, const std::string &folder) {
  if (!section.is_object() || !section.contains("devices") || !section["devices"].is_array()) return;
  for (json &device : section["devices"]) {
    if (!device.is_object() || !device.contains("files") || !device["files"].is_object()) continue;
    for (auto &[path, file] : device["files"].items()) {
      if (!file.is_object() || !file.contains("path") || !file["path"].is_string()) continue;
      const std::string name = file["path"].get<std::string>();
      if (std::filesystem::path(name).is_relative()) file["path"] = (std::filesystem::path(folder) / name).string();
    }
  }
}

// How the test application ends and its exit status are variables of the machine.
void Apply(const MachineDescription &d, sim::Machine &machine) {
  const PrebootSection *s = d.parts.Find<PrebootSection>();
  if (s == nullptr) return;
  static const EFI_GUID kTestAppGuid = PREBOOT_TEST_APP_VARIABLE_GUID;
  constexpr uint32_t kAttributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
  if (s->app_exit_given) {
    const uint8_t way = s->app_exit == PrebootAppExit::kExit           ? PREBOOT_TEST_APP_EXIT_SERVICE
                        : s->app_exit == PrebootAppExit::kExitWithData ? PREBOOT_TEST_APP_EXIT_WITH_DATA
                                                                       : PREBOOT_TEST_APP_EXIT_RETURN;
    machine.variables.Set(PREBOOT_TEST_APP_EXIT_WAY_NAME, kTestAppGuid, kAttributes, {way});
  }
  if (!s->app_exit_status) return;
  const uint64_t status = *s->app_exit_status;
  std::vector<uint8_t> data(8);
  std::memcpy(data.data(), &status, 8);
  machine.variables.Set(PREBOOT_TEST_APP_EXIT_STATUS_NAME, kTestAppGuid, kAttributes, data);
}

// The platform's services and boot devices around the preboot launcher: its entry point looks for
// PLATFORM_ACTION_PROTOCOL.
void SetUpPrebootPlatform(BootContext &ctx) {
  static const PrebootSection kNone{};
  const PrebootSection &section = ctx.description ? ctx.description->parts.Get<PrebootSection>() : kNone;
  ctx.parts.Make<PrebootPart>().platform = std::make_shared<sim::PrebootPlatform>(*ctx.dxe, section.described);
}

}  // namespace

Subsystem PrebootSubsystem() {
  Subsystem s;
  s.name = "preboot";
  Section section = SectionOf<PrebootSection>("preboot");
  section.anchor = AnchorHostFiles;
  s.sections = {section};
  s.apply = Apply;
  s.dxe_modules = {"PrebootAuthLauncher"};
  s.dxe_setup = SetUpPrebootPlatform;
  s.stages = {PrebootLaunchStage()};
  return s;
}

}  // namespace wsim
