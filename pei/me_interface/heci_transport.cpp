// The HECI message transport: BAR lookup, the HPET deadline timer, the readiness handshake and
// messages of any length carried fragment by fragment through the two circular buffers.
//
// Nothing is kept between calls: every operation reads BAR0 again, Send reads the host buffer depth
// again, and the only buffer is the 512-byte fragment area on the stack. Every wait is a busy poll
// bounded by an HPET deadline; after every operation the HPET is halted again and its decode
// register holds what it held before.
#include "hw/hw_access.h"
#include "me_interface.h"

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

VOID CopyBytes(UINT8 *Destination, CONST UINT8 *Source, UINT32 Count) {
  for (UINT32 Index = 0; Index < Count; Index++) {
    Destination[Index] = Source[Index];
  }
}

// Slots needed for Length body bytes, without overflow for any 32-bit length.
UINT32 SlotsFor(UINT32 Length) { return Length / 4 + ((Length & 3) != 0 ? 1 : 0); }

UINT32 HeciRead(UINT32 Bar, UINT32 Register) { return MmioRead32((UINTN)Bar + Register); }
VOID HeciWrite(UINT32 Bar, UINT32 Register, UINT32 Value) { MmioWrite32((UINTN)Bar + Register, Value); }

// Read-modify-write of H_CSR setting Bits; every other bit is written back as read.
VOID SetHostCsrBits(UINT32 Bar, UINT32 Bits) { HeciWrite(Bar, H_CSR, HeciRead(Bar, H_CSR) | Bits); }

