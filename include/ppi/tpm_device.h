// TPM_DEVICE_PPI: the platform's TPM device service (produced outside this system). The modules
// open a sequence with Init, send commands with Transmit and always end it with Close.
#pragma once

#include "efi/pei.h"

#define TPM_DEVICE_PPI_GUID \
  { 0xCA4853F4, 0xE94B, 0x42B4, { 0x86, 0x42, 0xCD, 0xE2, 0x8A, 0x7F, 0xAC, 0x2D } }

// One buffer of a Transmit call.
typedef struct {
  VOID *Buffer;
  UINT32 Size;
} TPM_BUFFER_DESCRIPTOR;
static_assert(__builtin_offsetof(TPM_BUFFER_DESCRIPTOR, Size) == sizeof(VOID *), "Size follows the pointer");

typedef struct TPM_DEVICE_PPI TPM_DEVICE_PPI;

// Success: the TPM takes commands now. An error: no command may be sent.
typedef EFI_STATUS(EFIAPI *TPM_DEVICE_INIT)(TPM_DEVICE_PPI *This, CONST EFI_PEI_SERVICES **PeiServices);
// Ends a sequence that Init opened, also when its commands failed.
typedef EFI_STATUS(EFIAPI *TPM_DEVICE_CLOSE)(TPM_DEVICE_PPI *This, CONST EFI_PEI_SERVICES **PeiServices);
// Sends the input buffers as one TPM command and places the response in the output buffers.
typedef EFI_STATUS(EFIAPI *TPM_DEVICE_TRANSMIT)(TPM_DEVICE_PPI *This, CONST EFI_PEI_SERVICES **PeiServices,
                                                UINT32 InputCount, TPM_BUFFER_DESCRIPTOR *Input,
                                                UINT32 OutputCount, TPM_BUFFER_DESCRIPTOR *Output);

struct TPM_DEVICE_PPI {
  TPM_DEVICE_INIT Init;
  TPM_DEVICE_CLOSE Close;
  VOID *Reserved;  // a member this system does not call
  TPM_DEVICE_TRANSMIT Transmit;
};
static_assert(sizeof(TPM_DEVICE_PPI) == 4 * sizeof(VOID *), "four members");
