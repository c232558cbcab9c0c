// TcgPeiLib: TPM 1.2 command transport over the platform's TPM_DEVICE_PPI and TCG_SERVICE_PPI, the
// physical-presence commands, the per-boot permanent-flags cache and GUID-extension HOBs.
#include "tcg_pei_lib.h"

namespace {

EFI_GUID gTpmDevicePpiGuid = TPM_DEVICE_PPI_GUID;
EFI_GUID gTcgServicePpiGuid = TCG_SERVICE_PPI_GUID;
EFI_GUID gTpmPermanentFlagsPpiGuid = TPM_PERMANENT_FLAGS_PPI_GUID;

VOID ZeroBytes(VOID *Buffer, UINTN Size) {
  UINT8 *Bytes = (UINT8 *)Buffer;
  for (UINTN Index = 0; Index < Size; Index++) {
    Bytes[Index] = 0;
  }
}

VOID CopyBytes(VOID *Destination, CONST VOID *Source, UINTN Size) {
  UINT8 *To = (UINT8 *)Destination;
  CONST UINT8 *From = (CONST UINT8 *)Source;
  for (UINTN Index = 0; Index < Size; Index++) {
    To[Index] = From[Index];
  }
}

VOID BuildCommandHeader(UINT8 *Request, UINT32 Size, UINT32 Ordinal) {
  TcgWriteBe16(Request, TPM_TAG_RQU_COMMAND);
  TcgWriteBe32(Request + 2, Size);
  TcgWriteBe32(Request + 6, Ordinal);
}

}  // namespace

UINT32 TcgReadBe32(CONST UINT8 *Bytes) {
  return ((UINT32)Bytes[0] << 24) | ((UINT32)Bytes[1] << 16) | ((UINT32)Bytes[2] << 8) | (UINT32)Bytes[3];
}

VOID TcgWriteBe16(UINT8 *Bytes, UINT16 Value) {
  Bytes[0] = (UINT8)(Value >> 8);
  Bytes[1] = (UINT8)Value;
}

VOID TcgWriteBe32(UINT8 *Bytes, UINT32 Value) {
  Bytes[0] = (UINT8)(Value >> 24);
  Bytes[1] = (UINT8)(Value >> 16);
  Bytes[2] = (UINT8)(Value >> 8);
  Bytes[3] = (UINT8)Value;
}

VOID TcgBuildPhysicalPresenceRequest(UINT16 PhysicalPresence, UINT8 Request[TCG_PHYSICAL_PRESENCE_REQUEST_SIZE]) {
  BuildCommandHeader(Request, TCG_PHYSICAL_PRESENCE_REQUEST_SIZE, TSC_ORD_PhysicalPresence);
  TcgWriteBe16(Request + TPM_HEADER_SIZE, PhysicalPresence);
}

EFI_STATUS LocateTpmPpis(CONST EFI_PEI_SERVICES **PeiServices, TPM_DEVICE_PPI **TpmDevice,
                         TCG_SERVICE_PPI **TcgService) {
  EFI_STATUS Status = (*PeiServices)->LocatePpi(PeiServices, &gTpmDevicePpiGuid, 0, NULL, (VOID **)TpmDevice);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  return (*PeiServices)->LocatePpi(PeiServices, &gTcgServicePpiGuid, 0, NULL, (VOID **)TcgService);
}

UINT32 SendTpmCommand(CONST EFI_PEI_SERVICES **PeiServices, UINT32 Ordinal, UINT32 ParamSize, UINT8 *Param) {
  // The request buffer is fixed; more parameter bytes than it holds are refused before any TPM
  // access instead of overrunning it.
  UINT8 Request[TPM_HEADER_SIZE + TCG_MAX_COMMAND_PARAM_SIZE];
  if (ParamSize > TCG_MAX_COMMAND_PARAM_SIZE || (ParamSize != 0 && Param == NULL)) {
    return (UINT32)EFI_BAD_BUFFER_SIZE;
  }

  TPM_DEVICE_PPI *TpmDevice = NULL;
  EFI_STATUS Status = (*PeiServices)->LocatePpi(PeiServices, &gTpmDevicePpiGuid, 0, NULL, (VOID **)&TpmDevice);
  if (EFI_ERROR(Status)) {
    return (UINT32)Status;
  }
  Status = TpmDevice->Init(TpmDevice, PeiServices);
  if (EFI_ERROR(Status)) {
    return (UINT32)Status;
  }
  TCG_SERVICE_PPI *TcgService = NULL;
  if (EFI_ERROR(LocateTpmPpis(PeiServices, &TpmDevice, &TcgService))) {
    // The sequence Init opened is still closed; the missing service is what is reported.
    TpmDevice->Close(TpmDevice, PeiServices);
    return (UINT32)EFI_NOT_FOUND;
  }

  BuildCommandHeader(Request, TPM_HEADER_SIZE + ParamSize, Ordinal);
  for (UINT32 Index = 0; Index < ParamSize; Index++) {
    Request[TPM_HEADER_SIZE + Index] = Param[Index];
  }
  UINT8 Response[TCG_COMMAND_RESPONSE_SIZE];
  ZeroBytes(Response, TPM_HEADER_SIZE);
  TPM_BUFFER_DESCRIPTOR Input = {Request, TPM_HEADER_SIZE + ParamSize};
  TPM_BUFFER_DESCRIPTOR Output = {Response, sizeof(Response)};
  // A failed Transmit leaves no response to read: its status is the result, never a returnCode
  // that was not sent.
  EFI_STATUS TransmitStatus = TpmDevice->Transmit(TpmDevice, PeiServices, 1, &Input, 1, &Output);

  Status = TpmDevice->Close(TpmDevice, PeiServices);
  if (EFI_ERROR(Status)) {
    return (UINT32)Status;
  }
  if (EFI_ERROR(TransmitStatus)) {
    return (UINT32)TransmitStatus;
  }
  return TcgReadBe32(Response + TPM_RESPONSE_RETURN_CODE_OFFSET);
}

