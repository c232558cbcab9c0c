// The HPET with a virtual main counter: every read of the counter while it runs returns the current
// value and then advances it by `step` ticks, so a deadline of seconds of HPET time passes after a
// few dozen polls, in microseconds of real time. The counter runs only while ENABLE_CNF is set, and
// the registers (hw/hpet.h) answer only while the chipset decodes them (HPET decode register, when
// a chipset is given).
#pragma once

#include <cstdint>
#include <stdexcept>
#include <vector>

#include "hw/hpet.h"
#include "sim/core/machine.h"
#include "sim/devices/chipset.h"

namespace sim {

// Thrown when the counter is polled so often without moving (halted, not decoded, or a step of 0)
// that the caller can only be stuck in a wait that never ends.
struct HpetStalled : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class HpetDevice : public Device, public MmioDevice {
 public:
  static constexpr uint32_t kPeriodFs = 69841279;    // 14.31818 MHz
  static constexpr uint64_t kDefaultStep = 1000000;  // about 70 ms of HPET time per read
  static constexpr uint64_t kStallLimit = 1000000;   // counter reads without movement before HpetStalled

  explicit HpetDevice(const ChipsetDevice *chipset = nullptr) : chipset_(chipset) {}

  void Attach(Bus &bus) override { bus.MapMmio(hw::kHpetBase, hw::kHpetSize, this); }
  void OnReset() override;
  uint32_t MmioRead(uint64_t address, unsigned width) override;
  void MmioWrite(uint64_t address, unsigned width, uint32_t value) override;

  bool Running() const { return hw::HpetGeneralConfig::FromValue(config).Enable() != 0; }
  bool Decoded() const { return chipset_ == nullptr || chipset_->HpetDecoded(); }

  uint64_t counter = 0;             // the main counter; settable (to place a 32-bit wrap in a wait)
  uint64_t power_on_counter = 0;    // what a reset sets the counter to
  uint64_t step = kDefaultStep;     // ticks added after every counter read while running
  uint32_t config = 0;              // general configuration
  uint64_t counter_reads = 0;       // reads of the main counter (answered or not)
  uint64_t undecoded_accesses = 0;  // accesses while the chipset did not decode the HPET

  // One stretch in which the counter ran: from ENABLE_CNF set to ENABLE_CNF cleared.
  struct Run {
    uint64_t start = 0;
    uint64_t stop = 0;
    bool stopped = false;  // false while it still runs
  };
  std::vector<Run> runs;  // in order
  // Ticks the counter advanced over the recorded runs (a run still going counts up to now).
  uint64_t TicksRun() const;
  // Forgets the recorded runs (a run still going is kept, from now on).
  void ClearLogs();

 private:
  uint32_t ReadCounter(bool high);
  void SetConfig(uint32_t value);
  const ChipsetDevice *chipset_;
  uint64_t stalled_reads_ = 0;
  uint64_t last_value_ = ~0ull;
};

}  // namespace sim
