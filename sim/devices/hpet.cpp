// The HPET's registers and its virtual main counter.
#include "sim/devices/hpet.h"

#include <string>

namespace sim {

namespace {
constexpr uint32_t kCapabilities = hw::HpetCapabilities::Get().Offset();
constexpr uint32_t kPeriod = hw::HpetPeriod::Get().Offset();
constexpr uint32_t kGeneralConfig = hw::HpetGeneralConfig::Get().Offset();
constexpr uint32_t kCounterLow = hw::HpetMainCounter::Get().Offset();
constexpr uint32_t kCounterHigh = hw::HpetMainCounterHigh::Get().Offset();
// The configuration bits this model keeps.
constexpr uint32_t kConfigBits = hw::HpetGeneralConfig::EnableMask | hw::HpetGeneralConfig::LegacyRouteMask;
// Revision 1, three timers, a 64-bit counter.
constexpr uint32_t kCapabilitiesValue =
    hw::HpetCapabilities::FromValue(0).SetRevisionId(1).SetLastTimer(2).SetCountSize64(1).RegValue();
}  // namespace

// A reset halts the counter by clearing config, reloads power_on_counter and forgets the runs and
// the stall count; step and the two access tallies are kept.
void HpetDevice::OnReset() {
  config = 0;
  counter = power_on_counter;
  stalled_reads_ = 0;
  runs.clear();
}

// A finished run adds stop minus start, and an open one counts up to the current counter. Example:
// enabled at 0x1FFFFFFF0 with step 10 and stopped after five counter reads, the total is 50.
uint64_t HpetDevice::TicksRun() const {
  uint64_t ticks = 0;
  for (const Run &r : runs) ticks += (r.stopped ? r.stop : counter) - r.start;
  return ticks;
}

void HpetDevice::ClearLogs() {
  // An open run is restarted at the current counter, so TicksRun afterwards counts only ticks made
  // after the clear.
  const bool running = !runs.empty() && !runs.back().stopped;
  runs.clear();
  if (running) runs.push_back({counter, 0, false});
}

void HpetDevice::SetConfig(uint32_t value) {
  const bool was_running = Running();
  config = value & kConfigBits;
  // Runs open and close only when Enable changes. A write that keeps Enable set, such as one that
  // changes only the legacy-route bit, neither closes the run nor starts another.
  if (!was_running && Running()) {
    runs.push_back({counter, 0, false});
  } else if (was_running && !Running() && !runs.empty()) {
    runs.back().stop = counter;
    runs.back().stopped = true;
  }
}

uint32_t HpetDevice::ReadCounter(bool high) {
  counter_reads++;
  // The answer is the value from before the step. Example: with counter 0x1FFFFFFF0 and step 10, a
  // low read answers 0xFFFFFFF0 and leaves 0x1FFFFFFFA.
  const uint64_t value = counter;
  if (Running()) counter += step;
  const uint32_t answer = high ? static_cast<uint32_t>(value >> 32) : static_cast<uint32_t>(value);
  // The stall count compares each 32-bit answer with the previous answer of either half.
  // last_value_ starts above 32 bits, so the first read never counts as a repeat.
  if (answer == last_value_) {
    if (++stalled_reads_ > kStallLimit) {
      throw HpetStalled("HPET main counter polled " + std::to_string(stalled_reads_) + " times without moving (" +
                        (Running() ? "step 0" : "halted") + "): a wait that cannot end");
    }
  } else {
    stalled_reads_ = 0;
    last_value_ = answer;
  }
  return answer;
}

uint32_t HpetDevice::MmioRead(uint64_t address, unsigned width) {
  const uint32_t offset = static_cast<uint32_t>(address - hw::kHpetBase);
  if (!Decoded()) {
    undecoded_accesses++;
    // An offset that equals the counter's offset once its low three bits are cleared also counts
    // toward the limit, so polling an undecoded counter ends in HpetStalled.
    if ((offset & ~7u) == kCounterLow && ++stalled_reads_ > kStallLimit) {
      throw HpetStalled("HPET main counter polled while the chipset does not decode the HPET");
    }
    // Width 4 is handled on its own because shifting 1u by 32 is undefined; a word read gives
    // 0xFFFF.
    return width >= 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1;
  }
  uint32_t word = 0;
  // The switch matches the dword that holds the offset, so a byte or word read of a counter half
  // still advances the counter.
  switch (offset & ~3u) {
    case kCapabilities:
      word = kCapabilitiesValue;
      break;
    case kPeriod:
      word = kPeriodFs;
      break;
    case kGeneralConfig:
      word = config;
      break;
    case kCounterLow:
      word = ReadCounter(false);
      break;
    case kCounterHigh:
      word = ReadCounter(true);
      break;
    default:
      word = 0;
  }
  const unsigned shift = 8 * (offset & 3);
  return width >= 4 ? word : (word >> shift) & ((1u << (8 * width)) - 1);
}

void HpetDevice::MmioWrite(uint64_t address, unsigned width, uint32_t value) {
  const uint32_t offset = static_cast<uint32_t>(address - hw::kHpetBase);
  if (!Decoded()) {
    undecoded_accesses++;
    return;
  }
  if (width != 4) return;  // the registers used here are written as dwords
  switch (offset) {
    case kGeneralConfig:
      SetConfig(value);
      break;
    case kCounterLow:  // writable while halted
      // Only the addressed half changes: writing 0xFFFFFFF0 here when the counter is 0x100000000
      // gives 0x1FFFFFFF0.
      if (!Running()) counter = (counter & ~0xFFFFFFFFull) | value;
      break;
    case kCounterHigh:
      if (!Running()) counter = (counter & 0xFFFFFFFFull) | (static_cast<uint64_t>(value) << 32);
      break;
    default:
      break;
  }
}

}  // namespace sim
