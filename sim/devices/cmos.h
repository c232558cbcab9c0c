// The CMOS bank behind its index and data ports (hw/cmos.h). Every register read and write is
// traced ("cmos-read", "cmos-write") with the register and value, so a report can show what a
// module read from CMOS without touching the bank itself.
#pragma once

#include <array>
#include <cstdint>

#include "hw/cmos.h"
#include "sim/core/machine.h"

namespace sim {

class CmosDevice : public Device, public IoDevice {
 public:
  // The bank is the machine's (it survives resets and power cycles); the device only serves it.
  explicit CmosDevice(std::array<uint8_t, hw::kCmosBankSize> &bank) : bank_(bank) {}
  void Attach(Bus &bus) override;
  uint32_t IoRead(uint16_t port, unsigned width) override;
  void IoWrite(uint16_t port, unsigned width, uint32_t value) override;

 private:
  std::array<uint8_t, hw::kCmosBankSize> &bank_;
  Trace *trace_ = nullptr;
  uint8_t index_ = 0;  // the last value written to the index port, NMI mask bit included
};

}  // namespace sim
