// Stand-in for the platform boot code outside this system that calls TCG_PLATFORM_PPI after
// RunTrustedBoot returned: AssertPhysicalPresence, RecordTpmStateAndMeasure, CheckMonotonicCounter,
// in this order. The platform modules that take over two of the services (PP_OVERRIDE_PPI,
// COUNTER_CHECK_OVERRIDE_PPI) are installed with it when a machine has them.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "sim/platform/callers/module_call.h"
#include "sim/platform/services/platform_override_ppis.h"

namespace sim {

class TcgPlatformCaller {
 public:
  // The override PPIs a machine has, each with the status it answers.
  struct Overrides {
    std::optional<EFI_STATUS> pp_override;
    std::optional<EFI_STATUS> counter_check_override;
  };

  // Installs the override PPIs asked for into the boot. This object must outlive the boot's use
  // of them.
  TcgPlatformCaller(PeiBoot &boot, const Overrides &overrides);
  TcgPlatformCaller(const TcgPlatformCaller &) = delete;
  TcgPlatformCaller &operator=(const TcgPlatformCaller &) = delete;

  // Locates TCG_PLATFORM_PPI and calls its three services in order; false, and no call, when it is
  // not installed. The calls are in calls().
  bool Run(CallObserver *observer = nullptr);
  const std::vector<ModuleCall> &calls() const { return log_.calls(); }

  // The override PPIs installed, or nullptr.
  const PlatformOverridePpi *pp_override() const { return pp_override_.get(); }
  const PlatformOverridePpi *counter_check_override() const { return counter_override_.get(); }

 private:
  PeiBoot &boot_;
  std::unique_ptr<PlatformOverridePpi> pp_override_, counter_override_;
  CallLog log_{"platform TCG caller"};
};

}  // namespace sim
