// A machine file's list of modules to dispatch ("pei_modules", "dxe"."modules"), shared by the
// PEI and DXE subsystems: one reading, one schema definition ("moduleList").
#pragma once

#include <string>
#include <vector>

#include "wsim/fields.h"

namespace wsim {

// Module names in dispatch order; each names an image file: letters, digits and underscores, no path.
struct ModuleList {
  std::vector<std::string> names;
};

template <>
struct CustomField<ModuleList> {
  static void Read(const MachineReader &r, ModuleList &value, const FieldOptions &);
  static json Write(const ModuleList &value) { return value.names; }
  static json Schema(const FieldOptions &);  // a reference to the shared "moduleList" definition
};

}  // namespace wsim
