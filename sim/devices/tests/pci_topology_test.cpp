// The PCI hierarchy on its own, through the memory-mapped configuration window as the video
// inventory and VGA routing reach it: address decoding, absent functions, read-only and writable
// registers, bridges' bus numbers, and a reset.
#include "sim/devices/pci_topology.h"

#include <gtest/gtest.h>

#include "hw/hw_access.h"
#include "hw/pci.h"
#include "hw/uncore.h"
#include "sim/core/machine.h"

namespace {

// Root bus 0: a root port 00:01.0 over buses 1-3, a switch port 01:00.0 over bus 2, a display
// controller 02:00.0 with two functions; socket 0's uncore on buses 0x00 and 0x7F.
sim::PciTopologyConfig Topology() {
  sim::PciTopologyConfig config;
  config.roots = {{0, 0}};
  auto bridge = [](uint8_t bus, uint8_t device, uint8_t secondary, uint8_t subordinate) {
    sim::PciFunctionDescription f;
    f.name = "bridge";
    f.bus = bus, f.device = device, f.device_id = 0x1234;
    f.base_class = hw::kPciClassBridge, f.sub_class = hw::kPciSubclassPciToPci;
    f.secondary_bus = secondary, f.subordinate_bus = subordinate;
    return f;
  };
  config.functions.push_back(bridge(0, 1, 1, 3));
  config.functions.push_back(bridge(1, 0, 2, 2));
  for (uint8_t function : {0, 1}) {
    sim::PciFunctionDescription display;
    display.name = "display";
    display.bus = 2, display.function = function, display.vendor_id = 0x10DE, display.device_id = 0x0FFE;
    display.base_class = hw::kPciClassDisplay, display.revision = 0xA1;
    display.dwords[0x40] = 0xDEADBEEF;
    config.functions.push_back(display);
  }
  config.sockets = {{.present = true, .first_bus = 0x00, .last_bus = 0x7F, .socket_vga = 0x80000, .vga_target = 0x40}};
  return config;
}

struct Pci : ::testing::Test {
  Pci() : topology(machine.Add<sim::PciTopology>(Topology())), scope(machine.bus) {}
  sim::Machine machine;
  sim::PciTopology &topology;
  sim::BusScope scope;
};

uint32_t Read(UINTN address, unsigned width) {
  return width == 1 ? MmioRead8(address) : width == 2 ? MmioRead16(address) : MmioRead32(address);
}

TEST_F(Pci, ReadsDecodeTheWindowAddress) {
  const struct {
    const char *name;
    uint8_t bus, device, function;
    uint16_t offset;
    unsigned width;
    uint32_t expected;
  } cases[] = {
      {"root port identifier", 0, 1, 0, 0x00, 4, 0x12348086},
      {"root port header type", 0, 1, 0, hw::PciHeaderType::Get().Offset(), 1, hw::kPciHeaderLayoutBridge},
      {"root port bus numbers", 0, 1, 0, hw::PciBridgeBusNumbers::Get().Offset(), 4, 0x030100},
      {"root port secondary bus", 0, 1, 0, hw::PciSecondaryBus::Get().Offset(), 1, 1},
      {"root port subordinate bus", 0, 1, 0, hw::PciSubordinateBus::Get().Offset(), 1, 3},
      {"switch bus numbers", 1, 0, 0, hw::PciBridgeBusNumbers::Get().Offset(), 4, 0x020201},
      {"switch class word", 1, 0, 0, hw::PciClassWord::Get().Offset(), 2, hw::kPciClassWordPciToPciBridge},
      {"display function 1 device", 2, 0, 1, 0x02, 2, 0x0FFE},
      {"display class and revision", 2, 0, 0, hw::PciClassRevision::Get().Offset(), 4, 0x030000A1},
      {"display header type", 2, 0, 0, hw::PciHeaderType::Get().Offset(), 1, hw::kPciHeaderLayoutDevice},
      {"display device-specific", 2, 0, 1, 0x40, 4, 0xDEADBEEF},
      {"display last dword", 2, 0, 0, hw::kPciConfigSpaceSize - 4, 4, 0},
      {"uncore presence", 0x7F, hw::kUncorePresenceDevice, hw::kUncorePresenceFunction, 0, 2, hw::kUncoreVendorId},
      {"uncore socket VGA", 0, hw::kUncoreSocketVgaDevice, hw::kUncoreSocketVgaFunction,
       hw::UncoreSocketVga::Get().Offset(), 4, 0x80000},
      {"uncore VGA target", 0x7F, hw::kVgaTargetDevice13, hw::kVgaTargetFunction13, hw::UncoreVgaTarget::Get().Offset(),
       4, 0x40},
      // Absent functions read all ones at every width.
      {"absent function of a present device", 2, 0, 2, 0x00, 4, 0xFFFFFFFF},
      {"absent device on a present bus", 0, 2, 0, 0x00, 2, 0xFFFF},
      {"absent bus", 0x40, 0, 0, 0x0E, 1, 0xFF},
      {"last function of the window", 0xFF, 0x1F, 7, 0x00, 4, 0xFFFFFFFF},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const UINTN address = hw::PciConfigAddress(c.bus, c.device, c.function, c.offset);
    const hw::PciConfigLocation at = hw::PciConfigDecode(address);
    EXPECT_EQ(at.Bus, c.bus);
    EXPECT_EQ(at.Device, c.device);
    EXPECT_EQ(at.Function, c.function);
    EXPECT_EQ(at.Offset, c.offset);
    EXPECT_EQ(Read(address, c.width), c.expected);
    EXPECT_EQ(topology.Inspect({c.bus, c.device, c.function}, c.offset, c.width), c.expected);
  }
}

// Reads of present functions are traced as the PCI device's, addressed by the window address.
TEST_F(Pci, ReadsAreTracedWithTheWindowAddress) {
  const UINTN address = hw::PciConfigAddress(1, 0, 0, hw::PciSecondaryBus::Get().Offset());
  EXPECT_EQ(MmioRead8(address), 2);
  const auto events = machine.trace.OfKind("pci-read");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].device, sim::TraceDevice::kPci);
  ASSERT_NE(events[0].reg(), nullptr);
  EXPECT_EQ(events[0].reg()->address, address);
  EXPECT_EQ(events[0].reg()->width, 1u);
}

