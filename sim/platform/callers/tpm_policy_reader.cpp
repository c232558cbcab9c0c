// A consumer of TPM_POLICY_PPI outside this system.
#include "sim/platform/callers/tpm_policy_reader.h"

#include "sim/foundation/pei/pei_foundation.h"

namespace sim {

// The log is local. reading.call copies the recorded entry before the log goes away, and GetPolicy
// fills reading.record through the lambda's reference. A reset during the call leaves by
// exception, with no reading.
std::optional<PolicyReading> ReadTpmPolicy(PeiBoot &boot, CallObserver *observer) {
  const EFI_GUID guid = TPM_POLICY_PPI_GUID;
  VOID *interface = nullptr;
  if (EFI_ERROR((*boot.Services())->LocatePpi(boot.Services(), &guid, 0, nullptr, &interface)) || !interface) {
    return std::nullopt;
  }
  auto *ppi = static_cast<TPM_POLICY_PPI *>(interface);
  PolicyReading reading;
  CallLog log("platform policy reader", observer);
  reading.call = log.Call("TPM_POLICY_PPI.GetPolicy", "PeiServices, &Record",
                          [&] { return ppi->GetPolicy(boot.Services(), &reading.record); });
  return reading;
}

}  // namespace sim
