// The "variable_ppi" part of a machine description: how the platform firmware's read-only variable
// PPI (sim/foundation/pei, PeiVariableService) behaves where its contract leaves a choice. Fields
// and defaults: tools/machines/machine.schema.json.
#include "sim/foundation/pei/pei_foundation.h"
#include "wsim/machine_config_parts.h"

namespace wsim {

void ReadVariablePpi(MachineReader &root, MachineDescription &d) {
  const auto section = root.Optional("variable_ppi");
  if (!section) return;
  MachineReader r = *section;
  r.ExpectObject({"success_reports_size", "too_small_reports_size", "error_buffer", "success_status"});
  sim::VariablePpiReadings &v = d.variable_ppi;
  v.success_reports_size = r.Bool("success_reports_size", true);
  v.too_small_reports_size = r.Bool("too_small_reports_size", true);
  using ErrorBuffer = sim::VariablePpiReadings::ErrorBuffer;
  if (const auto b = r.Optional("error_buffer")) {
    v.error_buffer = b->Enum<ErrorBuffer>(
        {{"left", ErrorBuffer::kLeft}, {"zeroed", ErrorBuffer::kZeroed}, {"partial", ErrorBuffer::kPartial}});
  }
  if (const auto s = r.Optional("success_status")) {
    v.success_status = s->Status();
    if (EFI_ERROR(v.success_status)) s->Fail("a successful read returns EFI_SUCCESS or a warning, not an error");
  }
  r.Done();
}

void ApplyVariablePpi(const MachineDescription &d, sim::Machine &machine) {
  machine.Add<sim::PeiVariableService>(d.variable_ppi);
}

}  // namespace wsim