// The readiness handshake; with StrapGate, the flash-descriptor soft strap that disables the ME is
// checked first (no timer started and no HECI register touched when it is set).
EFI_STATUS Handshake(ME_HOST_INTERFACE_PPI *This, BOOLEAN StrapGate) {
  ME_PLATFORM_OPS *Platform = This->Platform;
  UINT32 Bar = 0;
  if (EFI_ERROR(Platform->GetBar(&Bar))) {
    return EFI_OUT_OF_RESOURCES;
  }
  if (StrapGate) {
    MmioWrite32(RCRB_FDOC, FDOC_PCH_STRAP_10);
    if ((MmioRead32(RCRB_FDOD) & PCH_STRAP_10_ME_DISABLE) != 0) {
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
    UINT32 MeCsr = HeciRead(Bar, ME_CSR_HA);
    if (Platform->DeadlinePassed(Start, End)) {
      Status = EFI_TIMEOUT;
      break;
    }
    if ((MeCsr & CSR_RDY) != 0) {
      UINT32 HostCsr = HeciRead(Bar, H_CSR);
      if ((HostCsr & CSR_RDY) == 0) {
        HeciWrite(Bar, H_CSR, (HostCsr & ~CSR_RST) | CSR_RDY | CSR_IG);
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
  UINT32 Base = MmioRead32(HECI_PCI_BAR0) & ~0xFu;
  if (Bar == NULL || Base == 0 || Base == 0xFFFFFFF0u) {
    return EFI_OUT_OF_RESOURCES;
  }
  UINT16 Command = MmioRead16(HECI_PCI_COMMAND);
  if ((Command & (PCI_COMMAND_MEMORY_SPACE | PCI_COMMAND_BUS_MASTER)) == 0) {
    MmioWrite16(HECI_PCI_COMMAND, (UINT16)(Command | PCI_COMMAND_MEMORY_SPACE | PCI_COMMAND_BUS_MASTER));
  }
  *Bar = Base;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI HpetStartTimer(UINT32 *Saved) {
  UINT32 Decode = MmioRead32(RCRB_HPET_DECODE);
  *Saved = Decode;
  MmioWrite32(RCRB_HPET_DECODE, (Decode & ~HPET_DECODE_SELECT_MASK) | HPET_DECODE_ENABLE);
  MmioWrite32(HPET_GENERAL_CONFIG, MmioRead32(HPET_GENERAL_CONFIG) | HPET_ENABLE_CNF);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI HpetStopTimer(UINT32 *Saved) {
  MmioWrite32(HPET_GENERAL_CONFIG, MmioRead32(HPET_GENERAL_CONFIG) & ~(HPET_ENABLE_CNF | HPET_LEG_RT_CNF));
  MmioWrite32(RCRB_HPET_DECODE, *Saved);
  return EFI_SUCCESS;
}

UINT32 EFIAPI HpetSetDeadline(UINT32 *Start, UINT32 *End, UINT32 Ticks) {
  UINT32 Now = MmioRead32(HPET_MAIN_COUNTER);
  *Start = Now;
  *End = Now + Ticks;  // modulo 2^32
  return *End;
}

BOOLEAN EFIAPI HpetDeadlinePassed(UINT32 Start, UINT32 End) {
  UINT32 Now = MmioRead32(HPET_MAIN_COUNTER);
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
  UINT32 Header = Packet[0];
  UINT32 Length = HECI_HEADER_LENGTH(Header);
  UINT32 Slots = SlotsFor(Length);
  UINT32 Start = 0;
  UINT32 End = 0;

  Platform->SetDeadline(&Start, &End, ME_WAIT_READY);
  while ((HeciRead(Bar, ME_CSR_HA) & CSR_RDY) == 0) {
    if (Platform->DeadlinePassed(Start, End)) {
      return EFI_NOT_READY;
    }
  }
  for (;;) {
    UINT32 HostCsr = HeciRead(Bar, H_CSR);
    UINT32 Depth = CSR_DEPTH(HostCsr);
    UINT32 Filled = CSR_FILLED(HostCsr);
    if (Filled <= Depth && Depth - Filled >= Slots + 1) {
      break;
    }
    if (Platform->DeadlinePassed(Start, End)) {
      return EFI_NOT_READY;
    }
  }

  HeciWrite(Bar, H_CB_WW, Header);
  for (UINT32 Index = 1; Index <= Slots; Index++) {
    UINT32 Word = Packet[Index];
    if (Index == Slots && (Length & 3) != 0) {
      Word &= (1u << (8 * (Length & 3))) - 1;  // bytes beyond the length go out as zero
    }
    HeciWrite(Bar, H_CB_WW, Word);
  }
  SetHostCsrBits(Bar, CSR_IG);

  Platform->SetDeadline(&Start, &End, ME_WAIT_DRAIN);
  for (;;) {
    UINT32 HostCsr = HeciRead(Bar, H_CSR);
    if (CSR_READ_POINTER(HostCsr) == CSR_WRITE_POINTER(HostCsr)) {
      return EFI_SUCCESS;
    }
    if (Platform->DeadlinePassed(Start, End)) {
      IoWrite8(ME_POST_CODE_PORT, ME_POST_CODE_NOT_DRAINED);
      return EFI_PROTOCOL_ERROR;
    }
  }
}

EFI_STATUS HeciReadPacket(ME_PLATFORM_OPS *Platform, UINT32 Bar, UINT32 *Packet, UINT32 *Size) {
  UINT32 Room = *Size;
  UINT32 Start = 0;
  UINT32 End = 0;
  *Size = 0;  // what every failure leaves

  SetHostCsrBits(Bar, CSR_IS);
  Platform->SetDeadline(&Start, &End, ME_WAIT_REPLY);
  for (;;) {
    if (Platform->DeadlinePassed(Start, End)) {
      return EFI_TIMEOUT;
    }
    UINT32 MeCsr = HeciRead(Bar, ME_CSR_HA);
    if (CSR_WRITE_POINTER(MeCsr) != CSR_READ_POINTER(MeCsr)) {
      break;
    }
  }

  UINT32 Header = HeciRead(Bar, ME_CB_RW);
  Packet[0] = Header;
  UINT32 Length = HECI_HEADER_LENGTH(Header);
  if (Length == 0) {
    SetHostCsrBits(Bar, CSR_IG);
    return EFI_NO_RESPONSE;
  }
  UINT32 Slots = SlotsFor(Length);
  if (Length + 4 > CSR_DEPTH(HeciRead(Bar, ME_CSR_HA)) * 4) {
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
    if (CSR_FILLED(HeciRead(Bar, ME_CSR_HA)) >= Slots) {
      break;
    }
  }
  for (UINT32 Index = 1; Index <= Slots; Index++) {
    Packet[Index] = HeciRead(Bar, ME_CB_RW);
  }

  if ((HeciRead(Bar, ME_CSR_HA) & CSR_RDY) == 0) {
    return EFI_NOT_READY;
  }
  SetHostCsrBits(Bar, CSR_IG);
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
    Header = ((ReadU32(Bytes + 4) & 0xFFu) << 8) | (ReadU32(Bytes + 8) & 0xFFu);
    Total = ReadU32(Bytes + 12);
    Body = Bytes + sizeof(HECI_MESSAGE_PREFIX);
  } else {
    Header = ReadU32(Bytes);
    Total = HECI_HEADER_LENGTH(Header);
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
  UINT32 Depth = CSR_DEPTH(HeciRead(Bar, H_CSR));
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
      Header |= HECI_HEADER_COMPLETE;
      Count = Remaining;
    } else {
      Count = Depth * 4 - 4;
    }
    Header = (Header & ~HECI_HEADER_LENGTH_MASK) | (Count << 16);
    Fragment[0] = Header;
    CopyBytes((UINT8 *)&Fragment[1], Body + Sent, Count);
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
    UINT32 Count = HECI_HEADER_LENGTH(Header);
    // The caller's buffer is never written beyond ME_MAX_MESSAGE_LENGTH body bytes.
    if (Offset - BodyStart + Count > ME_MAX_MESSAGE_LENGTH) {
      Status = EFI_BUFFER_TOO_SMALL;
      break;
    }
    CopyBytes(Bytes + Offset, (CONST UINT8 *)&Fragment[1], Count);
    Offset += Count;
    if ((Header & HECI_HEADER_COMPLETE) != 0) {
      break;
    }
  }
  Platform->StopTimer(&Saved);
  if (EFI_ERROR(Status)) {
    return Status;
  }

  if (SignatureForm) {
    WriteU32(Bytes + 4, HECI_HEADER_HOST_ADDRESS(Header));
    WriteU32(Bytes + 8, HECI_HEADER_ME_ADDRESS(Header));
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
