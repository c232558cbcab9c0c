// The boot manager stand-in.
#include "sim/platform/callers/boot_manager.h"

#include "sim/platform/services/boot_devices.h"

namespace sim {

LaunchCall CallLaunch(DxeBoot &boot, const std::optional<std::vector<uint8_t>> &boot_option_path, CallLog *log) {
  static const EFI_GUID kLaunchGuid = PREBOOT_AUTH_LAUNCH_PROTOCOL_GUID;
  LaunchCall call;
  call.device_path = boot_option_path;
  auto *launch = static_cast<PREBOOT_AUTH_LAUNCH_PROTOCOL *>(boot.FindProtocol(kLaunchGuid));
  if (launch == nullptr || launch->Launch == nullptr) return call;
  call.protocol_found = true;
  // The launcher gets its own copy of the path: what it is handed is not the boot manager's.
  std::vector<uint8_t> path = boot_option_path.value_or(std::vector<uint8_t>{});
  auto *argument = boot_option_path ? reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(path.data()) : nullptr;
  auto body = [&] { return launch->Launch(argument); };
  if (log != nullptr) {
    call.result = log->Call("PREBOOT_AUTH_LAUNCH_PROTOCOL.Launch",
                            argument ? BootDevicePathText(path.data(), path.size()) : std::string("NULL"), body)
                      .status;
  } else {
    call.result = body();
  }
  return call;
}

}  // namespace sim
