// UCAL_SERVICE_PROTOCOL, the SMM-resident service that SmmCallDispatcher forwards to, and the
// 72-byte "ucal" call buffer that code outside SMM hands over with software SMI 0x9B.
#pragma once

#include "efi/types.h"

#define UCAL_SERVICE_PROTOCOL_GUID                                                 \
  {                                                                                \
    0x20788AB8, 0x04E2, 0x4406, { 0x80, 0xC4, 0xAF, 0x15, 0x71, 0x76, 0xD3, 0xEB } \
  }

// ---- The software-SMI call ---------------------------------------------------------------------

// The software SMI value (the byte written to the APM control port) of a call.
#define UCAL_SW_SMI_VALUE 0x9B

// The caller puts the command code in AH (bits 15:8 of EAX) and the buffer's 32-bit physical
// address in EDI.
#define UCAL_COMMAND_SHIFT 8
#define UCAL_COMMAND_MASK 0xFFu

// Command codes that the dispatcher handles itself; every other code up to UCAL_LAST_COMMAND
// forwards to a service operation.
#define UCAL_COMMAND_DISABLE 15  // no further call is dispatched until the next boot
#define UCAL_LAST_COMMAND 19     // codes above it are answered EFI_ABORTED

// The carry flag of the caller's EFLAGS: clear when the status is EFI_SUCCESS, set otherwise.
#define UCAL_EFLAGS_CARRY 0x00000001u

// ---- The call buffer ----------------------------------------------------------------------------

// "ucal" read as a little-endian dword.
#define UCAL_CALL_BUFFER_SIGNATURE 0x6C616375u

// Caller-owned memory below 4 GiB, little-endian. The fields are a union: each command uses the
// ones its row of the command table names. An argument area passed by address starts at its
// field's offset; its layout belongs to the operation called.
typedef struct {
  UINT32 Signature;  // UCAL_CALL_BUFFER_SIGNATURE
  UINT32 Reserved04;
  UINT64 Arg08;
  UINT32 Arg10;
  UINT32 Arg14;
  UINT32 Arg18;
  UINT32 Reserved1C;
  UINT64 Arg20;
  UINT32 Arg28;
  UINT32 Reserved2C;
  UINT64 Arg30;
  UINT32 Arg38;
  UINT32 Reserved3C;
  UINT64 Status;  // written by the dispatcher: the EFI_STATUS of the call
} UCAL_CALL_BUFFER;
static_assert(__builtin_offsetof(UCAL_CALL_BUFFER, Arg08) == 0x08, "Arg08");
static_assert(__builtin_offsetof(UCAL_CALL_BUFFER, Arg10) == 0x10, "Arg10");
static_assert(__builtin_offsetof(UCAL_CALL_BUFFER, Arg14) == 0x14, "Arg14");
static_assert(__builtin_offsetof(UCAL_CALL_BUFFER, Arg18) == 0x18, "Arg18");
static_assert(__builtin_offsetof(UCAL_CALL_BUFFER, Arg20) == 0x20, "Arg20");
static_assert(__builtin_offsetof(UCAL_CALL_BUFFER, Arg28) == 0x28, "Arg28");
static_assert(__builtin_offsetof(UCAL_CALL_BUFFER, Arg30) == 0x30, "Arg30");
static_assert(__builtin_offsetof(UCAL_CALL_BUFFER, Arg38) == 0x38, "Arg38");
static_assert(__builtin_offsetof(UCAL_CALL_BUFFER, Status) == 0x40, "Status");
static_assert(sizeof(UCAL_CALL_BUFFER) == 72, "the call buffer is 72 bytes");

// ---- The service --------------------------------------------------------------------------------

// The operations' meaning belongs to the service's producer; the dispatcher only calls them. Every
// operation follows the UEFI calling convention and returns an EFI_STATUS. A 32-bit field of the
// call buffer is passed zero-extended to 64 bits, so those parameters are UINT64; an argument area
// is passed as the address of its first byte inside the call buffer.
typedef EFI_STATUS(EFIAPI *UCAL_SERVICE_VALUE)(UINT64 Value);
typedef EFI_STATUS(EFIAPI *UCAL_SERVICE_AREA)(VOID *Area);
typedef EFI_STATUS(EFIAPI *UCAL_SERVICE_VALUE_AREA)(UINT64 Value, VOID *Area);
typedef EFI_STATUS(EFIAPI *UCAL_SERVICE_VALUE_DWORD)(UINT64 Value, UINT64 Dword);
typedef EFI_STATUS(EFIAPI *UCAL_SERVICE_TWO_PAIRS)(UINT64 Value1, UINT64 Dword1, UINT64 Value2, UINT64 Dword2);
typedef EFI_STATUS(EFIAPI *UCAL_SERVICE_THREE_PAIRS)(UINT64 Value1, UINT64 Dword1, UINT64 Value2, UINT64 Dword2,
                                                     UINT64 Value3, UINT64 Dword3);

// Members are named by position (0 to 18); the producer may put more after them.
typedef struct {
  UCAL_SERVICE_VALUE_AREA Operation0;
  UCAL_SERVICE_VALUE_AREA Operation1;
  UCAL_SERVICE_VALUE_AREA Operation2;
  UCAL_SERVICE_VALUE_AREA Operation3;
  UCAL_SERVICE_VALUE_AREA Operation4;
  UCAL_SERVICE_TWO_PAIRS Operation5;
  UCAL_SERVICE_TWO_PAIRS Operation6;
  UCAL_SERVICE_VALUE Operation7;
  UCAL_SERVICE_VALUE_AREA Operation8;
  UCAL_SERVICE_AREA Operation9;
  UCAL_SERVICE_THREE_PAIRS Operation10;
  UCAL_SERVICE_VALUE Operation11;
  UCAL_SERVICE_VALUE Operation12;
  UCAL_SERVICE_VALUE_DWORD Operation13;
  UCAL_SERVICE_TWO_PAIRS Operation14;
  UCAL_SERVICE_VALUE_DWORD Operation15;
  UCAL_SERVICE_VALUE Operation16;
  UCAL_SERVICE_VALUE Operation17;
  UCAL_SERVICE_VALUE Operation18;
} UCAL_SERVICE_PROTOCOL;
#define UCAL_SERVICE_OPERATIONS 19
static_assert(sizeof(UCAL_SERVICE_PROTOCOL) == UCAL_SERVICE_OPERATIONS * sizeof(VOID *), "19 operations");
static_assert(__builtin_offsetof(UCAL_SERVICE_PROTOCOL, Operation9) == 9 * sizeof(VOID *), "position 9");
static_assert(__builtin_offsetof(UCAL_SERVICE_PROTOCOL, Operation18) == 18 * sizeof(VOID *), "position 18");
