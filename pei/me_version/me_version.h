// MeVersionPei: announces the ME firmware generation (major version 7 or 8) as a PPI.
#pragma once

#include "efi/pei.h"
#include "ppi/me_version.h"

extern "C" EFI_STATUS EFIAPI MeVersionPeiEntry(VOID *FfsHeader, CONST EFI_PEI_SERVICES **PeiServices);
