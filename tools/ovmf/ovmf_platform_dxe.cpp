// OvmfPlatformDxe: on OVMF, installs the board services our DXE drivers need and that firmware
// lacks, with the data of the machine file the build turned into ovmf_platform_data.inc: platform
// action, image signature (RSA-2048 over SHA-256), platform tokens, the board's IRQ routing slot
// entries and the socket topology. Every call is counted in OvmfStandInRecord for the check
// application. A test tool, not a deliverable.
#include "dxe_support_lib.h"
#include "ovmf_standin.h"
#include "protocol/board_irq_routing.h"
#include "protocol/image_signature.h"
#include "protocol/platform_action.h"
#include "protocol/platform_token.h"
#include "protocol/socket_topology.h"
#include "rsa_verify.h"

namespace {

// One socket of the machine file; entry copies its three bytes into mTopologyBlock at the offsets
// the socket topology header gives for that socket's index.
typedef struct {
  UINT8 Present;
  UINT8 FirstBus;
  UINT8 LastBus;
} OVMF_SOCKET;

// One slot of the machine file; entry packs Device into DevFunc with function 0 and copies Bus and
// Slot into mSlotEntries.
typedef struct {
  UINT8 Bus;
  UINT8 Device;
  UINT8 Slot;
} OVMF_SLOT;

// Generated from the machine file: kOvmfSockets and kOvmfSlots (each at least one element long)
// with OVMF_SOCKET_COUNT and OVMF_SLOT_COUNT, OVMF_HAS_TOKENS, OVMF_BOARD_VARIANT,
// OVMF_HAS_ONBOARD_PORT_FUNCTION, OVMF_ONBOARD_PORT_FUNCTION.
#include "ovmf_platform_data.inc"

constexpr UINTN kSlotCount = OVMF_SLOT_COUNT;
constexpr UINTN kSocketCount = OVMF_SOCKET_COUNT;
static_assert(kSocketCount <= SOCKET_TOPOLOGY_SOCKETS, "at most two sockets");

EFI_GUID mStandInGuid = OVMF_STANDIN_VARIABLE_GUID;
EFI_GUID mPlatformActionGuid = PLATFORM_ACTION_PROTOCOL_GUID;
EFI_GUID mImageSignatureGuid = IMAGE_SIGNATURE_PROTOCOL_GUID;
EFI_GUID mPlatformTokenGuid = PLATFORM_TOKEN_PROTOCOL_GUID;
EFI_GUID mTokenSpaceGuid = PLATFORM_TOKEN_SPACE_GUID;
EFI_GUID mIrqRoutingGuid = BOARD_IRQ_ROUTING_PROTOCOL_GUID;
EFI_GUID mSocketTopologyGuid = SOCKET_TOPOLOGY_PROTOCOL_GUID;

// Every handler below changes its counters and then rewrites the whole record through SaveRecord,
// so the variable always holds the latest counts.
OVMF_STANDIN_RECORD mRecord;
PLATFORM_ACTION_PROTOCOL mPlatformAction;
IMAGE_SIGNATURE_PROTOCOL mImageSignature;
PLATFORM_TOKEN_PROTOCOL mPlatformToken;
BOARD_IRQ_ROUTING_PROTOCOL mIrqRouting;
SOCKET_TOPOLOGY_PROTOCOL mSocketTopology;
// Handed out whole as the topology protocol's Data. As a namespace-scope array it starts zeroed,
// so any byte that entry does not set reads 0.
UINT8 mTopologyBlock[0x200];
// Has at least one element even when the machine file lists no slots, so the array never has zero
// length; SlotEntriesLength still reports 0 bytes then.
PCI_IRQ_ROUTING_SLOT_ENTRY mSlotEntries[kSlotCount > 0 ? kSlotCount : 1];

// The variable has only boot-service access, so it is volatile and starts empty on each boot. The
// status of the write is not checked.
VOID SaveRecord() {
  gRT->SetVariable(OVMF_STANDIN_RECORD_NAME, &mStandInGuid, EFI_VARIABLE_BOOTSERVICE_ACCESS, sizeof(mRecord),
                   &mRecord);
}

EFI_STATUS EFIAPI RequestAction(UINT32 ActionCode, BOOLEAN Now) {
  // The request is only recorded; no action is taken, whatever the code or Now.
  mRecord.ActionRequests++;
  mRecord.LastAction = ActionCode;
  mRecord.LastActionNow = Now;
  SaveRecord();
  return EFI_SUCCESS;
}

// Selector 0 is answered FALSE: the launcher then shows its not-found screen.
EFI_STATUS EFIAPI QueryState(UINT32 Selector, BOOLEAN *Answer) {
  // Counted and saved before the NULL check, so a call with a NULL Answer still shows in
  // QueryStateCalls. Every selector gets FALSE.
  mRecord.QueryStateCalls++;
  mRecord.LastQuerySelector = Selector;
  SaveRecord();
  if (Answer == NULL) return EFI_INVALID_PARAMETER;
  *Answer = FALSE;
  return EFI_SUCCESS;
}

BOOLEAN EFIAPI VerifySignature(CONST UINT8 *Signature, CONST UINT8 *Image, UINT32 ImageSize, CONST UINT8 *Key) {
  BOOLEAN Valid = Rsa2048Sha256Verify(Signature, Image, ImageSize, Key);
  // The bit index is the call's position before VerifyCalls is incremented: a valid third call
  // (VerifyCalls 2) sets 1u << 2 = 4. From call 33 on no bit is set, which also keeps the shift
  // below 32.
  if (Valid && mRecord.VerifyCalls < 32) mRecord.VerifyAccepted |= 1u << mRecord.VerifyCalls;
  // Sizes are kept for the first eight calls only; later calls still raise VerifyCalls.
  if (mRecord.VerifyCalls < 8) mRecord.VerifyImageSizes[mRecord.VerifyCalls] = ImageSize;
  mRecord.VerifyCalls++;
  SaveRecord();
  return Valid;
}

// A token of the machine file, or EFI_NOT_FOUND; the size must match the token's.
EFI_STATUS ReadToken(CONST EFI_GUID *Space, UINTN Token, UINTN Size, UINT64 *Value) {
  // Every read is counted, including those refused for a NULL argument, another token space or a
  // wrong size. Without OVMF_HAS_TOKENS every token is EFI_NOT_FOUND.
  mRecord.TokenReads++;
  SaveRecord();
  if (Space == NULL || Value == NULL) return EFI_INVALID_PARAMETER;
  if (MemCompare(Space, &mTokenSpaceGuid, sizeof(EFI_GUID)) != 0) return EFI_NOT_FOUND;
  if (OVMF_HAS_TOKENS && Token == PLATFORM_TOKEN_BOARD_VARIANT) {
    // The board variant is one byte and the onboard port function four bytes; a request of another
    // width gets EFI_INVALID_PARAMETER rather than EFI_NOT_FOUND.
    if (Size != 1) return EFI_INVALID_PARAMETER;
    *Value = OVMF_BOARD_VARIANT;
    return EFI_SUCCESS;
  }
  if (OVMF_HAS_TOKENS && OVMF_HAS_ONBOARD_PORT_FUNCTION && Token == PLATFORM_TOKEN_ONBOARD_PORT_FUNCTION) {
    if (Size != 4) return EFI_INVALID_PARAMETER;
    *Value = OVMF_ONBOARD_PORT_FUNCTION;
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI TokenSize(CONST EFI_GUID *Space, UINTN Token, UINTN *Size) {
  // Probes width 1, then width 4, through ReadToken, and each probe counts as a read. For the
  // onboard port function the first probe fails with EFI_INVALID_PARAMETER and the second
  // succeeds, so *Size is 4 and TokenReads rises by two. When both probes fail, even for a NULL
  // Space, the result is EFI_NOT_FOUND.
  UINT64 Value;
  if (Size == NULL) return EFI_INVALID_PARAMETER;
  if (!EFI_ERROR(ReadToken(Space, Token, 1, &Value))) {
    *Size = 1;
    return EFI_SUCCESS;
  }
  if (!EFI_ERROR(ReadToken(Space, Token, 4, &Value))) {
    *Size = 4;
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI Token8(CONST EFI_GUID *Space, UINTN Token, UINT8 *Value) {
  // The width asked of ReadToken is the width of the output. The tokens here are one or four
  // bytes, so only Token8 and Token32 can succeed, and *Value is written only on success.
  UINT64 V = 0;
  EFI_STATUS Status = ReadToken(Space, Token, 1, &V);
  if (!EFI_ERROR(Status)) *Value = (UINT8)V;
  return Status;
}
EFI_STATUS EFIAPI Token16(CONST EFI_GUID *Space, UINTN Token, UINT16 *Value) {
  UINT64 V = 0;
  EFI_STATUS Status = ReadToken(Space, Token, 2, &V);
  if (!EFI_ERROR(Status)) *Value = (UINT16)V;
  return Status;
}
EFI_STATUS EFIAPI Token32(CONST EFI_GUID *Space, UINTN Token, UINT32 *Value) {
  UINT64 V = 0;
  EFI_STATUS Status = ReadToken(Space, Token, 4, &V);
  if (!EFI_ERROR(Status)) *Value = (UINT32)V;
  return Status;
}
EFI_STATUS EFIAPI Token64(CONST EFI_GUID *Space, UINTN Token, UINT64 *Value) {
  return ReadToken(Space, Token, 8, Value);
}

EFI_STATUS Install(CONST EFI_GUID *Guid, VOID *Interface) {
  // Handle starts NULL, so each protocol is installed on a new handle of its own.
  EFI_HANDLE Handle = NULL;
  return gBS->InstallProtocolInterface(&Handle, Guid, EFI_NATIVE_INTERFACE, Interface);
}

}  // namespace

extern "C" EFI_STATUS EFIAPI OvmfPlatformEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  LibInitialize(ImageHandle, SystemTable);
  // Zeroed and saved before any protocol is installed, so the check application finds an all-zero
  // record when no driver has called in.
  MemFill(&mRecord, sizeof(mRecord), 0);
  SaveRecord();

  mPlatformAction.RequestAction = RequestAction;
  mPlatformAction.QueryState = QueryState;
  mImageSignature.VerifySignature = VerifySignature;
  mPlatformToken.GetSize = TokenSize;
  mPlatformToken.Get8 = Token8;
  mPlatformToken.Get16 = Token16;
  mPlatformToken.Get32 = Token32;
  mPlatformToken.Get64 = Token64;

  for (UINTN I = 0; I < kSocketCount; I++) {
    // The static_assert keeps kSocketCount within SOCKET_TOPOLOGY_SOCKETS, so the offsets stay
    // within the sockets the layout defines.
    mTopologyBlock[SOCKET_TOPOLOGY_PRESENT_OFFSET(I)] = kOvmfSockets[I].Present;
    mTopologyBlock[SOCKET_TOPOLOGY_FIRST_BUS_OFFSET(I)] = kOvmfSockets[I].FirstBus;
    mTopologyBlock[SOCKET_TOPOLOGY_LAST_BUS_OFFSET(I)] = kOvmfSockets[I].LastBus;
  }
  mSocketTopology.Data = mTopologyBlock;
  for (UINTN I = 0; I < kSlotCount; I++) {
    mSlotEntries[I].Bus = kOvmfSlots[I].Bus;
    // Device goes in bits 7..3 and function 0 in bits 2..0: device 3 gives 0x18.
    mSlotEntries[I].DevFunc = (UINT8)(kOvmfSlots[I].Device << 3);
    mSlotEntries[I].Slot = kOvmfSlots[I].Slot;
  }
  // The table's address as a 64-bit value and its length in bytes: three slots give 3 *
  // sizeof(PCI_IRQ_ROUTING_SLOT_ENTRY).
  mIrqRouting.SlotEntries = (UINT64)(UINTN)mSlotEntries;
  mIrqRouting.SlotEntriesLength = kSlotCount * sizeof(PCI_IRQ_ROUTING_SLOT_ENTRY);

  // Installs stop at the first failure and return its status, leaving the protocols already
  // installed in place. The token protocol needs OVMF_HAS_TOKENS and the topology protocol needs
  // at least one socket.
  EFI_STATUS Status = Install(&mPlatformActionGuid, &mPlatformAction);
  if (!EFI_ERROR(Status)) Status = Install(&mImageSignatureGuid, &mImageSignature);
  if (!EFI_ERROR(Status) && OVMF_HAS_TOKENS) Status = Install(&mPlatformTokenGuid, &mPlatformToken);
  if (!EFI_ERROR(Status)) Status = Install(&mIrqRoutingGuid, &mIrqRouting);
  if (!EFI_ERROR(Status) && kSocketCount > 0) Status = Install(&mSocketTopologyGuid, &mSocketTopology);
  return Status;
}
