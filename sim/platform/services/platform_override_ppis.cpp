// Override PPI stand-ins: the PPI's one service finds the object installed for its boot and kind.
#include "sim/platform/services/platform_override_ppis.h"

#include <map>
#include <utility>

namespace sim {

namespace {
using Registry = std::map<std::pair<const EFI_PEI_SERVICES *, PlatformOverridePpi::Kind>, PlatformOverridePpi *>;
// Never destroyed: an override object held by a static may outlive every other static.
Registry &Installed() {
  static Registry *installed = new Registry;
  return *installed;
}
}  // namespace

PlatformOverridePpi::PlatformOverridePpi(PeiBoot &boot, Kind kind, EFI_STATUS s)
    : status(s), kind_(kind), table_(*boot.Services()) {
  const EFI_GUID pp = PP_OVERRIDE_PPI_GUID;
  const EFI_GUID counter = COUNTER_CHECK_OVERRIDE_PPI_GUID;
  guid_ = kind == Kind::kPhysicalPresence ? pp : counter;
  // The service is a static function that has only the services table to go on, so it finds this
  // object through the registry, keyed by table and kind.
  interface_[0] = kind == Kind::kPhysicalPresence ? PhysicalPresenceService : CounterCheckService;
  descriptor_ = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &guid_, interface_};
  // Registered before InstallPpi, so the entry already exists if the service is called during
  // installation. A later object for the same boot and kind replaces this entry.
  Installed()[{table_, kind_}] = this;
  install_status_ = (*boot.Services())->InstallPpi(boot.Services(), &descriptor_);
}

PlatformOverridePpi::~PlatformOverridePpi() {
  auto it = Installed().find({table_, kind_});
  // Erases only its own entry, so destroying an object that a newer one replaced leaves the newer
  // one answering.
  if (it != Installed().end() && it->second == this) Installed().erase(it);
}

EFI_STATUS PlatformOverridePpi::Dispatch(const EFI_PEI_SERVICES **services, Kind kind) {
  // The key is the table pointer *services, the same value the constructor took from
  // *boot.Services().
  auto it = Installed().find({*services, kind});
  // With no object for this boot and kind, nothing is counted.
  if (it == Installed().end()) return EFI_NOT_READY;
  it->second->calls_++;
  return it->second->status;
}

EFI_STATUS EFIAPI PlatformOverridePpi::PhysicalPresenceService(const EFI_PEI_SERVICES **services) {
  return Dispatch(services, Kind::kPhysicalPresence);
}

EFI_STATUS EFIAPI PlatformOverridePpi::CounterCheckService(const EFI_PEI_SERVICES **services) {
  return Dispatch(services, Kind::kCounterCheck);
}

}  // namespace sim
