// IMAGE_SIGNATURE_PROTOCOL: the platform's signature check for images loaded from disk. Members
// take no interface pointer.
#pragma once

#include "efi/types.h"

#define IMAGE_SIGNATURE_PROTOCOL_GUID                                              \
  {                                                                                \
    0x8EA278A7, 0x90B8, 0x455F, { 0xBE, 0x18, 0x23, 0x17, 0x2E, 0xAC, 0x60, 0x68 } \
  }

// TRUE when Signature (256 bytes) is a valid signature over the ImageSize bytes of Image under Key
// (256 bytes); FALSE otherwise. Reads its inputs only.
typedef BOOLEAN(EFIAPI *IMAGE_SIGNATURE_VERIFY)(CONST UINT8 *Signature, CONST UINT8 *Image, UINT32 ImageSize,
                                                CONST UINT8 *Key);

typedef struct {
  VOID *Reserved;  // a member the firmware modules never call
  IMAGE_SIGNATURE_VERIFY VerifySignature;
} IMAGE_SIGNATURE_PROTOCOL;
static_assert(__builtin_offsetof(IMAGE_SIGNATURE_PROTOCOL, VerifySignature) == sizeof(VOID *), "second member");
