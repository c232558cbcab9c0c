// What the platform stand-in driver and the check application share on OVMF: the record in which
// the stand-in counts the calls the drivers made into it, kept in a volatile variable that the
// check application reads and prints.
#pragma once

#include "efi/types.h"

#define OVMF_STANDIN_VARIABLE_GUID                                                 \
  {                                                                                \
    0x50E163C9, 0xE4BD, 0x48D2, { 0xB5, 0x1A, 0x79, 0xC9, 0x59, 0x1A, 0x6E, 0x47 } \
  }
#define OVMF_STANDIN_RECORD_NAME u"OvmfStandInRecord"

typedef struct {
  UINT32 VerifyCalls;      // IMAGE_SIGNATURE_PROTOCOL.VerifySignature calls
  UINT32 VerifyAccepted;   // bit i: call i (of the first 32) returned TRUE
  UINT32 VerifyImageSizes[8];  // the image size each of the first eight calls was given
  UINT32 ActionRequests;   // PLATFORM_ACTION_PROTOCOL.RequestAction calls
  UINT32 LastAction;       // the action code of the last one
  UINT32 LastActionNow;    // its second argument
  UINT32 QueryStateCalls;  // PLATFORM_ACTION_PROTOCOL.QueryState calls
  UINT32 LastQuerySelector;
  UINT32 TokenReads;       // PLATFORM_TOKEN_PROTOCOL reads, answered or not
  UINT32 Reserved;
} OVMF_STANDIN_RECORD;
static_assert(sizeof(OVMF_STANDIN_RECORD) == 68, "the record is 68 bytes");
