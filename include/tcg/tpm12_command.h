// TPM 1.2 command framing and response parsing over caller buffers, every access bounds-checked
// (the tag, paramSize, ordinal / returnCode header that TPM Main Part 3 Commands 1.2 gives every
// command). Header-only and freestanding: the modules, the simulated TPM and tests share it.
#pragma once

#include "efi/types.h"
#include "tcg/tpm12.h"

namespace tcg {

// Not a TPM 1.2 return code (those fit in 12 bits, vendor and TSS ranges included): the value a
// response reads as when its header is missing, and the value a caller presets so that a response
// that never arrives cannot read as TPM_SUCCESS.
constexpr UINT32 kNoResponse = 0xFFFFFFFFu;

// Big-endian fields at a byte pointer the caller has checked.
constexpr UINT16 ReadBe16(const UINT8 *Bytes) { return (UINT16)(((UINT16)Bytes[0] << 8) | Bytes[1]); }
constexpr UINT32 ReadBe32(const UINT8 *Bytes) {
  return ((UINT32)Bytes[0] << 24) | ((UINT32)Bytes[1] << 16) | ((UINT32)Bytes[2] << 8) | (UINT32)Bytes[3];
}
constexpr void WriteBe16(UINT8 *Bytes, UINT16 Value) {
  Bytes[0] = (UINT8)(Value >> 8);
  Bytes[1] = (UINT8)Value;
}
constexpr void WriteBe32(UINT8 *Bytes, UINT32 Value) {
  Bytes[0] = (UINT8)(Value >> 24);
  Bytes[1] = (UINT8)(Value >> 16);
  Bytes[2] = (UINT8)(Value >> 8);
  Bytes[3] = (UINT8)Value;
}

// Writes a response header at Bytes, which the caller has checked holds TPM_HEADER_SIZE bytes: the
// response tag, paramSize (the whole response, header included) and the return code. The TPM's
// side of the wire: a simulated part and tests answer with it.
constexpr void WriteResponseHeader(UINT8 *Bytes, UINT32 ParamSize, UINT32 ReturnCode) {
  WriteBe16(Bytes + TPM_HEADER_TAG_OFFSET, TPM_TAG_RSP_COMMAND);
  WriteBe32(Bytes + TPM_HEADER_PARAM_SIZE_OFFSET, ParamSize);
  WriteBe32(Bytes + TPM_RESPONSE_RETURN_CODE_OFFSET, ReturnCode);
}

// Builds one command in a buffer the caller owns: the header first, then the parameters in the
// order they are added, big-endian. A parameter that would not fit is refused: nothing is written
// past Capacity, every later Add is ignored and Finish reports the failure.
//
//   UINT8 Request[22];
//   CommandBuilder Builder(Request, sizeof(Request), TPM_ORD_GetCapability);
//   Builder.Add32(TPM_CAP_FLAG).Add32(sizeof(UINT32)).Add32(TPM_CAP_FLAG_PERMANENT);
//   UINT32 Size = Builder.Finish();  // 22, or 0 when the request did not fit
class CommandBuilder {
 public:
  // Buffer: out, Capacity bytes, owned by the caller. A buffer too small for the header (or NULL)
  // makes a builder that has already failed.
  CommandBuilder(VOID *Buffer, UINT32 Capacity, UINT32 Ordinal, UINT16 Tag = TPM_TAG_RQU_COMMAND)
      : Bytes((UINT8 *)Buffer), Capacity(Buffer == NULL ? 0 : Capacity) {
    if (Reserve(TPM_HEADER_SIZE)) {
      WriteBe16(Bytes + TPM_HEADER_TAG_OFFSET, Tag);
      WriteBe32(Bytes + TPM_COMMAND_ORDINAL_OFFSET, Ordinal);
    }
  }

