// The display-controller inventory: the records byte for byte, which controllers enter it, the
// primary test against an untrusted "PrimaryVgaDevicePath", the default rule, the sort, the
// variables and the "Setup" count, and the failure paths.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "dxe_support_lib.h"
#include "guid/video_variables.h"
#include "video_fixture.h"
#include "video_inventory.h"

namespace video_test {
namespace {

const EFI_GUID kSetupGuid = SETUP_VARIABLE_GUID;
const EFI_GUID kGlobalGuid = EFI_GLOBAL_VARIABLE_GUID;

// One record as the variable must hold it, put together field by field from the offsets the
// record layout fixes.
std::vector<uint8_t> Record(uint8_t slot, uint64_t bus, uint8_t primary, EFI_HANDLE handle,
                            const std::u16string &vendor, const std::vector<uint8_t> &path) {
  std::vector<uint8_t> r(176, 0);
  r[0] = slot;
  for (int i = 0; i < 8; i++) r[8 + i] = static_cast<uint8_t>(bus >> (8 * i));
  r[16] = primary;
  auto h = reinterpret_cast<uint64_t>(handle);
  for (int i = 0; i < 8; i++) r[24 + i] = static_cast<uint8_t>(h >> (8 * i));
  for (size_t i = 0; i < vendor.size(); i++) {
    r[32 + 2 * i] = static_cast<uint8_t>(vendor[i]);
    r[33 + 2 * i] = static_cast<uint8_t>(vendor[i] >> 8);
  }
  std::copy(path.begin(), path.end(), r.begin() + 96);
  return r;
}

class Inventory : public VideoFixture {
 protected:
  sim::VideoConsumer::Answer Run(const Platform &p, sim::DxeFaults faults = {}) {
    Boot(p, std::move(faults));
    EXPECT_EQ(StartDriver(), EFI_SUCCESS);
    return Ask();
  }
  std::vector<uint8_t> PathOf(uint8_t bus, uint8_t device = 0) const {
    return pci_->InstanceOf(pci_->HandleOf({bus, device, 0}))->device_path;
  }
  EFI_HANDLE HandleOn(uint8_t bus, uint8_t device = 0) const { return pci_->HandleOf({bus, device, 0}); }
  uint64_t Count() const {
    auto bytes = Variable(u"VgaDeviceCount", kGlobalGuid);
    uint64_t n = ~0ull;
    if (bytes.size() == 8) std::memcpy(&n, bytes.data(), 8);
    return n;
  }
  std::vector<uint8_t> Info() const { return Variable(u"VgaDeviceInfo", kGlobalGuid); }
  // Slot and primary flag of each published record, in published order.
  std::vector<std::pair<int, int>> SlotsAndPrimary() const {
    std::vector<std::pair<int, int>> out;
    auto info = Info();
    for (uint64_t i = 0; i < Count() && (i + 1) * 176 <= info.size(); i++) {
      out.emplace_back(info[i * 176], info[i * 176 + 16]);
    }
    return out;
  }
  std::vector<uint64_t> Buses() const {
    std::vector<uint64_t> out;
    auto info = Info();
    for (uint64_t i = 0; i < Count() && (i + 1) * 176 <= info.size(); i++) {
      uint64_t bus;
      std::memcpy(&bus, &info[i * 176 + 8], 8);
      out.push_back(bus);
    }
    return out;
  }
};

// The workstation with "PrimaryVgaDevicePath" naming the slot-6 controller: four records in slot
// order (slot 2, 5, 6, then the onboard one), the excluded and the non-VGA controllers left out.
TEST_F(Inventory, WorkstationRecordsByteForByte) {
  SetVariable(u"Setup", kSetupGuid, 7, SetupBytes(1, 9));
  SetVariable(u"PrimaryVgaDevicePath", kGlobalGuid, 7, Slot6Path());
  auto answer = Run(Workstation());

  std::vector<uint8_t> expected;
  auto add = [&](std::vector<uint8_t> r) { expected.insert(expected.end(), r.begin(), r.end()); };
  add(Record(2, kSlot2Bus, 0, HandleOn(kSlot2Bus), u"Nvidia", PathOf(kSlot2Bus)));
  add(Record(5, kSlot5Bus, 0, HandleOn(kSlot5Bus), u"Unknown Vendor", PathOf(kSlot5Bus)));
  add(Record(6, kSlot6Bus, 1, HandleOn(kSlot6Bus), u"ATI", Slot6Path()));
  add(Record(0, kOnboardBus, 0, HandleOn(kOnboardBus), u"Matrox", PathOf(kOnboardBus)));
  expected.resize(3520, 0);

  EXPECT_EQ(Count(), 4u);
  EXPECT_EQ(Info(), expected);
  EXPECT_EQ(machine_.variables.Find(u"VgaDeviceCount", kGlobalGuid)->attributes, 6u);
  EXPECT_EQ(machine_.variables.Find(u"VgaDeviceInfo", kGlobalGuid)->attributes, 6u);

  std::vector<uint8_t> setup = SetupBytes(1, 4);
  EXPECT_EQ(Variable(u"Setup", kSetupGuid), setup) << "byte 336 holds the count, every other byte passes through";
  EXPECT_EQ(machine_.variables.Find(u"Setup", kSetupGuid)->attributes, 7u);

  EXPECT_EQ(answer.handle, HandleOn(kSlot6Bus));
  EXPECT_EQ(answer.count, 1u);
  EXPECT_EQ(answer.path_bytes, Slot6Path());
}

// The inventory variables are volatile: the next boot has none until the driver is asked again.
TEST_F(Inventory, VariablesAreVolatile) {
  Run(Workstation());
  EXPECT_TRUE(HasVariable(u"VgaDeviceInfo", kGlobalGuid));
  Boot(Workstation());
  EXPECT_FALSE(HasVariable(u"VgaDeviceCount", kGlobalGuid));
  EXPECT_FALSE(HasVariable(u"VgaDeviceInfo", kGlobalGuid));
}

TEST_F(Inventory, NoDisplayController) {
  SetVariable(u"Setup", kSetupGuid, 7, SetupBytes(1, 3));
  auto answer = Run(Simple({}));
  EXPECT_EQ(Count(), 0u);
  EXPECT_EQ(Info(), std::vector<uint8_t>(3520, 0));
  EXPECT_EQ(Variable(u"Setup", kSetupGuid)[336], 0);
  EXPECT_FALSE(answer.handle_written);
  EXPECT_FALSE(answer.path_written);
  EXPECT_TRUE(topology_->Writes().empty()) << "no routing without a primary controller";
}

// The handle list cannot be had: the inventory stays empty and is still published.
TEST_F(Inventory, NoHandleListPublishesAnEmptyInventory) {
  SetVariable(u"Setup", kSetupGuid, 7, SetupBytes(1, 3));
  sim::DxeFaults f;
  f.hidden_protocols = {EFI_PCI_IO_PROTOCOL_GUID};
  Run(Workstation(), f);
  EXPECT_EQ(Count(), 0u);
  EXPECT_EQ(Info(), std::vector<uint8_t>(3520, 0));
  EXPECT_EQ(Variable(u"Setup", kSetupGuid)[336], 0);
}

TEST_F(Inventory, TwentyFiveControllersKeepTheFirstTwentyInHandleOrder) {
  Platform p = Simple({});
  for (uint8_t i = 0; i < 25; i++) {
    auto d = Display("display " + std::to_string(i), static_cast<uint8_t>(1 + i % 7), 0x8086, 0x0100);
    d.device = static_cast<uint8_t>(i / 7);
    d.function = 0;
    p.pci.functions.push_back(d);
  }
  Run(p);
  EXPECT_EQ(Count(), 20u);
  // Controllers 0..19 in handle order sit in slots 1 + i % 7; 20..24 are left out. Slot 2's first
  // controller (1) is primary by the default rule.
  std::vector<int> slots;
  for (const auto &[slot, primary] : SlotsAndPrimary()) slots.push_back(slot);
  EXPECT_EQ(slots, (std::vector<int>{1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4, 5, 5, 5, 6, 6, 6, 7, 7}));
  auto info = Info();
  std::vector<uint64_t> recorded;
  for (int r = 0; r < 20; r++) {
    uint64_t stored;
    std::memcpy(&stored, &info[r * 176 + 24], 8);
    recorded.push_back(stored);
    if (info[r * 176 + 16]) EXPECT_EQ(stored, reinterpret_cast<uint64_t>(HandleOn(2, 0))) << "the primary";
  }
  for (int i = 0; i < 25; i++) {
    auto h = reinterpret_cast<uint64_t>(HandleOn(static_cast<uint8_t>(1 + i % 7), static_cast<uint8_t>(i / 7)));
    EXPECT_EQ(std::count(recorded.begin(), recorded.end(), h), i < 20 ? 1 : 0) << "controller " << i;
  }
}

struct SelectionCase {
  const char *name;
  std::vector<sim::PciFunctionDescription> displays;        // on a Simple platform, slot s at bus s
  std::optional<std::vector<uint8_t>> primary_path_of_bus;  // "PrimaryVgaDevicePath": the path of this bus
  std::vector<std::pair<int, int>> expected;                // (slot, primary) in published order
};

class Selection : public Inventory, public ::testing::WithParamInterface<SelectionCase> {};

TEST_P(Selection, RecordsAndPrimary) {
  Platform p = Simple({});
  for (auto d : GetParam().displays) {
    // Several controllers on one bus sit at successive devices.
    uint8_t device = 0;
    for (const auto &f : p.pci.functions) device += f.bus == d.bus && f.base_class == 0x03;
    d.device = device;
    p.pci.functions.push_back(d);
  }
  Boot(p);
  if (GetParam().primary_path_of_bus) {
    auto [bus, device] = std::pair{(*GetParam().primary_path_of_bus)[0], (*GetParam().primary_path_of_bus)[1]};
    SetVariable(u"PrimaryVgaDevicePath", kGlobalGuid, 7, topology_->DevicePathOf({bus, device, 0}));
  }
  ASSERT_EQ(StartDriver(), EFI_SUCCESS);
  auto answer = Ask();
  EXPECT_EQ(SlotsAndPrimary(), GetParam().expected);
  bool any_primary = false;
  for (auto [slot, primary] : GetParam().expected) any_primary |= primary != 0;
  EXPECT_EQ(answer.handle_written, any_primary);
}

sim::PciFunctionDescription On(uint8_t bus, uint16_t vendor = 0x10DE, uint16_t device = 0x1C30, uint8_t sub = 0,
                               uint8_t prog_if = 0) {
  return Display("display", bus, vendor, device, sub, prog_if);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Selection,
    ::testing::Values(
        SelectionCase{"Subclass80NotRecordedProgIf01Recorded",
                      {On(3, 0x1002, 0x66A1, 0x80), On(4, 0x1002, 0x6798, 0, 1)},
                      std::nullopt,
                      {{4, 1}}},
        SelectionCase{"ExcludedNeverRecordedEvenWhenNamed",
                      {On(2, 0x10DE, 0x1096), On(3, 0x10DE, 0x1022), On(6)},
                      std::vector<uint8_t>{2, 0},
                      {{6, 1}}},
        SelectionCase{"TwoInSlot2FirstInHandleOrder", {On(2), On(2)}, std::nullopt, {{2, 1}, {2, 0}}},
        SelectionCase{"Slots5And7", {On(7), On(5)}, std::nullopt, {{5, 1}, {7, 0}}},
        SelectionCase{"PriorityOrder",
                      {On(1), On(3), On(4), On(6), On(7)},
                      std::nullopt,
                      {{1, 0}, {3, 0}, {4, 0}, {6, 1}, {7, 0}}},
        SelectionCase{"OnlyOutsideSlots", {On(0x20)}, std::nullopt, {{0, 0}}},
        SelectionCase{"NamedSlot7BeatsSlot2", {On(2), On(7)}, std::vector<uint8_t>{7, 0}, {{2, 0}, {7, 1}}},
        SelectionCase{"NamedOutsideSlots", {On(2), On(0x20)}, std::vector<uint8_t>{0x20, 0}, {{2, 0}, {0, 1}}},
        SelectionCase{"SortGroupsBySlotThenOutside",
                      {On(0x20), On(7), On(1), On(0x20), On(1)},
                      std::nullopt,
                      {{1, 1}, {1, 0}, {7, 0}, {0, 0}, {0, 0}}}),
    [](const ::testing::TestParamInfo<SelectionCase> &info) { return info.param.name; });

// Vendor names: the five table rows and everything else.
TEST_F(Inventory, VendorNames) {
  const std::pair<uint16_t, std::u16string> vendors[] = {{0x10DE, u"Nvidia"},        {0x1002, u"ATI"},
                                                         {0x8086, u"Intel"},         {0x1022, u"AMD"},
                                                         {0x102B, u"Matrox"},        {0x1A03, u"Unknown Vendor"},
                                                         {0xFFFF, u"Unknown Vendor"}};
  Platform p = Simple({});
  uint8_t device = 0;
  for (const auto &[vendor, name] : vendors) {
    auto d = Display("display", 1, vendor, 0x0001);
    d.device = device++;
    p.pci.functions.push_back(d);
  }
  Run(p);
  auto info = Info();
  ASSERT_EQ(Count(), std::size(vendors));
  for (size_t i = 0; i < std::size(vendors); i++) {
    std::u16string name(reinterpret_cast<const char16_t *>(&info[i * 176 + 32]));
    EXPECT_EQ(name, vendors[i].second);
    for (size_t b = 32 + 2 * (name.size() + 1); b < 96; b++) EXPECT_EQ(info[i * 176 + b], 0) << "after the NUL";
  }
}

// "PrimaryVgaDevicePath" comes from outside. Whatever its bytes, the comparison reads nothing past
// its size (the pool buffer is exactly that large, so ASan sees any over-read) and ends; only a
// value that holds the whole path with its end node matches.
struct StoredPathCase {
  const char *name;
  std::function<std::vector<uint8_t>(std::vector<uint8_t>)> bytes;  // from the slot-6 path
  bool matches;
};

class StoredPath : public Inventory, public ::testing::WithParamInterface<StoredPathCase> {};

TEST_P(StoredPath, ComparesWithinItsSize) {
  SetVariable(u"PrimaryVgaDevicePath", kGlobalGuid, 7, GetParam().bytes(Slot6Path()));
  auto answer = Run(Workstation());
  // Not matching, the default rule picks slot 2.
  EXPECT_EQ(answer.handle, HandleOn(GetParam().matches ? kSlot6Bus : kSlot2Bus));
}

std::vector<uint8_t> Cut(std::vector<uint8_t> p, size_t n) {
  p.resize(n);
  return p;
}
std::vector<uint8_t> SetByte(std::vector<uint8_t> p, size_t at, uint8_t v) {
  p[at] = v;
  return p;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StoredPath,
    ::testing::Values(StoredPathCase{"Exact", [](auto p) { return p; }, true},
                      StoredPathCase{"TrailingBytesAfterTheEnd",
                                     [](auto p) {
                                       p.insert(p.end(), {1, 2, 3});
                                       return p;
                                     },
                                     true},
                      // The same path ended by the older end type: same size, other bytes.
                      StoredPathCase{"EndTypeFF", [](auto p) { return SetByte(p, 24, 0xFF); }, false},
                      StoredPathCase{"NoEndNode", [](auto p) { return Cut(p, 24); }, false},
                      StoredPathCase{"EndNodeCut", [](auto p) { return Cut(p, 26); }, false},
                      StoredPathCase{"SizeOne", [](auto p) { return Cut(p, 1); }, false},
                      StoredPathCase{"SizeZero", [](auto p) { return Cut(p, 0); }, false},
                      StoredPathCase{"NodeLengthZero", [](auto p) { return SetByte(p, 14, 0); }, false},
                      StoredPathCase{"NodeLengthTwo", [](auto p) { return SetByte(p, 14, 2); }, false},
                      StoredPathCase{"NodeLengthPastTheEnd",
                                     [](auto p) { return SetByte(SetByte(p, 14, 0xF0), 15, 0xFF); }, false},
                      StoredPathCase{"FirstNodeLengthPastTheEnd", [](auto p) { return SetByte(p, 2, 0x1D); }, false},
                      StoredPathCase{"TypeZeroNode", [](auto p) { return SetByte(p, 12, 0); }, false},
                      StoredPathCase{"EndOfInstanceOnly", [](auto p) { return SetByte(p, 25, 0x01); }, false},
                      StoredPathCase{"LoneEndNode",
                                     [](auto) {
                                       return std::vector<uint8_t>{0x7F, 0xFF, 0x04, 0x00};
                                     },
                                     false},
                      StoredPathCase{"OtherPath", [](auto p) { return SetByte(p, 23, 1); }, false}),
    [](const ::testing::TestParamInfo<StoredPathCase> &info) { return info.param.name; });

// The pool for the stored path cannot be had: no record is primary by the test, the default rule
// decides, and nothing leaks.
TEST_F(Inventory, NoPoolForTheStoredPath) {
  SetVariable(u"PrimaryVgaDevicePath", kGlobalGuid, 7, Slot6Path());
  sim::DxeFaults f;
  f.allocate_pool = EFI_OUT_OF_RESOURCES;
  f.allocate_pool_after = 2;  // the two handle lists
  auto answer = Run(Workstation(), f);
  EXPECT_EQ(answer.handle, HandleOn(kSlot2Bus));
}

TEST_F(Inventory, StoredPathUnreadable) {
  SetVariable(u"PrimaryVgaDevicePath", kGlobalGuid, 7, Slot6Path());
  sim::DxeFaults f;
  f.get_variable[u"PrimaryVgaDevicePath"] = EFI_DEVICE_ERROR;
  auto answer = Run(Workstation(), f);
  EXPECT_EQ(answer.handle, HandleOn(kSlot2Bus));
}

// The variable is read afresh for every record.
TEST_F(Inventory, StoredPathReadOncePerRecord) {
  SetVariable(u"PrimaryVgaDevicePath", kGlobalGuid, 7, Slot6Path());
  Run(Workstation());
  unsigned reads = 0;
  for (const auto &e : TraceSinceMark("var-read")) reads += e.detail.rfind("\"PrimaryVgaDevicePath\"", 0) == 0;
  EXPECT_EQ(reads, 4u * 2) << "a size query and a read for each of the four records";
}

TEST_F(Inventory, SetupAlreadyHoldingTheCountIsNotWritten) {
  SetVariable(u"Setup", kSetupGuid, 7, SetupBytes(1, 4));
  Run(Workstation());
  for (const auto &e : TraceSinceMark("var-write")) EXPECT_NE(e.detail.rfind("\"Setup\"", 0), 0u) << e.detail;
}

TEST_F(Inventory, SetupWithoutByte336IsNotWritten) {
  SetVariable(u"Setup", kSetupGuid, 7, std::vector<uint8_t>(336, 0x11));
  Run(Workstation());
  EXPECT_EQ(Variable(u"Setup", kSetupGuid), std::vector<uint8_t>(336, 0x11));
}

TEST_F(Inventory, SetupUnreadableIsNotWritten) {
  SetVariable(u"Setup", kSetupGuid, 7, std::vector<uint8_t>(600, 0x11));  // too large for the 505-byte read
  Run(Workstation());
  EXPECT_EQ(Variable(u"Setup", kSetupGuid), std::vector<uint8_t>(600, 0x11));
}

// "VgaDeviceCount" refused: "VgaDeviceInfo" is not written, the list is still used.
TEST_F(Inventory, CountRefusedLeavesInfoUnwritten) {
  SetVariable(u"Setup", kSetupGuid, 7, SetupBytes(1, 0));
  sim::DxeFaults f;
  f.set_variable[u"VgaDeviceCount"] = EFI_OUT_OF_RESOURCES;
  auto answer = Run(Workstation(), f);
  EXPECT_FALSE(HasVariable(u"VgaDeviceInfo", kGlobalGuid));
  EXPECT_EQ(Variable(u"Setup", kSetupGuid)[336], 4);
  EXPECT_EQ(answer.handle, HandleOn(kSlot2Bus));
}

TEST_F(Inventory, InfoOrSetupRefusedIsIgnored) {
  SetVariable(u"Setup", kSetupGuid, 7, SetupBytes(1, 0));
  sim::DxeFaults f;
  f.set_variable[u"VgaDeviceInfo"] = EFI_OUT_OF_RESOURCES;
  f.set_variable[u"Setup"] = EFI_WRITE_PROTECTED;
  auto answer = Run(Workstation(), f);
  EXPECT_EQ(Count(), 4u);
  EXPECT_EQ(answer.handle, HandleOn(kSlot2Bus));
}

// A handle without a device path leaves the field zero; the record is still made.
TEST_F(Inventory, NoDevicePath) {
  Platform p = Simple({});
  auto d = Display("display", 2, 0x8086, 0x0100);
  d.no_device_path = true;
  p.pci.functions.push_back(d);
  Run(p);
  ASSERT_EQ(Count(), 1u);
  auto info = Info();
  EXPECT_EQ(std::vector<uint8_t>(info.begin() + 96, info.begin() + 176), std::vector<uint8_t>(80, 0));
}

// Device paths and the 80-byte field: a path that fits is kept as it stands; a longer one keeps
// the whole nodes that fit in 76 bytes and ends there; a malformed one ends at its last whole node.
std::vector<uint8_t> NodesPath(std::vector<unsigned> lengths, bool end = true) {
  std::vector<uint8_t> p;
  uint8_t tag = 1;
  for (unsigned length : lengths) {
    std::vector<uint8_t> node(length, tag++);
    node[0] = 0x01;
    node[1] = 0x04;
    node[2] = static_cast<uint8_t>(length);
    node[3] = static_cast<uint8_t>(length >> 8);
    p.insert(p.end(), node.begin(), node.end());
  }
  if (end) p.insert(p.end(), {0x7F, 0xFF, 0x04, 0x00});
  return p;
}

TEST(DevicePathField, Table) {
  const std::vector<uint8_t> kEnd = {0x7F, 0xFF, 0x04, 0x00};
  const struct {
    const char *name;
    std::vector<uint8_t> path;
    size_t kept;  // bytes of the path before the end node that the field keeps
  } cases[] = {
      {"Short", NodesPath({12, 6, 6}), 24},
      {"Exactly80", NodesPath({40, 36}), 76},
      {"81Bytes", NodesPath({40, 37}), 40},
      {"ManySmallNodes", NodesPath({6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6}), 72},
      {"OneHugeNode", NodesPath({200}), 0},
      {"LoneEnd", NodesPath({}), 0},
      {"NoEndNode",
       [] {
         auto p = NodesPath({12, 6}, false);
         p.insert(p.end(), {0, 0, 0, 0});
         return p;
       }(),
       18},
      {"ZeroLengthNode",
       [] {
         auto p = NodesPath({12, 6, 6});
         p[14] = 0;
         return p;
       }(),
       12},
  };
  for (const auto &c : cases) {
    uint8_t field[80];
    std::memset(field, 0xEE, sizeof(field));
    // The size DevicePathSize reports (and never more than the test's buffer).
    UINTN size = DevicePathSize(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(c.path.data()));
    ASSERT_LE(size, c.path.size()) << c.name;
    CopyDevicePathField(field, reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(c.path.data()), size);
    std::vector<uint8_t> expected(c.path.begin(), c.path.begin() + c.kept);
    expected.insert(expected.end(), kEnd.begin(), kEnd.end());
    expected.resize(80, 0);
    EXPECT_EQ(std::vector<uint8_t>(field, field + 80), expected) << c.name;
  }
}

// A controller whose path is longer than the field: the record holds the shortened path, and a
// "PrimaryVgaDevicePath" with the full path does not match it (the controller, outside every slot,
// then is no primary).
TEST_F(Inventory, LongDevicePathIsShortenedAtANode) {
  Platform p = Simple({});
  auto d = Display("display", 0x20, 0x8086, 0x0100);
  d.device_path = NodesPath({12, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6});  // 78 bytes of nodes
  p.pci.functions.push_back(d);
  auto shortened = NodesPath({12, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6});  // 72 bytes of nodes
  shortened.resize(80, 0);
  SetVariable(u"PrimaryVgaDevicePath", kGlobalGuid, 7, d.device_path);
  auto answer = Run(p);
  ASSERT_EQ(Count(), 1u);
  auto info = Info();
  EXPECT_EQ(std::vector<uint8_t>(info.begin() + 96, info.begin() + 176), shortened);
  EXPECT_FALSE(answer.handle_written);
  EXPECT_FALSE(answer.path_written);
}

TEST(DevicePathEndsWithin, Table) {
  const struct {
    std::vector<uint8_t> bytes;
    bool ends;
  } cases[] = {
      {{0x7F, 0xFF, 0x04, 0x00}, true},
      {{0xFF, 0xFF, 0x04, 0x00}, true},
      {{0x7F, 0x01, 0x04, 0x00}, false},
      {{0x7F, 0xFF, 0x04}, false},
      {{0x01, 0x01, 0x06, 0x00, 0x00, 0x00, 0x7F, 0xFF, 0x04, 0x00}, true},
      {{0x01, 0x01, 0x06, 0x00, 0x00, 0x00, 0x7F, 0xFF, 0x04}, false},
      {{0x01, 0x01, 0x00, 0x00, 0x7F, 0xFF, 0x04, 0x00}, false},
      {{0x01, 0x01, 0xFF, 0xFF, 0x7F, 0xFF, 0x04, 0x00}, false},
      {{0x00, 0x01, 0x04, 0x00, 0x7F, 0xFF, 0x04, 0x00}, false},
      {{0x01}, false},
      {{}, false},
  };
  for (const auto &c : cases) {
    // A copy of exactly the size, so any read past it is caught.
    auto *copy = new uint8_t[c.bytes.size() ? c.bytes.size() : 1];
    std::copy(c.bytes.begin(), c.bytes.end(), copy);
    EXPECT_EQ(DevicePathEndsWithin(copy, c.bytes.size()) != 0, c.ends) << ::testing::PrintToString(c.bytes);
    delete[] copy;
  }
}

}  // namespace
}  // namespace video_test

namespace video_test {
namespace {

// Corruption loop over the stored path: every truncation, and every value of every length byte,
// in a buffer of exactly the stored size. The check never reads past it (ASan), and a value it
// accepts is one CompareDevicePath can measure within the size.
TEST(DevicePathEndsWithin, EveryTruncationAndLengthByte) {
  const std::vector<uint8_t> path = Slot6Path();
  auto check = [](const std::vector<uint8_t> &bytes) {
    auto *copy = new uint8_t[bytes.size() ? bytes.size() : 1];
    std::copy(bytes.begin(), bytes.end(), copy);
    if (DevicePathEndsWithin(copy, bytes.size())) {
      EXPECT_LE(DevicePathSize(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(copy)), bytes.size());
    }
    delete[] copy;
  };
  for (size_t size = 0; size <= path.size(); size++) check(Cut(path, size));
  for (size_t at : {2u, 3u, 14u, 15u, 20u, 21u, 26u, 27u}) {
    for (unsigned value = 0; value < 256; value++) check(SetByte(path, at, static_cast<uint8_t>(value)));
  }
}

}  // namespace
}  // namespace video_test
