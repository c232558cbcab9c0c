// The HECI message transport: BAR lookup, the HPET deadline timer, the readiness handshake and
// messages of any length carried fragment by fragment through the two circular buffers.
//
// Nothing is kept between calls: every operation reads BAR0 again, Send reads the host buffer depth
// again, and the only buffer is the 512-byte fragment area on the stack. Every wait is a busy poll
// bounded by an HPET deadline; after every operation the HPET is halted again and its decode
// register holds what it held before.
#include "hw/chipset.h"
#include "hw/heci.h"
#include "hw/hpet.h"
#include "hw/reset.h"
#include "me_interface.h"
#include "pei_base_lib.h"

namespace {

UINT32 ReadU32(CONST UINT8 *Bytes) {
  return (UINT32)Bytes[0] | ((UINT32)Bytes[1] << 8) | ((UINT32)Bytes[2] << 16) | ((UINT32)Bytes[3] << 24);
}

VOID WriteU32(UINT8 *Bytes, UINT32 Value) {
  Bytes[0] = (UINT8)Value;
  Bytes[1] = (UINT8)(Value >> 8);
  Bytes[2] = (UINT8)(Value >> 16);
  Bytes[3] = (UINT8)(Value >> 24);
}

// Slots needed for Length body bytes, without overflow for any 32-bit length.
UINT32 SlotsFor(UINT32 Length) { return Length / 4 + ((Length & 3) != 0 ? 1 : 0); }

// The HECI registers at the BAR.
hw::MmioSpace HeciRegisters(UINT32 Bar) { return hw::MmioSpace((UINTN)Bar); }

hw::HeciCsr ReadHostCsr(UINT32 Bar) { return hw::HeciCsr::Host().ReadFrom(HeciRegisters(Bar)); }
hw::HeciCsr ReadMeCsr(UINT32 Bar) { return hw::HeciCsr::Me().ReadFrom(HeciRegisters(Bar)); }

// Read-modify-write of H_CSR setting H_IG (signal the ME); every other bit is written back as read.
VOID SignalMe(UINT32 Bar) { ReadHostCsr(Bar).SetInterruptGenerate(1).WriteTo(HeciRegisters(Bar)); }

// The same for H_IS, which clears a pending interrupt status (write 1 to clear).
VOID ClearInterruptStatus(UINT32 Bar) { ReadHostCsr(Bar).SetInterruptStatus(1).WriteTo(HeciRegisters(Bar)); }

// The low half of the HPET main counter: the tick source of every deadline.
UINT32 ReadHpetCounter() { return hw::HpetMainCounter::Get().ReadFrom(hw::HpetSpace()).RegValue(); }

// The readiness handshake; with StrapGate, the flash-descriptor soft strap that disables the ME is
// checked first (no timer started and no HECI register touched when it is set).
EFI_STATUS Handshake(ME_HOST_INTERFACE_PPI *This, BOOLEAN StrapGate) {
  ME_PLATFORM_OPS *Platform = This->Platform;
  UINT32 Bar = 0;
  if (EFI_ERROR(Platform->GetBar(&Bar))) {
    return EFI_OUT_OF_RESOURCES;
  }
  if (StrapGate) {
    hw::FlashDescriptorControl::Get()
        .FromValue(0)
        .SetSection(hw::kFlashDescriptorPchStraps)
        .SetDwordIndex(hw::PchSoftStrap10::kDwordIndex)
        .WriteTo(hw::RcrbSpace());
    UINT32 Strap = hw::FlashDescriptorData::Get().ReadFrom(hw::RcrbSpace()).RegValue();
    if (hw::PchSoftStrap10::FromValue(Strap).MeDisable()) {
      return EFI_TIMEOUT;
    }
  }

  UINT32 Saved = 0;
  Platform->StartTimer(&Saved);
  UINT32 Start = 0;
  UINT32 End = 0;
  Platform->SetDeadline(&Start, &End, ME_WAIT_READY);
  EFI_STATUS Status;
  for (;;) {
    hw::HeciCsr MeCsr = ReadMeCsr(Bar);
    if (Platform->DeadlinePassed(Start, End)) {
      Status = EFI_TIMEOUT;
      break;
    }
    if (MeCsr.Ready()) {
      hw::HeciCsr HostCsr = ReadHostCsr(Bar);
      if (!HostCsr.Ready()) {
        HostCsr.SetReset(0).SetReady(1).SetInterruptGenerate(1).WriteTo(HeciRegisters(Bar));
      }
      Status = EFI_SUCCESS;
      break;
    }
  }
  Platform->StopTimer(&Saved);
  return Status;
}

}  // namespace

