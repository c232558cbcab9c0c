// Configuration space of the simulated PCI hierarchy and the sockets' uncore functions.
#include "sim/devices/pci_topology.h"

#include <cstdio>
#include <stdexcept>

#include "efi/device_path.h"
#include "hw/pci.h"
#include "hw/uncore.h"

namespace sim {

namespace {

// Values are stored least significant byte first, the order configuration space uses.
void Put(std::array<uint8_t, hw::kPciConfigSpaceSize> &config, uint16_t offset, unsigned width, uint32_t value) {
  for (unsigned i = 0; i < width; i++) config[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

// Absent functions and out-of-range offsets read as all ones of the access width. Width 4 is
// treated on its own because 1u << 32 is undefined.
uint32_t AllOnes(unsigned width) { return width >= 4 ? 0xFFFFFFFFu : ((1u << (8 * width)) - 1); }

// The ACPI node of a PCI root bridge (HID PNP0A03) with its UID.
std::vector<uint8_t> RootNode(uint32_t uid) {
  // A PNP0A03 node whose UID is taken from the root's description. DevicePathOf puts it at the
  // start of a path.
  ACPI_HID_DEVICE_PATH node{};
  node.Header.Type = ACPI_DEVICE_PATH;
  node.Header.SubType = ACPI_DP;
  SetDevicePathNodeLength(&node.Header, sizeof(node));
  node.HID = EISA_PNP_ID(0x0A03);
  node.UID = uid;
  const auto *p = reinterpret_cast<const uint8_t *>(&node);
  return {p, p + sizeof(node)};
}

std::vector<uint8_t> PciNode(uint8_t device, uint8_t function) {
  PCI_DEVICE_PATH node{};
  node.Header.Type = HARDWARE_DEVICE_PATH;
  node.Header.SubType = HW_PCI_DP;
  SetDevicePathNodeLength(&node.Header, sizeof(node));
  node.Device = device;
  node.Function = function;
  const auto *p = reinterpret_cast<const uint8_t *>(&node);
  return {p, p + sizeof(node)};
}

}  // namespace

// A function counts as a bridge only when both class bytes match, and only bridges get a type 1
// header and bus numbers.
bool PciFunctionDescription::IsBridge() const {
  return base_class == hw::kPciClassBridge && sub_class == hw::kPciSubclassPciToPci;
}

UncoreLocations UncoreOf(const UncoreSocketDescription &s) {
  return {{s.last_bus, hw::kUncorePresenceDevice, hw::kUncorePresenceFunction},
          {s.first_bus, hw::kUncoreSocketVgaDevice, hw::kUncoreSocketVgaFunction},
          {s.last_bus, hw::kVgaTargetDevice22, hw::kVgaTargetFunction22},
          {s.last_bus, hw::kVgaTargetDevice13, hw::kVgaTargetFunction13}};
}

PciTopology::PciTopology(PciTopologyConfig config) : config_(std::move(config)) {
  for (const auto &desc : config_.functions) AddFunction(desc);
  for (size_t i = 0; i < config_.sockets.size(); i++) {
    const UncoreSocketDescription &s = config_.sockets[i];
    if (!s.present) continue;
    UncoreLocations at = UncoreOf(s);
    std::string socket = "socket " + std::to_string(i) + " uncore ";
    auto uncore = [&](PciLocation where, const std::string &what, uint16_t vendor) {
      PciFunctionDescription f;
      f.name = socket + what;
      f.bus = where.bus;
      f.device = where.device;
      f.function = where.function;
      f.vendor_id = vendor;
      f.base_class = hw::kPciClassSystemPeripheral;
      f.sub_class = hw::kPciSubclassOtherSystemPeripheral;
      f.enumerated = false;
      return f;
    };
    // A presence word of kPciVendorIdNone adds no function, so that location reads all ones as
    // absent.
    if (s.presence != hw::kPciVendorIdNone) AddFunction(uncore(at.presence, "presence", s.presence));
    auto vga = uncore(at.socket_vga, "socket VGA", hw::kUncoreVendorId);
    // The register value goes into dwords at the register's offset, and AddFunction then writes it
    // into power-on space.
    vga.dwords[hw::UncoreSocketVga::Get().Offset()] = s.socket_vga;
    AddFunction(vga);
    // Both VGA target functions start with the same vga_target value.
    for (PciLocation target : {at.vga_target_device22, at.vga_target_device13}) {
      auto t = uncore(target, "VGA target", hw::kUncoreVendorId);
      t.dwords[hw::UncoreVgaTarget::Get().Offset()] = s.vga_target;
      AddFunction(t);
    }
  }
  // Map nodes never move and nothing is added after this point, so the stored pointers stay valid.
  // Because map order is key order, a later location for the same secondary bus overwrites an
  // earlier one.
  for (const auto &[key, f] : functions_) {
    if (f.desc.IsBridge()) bridge_above_[f.desc.secondary_bus] = &f;
  }
  // The first root of a bus is the one a climb meets.
  for (auto it = config_.roots.rbegin(); it != config_.roots.rend(); ++it) root_uid_[it->bus] = it->uid;
}

void PciTopology::AddFunction(const PciFunctionDescription &desc) {
  PciLocation at{desc.bus, desc.device, desc.function};
  // Key packs device into 5 bits and function into 3. Without this check, bus 0 device 32 would
  // get the same key as bus 1 device 0.
  if (desc.device > hw::kPciMaxDevice || desc.function > hw::kPciMaxFunction) {
    throw std::invalid_argument("PCI function " + desc.name + ": device 0-31, function 0-7");
  }
  if (functions_.count(Key(at))) {
    throw std::invalid_argument("PCI function " + desc.name + " at a location already taken");
  }
  Function f;
  f.desc = desc;
  auto &c = f.power_on;
  // The vendor ID sits in the low half of the dword and the device ID in the high half.
  Put(c, hw::PciVendorDeviceId::Get().Offset(), 4, uint32_t(desc.device_id) << 16 | desc.vendor_id);
  Put(c, hw::PciClassRevision::Get().Offset(), 4,
      uint32_t(desc.base_class) << 24 | uint32_t(desc.sub_class) << 16 | uint32_t(desc.prog_if) << 8 | desc.revision);
  if (desc.IsBridge()) {
    // The bus numbers dword holds its own bus in byte 0, secondary in byte 1 and subordinate in
    // byte 2.
    Put(c, hw::PciHeaderType::Get().Offset(), 1, hw::kPciHeaderLayoutBridge);
    Put(c, hw::PciBridgeBusNumbers::Get().Offset(), 4,
        uint32_t(desc.subordinate_bus) << 16 | uint32_t(desc.secondary_bus) << 8 | desc.bus);
  }
  for (const auto &[offset, value] : desc.dwords) {
    // A dword that starts in the last three bytes would run past the end of configuration space.
    if (offset > hw::kPciConfigSpaceSize - 4)
      throw std::invalid_argument("PCI function " + desc.name + ": register past 4 KiB");
    Put(c, offset, 4, value);
  }
  // power_on is kept apart from config so that OnReset can copy it back.
  f.config = f.power_on;
  functions_.emplace(Key(at), std::move(f));
}

// Each present function gets its own configuration-space range in the window, so addresses of
// absent functions are not routed to this device.
void PciTopology::Attach(Bus &bus) {
  trace_ = &bus.trace();
  for (const auto &[key, f] : functions_) {
    bus.MapMmio(hw::PciConfigAddress(f.desc.bus, f.desc.device, f.desc.function, 0), hw::kPciConfigSpaceSize, this);
  }
}

void PciTopology::OnReset() {
  for (auto &[key, f] : functions_) f.config = f.power_on;
}

const PciTopology::Function *PciTopology::Find(PciLocation at) const {
  auto it = functions_.find(Key(at));
  return it == functions_.end() ? nullptr : &it->second;
}

PciTopology::Function *PciTopology::Find(PciLocation at) {
  auto it = functions_.find(Key(at));
  return it == functions_.end() ? nullptr : &it->second;
}

bool PciTopology::Exists(PciLocation at) const { return Find(at) != nullptr; }

// The command register, a bridge's bus numbers and the device-specific registers from 0x40 on can
// be written; the rest of the header is read-only.
bool PciTopology::Writable(const Function &f, uint16_t offset) const {
  // Writability is decided per byte. A dword write at the command offset changes the command bytes
  // and leaves the two bytes after them as they were.
  if (offset >= hw::kPciCommonHeaderSize) return true;
  if (offset == hw::PciCommand::Get().Offset() || offset == hw::PciCommand::Get().Offset() + 1) return true;
  return f.desc.IsBridge() && offset >= hw::PciBridgeBusNumbers::Get().Offset() &&
         offset <= hw::PciSubordinateBus::Get().Offset();
}

namespace {
// Example output: "00:1C.0+040 width 4".
std::string Describe(PciLocation at, uint16_t offset, unsigned width) {
  char text[48];
  std::snprintf(text, sizeof text, "%02X:%02X.%X+%03X width %u", at.bus, at.device, at.function, offset, width);
  return text;
}
}  // namespace

uint32_t PciTopology::ConfigRead(PciLocation at, uint16_t offset, unsigned width) {
  const uint32_t value = Inspect(at, offset, width);
  if (trace_) {
    trace_->Add(TraceDevice::kPci, "pci-read", Describe(at, offset, width) + " -> " + Hex(value, 2 * width),
                RegisterAccess{hw::PciConfigAddress(at.bus, at.device, at.function, offset), width, value, false});
  }
  return value;
}

uint32_t PciTopology::Inspect(PciLocation at, uint16_t offset, unsigned width) const {
  const Function *f = Find(at);
  // offset is promoted to int before the addition, so offset + width cannot wrap.
  if (f == nullptr || offset + width > hw::kPciConfigSpaceSize) return AllOnes(width);
  uint32_t value = 0;
  for (unsigned i = 0; i < width; i++) value |= uint32_t(f->config[offset + i]) << (8 * i);
  return value;
}

void PciTopology::ConfigWrite(PciLocation at, uint16_t offset, unsigned width, uint32_t value) {
  // The write is recorded before it is validated, so Writes() also lists writes to absent
  // functions and to read-only bytes.
  writes_.push_back({at, offset, width, value});
  if (trace_) {
    trace_->Add(TraceDevice::kPci, "pci-write", Describe(at, offset, width) + " <- " + Hex(value, 2 * width),
                RegisterAccess{hw::PciConfigAddress(at.bus, at.device, at.function, offset), width, value, true});
  }
  Function *f = Find(at);
  if (f == nullptr || offset + width > hw::kPciConfigSpaceSize) return;
  for (unsigned i = 0; i < width; i++) {
    if (Writable(*f, static_cast<uint16_t>(offset + i))) f->config[offset + i] = static_cast<uint8_t>(value >> (8 * i));
  }
}

namespace {
// The offset is returned through the pointer, and the bus, device and function are returned as the
// result.
PciLocation Decode(uint64_t address, uint16_t *offset) {
  const hw::PciConfigLocation at = hw::PciConfigDecode(static_cast<UINTN>(address));
  *offset = at.Offset;
  return {at.Bus, at.Device, at.Function};
}
}  // namespace

uint32_t PciTopology::MmioRead(uint64_t address, unsigned width) {
  uint16_t offset;
  PciLocation at = Decode(address, &offset);
  return ConfigRead(at, offset, width);
}

void PciTopology::MmioWrite(uint64_t address, unsigned width, uint32_t value) {
  uint16_t offset;
  PciLocation at = Decode(address, &offset);
  ConfigWrite(at, offset, width, value);
}

std::vector<uint8_t> PciTopology::DevicePathOf(PciLocation at) const {
  std::vector<std::vector<uint8_t>> nodes;
  // Climb bridge by bridge to a root; a hierarchy deeper than 256 levels is a loop in the description.
  for (int depth = 0; depth < 256; depth++) {
    // Nodes are collected from the function upward. Example: for 02:00.0 behind bridge 00:1C.0
    // (secondary bus 2) on root bus 0, nodes holds 00.0 and then 1C.0, and the path is ACPI, PCI
    // 1C.0, PCI 00.0, End.
    nodes.push_back(PciNode(at.device, at.function));
    // The test is whether a UID is present, not its value, so a root with UID 0 still ends the
    // climb.
    if (const auto uid = root_uid_[at.bus]) {
      std::vector<uint8_t> path = RootNode(*uid);
      for (auto it = nodes.rbegin(); it != nodes.rend(); ++it) path.insert(path.end(), it->begin(), it->end());
      // The end node's length field is two bytes, least significant byte first.
      const uint8_t end[] = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, END_DEVICE_PATH_LENGTH, 0};
      path.insert(path.end(), end, end + sizeof(end));
      return path;
    }
    const Function *parent = bridge_above_[at.bus];
    // No bridge leads to this bus and it is not a root bus, so the function hangs below no root.
    if (parent == nullptr) return {};
    at = {parent->desc.bus, parent->desc.device, parent->desc.function};
  }
  // Reached only after 256 climbs without finding a root.
  return {};
}

}  // namespace sim
