// PhysicalPresencePei: asserts or locks TPM physical presence for the boot, leaves the boot mode
// and the TPM's permanent flags in HOBs, measures the two fixed flash ranges into PCR 0 and reports
// an unreadable "MonotonicCounter". The work happens when the platform calls TCG_PLATFORM_PPI.
#pragma once

#include "guid/tpm_state_hobs.h"
#include "ppi/tcg_platform.h"
#include "tcg_pei_lib.h"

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

// The TPM's disable/ownership/deactivated state as a permanent-flags response, into *State (out):
// from the vendor state query on the hw::kTpmVendorStatePart part, otherwise from GetCapability
// (uncached).
VOID ReadTpmState(CONST EFI_PEI_SERVICES **PeiServices, TPM_FLAGS_RESPONSE *State);

// TPM_ORD_VendorStateQuery in a session of its own, mapped into *State (out): all zero but for the
// returnCode bytes as sent when the TPM refuses, or the three state flags when it answers; all zero
// without the services or when Init fails.
VOID VendorStateQuery(CONST EFI_PEI_SERVICES **PeiServices, TPM_FLAGS_RESPONSE *State);

// TPM_ORD_ContinueSelfTest in a session of its own. EFI_NOT_FOUND without the services, Init's or
// Close's error, EFI_DEVICE_ERROR when the TPM refuses (or does not answer) it.
EFI_STATUS SendContinueSelfTest(CONST EFI_PEI_SERVICES **PeiServices);

// Extends PCR 0 with the two flash ranges of hw/flash.h through the TCG service (in), in order;
// the second call's status (EFI_NOT_FOUND for a range that cannot be addressed).
EFI_STATUS MeasureFlashRanges(CONST EFI_PEI_SERVICES **PeiServices, TCG_SERVICE_PPI *TcgService);
