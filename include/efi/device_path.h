// Device paths as UEFI 2.10, 10 ("Device Path Protocol") defines them: the generic
// node header, the node types and sub-types the platform builds or reads, and the fixed layouts of
// those nodes. Nodes are packed byte streams with no alignment, so every structure here is packed
// and the node Length is kept as two bytes, read and written through the helpers below.
#pragma once

#include "efi/types.h"

#ifndef EFI_DEVICE_PATH_PROTOCOL_GUID
#define EFI_DEVICE_PATH_PROTOCOL_GUID \
  { 0x09576E91, 0x6D3F, 0x11D2, { 0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B } }
#endif

#pragma pack(push, 1)

// Generic node header; also the protocol interface itself (a path is a pointer to its first node).
typedef struct {
  UINT8 Type;
  UINT8 SubType;
  UINT8 Length[2];  // little-endian size of the whole node including this header
} EFI_DEVICE_PATH_PROTOCOL;
static_assert(sizeof(EFI_DEVICE_PATH_PROTOCOL) == 4, "device path node header is 4 bytes");

// Node types.
#define HARDWARE_DEVICE_PATH 0x01
#define ACPI_DEVICE_PATH 0x02
#define MESSAGING_DEVICE_PATH 0x03
#define MEDIA_DEVICE_PATH 0x04
#define BBS_DEVICE_PATH 0x05
#define END_DEVICE_PATH_TYPE 0x7F
// Older producers end paths with type 0xFF; readers accept both.
#define END_DEVICE_PATH_TYPE_ALT 0xFF

// End node sub-types.
#define END_ENTIRE_DEVICE_PATH_SUBTYPE 0xFF
#define END_INSTANCE_DEVICE_PATH_SUBTYPE 0x01
#define END_DEVICE_PATH_LENGTH 4

// Hardware sub-types.
#define HW_PCI_DP 0x01
#define HW_PCCARD_DP 0x02
#define HW_MEMMAP_DP 0x03
#define HW_VENDOR_DP 0x04
#define HW_CONTROLLER_DP 0x05

// ACPI sub-types.
#define ACPI_DP 0x01
#define ACPI_EXTENDED_DP 0x02
#define ACPI_ADR_DP 0x03

// Messaging sub-types.
#define MSG_ATAPI_DP 0x01
#define MSG_SCSI_DP 0x02
#define MSG_USB_DP 0x05
#define MSG_VENDOR_DP 0x0A
#define MSG_MAC_ADDR_DP 0x0B
#define MSG_IPv4_DP 0x0C
#define MSG_IPv6_DP 0x0D
#define MSG_SATA_DP 0x12
#define MSG_NVME_NAMESPACE_DP 0x17

// Media sub-types.
#define MEDIA_HARDDRIVE_DP 0x01
#define MEDIA_CDROM_DP 0x02
#define MEDIA_VENDOR_DP 0x03
#define MEDIA_FILEPATH_DP 0x04
#define MEDIA_PROTOCOL_DP 0x05
#define MEDIA_PIWG_FW_FILE_DP 0x06
#define MEDIA_PIWG_FW_VOL_DP 0x07

// BBS 1.01 (legacy boot device) sub-type.
#define BBS_BBS_DP 0x01

typedef struct {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT8 Function;
  UINT8 Device;
} PCI_DEVICE_PATH;
static_assert(sizeof(PCI_DEVICE_PATH) == 6, "PCI node is 6 bytes");
static_assert(__builtin_offsetof(PCI_DEVICE_PATH, Device) == 5, "PCI device number at byte 5");

typedef struct {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 ControllerNumber;
} CONTROLLER_DEVICE_PATH;
static_assert(sizeof(CONTROLLER_DEVICE_PATH) == 8, "controller node is 8 bytes");

typedef struct {
  EFI_DEVICE_PATH_PROTOCOL Header;
  EFI_GUID Guid;  // followed by vendor-defined data up to the node length
} VENDOR_DEVICE_PATH;
static_assert(sizeof(VENDOR_DEVICE_PATH) == 20, "vendor node is 20 bytes before its data");

typedef struct {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 HID;
  UINT32 UID;
} ACPI_HID_DEVICE_PATH;
static_assert(sizeof(ACPI_HID_DEVICE_PATH) == 12, "ACPI node is 12 bytes");

typedef struct {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 ADR;  // further _ADR values may follow up to the node length
} ACPI_ADR_DEVICE_PATH;
static_assert(sizeof(ACPI_ADR_DEVICE_PATH) == 8, "ACPI _ADR node is 8 bytes");

