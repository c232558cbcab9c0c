// TpmPolicyPei: publishes the platform's TPM policy record through TPM_POLICY_PPI.
#pragma once

#include "ppi/tpm_policy.h"

extern "C" EFI_STATUS EFIAPI TpmPolicyPeiEntry(EFI_PEI_FILE_HANDLE FileHandle, CONST EFI_PEI_SERVICES **PeiServices);

EFI_STATUS EFIAPI GetPolicy(CONST EFI_PEI_SERVICES **PeiServices, TPM_POLICY_RECORD *Record);
