// The parts of a machine description that the boot's stages read themselves: the "dxe" section
// (stage_dxe.cpp). They are
// checked here, with every other part, so that a malformed one is refused before the first boot.
#include <cctype>

#include "wsim/machine_config_parts.h"

namespace wsim {

namespace {

constexpr size_t kMaxModules = 64;
constexpr size_t kMaxKeyStrokes = 4096;
constexpr unsigned kMaxConsoleColumns = 1024, kMaxConsoleRows = 1024;

// Module names name image files: letters, digits and underscores, no path.
void CheckModules(const MachineReader &list) {
  for (const MachineReader &m : list.Items(kMaxModules)) {
    const std::string name = m.String(64);
    if (name.empty()) m.Fail("a module needs a name");
    for (unsigned char c : name) {
      if (!std::isalnum(c) && c != '_') m.Fail("\"" + name + "\" is no module name (letters, digits, _)");
    }
  }
}

void CheckKeys(const MachineReader &keys) {
  if (keys.IsString()) {
    keys.String(kMaxKeyStrokes);
    return;
  }
  for (MachineReader k : keys.Items(kMaxKeyStrokes)) {
    if (k.IsString()) {
      k.String(kMaxKeyStrokes);
      continue;
    }
    if (!k.IsObject()) k.Fail("expected a string or a key stroke {\"scan\": n, \"char\": n}");
    k.ExpectObject({"scan", "char"});
    k.Unsigned("scan", 0, 0xFFFF, 0);  // EFI_INPUT_KEY.ScanCode (UEFI 2.10, 12.3)
    k.Unsigned("char", 0, 0xFFFF, 0);  // EFI_INPUT_KEY.UnicodeChar
    k.Done();
  }
}

void CheckDxe(MachineReader dxe) {
  dxe.ExpectObject({"modules", "console", "keys", "idle_key", "smm", "global_variables"});
  if (const auto modules = dxe.Optional("modules")) CheckModules(*modules);
  if (auto console = dxe.Optional("console")) {
    console->ExpectObject({"columns", "rows", "con_in", "con_out"});
    console->Unsigned("columns", 1, kMaxConsoleColumns, 80);
    console->Unsigned("rows", 1, kMaxConsoleRows, 25);
    console->Bool("con_in", true);
    console->Bool("con_out", true);
    sim::DxeReadings readings;
    ReadConsoleReadings(*console, readings);
    console->Done();
  }
  if (const auto keys = dxe.Optional("keys")) CheckKeys(*keys);
  if (const auto idle = dxe.Optional("idle_key")) idle->Enum<int>({{"enter", 0}, {"none", 1}});
  if (const auto global = dxe.Optional("global_variables")) global->Enum<int>({{"any", 0}, {"documented", 1}});
  sim::DxeReadings readings;
  ReadDxeServiceReadings(dxe, readings);
  if (const auto smm = dxe.Optional("smm")) ReadSmmOptions(*smm);
  dxe.Done();
}

}  // namespace

void CheckStageSettings(MachineReader &root) {
  if (const auto dxe = root.Optional("dxe")) CheckDxe(*dxe);
}

}  // namespace wsim
