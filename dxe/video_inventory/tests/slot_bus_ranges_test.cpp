// Slot bus ranges: the 13 "SysBuses" entries for board variants, "Setup" byte 301, the platform
// tokens, the routing slot entries and bridges in either handle order; when "SysBuses" is written
// across boots; SlotOfBus.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "guid/video_variables.h"
#include "video_fixture.h"
#include "video_inventory.h"

namespace video_test {
namespace {

const EFI_GUID kSetupGuid = SETUP_VARIABLE_GUID;
const EFI_GUID kSysBusesGuid = SYS_BUSES_VARIABLE_GUID;

// The workstation's table, worked out by hand: slots 1-7, then 00C8, the secondary buses behind
// 00:1C.0 and 00:1C.4, FF00 (device 1 leads to slot 1), behind 00:11.0, and 00FA.
const std::vector<uint64_t> kWorkstationTable = {0x0101, 0x0404, 0x0505, 0x0606, 0x0707, 0x8181, 0x8282,
                                                 0x00C8, 0x0800, 0x0900, 0xFF00, 0x0A00, 0x00FA};

class SlotBusRanges : public VideoFixture {
 protected:
  // Boots the platform with "Setup" (unless nullopt), starts the driver and asks for the primary
  // controller, which computes the ranges.
  std::vector<uint64_t> Compute(const Platform &p, std::optional<uint8_t> setup301 = 1, sim::DxeFaults faults = {}) {
    if (setup301) SetVariable(u"Setup", kSetupGuid, 7, SetupBytes(*setup301, 0));
    Boot(p, std::move(faults));
    EXPECT_EQ(StartDriver(), EFI_SUCCESS);
    Ask();
    return SysBuses();
  }
};

TEST_F(SlotBusRanges, WorkstationTable) {
  EXPECT_EQ(Compute(Workstation()), kWorkstationTable);
  const sim::Variable *v = machine_.variables.Find(u"SysBuses", kSysBusesGuid);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->attributes, 7u);
  EXPECT_EQ(v->data.size(), 104u);
}

struct TableCase {
  const char *name;
  std::function<void(Platform &)> change;
  std::optional<uint8_t> setup301;
  std::map<size_t, uint64_t> differences;  // entries that differ from kWorkstationTable
  sim::DxeFaults faults;
};

class SlotBusRangeCases : public SlotBusRanges, public ::testing::WithParamInterface<TableCase> {};

TEST_P(SlotBusRangeCases, Table) {
  Platform p = Workstation();
  if (GetParam().change) GetParam().change(p);
  std::vector<uint64_t> expected = kWorkstationTable;
  for (const auto &[index, value] : GetParam().differences) expected[index] = value;
  EXPECT_EQ(Compute(p, GetParam().setup301, GetParam().faults), expected);
}

// Moves the functions whose name starts with `prefix` to the end of the handle order.
std::function<void(Platform &)> Last(std::string prefix) {
  return [prefix](Platform &p) {
    std::stable_partition(p.pci.functions.begin(), p.pci.functions.end(),
                          [&](const sim::PciFunctionDescription &f) { return f.name.rfind(prefix, 0) != 0; });
  };
}
std::function<void(Platform &)> Slots(std::vector<sim::BoardIrqRouting::Slot> slots) {
  return [slots](Platform &p) { p.board.slots = slots; };
}
std::function<void(Platform &)> Tokens(std::optional<sim::PlatformTokens::Config> tokens) {
  return [tokens](Platform &p) { p.board.tokens = tokens; };
}
sim::DxeFaults GetVariableFails(const std::u16string &name) {
  sim::DxeFaults f;
  f.get_variable[name] = EFI_DEVICE_ERROR;
  return f;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SlotBusRangeCases,
    ::testing::Values(
        // The root port above the switch holds the buses of slots 2-4; the switch ports come later in
        // handle order and narrow each slot to its own bus. With the root port last, it wins.
        TableCase{
            "RootPortAfterSwitchWidensSlots2To4", Last("root port 2"), 1, {{1, 0x0206}, {2, 0x0206}, {3, 0x0206}}},
        TableCase{
            "SwitchUpstreamLastWidensSlots2To4", Last("switch upstream"), 1, {{1, 0x0306}, {2, 0x0306}, {3, 0x0306}}},
        // Slot numbers 0 and 8 change nothing; slot 5's bus is only named by them here.
        TableCase{"SlotNumbers0And8ChangeNothing",
                  Slots({{0x01, 0, 1},
                         {0x04, 0, 2},
                         {0x05, 0, 3},
                         {0x06, 0, 4},
                         {0x07, 0, 0},
                         {0x07, 0, 8},
                         {0x81, 0, 6},
                         {0x82, 0, 7}}),
                  1,
                  {{4, 0}}},
        // Variant 2: byte 301 = 0 sends the device-1 bridge to entry 10; slot 1 then gets a range
        // only through a routing entry (none here).
        TableCase{"Variant2Byte301ZeroOnboard",
                  Slots({{0x04, 0, 2}, {0x05, 0, 3}, {0x06, 0, 4}, {0x07, 0, 5}, {0x81, 0, 6}, {0x82, 0, 7}}),
                  0,
                  {{0, 0}, {10, 0x0100}}},
        TableCase{"Variant2Byte301OneSlot1WithoutRoutingEntry",
                  Slots({{0x04, 0, 2}, {0x05, 0, 3}, {0x06, 0, 4}, {0x07, 0, 5}, {0x81, 0, 6}, {0x82, 0, 7}}),
                  1,
                  {}},
        TableCase{"Variant2Byte301ZeroSlot1ThroughRoutingEntry", nullptr, 0, {{10, 0x0100}}},
        // An unreadable "Setup" counts as byte 301 = 0.
        TableCase{"SetupMissingCountsAsZero", nullptr, std::nullopt, {{10, 0x0100}}},
        TableCase{"SetupUnreadableCountsAsZero", nullptr, 1, {{10, 0x0100}}, GetVariableFails(u"Setup")},
        // Other variants leave device 1 to the routing entries and entry 10 absent.
        TableCase{"Variant0",
                  [](Platform &p) {
                    p.board.tokens = sim::PlatformTokens::Board(0, 4);
                    Slots({{0x04, 0, 2}})(p);
                  },
                  1,
                  {{0, 0}, {2, 0}, {3, 0}, {4, 0}, {5, 0}, {6, 0}}},
        // Token 16 chooses the device-28 function behind which entry 9 lies.
        TableCase{"Token16Function0", Tokens(sim::PlatformTokens::Board(2, 0)), 1, {{9, 0x0800}}},
        TableCase{"Token16Missing", Tokens(sim::PlatformTokens::Board(2, std::nullopt)), 1, {{9, 0}}},
        TableCase{"Token16PastFunction7ReadsNothing", Tokens(sim::PlatformTokens::Board(2, 12)), 1, {{9, 0}}},
        TableCase{"Token16AbsentFunctionReadsAllOnes", Tokens(sim::PlatformTokens::Board(2, 6)), 1, {{9, 0xFF00}}},
        // No token protocol: variant 0, entry 9 stays 0.
        TableCase{"NoTokenProtocol", Tokens(std::nullopt), 1, {{9, 0}}},
        // No routing protocol: the slots keep their zero ranges except slot 1 through device 1.
        TableCase{"NoRoutingProtocol",
                  [](Platform &p) { p.board.routing_protocol = false; },
                  1,
                  {{1, 0}, {2, 0}, {3, 0}, {4, 0}, {5, 0}, {6, 0}}},
        TableCase{"NoPciHandles",
                  nullptr,
                  1,
                  {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 0}, {5, 0}, {6, 0}, {8, 0}, {11, 0}},
                  [] {
                    sim::DxeFaults f;
                    f.hidden_protocols = {EFI_PCI_IO_PROTOCOL_GUID};
                    return f;
                  }()}),
    [](const ::testing::TestParamInfo<TableCase> &info) { return info.param.name; });

