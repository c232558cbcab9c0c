// The "tcg_platform" part of a machine description: the platform modules that take over two of
// TCG_PLATFORM_PPI's services, installed beside its caller (sim/platform/callers/tcg_platform_caller) at
// every boot. The physical-presence inputs themselves are ordinary variables ("ZELTCGPPIVAR",
// "TcgINTPPI", "MonotonicCounter") and the TPM's "tpm"."vendor_id" and "tpm"."state".
#include "wsim/machine_config_parts.h"

namespace wsim {

void ReadTcgPlatform(MachineReader &root, MachineDescription &d) {
  auto section = root.Optional("tcg_platform");
  if (!section) return;
  section->ExpectObject({"pp_override", "counter_check_override"});
  if (const auto s = section->Optional("pp_override")) d.platform.tcg_platform.pp_override = s->Status();
  if (const auto s = section->Optional("counter_check_override")) {
    d.platform.tcg_platform.counter_check_override = s->Status();
  }
  section->Done();
}

}  // namespace wsim
