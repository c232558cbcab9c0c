// PLATFORM_ACTION_PROTOCOL: a platform component outside the firmware modules that carries out
// numbered platform actions and answers state queries. Members take no interface pointer.
#pragma once

#include "efi/types.h"

#define PLATFORM_ACTION_PROTOCOL_GUID                                              \
  {                                                                                \
    0xE645E342, 0xA8E6, 0x4FEC, { 0xA1, 0x2E, 0xAE, 0x6A, 0xB0, 0x52, 0x23, 0xEE } \
  }

typedef EFI_STATUS(EFIAPI *PLATFORM_ACTION_REQUEST)(UINT32 ActionCode, BOOLEAN Now);
typedef EFI_STATUS(EFIAPI *PLATFORM_ACTION_QUERY_STATE)(UINT32 Selector, BOOLEAN *Answer);

typedef struct {
  PLATFORM_ACTION_REQUEST RequestAction;
  VOID *Reserved;  // a member the firmware modules never call
  PLATFORM_ACTION_QUERY_STATE QueryState;
} PLATFORM_ACTION_PROTOCOL;
static_assert(__builtin_offsetof(PLATFORM_ACTION_PROTOCOL, QueryState) == 2 * sizeof(VOID *), "third member");
