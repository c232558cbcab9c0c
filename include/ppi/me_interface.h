// ME_HOST_INTERFACE_PPI, ME_INTERFACE_READY_PPI and the ME platform record: the early-boot message
// channel to the Management Engine (HECI) and the ME device control, as MeInterfacePei installs them.
//
// Every record here is a fixed layout: its members are pointer-sized words, 32-bit on IA-32 where the
// PEI modules run. The static_asserts hold in both the 32-bit and the 64-bit builds.
#pragma once

#include "efi/pei.h"
#include "hw/heci.h"

#define ME_HOST_INTERFACE_PPI_GUID \
  { 0xC46A5134, 0xA64E, 0x4FCF, { 0xB5, 0x74, 0x04, 0x7E, 0xD5, 0x53, 0x33, 0xFF } }
#define ME_INTERFACE_READY_PPI_GUID \
  { 0x4862AFF3, 0x667C, 0x5458, { 0xB2, 0x74, 0xA1, 0xC6, 0x2D, 0xF8, 0xBA, 0x80 } }

// ---------------------------------------------------------------------------------------------
// Messages.
//
// A caller's message buffer comes in two forms, told apart by its first 32-bit word:
//   signature form: HECI_MESSAGE_PREFIX (first word HECI_MESSAGE_SIGNATURE), body at byte 16,
//                   any body length;
//   plain form:     the first word is a message header (hw::HeciMessageHeader), body at byte 4,
//                   at most hw::kHeciMaxFragmentLength body bytes.
#define HECI_MESSAGE_SIGNATURE 0x48454349u  // bytes in memory: 'I' 'C' 'E' 'H'

typedef struct {
  UINT32 Signature;    // HECI_MESSAGE_SIGNATURE
  UINT32 HostAddress;  // host-side client; the low 8 bits are sent
  UINT32 MeAddress;    // ME-side client; the low 8 bits are sent
  UINT32 Length;       // body bytes
} HECI_MESSAGE_PREFIX;
static_assert(sizeof(HECI_MESSAGE_PREFIX) == 16, "HECI_MESSAGE_PREFIX is 16 bytes");
static_assert(__builtin_offsetof(HECI_MESSAGE_PREFIX, HostAddress) == 4, "offset");
static_assert(__builtin_offsetof(HECI_MESSAGE_PREFIX, MeAddress) == 8, "offset");
static_assert(__builtin_offsetof(HECI_MESSAGE_PREFIX, Length) == 12, "offset");

// The largest reply body (prefix or header excluded) that Receive and SendAndReceive store in the
// caller's buffer. A caller gives room for the reply it expects; room for this many body bytes behind
// the prefix (signature form) or header word (plain form) is always enough. A longer reply is refused
// with EFI_BUFFER_TOO_SMALL at the first fragment that would pass the bound: nothing of that
// fragment is copied.
#define ME_MAX_MESSAGE_LENGTH 2048u

// HPET ticks of one timeout unit (about 1.073 s at 14.31818 MHz).
#define ME_TIMEOUT_UNIT 15366755u

// ---------------------------------------------------------------------------------------------
// Handler objects and the handler list that DeviceControl can pass requests on to.

typedef struct ME_HANDLER ME_HANDLER;
typedef struct ME_HANDLER_LIST ME_HANDLER_LIST;

#define ME_REQUEST_CONTEXT_SIGNATURE 0x50415241u  // bytes in memory: 'A' 'R' 'A' 'P'

// Built on the stack of DeviceControl for one request when the caller's Data is not null.
typedef struct {
  UINT32 Signature;  // ME_REQUEST_CONTEXT_SIGNATURE
  UINT32 Reserved;   // 0
  UINT32 DataSize;   // 4
  VOID *Data;        // the caller's Data
} ME_REQUEST_CONTEXT;
static_assert(__builtin_offsetof(ME_REQUEST_CONTEXT, Reserved) == 4, "offset");
static_assert(__builtin_offsetof(ME_REQUEST_CONTEXT, DataSize) == 8, "offset");
static_assert(__builtin_offsetof(ME_REQUEST_CONTEXT, Data) == (sizeof(VOID *) == 4 ? 12 : 16), "offset");
static_assert(sizeof(VOID *) != 4 || sizeof(ME_REQUEST_CONTEXT) == 16, "16 bytes on IA-32");

