// Physical-presence operations: a pending request becomes the TPM 1.2 commands of its current
// stage, in a fixed order; the outcome goes into PP_RESULT_HOB and the next stage into CMOS.
#include "hw/cmos.h"
#include "hw/reset.h"
#include "pei_base_lib.h"
#include "tcg_pei_lib.h"
#include "trusted_boot.h"

namespace {

EFI_GUID mPpResultHobGuid = PP_RESULT_HOB_GUID;

struct PP_OPERATION {
  UINT32 Bit;
  UINT32 Ordinal;
  UINT32 ParamSize;  // 0 or 1
  UINT8 Param;
};

// The fixed order in which a stage's operations are sent, whatever the request.
CONST PP_OPERATION mPpOperationOrder[] = {
    {PP_OP_CLEAR, TPM_ORD_ForceClear, 0, 0},
    {PP_OP_ENABLE, TPM_ORD_PhysicalEnable, 0, 0},
    {PP_OP_ACTIVATE, TPM_ORD_PhysicalSetDeactivated, 1, 0},
    {PP_OP_OWNER_INSTALL_ON, TPM_ORD_SetOwnerInstall, 1, 1},
    {PP_OP_OWNER_INSTALL_OFF, TPM_ORD_SetOwnerInstall, 1, 0},
    {PP_OP_DEACTIVATE, TPM_ORD_PhysicalSetDeactivated, 1, 1},
    {PP_OP_DISABLE, TPM_ORD_PhysicalDisable, 0, 0},
};

}  // namespace

BOOLEAN IsValidPpRequest(UINT8 Code) { return (Code >= 1 && Code <= 16) || (Code >= 19 && Code <= 22); }

UINT32 PpRequestToOperations(UINT8 Request) {
  switch (Request) {
    case 1:
      return PP_OP_ENABLE;
    case 2:
      return PP_OP_DISABLE;
    case 3:
      return PP_OP_ACTIVATE;
    case 4:
      return PP_OP_DEACTIVATE;
    case 5:
      return PP_OP_CLEAR;
    case 6:
      return PP_OP_ENABLE | PP_OP_ACTIVATE;
    case 7:
      return PP_OP_DEACTIVATE | PP_OP_DISABLE;
    case 8:
      return PP_OP_OWNER_INSTALL_ON;
    case 9:
      return PP_OP_OWNER_INSTALL_OFF;
    case 11:
      return PP_OP_OWNER_INSTALL_OFF | PP_OP_DEACTIVATE | PP_OP_DISABLE;
    case 14:
      return PP_OP_CLEAR | PP_OP_ENABLE | PP_OP_ACTIVATE;
    case 10:
    case 21:
    case 22:
      // Staged requests: their first boot enables and activates (the stage plan decides).
      return PP_OP_ENABLE | PP_OP_ACTIVATE;
    default:
      // 12, 13, 15, 16, 19 and 20 send no TPM command here.
      return 0;
  }
}

BOOLEAN PpStagePlan(UINT8 Stage, UINT8 Request, UINT32 *Operations, UINT8 *NextStage) {
  BOOLEAN Staged = Request == 10 || Request == 21 || Request == 22;
  switch (Stage) {
    case 1:
      *Operations = PpRequestToOperations(Request);
      *NextStage = Staged ? 2 : 0;
      return TRUE;
    case 2:
      *Operations = Request == 10 ? PP_OP_OWNER_INSTALL_ON : (Request == 21 || Request == 22) ? PP_OP_CLEAR : 0;
      *NextStage = Request == 22 ? 3 : 0;
      return TRUE;
    case 3:
      *Operations = Request == 22 ? (PP_OP_ENABLE | PP_OP_ACTIVATE) : 0;
      *NextStage = 0;
      return TRUE;
    default:
      return FALSE;
  }
}

VOID RecordPpResult(CONST EFI_PEI_SERVICES **PeiServices, UINT8 Request, UINT32 Result) {
  VOID *Hob = NULL;
  if (EFI_ERROR(CreateGuidHob(PeiServices, &mPpResultHobGuid, sizeof(PP_RESULT_HOB_DATA), &Hob))) {
    return;
  }
  PP_RESULT_HOB_DATA Data;
  Data.Request = Request;
  Data.Reserved = 0;
  Data.Result = (UINT16)Result;
  Data.Zero = 0;
  (*PeiServices)->CopyMem((UINT8 *)Hob + sizeof(EFI_HOB_GUID_TYPE), &Data, sizeof(Data));
}

UINT32 ExecutePpRequest(CONST EFI_PEI_SERVICES **PeiServices, UINT8 Request) {
  // A failure here shows up as the TPM refusing the commands that follow.
  SendPhysicalPresence(PeiServices);

  UINT32 Operations = 0;
  UINT8 NextStage = 0;
  UINT8 Stage = hw::CmosPpStage::FromValue(CmosRead(hw::kCmosPpStageRegister)).Stage();
  if (!PpStagePlan(Stage, Request, &Operations, &NextStage)) {
    return PP_RESULT_UNKNOWN_STAGE;
  }

  UINT32 Result = 0;
  for (UINTN Index = 0; Index < sizeof(mPpOperationOrder) / sizeof(mPpOperationOrder[0]); Index++) {
    if (Operations == 0 || Result != 0) {
      break;
    }
    CONST PP_OPERATION *Operation = &mPpOperationOrder[Index];
    if ((Operations & Operation->Bit) == 0) {
      continue;
    }
    Operations &= ~Operation->Bit;
    UINT8 Param = Operation->Param;
    Result = SendTpmCommand(PeiServices, Operation->Ordinal, Operation->ParamSize, &Param);
  }

  RecordPpResult(PeiServices, Request, Result);
  // The plan's next stage is written also after a failure: a failed stage 2 of request 22 still
  // leads to stage 3. Bit 7 is written as 0.
  CmosWrite(hw::kCmosPpStageRegister, hw::CmosPpStage::FromValue(0).SetStage(NextStage).RegValue());
  return Result;
}

[[noreturn]] VOID ResetPlatform(VOID) {
  hw::ResetControl::Get().FromValue(hw::kResetControlHardReset).WriteTo(hw::PortSpace());
  for (;;) {
    CpuPause();
  }
}
