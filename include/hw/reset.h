// The chipset's reset control register at port 0xCF9.
#pragma once

#include "hw/register.h"

namespace hw {

struct ResetControl : RegisterBase<ResetControl, UINT8> {
  HW_REG_BIT(3, FullReset);    // with ResetCpu: a full (cold) reset rather than a warm one
  HW_REG_BIT(2, ResetCpu);     // a write with this bit set starts the reset
  HW_REG_BIT(1, SystemReset);  // hard reset of the platform rather than the processor alone
  static constexpr RegisterAddr<ResetControl> Get() { return RegisterAddr<ResetControl>(0xCF9); }
};

// The value this firmware writes to reset the machine: a hard system reset (0x06).
constexpr UINT8 kResetControlHardReset = 0x06;

// POST code ports.
constexpr UINT16 kPostCodePort = 0x80;
constexpr UINT16 kPostCodePortAlternate = 0x84;

}  // namespace hw
