// The machine's PCI hierarchy: root bridges, root ports and switches (PCI-to-PCI bridges with
// their bus numbers), endpoints with identifiers and class codes, and the uncore functions of each
// processor socket. Every function keeps its configuration registers as state, reached through the
// memory-mapped window at hw::kPciExpressBase and by location (as the PCI I/O protocol reaches it).
// Both ways are traced ("pci-read", "pci-write", addressed by the window address); Inspect reads a
// register without a trace, for reports and tests.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "hw/pci.h"
#include "sim/core/machine.h"

namespace sim {

// One PCI function.
struct PciFunctionDescription {
  std::string name;  // what it is, for reports ("root port 1", "slot 2 display")
  uint8_t bus = 0, device = 0, function = 0;
  uint16_t vendor_id = 0x8086, device_id = 0;
  uint8_t base_class = 0, sub_class = 0, prog_if = 0, revision = 0;
  // A PCI-to-PCI bridge (class 06 04) gets a type 1 header with these bus numbers.
  uint8_t secondary_bus = 0, subordinate_bus = 0;
  bool enumerated = true;  // the PCI bus driver publishes a handle for it
  // The handle's device path: empty to build it from the hierarchy; `no_device_path` for none.
  std::vector<uint8_t> device_path;
  bool no_device_path = false;
  std::map<uint16_t, uint32_t> dwords;  // further registers at power-on, by dword offset

  bool IsBridge() const;
};

// A host bridge: the root of a bus hierarchy, named in device paths by an ACPI node with this UID.
struct PciRootBridgeDescription {
  uint8_t bus = 0;
  uint32_t uid = 0;
};

// The uncore of one processor socket: its bus range and the registers that steer legacy VGA.
struct UncoreSocketDescription {
  bool present = true;
  uint8_t first_bus = 0, last_bus = 0;
  uint16_t presence = 0x8086;  // the presence word; 0xFFFF: the uncore function does not answer
  uint32_t socket_vga = 0;     // the socket VGA register at power-on
  uint32_t vga_target = 0;     // both VGA target registers at power-on
};

struct PciTopologyConfig {
  std::vector<PciRootBridgeDescription> roots;
  std::vector<PciFunctionDescription> functions;  // in the order the PCI bus driver publishes them
  std::vector<UncoreSocketDescription> sockets;   // socket 0, socket 1
};

// Where a socket's uncore registers are (bus, device, function).
struct PciLocation {
  uint8_t bus = 0, device = 0, function = 0;
  bool operator==(const PciLocation &) const = default;
};
struct UncoreLocations {
  PciLocation presence, socket_vga, vga_target_device22, vga_target_device13;
};
UncoreLocations UncoreOf(const UncoreSocketDescription &socket);

class PciTopology : public Device, public MmioDevice {
 public:
  explicit PciTopology(PciTopologyConfig config);

  void Attach(Bus &bus) override;
  void OnReset() override;  // every register back to its power-on value
  uint32_t MmioRead(uint64_t address, unsigned width) override;
  void MmioWrite(uint64_t address, unsigned width, uint32_t value) override;

  const PciTopologyConfig &config() const { return config_; }
  bool Exists(PciLocation at) const;
  // Reads of an absent function or past the configuration space give all ones; writes to them and
  // to read-only registers change nothing.
  uint32_t ConfigRead(PciLocation at, uint16_t offset, unsigned width);
  void ConfigWrite(PciLocation at, uint16_t offset, unsigned width, uint32_t value);
  uint32_t Inspect(PciLocation at, uint16_t offset, unsigned width) const;

  // Every configuration write, through the window or by location, in order.
  struct ConfigWriteRecord {
    PciLocation at;
    uint16_t offset;
    unsigned width;
    uint32_t value;
  };
  const std::vector<ConfigWriteRecord> &Writes() const { return writes_; }
  void ClearWrites() { writes_.clear(); }

  // The device path of a function: an ACPI PCI root node, one PCI node per bridge from the root
  // down, the function's own PCI node and an end node. Empty when the function hangs below no root.
  std::vector<uint8_t> DevicePathOf(PciLocation at) const;

 private:
  struct Function {
    PciFunctionDescription desc;
    std::array<uint8_t, hw::kPciConfigSpaceSize> config{};
    std::array<uint8_t, hw::kPciConfigSpaceSize> power_on{};
  };
  static uint32_t Key(PciLocation at) { return uint32_t(at.bus) << 8 | uint32_t(at.device) << 3 | at.function; }
  void AddFunction(const PciFunctionDescription &desc);
  const Function *Find(PciLocation at) const;
  Function *Find(PciLocation at);
  bool Writable(const Function &f, uint16_t offset) const;

  PciTopologyConfig config_;
  Trace *trace_ = nullptr;
  std::map<uint32_t, Function> functions_;
  std::vector<ConfigWriteRecord> writes_;
  // The bridge whose described secondary bus each bus is (the last in location order, as a climb
  // would find it), and the root bridge's UID of each root bus: DevicePathOf climbs in steps of
  // constant time, so that publishing every function's path is linear in the topology.
  std::array<const Function *, 256> bridge_above_{};
  std::array<std::optional<uint32_t>, 256> root_uid_{};
};

}  // namespace sim
