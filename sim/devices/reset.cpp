// The reset control register.
#include "sim/devices/reset.h"

namespace sim {

void ResetDevice::Attach(Bus &bus) {
  trace_ = &bus.trace();
  bus.MapIo(static_cast<uint16_t>(hw::ResetControl::Get().Offset()), 1, this);
}

void ResetDevice::IoWrite(uint16_t, unsigned, uint32_t value) {
  last_ = static_cast<uint8_t>(value);
  // last_ is stored before the throw, so a later IoRead returns the value that caused the reset;
  // writes without ResetCpu are just stored.
  if (hw::ResetControl::FromValue(last_).ResetCpu()) {
    if (trace_)
      trace_->Add(TraceDevice::kReset, "reset",
                  "port " + Hex(hw::ResetControl::Get().Offset()) + " <- " + Hex(last_, 2));
    throw MachineReset{last_};
  }
}

}  // namespace sim
