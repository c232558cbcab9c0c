// Machine descriptions: the file and its top level, the variables and the CMOS bank, and the order
// in which each device's and stand-in's part of the description is read and applied.
#include "wsim/machine_config.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "wsim/machine_config_parts.h"
#include "wsim/subsystem.h"

#ifndef WSIM_MACHINE_DIR
// A build may define WSIM_MACHINE_DIR to point elsewhere. This default is a relative path, so
// shipped machines are then found only when the simulator runs from the folder that holds tools/.
#define WSIM_MACHINE_DIR "tools/machines"
#endif

namespace wsim {

using nlohmann::json;

// The text is wrapped in a JSON string so that MachineReader does the parsing, and a refusal reads
// as coming from a "GUID" value.
EFI_GUID ParseGuid(const std::string &text) { return MachineReader(json(text), "GUID").Guid(); }

std::vector<uint8_t> ParseHex(const std::string &text) {
  // No hex value can hold more bytes than a whole machine file, so the file's size limit also
  // bounds the result.
  return MachineReader(json(text), "hex bytes").Hex(kMaxMachineFileBytes);
}

// The whole 64-bit range is accepted, and each caller narrows the result to the width it needs.
uint64_t ParseNumber(const json &value) { return MachineReader(value, "number").Unsigned(0, UINT64_MAX); }

EFI_STATUS ParseStatus(const json &value) { return MachineReader(value, "status").Status(); }

// The list of allowed keys is the fields of MachineTop plus every section key of every subsystem.
// It is complete before ExpectObject runs, so a key outside that list is refused before any
// section is read.
MachineDescription ReadMachineDescription(const json &config, std::string_view name) {
  MachineDescription d;
  MachineReader root(config, std::string(name));
  std::vector<std::string_view> keys = KeysOf<MachineTop>();
  for (const Subsystem &s : Subsystems()) {
    for (const Section &section : s.sections) keys.push_back(section.key);
  }
  root.ExpectObject(keys);
  ReadSomeFields(root, d.top);
  for (const Subsystem &s : Subsystems()) {
    for (const Section &section : s.sections) {
      // Each section is read by its own subsystem's reader, in Subsystems() order. A section
      // missing from the file is skipped, and its part of `d` keeps the defaults of its type.
      if (auto r = root.Optional(section.key)) section.read(*r, d);
    }
  }
  root.Done();
  return d;
}

void ApplyMachineDescription(const MachineDescription &d, sim::Machine &machine) {
  // After the variables and CMOS, which a subsystem's state may override.
  for (const Subsystem &s : Subsystems()) {
    // Subsystems run in Subsystems() order, and a subsystem with no apply step adds nothing to the
    // machine.
    if (s.apply) s.apply(d, machine);
  }
}

namespace {

// Host files named relative to the description's folder are named absolutely before it is read:
// the description the boot receives names them wherever the simulator runs.
json LoadText(std::string_view text, std::string_view name, const std::string &folder) {
  // Anchoring happens only when `folder` is not empty. LoadMachineText passes an empty folder, so
  // host file names from a text load stay as written and resolve against the working directory.
  json config = ParseMachineJson(text, name);
  for (const Subsystem &s : Subsystems()) {
    for (const Section &section : s.sections) {
      // The text may parse to any JSON value, hence is_object(). The contains() check matters
      // because operator[] on a non-const json would insert a null for a missing key.
      if (section.anchor && !folder.empty() && config.is_object() && config.contains(section.key)) {
        section.anchor(config[std::string(section.key)], folder);
      }
    }
  }
  // This read only checks the description and throws on a malformed one; its result is dropped.
  // Callers get back the JSON with the anchored paths and read it again when they apply it.
  ReadMachineDescription(config, name);
  return config;
}

}  // namespace

void ApplyMachineConfig(const json &config, sim::Machine &machine) {
  // Refusals raised here start with "machine description" rather than with a file name.
  ApplyMachineDescription(ReadMachineDescription(config, "machine description"), machine);
}

json LoadMachineText(std::string_view text, std::string_view name) { return LoadText(text, name, ""); }

std::string MachineDirectory() { return WSIM_MACHINE_DIR; }

json MachineSchema() {
  json defs = MachineSchemaDefs();
  // The global stays pointed at `defs` while MachineTop's and each section's schemas are built, so
  // they can add shared definitions. It is cleared before `defs` goes out of scope.
  schema_definitions = &defs;
  json schema = SchemaOf<MachineTop>(SchemaFor::kMachine);
  for (const Subsystem &s : Subsystems()) {
    // Each section's schema sits under its key in "properties", next to the fields of MachineTop.
    for (const Section &section : s.sections) schema["properties"][std::string(section.key)] = section.schema();
  }
  schema_definitions = nullptr;
  json out = {{"$schema", "https://json-schema.org/draft/2020-12/schema"},
              {"$id", "machine.schema.json"},
              {"title", "Simulated workstation machine"}};
  // update() lays the generated schema over the header. "$defs" is set last, so it always holds
  // the definitions collected above.
  out.update(schema);
  out["$defs"] = defs;
  return out;
}

json LoadMachineFile(const std::string &path_or_name) {
  namespace fs = std::filesystem;
  // This check must come before front(), which would be undefined on an empty string.
  if (path_or_name.empty()) throw MachineFileError("an empty machine name");
  fs::path path(path_or_name);
  std::error_code ec;
  // A bare name ("pp-clear") is always a shipped machine, whatever the caller's folder holds; a
  // file there is named as one ("./pp-clear", "mine.json").
  const bool shipped_name = path_or_name.find('/') == std::string::npos && !path.has_extension() &&
                            path_or_name.front() != '.';
  // For example, "pp-clear" becomes MachineDirectory()/pp-clear.json. "mine.json" is used from the
  // working folder if it exists there, and otherwise becomes MachineDirectory()/mine.json, keeping
  // its extension. "./pp-clear" contains a slash and is used as given.
  if (shipped_name || (path_or_name.find('/') == std::string::npos && !fs::exists(path, ec))) {
    path = fs::path(MachineDirectory()) / (path_or_name + (path.has_extension() ? "" : ".json"));
  }
  // Every refusal below starts with this bounded, printable form of the path.
  const std::string name = Printable(path.string(), 256);
  if (!fs::exists(path, ec)) throw MachineFileError(name + ": no such file (nor a shipped machine of that name)");
  if (fs::is_directory(path, ec)) throw MachineFileError(name + ": is a folder, not a machine file");
  // The size is bounded before anything is read.
  const uintmax_t size = fs::file_size(path, ec);
  // If file_size fails it sets `ec`, and the file is refused without being opened.
  if (ec) throw MachineFileError(name + ": cannot read (" + ec.message() + ")");
  if (size > kMaxMachineFileBytes) {
    throw MachineFileError(name + ": " + std::to_string(size) + " bytes, at most " +
                           std::to_string(kMaxMachineFileBytes));
  }
  std::ifstream in(path, std::ios::binary);
  // The buffer is sized from the earlier size check. If the file is shorter by the time it is
  // read, the read fails and the file is refused.
  std::string text(static_cast<size_t>(size), '\0');
  if (!in || !in.read(text.data(), static_cast<std::streamsize>(size))) {
    throw MachineFileError(name + ": cannot read");
  }
  // If absolute() fails, it yields an empty path, the folder comes out empty, and no host file
  // names are anchored.
  const fs::path folder = fs::absolute(path, ec).parent_path();
  return LoadText(text, name, folder.string());
}

// If the folder cannot be opened, `ec` is set and the loop sees no entries, so the list comes back
// empty.
std::vector<std::pair<std::string, std::string>> ListMachines() {
  namespace fs = std::filesystem;
  std::vector<std::pair<std::string, std::string>> out;
  std::error_code ec;
  for (const auto &entry : fs::directory_iterator(MachineDirectory(), ec)) {
    // The checked-in schema sits in the same folder but is not a machine.
    if (entry.path().extension() != ".json" || entry.path().stem() == "machine.schema") continue;
    std::string description;
    try {
      // The entry's path contains a slash, so it is loaded as named and not looked up as a shipped
      // name. A refused file still appears in the list, with the reason given as its description.
      description = LoadMachineFile(entry.path().string()).value("description", "");
    } catch (const MachineFileError &e) {
      description = std::string("(refused: ") + e.what() + ")";
    }
    out.emplace_back(entry.path().stem().string(), description);
  }
  // Directory order is unspecified; sorting by name gives a stable listing.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace wsim
