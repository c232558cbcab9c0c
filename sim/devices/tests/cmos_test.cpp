// The CMOS device on its own, through its ports as PeiBaseLib reaches them: the index and data
// ports, the NMI mask bit, registers past the bank, the trace, and what a restart keeps.
#include "hw/cmos.h"

#include <gtest/gtest.h>

#include <vector>

#include "hw/hw_access.h"
#include "sim/core/machine.h"
#include "sim/devices/cmos.h"

namespace {

struct IndexCase {
  const char *name;
  uint8_t index;  // written to the index port
  uint8_t reg;    // the register it chooses
};

const IndexCase kIndexCases[] = {
    {"first register", 0x00, 0x00},
    {"PP stage register", hw::kCmosPpStageRegister, hw::kCmosPpStageRegister},
    {"last register", 0x7F, 0x7F},
    {"NMI masked, register 0", 0x80, 0x00},
    {"NMI masked, PP stage register", 0x80 | hw::kCmosPpStageRegister, hw::kCmosPpStageRegister},
    {"NMI masked, last register", 0xFF, 0x7F},
};

TEST(CmosDevice, TheIndexChoosesOneRegisterAndTheNmiBitIsNotPartOfIt) {
  for (const IndexCase &c : kIndexCases) {
    SCOPED_TRACE(c.name);
    sim::Machine machine;
    sim::BusScope scope(machine.bus);
    const uint8_t value = static_cast<uint8_t>(0xA5 ^ c.reg);
    hw::CmosIndex::Get().FromValue(c.index).WriteTo(hw::PortSpace());
    hw::CmosData::Get().FromValue(value).WriteTo(hw::PortSpace());
    // The one register changed, and no other.
    for (unsigned reg = 0; reg < hw::kCmosBankSize; reg++) {
      EXPECT_EQ(machine.cmos().Inspect(reg), reg == c.reg ? value : 0) << "register " << reg;
    }
    EXPECT_EQ(hw::CmosIndex::Get().ReadFrom(hw::PortSpace()).RegValue(), c.index);  // read back as written
    EXPECT_EQ(hw::CmosData::Get().ReadFrom(hw::PortSpace()).RegValue(), value);

    // Both data-port accesses are traced as the CMOS device's, with the register (not the index).
    std::vector<sim::TraceEvent> events;
    for (const sim::TraceEvent &e : machine.trace.Events()) {
      if (e.device == sim::TraceDevice::kCmos) events.push_back(e);
    }
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].kind, "cmos-write");
    EXPECT_EQ(events[1].kind, "cmos-read");
    for (const sim::TraceEvent &e : events) {
      ASSERT_NE(e.reg(), nullptr);
      EXPECT_EQ(e.reg()->address, c.reg);
      EXPECT_EQ(e.reg()->value, value);
    }
    EXPECT_EQ(machine.trace.CountAccesses(sim::TraceDevice::kCmos, false), 1u);
    EXPECT_EQ(machine.trace.CountAccesses(sim::TraceDevice::kCmos, true), 1u);
  }
}

// Outside a boot the bank is reached by register number; past the bank nothing is read or stored.
TEST(CmosDevice, InspectAndStoreStayInsideTheBank) {
  const struct {
    unsigned reg;
    bool inside;
  } cases[] = {{0, true}, {0x7F, true}, {0x80, false}, {0xFF, false}, {0x1000, false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.reg);
    sim::Machine machine;
    machine.cmos().Store(c.reg, 0x3C);
    EXPECT_EQ(machine.cmos().Inspect(c.reg), c.inside ? 0x3C : 0xFF);
    unsigned changed = 0;
    for (uint8_t b : machine.cmos().Bank()) changed += b != 0;
    EXPECT_EQ(changed, c.inside ? 1u : 0u);
    EXPECT_TRUE(machine.trace.Events().empty()) << "setting the battery-backed bank is no bus access";
  }
}

// The bank is battery-backed: it survives warm resets and power cycles alike, and a saved bank
// loads whole.
TEST(CmosDevice, TheBankSurvivesEveryRestart) {
  for (sim::RestartKind how : {sim::RestartKind::kWarmReset, sim::RestartKind::kPowerCycle}) {
    sim::Machine machine;
    {
      sim::BusScope scope(machine.bus);
      IoWrite8(hw::CmosIndex::Get().Offset(), 0x22);
      IoWrite8(hw::CmosData::Get().Offset(), 0x99);
    }
    machine.Restart(how);
    EXPECT_EQ(machine.cmos().Inspect(0x22), 0x99);
    sim::CmosDevice::BankBytes saved{};
    saved[0x6F] = 0x02;
    machine.cmos().LoadBank(saved);
    EXPECT_EQ(machine.cmos().Bank(), saved);
  }
}

}  // namespace
