// Device paths of the simulated disks and network interfaces, and their handles.
#include "sim/platform/services/boot_devices.h"

#include <cstdio>
#include <cstring>

namespace sim {

namespace {

const EFI_GUID kDevicePathGuid = EFI_DEVICE_PATH_PROTOCOL_GUID;
const EFI_GUID kSimpleFileSystemGuid = EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID;

// Stamps the header with its type, subtype and the length of the whole node struct, then appends
// the node's bytes to path; the node is taken by value, so the caller's struct is left as it was.
template <class T>
void Put(std::vector<uint8_t> &path, T node, uint8_t type, uint8_t subtype) {
  node.Header.Type = type;
  node.Header.SubType = subtype;
  SetDevicePathNodeLength(&node.Header, sizeof(T));
  const auto *b = reinterpret_cast<const uint8_t *>(&node);
  path.insert(path.end(), b, b + sizeof(T));
}

// Appends the ACPI node for the PCI root with UID 0, which BootDevicePathText prints as
// PciRoot(0x0).
void PciRoot(std::vector<uint8_t> &path) {
  ACPI_HID_DEVICE_PATH n{};
  n.HID = EISA_PNP_ID(0x0A03);
  n.UID = 0;
  Put(path, n, ACPI_DEVICE_PATH, ACPI_DP);
}

void Pci(std::vector<uint8_t> &path, uint8_t device, uint8_t function) {
  PCI_DEVICE_PATH n{};
  n.Device = device;
  n.Function = function;
  Put(path, n, HARDWARE_DEVICE_PATH, HW_PCI_DP);
}

// The partition number is 1+index, and partitions of 0x100000 blocks lie end to end from block
// 2048, so index 1 gives partition 2 starting at 1050624; the signature bytes also change with
// index.
void HardDrive(std::vector<uint8_t> &path, unsigned index) {
  HARDDRIVE_DEVICE_PATH n{};
  n.PartitionNumber = 1 + index;
  n.PartitionStart = 2048 + uint64_t{index} * 0x100000;
  n.PartitionSize = 0x100000;
  for (int i = 0; i < 16; i++) n.Signature[i] = static_cast<uint8_t>(0x10 * (index + 1) + i);
  n.MBRType = MBR_TYPE_EFI_PARTITION_TABLE_HEADER;
  n.SignatureType = SIGNATURE_TYPE_GUID;
  Put(path, n, MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP);
}

void MacNode(std::vector<uint8_t> &path, unsigned index) {
  MAC_ADDR_DEVICE_PATH n{};
  // Only the last byte follows the index: index 0 ends in 0x50, and index 3 ends in 0x53.
  const uint8_t mac[6] = {0x00, 0x1B, 0x21, 0x3C, 0x4D, static_cast<uint8_t>(0x50 + index)};
  std::memcpy(n.MacAddress.Addr, mac, sizeof(mac));
  n.IfType = 1;
  Put(path, n, MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP);
}

// Upper-case hex with a 0x prefix: 31 gives "0x1F", and 0 gives "0x0".
std::string HexValue(uint64_t v) {
  char b[24];
  std::snprintf(b, sizeof(b), "0x%llX", static_cast<unsigned long long>(v));
  return b;
}

// Copies the node out with memcpy, because a node can start at any byte offset in a path and may
// not be aligned for T.
template <class T>
T Read(const uint8_t *node) {
  T t;
  std::memcpy(&t, node, sizeof(T));
  return t;
}

}  // namespace

const char *BootDeviceKindName(BootDeviceKind kind) {
  switch (kind) {
    case BootDeviceKind::kSataPartition:
      return "sata";
    case BootDeviceKind::kNvmePartition:
      return "nvme";
    case BootDeviceKind::kUsbPartition:
      return "usb";
    case BootDeviceKind::kCdRom:
      return "cdrom";
    case BootDeviceKind::kPxeIpv4:
      return "pxe-ipv4";
    case BootDeviceKind::kPxeIpv6:
      return "pxe-ipv6";
  }
  // Reached only for a value outside the listed enumerators.
  return "?";
}

// Compares against the names BootDeviceKindName gives; an unknown name returns false and leaves
// *kind as it was.
bool BootDeviceKindFromName(const std::string &name, BootDeviceKind *kind) {
  for (BootDeviceKind k :
       {BootDeviceKind::kSataPartition, BootDeviceKind::kNvmePartition, BootDeviceKind::kUsbPartition,
        BootDeviceKind::kCdRom, BootDeviceKind::kPxeIpv4, BootDeviceKind::kPxeIpv6}) {
    if (name == BootDeviceKindName(k)) {
      *kind = k;
      return true;
    }
  }
  return false;
}

// Every path starts at the PCI root node and ends with the four-byte end node; the switch builds
// the nodes in between.
std::vector<uint8_t> BootDevicePath(BootDeviceKind kind, unsigned index) {
  std::vector<uint8_t> path;
  PciRoot(path);
  switch (kind) {
    case BootDeviceKind::kSataPartition: {
      Pci(path, 0x1F, 0x2);
      SATA_DEVICE_PATH s{};
      // The SATA port is the index, and the same index picks the HD node, so sata index 1 is port
      // 1, partition 2.
      s.HBAPortNumber = static_cast<UINT16>(index);
      s.PortMultiplierPortNumber = 0xFFFF;
      Put(path, s, MESSAGING_DEVICE_PATH, MSG_SATA_DP);
      HardDrive(path, index);
      break;
    }
    case BootDeviceKind::kNvmePartition: {
      // The root-port function is index & 7, so indexes 0 and 8 share a function, but the
      // namespace UUID still differs. NVMe and USB devices always carry partition 1.
      Pci(path, 0x01, static_cast<uint8_t>(index & 7));
      Pci(path, 0x00, 0x0);
      NVME_NAMESPACE_DEVICE_PATH n{};
      n.NamespaceId = 1;
      n.NamespaceUuid = 0x0025385B71B0A1C0ull + index;
      Put(path, n, MESSAGING_DEVICE_PATH, MSG_NVME_NAMESPACE_DP);
      HardDrive(path, 0);
      break;
    }
    case BootDeviceKind::kUsbPartition: {
      Pci(path, 0x14, 0x0);
      USB_DEVICE_PATH u{};
      // USB ports count from 1, so index 0 is port 1.
      u.ParentPortNumber = static_cast<UINT8>(index + 1);
      u.InterfaceNumber = 0;
      Put(path, u, MESSAGING_DEVICE_PATH, MSG_USB_DP);
      HardDrive(path, 0);
      break;
    }
    case BootDeviceKind::kCdRom: {
      Pci(path, 0x1F, 0x2);
      SATA_DEVICE_PATH s{};
      // CD-ROMs use SATA ports from 4 on, so cdrom index 0 is port 4 and does not share a port
      // with sata indexes 0 to 3.
      s.HBAPortNumber = static_cast<UINT16>(4 + index);
      s.PortMultiplierPortNumber = 0xFFFF;
      Put(path, s, MESSAGING_DEVICE_PATH, MSG_SATA_DP);
      CDROM_DEVICE_PATH c{};
      c.BootEntry = 1;
      c.PartitionStart = 0x1C;
      c.PartitionSize = 0x1400;
      Put(path, c, MEDIA_DEVICE_PATH, MEDIA_CDROM_DP);
      break;
    }
    case BootDeviceKind::kPxeIpv4: {
      // The NIC function is index & 7, and the MAC comes from the index; only the remote address
      // and protocol of the IPv4 node are set, and the rest stays zero.
      Pci(path, 0x19, static_cast<uint8_t>(index & 7));
      MacNode(path, index);
      IPv4_DEVICE_PATH n{};
      const uint8_t remote[4] = {192, 168, 1, 10};
      std::memcpy(n.RemoteIpAddress.Addr, remote, 4);
      n.Protocol = 17;  // UDP: TFTP
      Put(path, n, MESSAGING_DEVICE_PATH, MSG_IPv4_DP);
      break;
    }
    case BootDeviceKind::kPxeIpv6: {
      Pci(path, 0x19, static_cast<uint8_t>(index & 7));
      MacNode(path, index);
      IPv6_DEVICE_PATH n{};
      const uint8_t remote[16] = {0x20, 0x01, 0x0D, 0xB8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10};
      std::memcpy(n.RemoteIpAddress.Addr, remote, 16);
      n.Protocol = 17;
      n.PrefixLength = 64;
      Put(path, n, MESSAGING_DEVICE_PATH, MSG_IPv6_DP);
      break;
    }
  }
  // The end node is its type, its subtype and a 16-bit little-endian length of 4, which is the
  // header alone.
  path.insert(path.end(), {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
  return path;
}

std::string BootDevicePathText(const uint8_t *p, size_t size) {
  std::string out;
  // Walks node by node while a full header remains; a path that runs out without an end node gets
  // "(no end node)" after the text.
  for (size_t at = 0; at + 4 <= size;) {
    const uint8_t type = p[at], sub = p[at + 1];
    const size_t length = p[at + 2] | (p[at + 3] << 8);
    // Both end types are accepted, and a path that is only an end node reads "End".
    if ((type == END_DEVICE_PATH_TYPE || type == END_DEVICE_PATH_TYPE_ALT) && sub == END_ENTIRE_DEVICE_PATH_SUBTYPE) {
      return out.empty() ? "End" : out;
    }
    if (!out.empty()) out += "/";
    // A length under 4 would keep the walk from moving on, and one past size would read outside
    // the buffer, so the text stops here and shows the length.
    if (length < 4 || at + length > size) {
      out += "(node length " + std::to_string(length) + ")";
      return out;
    }
    const uint8_t *n = p + at;
    // Each known node must also be at least as long as its struct before it is read; a shorter one
    // falls through to Node(type,sub).
    if (type == ACPI_DEVICE_PATH && sub == ACPI_DP && length >= sizeof(ACPI_HID_DEVICE_PATH)) {
      auto a = Read<ACPI_HID_DEVICE_PATH>(n);
      out +=
          a.HID == EISA_PNP_ID(0x0A03) ? "PciRoot(" + HexValue(a.UID) + ")" : "Acpi(" + HexValue(a.HID) + "," + HexValue(a.UID) + ")";
    } else if (type == HARDWARE_DEVICE_PATH && sub == HW_PCI_DP && length >= sizeof(PCI_DEVICE_PATH)) {
      // Bytes 4 and 5 are the node's function and device; the device is printed first, as in
      // Pci(0x1F,0x2).
      out += "Pci(" + HexValue(n[5]) + "," + HexValue(n[4]) + ")";
    } else if (type == MESSAGING_DEVICE_PATH && sub == MSG_SATA_DP && length >= sizeof(SATA_DEVICE_PATH)) {
      auto s = Read<SATA_DEVICE_PATH>(n);
      out += "Sata(" + HexValue(s.HBAPortNumber) + "," + HexValue(s.PortMultiplierPortNumber) + "," + HexValue(s.Lun) + ")";
    } else if (type == MESSAGING_DEVICE_PATH && sub == MSG_NVME_NAMESPACE_DP &&
               length >= sizeof(NVME_NAMESPACE_DEVICE_PATH)) {
      auto v = Read<NVME_NAMESPACE_DEVICE_PATH>(n);
      out += "NVMe(" + HexValue(v.NamespaceId) + ")";
    } else if (type == MESSAGING_DEVICE_PATH && sub == MSG_USB_DP && length >= sizeof(USB_DEVICE_PATH)) {
      // Byte 4 is the parent port and byte 5 is the interface.
      out += "USB(" + HexValue(n[4]) + "," + HexValue(n[5]) + ")";
    } else if (type == MESSAGING_DEVICE_PATH && sub == MSG_MAC_ADDR_DP && length >= sizeof(MAC_ADDR_DEVICE_PATH)) {
      char b[32];
      std::snprintf(b, sizeof(b), "%02X%02X%02X%02X%02X%02X", n[4], n[5], n[6], n[7], n[8], n[9]);
      out += std::string("MAC(") + b + ")";
    } else if (type == MESSAGING_DEVICE_PATH && sub == MSG_IPv4_DP && length >= sizeof(IPv4_DEVICE_PATH)) {
      char b[32];
      // Bytes 8-11 come after the local address, so this prints the remote address.
      std::snprintf(b, sizeof(b), "%u.%u.%u.%u", n[8], n[9], n[10], n[11]);
      out += std::string("IPv4(") + b + ")";
    } else if (type == MESSAGING_DEVICE_PATH && sub == MSG_IPv6_DP && length >= sizeof(IPv6_DEVICE_PATH)) {
      out += "IPv6(...)";
    } else if (type == MEDIA_DEVICE_PATH && sub == MEDIA_HARDDRIVE_DP && length >= sizeof(HARDDRIVE_DEVICE_PATH)) {
      auto h = Read<HARDDRIVE_DEVICE_PATH>(n);
      // Shows only the partition number and GPT or MBR, taken from the signature type, such as
      // HD(2,GPT).
      out += "HD(" + std::to_string(h.PartitionNumber) + (h.SignatureType == SIGNATURE_TYPE_GUID ? ",GPT)" : ",MBR)");
    } else if (type == MEDIA_DEVICE_PATH && sub == MEDIA_CDROM_DP && length >= sizeof(CDROM_DEVICE_PATH)) {
      auto c = Read<CDROM_DEVICE_PATH>(n);
      out += "CDROM(" + HexValue(c.BootEntry) + ")";
    } else if (type == MEDIA_DEVICE_PATH && sub == MEDIA_FILEPATH_DP) {
      std::u16string name;
      // Reads little-endian UTF-16 units after the header, up to the node's length or the first
      // NUL.
      for (size_t i = 4; i + 1 < length; i += 2) {
        char16_t c = static_cast<char16_t>(n[i] | (n[i + 1] << 8));
        if (c == 0) break;
        name.push_back(c);
      }
      out += Utf8(name);
    } else {
      out += "Node(" + std::to_string(type) + "," + std::to_string(sub) + ")";
    }
    // Moves on by the node's length, which the check above keeps at 4 or more.
    at += length;
  }
  return out + "(no end node)";
}

// index only shapes the device path; name is the key that Find uses.
BootDevices::Device &BootDevices::Add(DxeBoot &boot, const std::string &name, BootDeviceKind kind, unsigned index,
                                      bool with_file_system) {
  auto d = std::make_unique<Device>();
  d->name = name;
  d->kind = kind;
  d->path = BootDevicePath(kind, index);
  return Install(boot, std::move(d), with_file_system);
}

BootDevices::Device &BootDevices::AddRaw(DxeBoot &boot, const std::string &name, std::vector<uint8_t> path,
                                         bool with_file_system) {
  auto d = std::make_unique<Device>();
  d->name = name;
  // Raw devices are all marked kSataPartition, whatever their bytes say.
  d->kind = BootDeviceKind::kSataPartition;
  d->path = std::move(path);
  return Install(boot, std::move(d), with_file_system);
}

// Each device sits on the heap, so its path bytes, registered as the device-path interface, and
// its file system's protocol keep their addresses as devices_ grows.
BootDevices::Device &BootDevices::Install(DxeBoot &boot, std::unique_ptr<Device> d, bool with_file_system) {
  d->handle = boot.NewHandle(kDevicePathGuid, d->path.data());
  if (with_file_system) {
    d->file_system = std::make_unique<SimFileSystem>();
    EFI_HANDLE h = d->handle;
    boot.InstallProtocol(&h, kSimpleFileSystemGuid, d->file_system->Protocol());
  }
  devices_.push_back(std::move(d));
  return *devices_.back();
}

// Searches in order, so when names repeat, the device added first is found.
BootDevices::Device *BootDevices::Find(const std::string &name) {
  for (auto &d : devices_) {
    if (d->name == name) return d.get();
  }
  return nullptr;
}

// Gives nullptr for a handle that is not one of these devices.
BootDevices::Device *BootDevices::FindByHandle(EFI_HANDLE handle) {
  for (auto &d : devices_) {
    if (d->handle == handle) return d.get();
  }
  return nullptr;
}

}  // namespace sim