// Compressed EISA identifier of an ACPI node's HID: "PNP" vendor code with a product number.
#define EISA_PNP_ID(Id) ((UINT32)(((Id) << 16) | 0x41D0))

typedef struct {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT8 PrimarySecondary;
  UINT8 SlaveMaster;
  UINT16 Lun;
} ATAPI_DEVICE_PATH;
static_assert(sizeof(ATAPI_DEVICE_PATH) == 8, "ATAPI node is 8 bytes");

typedef struct {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT16 Pun;
  UINT16 Lun;
} SCSI_DEVICE_PATH;
static_assert(sizeof(SCSI_DEVICE_PATH) == 8, "SCSI node is 8 bytes");

typedef struct {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT8 ParentPortNumber;
  UINT8 InterfaceNumber;
} USB_DEVICE_PATH;
static_assert(sizeof(USB_DEVICE_PATH) == 6, "USB node is 6 bytes");

typedef struct {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT16 HBAPortNumber;
  UINT16 PortMultiplierPortNumber;  // 0xFFFF when the device is connected directly
  UINT16 Lun;
} SATA_DEVICE_PATH;
static_assert(sizeof(SATA_DEVICE_PATH) == 10, "SATA node is 10 bytes");
static_assert(__builtin_offsetof(SATA_DEVICE_PATH, Lun) == 8, "SATA LUN at byte 8");

typedef struct {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 NamespaceId;
  UINT64 NamespaceUuid;  // IEEE EUI-64
} NVME_NAMESPACE_DEVICE_PATH;
static_assert(sizeof(NVME_NAMESPACE_DEVICE_PATH) == 16, "NVMe namespace node is 16 bytes");
static_assert(__builtin_offsetof(NVME_NAMESPACE_DEVICE_PATH, NamespaceUuid) == 8, "EUI-64 at byte 8");

// Network nodes (UEFI 2.10, 10.3.4.11 to 10.3.4.13). Addresses are in network byte order.
typedef struct {
  UINT8 Addr[4];
} EFI_IPv4_ADDRESS;
typedef struct {
  UINT8 Addr[16];
} EFI_IPv6_ADDRESS;
typedef struct {
  UINT8 Addr[32];
} EFI_MAC_ADDRESS;

typedef struct {
  EFI_DEVICE_PATH_PROTOCOL Header;
  EFI_MAC_ADDRESS MacAddress;  // padded with zeros past the interface's address length
  UINT8 IfType;                // network interface type (1: Ethernet)
} MAC_ADDR_DEVICE_PATH;
static_assert(sizeof(MAC_ADDR_DEVICE_PATH) == 37, "MAC address node is 37 bytes");

typedef struct {
  EFI_DEVICE_PATH_PROTOCOL Header;
  EFI_IPv4_ADDRESS LocalIpAddress;
  EFI_IPv4_ADDRESS RemoteIpAddress;
  UINT16 LocalPort;
  UINT16 RemotePort;
  UINT16 Protocol;
  BOOLEAN StaticIpAddress;
  EFI_IPv4_ADDRESS GatewayIpAddress;
  EFI_IPv4_ADDRESS SubnetMask;
} IPv4_DEVICE_PATH;
static_assert(sizeof(IPv4_DEVICE_PATH) == 27, "IPv4 node is 27 bytes");
static_assert(__builtin_offsetof(IPv4_DEVICE_PATH, GatewayIpAddress) == 19, "gateway at byte 19");

typedef struct {
  EFI_DEVICE_PATH_PROTOCOL Header;
  EFI_IPv6_ADDRESS LocalIpAddress;
  EFI_IPv6_ADDRESS RemoteIpAddress;
  UINT16 LocalPort;
  UINT16 RemotePort;
  UINT16 Protocol;
  UINT8 IpAddressOrigin;
  UINT8 PrefixLength;
  EFI_IPv6_ADDRESS GatewayIpAddress;
} IPv6_DEVICE_PATH;
static_assert(sizeof(IPv6_DEVICE_PATH) == 60, "IPv6 node is 60 bytes");
static_assert(__builtin_offsetof(IPv6_DEVICE_PATH, GatewayIpAddress) == 44, "gateway at byte 44");

// Hard drive partition node.
#define MBR_TYPE_PCAT 0x01
#define MBR_TYPE_EFI_PARTITION_TABLE_HEADER 0x02
#define NO_DISK_SIGNATURE 0x00
#define SIGNATURE_TYPE_MBR 0x01
#define SIGNATURE_TYPE_GUID 0x02

