// The chipset's reset control register (hw/reset.h): a write with ResetCpu set resets the machine,
// which the device models by throwing sim::MachineReset for the boot loop to catch.
#pragma once

#include <cstdint>

#include "hw/reset.h"
#include "sim/core/machine.h"

namespace sim {

class ResetDevice : public Device, public IoDevice {
 public:
  void Attach(Bus &bus) override;
  uint32_t IoRead(uint16_t, unsigned) override { return last_; }
  void IoWrite(uint16_t port, unsigned width, uint32_t value) override;

 private:
  Trace *trace_ = nullptr;
  uint8_t last_ = 0;
};

}  // namespace sim
