// PhysicalPresencePei: asserts or locks TPM physical presence for the boot, leaves the boot mode
// and the TPM's permanent flags in HOBs, measures the two fixed flash ranges into PCR 0 and reports
// an unreadable "MonotonicCounter". The work happens when the platform calls TCG_PLATFORM_PPI.
#pragma once

#include "guid/tpm_state_hobs.h"
#include "ppi/tcg_platform.h"
#include "tcg_pei_lib.h"

// The vendor identifier of the TPM, low half of the TIS DID_VID register of locality 0.
#define TIS_DID_VID_ADDRESS 0xFED40F00u
// A part that reports its enable/activation/ownership state through a vendor-defined ordinal.
#define TIS_VID_VENDOR_STATE_PART 0x1050
// A part that gets TPM_ORD_ContinueSelfTest before physical presence is asserted.
#define TIS_VID_SELF_TEST_PART 0x15D1
// The vendor-defined state query and the bytes of its response the module reads.
#define TPM_ORD_VENDOR_STATE_QUERY 0x20000021u
#define VENDOR_STATE_DISABLED_BYTE 10
#define VENDOR_STATE_DEACTIVATED_BYTE 11
#define VENDOR_STATE_OWNED_BYTE 13

// The flash ranges measured into PCR 0, in order.
#define FLASH_RANGE1_BASE 0xFFEE0000u
#define FLASH_RANGE1_LENGTH 0x80000u
#define FLASH_RANGE2_BASE 0xFF580000u
#define FLASH_RANGE2_LENGTH 0x880000u

extern "C" EFI_STATUS EFIAPI PhysicalPresencePeiEntry(EFI_PEI_FILE_HANDLE FileHandle,
                                                      CONST EFI_PEI_SERVICES **PeiServices);

// TCG_PLATFORM_PPI members.
EFI_STATUS EFIAPI AssertPhysicalPresence(CONST EFI_PEI_SERVICES **PeiServices);
EFI_STATUS EFIAPI RecordTpmStateAndMeasure(CONST EFI_PEI_SERVICES **PeiServices);
EFI_STATUS EFIAPI CheckMonotonicCounter(CONST EFI_PEI_SERVICES **PeiServices);

// TRUE when physical presence is to be locked for the rest of the boot: no request is pending,
// nothing keeps presence open and the TPM is in the state the policy wants (or the policy locks
// regardless).
BOOLEAN ShouldLockPresence(CONST EFI_PEI_SERVICES **PeiServices);

// The TPM's disable/ownership/deactivated state as a permanent-flags response: from the vendor
// query on a TIS_VID_VENDOR_STATE_PART, otherwise from GetCapability (uncached).
VOID ReadTpmState(CONST EFI_PEI_SERVICES **PeiServices, TPM_FLAGS_RESPONSE *State);
VOID VendorStateQuery(CONST EFI_PEI_SERVICES **PeiServices, TPM_FLAGS_RESPONSE *State);

// TPM_ORD_ContinueSelfTest bracketed by Init and Close; EFI_DEVICE_ERROR when the TPM refuses it.
EFI_STATUS SendContinueSelfTest(CONST EFI_PEI_SERVICES **PeiServices);

// Extends PCR 0 with the two flash ranges through the TCG service; the second call's status.
EFI_STATUS MeasureFlashRanges(CONST EFI_PEI_SERVICES **PeiServices, TCG_SERVICE_PPI *TcgService);
