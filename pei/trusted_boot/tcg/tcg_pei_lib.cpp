// TcgPeiLib: TPM 1.2 commands over TPM command sessions, the physical-presence commands, the
// per-boot permanent-flags cache and GUID-extension HOBs.
#include "tcg_pei_lib.h"

#include "pei_base_lib.h"
#include "tcg/tpm12_command.h"

namespace {

EFI_GUID mTpmPermanentFlagsPpiGuid = TPM_PERMANENT_FLAGS_PPI_GUID;

// The returnCode of the response in Response (Capacity bytes, preset before Transmit) when it can
// be believed (tcg::ResponseView::CheckReply against the count Transmit reported), else the 32-bit
// form of why not. Out of line: it runs after Transmit has returned, so its few bytes of stack do
// not add to SendTpmCommand's frame, which already holds the 1 KiB response buffer.
[[gnu::noinline]] UINT32 CheckedReturnCode(CONST UINT8 *Response, UINT32 Capacity, UINT32 Reported) {
  tcg::ResponseView Answer(Response, Capacity);
  EFI_STATUS Status = Answer.CheckReply(Reported);
  return EFI_ERROR(Status) ? EfiStatusToUint32(Status) : Answer.ReturnCode();
}

}  // namespace

UINT32 SendTpmCommand(CONST EFI_PEI_SERVICES **PeiServices, UINT32 Ordinal, UINT32 ParamSize, UINT8 *Param) {
  // The request buffer is fixed; more parameter bytes than it holds are refused before any TPM
  // access instead of overrunning it.
  UINT8 Request[TPM_HEADER_SIZE + TCG_MAX_COMMAND_PARAM_SIZE];
  tcg::CommandBuilder Builder(Request, sizeof(Request), Ordinal);
  UINT32 RequestSize = Builder.AddBytes(Param, ParamSize).Finish();
  if (RequestSize == 0) {
    return EfiStatusToUint32(EFI_BAD_BUFFER_SIZE);
  }

  TPM_SESSION Session;
  EFI_STATUS Status = TpmSessionOpen(PeiServices, TpmSessionInitFirst, &Session);
  if (EFI_ERROR(Status)) {
    // An open session (the TCG service is what is missing) is still closed; the missing service
    // is what is reported.
    TpmSessionClose(&Session);
    return EfiStatusToUint32(Status);
  }

  // Transmit need not report how many bytes it placed (nor clear the rest): the preset makes the
  // bytes the TPM never sent read as no answer, whichever way the device reads its contract.
  UINT8 Response[TCG_COMMAND_RESPONSE_SIZE];
  tcg::PresetUnansweredResponse(Response, sizeof(Response));
  UINT32 ResponseSize = sizeof(Response);
  // A failed Transmit leaves no response to read: its status is the result, never a returnCode
  // that was not sent.
  EFI_STATUS TransmitStatus = TpmSessionTransmit(&Session, Request, RequestSize, Response, &ResponseSize);
  UINT32 Result = EFI_ERROR(TransmitStatus) ? EfiStatusToUint32(TransmitStatus)
                                            : CheckedReturnCode(Response, sizeof(Response), ResponseSize);

  Status = TpmSessionClose(&Session);
  if (EFI_ERROR(Status)) {
    return EfiStatusToUint32(Status);
  }
  return Result;
}

EFI_STATUS SendPhysicalPresence(CONST EFI_PEI_SERVICES **PeiServices) {
  TPM_SESSION Session;
  EFI_STATUS Status = TpmSessionOpen(PeiServices, TpmSessionLocateFirst, &Session);
  if (EFI_ERROR(Status)) {
    return Status;
  }

  // The pass-through reports no byte count: each answer lands in a buffer preset to read as no
  // answer, so an unanswered second command cannot pass for the first one's success.
  UINT8 Response[TCG_PHYSICAL_PRESENCE_RESPONSE_SIZE];
  tcg::PresetUnansweredResponse(Response, sizeof(Response));
  TpmSessionSendPhysicalPresence(&Session, TPM_PHYSICAL_PRESENCE_CMD_ENABLE, Response);
  tcg::PresetUnansweredResponse(Response, sizeof(Response));
  EFI_STATUS PresentStatus = TpmSessionSendPhysicalPresence(&Session, TPM_PHYSICAL_PRESENCE_PRESENT, Response);

  Status = TpmSessionClose(&Session);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (EFI_ERROR(PresentStatus) || tcg::ResponseView(Response, sizeof(Response)).ReturnCode() != TPM_SUCCESS) {
    return EFI_DEVICE_ERROR;
  }
  return EFI_SUCCESS;
}

