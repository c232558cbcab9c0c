// SMM driver start-up (Framework SMM). One driver image runs twice: the DXE foundation starts it as
// an ordinary driver, and that first copy asks the SMM base protocol to load the same file into
// SMRAM, where a second copy starts at the same entry point. StartSmmDriver takes the right road
// for the copy it runs in; the in-SMM copy receives the SMM system table and, when the SMM core
// offers one, the SMM runtime-services table as gRT.
#pragma once

#include "dxe_support_lib.h"
#include "efi/smm.h"

// Per image copy, beside the context of dxe_support_lib.h.
extern EFI_SMM_BASE_PROTOCOL *gSmmBase;  // located by every copy
extern EFI_SMM_SYSTEM_TABLE *gSmst;      // set in the in-SMM copy only
extern BOOLEAN gInSmm;                   // TRUE in the in-SMM copy once start-up reached it

// A function of the driver with the image entry-point form (called inside the image, so it keeps
// the native calling convention).
typedef EFI_STATUS (*SMM_DRIVER_ENTRY)(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

// Outside SMM: runs OutsideSmmEntry (when not NULL), then registers the image's own file with the
// SMM base and returns Register's status. Inside SMM: sets gSmst (and gRT), then returns
// InSmmEntry's status. Any failing firmware call ends start-up with its status.
EFI_STATUS StartSmmDriver(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable, SMM_DRIVER_ENTRY InSmmEntry,
                          SMM_DRIVER_ENTRY OutsideSmmEntry);

// The VendorTable of the first entry of gSmst's configuration table with this GUID, or NULL (also
// NULL before gSmst is known).
VOID *GetSmstConfigTable(CONST EFI_GUID *Guid);