// A handler's operations are member functions of the handler object: the object comes first, in the
// target's member-function convention (thiscall for the IA-32 Microsoft ABI of the firmware images;
// elsewhere the object is an ordinary first argument).
#if defined(__i386__) && defined(_MSC_VER)
#define ME_HANDLER_CALL __attribute__((thiscall))
#else
#define ME_HANDLER_CALL EFIAPI
#endif

typedef EFI_STATUS(ME_HANDLER_CALL *ME_HANDLER_DISPATCH)(ME_HANDLER *This, UINT32 Code, ME_REQUEST_CONTEXT *Context);
typedef EFI_STATUS(ME_HANDLER_CALL *ME_HANDLER_BROADCAST0)(ME_HANDLER *This, ME_REQUEST_CONTEXT *Context);
typedef EFI_STATUS(ME_HANDLER_CALL *ME_HANDLER_BROADCAST)(ME_HANDLER *This);

// The table of virtual operations, in slot order.
typedef struct {
  ME_HANDLER_DISPATCH Dispatch;      // slot 1
  VOID *Slot2;                       // slots 2 and 3: not used by MeInterfacePei
  VOID *Slot3;
  ME_HANDLER_BROADCAST0 Broadcast0;  // slot 4
  ME_HANDLER_BROADCAST Broadcast1;   // slot 5
  ME_HANDLER_BROADCAST Broadcast2;   // slot 6
  ME_HANDLER_BROADCAST Broadcast3;   // slot 7
} ME_HANDLER_OPERATIONS;
static_assert(sizeof(ME_HANDLER_OPERATIONS) == 7 * sizeof(VOID *), "seven slots");
static_assert(__builtin_offsetof(ME_HANDLER_OPERATIONS, Broadcast0) == 3 * sizeof(VOID *), "slot 4");
static_assert(__builtin_offsetof(ME_HANDLER_OPERATIONS, Broadcast3) == 6 * sizeof(VOID *), "slot 7");

struct ME_HANDLER {
  CONST ME_HANDLER_OPERATIONS *Operations;  // first member: the operations table
  UINT8 Id;                                 // addressed requests carry it in bits 24-31 of the code
};
static_assert(__builtin_offsetof(ME_HANDLER, Id) == sizeof(VOID *), "Id follows the table pointer");

// A position designates an element; the element is an ME_HANDLER pointer.
typedef VOID **(EFIAPI *ME_HANDLER_LIST_GET_FIRST)(ME_HANDLER_LIST *List);
typedef VOID **(EFIAPI *ME_HANDLER_LIST_GET_END)(ME_HANDLER_LIST *List);
// Copies the element stored at ElementAddress to the end of the list; 0 means success.
typedef UINTN(EFIAPI *ME_HANDLER_LIST_APPEND)(ME_HANDLER_LIST *List, VOID *ElementAddress);
typedef VOID(EFIAPI *ME_HANDLER_LIST_GET_NEXT)(ME_HANDLER_LIST *List, VOID ***Position);

// A list object carrying its own operations. MeInterfacePei uses members 9, 10, 11 and 13 only;
// the other members belong to whoever provides the list.
struct ME_HANDLER_LIST {
  VOID *Members1To8[8];
  ME_HANDLER_LIST_GET_FIRST GetFirst;  // 9
  ME_HANDLER_LIST_GET_END GetEnd;      // 10
  ME_HANDLER_LIST_APPEND Append;       // 11
  VOID *Member12;                      // 12
  ME_HANDLER_LIST_GET_NEXT GetNext;    // 13
};
static_assert(__builtin_offsetof(ME_HANDLER_LIST, GetFirst) == 8 * sizeof(VOID *), "member 9");
static_assert(__builtin_offsetof(ME_HANDLER_LIST, GetEnd) == 9 * sizeof(VOID *), "member 10");
static_assert(__builtin_offsetof(ME_HANDLER_LIST, Append) == 10 * sizeof(VOID *), "member 11");
static_assert(__builtin_offsetof(ME_HANDLER_LIST, GetNext) == 12 * sizeof(VOID *), "member 13");
static_assert(sizeof(VOID *) != 4 || __builtin_offsetof(ME_HANDLER_LIST, GetFirst) == 32, "byte 32 on IA-32");

