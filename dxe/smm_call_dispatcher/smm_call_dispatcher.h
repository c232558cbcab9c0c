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
// EFI_DEVICE_ERROR when only the installation failed.
EFI_STATUS UcalSmmEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

// The software-SMI callback: reads the raising processor's EAX and EDI from its save state,
// dispatches the call and reports the status in that processor's carry flag. Both arguments are
// ignored. Does nothing once disabled, before the service is known, or without SMI_TRIGGER_RECORD.
VOID EFIAPI UcalSmiHandler(EFI_HANDLE DispatchHandle, EFI_SMM_SW_DISPATCH_CONTEXT *DispatchContext);

// Decodes and forwards one call: Edi is the call buffer's physical address, AH of Eax the command.
// A buffer that reaches into SMRAM or past 4 GiB is refused with EFI_INVALID_PARAMETER and nothing
// is read or written; otherwise the status is also stored at buffer offset 0x40.
EFI_STATUS UcalDispatch(UINT32 Eax, UINT32 Edi);

// Module state, in SMRAM in the copy that runs there. Tests reset it between cases.
#define UCAL_SMRAM_REGIONS_MAX 8
extern UCAL_SERVICE_PROTOCOL *mUcalService;  // NULL until found
extern BOOLEAN mDispatcherEnabled;           // TRUE at load; command 15 clears it for the boot
extern UINT32 mCallerEax;                    // the current call's registers, from the save state
extern UINT32 mCallerEdi;
extern EFI_SMRAM_DESCRIPTOR mSmramMap[UCAL_SMRAM_REGIONS_MAX];  // learned at start-up
extern UINTN mSmramRegions;                                     // 0: unknown, every buffer refused
