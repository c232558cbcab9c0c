// Stand-in for a platform module outside this system that reads the TPM policy once per boot, as
// the later consumers of TPM_POLICY_PPI do (the record carries bytes no module of this system reads).
#pragma once

#include <optional>

#include "ppi/tpm_policy.h"
#include "sim/platform/callers/module_call.h"

namespace sim {

class PeiBoot;

struct PolicyReading {
  ModuleCall call;
  TPM_POLICY_RECORD record{};  // as GetPolicy left it (all zero before the call)
};

// Locates TPM_POLICY_PPI through the boot's services and calls GetPolicy once. nullopt, and no
// call, when the PPI is not installed.
std::optional<PolicyReading> ReadTpmPolicy(PeiBoot &boot, CallObserver *observer = nullptr);

}  // namespace sim
