// Recorded calls from the platform stand-ins into module code.
#include "sim/platform/callers/module_call.h"

#include "sim/core/machine.h"

namespace sim {

// The entry is pushed with returned false before body runs, so a call that ends in a reset keeps
// its entry. The reset value is stored, After is told, and the exception is rethrown. The returned
// reference is invalidated by the next Call's push_back.
const ModuleCall &CallLog::Call(std::string service, std::string arguments, const std::function<EFI_STATUS()> &body) {
  calls_.push_back({caller_, std::move(service), std::move(arguments), false, EFI_SUCCESS, std::nullopt});
  if (observer_) observer_->Before(calls_.back());
  try {
    const EFI_STATUS status = body();
    calls_.back().returned = true;
    calls_.back().status = status;
  } catch (const MachineReset &reset) {
    calls_.back().reset = reset.value;
    if (observer_) observer_->After(calls_.back());
    throw;
  }
  if (observer_) observer_->After(calls_.back());
  return calls_.back();
}

}  // namespace sim