// "SysBuses" is written on the first boot, left alone on a boot that finds the same table, and
// rewritten when the stored value has another size or other bytes.
TEST_F(SlotBusRanges, WrittenOnlyWhenChanged) {
  auto writes = [&] { return TraceSinceMark("var-write"); };
  auto sysbuses_writes = [&] {
    unsigned n = 0;
    for (const auto &e : writes()) n += e.detail.rfind("\"SysBuses\"", 0) == 0;
    return n;
  };
  SetVariable(u"Setup", kSetupGuid, 7, SetupBytes(1, 0));

  Boot(Workstation());
  ASSERT_EQ(StartDriver(), EFI_SUCCESS);
  Ask();
  EXPECT_EQ(sysbuses_writes(), 1u) << "first boot";
  EXPECT_EQ(SysBuses(), kWorkstationTable);

  Boot(Workstation());
  ASSERT_EQ(StartDriver(), EFI_SUCCESS);
  Ask();
  EXPECT_EQ(sysbuses_writes(), 0u) << "second boot, same hardware";

  std::vector<uint8_t> shorter(96, 0);
  std::memcpy(shorter.data(), kWorkstationTable.data(), shorter.size());
  SetVariable(u"SysBuses", kSysBusesGuid, 7, shorter);
  Boot(Workstation());
  ASSERT_EQ(StartDriver(), EFI_SUCCESS);
  Ask();
  EXPECT_EQ(sysbuses_writes(), 1u) << "stored value of another size";
  EXPECT_EQ(SysBuses(), kWorkstationTable);

  std::vector<uint8_t> longer(112, 0);
  std::memcpy(longer.data(), kWorkstationTable.data(), 104);
  SetVariable(u"SysBuses", kSysBusesGuid, 7, longer);
  Boot(Workstation());
  ASSERT_EQ(StartDriver(), EFI_SUCCESS);
  Ask();
  EXPECT_EQ(sysbuses_writes(), 1u) << "stored value too long for the read";
  EXPECT_EQ(SysBuses(), kWorkstationTable);

  std::vector<uint8_t> other(104, 0);
  std::memcpy(other.data(), kWorkstationTable.data(), 104);
  other[8 * 5] ^= 1;
  SetVariable(u"SysBuses", kSysBusesGuid, 7, other);
  Boot(Workstation());
  ASSERT_EQ(StartDriver(), EFI_SUCCESS);
  Ask();
  EXPECT_EQ(sysbuses_writes(), 1u) << "stored value with other bytes";
  EXPECT_EQ(SysBuses(), kWorkstationTable);
}

