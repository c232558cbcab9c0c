// MeInterfacePei: the HECI message transport, the ME service and platform records and the ME
// device control. Declarations shared by the module's files and its tests.
#pragma once

#include "ppi/me_interface.h"

// ---- Fixed platform addresses ----------------------------------------------------------------
// HECI: PCI bus 0, device 22, function 0 in the memory-mapped configuration window.
#define HECI_PCI_CONFIG_BASE 0xF00B0000u
#define HECI_PCI_ID (HECI_PCI_CONFIG_BASE + 0x00)
#define HECI_PCI_COMMAND (HECI_PCI_CONFIG_BASE + 0x04)  // 16-bit
#define HECI_PCI_BAR0 (HECI_PCI_CONFIG_BASE + 0x10)
#define HECI_PCI_HFS (HECI_PCI_CONFIG_BASE + 0x40)      // ME firmware status
#define PCI_COMMAND_MEMORY_SPACE 0x0002u
#define PCI_COMMAND_BUS_MASTER 0x0004u

// HECI registers, relative to the BAR.
#define H_CB_WW 0x00u    // host circular buffer write window
#define H_CSR 0x04u      // host control/status
#define ME_CB_RW 0x08u   // ME circular buffer read window
#define ME_CSR_HA 0x0Cu  // ME control/status (read-only to the host)

// Bits of H_CSR and ME_CSR_HA (same layout).
#define CSR_IE 0x01u
#define CSR_IS 0x02u   // H_IS: write 1 to clear
#define CSR_IG 0x04u   // H_IG: signals the ME
#define CSR_RDY 0x08u
#define CSR_RST 0x10u
#define CSR_READ_POINTER(Csr) (((Csr) >> 8) & 0xFFu)
#define CSR_WRITE_POINTER(Csr) (((Csr) >> 16) & 0xFFu)
#define CSR_DEPTH(Csr) (((Csr) >> 24) & 0xFFu)
// Filled slots of a circular buffer: the free-running 8-bit pointers' difference.
#define CSR_FILLED(Csr) ((CSR_WRITE_POINTER(Csr) - CSR_READ_POINTER(Csr)) & 0xFFu)

// HPET.
#define HPET_GENERAL_CONFIG 0xFED00010u
#define HPET_ENABLE_CNF 0x01u
#define HPET_LEG_RT_CNF 0x02u
#define HPET_MAIN_COUNTER 0xFED000F0u  // low half

// Chipset registers in the root-complex register block.
#define RCRB_HPET_DECODE 0xFED1F404u
#define HPET_DECODE_ENABLE 0x80u
#define HPET_DECODE_SELECT_MASK 0x03u
#define RCRB_FD2 0xFED1F428u
#define RCRB_FDOC 0xFED1F8B0u
#define RCRB_FDOD 0xFED1F8B4u
#define FDOC_PCH_STRAP_10 0x4028u  // section 4 (PCH soft straps), dword 10
#define PCH_STRAP_10_ME_DISABLE 0x80u

// POST code written when the ME leaves a fragment in the host buffer.
#define ME_POST_CODE_PORT 0x84u
#define ME_POST_CODE_NOT_DRAINED 0x76u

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
