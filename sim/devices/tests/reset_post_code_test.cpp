// The reset control register and the POST-code ports on their own, through the ports as modules
// write them.
#include <gtest/gtest.h>

#include "hw/hw_access.h"
#include "hw/reset.h"
#include "sim/core/machine.h"

namespace {

// Only a write with ResetCpu set resets; the other bits choose the kind of reset.
TEST(ResetDevice, OnlyAWriteWithResetCpuResets) {
  const struct {
    uint8_t value;
    bool resets;
  } cases[] = {
      {0x00, false}, {0x02, false},
      {0x08, false}, {0x0A, false},  // no ResetCpu
      {0x04, true},  {hw::kResetControlHardReset, true},
      {0x0E, true},  {0xFF, true},  // ResetCpu
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(static_cast<int>(c.value));
    sim::Machine machine;
    sim::BusScope scope(machine.bus);
    const auto reg = hw::ResetControl::Get().FromValue(c.value);
    if (c.resets) {
      try {
        auto copy = reg;
        copy.WriteTo(hw::PortSpace());
        ADD_FAILURE() << "no reset";
      } catch (const sim::MachineReset &reset) {
        EXPECT_EQ(reset.value, c.value);
      }
    } else {
      auto copy = reg;
      EXPECT_NO_THROW(copy.WriteTo(hw::PortSpace()));
    }
    EXPECT_EQ(hw::ResetControl::Get().ReadFrom(hw::PortSpace()).RegValue(), c.value);
    const auto resets = machine.trace.OfKind("reset");
    ASSERT_EQ(resets.size(), c.resets ? 1u : 0u);
    if (c.resets) EXPECT_EQ(resets[0].device, sim::TraceDevice::kReset);
  }
}

// Both POST-code ports append to one record, in order; a read gives the last code (0xFF before
// any); the ports between them are not the device's.
TEST(PostCodeDevice, BothPortsRecordInOrder) {
  sim::Machine machine;
  sim::BusScope scope(machine.bus);
  EXPECT_EQ(IoRead8(hw::kPostCodePort), 0xFF);
  const struct {
    uint16_t port;
    uint8_t code;
  } writes[] = {{hw::kPostCodePort, 0x10}, {hw::kPostCodePortAlternate, 0x76}, {hw::kPostCodePort, 0x10}};
  for (const auto &w : writes) IoWrite8(w.port, w.code);
  EXPECT_EQ(machine.post_codes, (std::vector<uint8_t>{0x10, 0x76, 0x10}));
  EXPECT_EQ(IoRead8(hw::kPostCodePortAlternate), 0x10);
  IoWrite8(hw::kPostCodePort + 1, 0x55);
  EXPECT_EQ(machine.post_codes.size(), 3u);
  EXPECT_EQ(machine.trace.OfKind("unmapped").size(), 1u);
}

}  // namespace
