// PRIMARY_VGA_PROTOCOL, through which drivers ask VideoInventoryDxe for the primary video
// controller, and VGA_DEVICE_INFO, the record of one display controller that the driver keeps,
// stores in "VgaDeviceInfo" and hands out.
#pragma once

#include "efi/device_path.h"
#include "efi/types.h"

#define PRIMARY_VGA_PROTOCOL_GUID                                                  \
  {                                                                                \
    0xF176AB7A, 0x770B, 0x4186, { 0x99, 0x86, 0x0D, 0xC1, 0xC7, 0xCD, 0x59, 0xBD } \
  }

// Stores the primary controller's handle in (*Handles)[0] and 1 in *Count. When there is no
// primary controller neither is written: a caller tells that case by its outputs being unchanged.
typedef VOID(EFIAPI *PRIMARY_VGA_GET_HANDLES)(EFI_HANDLE **Handles, UINTN *Count);
// Sets *DevicePath to the primary controller's device path inside the driver's inventory (owned by
// the driver: never freed nor changed by the caller). Not written when there is no primary controller.
typedef VOID(EFIAPI *PRIMARY_VGA_GET_DEVICE_PATH)(EFI_DEVICE_PATH_PROTOCOL **DevicePath);

typedef struct {
  PRIMARY_VGA_GET_HANDLES GetPrimaryVgaHandles;
  PRIMARY_VGA_GET_DEVICE_PATH GetPrimaryVgaDevicePath;
} PRIMARY_VGA_PROTOCOL;

#define VGA_DEVICE_PATH_FIELD_SIZE 80
#define VGA_DEVICE_PATH_COPY_MAX 76  // path bytes kept; the rest of the field is room for an end node
#define VGA_VENDOR_NAME_CHARS 32
#define VGA_INVENTORY_MAX_RECORDS 20

// One display controller, 176 bytes, little-endian; the layout is what "VgaDeviceInfo" holds.
typedef struct {
  UINT8 Slot;  // 1-7: the slot whose bus range holds Bus; 0 outside every slot
  UINT8 Reserved1[7];
  UINT64 Bus;     // from the controller's EFI_PCI_IO_PROTOCOL.GetLocation
  UINT8 Primary;  // 1 for the primary controller
  UINT8 Reserved2[7];
  union {
    EFI_HANDLE Handle;   // valid during this boot only
    UINT64 HandleField;  // keeps the field 8 bytes wide where handles are 4
  };
  CHAR16 VendorName[VGA_VENDOR_NAME_CHARS];  // NUL-terminated, zero after the NUL
  // A device path ending in an end-of-entire-device-path node, zero after it.
  UINT8 DevicePath[VGA_DEVICE_PATH_FIELD_SIZE];
} VGA_DEVICE_INFO;
static_assert(sizeof(VGA_DEVICE_INFO) == 176, "VGA_DEVICE_INFO is 176 bytes");
static_assert(__builtin_offsetof(VGA_DEVICE_INFO, Bus) == 8, "Bus at byte 8");
static_assert(__builtin_offsetof(VGA_DEVICE_INFO, Primary) == 16, "Primary at byte 16");
static_assert(__builtin_offsetof(VGA_DEVICE_INFO, Handle) == 24, "Handle at byte 24");
static_assert(__builtin_offsetof(VGA_DEVICE_INFO, VendorName) == 32, "VendorName at byte 32");
static_assert(__builtin_offsetof(VGA_DEVICE_INFO, DevicePath) == 96, "DevicePath at byte 96");
static_assert(VGA_DEVICE_PATH_COPY_MAX + END_DEVICE_PATH_LENGTH == VGA_DEVICE_PATH_FIELD_SIZE,
              "an end node fits after the longest copy");
