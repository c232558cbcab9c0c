// The PCI I/O handles of the simulated PCI bus driver.
#include "sim/platform/services/pci_bus_driver.h"

#include <algorithm>
#include <cstring>
#include <random>

namespace sim {

namespace {
const EFI_GUID kPciIoGuid = EFI_PCI_IO_PROTOCOL_GUID;
const EFI_GUID kDevicePathGuid = EFI_DEVICE_PATH_PROTOCOL_GUID;

// Byte size of each supported width. Any other width gives 0, which both config members reject
// with EFI_INVALID_PARAMETER.
unsigned WidthBytes(EFI_PCI_IO_PROTOCOL_WIDTH width) {
  switch (width) {
    case EfiPciIoWidthUint8:
      return 1;
    case EfiPciIoWidthUint16:
      return 2;
    case EfiPciIoWidthUint32:
      return 4;
    default:
      return 0;
  }
}

// The functions in the order their handles are made.
std::vector<const PciFunctionDescription *> HandleOrder(const PciTopologyConfig &config, const PciIoReadings &r) {
  // Only functions marked enumerated get handles; unless a reordering reading is chosen, they keep
  // the config's order.
  std::vector<const PciFunctionDescription *> order;
  for (const PciFunctionDescription &desc : config.functions) {
    if (desc.enumerated) order.push_back(&desc);
  }
  if (r.order == PciIoReadings::Order::kReversed) {
    std::reverse(order.begin(), order.end());
  } else if (r.order == PciIoReadings::Order::kShuffled && order.size() > 1) {
    // Fisher-Yates over mt19937, whose sequence the C++ standard fixes: the same seed gives the
    // same order on every host.
    std::mt19937 random(r.seed);
    // i runs down from the last slot, and each pick comes from slots 0..i: with three functions,
    // slot 2 swaps with slot random()%3, then slot 1 swaps with slot random()%2.
    for (size_t i = order.size() - 1; i > 0; i--) std::swap(order[i], order[random() % (i + 1)]);
  }
  return order;
}

}  // namespace

// Makes one heap Instance per function, in HandleOrder's order. The handle's interface is the
// address of i.protocol, and the heap keeps that address fixed as instances_ grows.
PciBusDriver::PciBusDriver(DxeBoot &dxe, PciTopology &topology, PciIoReadings readings)
    : topology_(topology), readings_(std::move(readings)) {
  for (const PciFunctionDescription *function : HandleOrder(topology.config(), readings_)) {
    const PciFunctionDescription &desc = *function;
    auto instance = std::make_unique<Instance>();
    Instance &i = *instance;
    i.owner = this;
    i.at = {desc.bus, desc.device, desc.function};
    // Only GetLocation and the Pci config read and write do real work; every other member answers
    // EFI_UNSUPPORTED.
    i.protocol.PollMem = PollUnsupported;
    i.protocol.PollIo = PollUnsupported;
    i.protocol.Mem = {IoMemUnsupported, IoMemUnsupported};
    i.protocol.Io = {IoMemUnsupported, IoMemUnsupported};
    i.protocol.Pci = {ConfigRead, ConfigWrite};
    i.protocol.CopyMem = CopyMemUnsupported;
    i.protocol.Map = MapUnsupported;
    i.protocol.Unmap = UnmapUnsupported;
    i.protocol.AllocateBuffer = AllocateBufferUnsupported;
    i.protocol.FreeBuffer = FreeBufferUnsupported;
    i.protocol.Flush = FlushUnsupported;
    i.protocol.GetLocation = GetLocation;
    i.protocol.Attributes = AttributesUnsupported;
    i.protocol.GetBarAttributes = GetBarAttributesUnsupported;
    i.protocol.SetBarAttributes = SetBarAttributesUnsupported;
    // The device path is the description's own bytes when it has some, otherwise the topology's. A
    // function marked no_device_path, or readings without device_paths, gets no path.
    if (!desc.no_device_path && readings_.device_paths)
      i.device_path = desc.device_path.empty() ? topology.DevicePathOf(i.at) : desc.device_path;
    dxe.InstallProtocol(&i.handle, kPciIoGuid, &i.protocol);
    // The path goes on the same handle as PCI I/O, and only when it has bytes.
    if (!i.device_path.empty()) dxe.InstallProtocol(&i.handle, kDevicePathGuid, i.device_path.data());
    instances_.push_back(std::move(instance));
  }
}

// Searches in order and gives nullptr for a handle that was not made here.
const PciBusDriver::Instance *PciBusDriver::InstanceOf(EFI_HANDLE handle) const {
  for (const auto &i : instances_) {
    if (i->handle == handle) return i.get();
  }
  return nullptr;
}

// Gives nullptr when no enumerated function sits at that location.
EFI_HANDLE PciBusDriver::HandleOf(PciLocation at) const {
  for (const auto &i : instances_) {
    if (i->at == at) return i->handle;
  }
  return nullptr;
}

// The first failure that matches the member, the location and, if it names one, the offset wins.
// Otherwise GetLocation answers location_status and the config read answers read_status.
EFI_STATUS PciBusDriver::Answer(const Instance &i, PciIoReadings::Failure::Member member, uint32_t offset) const {
  for (const auto &f : readings_.failures) {
    if (f.member == member && f.at == i.at && (!f.offset || *f.offset == offset)) return f.status;
  }
  return member == PciIoReadings::Failure::Member::kGetLocation ? readings_.location_status : readings_.read_status;
}

// kLeft leaves the caller's bytes as they were, kOnes fills them with 0xFF, and any other setting
// fills them with zeros.
void PciBusDriver::FillFailed(void *output, size_t bytes) const {
  if (readings_.outputs_on_error == PciIoReadings::OnError::kLeft) return;
  std::memset(output, readings_.outputs_on_error == PciIoReadings::OnError::kOnes ? 0xFF : 0x00, bytes);
}

// Turns the interface pointer the caller holds back into its Instance.
PciBusDriver::Instance *PciBusDriver::From(EFI_PCI_IO_PROTOCOL *protocol) {
  return reinterpret_cast<Instance *>(protocol);
}

EFI_STATUS EFIAPI PciBusDriver::GetLocation(EFI_PCI_IO_PROTOCOL *self, UINTN *segment, UINTN *bus, UINTN *device,
                                            UINTN *function) {
  // Null arguments fail before the call is counted.
  if (self == nullptr || segment == nullptr || bus == nullptr || device == nullptr || function == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  Instance *i = From(self);
  i->owner->calls_++;
  const EFI_STATUS status = i->owner->Answer(*i, PciIoReadings::Failure::Member::kGetLocation, 0);
  if (EFI_ERROR(status)) {
    // On a failure, each of the four outputs is filled as outputs_on_error says, and the segment
    // is 0 on success.
    for (UINTN *output : {segment, bus, device, function}) i->owner->FillFailed(output, sizeof *output);
    return status;
  }
  *segment = 0;
  *bus = i->at.bus;
  *device = i->at.device;
  *function = i->at.function;
  return status;
}

// Count registers of the width from Offset on (UEFI 2.10, 14.4 EFI_PCI_IO_PROTOCOL.Pci.Read).
EFI_STATUS EFIAPI PciBusDriver::ConfigRead(EFI_PCI_IO_PROTOCOL *self, EFI_PCI_IO_PROTOCOL_WIDTH width, UINT32 offset,
                                           UINTN count, VOID *buffer) {
  unsigned bytes = WidthBytes(width);
  if (self == nullptr || buffer == nullptr || bytes == 0) return EFI_INVALID_PARAMETER;
  Instance *i = From(self);
  i->owner->calls_++;
  // A misaligned offset is refused after the call is counted, such as a 4-byte read at offset 2.
  if (offset % bytes != 0) return EFI_UNSUPPORTED;
  // The whole span must fit in 4096 bytes of config space: one 4-byte register at 0xFFC ends at
  // 4096 and passes, but two would end at 4100 and fail. Counts over 4096 are refused first.
  if (count > 4096 || offset + uint64_t(count) * bytes > 4096) return EFI_UNSUPPORTED;
  auto *out = static_cast<uint8_t *>(buffer);
  // The failure is looked up once, by the starting offset, and covers the whole read.
  const EFI_STATUS status = i->owner->Answer(*i, PciIoReadings::Failure::Member::kPciRead, offset);
  if (EFI_ERROR(status)) {
    i->owner->FillFailed(out, count * bytes);
    return status;
  }
  for (UINTN n = 0; n < count; n++) {
    // Each register is read from the topology at its own offset, so count 2 at width 2 reads
    // offset and offset+2.
    uint32_t value = i->owner->topology_.ConfigRead(i->at, static_cast<uint16_t>(offset + n * bytes), bytes);
    std::memcpy(out + n * bytes, &value, bytes);
  }
  return status;
}

EFI_STATUS EFIAPI PciBusDriver::ConfigWrite(EFI_PCI_IO_PROTOCOL *self, EFI_PCI_IO_PROTOCOL_WIDTH width, UINT32 offset,
                                            UINTN count, VOID *buffer) {
  unsigned bytes = WidthBytes(width);
  if (self == nullptr || buffer == nullptr || bytes == 0) return EFI_INVALID_PARAMETER;
  Instance *i = From(self);
  i->owner->calls_++;
  if (offset % bytes != 0) return EFI_UNSUPPORTED;
  if (count > 4096 || offset + uint64_t(count) * bytes > 4096) return EFI_UNSUPPORTED;
  const auto *in = static_cast<const uint8_t *>(buffer);
  // Writes go to the topology one register at a time with no failure lookup, and the status
  // returned is the readings' read_status.
  for (UINTN n = 0; n < count; n++) {
    uint32_t value = 0;
    std::memcpy(&value, in + n * bytes, bytes);
    i->owner->topology_.ConfigWrite(i->at, static_cast<uint16_t>(offset + n * bytes), bytes, value);
  }
  return i->owner->readings_.read_status;
}

// These members ignore their arguments and always fail with EFI_UNSUPPORTED.
EFI_STATUS EFIAPI PciBusDriver::PollUnsupported(EFI_PCI_IO_PROTOCOL *, EFI_PCI_IO_PROTOCOL_WIDTH, UINT8, UINT64, UINT64,
                                                UINT64, UINT64, UINT64 *) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI PciBusDriver::IoMemUnsupported(EFI_PCI_IO_PROTOCOL *, EFI_PCI_IO_PROTOCOL_WIDTH, UINT8, UINT64, UINTN,
                                                 VOID *) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI PciBusDriver::CopyMemUnsupported(EFI_PCI_IO_PROTOCOL *, EFI_PCI_IO_PROTOCOL_WIDTH, UINT8, UINT64,
                                                   UINT8, UINT64, UINTN) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI PciBusDriver::MapUnsupported(EFI_PCI_IO_PROTOCOL *, EFI_PCI_IO_PROTOCOL_OPERATION, VOID *, UINTN *,
                                               EFI_PHYSICAL_ADDRESS *, VOID **) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI PciBusDriver::UnmapUnsupported(EFI_PCI_IO_PROTOCOL *, VOID *) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI PciBusDriver::AllocateBufferUnsupported(EFI_PCI_IO_PROTOCOL *, EFI_ALLOCATE_TYPE, EFI_MEMORY_TYPE,
                                                          UINTN, VOID **, UINT64) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI PciBusDriver::FreeBufferUnsupported(EFI_PCI_IO_PROTOCOL *, UINTN, VOID *) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI PciBusDriver::FlushUnsupported(EFI_PCI_IO_PROTOCOL *) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI PciBusDriver::AttributesUnsupported(EFI_PCI_IO_PROTOCOL *, EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION,
                                                      UINT64, UINT64 *) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI PciBusDriver::GetBarAttributesUnsupported(EFI_PCI_IO_PROTOCOL *, UINT8, UINT64 *, VOID **) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI PciBusDriver::SetBarAttributesUnsupported(EFI_PCI_IO_PROTOCOL *, UINT64, UINT8, UINT64 *, UINT64 *) {
  return EFI_UNSUPPORTED;
}

}  // namespace sim
