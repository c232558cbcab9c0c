// The boot manager stand-in.
#include "sim/platform/boot_manager.h"

namespace sim {

LaunchCall CallLaunch(DxeBoot &boot, const std::optional<std::vector<uint8_t>> &boot_option_path) {
  static const EFI_GUID kLaunchGuid = PREBOOT_AUTH_LAUNCH_PROTOCOL_GUID;
  LaunchCall call;
  call.device_path = boot_option_path;
  auto *launch = static_cast<PREBOOT_AUTH_LAUNCH_PROTOCOL *>(boot.FindProtocol(kLaunchGuid));
  if (launch == nullptr || launch->Launch == nullptr) return call;
  call.protocol_found = true;
  // The launcher gets its own copy of the path: what it is handed is not the boot manager's.
  std::vector<uint8_t> path = boot_option_path.value_or(std::vector<uint8_t>{});
  call.result = launch->Launch(boot_option_path ? reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(path.data()) : nullptr);
  return call;
}

}  // namespace sim
