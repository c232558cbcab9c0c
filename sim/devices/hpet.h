// The HPET with a virtual main counter: every read of the counter while it runs returns the current
// value and then advances it by `step` ticks, so a deadline of seconds of HPET time passes after a
// few dozen polls, in microseconds of real time. The counter runs only while ENABLE_CNF is set, and
// the registers answer only while the chipset decodes them (HPET decode register, when a chipset is
// given).
#pragma once

#include <cstdint>
#include <stdexcept>

#include "sim/devices/chipset.h"
#include "sim/core/machine.h"

namespace sim {

// Thrown when the counter is polled so often without moving (halted, not decoded, or a step of 0)
// that the caller can only be stuck in a wait that never ends.
struct HpetStalled : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class HpetDevice : public Device, public MmioDevice {
 public:
  static constexpr uint64_t kBase = 0xFED00000;
  static constexpr uint64_t kSize = 0x400;
  static constexpr uint32_t kCapabilities = 0x000;   // low: revision, timers; high: period in fs
  static constexpr uint32_t kGeneralConfig = 0x010;  // ENABLE_CNF bit 0, LEG_RT_CNF bit 1
  static constexpr uint32_t kMainCounter = 0x0F0;    // 64-bit
  static constexpr uint32_t kPeriodFs = 69841279;    // 14.31818 MHz
  static constexpr uint64_t kDefaultStep = 1000000;  // about 70 ms of HPET time per read
  static constexpr uint64_t kStallLimit = 1000000;   // counter reads without movement before HpetStalled

  explicit HpetDevice(const ChipsetDevice *chipset = nullptr) : chipset_(chipset) {}

  void Attach(Bus &bus) override { bus.MapMmio(kBase, kSize, this); }
  void OnReset() override;
  uint32_t MmioRead(uint64_t address, unsigned width) override;
  void MmioWrite(uint64_t address, unsigned width, uint32_t value) override;

  bool Running() const { return (config & 1) != 0; }
  bool Decoded() const { return chipset_ == nullptr || chipset_->HpetDecoded(); }

  uint64_t counter = 0;             // the main counter; settable (to place a 32-bit wrap in a wait)
  uint64_t power_on_counter = 0;    // what a reset sets the counter to
  uint64_t step = kDefaultStep;     // ticks added after every counter read while running
  uint32_t config = 0;              // general configuration
  uint64_t counter_reads = 0;       // reads of the main counter (answered or not)
  uint64_t undecoded_accesses = 0;  // accesses while the chipset did not decode the HPET

 private:
  uint32_t ReadCounter(bool high);
  const ChipsetDevice *chipset_;
  uint64_t stalled_reads_ = 0;
  uint64_t last_value_ = ~0ull;
};

}  // namespace sim
