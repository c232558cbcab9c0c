// PLATFORM_TOKEN_PROTOCOL: typed board settings answered by namespace GUID and token number. It is
// produced by the board firmware; VideoInventoryDxe reads two tokens of PlatformTokenSpace.
#pragma once

#include "efi/types.h"

#define PLATFORM_TOKEN_PROTOCOL_GUID                                               \
  {                                                                                \
    0x37FDF585, 0x4AA7, 0x42A7, { 0x8E, 0x26, 0x52, 0xDF, 0xCA, 0x46, 0x6D, 0xC9 } \
  }
#define PLATFORM_TOKEN_SPACE_GUID                                                  \
  {                                                                                \
    0x9C8F2A77, 0x37E7, 0x4BB7, { 0xBC, 0x41, 0xCF, 0xFF, 0x47, 0x23, 0x71, 0x97 } \
  }

// Tokens of PlatformTokenSpace.
#define PLATFORM_TOKEN_BOARD_VARIANT 1           // 8-bit
#define PLATFORM_TOKEN_ONBOARD_PORT_FUNCTION 16  // 32-bit: function of the bus 0 / device 28 root port
// The board variant on which bus 0 / device 1 / function 0 leads to slot 1 or to an onboard device.
#define PLATFORM_BOARD_VARIANT_DEVICE1_BRIDGE 2

typedef EFI_STATUS(EFIAPI *PLATFORM_TOKEN_GET_SIZE)(CONST EFI_GUID *Namespace, UINTN Token, UINTN *Size);
typedef EFI_STATUS(EFIAPI *PLATFORM_TOKEN_GET8)(CONST EFI_GUID *Namespace, UINTN Token, UINT8 *Value);
typedef EFI_STATUS(EFIAPI *PLATFORM_TOKEN_GET16)(CONST EFI_GUID *Namespace, UINTN Token, UINT16 *Value);
typedef EFI_STATUS(EFIAPI *PLATFORM_TOKEN_GET32)(CONST EFI_GUID *Namespace, UINTN Token, UINT32 *Value);
typedef EFI_STATUS(EFIAPI *PLATFORM_TOKEN_GET64)(CONST EFI_GUID *Namespace, UINTN Token, UINT64 *Value);

// Every member returns the value with a status without the error bit, or an error (EFI_NOT_FOUND
// for a token the board does not define); what a failed call leaves in *Value is not said.
typedef struct {
  PLATFORM_TOKEN_GET_SIZE GetSize;
  PLATFORM_TOKEN_GET8 Get8;
  PLATFORM_TOKEN_GET16 Get16;
  PLATFORM_TOKEN_GET32 Get32;
  PLATFORM_TOKEN_GET64 Get64;
} PLATFORM_TOKEN_PROTOCOL;
static_assert(__builtin_offsetof(PLATFORM_TOKEN_PROTOCOL, Get8) == 1 * sizeof(VOID *), "second function");
static_assert(__builtin_offsetof(PLATFORM_TOKEN_PROTOCOL, Get32) == 3 * sizeof(VOID *), "fourth function");
