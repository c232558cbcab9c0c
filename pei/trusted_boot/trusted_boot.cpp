// TrustedBootPei: the module entry and RunTrustedBoot, which takes one of two roads per boot:
// carry out a pending physical-presence request and reset, or create the event log and measure.
#include "trusted_boot.h"

#include "hw/cmos.h"
#include "pei_base_lib.h"
#include "tcg_pei_lib.h"

namespace {

EFI_GUID mTrustedBootPpiGuid = TRUSTED_BOOT_PPI_GUID;
EFI_GUID mTpmPolicyPpiGuid = TPM_POLICY_PPI_GUID;

TRUSTED_BOOT_PPI mTrustedBootPpi = {RunTrustedBoot};

EFI_PEI_PPI_DESCRIPTOR mTrustedBootPpiDescriptor = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                                                    &mTrustedBootPpiGuid, &mTrustedBootPpi};

}  // namespace

EFI_STATUS EFIAPI RunTrustedBoot(CONST EFI_PEI_SERVICES **PeiServices) {
  EFI_BOOT_MODE BootMode = 0;
  EFI_STATUS Status = (*PeiServices)->GetBootMode(PeiServices, &BootMode);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (BootMode == BOOT_ON_S3_RESUME || BootMode == BOOT_IN_RECOVERY_MODE) {
    return EFI_SUCCESS;
  }

  TPM_POLICY_PPI *Policy = NULL;
  Status = (*PeiServices)->LocatePpi(PeiServices, &mTpmPolicyPpiGuid, 0, NULL, (VOID **)&Policy);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  TPM_POLICY_RECORD Record;
  Status = Policy->GetPolicy(PeiServices, &Record);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (Record.TrustedBootEnabled == 0 || Record.TpmOnWanted == 0) {
    return EFI_SUCCESS;
  }

  if (Record.PendingPpRequest != 0 && IsValidPpRequest(Record.PendingPpRequest) && Record.PpStageArmed != 0 &&
      Record.PpRequestsAllowed != 0) {
    UINT32 Result = ExecutePpRequest(PeiServices, Record.PendingPpRequest);
    if (Result == PP_RESULT_UNKNOWN_STAGE) {
      // An armed stage other than 1-3 (CMOS loss, a foreign writer) would be found again on every
      // boot and reset it again. The register is cleared before the reset, so the next boot
      // measures as usual; the request code itself stays for the later phases to see.
      CmosWrite(hw::kCmosPpStageRegister, 0);
    }
    ResetPlatform();
  }

  // A log HOB that cannot be created only means the events find no log.
  CreateEventLogHob(PeiServices);
  MeasureFirmwareRegions(PeiServices);
  return EFI_SUCCESS;
}

extern "C" EFI_STATUS EFIAPI TrustedBootPeiEntry(EFI_PEI_FILE_HANDLE FileHandle, CONST EFI_PEI_SERVICES **PeiServices) {
  (void)FileHandle;
  return (*PeiServices)->InstallPpi(PeiServices, &mTrustedBootPpiDescriptor);
}