typedef struct {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 PartitionNumber;
  UINT64 PartitionStart;  // in logical blocks
  UINT64 PartitionSize;   // in logical blocks
  UINT8 Signature[16];
  UINT8 MBRType;
  UINT8 SignatureType;
} HARDDRIVE_DEVICE_PATH;
static_assert(sizeof(HARDDRIVE_DEVICE_PATH) == 42, "hard drive node is 42 bytes");
static_assert(__builtin_offsetof(HARDDRIVE_DEVICE_PATH, PartitionStart) == 8, "partition start at byte 8");
static_assert(__builtin_offsetof(HARDDRIVE_DEVICE_PATH, Signature) == 24, "signature at byte 24");
static_assert(__builtin_offsetof(HARDDRIVE_DEVICE_PATH, MBRType) == 40, "MBR type at byte 40");

typedef struct {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 BootEntry;
  UINT64 PartitionStart;
  UINT64 PartitionSize;
} CDROM_DEVICE_PATH;
static_assert(sizeof(CDROM_DEVICE_PATH) == 24, "CD-ROM node is 24 bytes");

// File path node: a NUL-terminated CHAR16 path fills the node after the header.
typedef struct {
  EFI_DEVICE_PATH_PROTOCOL Header;
  CHAR16 PathName[1];
} FILEPATH_DEVICE_PATH;
static_assert(__builtin_offsetof(FILEPATH_DEVICE_PATH, PathName) == 4, "path name follows the header");
#define SIZE_OF_FILEPATH_DEVICE_PATH 4

typedef struct {
  EFI_DEVICE_PATH_PROTOCOL Header;
  EFI_GUID Protocol;
} MEDIA_PROTOCOL_DEVICE_PATH;
static_assert(sizeof(MEDIA_PROTOCOL_DEVICE_PATH) == 20, "media protocol node is 20 bytes");

// Firmware file and firmware volume nodes (PI 1.7, volume 2).
typedef struct {
  EFI_DEVICE_PATH_PROTOCOL Header;
  EFI_GUID FvFileName;
} MEDIA_FW_VOL_FILEPATH_DEVICE_PATH;
static_assert(sizeof(MEDIA_FW_VOL_FILEPATH_DEVICE_PATH) == 20, "firmware file node is 20 bytes");

typedef struct {
  EFI_DEVICE_PATH_PROTOCOL Header;
  EFI_GUID FvName;
} MEDIA_FW_VOL_DEVICE_PATH;
static_assert(sizeof(MEDIA_FW_VOL_DEVICE_PATH) == 20, "firmware volume node is 20 bytes");

typedef struct {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT16 DeviceType;
  UINT16 StatusFlag;
  CHAR8 String[1];  // NUL-terminated description
} BBS_BBS_DEVICE_PATH;
static_assert(__builtin_offsetof(BBS_BBS_DEVICE_PATH, String) == 8, "BBS description at byte 8");

#pragma pack(pop)

// Node accessors. Nodes are unaligned, so the length is assembled from its two bytes.
static inline UINT8 DevicePathType(const EFI_DEVICE_PATH_PROTOCOL *Node) { return Node->Type; }
static inline UINT8 DevicePathSubType(const EFI_DEVICE_PATH_PROTOCOL *Node) { return Node->SubType; }
static inline UINTN DevicePathNodeLength(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  return (UINTN)Node->Length[0] | ((UINTN)Node->Length[1] << 8);
}
static inline VOID SetDevicePathNodeLength(EFI_DEVICE_PATH_PROTOCOL *Node, UINTN Length) {
  Node->Length[0] = (UINT8)Length;
  Node->Length[1] = (UINT8)(Length >> 8);
}
// The end of a whole path: type 0x7F (or 0xFF) with sub-type 0xFF. An end-of-instance node is not.
static inline BOOLEAN IsDevicePathEnd(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  return (Node->Type == END_DEVICE_PATH_TYPE || Node->Type == END_DEVICE_PATH_TYPE_ALT) &&
         Node->SubType == END_ENTIRE_DEVICE_PATH_SUBTYPE;
}
static inline EFI_DEVICE_PATH_PROTOCOL *NextDevicePathNode(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  return (EFI_DEVICE_PATH_PROTOCOL *)((const UINT8 *)Node + DevicePathNodeLength(Node));
}
