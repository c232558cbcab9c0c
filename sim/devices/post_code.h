// The POST-code ports (hw/reset.h): every value written is kept, in order, in the machine.
#pragma once

#include <cstdint>
#include <vector>

#include "hw/reset.h"
#include "sim/core/machine.h"

namespace sim {

class PostCodeDevice : public Device, public IoDevice {
 public:
  explicit PostCodeDevice(std::vector<uint8_t> &codes) : codes_(codes) {}
  void Attach(Bus &bus) override {
    bus.MapIo(hw::kPostCodePort, 1, this);
    bus.MapIo(hw::kPostCodePortAlternate, 1, this);
  }
  uint32_t IoRead(uint16_t, unsigned) override { return codes_.empty() ? 0xFF : codes_.back(); }
  void IoWrite(uint16_t, unsigned, uint32_t value) override { codes_.push_back(static_cast<uint8_t>(value)); }

 private:
  std::vector<uint8_t> &codes_;
};

}  // namespace sim
