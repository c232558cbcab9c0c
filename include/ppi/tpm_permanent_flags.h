// TPM_FLAGS_RESPONSE (the first 36 bytes of the TPM's answer to GetCapability of its permanent
// flags, byte for byte, big-endian as sent) and TPM_PERMANENT_FLAGS_PPI, the per-boot cache of it
// whose interface pointer points straight at a 36-byte TPM_FLAGS_RESPONSE.
#pragma once

#include "efi/pei.h"

#define TPM_PERMANENT_FLAGS_PPI_GUID \
  { 0x2325F2FC, 0x5683, 0x4648, { 0x97, 0xC4, 0x9A, 0x52, 0x0D, 0xFB, 0xE3, 0x25 } }

typedef struct {
  UINT8 Tag[2];         // 0
  UINT8 ParamSize[4];   // 2
  UINT8 ReturnCode[4];  // 6
  UINT8 RespSize[4];    // 10
  UINT8 FlagsTag[2];    // 14: TPM_PERMANENT_FLAGS tag
  UINT8 Disable;        // 16
  UINT8 Ownership;      // 17
  UINT8 Deactivated;    // 18
  UINT8 MoreFlags[17];  // 19-35: the other BOOL bytes of TPM_PERMANENT_FLAGS, in order
} TPM_FLAGS_RESPONSE;
static_assert(sizeof(TPM_FLAGS_RESPONSE) == 36, "TPM_FLAGS_RESPONSE is 36 bytes");
static_assert(__builtin_offsetof(TPM_FLAGS_RESPONSE, ReturnCode) == 6, "returnCode at 6");
static_assert(__builtin_offsetof(TPM_FLAGS_RESPONSE, Disable) == 16, "disable at 16");
static_assert(__builtin_offsetof(TPM_FLAGS_RESPONSE, Ownership) == 17, "ownership at 17");
static_assert(__builtin_offsetof(TPM_FLAGS_RESPONSE, Deactivated) == 18, "deactivated at 18");
