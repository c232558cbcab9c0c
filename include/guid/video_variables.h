// The variables of the video inventory: what VideoInventoryDxe publishes, what it reads, and the
// bytes of "Setup" it uses.
#pragma once

#include "guid/variables.h"

// Under EFI_GLOBAL_VARIABLE_GUID: the inventory (volatile, rebuilt every boot) and the primary
// controller's device path as other components set it.
#define VGA_DEVICE_COUNT_VARIABLE_NAME u"VgaDeviceCount"  // UINT64 record count
#define VGA_DEVICE_INFO_VARIABLE_NAME u"VgaDeviceInfo"    // VGA_DEVICE_INFO[VGA_INVENTORY_MAX_RECORDS]
#define PRIMARY_VGA_DEVICE_PATH_VARIABLE_NAME u"PrimaryVgaDevicePath"
#define VGA_INVENTORY_VARIABLE_ATTRIBUTES 0x6  // boot-service and runtime access

// The slot bus ranges and onboard device locations: 13 UINT64, non-volatile.
#define SYS_BUSES_VARIABLE_GUID                                                    \
  {                                                                                \
    0x55E6FC89, 0x3E74, 0x4076, { 0x98, 0xC2, 0xD4, 0xE9, 0x13, 0xC4, 0xE8, 0x10 } \
  }
#define SYS_BUSES_VARIABLE_NAME u"SysBuses"
#define SYS_BUSES_VARIABLE_ATTRIBUTES 0x7  // non-volatile, boot-service and runtime access
#define SYS_BUSES_ENTRIES 13
#define SYS_BUSES_SLOT_ENTRIES 7  // entries 0-6: slots 1-7, secondary bus << 8 | subordinate bus

#define SETUP_VARIABLE_NAME u"Setup"
#define SETUP_SLOT1_BRIDGE_OFFSET 301  // non-zero: bus 0 / device 1 / function 0 leads to slot 1
#define SETUP_VGA_COUNT_OFFSET 336     // number of video controllers
