// SmmCallDispatcher in SMM: the software-SMI handler, the SMRAM check of the caller's buffer and
// the command table that forwards a call to UCAL_SERVICE_PROTOCOL.
//
// The call buffer is memory the operating system owns and may change while the handler runs (from
// another processor or a device). It is therefore checked before it is touched, and every field
// is read exactly once, through volatile byte accesses, into a local that is what gets used.
#include "dxe_support_lib.h"
#include "smm_call_dispatcher.h"
#include "smm_startup.h"

UINT32 mCallerEax = 0;
UINT32 mCallerEdi = 0;

namespace {

CONST EFI_GUID mSmiTriggerRecordGuid = SMI_TRIGGER_RECORD_GUID;

CONST UINT64 mAddressLimit = 0x100000000ULL;  // the buffer must end at or below 4 GiB
CONST UINT64 mBufferSize = sizeof(UCAL_CALL_BUFFER);

// [Address, Address + Length) against [Start, Start + Size) without forming either end, so that no
// sum can wrap.
BOOLEAN RangesOverlap(UINT64 Address, UINT64 Length, UINT64 Start, UINT64 Size) {
  if (Length == 0 || Size == 0) {
    return FALSE;
  }
  if (Address >= Start) {
    return (BOOLEAN)(Address - Start < Size);
  }
  return (BOOLEAN)(Start - Address < Length);
}

// A buffer is acceptable when all 72 bytes lie below 4 GiB and none lies in an SMRAM region, in
// the physical view or in the processor's view (the address the handler dereferences). With no
// SMRAM map every buffer is refused.
BOOLEAN BufferAcceptable(UINT64 Address) {
  if (mSmramRegions == 0 || mSmramRegions > UCAL_SMRAM_REGIONS_MAX) {
    return FALSE;
  }
  if (Address > mAddressLimit - mBufferSize) {
    return FALSE;
  }
  for (UINTN Index = 0; Index < mSmramRegions; Index++) {
    CONST EFI_SMRAM_DESCRIPTOR *Region = &mSmramMap[Index];
    if (RangesOverlap(Address, mBufferSize, Region->PhysicalStart, Region->PhysicalSize) ||
        RangesOverlap(Address, mBufferSize, Region->CpuStart, Region->PhysicalSize)) {
      return FALSE;
    }
  }
  return TRUE;
}

// One read of each byte of a little-endian field; the buffer may be unaligned.
UINT64 ReadField(CONST volatile UINT8 *Buffer, UINTN Offset, UINTN Bytes) {
  UINT64 Value = 0;
  for (UINTN Index = 0; Index < Bytes; Index++) {
    Value |= (UINT64)Buffer[Offset + Index] << (8 * Index);
  }
  return Value;
}
UINT64 ReadQword(CONST volatile UINT8 *Buffer, UINTN Offset) { return ReadField(Buffer, Offset, 8); }
// A 32-bit field, zero-extended for the service's 64-bit parameter.
UINT64 ReadDword(CONST volatile UINT8 *Buffer, UINTN Offset) { return ReadField(Buffer, Offset, 4); }
// The address of an argument area inside the buffer, as the service receives it.
VOID *AreaAt(volatile UINT8 *Buffer, UINTN Offset) { return (VOID *)(UINTN)(Buffer + Offset); }

VOID WriteQword(volatile UINT8 *Buffer, UINTN Offset, UINT64 Value) {
  for (UINTN Index = 0; Index < 8; Index++) {
    Buffer[Offset + Index] = (UINT8)(Value >> (8 * Index));
  }
}

// One row of the command table. Arguments are read from the buffer as the row is run, each field
// once, in the order they are passed.
EFI_STATUS RunCommand(UCAL_SERVICE_PROTOCOL *S, UINTN Command, volatile UINT8 *B) {
  switch (Command) {
    case 0:
      return S->Operation11(ReadQword(B, 0x08));
    case 1:
      return S->Operation12(ReadQword(B, 0x08));
    case 2:
      return S->Operation8(ReadQword(B, 0x08), AreaAt(B, 0x10));
    case 3:
      return S->Operation2(ReadQword(B, 0x08), AreaAt(B, 0x10));
    case 4: {
      UINT64 Arg08 = ReadQword(B, 0x08), Arg18 = ReadDword(B, 0x18);
      UINT64 Arg20 = ReadQword(B, 0x20), Arg28 = ReadDword(B, 0x28);
      return S->Operation5(Arg08, Arg18, Arg20, Arg28);
    }
    case 5: {
      UINT64 Arg08 = ReadQword(B, 0x08), Arg14 = ReadDword(B, 0x14);
      return S->Operation13(Arg08, Arg14);
    }
    case 6: {
      UINT64 Arg08 = ReadQword(B, 0x08), Arg18 = ReadDword(B, 0x18);
      UINT64 Arg20 = ReadQword(B, 0x20), Arg28 = ReadDword(B, 0x28);
      return S->Operation6(Arg08, Arg18, Arg20, Arg28);
    }
    case 7:
      return S->Operation7(0);
    case 8:
      return S->Operation9(AreaAt(B, 0x14));
    case 9:
      return S->Operation4(ReadQword(B, 0x08), AreaAt(B, 0x18));
    case 10: {
      UINT64 Arg08 = ReadQword(B, 0x08), Arg18 = ReadDword(B, 0x18);
      UINT64 Arg20 = ReadQword(B, 0x20), Arg28 = ReadDword(B, 0x28);
      return S->Operation14(Arg08, Arg18, Arg20, Arg28);
    }
    case 11: {
      UINT64 Arg08 = ReadQword(B, 0x08), Arg18 = ReadDword(B, 0x18);
      return S->Operation15(Arg08, Arg18);
    }
    case 12: {
      UINT64 Arg08 = ReadQword(B, 0x08), Arg18 = ReadDword(B, 0x18);
      UINT64 Arg20 = ReadQword(B, 0x20), Arg28 = ReadDword(B, 0x28);
      UINT64 Arg30 = ReadQword(B, 0x30), Arg38 = ReadDword(B, 0x38);
      return S->Operation10(Arg08, Arg18, Arg20, Arg28, Arg30, Arg38);
    }
    case 13:
      return S->Operation1(ReadQword(B, 0x08), AreaAt(B, 0x10));
    case 14:
      return S->Operation3(ReadQword(B, 0x08), AreaAt(B, 0x18));
    case UCAL_COMMAND_DISABLE:
      mDispatcherEnabled = FALSE;
      return EFI_SUCCESS;
    case 16:
      return S->Operation0(ReadQword(B, 0x08), AreaAt(B, 0x14));
    case 17:
      return S->Operation16(0);
    case 18:
      return S->Operation17(0);
    case 19:
      return S->Operation18(1);
    default:
      return EFI_ABORTED;
  }
}

}  // namespace

