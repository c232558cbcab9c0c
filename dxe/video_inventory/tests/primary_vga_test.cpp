// The driver's outside face: the entry point, PRIMARY_VGA_PROTOCOL and its once-per-boot guards,
// and the legacy VGA routing registers of one and two sockets for both processor layouts.
#include <gtest/gtest.h>

#include "dxe_support_lib.h"
#include "guid/video_variables.h"
#include "hw/uncore.h"
#include "video_fixture.h"
#include "video_inventory.h"

namespace video_test {
namespace {

const EFI_GUID kGlobalGuid = EFI_GLOBAL_VARIABLE_GUID;
const EFI_GUID kSetupGuid = SETUP_VARIABLE_GUID;
const EFI_GUID kPrimaryVgaGuid = PRIMARY_VGA_PROTOCOL_GUID;

constexpr uint16_t kSocketVgaOffset = 0x1C0;
constexpr uint16_t kTargetOffset = 0xF0;
constexpr uint32_t kBit19 = 1u << 19;
// Power-on values with neighbouring bits set, so a write that disturbs them shows.
constexpr uint32_t kSocketVgaPowerOn = 0x00A40011;  // bit 19 clear
constexpr uint32_t kTargetPowerOn = 0x000001C5;     // target field 7, bits 0 and 2 set

struct SocketState {
  bool vga_elsewhere;
  uint32_t target;
};

class Routing : public VideoFixture {
 protected:
  static Platform TwoSockets(uint8_t first0, uint8_t last0, uint8_t first1, uint8_t last1) {
    Platform p = Workstation();
    p.pci.sockets = {{true, first0, last0, 0x8086, kSocketVgaPowerOn, kTargetPowerOn},
                     {true, first1, last1, 0x8086, kSocketVgaPowerOn, kTargetPowerOn}};
    return p;
  }
  // Register locations of socket i.
  sim::UncoreLocations Uncore(size_t i) const { return sim::UncoreOf(topology_->config().sockets[i]); }
  SocketState State(size_t i, bool device22) const {
    auto at = Uncore(i);
    uint32_t target = Register(device22 ? at.vga_target_device22 : at.vga_target_device13, kTargetOffset);
    return {(Register(at.socket_vga, kSocketVgaOffset) & kBit19) != 0, (target >> 6) & 7};
  }
  // The three writes of one socket: the VGA bit, the target cleared, the target set.
  std::vector<std::tuple<sim::PciLocation, uint16_t, uint32_t>> SocketWrites(size_t i, bool device22, bool elsewhere,
                                                                             uint32_t target) const {
    auto at = Uncore(i);
    sim::PciLocation t = device22 ? at.vga_target_device22 : at.vga_target_device13;
    return {{at.socket_vga, kSocketVgaOffset, elsewhere ? kSocketVgaPowerOn | kBit19 : kSocketVgaPowerOn},
            {t, kTargetOffset, kTargetPowerOn & ~0x1C0u},
            {t, kTargetOffset, (kTargetPowerOn & ~0x1C0u) | target << 6}};
  }
  std::vector<std::tuple<sim::PciLocation, uint16_t, uint32_t>> Writes() const {
    std::vector<std::tuple<sim::PciLocation, uint16_t, uint32_t>> out;
    for (const auto &w : topology_->Writes()) {
      EXPECT_EQ(w.width, 4u);
      out.emplace_back(w.at, w.offset, w.value);
    }
    return out;
  }
  // Calls RouteLegacyVga of the module code linked into the test.
  void Route(uint64_t bus) {
    gBS = dxe_->BootServices();
    gRT = dxe_->RuntimeServices();
    RouteLegacyVga(bus);
  }
  void TearDown() override {
    gBS = nullptr;
    gRT = nullptr;
    VideoFixture::TearDown();
  }
};

struct RouteCase {
  const char *name;
  bool two_sockets;
  uint32_t signature;
  uint64_t bus;
  SocketState socket0, socket1;  // socket 1 ignored with one socket
};

class RouteTable : public Routing, public ::testing::WithParamInterface<RouteCase> {};

// Sockets own buses 00-3F and 80-BF; with one socket, socket 1 is absent.
TEST_P(RouteTable, RegistersOfEachSocket) {
  const RouteCase &c = GetParam();
  Platform p = TwoSockets(0x00, 0x3F, 0x80, 0xBF);
  if (!c.two_sockets) p.pci.sockets[1].present = false;
  p.signature = c.signature;
  Boot(p);
  Route(c.bus);

  bool device22 = (c.signature & ~0xFu) == 0x306E0;
  auto expected = SocketWrites(0, device22, c.socket0.vga_elsewhere, c.socket0.target);
  if (c.two_sockets) {
    auto more = SocketWrites(1, device22, c.socket1.vga_elsewhere, c.socket1.target);
    expected.insert(expected.end(), more.begin(), more.end());
  }
  EXPECT_EQ(Writes(), expected) << "only the present sockets' two registers, in order";
  EXPECT_EQ(State(0, device22).vga_elsewhere, c.socket0.vga_elsewhere);
  EXPECT_EQ(State(0, device22).target, c.socket0.target);
  EXPECT_EQ(State(0, !device22).target, 7u) << "the other layout's register is untouched";
  if (c.two_sockets) {
    EXPECT_EQ(State(1, device22).vga_elsewhere, c.socket1.vga_elsewhere);
    EXPECT_EQ(State(1, device22).target, c.socket1.target);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RouteTable,
    ::testing::Values(RouteCase{"TwoSocketsBusOfSocket0", true, kSignatureDevice22, 0x10, {false, 0}, {true, 0}},
                      RouteCase{"TwoSocketsBusOfSocket1", true, kSignatureDevice22, 0x90, {true, 1}, {false, 1}},
                      RouteCase{"TwoSocketsBusBetween", true, kSignatureDevice22, 0x50, {true, 0}, {true, 0}},
                      RouteCase{"TwoSocketsBusAboveSocket1", true, kSignatureDevice22, 0xC5, {true, 1}, {true, 1}},
                      RouteCase{"TwoSocketsFirstBusOfSocket1", true, kSignatureDevice22, 0x80, {true, 1}, {false, 1}},
                      RouteCase{"TwoSocketsLastBusOfSocket0", true, kSignatureDevice22, 0x3F, {false, 0}, {true, 0}},
                      RouteCase{"OneSocketBusInside", false, kSignatureDevice22, 0x10, {false, 0}, {}},
                      RouteCase{"OneSocketBusOutside", false, kSignatureDevice22, 0x90, {true, 0}, {}},
                      RouteCase{"Stepping0", true, 0x306E0, 0x90, {true, 1}, {false, 1}},
                      RouteCase{"SteppingF", true, 0x306EF, 0x90, {true, 1}, {false, 1}},
                      RouteCase{"OtherProcessorTwoSockets", true, kSignatureDevice13, 0x90, {true, 1}, {false, 1}},
                      RouteCase{"OtherProcessorOneSocket", false, kSignatureDevice13, 0x10, {false, 0}, {}},
                      RouteCase{"NeighbourModel", true, 0x306F2, 0x10, {false, 0}, {true, 0}},
                      RouteCase{"NeighbourFamily", true, 0x406E3, 0x10, {false, 0}, {true, 0}}),
    [](const ::testing::TestParamInfo<RouteCase> &info) { return info.param.name; });

// A socket whose uncore does not answer 0x8086 is left alone; the other is still routed.
class SocketWithoutUncore : public Routing, public ::testing::WithParamInterface<uint16_t> {};

TEST_P(SocketWithoutUncore, IsLeftAlone) {
  Platform p = TwoSockets(0x00, 0x3F, 0x80, 0xBF);
  p.pci.sockets[0].presence = GetParam();
  Boot(p);
  Route(0x90);
  EXPECT_EQ(Writes(), SocketWrites(1, true, false, 1));
}

INSTANTIATE_TEST_SUITE_P(Presence, SocketWithoutUncore, ::testing::Values(0xFFFF, 0x1234, 0x8087));

TEST_F(Routing, NoSocketTopologyTouchesNoRegister) {
  Platform p = TwoSockets(0x00, 0x3F, 0x80, 0xBF);
  p.board.socket_topology = false;
  Boot(p);
  Route(0x10);
  EXPECT_TRUE(Writes().empty());
  EXPECT_TRUE(TraceSinceMark("unmapped").empty());
}

// ---- The protocol, through the driver image ------------------------------------------------------

class PrimaryVga : public Routing {
 protected:
  void BootWorkstation(uint32_t signature = kSignatureDevice22, bool name_slot6 = true) {
    SetVariable(u"Setup", kSetupGuid, 7, SetupBytes(1, 0));
    if (name_slot6) SetVariable(u"PrimaryVgaDevicePath", kGlobalGuid, 7, Slot6Path());
    Platform p = TwoSockets(0x00, 0x7F, 0x80, 0xFF);
    p.signature = signature;
    Boot(p);
    ASSERT_EQ(StartDriver(&image_), EFI_SUCCESS);
  }
  EFI_HANDLE image_ = nullptr;
};

// The entry point only installs the protocol, on the image handle.
TEST_F(PrimaryVga, EntryInstallsTheProtocolOnTheImageHandleAndNothingElse) {
  BootWorkstation();
  EXPECT_NE(dxe_->HandleInterface(image_, kPrimaryVgaGuid), nullptr);
  EXPECT_EQ(Protocol(), dxe_->HandleInterface(image_, kPrimaryVgaGuid));
  // StartDriver marked after the entry ran; everything since the boot began is in the trace.
  for (const auto &e : machine_.trace.Events()) {
    EXPECT_NE(e.kind, "var-read") << e.detail;
    EXPECT_NE(e.kind, "var-write") << e.detail;
    EXPECT_NE(e.kind, "mmio-write") << e.detail;
  }
  EXPECT_EQ(pci_->Calls(), 0u);
}

TEST_F(PrimaryVga, EntryReturnsTheInstallStatus) {
  sim::DxeFaults f;
  f.install_protocol = EFI_OUT_OF_RESOURCES;
  Boot(Workstation(), f);
  EXPECT_EQ(StartDriver(), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Protocol(), nullptr);
}

// Both members route on every call; the second and later calls walk no handle, read and write no
// variable and allocate nothing.
TEST_F(PrimaryVga, EveryCallRoutesOnlyTheFirstBuilds) {
  BootWorkstation();
  PRIMARY_VGA_PROTOCOL *vga = Protocol();
  ASSERT_NE(vga, nullptr);
  const auto kRouted = [&] {
    auto w = SocketWrites(0, true, true, 1);
    auto more = SocketWrites(1, true, false, 1);
    w.insert(w.end(), more.begin(), more.end());
    return w;
  }();

  EFI_HANDLE storage[1] = {nullptr};
  EFI_HANDLE *handles = storage;
  UINTN count = 0;
  vga->GetPrimaryVgaHandles(&handles, &count);
  EXPECT_EQ(storage[0], pci_->HandleOf({kSlot6Bus, 0, 0}));
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(Writes(), kRouted) << "after GetPrimaryVgaHandles";
  EXPECT_GT(PciCallsSinceMark(), 0u);
  ExpectPoolBalanced();

  // Registers back to power-on, so the next call's routing shows.
  topology_->OnReset();
  Mark();
  EFI_DEVICE_PATH_PROTOCOL *first = nullptr;
  vga->GetPrimaryVgaDevicePath(&first);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(std::vector<uint8_t>(reinterpret_cast<uint8_t *>(first), reinterpret_cast<uint8_t *>(first) + 28),
            Slot6Path());
  EXPECT_EQ(Writes(), kRouted) << "after GetPrimaryVgaDevicePath";
  EXPECT_EQ(State(0, true).vga_elsewhere, true);
  EXPECT_EQ(State(1, true).vga_elsewhere, false);
  EXPECT_EQ(PciCallsSinceMark(), 0u) << "no handle walked again";
  EXPECT_TRUE(TraceSinceMark("var-read").empty()) << "no variable read again";
  EXPECT_TRUE(TraceSinceMark("var-write").empty());
  EXPECT_EQ(PoolAllocationsSinceMark(), 0u);

  Mark();
  EFI_DEVICE_PATH_PROTOCOL *second = nullptr;
  vga->GetPrimaryVgaDevicePath(&second);
  EXPECT_EQ(second, first) << "the same address every time";
  storage[0] = nullptr;
  vga->GetPrimaryVgaHandles(&handles, &count);
  EXPECT_EQ(storage[0], pci_->HandleOf({kSlot6Bus, 0, 0}));
  EXPECT_EQ(PciCallsSinceMark(), 0u);
  EXPECT_TRUE(TraceSinceMark("var-read").empty());
  EXPECT_EQ(PoolAllocationsSinceMark(), 0u);
  EXPECT_EQ(Writes().size(), 2 * kRouted.size());
}

// Asking first through GetPrimaryVgaDevicePath builds the same.
TEST_F(PrimaryVga, EitherMemberBuilds) {
  BootWorkstation();
  EFI_DEVICE_PATH_PROTOCOL *path = nullptr;
  Protocol()->GetPrimaryVgaDevicePath(&path);
  ASSERT_NE(path, nullptr);
  EXPECT_EQ(std::vector<uint8_t>(reinterpret_cast<uint8_t *>(path), reinterpret_cast<uint8_t *>(path) + 28),
            Slot6Path());
  EXPECT_TRUE(HasVariable(u"VgaDeviceInfo", kGlobalGuid));
  EXPECT_EQ(State(1, true).target, 1u);
}

// Without "PrimaryVgaDevicePath" the slot-2 controller on socket 0 is chosen.
TEST_F(PrimaryVga, DefaultRuleRoutesToSocket0) {
  BootWorkstation(kSignatureDevice22, false);
  auto answer = Ask();
  EXPECT_EQ(answer.handle, pci_->HandleOf({kSlot2Bus, 0, 0}));
  EXPECT_FALSE(State(0, true).vga_elsewhere);
  EXPECT_TRUE(State(1, true).vga_elsewhere);
  EXPECT_EQ(State(0, true).target, 0u);
  EXPECT_EQ(State(1, true).target, 0u);
}

// The other processor keeps its target register at device 13 function 6.
TEST_F(PrimaryVga, OtherProcessorUsesDevice13) {
  BootWorkstation(kSignatureDevice13);
  Ask();
  EXPECT_EQ(State(0, false).target, 1u);
  EXPECT_EQ(State(1, false).target, 1u);
  EXPECT_EQ(State(0, true).target, 7u) << "device 22 untouched";
  EXPECT_EQ(State(1, true).target, 7u);
}

// No primary controller: both members leave their outputs alone and no register changes.
TEST_F(PrimaryVga, NoPrimaryNoOutputsNoRouting) {
  Boot(Simple({0x20}));
  ASSERT_EQ(StartDriver(), EFI_SUCCESS);
  auto answer = Ask();
  EXPECT_TRUE(answer.protocol_found);
  EXPECT_FALSE(answer.handle_written);
  EXPECT_FALSE(answer.path_written);
  EXPECT_TRUE(topology_->Writes().empty());
}

// Without the socket topology the outputs are still written; no register is touched.
TEST_F(PrimaryVga, NoSocketTopologyStillAnswers) {
  SetVariable(u"PrimaryVgaDevicePath", kGlobalGuid, 7, Slot6Path());
  Platform p = TwoSockets(0x00, 0x7F, 0x80, 0xFF);
  p.board.socket_topology = false;
  Boot(p);
  ASSERT_EQ(StartDriver(), EFI_SUCCESS);
  auto answer = Ask();
  EXPECT_EQ(answer.handle, pci_->HandleOf({kSlot6Bus, 0, 0}));
  EXPECT_EQ(answer.path_bytes, Slot6Path());
  EXPECT_TRUE(topology_->Writes().empty());
}

// Null outputs are not written through; the routing still happens.
TEST_F(PrimaryVga, NullOutputs) {
  BootWorkstation();
  EFI_HANDLE *no_storage = nullptr;
  Protocol()->GetPrimaryVgaHandles(nullptr, nullptr);
  Protocol()->GetPrimaryVgaHandles(&no_storage, nullptr);
  Protocol()->GetPrimaryVgaDevicePath(nullptr);
  EXPECT_EQ(State(1, true).target, 1u);
}

// The driver image is loaded afresh on the next boot: it builds again, and "SysBuses" stays.
TEST_F(PrimaryVga, NextBootBuildsAgain) {
  BootWorkstation();
  Ask();
  BootWorkstation();
  auto answer = Ask();
  EXPECT_EQ(answer.handle, pci_->HandleOf({kSlot6Bus, 0, 0}));
  EXPECT_TRUE(HasVariable(u"VgaDeviceInfo", kGlobalGuid));
  for (const auto &e : TraceSinceMark("var-write")) EXPECT_NE(e.detail.rfind("\"SysBuses\"", 0), 0u);
}

}  // namespace
}  // namespace video_test
