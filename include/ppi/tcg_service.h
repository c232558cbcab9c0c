// TCG_SERVICE_PPI: the platform's TCG service (produced outside this system): hash-log-extend and
// a pass-through for complete TPM commands.
#pragma once

#include "efi/pei.h"
#include "tcg/tpm12.h"

#define TCG_SERVICE_PPI_GUID \
  { 0x177D39D2, 0x43B8, 0x40C8, { 0x9A, 0xE1, 0x3C, 0x51, 0x98, 0xD6, 0x94, 0x1E } }

typedef struct TCG_SERVICE_PPI TCG_SERVICE_PPI;

// Hashes HashDataLen bytes at HashData (a pointer the caller can read; callers obtain it with
// PhysToPtr) with SHA-1 into NewEvent->Digest, extends NewEvent->PCRIndex with it and logs the event.
typedef EFI_STATUS(EFIAPI *TCG_SERVICE_HASH_LOG_EXTEND_EVENT)(TCG_SERVICE_PPI *This,
                                                              CONST EFI_PEI_SERVICES **PeiServices, VOID *HashData,
                                                              UINT32 HashDataLen, TCG_PCR_EVENT *NewEvent,
                                                              UINT32 *EventNumber);
// Sends one complete command of InputSize bytes and writes at most OutputSize bytes of the response.
typedef EFI_STATUS(EFIAPI *TCG_SERVICE_PASS_THROUGH_TO_TPM)(TCG_SERVICE_PPI *This,
                                                            CONST EFI_PEI_SERVICES **PeiServices, UINT32 InputSize,
                                                            VOID *Input, UINT32 OutputSize, VOID *Output);

struct TCG_SERVICE_PPI {
  TCG_SERVICE_HASH_LOG_EXTEND_EVENT HashLogExtendEvent;
  VOID *Reserved;  // a member this system does not call
  TCG_SERVICE_PASS_THROUGH_TO_TPM PassThroughToTpm;
};
static_assert(sizeof(TCG_SERVICE_PPI) == 3 * sizeof(VOID *), "three members");
