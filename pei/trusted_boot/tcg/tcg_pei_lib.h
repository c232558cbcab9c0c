// TcgPeiLib: the TPM access layer that TrustedBootPei and PhysicalPresencePei link. It finds the
// platform's TPM services, runs TPM command sessions (Init, send, Close), asserts physical presence,
// reads the TPM's permanent flags (once per boot through TPM_PERMANENT_FLAGS_PPI) and creates
// GUID-extension HOBs. Commands are framed and responses read with tcg/tpm12_command.h.
#pragma once

#include "efi/pei.h"
#include "ppi/tcg_service.h"
#include "ppi/tpm_device.h"
#include "ppi/tpm_permanent_flags.h"
#include "tcg/tpm12.h"

// Sizes of the requests and response buffers the layer uses.
#define TCG_COMMAND_RESPONSE_SIZE 1024         // SendTpmCommand's response buffer
#define TCG_PHYSICAL_PRESENCE_REQUEST_SIZE 12  // TSC_PhysicalPresence
#define TCG_PHYSICAL_PRESENCE_RESPONSE_SIZE 10
#define TCG_GET_CAPABILITY_REQUEST_SIZE 22  // GetCapability of the permanent flags
#define TCG_GET_CAPABILITY_RESPONSE_SIZE 256
// The most parameter bytes SendTpmCommand frames (its callers send 0 or 1).
#define TCG_MAX_COMMAND_PARAM_SIZE 22

// ---------------------------------------------------------------------------------------------
// TPM command sessions: TPM_DEVICE_PPI.Init opens one, commands go through the TCG service's
// pass-through or the device's Transmit, and Close ends every session that Init opened.

// One session, on the caller's stack. Members are read by the caller; only these functions write them.
typedef struct {
  CONST EFI_PEI_SERVICES **PeiServices;
  TPM_DEVICE_PPI *TpmDevice;    // NULL until located
  TCG_SERVICE_PPI *TcgService;  // NULL until located
  BOOLEAN Open;                 // Init succeeded and Close is still owed
} TPM_SESSION;

// The order in which a session finds its services and opens. Each operation keeps its own:
typedef enum {
  // Both services located first (LocateTpmPpis), then Init: a missing service opens nothing.
  TpmSessionLocateFirst,
  // TPM_DEVICE_PPI located and Init called, then TCG_SERVICE_PPI located: a missing TCG service is
  // found with the session open, and Close still ends it.
  TpmSessionInitFirst
} TPM_SESSION_ORDER;

// Locates the services and calls Init, in Order, filling *Session (out).
//   EFI_SUCCESS    open, both services located
//   EFI_NOT_FOUND  a service is missing (TpmSessionLocateFirst: either one, nothing opened;
//                  TpmSessionInitFirst: the TCG service, and the session is open)
//   other          Init's error, or (TpmSessionInitFirst) LocatePpi's status for a missing
//                  TPM_DEVICE_PPI; nothing opened
// Whatever the status, TpmSessionClose(Session) afterwards closes exactly what was opened.
EFI_STATUS TpmSessionOpen(CONST EFI_PEI_SERVICES **PeiServices, TPM_SESSION_ORDER Order, TPM_SESSION *Session);

// Ends the session: Close when Init opened it (once), returning Close's status; EFI_SUCCESS
// without any call when nothing is open.
EFI_STATUS TpmSessionClose(TPM_SESSION *Session);

// Sends one complete command (Request, in, RequestSize bytes) through PassThroughToTpm; at most
// ResponseSize bytes of the response land in Response (out). The service reports no byte count:
// bytes the TPM did not send keep what the caller preset.
//   PassThroughToTpm's status, or EFI_NOT_READY (nothing sent) when the session is not open with
//   its TCG service.
EFI_STATUS TpmSessionPassThrough(TPM_SESSION *Session, VOID *Request, UINT32 RequestSize, VOID *Response,
                                 UINT32 ResponseSize);