// The command register, a bridge's bus numbers and the device-specific registers take writes; the
// rest of the header does not, nor does an endpoint's dword where a bridge keeps bus numbers.
// A reset brings every register back.
TEST_F(Pci, WritableRegistersAndReset) {
  const struct {
    const char *name;
    sim::PciLocation at;
    uint16_t offset;
    unsigned width;
    uint32_t value;
    uint32_t expected;  // read back at the same width
  } cases[] = {
      {"command", {2, 0, 0}, hw::PciCommand::Get().Offset(), 2, 0x0006, 0x0006},
      {"identifier", {2, 0, 0}, 0x00, 4, 0x11112222, 0x0FFE10DE},
      {"class code", {2, 0, 0}, hw::PciClassRevision::Get().Offset(), 4, 0, 0x030000A1},
      {"bridge secondary bus", {0, 1, 0}, hw::PciSecondaryBus::Get().Offset(), 1, 5, 5},
      {"bridge bus numbers", {1, 0, 0}, hw::PciBridgeBusNumbers::Get().Offset(), 4, 0x00090807, 0x00090807},
      {"endpoint's dword at 0x18", {2, 0, 0}, hw::PciBridgeBusNumbers::Get().Offset(), 4, 0x00090807, 0},
      {"device-specific", {2, 0, 1}, 0x44, 4, 0x01020304, 0x01020304},
      {"absent function", {2, 0, 5}, hw::PciCommand::Get().Offset(), 2, 0x0006, 0xFFFF},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const UINTN address = hw::PciConfigAddress(c.at.bus, c.at.device, c.at.function, c.offset);
    if (c.width == 1) MmioWrite8(address, static_cast<uint8_t>(c.value));
    if (c.width == 2) MmioWrite16(address, static_cast<uint16_t>(c.value));
    if (c.width == 4) MmioWrite32(address, c.value);
    EXPECT_EQ(Read(address, c.width), c.expected);
  }
  machine.Reset();
  EXPECT_EQ(topology.Inspect({2, 0, 0}, hw::PciCommand::Get().Offset(), 2), 0u);
  EXPECT_EQ(topology.Inspect({0, 1, 0}, hw::PciSecondaryBus::Get().Offset(), 1), 1u);
  EXPECT_EQ(topology.Inspect({2, 0, 1}, 0x44, 4), 0u);
}

}  // namespace
