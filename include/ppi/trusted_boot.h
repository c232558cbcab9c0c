// TRUSTED_BOOT_PPI: the one service of TrustedBootPei. A platform module calls RunTrustedBoot once
// per boot, after TPM_POLICY_PPI, TPM_DEVICE_PPI and TCG_SERVICE_PPI are installed.
#pragma once

#include "efi/pei.h"

#define TRUSTED_BOOT_PPI_GUID \
  { 0xC1E6791D, 0xF35B, 0x43EF, { 0x92, 0x0A, 0xBE, 0x06, 0xBA, 0x7F, 0x86, 0xA1 } }

// Carries out a pending physical-presence request (and then resets the machine: no return), or
// creates the PEI event log and measures the firmware regions into it.
typedef EFI_STATUS(EFIAPI *TRUSTED_BOOT_RUN)(CONST EFI_PEI_SERVICES **PeiServices);

typedef struct {
  TRUSTED_BOOT_RUN RunTrustedBoot;
} TRUSTED_BOOT_PPI;