// Sends one command through TPM_DEVICE_PPI.Transmit, one buffer each way. *ResponseSize: in, the
// size of Response; out, the byte count the device reports.
//   Transmit's status, or EFI_NOT_READY (nothing sent) when the session is not open.
EFI_STATUS TpmSessionTransmit(TPM_SESSION *Session, VOID *Request, UINT32 RequestSize, VOID *Response,
                              UINT32 *ResponseSize);

// Sends TSC_PhysicalPresence with PhysicalPresence through the pass-through, its answer into
// Response (out, TCG_PHYSICAL_PRESENCE_RESPONSE_SIZE bytes). TpmSessionPassThrough's status.
EFI_STATUS TpmSessionSendPhysicalPresence(TPM_SESSION *Session, UINT16 PhysicalPresence,
                                          UINT8 Response[TCG_PHYSICAL_PRESENCE_RESPONSE_SIZE]);

// ---------------------------------------------------------------------------------------------
// TPM operations.

// LocatePpi (instance 0) of TPM_DEVICE_PPI, then of TCG_SERVICE_PPI, into *TpmDevice and
// *TcgService (out). Returns the first failing LocatePpi status (the second PPI is not looked for
// when the first is missing), else EFI_SUCCESS.
EFI_STATUS LocateTpmPpis(CONST EFI_PEI_SERVICES **PeiServices, TPM_DEVICE_PPI **TpmDevice,
                         TCG_SERVICE_PPI **TcgService);

// Sends one command of ParamSize parameter bytes (0 or 1 in this system; Param in) through Transmit.
// Returns the TPM's returnCode in host order, taken only from an answer that can be believed
// (tcg::ResponseView::CheckReply: a response tag, and a paramSize from the header's size up to the
// buffer and to the count Transmit reports, if it reports one), or the 32-bit form of an
// EFI_STATUS (EfiStatusToUint32: the error bit is bit 31 in every build) when there is none:
// EFI_NOT_FOUND for a missing service, Init's, Transmit's or Close's error, EFI_BUFFER_TOO_SMALL or
// EFI_PROTOCOL_ERROR for a short or malformed answer, and EFI_BAD_BUFFER_SIZE, without sending,
// for more than TCG_MAX_COMMAND_PARAM_SIZE bytes.
UINT32 SendTpmCommand(CONST EFI_PEI_SERVICES **PeiServices, UINT32 Ordinal, UINT32 ParamSize, UINT8 *Param);

// TSC_PhysicalPresence with TPM_PHYSICAL_PRESENCE_CMD_ENABLE, then with
// TPM_PHYSICAL_PRESENCE_PRESENT. EFI_NOT_FOUND without the services, Init's or Close's error,
// EFI_DEVICE_ERROR when the TPM refuses (or does not answer) the second command.
EFI_STATUS SendPhysicalPresence(CONST EFI_PEI_SERVICES **PeiServices);

// Asks the TPM for its permanent flags every time, into *Flags (out). Bytes the TPM did not send
// are 0; without the services, or when Init fails, all 36 bytes are 0 and no command is sent.
VOID ReadTpmPermanentFlags(CONST EFI_PEI_SERVICES **PeiServices, TPM_FLAGS_RESPONSE *Flags);

// The permanent flags as first read in this boot, into *Flags (out): the first call (in any
// module) reads the TPM and installs TPM_PERMANENT_FLAGS_PPI over a pool copy; later calls copy
// from that PPI.
VOID GetTpmPermanentFlags(CONST EFI_PEI_SERVICES **PeiServices, TPM_FLAGS_RESPONSE *Flags);

// CreateHob of a GUID-extension HOB with DataSize data bytes (at byte 24, not cleared), named Name;
// *Hob (out) points at the HOB. EFI_INVALID_PARAMETER when DataSize + 24 does not fit the HOB's
// 16-bit length; otherwise CreateHob's status.
EFI_STATUS CreateGuidHob(CONST EFI_PEI_SERVICES **PeiServices, CONST EFI_GUID *Name, UINT16 DataSize, VOID **Hob);
