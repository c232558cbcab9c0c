// SmmCallDispatcher: a Framework SMM driver that lets code outside SMM call the operations of
// UCAL_SERVICE_PROTOCOL through software SMI 0x9B with a "ucal" call buffer, and publishes the
// service's interface in the boot-services protocol database.
#pragma once

#include "efi/smm.h"
#include "protocol/ucal_service.h"

// The image entry point: both copies (outside SMM, then inside SMRAM) start here.
extern "C" EFI_STATUS EFIAPI SmmCallDispatcherEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

// The in-SMM start-up: finds the service in the SMM protocol database, learns where SMRAM lies,
// registers UcalSmiHandler for software SMI 0x9B and installs the service's interface (NULL when
// it was not found) in the boot-services database. Returns the status of the first failing step;
// EFI_DEVICE_ERROR when only the installation failed. An SMRAM map that cannot be learned (no SMM
// access protocol, a failing GetCapabilities, more than UCAL_SMRAM_REGIONS_MAX regions) does not
// end start-up: mSmramRegions stays 0 and every call is refused.
EFI_STATUS UcalSmmEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

// The software-SMI callback: reads the raising processor's EAX and EDI from its save state,
// dispatches the call and reports the status in that processor's carry flag. Both arguments are
// ignored. Does nothing once disabled, before the service is known, or without SMI_TRIGGER_RECORD.
VOID EFIAPI UcalSmiHandler(EFI_HANDLE DispatchHandle, EFI_SMM_SW_DISPATCH_CONTEXT *DispatchContext);

// Decodes and forwards one call: Edi is the call buffer's physical address, AH of Eax the command.
// A buffer that reaches into SMRAM or past 4 GiB is refused with EFI_INVALID_PARAMETER and nothing
// is read or written; otherwise the status is also stored at buffer offset 0x40.
EFI_STATUS UcalDispatch(UINT32 Eax, UINT32 Edi);

// The most SMRAM regions the buffer check holds. The map lives in the image's own data, in SMRAM:
// boot-services pool lies outside SMRAM and goes back to the operating system, which could then
// rewrite the map, and SMM pool is no service this driver relies on. A platform describes its
// SMRAM in a few regions (TSEG, the legacy segments, a split per socket); 64 descriptors (2 KiB)
// hold that many times over. A platform that describes more is refused: start-up succeeds and
// every call is refused, since the regions past the limit could not be checked.
#define UCAL_SMRAM_REGIONS_MAX 64

// Module state, in SMRAM in the copy that runs there. Tests reset it between cases.
extern UCAL_SERVICE_PROTOCOL *mUcalService;  // NULL until found
extern BOOLEAN mDispatcherEnabled;           // TRUE at load; command 15 clears it for the boot
extern UINT32 mCallerEax;                    // the current call's registers, from the save state
extern UINT32 mCallerEdi;
extern EFI_SMRAM_DESCRIPTOR mSmramMap[UCAL_SMRAM_REGIONS_MAX];  // learned at start-up
extern UINTN mSmramRegions;                                     // 0: unknown, every buffer refused