// ---------------------------------------------------------------------------------------------
// DeviceControl request codes: low byte the class, second byte the sub-operation, a non-zero top
// byte addresses handlers by Id.
#define ME_REQUEST_FIRMWARE_STATUS 0x00000001u
#define ME_REQUEST_ENABLE_ME_INTERFACE_1 0x00000002u
#define ME_REQUEST_DISABLE_ME_INTERFACE_1 0x00000102u
#define ME_REQUEST_ENABLE_ME_INTERFACE_2 0x00000202u
#define ME_REQUEST_DISABLE_ME_INTERFACE_2 0x00000302u
#define ME_REQUEST_ENABLE_IDER 0x00000402u
#define ME_REQUEST_DISABLE_IDER 0x00000502u
#define ME_REQUEST_ENABLE_KT 0x00000602u
#define ME_REQUEST_DISABLE_KT 0x00000702u
#define ME_REQUEST_BROADCAST0 0x00000003u
#define ME_REQUEST_BROADCAST1 0x00000103u
#define ME_REQUEST_BROADCAST2 0x00000203u
#define ME_REQUEST_BROADCAST3 0x00000303u
#define ME_REQUEST_APPEND_HANDLER 0x00000403u

// ---------------------------------------------------------------------------------------------
// The records.

typedef struct ME_HOST_INTERFACE_PPI ME_HOST_INTERFACE_PPI;
typedef struct ME_PLATFORM_OPS ME_PLATFORM_OPS;

typedef EFI_STATUS(EFIAPI *ME_INITIALIZE)(ME_HOST_INTERFACE_PPI *This);
typedef EFI_STATUS(EFIAPI *ME_GET_FIRMWARE_STATUS)(UINT32 *Status);
typedef EFI_STATUS(EFIAPI *ME_ENSURE_READY)(ME_HOST_INTERFACE_PPI *This);
typedef EFI_STATUS(EFIAPI *ME_SEND_AND_RECEIVE)(ME_HOST_INTERFACE_PPI *This, VOID *Message, UINT32 *Length);
typedef EFI_STATUS(EFIAPI *ME_SEND)(ME_HOST_INTERFACE_PPI *This, VOID *Message);
typedef EFI_STATUS(EFIAPI *ME_RECEIVE)(ME_HOST_INTERFACE_PPI *This, VOID *Message, UINT32 *Length);

// The ME service. Members are called with the PPI itself as This (GetFirmwareStatus takes none).
struct ME_HOST_INTERFACE_PPI {
  ME_INITIALIZE Initialize;                // strap gate and readiness handshake
  ME_GET_FIRMWARE_STATUS GetFirmwareStatus;  // forwards to Platform->GetFirmwareStatus
  ME_ENSURE_READY EnsureReady;             // readiness handshake
  ME_SEND_AND_RECEIVE SendAndReceive;      // Send, then Receive into the same buffer
  ME_SEND Send;                            // one message, fragment by fragment
  ME_RECEIVE Receive;                      // one message; *Length is output only
  ME_PLATFORM_OPS *Platform;               // the chipset-specific operations
};
static_assert(sizeof(ME_HOST_INTERFACE_PPI) == 7 * sizeof(VOID *), "seven words");
static_assert(sizeof(VOID *) != 4 || sizeof(ME_HOST_INTERFACE_PPI) == 28, "28 bytes on IA-32");
static_assert(__builtin_offsetof(ME_HOST_INTERFACE_PPI, GetFirmwareStatus) == 1 * sizeof(VOID *), "member 2");
static_assert(__builtin_offsetof(ME_HOST_INTERFACE_PPI, EnsureReady) == 2 * sizeof(VOID *), "member 3");
static_assert(__builtin_offsetof(ME_HOST_INTERFACE_PPI, SendAndReceive) == 3 * sizeof(VOID *), "member 4");
static_assert(__builtin_offsetof(ME_HOST_INTERFACE_PPI, Send) == 4 * sizeof(VOID *), "member 5");
static_assert(__builtin_offsetof(ME_HOST_INTERFACE_PPI, Receive) == 5 * sizeof(VOID *), "member 6");
static_assert(__builtin_offsetof(ME_HOST_INTERFACE_PPI, Platform) == 6 * sizeof(VOID *), "member 7");

