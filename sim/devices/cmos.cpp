// The CMOS bank's index and data ports.
#include "sim/devices/cmos.h"

namespace sim {

namespace {
// Takes the register-number field from the stored index byte, so the NMI mask bit written with it
// does not choose the register.
uint8_t RegisterOf(uint8_t index) { return hw::CmosIndex::FromValue(index).Index(); }
}  // namespace

void CmosDevice::Attach(Bus &bus) {
  trace_ = &bus.trace();
  bus.MapIo(hw::kCmosPortBase, hw::kCmosPortCount, this);
}

uint32_t CmosDevice::IoRead(uint16_t port, unsigned) {
  // A read of the index port returns the last byte written there, unchanged; any other port in the
  // mapped range is the data port.
  if (port == hw::CmosIndex::Get().Offset()) return index_;
  const uint8_t reg = RegisterOf(index_);
  const uint8_t value = bank_[reg];
  if (trace_) {
    trace_->Add(TraceDevice::kCmos, "cmos-read", "register " + Hex(reg, 2) + " -> " + Hex(value, 2),
                RegisterAccess{reg, 1, value, false});
  }
  return value;
}

void CmosDevice::IoWrite(uint16_t port, unsigned, uint32_t value) {
  if (port == hw::CmosIndex::Get().Offset()) {
    index_ = static_cast<uint8_t>(value);
    return;
  }
  const uint8_t reg = RegisterOf(index_);
  // The trace below reports the byte as stored, truncated to 8 bits from the 32-bit bus value.
  bank_[reg] = static_cast<uint8_t>(value);
  if (trace_) {
    trace_->Add(TraceDevice::kCmos, "cmos-write", "register " + Hex(reg, 2) + " <- " + Hex(bank_[reg], 2),
                RegisterAccess{reg, 1, bank_[reg], true});
  }
}

}  // namespace sim
