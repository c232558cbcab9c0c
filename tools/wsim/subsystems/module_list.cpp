/*
 * Reads a machine file's module list into ModuleList and describes it in the schema. Read clears
 * the list and takes at most 64 names, failing any name that is empty or holds a character other
 * than an ASCII letter, digit or underscore. Schema registers the shared "moduleList" definition
 * once and returns a reference to it.
 */
#include "wsim/subsystems/module_list.h"

#include <cctype>

namespace wsim {

namespace {

constexpr size_t kMaxModules = 64;
constexpr size_t kMaxModuleName = 64;

}  // namespace

void CustomField<ModuleList>::Read(const MachineReader &r, ModuleList &value, const FieldOptions &) {
  value.names.clear();
  for (const MachineReader &m : r.Items(kMaxModules)) {
    std::string name = m.String(kMaxModuleName);
    if (name.empty()) m.Fail("a module needs a name");
    // Iterating as unsigned char keeps each byte in isalnum's defined range.
    for (unsigned char c : name) {
      if (!std::isalnum(c) && c != '_') m.Fail("\"" + name + "\" is no module name (letters, digits, _)");
    }
    value.names.push_back(std::move(name));
  }
}

json CustomField<ModuleList>::Schema(const FieldOptions &) {
  // Only the first call with a definitions table writes the definition; later calls, and calls
  // with no table, just return the reference.
  if (schema_definitions != nullptr && !schema_definitions->contains("moduleList")) {
    (*schema_definitions)["moduleList"] = {
        {"type", "array"},
        {"description", "Module names, in dispatch order; each names a host image (images/<name>.so) or firmware image."},
        {"items", {{"type", "string"}, {"pattern", "^[A-Za-z0-9_]+$"}, {"maxLength", kMaxModuleName}}},
        {"maxItems", kMaxModules}};
  }
  return {{"$ref", "#/$defs/moduleList"}};
}

}  // namespace wsim
