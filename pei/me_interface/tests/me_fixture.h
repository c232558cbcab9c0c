// A machine with the chipset, the HPET and a healthy HECI device, for the MeInterfacePei tests.
// After every test the HPET must be halted and its decode register hold what it held before.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "hw/heci.h"
#include "hw/hpet.h"
#include "me_interface.h"
#include "sim/devices/chipset.h"
#include "sim/devices/heci.h"
#include "sim/devices/hpet.h"

namespace metest {

// A decode word that is not what StartTimer writes, so a missing restore shows.
constexpr uint32_t kInitialDecode = 0x00000001;

class MeTest : public ::testing::Test {
 protected:
  MeTest() : scope_(machine.bus) {
    sim::ChipsetDevice::Config c;
    c.hpet_decode = kInitialDecode;
    chipset = &machine.Add<sim::ChipsetDevice>(c);
    hpet = &machine.Add<sim::HpetDevice>(chipset);
    heci = &machine.Add<sim::HeciDevice>(sim::HeciConfig{}, chipset);
  }

  void TearDown() override {
    if (check_timer_quiet) ExpectTimerQuiet();
  }

  // Reconfigures the ME after a test changed heci->config (the BAR stays where it is).
  void Restart() { heci->OnReset(); }

  void ExpectTimerQuiet() {
    EXPECT_FALSE(hpet->Running()) << "HPET left running";
    EXPECT_EQ(hpet->config & hw::HpetGeneralConfig::LegacyRouteMask, 0u);
    EXPECT_EQ(chipset->hpet_decode, kInitialDecode) << "HPET decode register not restored";
  }

  // HPET ticks that passed while `op` ran.
  template <class F>
  uint64_t Ticks(F op) {
    uint64_t before = hpet->counter;
    op();
    return hpet->counter - before;
  }

  ME_HOST_INTERFACE_PPI *Ppi() { return &mMeHostInterfacePpi; }

  sim::Machine machine;
  sim::ChipsetDevice *chipset;
  sim::HpetDevice *hpet;
  sim::HeciDevice *heci;
  bool check_timer_quiet = true;

 private:
  sim::BusScope scope_;
};

// A caller's message buffer with guard bytes behind it.
struct MessageBuffer {
  static constexpr size_t kGuard = 64;
  explicit MessageBuffer(size_t size) : bytes(size + kGuard, 0xEE), size(size) {}
  uint8_t *data() { return bytes.data(); }
  uint32_t Word(size_t offset) const {
    uint32_t v;
    std::memcpy(&v, bytes.data() + offset, 4);
    return v;
  }
  void SetWord(size_t offset, uint32_t v) { std::memcpy(bytes.data() + offset, &v, 4); }
  bool GuardIntact() const {
    for (size_t i = size; i < bytes.size(); i++) {
      if (bytes[i] != 0xEE) return false;
    }
    return true;
  }
  std::vector<uint8_t> bytes;
  size_t size;
};

inline std::vector<uint8_t> Pattern(size_t n, uint8_t seed = 3) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++) v[i] = static_cast<uint8_t>(seed + i * 7);
  return v;
}

// A signature-form message with the given addresses and body.
inline MessageBuffer SignatureMessage(uint32_t host_address, uint32_t me_address, const std::vector<uint8_t> &body,
                                      size_t room = 0) {
  MessageBuffer m(16 + std::max(body.size(), room));
  m.SetWord(0, HECI_MESSAGE_SIGNATURE);
  m.SetWord(4, host_address);
  m.SetWord(8, me_address);
  m.SetWord(12, static_cast<uint32_t>(body.size()));
  if (!body.empty()) std::memcpy(m.data() + 16, body.data(), body.size());
  return m;
}

// A plain-form message: the header word, then the body.
inline MessageBuffer PlainMessage(uint32_t header_bits, const std::vector<uint8_t> &body, size_t room = 0) {
  MessageBuffer m(4 + std::max(body.size(), room));
  m.SetWord(0, hw::HeciMessageHeader::FromValue(header_bits).SetLength(static_cast<uint32_t>(body.size())).RegValue());
  if (!body.empty()) std::memcpy(m.data() + 4, body.data(), body.size());
  return m;
}

}  // namespace metest
