// The TCG-platform part of a machine description: the platform modules that take over two of
// TCG_PLATFORM_PPI's services. Both keys are optional; a workstation has neither.
//
//   "tcg_platform": {
//     "pp_override": "EFI_SUCCESS",              PP_OVERRIDE_PPI installed, answering this status
//     "counter_check_override": "0x80000003"     COUNTER_CHECK_OVERRIDE_PPI installed, likewise
//   }
//
// The physical-presence inputs themselves are ordinary variables ("ZELTCGPPIVAR", "TcgINTPPI",
// "MonotonicCounter") and the TPM's "tpm"."vendor_id" and "tpm"."state".
#include <stdexcept>

#include "wsim/boot.h"
#include "wsim/machine_config.h"

namespace wsim {

using nlohmann::json;

namespace {

EFI_STATUS ParseOverrideStatus(const json &value) {
  if (value.is_string()) {
    const std::string name = value.get<std::string>();
    if (name == "EFI_SUCCESS") return EFI_SUCCESS;
    for (UINTN code = 1; code < 64; code++) {
      if (StatusName(ENCODE_ERROR(code)) == name) return ENCODE_ERROR(code);
    }
    if (name.rfind("EFI_", 0) == 0) throw std::runtime_error("unknown status \"" + name + "\"");
  }
  return static_cast<EFI_STATUS>(ParseNumber(value));
}

}  // namespace

TcgPlatformOverrides TcgPlatformOverridesOf(const json &config) {
  TcgPlatformOverrides o;
  const json section = config.value("tcg_platform", json::object());
  if (!section.is_object()) throw std::runtime_error("tcg_platform: expected an object");
  for (const auto &[key, value] : section.items()) {
    if (key == "pp_override") {
      o.pp_override = ParseOverrideStatus(value);
    } else if (key == "counter_check_override") {
      o.counter_check_override = ParseOverrideStatus(value);
    } else {
      throw std::runtime_error("tcg_platform: unknown key \"" + key + "\"");
    }
  }
  return o;
}

void ApplyTcgPlatformConfig(const json &config, sim::Machine &) {
  // The override PPIs are installed per boot by the TCG platform stage; a malformed description is
  // refused here, before the first boot.
  TcgPlatformOverridesOf(config);
}

}  // namespace wsim
