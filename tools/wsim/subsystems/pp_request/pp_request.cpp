// A physical-presence request left for the first boot by software outside the firmware (the
// operating system's request handler, sim/platform/outside/pp_request): "ZELTCGPPIVAR" byte 0
// and the armed stage in the CMOS stage register. Machine file: "pp_request".
#include "sim/platform/outside/pp_request.h"
#include "wsim/subsystem.h"

namespace wsim {

namespace {

struct PpRequestSection {
  static constexpr std::string_view kDoc = "A physical-presence request left for the first boot by the operating system.";
  uint8_t request = 0, stage = 1;
  template <class V, class Self>
  static void Fields(V &v, Self &s) {
    v("request", s.request, {.doc = "The request: byte 0 of \"ZELTCGPPIVAR\".", .required = true});
    v("stage", s.stage, {.doc = "The armed stage: the CMOS stage register."});
  }
};

}  // namespace

Subsystem PpRequestSubsystem() {
  Subsystem s;
  s.name = "pp_request";
  s.sections = {SectionOf<PpRequestSection>("pp_request")};
  s.apply = [](const MachineDescription &d, sim::Machine &machine) {
    // After the variables and CMOS bank of the description, which it overrides.
    if (const auto *r = d.parts.Find<PpRequestSection>()) sim::RecordPpRequest(machine, r->request, r->stage);
  };
  return s;
}

}  // namespace wsim
