// The chipset's RCRB registers and the HPET on their own, through MMIO as the ME interface reaches
// them: power-on values, partial writes, the flash-descriptor window, and the HPET's decode and
// virtual counter.
#include <gtest/gtest.h>

#include "hw/chipset.h"
#include "hw/heci.h"
#include "hw/hpet.h"
#include "hw/hw_access.h"
#include "sim/core/machine.h"
#include "sim/devices/chipset.h"
#include "sim/devices/hpet.h"

namespace {

constexpr UINTN Rcrb(UINTN offset) { return hw::kRcrbBase + offset; }
const UINTN kFd2 = Rcrb(hw::FunctionDisable2::Get().Offset());
const UINTN kHptc = Rcrb(hw::HpetDecode::Get().Offset());
const UINTN kFdoc = Rcrb(hw::FlashDescriptorControl::Get().Offset());
const UINTN kFdod = Rcrb(hw::FlashDescriptorData::Get().Offset());

// Accesses of every width land in the addressed bytes of the dword; FDOD is read-only; other
// registers are plain storage; a reset brings back the power-on values.
TEST(ChipsetDevice, RegistersByWidthAndReset) {
  sim::Machine machine;
  auto &chipset = machine.Add<sim::ChipsetDevice>(sim::ChipsetDevice::Config{.hpet_decode = 0x80, .fd2 = 0x02});
  sim::BusScope scope(machine.bus);
  const struct {
    const char *name;
    UINTN address;
    unsigned width;
    uint32_t write;  // written first, unless 0
    UINTN read;      // then read as a dword
    uint32_t expected;
  } cases[] = {
      {"HPTC at power-on", kHptc, 0, 0, kHptc, 0x80},
      {"FD2 at power-on", kFd2, 0, 0, kFd2, 0x02},
      {"FD2 dword", kFd2, 4, 0x1E, kFd2, 0x1E},
      {"FD2 byte 1", kFd2 + 1, 1, 0xAB, kFd2, 0xAB1E},
      {"FD2 word 2", kFd2 + 2, 2, 0x1234, kFd2, 0x1234AB1E},
      {"FDOD read-only", kFdod, 4, 0xFFFFFFFF, kFdod, 0},
      {"other register", Rcrb(0x2000), 4, 0xCAFE, Rcrb(0x2000), 0xCAFE},
      {"other register byte 3", Rcrb(0x2003), 1, 0x7F, Rcrb(0x2000), 0x7F00CAFE},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    if (c.width == 1) MmioWrite8(c.address, static_cast<uint8_t>(c.write));
    if (c.width == 2) MmioWrite16(c.address, static_cast<uint16_t>(c.write));
    if (c.width == 4) MmioWrite32(c.address, c.write);
    EXPECT_EQ(MmioRead32(c.read), c.expected);
  }
  EXPECT_EQ(MmioRead8(kFd2 + 1), 0xAB);
  EXPECT_EQ(MmioRead16(kFd2 + 2), 0x1234);
  EXPECT_EQ(chipset.fd2_writes, (std::vector<uint32_t>{0x1E, 0xAB1E, 0x1234AB1E}));
  EXPECT_TRUE(chipset.FunctionDisabled(hw::kHeciFunction + 3));  // bit 4 of 0x1E
  machine.Reset();
  EXPECT_EQ(MmioRead32(kFd2), 0x02u);
  EXPECT_EQ(MmioRead32(Rcrb(0x2000)), 0u);
  EXPECT_TRUE(chipset.FunctionDisabled(hw::kHeciFunction));
  EXPECT_FALSE(chipset.FunctionDisabled(hw::kHeci2Function));
}

// FDOC chooses a descriptor dword by section and index; FDOD gives it, and each read is recorded.
TEST(ChipsetDevice, FlashDescriptorWindow) {
  sim::Machine machine;
  auto &chipset = machine.Add<sim::ChipsetDevice>();
  chipset.SetPchStrap(hw::PchSoftStrap10::kDwordIndex, hw::PchSoftStrap10::MeDisableMask);
  chipset.SetDescriptor(1, 0, 0x11111111);
  sim::BusScope scope(machine.bus);
  const struct {
    unsigned section, dword;
    uint32_t expected;
  } cases[] = {{hw::kFlashDescriptorPchStraps, hw::PchSoftStrap10::kDwordIndex, hw::PchSoftStrap10::MeDisableMask},
               {hw::kFlashDescriptorPchStraps, 9, 0},
               {1, 0, 0x11111111},
               {7, 0x3FF, 0}};
  for (const auto &c : cases) {
    MmioWrite32(kFdoc,
                hw::FlashDescriptorControl::FromValue(0).SetSection(c.section).SetDwordIndex(c.dword).RegValue());
    EXPECT_EQ(MmioRead32(kFdod), c.expected) << c.section << "/" << c.dword;
  }
  ASSERT_EQ(chipset.descriptor_reads.size(), 4u);
  EXPECT_EQ(chipset.descriptor_reads[2].section, 1u);
  EXPECT_EQ(chipset.descriptor_reads[3].dword, 0x3FFu);
}

constexpr UINTN Hpet(UINTN offset) { return hw::kHpetBase + offset; }
const UINTN kConfig = Hpet(hw::HpetGeneralConfig::Get().Offset());
const UINTN kCounter = Hpet(hw::HpetMainCounter::Get().Offset());
const UINTN kCounterHigh = Hpet(hw::HpetMainCounterHigh::Get().Offset());

// The HPET answers only while HPTC enables it at its base; then its capabilities, period and
// counter are there.
TEST(HpetDevice, AnswersOnlyWhileDecoded) {
  const struct {
    const char *name;
    uint32_t hptc;
    bool decoded;
  } cases[] = {{"disabled", 0x00, false},
               {"enabled at the base", hw::HpetDecode::AddressEnableMask, true},
               {"enabled elsewhere", hw::HpetDecode::AddressEnableMask | 1, false},
               {"selected but disabled", 0x00 | hw::HpetDecode::kSelectHpetBase, false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    sim::Machine machine;
    auto &chipset = machine.Add<sim::ChipsetDevice>();
    auto &hpet = machine.Add<sim::HpetDevice>(&chipset);
    sim::BusScope scope(machine.bus);
    MmioWrite32(kHptc, c.hptc);
    const uint32_t caps = MmioRead32(Hpet(hw::HpetCapabilities::Get().Offset()));
    const uint32_t period = MmioRead32(Hpet(hw::HpetPeriod::Get().Offset()));
    MmioWrite32(kConfig, hw::HpetGeneralConfig::EnableMask);
    if (c.decoded) {
      EXPECT_EQ(hw::HpetCapabilities::FromValue(caps).CountSize64(), 1u);
      EXPECT_EQ(hw::HpetCapabilities::FromValue(caps).LastTimer(), 2u);
      EXPECT_EQ(period, sim::HpetDevice::kPeriodFs);
      EXPECT_TRUE(hpet.Running());
      EXPECT_EQ(hpet.undecoded_accesses, 0u);
    } else {
      EXPECT_EQ(caps, 0xFFFFFFFFu);
      EXPECT_EQ(period, 0xFFFFFFFFu);
      EXPECT_EQ(MmioRead8(kCounter), 0xFF);
      EXPECT_FALSE(hpet.Running());
      EXPECT_EQ(hpet.undecoded_accesses, 4u);
    }
  }
}

// The counter moves by `step` after every read while enabled, stands while halted, can be set only
// while halted, and a wait on a counter that never moves ends with HpetStalled.
TEST(HpetDevice, VirtualCounter) {
  sim::Machine machine;
  auto &hpet = machine.Add<sim::HpetDevice>();
  hpet.step = 10;
  sim::BusScope scope(machine.bus);
  MmioWrite32(kCounterHigh, 0x1);
  MmioWrite32(kCounter, 0xFFFFFFF0u);  // just below a 32-bit wrap
  EXPECT_EQ(MmioRead32(kCounter), 0xFFFFFFF0u);
  EXPECT_EQ(MmioRead32(kCounter), 0xFFFFFFF0u) << "halted";
  MmioWrite32(kConfig, hw::HpetGeneralConfig::EnableMask | hw::HpetGeneralConfig::LegacyRouteMask | 0x100);
  EXPECT_EQ(MmioRead32(kConfig), hw::HpetGeneralConfig::EnableMask | hw::HpetGeneralConfig::LegacyRouteMask);
  EXPECT_EQ(MmioRead32(kCounter), 0xFFFFFFF0u);
  EXPECT_EQ(MmioRead32(kCounter), 0xFFFFFFFAu);
  EXPECT_EQ(MmioRead32(kCounter), 0x00000004u) << "the low half wraps";
  EXPECT_EQ(MmioRead32(kCounterHigh), 0x2u) << "and carries into the high half";
  MmioWrite32(kCounter, 0);
  EXPECT_NE(MmioRead32(kCounter), 0u) << "not writable while running";
  MmioWrite32(kConfig, 0);
  ASSERT_EQ(hpet.runs.size(), 1u);
  EXPECT_TRUE(hpet.runs[0].stopped);
  EXPECT_EQ(hpet.TicksRun(), 50u);
  EXPECT_THROW(for (uint64_t i = 0; i <= sim::HpetDevice::kStallLimit + 1; i++) MmioRead32(kCounter), sim::HpetStalled);
  machine.Reset();
  EXPECT_EQ(hpet.counter, hpet.power_on_counter);
  EXPECT_FALSE(hpet.Running());
}

}  // namespace
