// The seam between the boot and what it simulates. A subsystem (the TPM, a physical-presence
// request, the ME, one driver's platform, ...) lives in one folder under subsystems/ and declares
// there, once:
//   - its machine-file sections: a top-level key each, read by the one strict reader into a type
//     of its own (wsim/fields.h) that its stages and set-up take from the description;
//   - how it builds its devices before the first boot (apply);
//   - the PEI and DXE modules it dispatches by default, and the stand-ins a DXE driver finds when
//     it starts (dxe_setup);
//   - its stages, each with its report record and its place in the boot.
// subsystems/registry.cpp lists the subsystems; the machine file's keys, the stage list, the
// set-up order and the report's order all come from that list.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "wsim/boot.h"
#include "wsim/fields.h"
#include "wsim/machine_config_parts.h"

namespace wsim {

// The places of the stages in a boot (Stage::order). Gaps leave room for stages in between.
enum : int {
  kStagePeiDispatch = 100,   // the PEI foundation runs the PEI modules' entry points
  kStageTpmPolicy = 200,     // platform code reads TPM_POLICY_PPI
  kStageMe = 300,            // the ME host interface and its users
  kStageTpmPlatform = 400,   // the platform's TPM services
  kStageTrustedBoot = 500,   // RunTrustedBoot
  kStageTcgPlatform = 600,   // the platform's calls of TCG_PLATFORM_PPI, after RunTrustedBoot
  kStageEventLog = 700,      // the later phase takes over the PEI measurements as it starts
  kStagePeiImages = 800,     // what the PEI modules ran from, and the stack they used
  kStageDxeFoundation = 900, // DXE and SMM foundations, the DXE drivers start
  kStageKeyboard = 1000,     // stages that call into DXE drivers, before the console is shown
  kStageVideo = 1100,        // the video driver outside this system asks PRIMARY_VGA_PROTOCOL
  kStagePreboot = 1200,      // the boot manager's Launch call, just before it boots
  kStageSmmCalls = 1300,     // the operating system's software SMIs, once it has booted
  kStageConsole = 1400,      // the screen at the end of the boot; stays last
};

// One top-level key of the machine file.
struct Section {
  std::string_view key;
  std::function<void(MachineReader &section, MachineDescription &d)> read;
  std::function<json()> schema;
  // For a section that names host files relative to the machine file's folder: names them
  // absolutely in the section's JSON, before it is read (may be empty).
  std::function<void(json &section, const std::string &folder)> anchor;
};

// A section read into the description's part of type T (d.parts.Get<T>() for its users).
template <Described T>
Section SectionOf(std::string_view key) {
  return {key, [](MachineReader &r, MachineDescription &d) { ReadFields(r, d.parts.Make<T>()); },
          [] { return SchemaOf<T>(SchemaFor::kMachine); }};
}

struct Subsystem {
  std::string_view name;  // its folder under subsystems/
  std::vector<Section> sections;
  // Builds its devices and leaves its state in the fresh machine, in registry order.
  std::function<void(const MachineDescription &, sim::Machine &)> apply;
  std::vector<std::string_view> pei_modules, dxe_modules;  // dispatched unless the machine lists its own
  // Installs the platform's SMM drivers it has, as the SMM foundation comes up (before anything
  // else is on the handle database), and the stand-ins its DXE driver meets, before any DXE driver
  // starts; each in registry order.
  std::function<void(BootContext &)> smm_setup, dxe_setup;
  std::vector<Stage> stages;
};

// Every subsystem, in registry order.
const std::vector<Subsystem> &Subsystems();

// The modules dispatched when a machine names none: every subsystem's, in registry order.
std::vector<std::string> DefaultPeiModules();
std::vector<std::string> DefaultDxeModules();

}  // namespace wsim
