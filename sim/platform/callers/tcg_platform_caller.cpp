// The caller of TCG_PLATFORM_PPI's three services.
#include "sim/platform/callers/tcg_platform_caller.h"

#include "ppi/tcg_platform.h"

namespace sim {

// Each override PPI is created only when a status is given, and the unique_ptr members keep it
// alive as long as this object.
TcgPlatformCaller::TcgPlatformCaller(PeiBoot &boot, const Overrides &overrides) : boot_(boot) {
  if (overrides.pp_override) {
    pp_override_ = std::make_unique<PlatformOverridePpi>(boot, PlatformOverridePpi::Kind::kPhysicalPresence,
                                                         *overrides.pp_override);
  }
  if (overrides.counter_check_override) {
    counter_override_ = std::make_unique<PlatformOverridePpi>(boot, PlatformOverridePpi::Kind::kCounterCheck,
                                                              *overrides.counter_check_override);
  }
}

// Returns false, with no calls made, when TCG_PLATFORM_PPI is not found. Otherwise the three
// services run in fixed order, each recorded. A reset in one leaves Run through the exception,
// skipping the rest.
bool TcgPlatformCaller::Run(CallObserver *observer) {
  const EFI_GUID guid = TCG_PLATFORM_PPI_GUID;
  VOID *interface = nullptr;
  if (EFI_ERROR((*boot_.Services())->LocatePpi(boot_.Services(), &guid, 0, nullptr, &interface)) || !interface) {
    return false;
  }
  auto *ppi = static_cast<TCG_PLATFORM_PPI *>(interface);
  const EFI_PEI_SERVICES **services = boot_.Services();
  // Set on every Run, so a later Run without an observer clears the earlier one.
  log_.set_observer(observer);
  log_.Call("TCG_PLATFORM_PPI.AssertPhysicalPresence", "PeiServices",
            [&] { return ppi->AssertPhysicalPresence(services); });
  log_.Call("TCG_PLATFORM_PPI.RecordTpmStateAndMeasure", "PeiServices",
            [&] { return ppi->RecordTpmStateAndMeasure(services); });
  log_.Call("TCG_PLATFORM_PPI.CheckMonotonicCounter", "PeiServices",
            [&] { return ppi->CheckMonotonicCounter(services); });
  return true;
}

}  // namespace sim
