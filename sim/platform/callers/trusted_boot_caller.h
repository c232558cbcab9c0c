// Stand-in for the platform module outside this system that starts trusted boot: once
// TPM_POLICY_PPI and the TPM services are installed it locates TRUSTED_BOOT_PPI and calls
// RunTrustedBoot, once per boot.
#pragma once

#include <optional>

#include "sim/platform/callers/module_call.h"

namespace sim {

class PeiBoot;

// Locates TRUSTED_BOOT_PPI through the boot's services and calls RunTrustedBoot. nullopt, and no
// call, when the PPI is not installed. A reset during the call (a request carried out) goes on as
// sim::MachineReset once the observer has seen the call.
std::optional<ModuleCall> CallRunTrustedBoot(PeiBoot &boot, CallObserver *observer = nullptr);

}  // namespace sim
