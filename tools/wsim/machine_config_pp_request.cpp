// The "pp_request" part of a machine description: a physical-presence request left for the first
// boot by software outside the firmware (sim/platform/outside/pp_request): "ZELTCGPPIVAR" byte 0 and the
// CMOS stage register.
#include "sim/platform/outside/pp_request.h"
#include "wsim/machine_config_parts.h"

namespace wsim {

void ReadPpRequest(MachineReader &root, MachineDescription &d) {
  auto section = root.Optional("pp_request");
  if (!section) return;
  section->ExpectObject({"request", "stage"});
  MachineDescription::PpRequest request;
  request.request = static_cast<uint8_t>(section->Field("request").Unsigned(0, 0xFF));
  request.stage = static_cast<uint8_t>(section->Unsigned("stage", 0, 0xFF, 1));
  section->Done();
  d.pp_request = request;
}

void ApplyPpRequest(const MachineDescription &d, sim::Machine &machine) {
  if (d.pp_request) sim::RecordPpRequest(machine, d.pp_request->request, d.pp_request->stage);
}

}  // namespace wsim
