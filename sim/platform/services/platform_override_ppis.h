// Stand-ins for the platform modules that may take over two TCG_PLATFORM_PPI services: they install
// PP_OVERRIDE_PPI or COUNTER_CHECK_OVERRIDE_PPI into a boot, answer with a chosen status and count
// their calls.
#pragma once

#include <cstdint>

#include "efi/types.h"
#include "ppi/tcg_platform.h"
#include "sim/foundation/pei/pei_foundation.h"

namespace sim {

class PlatformOverridePpi {
 public:
  enum class Kind { kPhysicalPresence, kCounterCheck };

  // Installs the PPI into the boot; it answers `status` to every call. The object must outlive the
  // boot's use of it (the foundation keeps a pointer to its descriptor).
  PlatformOverridePpi(PeiBoot &boot, Kind kind, EFI_STATUS status = EFI_SUCCESS);
  ~PlatformOverridePpi();
  PlatformOverridePpi(const PlatformOverridePpi &) = delete;
  PlatformOverridePpi &operator=(const PlatformOverridePpi &) = delete;

  EFI_STATUS install_status() const { return install_status_; }
  unsigned calls() const { return calls_; }
  EFI_STATUS status;

 private:
  static EFI_STATUS EFIAPI PhysicalPresenceService(const EFI_PEI_SERVICES **services);
  static EFI_STATUS EFIAPI CounterCheckService(const EFI_PEI_SERVICES **services);
  static EFI_STATUS Dispatch(const EFI_PEI_SERVICES **services, Kind kind);
  Kind kind_;
  const EFI_PEI_SERVICES *table_;
  TCG_PLATFORM_SERVICE interface_[1];
  EFI_GUID guid_;
  EFI_PEI_PPI_DESCRIPTOR descriptor_{};
  EFI_STATUS install_status_;
  unsigned calls_ = 0;
};

}  // namespace sim
