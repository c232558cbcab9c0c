// The caller of TRUSTED_BOOT_PPI.RunTrustedBoot.
#include "sim/platform/callers/trusted_boot_caller.h"

#include "ppi/trusted_boot.h"
#include "sim/foundation/pei/pei_foundation.h"

namespace sim {

// Instance 0 is the first installed TRUSTED_BOOT_PPI. A failed lookup or a null interface returns
// nullopt before the CallLog exists, so the observer never hears of a call.
std::optional<ModuleCall> CallRunTrustedBoot(PeiBoot &boot, CallObserver *observer) {
  const EFI_GUID guid = TRUSTED_BOOT_PPI_GUID;
  VOID *interface = nullptr;
  if (EFI_ERROR((*boot.Services())->LocatePpi(boot.Services(), &guid, 0, nullptr, &interface)) || !interface) {
    return std::nullopt;
  }
  auto *ppi = static_cast<TRUSTED_BOOT_PPI *>(interface);
  CallLog log("platform trusted-boot caller", observer);
  return log.Call("TRUSTED_BOOT_PPI.RunTrustedBoot", "PeiServices",
                  [&] { return ppi->RunTrustedBoot(boot.Services()); });
}

}  // namespace sim