// ---- Platform operations ---------------------------------------------------------------------

EFI_STATUS EFIAPI HeciGetBar(UINT32 *Bar) {
  CONST hw::MmioSpace Config = hw::HeciConfigSpace();
  UINT32 Base = hw::HeciBar0::Get().ReadFrom(Config).Base();
  // Nothing decoded there (0), or an absent or hidden function (all ones once masked).
  if (Bar == NULL || Base == 0 || Base == hw::HeciBar0::FromValue(hw::kPciAbsentDword).Base()) {
    return EFI_OUT_OF_RESOURCES;
  }
  hw::PciCommand Command = hw::PciCommand::Get().ReadFrom(Config);
  if (!Command.MemorySpace() && !Command.BusMaster()) {
    Command.SetMemorySpace(1).SetBusMaster(1).WriteTo(Config);
  }
  *Bar = Base;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI HpetStartTimer(UINT32 *Saved) {
  hw::HpetDecode Decode = hw::HpetDecode::Get().ReadFrom(hw::RcrbSpace());
  *Saved = Decode.RegValue();
  Decode.SetAddressSelect(hw::HpetDecode::kSelectHpetBase).SetAddressEnable(1).WriteTo(hw::RcrbSpace());
  hw::HpetGeneralConfig::Get().ReadFrom(hw::HpetSpace()).SetEnable(1).WriteTo(hw::HpetSpace());
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI HpetStopTimer(UINT32 *Saved) {
  // Both bits are cleared: the HPET is left halted, whatever state StartTimer found it in.
  hw::HpetGeneralConfig::Get().ReadFrom(hw::HpetSpace()).SetEnable(0).SetLegacyRoute(0).WriteTo(hw::HpetSpace());
  hw::HpetDecode::Get().FromValue(*Saved).WriteTo(hw::RcrbSpace());
  return EFI_SUCCESS;
}

UINT32 EFIAPI HpetSetDeadline(UINT32 *Start, UINT32 *End, UINT32 Ticks) {
  UINT32 Now = ReadHpetCounter();
  *Start = Now;
  *End = Now + Ticks;  // modulo 2^32
  return *End;
}

BOOLEAN EFIAPI HpetDeadlinePassed(UINT32 Start, UINT32 End) {
  UINT32 Now = ReadHpetCounter();
  if (Start == End) {
    return TRUE;
  }
  if (Start < End) {
    // Passed once the counter reached the end, or wrapped past zero below the start.
    return (BOOLEAN)(Now >= End || Now < Start);
  }
  // The end wrapped: only the stretch between the end and the start lies past the deadline.
  return (BOOLEAN)(Now > End && Now < Start);
}

// ---- Fragments -------------------------------------------------------------------------------

EFI_STATUS HeciWritePacket(ME_PLATFORM_OPS *Platform, UINT32 Bar, UINT32 *Packet) {
  CONST hw::MmioSpace Registers = HeciRegisters(Bar);
  UINT32 Header = Packet[0];
  UINT32 Length = hw::HeciMessageHeader::FromValue(Header).Length();
  UINT32 Slots = SlotsFor(Length);
  UINT32 Start = 0;
  UINT32 End = 0;

  Platform->SetDeadline(&Start, &End, ME_WAIT_READY);
  while (!ReadMeCsr(Bar).Ready()) {
    if (Platform->DeadlinePassed(Start, End)) {
      return EFI_NOT_READY;
    }
  }
  for (;;) {
    hw::HeciCsr HostCsr = ReadHostCsr(Bar);
    UINT32 Depth = HostCsr.Depth();
    UINT32 Filled = HostCsr.FilledSlots();
    if (Filled <= Depth && Depth - Filled >= Slots + 1) {
      break;
    }
    if (Platform->DeadlinePassed(Start, End)) {
      return EFI_NOT_READY;
    }
  }

  hw::HeciHostBufferWindow::Get().FromValue(Header).WriteTo(Registers);
  for (UINT32 Index = 1; Index <= Slots; Index++) {
    UINT32 Word = Packet[Index];
    if (Index == Slots && (Length & 3) != 0) {
      Word &= (1u << (8 * (Length & 3))) - 1;  // bytes beyond the length go out as zero
    }
    hw::HeciHostBufferWindow::Get().FromValue(Word).WriteTo(Registers);
  }
  SignalMe(Bar);

  Platform->SetDeadline(&Start, &End, ME_WAIT_DRAIN);
  for (;;) {
    hw::HeciCsr HostCsr = ReadHostCsr(Bar);
    if (HostCsr.ReadPointer() == HostCsr.WritePointer()) {
      return EFI_SUCCESS;
    }
    if (Platform->DeadlinePassed(Start, End)) {
      IoWrite8(hw::kPostCodePortAlternate, hw::kMePostCodeNotDrained);
      return EFI_PROTOCOL_ERROR;
    }
  }
}

EFI_STATUS HeciReadPacket(ME_PLATFORM_OPS *Platform, UINT32 Bar, UINT32 *Packet, UINT32 *Size) {
  UINT32 Room = *Size;
  UINT32 Start = 0;
  UINT32 End = 0;
  *Size = 0;  // what every failure leaves

  ClearInterruptStatus(Bar);
  Platform->SetDeadline(&Start, &End, ME_WAIT_REPLY);
  for (;;) {
    if (Platform->DeadlinePassed(Start, End)) {
      return EFI_TIMEOUT;
    }
    hw::HeciCsr MeCsr = ReadMeCsr(Bar);
    if (MeCsr.WritePointer() != MeCsr.ReadPointer()) {
      break;
    }
  }

  UINT32 Header = hw::HeciMeBufferWindow::Get().ReadFrom(HeciRegisters(Bar)).RegValue();
  Packet[0] = Header;
  UINT32 Length = hw::HeciMessageHeader::FromValue(Header).Length();
  if (Length == 0) {
    SignalMe(Bar);
    return EFI_NO_RESPONSE;
  }
  UINT32 Slots = SlotsFor(Length);
  if (Length + 4 > ReadMeCsr(Bar).Depth() * 4) {
    return EFI_BAD_BUFFER_SIZE;
  }
  // The body is stored in whole slots, so the room is compared with whole slots too (for the
  // 512-byte fragment area this is the same as comparing the length).
  if (Slots * 4 + 4 > Room) {
    return EFI_BUFFER_TOO_SMALL;
  }

  Platform->SetDeadline(&Start, &End, ME_WAIT_BODY);
  for (;;) {
    if (Platform->DeadlinePassed(Start, End)) {
      return EFI_BAD_BUFFER_SIZE;
    }
    if (ReadMeCsr(Bar).FilledSlots() >= Slots) {
      break;
    }
  }
  for (UINT32 Index = 1; Index <= Slots; Index++) {
    Packet[Index] = hw::HeciMeBufferWindow::Get().ReadFrom(HeciRegisters(Bar)).RegValue();
  }

  if (!ReadMeCsr(Bar).Ready()) {
    return EFI_NOT_READY;
  }
  SignalMe(Bar);
  *Size = Length + 4;
  return EFI_SUCCESS;
}

// ---- Service operations ----------------------------------------------------------------------

EFI_STATUS EFIAPI HeciInitialize(ME_HOST_INTERFACE_PPI *This) { return Handshake(This, TRUE); }

EFI_STATUS EFIAPI HeciEnsureReady(ME_HOST_INTERFACE_PPI *This) { return Handshake(This, FALSE); }

EFI_STATUS EFIAPI HeciSend(ME_HOST_INTERFACE_PPI *This, VOID *Message) {
  ME_PLATFORM_OPS *Platform = This->Platform;
  UINT8 *Bytes = (UINT8 *)Message;
  UINT32 Header;
  UINT32 Total;
  CONST UINT8 *Body;
  if (ReadU32(Bytes) == HECI_MESSAGE_SIGNATURE) {
    // Only the low 8 bits of each address are sent; every other header bit starts clear.
    Header = hw::HeciMessageHeader::FromValue(0)
                 .SetHostAddress(ReadU32(Bytes + 4))
                 .SetMeAddress(ReadU32(Bytes + 8))
                 .RegValue();
    Total = ReadU32(Bytes + 12);
    Body = Bytes + sizeof(HECI_MESSAGE_PREFIX);
  } else {
    Header = ReadU32(Bytes);
    Total = hw::HeciMessageHeader::FromValue(Header).Length();
    Body = Bytes + 4;
  }

  UINT32 Bar = 0;
  EFI_STATUS Status = Platform->GetBar(&Bar);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // The depth is read once for the whole message. Outside 2-128 slots a full fragment would not fit
  // the fragment area and the length field, or no body byte would fit at all: such a device is
  // refused before anything is sent.
  UINT32 Depth = ReadHostCsr(Bar).Depth();
  if (Depth < HECI_MIN_DEPTH || Depth > HECI_MAX_DEPTH) {
    return EFI_DEVICE_ERROR;
  }
  Status = This->EnsureReady(This);
  if (EFI_ERROR(Status)) {
    return Status;
  }

  UINT32 Saved = 0;
  Platform->StartTimer(&Saved);
  UINT32 Fragment[HECI_FRAGMENT_BYTES / 4];
  UINT32 Sent = 0;
  do {
    UINT32 Remaining = Total - Sent;
    UINT32 Count;
    if (SlotsFor(Remaining) < Depth) {
      Header = hw::HeciMessageHeader::FromValue(Header).SetMessageComplete(1).RegValue();
      Count = Remaining;
    } else {
      Count = Depth * 4 - 4;
    }
    Header = hw::HeciMessageHeader::FromValue(Header).SetLength(Count).RegValue();
    Fragment[0] = Header;
    CopyMem(&Fragment[1], Body + Sent, Count);
    Status = HeciWritePacket(Platform, Bar, Fragment);
    if (EFI_ERROR(Status)) {
      break;
    }
    Sent += Count;
  } while (Sent < Total);
  Platform->StopTimer(&Saved);
  return Status;
}

EFI_STATUS EFIAPI HeciReceive(ME_HOST_INTERFACE_PPI *This, VOID *Message, UINT32 *Length) {
  ME_PLATFORM_OPS *Platform = This->Platform;
  UINT8 *Bytes = (UINT8 *)Message;
  BOOLEAN SignatureForm = (BOOLEAN)(ReadU32(Bytes) == HECI_MESSAGE_SIGNATURE);
  UINT32 BodyStart = SignatureForm ? (UINT32)sizeof(HECI_MESSAGE_PREFIX) : 4u;
  UINT32 Offset = BodyStart;

  UINT32 Bar = 0;
  EFI_STATUS Status = Platform->GetBar(&Bar);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Status = This->EnsureReady(This);
  if (EFI_ERROR(Status)) {
    return Status;
  }

  UINT32 Saved = 0;
  Platform->StartTimer(&Saved);
  UINT32 Fragment[HECI_FRAGMENT_BYTES / 4];
  UINT32 Header = 0;
  for (;;) {
    UINT32 Size = sizeof(Fragment);
    Status = HeciReadPacket(Platform, Bar, Fragment, &Size);
    if (EFI_ERROR(Status)) {
      break;
    }
    Header = Fragment[0];
    UINT32 Count = hw::HeciMessageHeader::FromValue(Header).Length();
    // The caller's buffer is never written beyond ME_MAX_MESSAGE_LENGTH body bytes.
    if (Offset - BodyStart + Count > ME_MAX_MESSAGE_LENGTH) {
      Status = EFI_BUFFER_TOO_SMALL;
      break;
    }
    CopyMem(Bytes + Offset, &Fragment[1], Count);
    Offset += Count;
    if (hw::HeciMessageHeader::FromValue(Header).MessageComplete()) {
      break;
    }
  }
  Platform->StopTimer(&Saved);
  if (EFI_ERROR(Status)) {
    return Status;
  }

  if (SignatureForm) {
    WriteU32(Bytes + 4, hw::HeciMessageHeader::FromValue(Header).HostAddress());
    WriteU32(Bytes + 8, hw::HeciMessageHeader::FromValue(Header).MeAddress());
    WriteU32(Bytes + 12, Offset - BodyStart);
    *Length = Offset - BodyStart;
  } else {
    WriteU32(Bytes, Header);  // the last fragment's header: its length is that fragment's
    *Length = Offset;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI HeciSendAndReceive(ME_HOST_INTERFACE_PPI *This, VOID *Message, UINT32 *Length) {
  EFI_STATUS Status = This->Send(This, Message);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  return This->Receive(This, Message, Length);
}
