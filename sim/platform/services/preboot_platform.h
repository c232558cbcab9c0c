// The platform around the preboot launcher in one simulated boot: the boot devices with their
// files, the signature check and the platform action service (installed before the DXE drivers
// start), and the boot manager's Launch call with a record of everything it led to.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/foundation/dxe/dxe_foundation.h"
#include "sim/platform/services/boot_devices.h"
#include "sim/platform/services/image_signature.h"
#include "sim/platform/callers/module_call.h"
#include "sim/platform/services/platform_action.h"

namespace sim {

struct PrebootDeviceSpec {
  std::string name;
  BootDeviceKind kind = BootDeviceKind::kSataPartition;
  unsigned index = 0;
  bool file_system = true;
  SimFileSystemReadings file_system_readings;
  std::vector<std::pair<std::u16string, SimFile>> files;
};

struct PrebootPlatformDescription {
  std::vector<PrebootDeviceSpec> devices;  // in handle order
  bool signature_service = true;
  bool platform_action_service = true;
  bool query_answer = false;               // what PLATFORM_ACTION_PROTOCOL.QueryState answers
  PlatformActionReadings platform_action;  // how it answers
  ImageSignatureReading signature = ImageSignatureReading::kChecks;
  bool call_launch = true;                 // whether the boot manager calls Launch at all
  std::optional<std::string> boot_option;  // device whose path Launch gets; nullopt: NULL
};

// What one Launch call led to, as the platform observed it.
struct PrebootLaunchRecord {
  bool protocol_found = false;
  std::string boot_option;  // device name, or "NULL"
  std::string boot_option_path;
  uint64_t result = 0;
  std::vector<std::string> variable_reads;  // the variable reads made during the call, as traced
  struct FileAccess {
    std::string operation, path;
    uint64_t status;
    uint64_t bytes;
  };
  struct DeviceRecord {
    std::string name, kind, path;
    bool file_system;
    std::vector<FileAccess> accesses;  // during the call
    unsigned open_handles_after;
  };
  std::vector<DeviceRecord> devices;
  struct Verification {
    uint32_t image_size;
    bool key_is_build_key;
    bool valid;
  };
  std::vector<Verification> verifications;
  struct ImageRecord {
    std::string name, file_path;
    bool started;
    bool unloaded;
    std::optional<uint64_t> exit_status;
  };
  std::vector<ImageRecord> images;                 // images loaded during the call
  std::optional<std::vector<uint8_t>> app_record;  // the test application's record variable, raw
  std::vector<std::pair<uint32_t, bool>> actions;  // RequestAction(code, now)
  std::vector<std::pair<uint32_t, bool>> queries;  // QueryState(selector) -> answer
  std::string console_output;                      // everything written during the call
  std::vector<std::string> console_calls;
  std::vector<std::string> screen;  // the screen after the call
  unsigned key_waits = 0;
  std::vector<uint32_t> keys_read;  // scan code << 16 | character
};

class PrebootPlatform {
 public:
  // Installs the services and devices the description names into the boot.
  PrebootPlatform(DxeBoot &boot, const PrebootPlatformDescription &description);
  ~PrebootPlatform();
  PrebootPlatform(const PrebootPlatform &) = delete;
  PrebootPlatform &operator=(const PrebootPlatform &) = delete;

  // The boot manager calls Launch with its boot option's path and the platform records the effects;
  // the observer, when given, is told before and after the call.
  PrebootLaunchRecord RunBootManager(CallObserver *observer = nullptr);
  const std::vector<ModuleCall> &calls() const { return log_.calls(); }

  BootDevices &Devices() { return devices_; }

 private:
  DxeBoot &boot_;
  PrebootPlatformDescription description_;
  BootDevices devices_;
  std::unique_ptr<ImageSignatureService> signature_;
  std::unique_ptr<PlatformActionService> action_;
  CallLog log_{"platform boot manager"};
};

}  // namespace sim
