// Machine descriptions: the file and its top level, the variables and the CMOS bank, and the order
// in which each device's and stand-in's part of the description is read and applied.
#include "wsim/machine_config.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "hw/cmos.h"
#include "sim/devices/cmos.h"
#include "wsim/machine_config_parts.h"
#include "wsim/subsystem.h"

#ifndef WSIM_MACHINE_DIR
#define WSIM_MACHINE_DIR "tools/machines"
#endif

namespace wsim {

using nlohmann::json;

EFI_GUID ParseGuid(const std::string &text) { return MachineReader(json(text), "GUID").Guid(); }

std::vector<uint8_t> ParseHex(const std::string &text) {
  return MachineReader(json(text), "hex bytes").Hex(kMaxMachineFileBytes);
}

uint64_t ParseNumber(const json &value) { return MachineReader(value, "number").Unsigned(0, UINT64_MAX); }

EFI_STATUS ParseStatus(const json &value) { return MachineReader(value, "status").Status(); }

namespace {

constexpr size_t kMaxNameLength = 128;           // a variable's or module's name
constexpr UINT32 kVariableAttributeMask = 0x7F;  // UEFI 2.10, 8.2: EFI_VARIABLE_NON_VOLATILE .. APPEND_WRITE

std::u16string Wide(const MachineReader &r, const std::string &s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c >= 0x7F) r.Fail("names are printable ASCII");
  }
  return std::u16string(s.begin(), s.end());
}

void ReadVariables(MachineReader &root, MachineDescription &d) {
  const auto variables = root.Optional("variables");
  if (!variables) return;
  size_t used = 0;  // the store's share taken so far (sim::VariableStore::kCapacity)
  for (MachineReader v : variables->Items()) {
    v.ExpectObject({"name", "guid", "attributes", "data", "device_path", "size", "set"});
    MachineDescription::Variable var;
    MachineReader name = v.Field("name");
    var.name = Wide(name, name.String(kMaxNameLength));
    if (var.name.empty()) name.Fail("a variable needs a name");
    var.guid = v.Field("guid").Guid();
    var.attributes = static_cast<uint32_t>(v.Unsigned("attributes", 0, kVariableAttributeMask, 7));
    const auto data = v.Optional("data");
    const auto path = v.Optional("device_path");
    if (data && path) path->Fail("a variable holds \"data\" or a \"device_path\", not both");
    if (data) var.data = data->Hex(kMaxVariableBytes);
    if (path) var.data = path->DevicePath();
    // The size is bounded before the data grows to it.
    if (const auto size = v.Optional("size")) var.data.resize(size->Unsigned(0, kMaxVariableBytes), 0);
    if (const auto set = v.Optional("set")) {
      for (const MachineReader &byte : set->Entries()) {
        if (var.data.empty()) byte.Fail("the variable holds no bytes to set");
        var.data[byte.KeyUnsigned(0, var.data.size() - 1)] = static_cast<uint8_t>(byte.Unsigned(0, 0xFF));
      }
    }
    v.Done();
    const size_t footprint = sim::VariableStore::Footprint(var.name, var.data.size());
    if (footprint > sim::VariableStore::kCapacity - used) {
      v.Fail("the variables so far need " + std::to_string(used + footprint) + " bytes (names and data), the store holds " +
             std::to_string(sim::VariableStore::kCapacity));
    }
    used += footprint;
    d.variables.push_back(std::move(var));
  }
}

void ReadCmos(MachineReader &root, MachineDescription &d) {
  const auto cmos = root.Optional("cmos");
  if (!cmos) return;
  for (const MachineReader &reg : cmos->Entries()) {
    const uint8_t index = static_cast<uint8_t>(reg.KeyUnsigned(0, hw::kCmosBankSize - 1));
    d.cmos.emplace_back(index, static_cast<uint8_t>(reg.Unsigned(0, 0xFF)));
  }
}

}  // namespace

MachineDescription ReadMachineDescription(const json &config, std::string_view name, const std::string &folder) {
  MachineDescription d;
  MachineReader root(config, std::string(name));
  std::vector<std::string_view> keys = KeysOf<MachineTop>();
  keys.insert(keys.end(), {"boot_mode", "pei_modules", "variables", "cmos", "me",
                           "variable_ppi", "video", "ucal", "preboot", "dxe"});
  for (const Subsystem &s : Subsystems()) {
    for (const Section &section : s.sections) keys.push_back(section.key);
  }
  root.ExpectObject(keys);
  ReadSomeFields(root, d.top);
  ReadVariables(root, d);
  ReadCmos(root, d);
  ReadMe(root, d);
  ReadVariablePpi(root, d);
  ReadVideo(root, d);
  ReadUcal(root, d);
  ReadPreboot(root, d, folder);
  CheckStageSettings(root);
  for (const Subsystem &s : Subsystems()) {
    for (const Section &section : s.sections) {
      if (auto r = root.Optional(section.key)) section.read(*r, d);
    }
  }
  root.Done();
  return d;
}

