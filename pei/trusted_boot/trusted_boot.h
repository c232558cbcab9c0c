// TrustedBootPei: the trusted-boot entry (TRUSTED_BOOT_PPI.RunTrustedBoot), physical-presence
// operations carried out over one to three boots, and the measurement of the firmware regions
// into the PEI event log. Links TcgPeiLib (tcg/) and Sha1Lib.
#pragma once

#include "efi/pei.h"
#include "guid/trusted_boot_hobs.h"
#include "ppi/tpm_policy.h"
#include "ppi/trusted_boot.h"
#include "tcg/tpm12.h"

// Module entry: installs TRUSTED_BOOT_PPI; returns InstallPpi's status.
extern "C" EFI_STATUS EFIAPI TrustedBootPeiEntry(EFI_PEI_FILE_HANDLE FileHandle, CONST EFI_PEI_SERVICES **PeiServices);

// Skips S3 and recovery boots, reads the TPM policy, then either carries out a valid, armed and
// allowed physical-presence request and resets the machine (no return), or creates the event log
// HOB and measures the firmware regions into it.
EFI_STATUS EFIAPI RunTrustedBoot(CONST EFI_PEI_SERVICES **PeiServices);

// ---- Physical-presence operations ----

// Operation bits; the commands go out in the order of PP_OPERATION_ORDER.
#define PP_OP_ENABLE 0x01
#define PP_OP_DISABLE 0x02
#define PP_OP_ACTIVATE 0x04
#define PP_OP_DEACTIVATE 0x08
#define PP_OP_OWNER_INSTALL_ON 0x10
#define PP_OP_OWNER_INSTALL_OFF 0x20
#define PP_OP_CLEAR 0x40

// ExecutePpRequest's result for a stage value other than 1, 2 or 3.
#define PP_RESULT_UNKNOWN_STAGE 0xFFFFFFFFu

// TRUE for the request codes 1-16 and 19-22.
BOOLEAN IsValidPpRequest(UINT8 Code);

// The operations of a request carried out in one boot (stage 1); 0 for requests without a TPM
// command here, and for codes this table does not hold.
UINT32 PpRequestToOperations(UINT8 Request);

// The stage plan: the operations of this boot and the stage to write for the next one. FALSE for
// a stage other than 1, 2 or 3.
BOOLEAN PpStagePlan(UINT8 Stage, UINT8 Request, UINT32 *Operations, UINT8 *NextStage);

// Asserts physical presence, sends the TPM commands of the current stage (the stage field of
// hw::CmosPpStage in CMOS register hw::kCmosPpStageRegister), records PP_RESULT_HOB and writes the
// next stage. Returns 0 when every command succeeded (or there was none), the
// first failure's TPM return code or transport status, or PP_RESULT_UNKNOWN_STAGE (then nothing
// but the presence commands happened).
UINT32 ExecutePpRequest(CONST EFI_PEI_SERVICES **PeiServices, UINT8 Request);

// Creates PP_RESULT_HOB {Request, 0, low 16 bits of Result, 0}.
VOID RecordPpResult(CONST EFI_PEI_SERVICES **PeiServices, UINT8 Request, UINT32 Result);

// Writes hw::kResetControlHardReset to hw::ResetControl (a hard reset) and waits for it forever.
[[noreturn]] VOID ResetPlatform(VOID);

// ---- Firmware measurement and the PEI event log ----

// Event 1's data area: region A is copied here as the event data.
#define CRTM_VERSION_DATA_SIZE 80

// Creates TCG_EVENT_LOG_HOB: MaxSize 256, UsedSize, EventCount and Reserved 0.
EFI_STATUS CreateEventLogHob(CONST EFI_PEI_SERVICES **PeiServices);

// Appends one TCG_PCR_EVENT (32 + EventSize bytes) to the log; *EventNumber counts from 0. Nothing
// is written when it fails:
//   EFI_NOT_FOUND          no log HOB (or no HOB list)
//   EFI_BAD_BUFFER_SIZE    the log HOB is shorter than TCG_EVENT_LOG_HOB_DATA
//   EFI_VOLUME_CORRUPTED   a malformed HOB comes before the log HOB (PeiFindGuidHob)
//   EFI_BUFFER_TOO_SMALL   the event does not fit
EFI_STATUS AppendLogEvent(CONST EFI_PEI_SERVICES **PeiServices, TCG_PCR_EVENT *Event, UINT32 *EventNumber);

// Hashes the three regions of FIRMWARE_REGION_HOB and logs one event each, unless the TPM is
// deactivated, the flash signature is missing or there is no usable region HOB (none, one shorter
// than FIRMWARE_REGION_HOB_DATA, or a malformed HOB list). Always EFI_SUCCESS.
EFI_STATUS MeasureFirmwareRegions(CONST EFI_PEI_SERVICES **PeiServices);
