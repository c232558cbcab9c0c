// A machine description once read and checked: each subsystem's sections in its own types
// (subsystem.h). Reading refuses a malformed file; applying builds the machine from what was read
// and cannot fail on the file's account.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "wsim/machine_config.h"
#include "wsim/machine_reader.h"
#include "wsim/parts.h"

namespace wsim {

// The top of a machine file: what the machine is called and why it exists.
struct MachineTop {
  static constexpr std::string_view kDoc =
      "One simulated machine for wsim: its UEFI variables, CMOS bank and devices, and what the platform around the "
      "modules does. Numbers are JSON integers or strings in C notation (\"0x6F\"); every key is optional unless "
      "marked required, and a key not listed here is refused. The loader also bounds the file (4 MiB, 32 levels of "
      "nesting, 4096 entries per array or object).";
  std::string name = "unnamed", description;
  std::vector<std::string> notes;
  template <class V, class Self>
  static void Fields(V &v, Self &s) {
    v("name", s.name, {.doc = "The machine's name, shown in the report.", .max_size = 200});
    v("description", s.description,
      {.doc = "One line on what the machine is for (wsim --list-machines shows it).", .max_size = 200});
    v("notes", s.notes, {.doc = "Free text for the reader of the file; the simulator ignores it.", .max_size = 4096});
  }
};

struct MachineDescription {
  MachineTop top;
  // Each subsystem's sections, by type (subsystem.h).
  Parts parts;
};

// Reads and checks a whole description; `name` starts its refusals.
MachineDescription ReadMachineDescription(const nlohmann::json &config, std::string_view name);
// Builds the fresh machine from it.
void ApplyMachineDescription(const MachineDescription &d, sim::Machine &machine);
// The JSON Schema of machine files (tools/machines/machine.schema.json is this, checked in).
nlohmann::json MachineSchema();

}  // namespace wsim
