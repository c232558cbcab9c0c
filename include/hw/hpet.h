// The HPET's registers (IA-PC HPET 1.0a, 2.3) that this firmware and the simulated HPET use, relative
// to the block's base. Its main counter is the tick source of every bounded wait on the ME.
#pragma once

#include "hw/register.h"

namespace hw {

constexpr UINTN kHpetBase = 0xFED00000;
constexpr UINTN kHpetSize = 0x400;
constexpr MmioSpace HpetSpace() { return MmioSpace(kHpetBase); }

// General capabilities and ID, low half.
struct HpetCapabilities : RegisterBase<HpetCapabilities, UINT32> {
  HW_REG_BIT(13, CountSize64);     // COUNT_SIZE_CAP: a 64-bit main counter
  HW_REG_FIELD(12, 8, LastTimer);  // NUM_TIM_CAP: number of timers minus 1
  HW_REG_FIELD(7, 0, RevisionId);
  static constexpr RegisterAddr<HpetCapabilities> Get() { return RegisterAddr<HpetCapabilities>(0x000); }
};

// General capabilities and ID, high half: COUNTER_CLK_PERIOD, the main counter's tick in femtoseconds.
struct HpetPeriod : RegisterBase<HpetPeriod, UINT32> {
  static constexpr RegisterAddr<HpetPeriod> Get() { return RegisterAddr<HpetPeriod>(0x004); }
};

struct HpetGeneralConfig : RegisterBase<HpetGeneralConfig, UINT32> {
  HW_REG_BIT(1, LegacyRoute);  // LEG_RT_CNF: legacy replacement routing
  HW_REG_BIT(0, Enable);       // ENABLE_CNF: the main counter runs
  static constexpr RegisterAddr<HpetGeneralConfig> Get() { return RegisterAddr<HpetGeneralConfig>(0x010); }
};

// The 64-bit main counter, read and written as two halves.
struct HpetMainCounter : RegisterBase<HpetMainCounter, UINT32> {
  static constexpr RegisterAddr<HpetMainCounter> Get() { return RegisterAddr<HpetMainCounter>(0x0F0); }
};
struct HpetMainCounterHigh : RegisterBase<HpetMainCounterHigh, UINT32> {
  static constexpr RegisterAddr<HpetMainCounterHigh> Get() { return RegisterAddr<HpetMainCounterHigh>(0x0F4); }
};

}  // namespace hw
