// MeInterfacePei: the HECI message transport, the ME service and platform records and the ME
// device control. Declarations shared by the module's files and its tests.
#pragma once

#include "ppi/me_interface.h"

// Host buffer depths this transport handles: a full fragment of 128 slots is the 512-byte fragment
// area, and below 2 slots no body byte fits.
#define HECI_MIN_DEPTH 2u
#define HECI_MAX_DEPTH 128u
#define HECI_FRAGMENT_BYTES 512u

// Wait lengths in HPET ticks.
#define ME_WAIT_READY (1u * ME_TIMEOUT_UNIT)
#define ME_WAIT_DRAIN (2u * ME_TIMEOUT_UNIT)
#define ME_WAIT_REPLY (5u * ME_TIMEOUT_UNIT)
#define ME_WAIT_BODY (1u * ME_TIMEOUT_UNIT)

// ---- The records as installed ----------------------------------------------------------------
extern ME_HOST_INTERFACE_PPI mMeHostInterfacePpi;
extern ME_PLATFORM_OPS mMePlatformOps;
extern ME_INTERFACE_READY_PPI mMeInterfaceReadyPpi;

extern "C" EFI_STATUS EFIAPI MeInterfacePeiEntry(VOID *FfsHeader, CONST EFI_PEI_SERVICES **PeiServices);

// ---- Platform operations (ME_PLATFORM_OPS) ---------------------------------------------------
EFI_STATUS EFIAPI HeciGetBar(UINT32 *Bar);
EFI_STATUS EFIAPI MeGetFirmwareStatus(UINT32 *Status);
EFI_STATUS EFIAPI HpetStartTimer(UINT32 *Saved);
EFI_STATUS EFIAPI HpetStopTimer(UINT32 *Saved);
UINT32 EFIAPI HpetSetDeadline(UINT32 *Start, UINT32 *End, UINT32 Ticks);
BOOLEAN EFIAPI HpetDeadlinePassed(UINT32 Start, UINT32 End);
EFI_STATUS EFIAPI MePlatformReserved(VOID);
EFI_STATUS EFIAPI MeDeviceControl(ME_PLATFORM_OPS *This, UINT32 Code, VOID *Data);

// ---- Service operations (ME_HOST_INTERFACE_PPI) ----------------------------------------------
EFI_STATUS EFIAPI HeciInitialize(ME_HOST_INTERFACE_PPI *This);
EFI_STATUS EFIAPI HeciServiceGetFirmwareStatus(UINT32 *Status);
EFI_STATUS EFIAPI HeciEnsureReady(ME_HOST_INTERFACE_PPI *This);
EFI_STATUS EFIAPI HeciSendAndReceive(ME_HOST_INTERFACE_PPI *This, VOID *Message, UINT32 *Length);
EFI_STATUS EFIAPI HeciSend(ME_HOST_INTERFACE_PPI *This, VOID *Message);
EFI_STATUS EFIAPI HeciReceive(ME_HOST_INTERFACE_PPI *This, VOID *Message, UINT32 *Length);

// ---- Internal fragment operations --------------------------------------------------------------
// Writes one fragment: Packet[0] is the header, the body words follow.
EFI_STATUS HeciWritePacket(ME_PLATFORM_OPS *Platform, UINT32 Bar, UINT32 *Packet);
// Reads one fragment into Packet; *Size is the room in bytes (header included) on entry and the
// bytes stored on return (0 on failure).
EFI_STATUS HeciReadPacket(ME_PLATFORM_OPS *Platform, UINT32 Bar, UINT32 *Packet, UINT32 *Size);
