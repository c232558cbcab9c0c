// VideoInventoryDxe: the PCI bus ranges of the seven slots ("SysBuses"), the inventory of display
// controllers with the primary one ("VgaDeviceCount", "VgaDeviceInfo", "Setup" byte 336),
// PRIMARY_VGA_PROTOCOL, and the routing of legacy VGA to the socket that holds the primary
// controller. Nothing is built at load: the first protocol call builds it, once per boot.
#pragma once

#include "efi/dxe.h"
#include "guid/video_variables.h"
#include "protocol/primary_vga.h"

// ---- Slot bus ranges ---------------------------------------------------------------------------

// SysBusesTable entries past the seven slot ranges: onboard device locations as bus << 8 |
// device << 3 | function.
#define SYS_BUSES_FIXED_D25F0 7   // bus 0 / device 25 / function 0
#define SYS_BUSES_ROOT_PORT0 8    // behind bus 0 / device 28 / function 0
#define SYS_BUSES_ONBOARD_PORT 9  // behind bus 0 / device 28 / the function of token 16
#define SYS_BUSES_DEVICE1 10      // behind bus 0 / device 1 / function 0 (board variant 2)
#define SYS_BUSES_DEVICE17 11     // behind bus 0 / device 17 / function 0
#define SYS_BUSES_FIXED_D31F2 12  // bus 0 / device 31 / function 2
#define SYS_BUSES_FIXED_D25F0_VALUE 0x00C8
#define SYS_BUSES_FIXED_D31F2_VALUE 0x00FA
#define SYS_BUSES_ABSENT 0xFF00  // bus 255: the device is absent

// Module state, zero at load.
extern UINT64 mSysBusesTable[SYS_BUSES_ENTRIES];
extern BOOLEAN mSlotBusRangesDone;

// Fills mSysBusesTable from the routing slot entries, the PCI-to-PCI bridges and the onboard
// devices, and writes "SysBuses" when the stored value differs. Runs once per boot.
VOID ComputeSlotBusRanges(VOID);

// The slot 1-7 whose bus range holds Bus, or 0.
UINT8 SlotOfBus(UINT64 Bus);

// ---- Inventory -----------------------------------------------------------------------------------

extern VGA_DEVICE_INFO mVgaDeviceInfo[VGA_INVENTORY_MAX_RECORDS];
extern UINTN mVgaDeviceCount;
extern BOOLEAN mVgaInventoryDone;

// Lists the VGA controllers (class 03 00), chooses the primary one, sorts the records by slot and
// publishes them. Runs once per boot; call ComputeSlotBusRanges first.
VOID BuildVgaInventory(VOID);

// Copies a device path of PathSize bytes (as DevicePathSize counts them) into a record's 80-byte
// field: whole nodes while they fit in 76 bytes, then an end node, zero after it.
VOID CopyDevicePathField(UINT8 *Field, CONST EFI_DEVICE_PATH_PROTOCOL *Path, UINTN PathSize);

// TRUE when Size bytes at Path hold an end-of-entire-device-path node reached by whole nodes, so
// that DevicePathSize and CompareDevicePath read nothing past Size.
BOOLEAN DevicePathEndsWithin(CONST VOID *Path, UINTN Size);

// ---- Protocol and routing ------------------------------------------------------------------------

extern PRIMARY_VGA_PROTOCOL mPrimaryVgaProtocol;

// Points legacy VGA at the socket whose bus range holds Bus (0 or 1) in every present socket's uncore.
VOID RouteLegacyVga(UINT64 Bus);

extern "C" EFI_STATUS EFIAPI VideoInventoryEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