VOID ReadTpmPermanentFlags(CONST EFI_PEI_SERVICES **PeiServices, TPM_FLAGS_RESPONSE *Flags) {
  UINT8 Request[TCG_GET_CAPABILITY_REQUEST_SIZE];
  tcg::CommandBuilder Builder(Request, sizeof(Request), TPM_ORD_GetCapability);
  // capArea, then subCapSize: the one UINT32 subCap that follows.
  UINT32 RequestSize = Builder.Add32(TPM_CAP_FLAG).Add32(sizeof(UINT32)).Add32(TPM_CAP_FLAG_PERMANENT).Finish();
  UINT8 Response[TCG_GET_CAPABILITY_RESPONSE_SIZE];
  ZeroMem(Response, sizeof(Response));

  TPM_SESSION Session;
  if (!EFI_ERROR(TpmSessionOpen(PeiServices, TpmSessionInitFirst, &Session))) {
    TpmSessionPassThrough(&Session, Request, RequestSize, Response, sizeof(Response));
  }
  TpmSessionClose(&Session);
  // Byte for byte as the TPM sent them, header included.
  CopyMem(Flags, Response, sizeof(*Flags));
}

VOID GetTpmPermanentFlags(CONST EFI_PEI_SERVICES **PeiServices, TPM_FLAGS_RESPONSE *Flags) {
  VOID *Cached = NULL;
  if (!EFI_ERROR((*PeiServices)->LocatePpi(PeiServices, &mTpmPermanentFlagsPpiGuid, 0, NULL, &Cached)) &&
      Cached != NULL) {
    CopyMem(Flags, Cached, sizeof(*Flags));
    return;
  }

  // Descriptor and data come from pool and stay for the rest of PEI.
  EFI_PEI_PPI_DESCRIPTOR *Descriptor = NULL;
  TPM_FLAGS_RESPONSE *Data = NULL;
  EFI_STATUS DescriptorStatus =
      (*PeiServices)->AllocatePool(PeiServices, sizeof(EFI_PEI_PPI_DESCRIPTOR), (VOID **)&Descriptor);
  EFI_STATUS DataStatus = (*PeiServices)->AllocatePool(PeiServices, sizeof(TPM_FLAGS_RESPONSE), (VOID **)&Data);
  BOOLEAN Cache = !EFI_ERROR(DescriptorStatus) && !EFI_ERROR(DataStatus) && Descriptor != NULL && Data != NULL;
  if (Cache) {
    (*PeiServices)->SetMem(Descriptor, sizeof(*Descriptor), 0);
    (*PeiServices)->SetMem(Data, sizeof(*Data), 0);
  }

  TPM_FLAGS_RESPONSE Local;
  ReadTpmPermanentFlags(PeiServices, &Local);
  if (Cache) {
    (*PeiServices)->CopyMem(Data, &Local, sizeof(Local));
    Descriptor->Flags = EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;
    Descriptor->Guid = &mTpmPermanentFlagsPpiGuid;
    Descriptor->Ppi = Data;
    (*PeiServices)->InstallPpi(PeiServices, Descriptor);
  }
  CopyMem(Flags, &Local, sizeof(*Flags));
}

EFI_STATUS CreateGuidHob(CONST EFI_PEI_SERVICES **PeiServices, CONST EFI_GUID *Name, UINT16 DataSize, VOID **Hob) {
  // The HOB length is 16 bits; a size that would wrap it is refused instead of making a short HOB.
  if ((UINT32)DataSize + sizeof(EFI_HOB_GUID_TYPE) > 0xFFFF) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_STATUS Status =
      (*PeiServices)
          ->CreateHob(PeiServices, EFI_HOB_TYPE_GUID_EXTENSION, (UINT16)(DataSize + sizeof(EFI_HOB_GUID_TYPE)), Hob);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  CopyMem(&((EFI_HOB_GUID_TYPE *)*Hob)->Name, Name, sizeof(EFI_GUID));
  return EFI_SUCCESS;
}