PlatformSettings ApplyMachineDescription(const MachineDescription &d, sim::Machine &machine) {
  for (const auto &v : d.variables) machine.variables.Set(v.name, v.guid, v.attributes, v.data);
  for (const auto &[index, value] : d.cmos) machine.cmos().Store(index, value);
  ApplyMe(d, machine);
  ApplyVariablePpi(d, machine);
  ApplyVideo(d, machine);
  ApplyUcal(d, machine);
  ApplyPreboot(d, machine);
  // After the variables and CMOS, which a subsystem's state may override.
  for (const Subsystem &s : Subsystems()) {
    if (s.apply) s.apply(d, machine);
  }
  return d.platform;
}

namespace {

json LoadText(std::string_view text, std::string_view name, const std::string &folder) {
  json config = ParseMachineJson(text, name);
  ReadMachineDescription(config, name, folder);
  return config;
}

// A preboot device's host files are named relative to the description's folder; the description
// the boot receives names them absolutely, wherever the simulator runs.
void AnchorHostFiles(json &config, const std::filesystem::path &folder) {
  if (!config.contains("preboot") || !config["preboot"].contains("devices")) return;
  for (json &device : config["preboot"]["devices"]) {
    if (!device.contains("files")) continue;
    for (auto &[path, file] : device["files"].items()) {
      if (file.contains("path") && std::filesystem::path(file["path"].get<std::string>()).is_relative()) {
        file["path"] = (folder / file["path"].get<std::string>()).string();
      }
    }
  }
}

}  // namespace

PlatformSettings ApplyMachineConfig(const json &config, sim::Machine &machine) {
  return ApplyMachineDescription(ReadMachineDescription(config, "machine description", ""), machine);
}

json LoadMachineText(std::string_view text, std::string_view name) { return LoadText(text, name, ""); }

std::string MachineDirectory() { return WSIM_MACHINE_DIR; }

json MachineSchema() {
  json defs = MachineSchemaDefs();
  schema_definitions = &defs;
  json schema = SchemaOf<MachineTop>(SchemaFor::kMachine);
  for (const Subsystem &s : Subsystems()) {
    for (const Section &section : s.sections) schema["properties"][std::string(section.key)] = section.schema();
  }
  schema_definitions = nullptr;
  json out = {{"$schema", "https://json-schema.org/draft/2020-12/schema"},
              {"$id", "machine.schema.json"},
              {"title", "Simulated workstation machine"}};
  out.update(schema);
  out["$defs"] = defs;
  return out;
}

json LoadMachineFile(const std::string &path_or_name) {
  namespace fs = std::filesystem;
  if (path_or_name.empty()) throw MachineFileError("an empty machine name");
  fs::path path(path_or_name);
  std::error_code ec;
  // A bare name ("pp-clear") is always a shipped machine, whatever the caller's folder holds; a
  // file there is named as one ("./pp-clear", "mine.json").
  const bool shipped_name = path_or_name.find('/') == std::string::npos && !path.has_extension() &&
                            path_or_name.front() != '.';
  if (shipped_name || (path_or_name.find('/') == std::string::npos && !fs::exists(path, ec))) {
    path = fs::path(MachineDirectory()) / (path_or_name + (path.has_extension() ? "" : ".json"));
  }
  const std::string name = Printable(path.string(), 256);
  if (!fs::exists(path, ec)) throw MachineFileError(name + ": no such file (nor a shipped machine of that name)");
  if (fs::is_directory(path, ec)) throw MachineFileError(name + ": is a folder, not a machine file");
  // The size is bounded before anything is read.
  const uintmax_t size = fs::file_size(path, ec);
  if (ec) throw MachineFileError(name + ": cannot read (" + ec.message() + ")");
  if (size > kMaxMachineFileBytes) {
    throw MachineFileError(name + ": " + std::to_string(size) + " bytes, at most " +
                           std::to_string(kMaxMachineFileBytes));
  }
  std::ifstream in(path, std::ios::binary);
  std::string text(static_cast<size_t>(size), '\0');
  if (!in || !in.read(text.data(), static_cast<std::streamsize>(size))) {
    throw MachineFileError(name + ": cannot read");
  }
  const fs::path folder = fs::absolute(path, ec).parent_path();
  json config = LoadText(text, name, folder.string());
  AnchorHostFiles(config, folder);
  return config;
}

std::vector<std::pair<std::string, std::string>> ListMachines() {
  namespace fs = std::filesystem;
  std::vector<std::pair<std::string, std::string>> out;
  std::error_code ec;
  for (const auto &entry : fs::directory_iterator(MachineDirectory(), ec)) {
    if (entry.path().extension() != ".json" || entry.path().stem() == "machine.schema") continue;
    std::string description;
    try {
      description = LoadMachineFile(entry.path().string()).value("description", "");
    } catch (const MachineFileError &e) {
      description = std::string("(refused: ") + e.what() + ")";
    }
    out.emplace_back(entry.path().stem().string(), description);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace wsim