// A failing write is ignored; the table in memory still places the controllers in their slots.
TEST_F(SlotBusRanges, FailedWriteKeepsTheTableInMemory) {
  sim::DxeFaults f;
  f.set_variable[u"SysBuses"] = EFI_WRITE_PROTECTED;
  SetVariable(u"Setup", kSetupGuid, 7, SetupBytes(1, 0));
  Boot(Workstation(), f);
  ASSERT_EQ(StartDriver(), EFI_SUCCESS);
  auto answer = Ask();
  EXPECT_FALSE(HasVariable(u"SysBuses", kSysBusesGuid));
  // Without "PrimaryVgaDevicePath" the slot-2 controller is chosen: its slot was known.
  EXPECT_EQ(answer.handle, pci_->HandleOf({kSlot2Bus, 0, 0}));
}

// SlotOfBus over a table set by hand: inclusive ranges, the lowest slot first, bus 0 in the first
// slot never set, 0 outside every range.
class SlotOfBusTest : public ::testing::Test {
 protected:
  void SetUp() override { std::memset(mSysBusesTable, 0, sizeof(mSysBusesTable)); }
  void TearDown() override { std::memset(mSysBusesTable, 0, sizeof(mSysBusesTable)); }
};

TEST_F(SlotOfBusTest, Ranges) {
  const uint64_t table[7] = {0x0101, 0x0206, 0x0404, 0, 0x0707, 0x8190, 0};
  std::memcpy(mSysBusesTable, table, sizeof(table));
  const struct {
    uint64_t bus;
    uint8_t slot;
  } cases[] = {{1, 1},    {2, 2},    {4, 2},    {6, 2}, {7, 5}, {0x81, 6},
               {0x90, 6}, {0x91, 0}, {0x80, 0}, {8, 0}, {0, 4}, {0x10000000101ull, 0},
               {0xFF, 0}};
  for (const auto &c : cases) EXPECT_EQ(SlotOfBus(c.bus), c.slot) << "bus " << c.bus;
  std::memset(mSysBusesTable, 0, sizeof(mSysBusesTable));
  EXPECT_EQ(SlotOfBus(0), 1) << "nothing set: every slot covers bus 0, the lowest wins";
}

}  // namespace
}  // namespace video_test
