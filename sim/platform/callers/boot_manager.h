// The platform's boot manager, as far as the preboot launcher sees it: before booting a boot
// option it calls PREBOOT_AUTH_LAUNCH_PROTOCOL.Launch with the option's device path (or NULL).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "protocol/preboot_auth_launch.h"
#include "sim/foundation/dxe/dxe_foundation.h"
#include "sim/platform/callers/module_call.h"

namespace sim {

struct LaunchCall {
  bool protocol_found = false;
  std::optional<std::vector<uint8_t>> device_path;  // nullopt: Launch(NULL)
  EFI_STATUS result = EFI_NOT_FOUND;                // Launch's return, or EFI_NOT_FOUND without the protocol
};

// Calls Launch with a copy of the boot option's path (nullopt calls it with NULL). With a log, the
// call is made and recorded through it.
LaunchCall CallLaunch(DxeBoot &boot, const std::optional<std::vector<uint8_t>> &boot_option_path,
                      CallLog *log = nullptr);

}  // namespace sim
