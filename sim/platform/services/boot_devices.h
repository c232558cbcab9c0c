// Simulated boot devices as the DXE handle database shows them: a handle per partition or network
// interface with its device path (UEFI 2.10, 10.3) and, for partitions, a simulated file system.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "efi/protocols.h"
#include "sim/foundation/dxe/dxe_foundation.h"
#include "sim/platform/services/simple_file_system.h"

namespace sim {

enum class BootDeviceKind {
  kSataPartition,  // PciRoot/Pci(SATA controller)/Sata/HD
  kNvmePartition,  // PciRoot/Pci(root port)/Pci/NVMe/HD
  kUsbPartition,   // PciRoot/Pci(xHCI)/USB/HD: a hard-disk partition, but behind USB
  kCdRom,          // PciRoot/Pci(SATA controller)/Sata/CDROM
  kPxeIpv4,        // PciRoot/Pci(NIC)/MAC/IPv4
  kPxeIpv6,        // PciRoot/Pci(NIC)/MAC/IPv6
};

const char *BootDeviceKindName(BootDeviceKind kind);  // "sata", "nvme", "usb", "cdrom", "pxe-ipv4", "pxe-ipv6"
bool BootDeviceKindFromName(const std::string &name, BootDeviceKind *kind);

// The device path of a device of this kind, end node included. Index (0, 1, ...) picks the port,
// namespace or partition, so that devices of one kind differ.
std::vector<uint8_t> BootDevicePath(BootDeviceKind kind, unsigned index = 0);

// Device-path text for reports: PciRoot(0x0)/Pci(0x1F,0x2)/Sata(0x0,0xFFFF,0x0)/HD(1,GPT,...).
// Stops at a node shorter than its header; never reads past a node's length.
std::string BootDevicePathText(const uint8_t *path, size_t size);

// The devices of one boot, installed into a DxeBoot in the order they are added.
class BootDevices {
 public:
  struct Device {
    std::string name;
    BootDeviceKind kind;
    std::vector<uint8_t> path;
    std::unique_ptr<SimFileSystem> file_system;  // partitions (and CD-ROMs) carry one
    EFI_HANDLE handle = nullptr;
  };

  // Installs a handle with the device-path protocol and, when with_file_system, a file system.
  Device &Add(DxeBoot &boot, const std::string &name, BootDeviceKind kind, unsigned index = 0,
              bool with_file_system = true);
  // A handle with a file system and the given device-path bytes (which may be malformed).
  Device &AddRaw(DxeBoot &boot, const std::string &name, std::vector<uint8_t> path, bool with_file_system = true);
  Device *Find(const std::string &name);
  Device *FindByHandle(EFI_HANDLE handle);
  std::vector<std::unique_ptr<Device>> &All() { return devices_; }

 private:
  Device &Install(DxeBoot &boot, std::unique_ptr<Device> device, bool with_file_system);
  std::vector<std::unique_ptr<Device>> devices_;
};

}  // namespace sim
