// TcgPeiLib: TPM command sessions over the platform's TPM_DEVICE_PPI and TCG_SERVICE_PPI, the one
// place where Init, the service lookups, the sends and Close are written out.
#include "tcg/tpm12_command.h"
#include "tcg_pei_lib.h"

namespace {

EFI_GUID mTpmDevicePpiGuid = TPM_DEVICE_PPI_GUID;
EFI_GUID mTcgServicePpiGuid = TCG_SERVICE_PPI_GUID;

}  // namespace

EFI_STATUS LocateTpmPpis(CONST EFI_PEI_SERVICES **PeiServices, TPM_DEVICE_PPI **TpmDevice,
                         TCG_SERVICE_PPI **TcgService) {
  EFI_STATUS Status = (*PeiServices)->LocatePpi(PeiServices, &mTpmDevicePpiGuid, 0, NULL, (VOID **)TpmDevice);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  return (*PeiServices)->LocatePpi(PeiServices, &mTcgServicePpiGuid, 0, NULL, (VOID **)TcgService);
}

EFI_STATUS TpmSessionOpen(CONST EFI_PEI_SERVICES **PeiServices, TPM_SESSION_ORDER Order, TPM_SESSION *Session) {
  Session->PeiServices = PeiServices;
  Session->TpmDevice = NULL;
  Session->TcgService = NULL;
  Session->Open = FALSE;

  if (Order == TpmSessionLocateFirst) {
    if (EFI_ERROR(LocateTpmPpis(PeiServices, &Session->TpmDevice, &Session->TcgService))) {
      return EFI_NOT_FOUND;
    }
  } else {
    EFI_STATUS Status =
        (*PeiServices)->LocatePpi(PeiServices, &mTpmDevicePpiGuid, 0, NULL, (VOID **)&Session->TpmDevice);
    if (EFI_ERROR(Status)) {
      return Status;
    }
  }

  EFI_STATUS Status = Session->TpmDevice->Init(Session->TpmDevice, PeiServices);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Session->Open = TRUE;

  if (Order == TpmSessionInitFirst &&
      EFI_ERROR((*PeiServices)->LocatePpi(PeiServices, &mTcgServicePpiGuid, 0, NULL, (VOID **)&Session->TcgService))) {
    // The device opened the session before the missing service was noticed; the caller still
    // closes it.
    Session->TcgService = NULL;
    return EFI_NOT_FOUND;
  }
  return EFI_SUCCESS;
}

EFI_STATUS TpmSessionClose(TPM_SESSION *Session) {
  if (!Session->Open) {
    return EFI_SUCCESS;
  }
  Session->Open = FALSE;
  return Session->TpmDevice->Close(Session->TpmDevice, Session->PeiServices);
}

EFI_STATUS TpmSessionPassThrough(TPM_SESSION *Session, VOID *Request, UINT32 RequestSize, VOID *Response,
                                 UINT32 ResponseSize) {
  if (!Session->Open || Session->TcgService == NULL) {
    return EFI_NOT_READY;
  }
  return Session->TcgService->PassThroughToTpm(Session->TcgService, Session->PeiServices, RequestSize, Request,
                                               ResponseSize, Response);
}

EFI_STATUS TpmSessionTransmit(TPM_SESSION *Session, VOID *Request, UINT32 RequestSize, VOID *Response,
                              UINT32 *ResponseSize) {
  if (!Session->Open) {
    return EFI_NOT_READY;
  }
  TPM_BUFFER_DESCRIPTOR Input = {Request, RequestSize};
  TPM_BUFFER_DESCRIPTOR Output = {Response, *ResponseSize};
  EFI_STATUS Status = Session->TpmDevice->Transmit(Session->TpmDevice, Session->PeiServices, 1, &Input, 1, &Output);
  *ResponseSize = Output.Size;
  return Status;
}

EFI_STATUS TpmSessionSendPhysicalPresence(TPM_SESSION *Session, UINT16 PhysicalPresence,
                                          UINT8 Response[TCG_PHYSICAL_PRESENCE_RESPONSE_SIZE]) {
  UINT8 Request[TCG_PHYSICAL_PRESENCE_REQUEST_SIZE];
  tcg::CommandBuilder Builder(Request, sizeof(Request), TSC_ORD_PhysicalPresence);
  UINT32 RequestSize = Builder.Add16(PhysicalPresence).Finish();
  return TpmSessionPassThrough(Session, Request, RequestSize, Response, TCG_PHYSICAL_PRESENCE_RESPONSE_SIZE);
}