EFI_STATUS SendPhysicalPresence(CONST EFI_PEI_SERVICES **PeiServices) {
  TPM_DEVICE_PPI *TpmDevice = NULL;
  TCG_SERVICE_PPI *TcgService = NULL;
  if (EFI_ERROR(LocateTpmPpis(PeiServices, &TpmDevice, &TcgService))) {
    return EFI_NOT_FOUND;
  }
  EFI_STATUS Status = TpmDevice->Init(TpmDevice, PeiServices);
  if (EFI_ERROR(Status)) {
    return Status;
  }

  UINT8 Request[TCG_PHYSICAL_PRESENCE_REQUEST_SIZE];
  UINT8 Response[TCG_PHYSICAL_PRESENCE_RESPONSE_SIZE];
  ZeroBytes(Response, sizeof(Response));
  TcgBuildPhysicalPresenceRequest(TPM_PHYSICAL_PRESENCE_CMD_ENABLE, Request);
  TcgService->PassThroughToTpm(TcgService, PeiServices, sizeof(Request), Request, sizeof(Response), Response);
  TcgBuildPhysicalPresenceRequest(TPM_PHYSICAL_PRESENCE_PRESENT, Request);
  EFI_STATUS PresentStatus =
      TcgService->PassThroughToTpm(TcgService, PeiServices, sizeof(Request), Request, sizeof(Response), Response);

  Status = TpmDevice->Close(TpmDevice, PeiServices);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // An unanswered presence command counts as refused: the buffer would still hold the first answer.
  if (EFI_ERROR(PresentStatus) || TcgReadBe32(Response + TPM_RESPONSE_RETURN_CODE_OFFSET) != TPM_SUCCESS) {
    return EFI_DEVICE_ERROR;
  }
  return EFI_SUCCESS;
}

VOID ReadTpmPermanentFlags(CONST EFI_PEI_SERVICES **PeiServices, TPM_FLAGS_RESPONSE *Flags) {
  UINT8 Request[TCG_GET_CAPABILITY_REQUEST_SIZE];
  BuildCommandHeader(Request, TCG_GET_CAPABILITY_REQUEST_SIZE, TPM_ORD_GetCapability);
  TcgWriteBe32(Request + 10, TPM_CAP_FLAG);
  TcgWriteBe32(Request + 14, 4);
  TcgWriteBe32(Request + 18, TPM_CAP_FLAG_PERMANENT);
  UINT8 Response[TCG_GET_CAPABILITY_RESPONSE_SIZE];
  ZeroBytes(Response, sizeof(Response));

  TPM_DEVICE_PPI *TpmDevice = NULL;
  TCG_SERVICE_PPI *TcgService = NULL;
  EFI_STATUS Status = (*PeiServices)->LocatePpi(PeiServices, &gTpmDevicePpiGuid, 0, NULL, (VOID **)&TpmDevice);
  if (!EFI_ERROR(Status)) {
    Status = TpmDevice->Init(TpmDevice, PeiServices);
    if (!EFI_ERROR(Status)) {
      if (!EFI_ERROR(LocateTpmPpis(PeiServices, &TpmDevice, &TcgService))) {
        TcgService->PassThroughToTpm(TcgService, PeiServices, sizeof(Request), Request, sizeof(Response), Response);
      }
      TpmDevice->Close(TpmDevice, PeiServices);
    }
  }
  CopyBytes(Flags, Response, sizeof(*Flags));
}

VOID GetTpmPermanentFlags(CONST EFI_PEI_SERVICES **PeiServices, TPM_FLAGS_RESPONSE *Flags) {
  VOID *Cached = NULL;
  if (!EFI_ERROR((*PeiServices)->LocatePpi(PeiServices, &gTpmPermanentFlagsPpiGuid, 0, NULL, &Cached)) &&
      Cached != NULL) {
    CopyBytes(Flags, Cached, sizeof(*Flags));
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
    Descriptor->Guid = &gTpmPermanentFlagsPpiGuid;
    Descriptor->Ppi = Data;
    (*PeiServices)->InstallPpi(PeiServices, Descriptor);
  }
  CopyBytes(Flags, &Local, sizeof(*Flags));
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
  CopyBytes(&((EFI_HOB_GUID_TYPE *)*Hob)->Name, Name, sizeof(EFI_GUID));
  return EFI_SUCCESS;
}

VOID *FindGuidHob(CONST VOID *HobStart, CONST EFI_GUID *Name) {
  CONST UINT8 *Hob = (CONST UINT8 *)HobStart;
  while (Hob != NULL) {
    CONST EFI_HOB_GENERIC_HEADER *Header = (CONST EFI_HOB_GENERIC_HEADER *)Hob;
    if (Header->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST || Header->HobLength < sizeof(EFI_HOB_GENERIC_HEADER)) {
      // The end of the list, or a malformed HOB that would never move the walk forward.
      return NULL;
    }
    if (Header->HobType == EFI_HOB_TYPE_GUID_EXTENSION && Header->HobLength >= sizeof(EFI_HOB_GUID_TYPE) &&
        GuidEqual(&((CONST EFI_HOB_GUID_TYPE *)Hob)->Name, Name)) {
      return (VOID *)Hob;
    }
    Hob += Header->HobLength;
  }
  return NULL;
}
