// The HPET's registers and its virtual main counter.
#include "sim/devices/hpet.h"

namespace sim {

void HpetDevice::OnReset() {
  config = 0;
  counter = power_on_counter;
  stalled_reads_ = 0;
}

uint32_t HpetDevice::ReadCounter(bool high) {
  counter_reads++;
  const uint64_t value = counter;
  if (Running()) counter += step;
  const uint32_t answer = high ? static_cast<uint32_t>(value >> 32) : static_cast<uint32_t>(value);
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
  const uint32_t offset = static_cast<uint32_t>(address - kBase);
  if (!Decoded()) {
    undecoded_accesses++;
    if ((offset & ~7u) == kMainCounter && ++stalled_reads_ > kStallLimit) {
      throw HpetStalled("HPET main counter polled while the chipset does not decode the HPET");
    }
    return width >= 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1;
  }
  uint32_t word = 0;
  switch (offset & ~3u) {
    case kCapabilities:
      word = 0x00002201;  // 64-bit counter, 3 timers, revision 1
      break;
    case kCapabilities + 4:
      word = kPeriodFs;
      break;
    case kGeneralConfig:
      word = config;
      break;
    case kMainCounter:
      word = ReadCounter(false);
      break;
    case kMainCounter + 4:
      word = ReadCounter(true);
      break;
    default:
      word = 0;
  }
  const unsigned shift = 8 * (offset & 3);
  return width >= 4 ? word : (word >> shift) & ((1u << (8 * width)) - 1);
}

void HpetDevice::MmioWrite(uint64_t address, unsigned width, uint32_t value) {
  const uint32_t offset = static_cast<uint32_t>(address - kBase);
  if (!Decoded()) {
    undecoded_accesses++;
    return;
  }
  if (width != 4) return;  // the registers used here are written as dwords
  switch (offset) {
    case kGeneralConfig:
      config = value & 0x3;
      break;
    case kMainCounter:  // writable while halted
      if (!Running()) counter = (counter & ~0xFFFFFFFFull) | value;
      break;
    case kMainCounter + 4:
      if (!Running()) counter = (counter & 0xFFFFFFFFull) | (static_cast<uint64_t>(value) << 32);
      break;
    default:
      break;
  }
}

}  // namespace sim
