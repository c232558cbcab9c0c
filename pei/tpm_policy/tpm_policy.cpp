// TpmPolicyPei: builds the 32-byte TPM policy record from "OstraMfgData", "Setup", "ZELTCGPPIVAR",
// "TCG" and CMOS register 0x6F, and installs TPM_POLICY_PPI at entry.
#include "tpm_policy.h"

#include "guid/variables.h"
#include "hw/cmos.h"
#include "pei_base_lib.h"

namespace {

EFI_GUID mTpmPolicyPpiGuid = TPM_POLICY_PPI_GUID;
EFI_GUID mMfgDataGuid = MFG_DATA_VARIABLE_GUID;
EFI_GUID mSetupGuid = SETUP_VARIABLE_GUID;
EFI_GUID mPpVariableGuid = PP_VARIABLE_GUID;
EFI_GUID mTcgVariableGuid = TCG_VARIABLE_GUID;

TPM_POLICY_PPI mTpmPolicyPpi = {1, GetPolicy};

EFI_PEI_PPI_DESCRIPTOR mTpmPolicyPpiDescriptor = {
    EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &mTpmPolicyPpiGuid, &mTpmPolicyPpi};

}  // namespace

EFI_STATUS EFIAPI GetPolicy(CONST EFI_PEI_SERVICES **PeiServices, TPM_POLICY_RECORD *Record) {
  ZeroMem(Record, sizeof(*Record));

  EFI_PEI_READ_ONLY_VARIABLE_PPI *Variables = NULL;
  EFI_STATUS Status = PeiLocateVariablePpi(PeiServices, &Variables);
  if (EFI_ERROR(Status)) {
    return Status;
  }

  // Every variable is read at exactly the size the policy asks for; an unreadable one only sets its
  // "missing" flag. A variable shorter than that size is unreadable too, like a missing or a larger
  // one: its missing bytes have no value to copy, and the defaults of a missing variable are the
  // record's answer for a variable it cannot use ("OstraMfgData" missing means TrustedBootEnabled
  // defaults to 1 and MfgByte0Set is 1, which zeros in place of its bytes would turn into a TPM
  // switched off by manufacturing). One read of "OstraMfgData" serves both the default of
  // TrustedBootEnabled and its own bytes.
  UINT8 Mfg[7];
  BOOLEAN MfgRead =
      !EFI_ERROR(PeiReadVariableExact(PeiServices, Variables, u"OstraMfgData", &mMfgDataGuid, sizeof(Mfg), Mfg));
  UINT8 EnabledDefault = MfgRead ? Mfg[1] : 1;

  UINT8 Setup[SETUP_VARIABLE_SIZE];
  if (!EFI_ERROR(PeiReadVariableExact(PeiServices, Variables, u"Setup", &mSetupGuid, sizeof(Setup), Setup))) {
    Record->TrustedBootEnabled = EnabledDefault;
    Record->SetupByte441 = Setup[441];
    Record->SetupByte438 = Setup[438];
    Record->SetupByte436 = Setup[436];
    Record->SetupByte437 = Setup[437];
    Record->SetupFlag448 = Setup[448] != 0;
    Record->Reserved26 = 0;
    Record->SetupFlag449 = Setup[449] != 0;
  }

  if (MfgRead) {
    Record->TpmOnWanted = Mfg[1] != 0;
    Record->MfgTpmOff = Mfg[1] == 0;
    Record->MfgByte0Set = Mfg[0] != 0;
  } else {
    Record->MfgVariableMissing = 1;
    Record->MfgByte0Set = 1;
  }

  UINT8 Pp[PP_VARIABLE_SIZE];
  if (!EFI_ERROR(PeiReadVariableExact(PeiServices, Variables, u"ZELTCGPPIVAR", &mPpVariableGuid, sizeof(Pp), Pp))) {
    Record->PendingPpRequest = Pp[0];
  } else {
    Record->PpVariableMissing = 1;
  }

  UINT8 Stage = CmosRead(hw::kCmosPpStageRegister);
  hw::CmosPpStage Decoded = hw::CmosPpStage::FromValue(Stage);
  Record->PpStageRaw = Stage;
  Record->PpStageArmed = Decoded.Stage() != 0;
  Record->PpStageHighBit = Decoded.HighBit();

  // "TCG" comes last: where it exists it overrides TrustedBootEnabled and TpmOnWanted.
  UINT8 Tcg[6];
  if (!EFI_ERROR(PeiReadVariableExact(PeiServices, Variables, u"TCG", &mTcgVariableGuid, sizeof(Tcg), Tcg))) {
    Record->TrustedBootEnabled = Tcg[0] == 0;
    Record->TpmOnWanted = Tcg[1] == 1;
    Record->TcgByte5 = Tcg[5];
    Record->PpRequestsAllowed = Tcg[2] != 0;
    Record->TcgByte4Bit1 = (Tcg[4] >> 1) & 1;
  } else {
    Record->TcgVariableMissing = 1;
  }
  return EFI_SUCCESS;
}

extern "C" EFI_STATUS EFIAPI TpmPolicyPeiEntry(EFI_PEI_FILE_HANDLE FileHandle, CONST EFI_PEI_SERVICES **PeiServices) {
  (void)FileHandle;
  return (*PeiServices)->InstallPpi(PeiServices, &mTpmPolicyPpiDescriptor);
}