EFI_STATUS UcalDispatch(UINT32 Eax, UINT32 Edi) {
  CONST UINT64 Address = Edi;
  if (!BufferAcceptable(Address)) {
    return EFI_INVALID_PARAMETER;
  }
  volatile UINT8 *Buffer = (volatile UINT8 *)PhysToPtr(Address, sizeof(UCAL_CALL_BUFFER));
  if (Buffer == NULL) {
    return EFI_INVALID_PARAMETER;
  }

  EFI_STATUS Status;
  if (ReadDword(Buffer, 0x00) != UCAL_CALL_BUFFER_SIGNATURE) {
    Status = EFI_INVALID_PARAMETER;
  } else {
    CONST UINTN Command = (Eax >> UCAL_COMMAND_SHIFT) & UCAL_COMMAND_MASK;
    if (mUcalService == NULL && Command <= UCAL_LAST_COMMAND && Command != UCAL_COMMAND_DISABLE) {
      Status = EFI_NOT_READY;  // only reachable when called before start-up found the service
    } else {
      Status = RunCommand(mUcalService, Command, Buffer);
    }
  }
  WriteQword(Buffer, __builtin_offsetof(UCAL_CALL_BUFFER, Status), Status);
  return Status;
}

VOID EFIAPI UcalSmiHandler(EFI_HANDLE DispatchHandle, EFI_SMM_SW_DISPATCH_CONTEXT *DispatchContext) {
  (VOID) DispatchHandle;
  (VOID) DispatchContext;
  if (!mDispatcherEnabled || mUcalService == NULL || gSmst == NULL) {
    return;
  }
  SMI_TRIGGER_RECORD *Trigger = (SMI_TRIGGER_RECORD *)GetSmstConfigTable(&mSmiTriggerRecordGuid);
  if (Trigger == NULL) {
    return;
  }
  CONST UINTN Cpu = Trigger->CpuIndex;
  if (gSmst->CpuSaveState == NULL || Cpu >= gSmst->NumberOfCpus) {
    return;
  }
  EFI_SMI_CPU_SAVE_STATE *State = &gSmst->CpuSaveState[Cpu].Ia32SaveState;
  mCallerEax = State->EAX;
  mCallerEdi = State->EDI;

  CONST EFI_STATUS Status = UcalDispatch(mCallerEax, mCallerEdi);

  UINT32 Flags = State->EFLAGS;
  if (Status == EFI_SUCCESS) {
    Flags &= ~UCAL_EFLAGS_CARRY;
  } else {
    Flags |= UCAL_EFLAGS_CARRY;
  }
  State->EFLAGS = Flags;
}
