// TcgPeiLib: the TPM access layer that TrustedBootPei and PhysicalPresencePei link. It finds the
// platform's TPM services, frames TPM 1.2 commands, asserts physical presence, reads the TPM's
// permanent flags (once per boot through TPM_PERMANENT_FLAGS_PPI) and creates GUID-extension HOBs.
// Every command sequence opens with TPM_DEVICE_PPI.Init and closes with Close.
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

// LocatePpi (instance 0) of TPM_DEVICE_PPI, then of TCG_SERVICE_PPI. Returns the first failing
// LocatePpi status (the second PPI is not looked for when the first is missing), else EFI_SUCCESS.
EFI_STATUS LocateTpmPpis(CONST EFI_PEI_SERVICES **PeiServices, TPM_DEVICE_PPI **TpmDevice,
                         TCG_SERVICE_PPI **TcgService);

// Sends one command of ParamSize parameter bytes (0 or 1 in this system) through Transmit.
// Returns the TPM's returnCode in host order, or the low 32 bits of an EFI_STATUS when sending
// failed (EFI_NOT_FOUND for a missing service, Init's, Transmit's or Close's error, and
// EFI_BAD_BUFFER_SIZE, without sending, for more than TCG_MAX_COMMAND_PARAM_SIZE bytes).
UINT32 SendTpmCommand(CONST EFI_PEI_SERVICES **PeiServices, UINT32 Ordinal, UINT32 ParamSize, UINT8 *Param);

// TSC_PhysicalPresence with TPM_PHYSICAL_PRESENCE_CMD_ENABLE, then with
// TPM_PHYSICAL_PRESENCE_PRESENT. EFI_NOT_FOUND without the services, Init's or Close's error,
// EFI_DEVICE_ERROR when the TPM refuses (or does not answer) the second command.
EFI_STATUS SendPhysicalPresence(CONST EFI_PEI_SERVICES **PeiServices);

// Asks the TPM for its permanent flags every time. Bytes the TPM did not send are 0; without the
// services, or when Init fails, all 36 bytes are 0 and no command is sent.
VOID ReadTpmPermanentFlags(CONST EFI_PEI_SERVICES **PeiServices, TPM_FLAGS_RESPONSE *Flags);

// The permanent flags as first read in this boot: the first call (in any module) reads the TPM
// and installs TPM_PERMANENT_FLAGS_PPI over a pool copy; later calls copy from that PPI.
VOID GetTpmPermanentFlags(CONST EFI_PEI_SERVICES **PeiServices, TPM_FLAGS_RESPONSE *Flags);

// CreateHob of a GUID-extension HOB with DataSize data bytes (at byte 24, not cleared), named Name.
// EFI_INVALID_PARAMETER when DataSize + 24 does not fit the HOB's 16-bit length.
EFI_STATUS CreateGuidHob(CONST EFI_PEI_SERVICES **PeiServices, CONST EFI_GUID *Name, UINT16 DataSize, VOID **Hob);

// The first GUID-extension HOB named Name, walking from HobStart to the end of the list; NULL
// when there is none. The result points at the HOB header (its data starts 24 bytes later).
VOID *FindGuidHob(CONST VOID *HobStart, CONST EFI_GUID *Name);

// Helpers for TPM framing: big-endian fields, and the 12-byte TSC_PhysicalPresence request.
UINT32 TcgReadBe32(CONST UINT8 *Bytes);
VOID TcgWriteBe16(UINT8 *Bytes, UINT16 Value);
VOID TcgWriteBe32(UINT8 *Bytes, UINT32 Value);
VOID TcgBuildPhysicalPresenceRequest(UINT16 PhysicalPresence, UINT8 Request[TCG_PHYSICAL_PRESENCE_REQUEST_SIZE]);
