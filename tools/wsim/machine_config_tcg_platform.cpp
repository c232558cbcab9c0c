// The "tcg_platform" part of a machine description: the platform modules that take over two of
// TCG_PLATFORM_PPI's services, installed beside its caller (sim/platform/tcg_platform_caller) at
// every boot. Both keys are optional; a workstation has neither.
//
//   "tcg_platform": {
//     "pp_override": "EFI_SUCCESS",              PP_OVERRIDE_PPI installed, answering this status
//     "counter_check_override": "0x80000003"     COUNTER_CHECK_OVERRIDE_PPI installed, likewise
//   }
//
// The physical-presence inputs themselves are ordinary variables ("ZELTCGPPIVAR", "TcgINTPPI",
// "MonotonicCounter") and the TPM's "tpm"."vendor_id" and "tpm"."state".
#include <stdexcept>

#include "wsim/machine_config.h"

namespace wsim {

using nlohmann::json;

void ApplyTcgPlatformConfig(const json &config, PlatformSettings &platform) {
  const json section = config.value("tcg_platform", json::object());
  if (!section.is_object()) throw std::runtime_error("tcg_platform: expected an object");
  for (const auto &[key, value] : section.items()) {
    if (key == "pp_override") {
      platform.tcg_platform.pp_override = ParseStatus(value);
    } else if (key == "counter_check_override") {
      platform.tcg_platform.counter_check_override = ParseStatus(value);
    } else {
      throw std::runtime_error("tcg_platform: unknown key \"" + key + "\"");
    }
  }
}

}  // namespace wsim