typedef EFI_STATUS(EFIAPI *ME_GET_BAR)(UINT32 *Bar);
typedef EFI_STATUS(EFIAPI *ME_START_TIMER)(UINT32 *Saved);
typedef EFI_STATUS(EFIAPI *ME_STOP_TIMER)(UINT32 *Saved);
typedef UINT32(EFIAPI *ME_SET_DEADLINE)(UINT32 *Start, UINT32 *End, UINT32 Ticks);
typedef BOOLEAN(EFIAPI *ME_DEADLINE_PASSED)(UINT32 Start, UINT32 End);
typedef EFI_STATUS(EFIAPI *ME_RESERVED)(VOID);
typedef EFI_STATUS(EFIAPI *ME_DEVICE_CONTROL)(ME_PLATFORM_OPS *This, UINT32 Code, VOID *Data);

// The chipset-specific operations. Revision is a 32-bit word like the others on IA-32.
struct ME_PLATFORM_OPS {
  UINT32 Revision;                           // 1
  ME_HANDLER_LIST *HandlerList;              // null as installed
  ME_GET_BAR GetBar;                         // HECI register base from BAR0
  ME_GET_FIRMWARE_STATUS GetFirmwareStatus;  // HFS
  ME_START_TIMER StartTimer;                 // HPET decoded and running; old decode word saved
  ME_STOP_TIMER StopTimer;                   // HPET halted; decode word restored
  ME_SET_DEADLINE SetDeadline;
  ME_DEADLINE_PASSED DeadlinePassed;
  ME_RESERVED Reserved1;  // EFI_UNSUPPORTED
  ME_RESERVED Reserved2;  // EFI_UNSUPPORTED
  ME_DEVICE_CONTROL DeviceControl;
};
static_assert(sizeof(ME_PLATFORM_OPS) == 11 * sizeof(VOID *), "eleven words");
static_assert(sizeof(VOID *) != 4 || sizeof(ME_PLATFORM_OPS) == 44, "44 bytes on IA-32");
static_assert(__builtin_offsetof(ME_PLATFORM_OPS, HandlerList) == 1 * sizeof(VOID *), "member 2");
static_assert(__builtin_offsetof(ME_PLATFORM_OPS, GetBar) == 2 * sizeof(VOID *), "member 3");
static_assert(__builtin_offsetof(ME_PLATFORM_OPS, GetFirmwareStatus) == 3 * sizeof(VOID *), "member 4");
static_assert(__builtin_offsetof(ME_PLATFORM_OPS, StartTimer) == 4 * sizeof(VOID *), "member 5");
static_assert(__builtin_offsetof(ME_PLATFORM_OPS, StopTimer) == 5 * sizeof(VOID *), "member 6");
static_assert(__builtin_offsetof(ME_PLATFORM_OPS, SetDeadline) == 6 * sizeof(VOID *), "member 7");
static_assert(__builtin_offsetof(ME_PLATFORM_OPS, DeadlinePassed) == 7 * sizeof(VOID *), "member 8");
static_assert(__builtin_offsetof(ME_PLATFORM_OPS, Reserved1) == 8 * sizeof(VOID *), "member 9");
static_assert(__builtin_offsetof(ME_PLATFORM_OPS, Reserved2) == 9 * sizeof(VOID *), "member 10");
static_assert(__builtin_offsetof(ME_PLATFORM_OPS, DeviceControl) == 10 * sizeof(VOID *), "member 11");

// Installed beside the service: its presence says that the interface came up. Holds 1, 0, 0.
typedef struct {
  UINT32 Revision;
  UINT32 Reserved1;
  UINT32 Reserved2;
} ME_INTERFACE_READY_PPI;
static_assert(sizeof(ME_INTERFACE_READY_PPI) == 12, "ME_INTERFACE_READY_PPI is 12 bytes");
