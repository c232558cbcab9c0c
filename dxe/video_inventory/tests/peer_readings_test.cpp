// The driver against every reading of every outside service it calls: the PCI I/O protocol and the
// bus driver's handles, the variable services, the platform tokens, the IRQ routing slot entries and
// the socket topology block. Each row boots the workstation twice over two boots, once with the
// services' first readings and once with the row's, along two main paths (a controller named by
// "PrimaryVgaDevicePath", and the default rule), and requires the same outcome except where the
// row says how, and why, it differs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <ostream>
#include <string>

#include "guid/video_variables.h"
#include "hw/uncore.h"
#include "video_fixture.h"

namespace video_test {
namespace {

const EFI_GUID kSetupGuid = SETUP_VARIABLE_GUID;
const EFI_GUID kGlobalGuid = EFI_GLOBAL_VARIABLE_GUID;
constexpr uint8_t kSetupCountBefore = 9;

// What a boot leaves that another component can see.
struct Record {
  int slot = 0, primary = 0;
  uint64_t bus = 0;
  std::string controller;  // the handle's PCI function
  std::u16string vendor;
  std::vector<uint8_t> path;  // the whole 80-byte field
  bool operator==(const Record &) const = default;
};

struct Outcome {
  uint64_t count = 0;
  std::vector<Record> records;  // "VgaDeviceInfo" up to the count
  std::vector<uint64_t> sys_buses;
  bool setup_present = false;
  uint32_t setup_attributes = 0;
  std::vector<uint8_t> setup;
  std::string handle;                         // GetPrimaryVgaHandles' answer, "" when it wrote nothing
  bool path_written = false;                  // GetPrimaryVgaDevicePath's
  std::vector<uint8_t> path;                  // the answered path up to its end node
  std::vector<uint32_t> uncore;               // each socket's VGA bit and target registers after the calls
  std::vector<std::string> next_boot_writes;  // variables the next boot writes
  bool operator==(const Outcome &) const = default;
};

// A record's path field up to and including its end node (the field holds whole nodes).
std::vector<uint8_t> UpToEnd(const std::vector<uint8_t> &field) {
  size_t at = 0;
  while (at + 4 <= field.size() && !(field[at] == 0x7F && field[at + 1] == 0xFF) && field[at + 2] >= 4) {
    at += field[at + 2];
  }
  return {field.begin(), field.begin() + static_cast<ptrdiff_t>(std::min(at + 4, field.size()))};
}

std::string HexOf(const std::vector<uint8_t> &bytes) {
  std::string text;
  for (uint8_t b : bytes) text += sim::Hex(b, 2).substr(2);
  return text;
}

void PrintTo(const Outcome &o, std::ostream *os) {
  *os << "count " << o.count << ", records:";
  for (const auto &r : o.records) {
    *os << " [slot " << r.slot << " bus " << r.bus << (r.primary ? " primary " : " ") << r.controller << " path "
        << HexOf(UpToEnd(r.path)) << "]";
  }
  *os << "\n  SysBuses:";
  for (uint64_t e : o.sys_buses) *os << " " << sim::Hex(e, 4);
  *os << "\n  Setup " << (o.setup_present ? "present" : "absent") << " attributes " << o.setup_attributes
      << " byte 336 " << (o.setup.size() > 336 ? int(o.setup[336]) : -1) << "\n  answered handle \"" << o.handle
      << "\" path " << (o.path_written ? "written " : "unwritten ") << HexOf(o.path) << "\n  uncore:";
  for (uint32_t u : o.uncore) *os << " " << sim::Hex(u, 8);
  *os << "\n  next boot writes:";
  for (const auto &w : o.next_boot_writes) *os << " " << w;
}

enum class Path { kNamed, kDefaultRule };

struct Row {
  const char *name;
  std::function<void(sim::BoardPeerReadings &)> reading;
  // The outcome with the first readings on the same platform, changed as this reading changes it
  // (nullptr: not at all).
  std::function<void(Outcome &, Path)> differs = nullptr;
  std::function<void(Platform &)> platform = nullptr;  // applied to both boots
};

std::string ControllerOf(const VideoBench &bench, EFI_HANDLE handle) {
  const auto *instance = bench.pci_->InstanceOf(handle);
  if (instance == nullptr) return handle == nullptr ? "" : "not a PCI handle";
  for (const auto &f : bench.topology_->config().functions) {
    if (f.bus == instance->at.bus && f.device == instance->at.device && f.function == instance->at.function) {
      return f.name;
    }
  }
  return "?";
}

Outcome Observe(const Row &row, Path path, bool with_reading) {
  Platform platform = Workstation();
  if (row.platform) row.platform(platform);
  if (with_reading) row.reading(platform.board.readings);

  VideoBench bench;
  bench.SetVariable(u"Setup", kSetupGuid, 7, SetupBytes(1, kSetupCountBefore));
  if (path == Path::kNamed) bench.SetVariable(u"PrimaryVgaDevicePath", kGlobalGuid, 7, Slot6Path());
  bench.Boot(platform);
  EXPECT_EQ(bench.StartDriver(), EFI_SUCCESS);
  const sim::VideoConsumer::Answer answer = bench.Ask();
  bench.ExpectPoolBalanced();

  Outcome o;
  const auto count = bench.Variable(u"VgaDeviceCount", kGlobalGuid);
  if (count.size() == sizeof o.count) std::memcpy(&o.count, count.data(), sizeof o.count);
  const auto info = bench.Variable(u"VgaDeviceInfo", kGlobalGuid);
  for (uint64_t i = 0; i < o.count && (i + 1) * sizeof(VGA_DEVICE_INFO) <= info.size(); i++) {
    VGA_DEVICE_INFO r;
    std::memcpy(&r, info.data() + i * sizeof r, sizeof r);
    Record record{r.Slot, r.Primary, r.Bus, ControllerOf(bench, r.Handle), {}, {r.DevicePath, r.DevicePath + 80}};
    for (size_t c = 0; c < 32 && r.VendorName[c] != 0; c++) record.vendor.push_back(r.VendorName[c]);
    o.records.push_back(record);
  }
  o.sys_buses = bench.SysBuses();
  if (const sim::Variable *setup = bench.machine_.variables.Find(u"Setup", kSetupGuid)) {
    o.setup_present = true;
    o.setup_attributes = setup->attributes;
    o.setup = setup->data;
  }
  o.handle = answer.handle_written ? ControllerOf(bench, answer.handle) : "";
  o.path_written = answer.path_written;
  o.path = answer.path_bytes;
  for (const auto &socket : platform.pci.sockets) {
    const sim::UncoreLocations at = sim::UncoreOf(socket);
    o.uncore.push_back(bench.Register(at.socket_vga, hw::UncoreSocketVga::Get().Offset()));
    o.uncore.push_back(bench.Register(at.vga_target_device22, hw::UncoreVgaTarget::Get().Offset()));
  }

  // The next boot: the same hardware and variables, so only the volatile inventory is written.
  bench.Boot(platform);
  EXPECT_EQ(bench.StartDriver(), EFI_SUCCESS);
  bench.Ask();
  bench.ExpectPoolBalanced();
  for (const sim::TraceEvent &e : bench.TraceSinceMark("var-write")) {
    o.next_boot_writes.push_back(e.detail.substr(0, e.detail.find(' ')));
  }
  bench.ShutDown();
  return o;
}

// ---- How readings change an outcome ------------------------------------------------------------

Record *RecordAt(Outcome &o, const std::string &controller) {
  for (auto &r : o.records) {
    if (r.controller == controller) return &r;
  }
  return nullptr;
}

// The routing registers for a primary controller on socket 0 (the slot-2 controller): socket 0's
// VGA bit clear, socket 1's set, both targets 0.
void RoutedToSocket0(Outcome &o) {
  const uint32_t elsewhere = 1u << 19;
  o.uncore = {0, 0, elsewhere, 0};
}

// Nothing names a controller primary: the default rule makes the slot-2 controller primary.
void DefaultRuleDecides(Outcome &o, Path path) {
  if (path == Path::kDefaultRule) return;
  for (auto &r : o.records) r.primary = r.controller == "slot 2 display" ? 1 : 0;
  o.handle = "slot 2 display";
  o.path = UpToEnd(RecordAt(o, "slot 2 display")->path);
  RoutedToSocket0(o);
}

// The controller is left out of the inventory.
void LeftOut(Outcome &o, Path path, const std::string &controller) {
  std::erase_if(o.records, [&](const Record &r) { return r.controller == controller; });
  o.count = o.records.size();
  o.setup[SETUP_VGA_COUNT_OFFSET] = static_cast<uint8_t>(o.count);
  (void)path;
}

std::function<void(Outcome &, Path)> SysBusesEntries(std::map<size_t, uint64_t> entries) {
  return [entries](Outcome &o, Path) {
    for (const auto &[index, value] : entries) o.sys_buses[index] = value;
  };
}

using Failure = sim::PciIoReadings::Failure;
std::function<void(sim::BoardPeerReadings &)> Fails(Failure::Member member, sim::PciLocation at,
                                                    std::optional<uint16_t> offset,
                                                    sim::PciIoReadings::OnError outputs) {
  return [=](sim::BoardPeerReadings &r) {
    r.pci_io.failures.push_back({member, at, offset, EFI_DEVICE_ERROR});
    r.pci_io.outputs_on_error = outputs;
  };
}
template <typename F>
std::function<void(sim::BoardPeerReadings &)> Variables(F change) {
  return [change](sim::BoardPeerReadings &r) {
    sim::DxeVariableReadings v;
    change(v);
    r.variables = v;
  };
}

using OnError = sim::PciIoReadings::OnError;
using Vr = sim::DxeVariableReadings;
constexpr sim::PciLocation kSlot6Display{kSlot6Bus, 0, 0};
constexpr sim::PciLocation kSlot2Display{kSlot2Bus, 0, 0};
constexpr sim::PciLocation kSlot2SwitchPort{0x03, 0, 0};
constexpr sim::PciLocation kRootPort28{0, 28, 0};
constexpr sim::PciLocation kRootPort1{0, 1, 0};
constexpr sim::PciLocation kRootPort2{0, 2, 0};
constexpr uint16_t kSecondaryBus = 0x19, kClassWord = 0x0A;

const Row kRows[] = {
    // ---- PCI bus driver: handle order and device paths ----
    // The root port and the switch's upstream port now follow the switch ports: as the slot rule says
    // says, the last bridge in handle order that holds a slot's bus decides, and the switch's
    // three slots get the root port's range 02-06. Every recorded controller keeps its slot.
    {"HandlesReversed", [](auto &r) { r.pci_io.order = sim::PciIoReadings::Order::kReversed; },
     SysBusesEntries({{1, 0x0206}, {2, 0x0206}, {3, 0x0206}})},
    // A shuffle that keeps the switch ports after the bridges above them changes nothing.
    {"HandlesShuffled",
     [](auto &r) {
       r.pci_io.order = sim::PciIoReadings::Order::kShuffled;
       r.pci_io.seed = 4;
     }},
    // No handle has a device path: the records hold none, "PrimaryVgaDevicePath" names nothing,
    // and the primary record's field (80 zero bytes) is what GetPrimaryVgaDevicePath points at.
    {"NoDevicePaths", [](auto &r) { r.pci_io.device_paths = false; },
     [](Outcome &o, Path path) {
       DefaultRuleDecides(o, path);
       for (auto &r : o.records) r.path.assign(80, 0);
       o.path.clear();
     }},
    // ---- PCI I/O: warnings count as success ----
    {"PciReadWarns", [](auto &r) { r.pci_io.read_status = EFI_WARN_WRITE_FAILURE; }},
    {"GetLocationWarns", [](auto &r) { r.pci_io.location_status = EFI_WARN_UNKNOWN_GLYPH; }},
    // ---- PCI I/O: failed calls, whatever they leave in their outputs ----
    // A controller whose location cannot be had is left out; the named one gone, the default rule
    // decides.
    {"GetLocationFailsOutputsLeft", Fails(Failure::Member::kGetLocation, kSlot6Display, std::nullopt, OnError::kLeft),
     [](Outcome &o, Path path) {
       LeftOut(o, path, "slot 6 display");
       if (path == Path::kNamed) DefaultRuleDecides(o, path);
     }},
    {"GetLocationFailsOutputsOnes", Fails(Failure::Member::kGetLocation, kSlot6Display, std::nullopt, OnError::kOnes),
     [](Outcome &o, Path path) {
       LeftOut(o, path, "slot 6 display");
       if (path == Path::kNamed) DefaultRuleDecides(o, path);
     }},
    // The header of the slot-2 controller cannot be read: it is left out, and by the default rule
    // the next slot in priority order (6) holds the primary controller.
    {"HeaderReadFails", Fails(Failure::Member::kPciRead, kSlot2Display, 0, OnError::kZeros),
     [](Outcome &o, Path path) {
       LeftOut(o, path, "slot 2 display");
       if (path == Path::kDefaultRule) {
         RecordAt(o, "slot 6 display")->primary = 1;
         o.handle = "slot 6 display";
         o.path = Slot6Path();
         o.uncore = {1u << 19, 1u << 6, 0, 1u << 6};
       }
     }},
    // A bridge whose bus numbers cannot be read sets nothing: slot 2 keeps the range of the last
    // bridge above it, the switch's upstream port.
    {"SwitchPortBusNumberReadFailsBufferLeft",
     Fails(Failure::Member::kPciRead, kSlot2SwitchPort, kSecondaryBus, OnError::kLeft), SysBusesEntries({{1, 0x0306}})},
    {"SwitchPortBusNumberReadFailsBufferOnes",
     Fails(Failure::Member::kPciRead, kSlot2SwitchPort, kSecondaryBus, OnError::kOnes), SysBusesEntries({{1, 0x0306}})},
    // The onboard root port's secondary bus cannot be read: entry 8 keeps its value before the scan.
    {"RootPort28ReadFailsBufferOnes", Fails(Failure::Member::kPciRead, kRootPort28, kSecondaryBus, OnError::kOnes),
     SysBusesEntries({{8, 0}})},
    // Nor the device-1 bridge's: slot 1 gets no range, neither from the board case nor as a bridge.
    {"Device1ReadFailsBufferZeros", Fails(Failure::Member::kPciRead, kRootPort1, kSecondaryBus, OnError::kZeros),
     SysBusesEntries({{0, 0}})},
    // The class word of the root port above the switch cannot be read: it is no bridge to the
    // scan, and the switch ports give the slots their ranges alone.
    {"ClassWordReadFails", Fails(Failure::Member::kPciRead, kRootPort2, kClassWord, OnError::kOnes)},
    // ---- Variable services ----
    // The driver writes "SysBuses" whenever its read returns anything but EFI_SUCCESS.
    {"GetVariableWarns", Variables([](Vr &v) { v.success_status = EFI_WARN_DELETE_FAILURE; }),
     [](Outcome &o, Path) { o.next_boot_writes.insert(o.next_boot_writes.begin(), "\"SysBuses\""); }},
    // Without the size needed, "PrimaryVgaDevicePath" cannot be read (GetVariableBuffer returns
    // EFI_BUFFER_TOO_SMALL): the named controller is not primary, the default rule decides.
    {"TooSmallLeavesSize", Variables([](Vr &v) { v.too_small_size = Vr::TooSmallSize::kUnchanged; }),
     DefaultRuleDecides},
    {"TooSmallReportsOneShort", Variables([](Vr &v) { v.too_small_size = Vr::TooSmallSize::kShort; }),
     DefaultRuleDecides},
    {"ErrorZeroesBuffer", Variables([](Vr &v) { v.buffer_on_error = Vr::BufferOnError::kZeros; })},
    {"TooSmallWritesWhatFits", Variables([](Vr &v) { v.buffer_on_error = Vr::BufferOnError::kPartial; })},
    {"NotFoundZeroesSize", Variables([](Vr &v) { v.zero_size_on_not_found = true; })},
    {"AttributesAlways", Variables([](Vr &v) { v.attributes = Vr::AttributesOut::kAlways; })},
    // Without the attributes "Setup" cannot be written back as it was: it is left alone.
    {"AttributesNever", Variables([](Vr &v) { v.attributes = Vr::AttributesOut::kNever; }),
     [](Outcome &o, Path) { o.setup[SETUP_VGA_COUNT_OFFSET] = kSetupCountBefore; }},
    {"SetVariableWarns", Variables([](Vr &v) { v.set_status = EFI_WARN_WRITE_FAILURE; })},
    // ---- Platform tokens ----
    // The driver reads entry 9 only when token 16 returns EFI_SUCCESS; token 1 counts as read.
    {"TokensWarn", [](auto &r) { r.tokens.status = EFI_WARN_UNKNOWN_GLYPH; }, SysBusesEntries({{9, 0}})},
    // Absent tokens whose failed requests write a value: variant 0 and no entry 9, as when they
    // leave *Value alone.
    {"AbsentTokensWriteValue", [](auto &r) { r.tokens.value_on_error = 2; }, nullptr,
     [](Platform &p) { p.board.tokens = sim::PlatformTokens::Config{}; }},
    // ---- IRQ routing slot entries ----
    {"RoutingEntriesReversed", [](auto &r) { r.irq_routing.reversed = true; }},
    {"EmptyRoutingTableAtAddress", [](auto &r) { r.irq_routing.empty_at_address = true; }, nullptr,
     [](Platform &p) { p.board.slots.clear(); }},
    // ---- Socket topology block ----
    {"SocketPresentAsFF", [](auto &r) { r.socket_topology.present_value = 0xFF; }},
    {"TopologyBlockFilled", [](auto &r) { r.socket_topology.fill = 0xA5; }},
    {"OneSocketBlockFilled", [](auto &r) { r.socket_topology.fill = 0xA5; }, nullptr,
     [](Platform &p) {
       p.pci.sockets.resize(1);
       p.pci.sockets[0].last_bus = 0xFF;
     }},
};

class PeerReadings : public ::testing::TestWithParam<Row> {};

TEST_P(PeerReadings, MainPathsAsWithTheFirstReadings) {
  for (Path path : {Path::kNamed, Path::kDefaultRule}) {
    SCOPED_TRACE(path == Path::kNamed ? "controller named by PrimaryVgaDevicePath" : "default rule");
    Outcome expected = Observe(GetParam(), path, false);
    if (GetParam().differs) GetParam().differs(expected, path);
    EXPECT_EQ(Observe(GetParam(), path, true), expected);
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, PeerReadings, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row> &info) { return std::string(info.param.name); });

// The shuffled order the table uses is one that is not the listed order (so the row tries
// another order) and keeps each switch port after the bridges above it (so it changes nothing).
TEST(PeerReadingOrders, ShuffleIsAnotherParentFirstOrder) {
  VideoBench bench;
  Platform p = Workstation();
  p.board.readings.pci_io.order = sim::PciIoReadings::Order::kShuffled;
  p.board.readings.pci_io.seed = 4;
  bench.Boot(p);
  std::vector<std::string> order;
  for (const auto &i : bench.pci_->Instances()) order.push_back(ControllerOf(bench, i->handle));
  std::vector<std::string> listed;
  for (const auto &f : p.pci.functions) listed.push_back(f.name);
  EXPECT_NE(order, listed);
  auto position = [&](const std::string &name) { return std::find(order.begin(), order.end(), name) - order.begin(); };
  for (const char *port : {"switch port (slot 2)", "switch port (slot 3)", "switch port (slot 4)"}) {
    EXPECT_LT(position("root port 2 (switch)"), position(port));
    EXPECT_LT(position("switch upstream"), position(port));
  }
  bench.ShutDown();
}

}  // namespace
}  // namespace video_test