  CommandBuilder &Add8(UINT8 Value) {
    UINT8 *At = Reserve(1);
    if (At != NULL) {
      At[0] = Value;
    }
    return *this;
  }
  CommandBuilder &Add16(UINT16 Value) {
    UINT8 *At = Reserve(2);
    if (At != NULL) {
      WriteBe16(At, Value);
    }
    return *this;
  }
  CommandBuilder &Add32(UINT32 Value) {
    UINT8 *At = Reserve(4);
    if (At != NULL) {
      WriteBe32(At, Value);
    }
    return *this;
  }
  // Count bytes copied as they are (a byte string, or parameters already in wire order). NULL
  // Source with a nonzero Count fails the command.
  CommandBuilder &AddBytes(const VOID *Source, UINT32 Count) {
    if (Source == NULL && Count != 0) {
      Failed = TRUE;
      return *this;
    }
    UINT8 *At = Reserve(Count);
    if (At != NULL && Count != 0) {
      __builtin_memcpy(At, Source, Count);
    }
    return *this;
  }

  // Writes paramSize. Returns the command's size in bytes, or 0 when it did not fit or a parameter
  // was refused (the buffer then holds no command that could be sent by mistake: paramSize is 0).
  UINT32 Finish() {
    if (Failed) {
      if (Capacity >= TPM_HEADER_SIZE) {
        WriteBe32(Bytes + TPM_HEADER_PARAM_SIZE_OFFSET, 0);
      }
      return 0;
    }
    WriteBe32(Bytes + TPM_HEADER_PARAM_SIZE_OFFSET, Size);
    return Size;
  }

  // The bytes written so far (the header counts from the start); 0 once failed.
  UINT32 Length() const { return Failed ? 0 : Size; }

 private:
  // Room for Count more bytes: where they go, or NULL (and the builder fails) when they do not fit.
  UINT8 *Reserve(UINT32 Count) {
    if (Failed || Count > Capacity - Size) {
      Failed = TRUE;
      return NULL;
    }
    UINT8 *At = Bytes + Size;
    Size += Count;
    return At;
  }

  UINT8 *Bytes;
  UINT32 Capacity;
  UINT32 Size = 0;
  BOOLEAN Failed = FALSE;
};

// A read-only view of a response: Size bytes at Buffer (owned by the caller, outliving the view).
// Every read is checked against Size; nothing outside the view is ever read.
//
// Size is the number of bytes received. A caller whose transport does not report that count (the
// TCG service's pass-through) views its whole buffer after presetting it, reads the fields it
// needs, and does not Check: bytes the TPM did not send then read as the preset values.
class ResponseView {
 public:
  ResponseView(const VOID *Buffer, UINT32 Size) : Bytes((const UINT8 *)Buffer), Size(Buffer == NULL ? 0 : Size) {}

  // Whether the view holds exactly one well-formed response:
  //   EFI_SUCCESS           a response tag, and paramSize equal to the bytes received
  //   EFI_BUFFER_TOO_SMALL  truncated: fewer bytes than a header, or than paramSize says
  //   EFI_PROTOCOL_ERROR    not a response tag, a paramSize below the header's own size, or more
  //                         bytes than paramSize says
  EFI_STATUS Check() const {
    if (Size < TPM_HEADER_SIZE) {
      return EFI_BUFFER_TOO_SMALL;
    }
    UINT16 Tag = ReadBe16(Bytes + TPM_HEADER_TAG_OFFSET);
    if (Tag != TPM_TAG_RSP_COMMAND && Tag != TPM_TAG_RSP_AUTH1_COMMAND && Tag != TPM_TAG_RSP_AUTH2_COMMAND) {
      return EFI_PROTOCOL_ERROR;
    }
    UINT32 ParamSize = ReadBe32(Bytes + TPM_HEADER_PARAM_SIZE_OFFSET);
    if (ParamSize < TPM_HEADER_SIZE) {
      return EFI_PROTOCOL_ERROR;
    }
    if (ParamSize > Size) {
      return EFI_BUFFER_TOO_SMALL;
    }
    return ParamSize == Size ? EFI_SUCCESS : EFI_PROTOCOL_ERROR;
  }

