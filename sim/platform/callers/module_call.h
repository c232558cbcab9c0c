// How the platform stand-ins call into module code: each call is recorded (who called what, with
// what, and what came back, or the reset that ended it), and an observer is told before and after,
// so that whoever watches the boot can tell each call's effects apart.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "efi/types.h"

namespace sim {

// One call a platform stand-in made into module code.
struct ModuleCall {
  std::string caller;     // the stand-in, e.g. "platform trusted-boot caller"
  std::string service;    // e.g. "TRUSTED_BOOT_PPI.RunTrustedBoot"
  std::string arguments;  // what it passed, e.g. "PeiServices"
  bool returned = false;
  EFI_STATUS status = EFI_SUCCESS;  // what the call returned (when it returned)
  std::optional<uint8_t> reset;     // the reset control value, when the machine reset during the call
};

// Told of every call a stand-in makes; After also sees a call that ended in a reset.
class CallObserver {
 public:
  virtual ~CallObserver() = default;
  virtual void Before(const ModuleCall &call) = 0;
  virtual void After(const ModuleCall &call) = 0;
};

// The calls one stand-in made, in order.
class CallLog {
 public:
  explicit CallLog(std::string caller, CallObserver *observer = nullptr)
      : caller_(std::move(caller)), observer_(observer) {}

  // Makes one call: tells the observer, runs `body`, records what it returned. When the machine
  // resets during the call (sim::MachineReset), the reset is recorded and the observer told before
  // the exception goes on: a reset does not return to the caller.
  const ModuleCall &Call(std::string service, std::string arguments, const std::function<EFI_STATUS()> &body);

  const std::vector<ModuleCall> &calls() const { return calls_; }
  void set_observer(CallObserver *observer) { observer_ = observer; }

 private:
  std::string caller_;
  CallObserver *observer_;
  std::vector<ModuleCall> calls_;
};

}  // namespace sim