  // Whether the view, a whole response buffer preset with PresetUnansweredResponse before the
  // transport wrote into it, holds a response that can be believed. Reported is the byte count the
  // transport gives back: a transport that reports none leaves the buffer's size there, and the
  // preset then makes the bytes the TPM never sent read as no answer.
  //   EFI_SUCCESS           a response tag, a paramSize from the header's size up to both the
  //                         buffer's size and Reported, and a return code that arrived
  //   EFI_BUFFER_TOO_SMALL  truncated: fewer bytes reported (or held) than a header, a paramSize
  //                         past the buffer or past Reported, or a return code still as preset
  //   EFI_PROTOCOL_ERROR    not a response tag, or a paramSize below the header's own size
  EFI_STATUS CheckReply(UINT32 Reported) const {
    if (Size < TPM_HEADER_SIZE || Reported < TPM_HEADER_SIZE) {
      return EFI_BUFFER_TOO_SMALL;
    }
    UINT16 Tag = ReadBe16(Bytes + TPM_HEADER_TAG_OFFSET);
    if (Tag != TPM_TAG_RSP_COMMAND && Tag != TPM_TAG_RSP_AUTH1_COMMAND && Tag != TPM_TAG_RSP_AUTH2_COMMAND) {
      return EFI_PROTOCOL_ERROR;
    }
    UINT32 ParamSize = ReadBe32(Bytes + TPM_HEADER_PARAM_SIZE_OFFSET);
    if (ParamSize < TPM_HEADER_SIZE) {
      return EFI_PROTOCOL_ERROR;
    }
    if (ParamSize > Size || ParamSize > Reported || ReturnCode() == kNoResponse) {
      return EFI_BUFFER_TOO_SMALL;
    }
    return EFI_SUCCESS;
  }

  // The header's fields: 0 for the tag and paramSize, kNoResponse for the return code, when the
  // view is shorter than a header.
  UINT16 Tag() const { return Size < TPM_HEADER_SIZE ? 0 : ReadBe16(Bytes + TPM_HEADER_TAG_OFFSET); }
  UINT32 ParamSize() const { return Size < TPM_HEADER_SIZE ? 0 : ReadBe32(Bytes + TPM_HEADER_PARAM_SIZE_OFFSET); }
  UINT32 ReturnCode() const {
    return Size < TPM_HEADER_SIZE ? kNoResponse : ReadBe32(Bytes + TPM_RESPONSE_RETURN_CODE_OFFSET);
  }

  // Big-endian fields at a byte offset from the start of the response. TRUE with *Value set, or
  // FALSE with *Value untouched when the field does not lie wholly inside the view.
  BOOLEAN Read8(UINT32 Offset, UINT8 *Value) const {
    if (!Holds(Offset, 1)) {
      return FALSE;
    }
    *Value = Bytes[Offset];
    return TRUE;
  }
  BOOLEAN Read16(UINT32 Offset, UINT16 *Value) const {
    if (!Holds(Offset, 2)) {
      return FALSE;
    }
    *Value = ReadBe16(Bytes + Offset);
    return TRUE;
  }
  BOOLEAN Read32(UINT32 Offset, UINT32 *Value) const {
    if (!Holds(Offset, 4)) {
      return FALSE;
    }
    *Value = ReadBe32(Bytes + Offset);
    return TRUE;
  }
  // Count bytes as sent, into Destination (out, Count bytes); FALSE (nothing copied) when they do
  // not lie wholly inside the view.
  BOOLEAN ReadBytes(UINT32 Offset, VOID *Destination, UINT32 Count) const {
    if (!Holds(Offset, Count) || (Destination == NULL && Count != 0)) {
      return FALSE;
    }
    if (Count != 0) {
      __builtin_memcpy(Destination, Bytes + Offset, Count);
    }
    return TRUE;
  }

  UINT32 Length() const { return Size; }

 private:
  // Written so that no Offset + Count can wrap.
  BOOLEAN Holds(UINT32 Offset, UINT32 Count) const { return Offset <= Size && Count <= Size - Offset; }

  const UINT8 *Bytes;
  UINT32 Size;
};

// Presets a response buffer (out, Size bytes) to read as a response that never arrived: all zero but
// for the return code, which holds kNoResponse. For transports that may leave the buffer untouched.
// FALSE (nothing written) for a buffer shorter than a header.
inline BOOLEAN PresetUnansweredResponse(VOID *Buffer, UINT32 Size) {
  if (Buffer == NULL || Size < TPM_HEADER_SIZE) {
    return FALSE;
  }
  __builtin_memset(Buffer, 0, Size);
  WriteBe32((UINT8 *)Buffer + TPM_RESPONSE_RETURN_CODE_OFFSET, kNoResponse);
  return TRUE;
}

}  // namespace tcg
