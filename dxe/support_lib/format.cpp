// Formatted CHAR16 text and the conversions it is built from. Nothing here allocates or calls a
// firmware service, so it runs in any phase and at any task priority; scratch space is on the stack.
#include "dxe_support_lib.h"

namespace {

// Where formatted characters go. Limit is the most characters that may be stored (BufferSize - 1),
// or all bits set for an unbounded buffer.
struct Output {
  CHAR16 *Buffer;
  UINTN Limit;
  UINTN Count;

  bool Full() const { return Count >= Limit; }
  // Stores one character; false once the room is used up.
  bool Put(CHAR16 Char) {
    Buffer[Count++] = Char;
    return Count < Limit;
  }
  // The BufferSize a nested format at the current position is given: the room left, NUL included.
  UINTN RoomLeft() const { return Limit == (UINTN)-1 ? 0 : Limit - Count + 1; }
};

// Bytes from 0x80 to 0xFF are widened as Latin-1 (zero-extended); callers pass ASCII.
inline CHAR16 Widen(CHAR8 Char) { return (CHAR16)(UINT8)Char; }

CONST CHAR8 *const kUefiWarnings[] = {
    "EFI_WARN_UNKNOWN_GLYPH",
    "EFI_WARN_DELETE_FAILURE",
    "EFI_WARN_WRITE_FAILURE",
    "EFI_WARN_BUFFER_TOO_SMALL",
};

CONST CHAR8 *const kPiWarnings[] = {
    "EFI_WARN_INTERRUPT_SOURCE_PENDING",
    "EFI_WARN_INTERRUPT_SOURCE_QUIESCED",
};

// UEFI error codes 1 to 33, numbered as in UEFI 2.10, Appendix D; 29 and 30 have no UEFI name.
CONST CHAR8 *const kUefiErrors[] = {
    "EFI_LOAD_ERROR",
    "EFI_INVALID_PARAMETER",
    "EFI_UNSUPPORTED",
    "EFI_BAD_BUFFER_SIZE",
    "EFI_BUFFER_TOO_SMALL",
    "EFI_NOT_READY",
    "EFI_DEVICE_ERROR",
    "EFI_WRITE_PROTECTED",
    "EFI_OUT_OF_RESOURCES",
    "EFI_VOLUME_CORRUPTED",
    "EFI_VOLUME_FULL",
    "EFI_NO_MEDIA",
    "EFI_MEDIA_CHANGED",
    "EFI_NOT_FOUND",
    "EFI_ACCESS_DENIED",
    "EFI_NO_RESPONSE",
    "EFI_NO_MAPPING",
    "EFI_TIMEOUT",
    "EFI_NOT_STARTED",
    "EFI_ALREADY_STARTED",
    "EFI_ABORTED",
    "EFI_ICMP_ERROR",
    "EFI_TFTP_ERROR",
    "EFI_PROTOCOL_ERROR",
    "EFI_INCOMPATIBLE_VERSION",
    "EFI_SECURITY_VIOLATION",
    "EFI_CRC_ERROR",
    "EFI_END_OF_MEDIA",
    "EFI_UNDEFINED_29",
    "EFI_UNDEFINED_30",
    "EFI_END_OF_FILE",
    "EFI_INVALID_LANGUAGE",
    "EFI_COMPROMISED_DATA",
};

// PI error codes 0 to 2 (bit 61 set as well as the error bit).
CONST CHAR8 *const kPiErrors[] = {
    "EFI_INTERRUPT_PENDING",
    "EFI_REQUEST_UNLOAD_IMAGE",
    "EFI_NOT_AVAILABLE_YET",
};

// Vendor error codes 1 and 2 (bit 62 set as well as the error bit).
CONST CHAR8 *const kVendorErrors[] = {
    "EFI_DBE_EOF",
    "EFI_DBE_BOF",
};

template <UINTN N>
CONST CHAR8 *Lookup(CONST CHAR8 *const (&Table)[N], UINTN First, EFI_STATUS Index) {
  if (Index < First || Index - First >= N) {
    return NULL;
  }
  return Table[Index - First];
}

CONST CHAR8 kHexDigits[] = "0123456789abcdef";
CONST CHAR8 kUpperHexDigits[] = "0123456789ABCDEF";

// The registry form of a GUID, lower case: what a nested format of
// "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x" over Data1, Data2, Data3 and the eight bytes of
// Data4 produces. Every field has exactly the digits of its width, so the text is built directly,
// 36 characters, then stored with the room left (a cut GUID is cut where the nested format would
// have cut it). %G is the same text upper-cased.
void PutGuid(Output &Out, const EFI_GUID *Guid, BOOLEAN Upper) {
  CHAR16 Text[36];
  UINTN Length = 0;
  const CHAR8 *Digits = Upper ? kUpperHexDigits : kHexDigits;
  auto Field = [&](UINT32 Value, UINTN Width) {
    for (UINTN Shift = Width * 4; Shift != 0; Shift -= 4) {
      Text[Length++] = (CHAR16)Digits[(Value >> (Shift - 4)) & 0xF];
    }
  };
  Field(Guid->Data1, 8);
  Text[Length++] = u'-';
  Field(Guid->Data2, 4);
  Text[Length++] = u'-';
  Field(Guid->Data3, 4);
  Text[Length++] = u'-';
  Field(Guid->Data4[0], 2);
  Field(Guid->Data4[1], 2);
  Text[Length++] = u'-';
  for (UINTN Index = 2; Index < 8; Index++) {
    Field(Guid->Data4[Index], 2);
  }
  for (UINTN Index = 0; Index < Length && !Out.Full(); Index++) {
    Out.Put(Text[Index]);
  }
}

void PutString8(Output &Out, CONST CHAR8 *String) {
  while (!Out.Full() && *String != 0) {
    Out.Put(Widen(*String++));
  }
}

}  // namespace

CONST CHAR8 *StatusToName(EFI_STATUS Status) {
  constexpr EFI_STATUS Bit63 = MAX_BIT;       // error
  constexpr EFI_STATUS Bit62 = MAX_BIT >> 1;  // vendor range
  constexpr EFI_STATUS Bit61 = MAX_BIT >> 2;  // PI range
  EFI_STATUS Index = Status & ~(Bit63 | Bit62 | Bit61);

  if (Status == EFI_SUCCESS) {
    return "EFI_SUCCESS";
  }
  if ((Status & Bit63) == 0) {
    if ((Status & Bit61) == 0) {
      return Lookup(kUefiWarnings, 1, Status);  // a set bit 62 puts Status out of range
    }
    return Lookup(kPiWarnings, 0, Index);
  }
  if ((Status & Bit61) != 0) {
    return Lookup(kPiErrors, 0, Index);
  }
  if ((Status & Bit62) != 0) {
    return Lookup(kVendorErrors, 1, Index);
  }
  return Lookup(kUefiErrors, 1, Index);
}

CHAR8 *ValueToDigits(UINT64 Value, CHAR8 *Buffer, INT32 Base, BOOLEAN Is64) {
  BOOLEAN Negative = (INT64)Value < 0;
  UINT64 Magnitude;
  if (!Negative) {
    Magnitude = Value;
  } else if (Base == 10) {
    Magnitude = 0 - Value;
  } else if (Is64) {
    Magnitude = Value;
  } else {
    Magnitude = (UINT32)Value;
  }

  CHAR8 *Next = Buffer;
  if (Magnitude == 0) {
    *Next++ = '0';
  }
  // The formatter's two bases divide by constants (a multiply for 10, a shift for 16); every other
  // base goes through Div64WithRemainder. The digits are the same either way.
  if (Base == 10) {
    while (Magnitude != 0) {
      *Next++ = (CHAR8)('0' + Magnitude % 10);
      Magnitude /= 10;
    }
  } else if (Base == 16) {
    while (Magnitude != 0) {
      *Next++ = kHexDigits[Magnitude & 0xF];
      Magnitude >>= 4;
    }
  } else {
    while (Magnitude != 0) {
      UINT64 Digit;
      Magnitude = Div64WithRemainder(Magnitude, (UINT64)Base, &Digit);
      *Next++ = (CHAR8)(Digit < 10 ? '0' + Digit : 'a' + (Digit - 10));
    }
  }
  if (Base == 10 && Negative) {
    *Next++ = '-';
  }
  *Next = 0;
  return Next - 1;
}

CHAR16 *ValueToText16(UINT64 Value, CHAR16 *Buffer, INT32 Base, BOOLEAN Is64) {
  CHAR8 Scratch[256];
  UINTN Length = (UINTN)(ValueToDigits(Value, Scratch, Base, Is64) - Scratch) + 1;
  for (UINTN Index = 0; Index < Length; Index++) {
    Buffer[Index] = Widen(Scratch[Length - 1 - Index]);
  }
  Buffer[Length] = 0;
  return Buffer;
}

INT32 TextToInt(CONST VOID *String, VOID **End, INT32 Base, INT32 CharSize) {
  // Each character is judged by its first byte; CharSize is the distance between characters.
  const UINT8 *Text = (const UINT8 *)String;
  auto Advance = [&]() { Text += CharSize; };

  while (*Text == ' ' || *Text == '\t') {
    Advance();
  }
  if (*Text == 0) {
    if (End != NULL) *End = (VOID *)Text;
    return 0;
  }

  BOOLEAN Negative = FALSE;
  if (*Text == '-') {
    Negative = TRUE;
    Advance();
  }
  if (*Text == '+') {
    Advance();
  }

  if (Base == 0) {
    if (*Text == '0' && (Text[CharSize] == 'x' || Text[CharSize] == 'X')) {
      Base = 16;
      Advance();
      Advance();
    } else if (*Text == '0') {
      Base = 8;
      Advance();
    } else {
      Base = 10;
    }
  }

  // The exact value is kept until it passes the limit; from then on the result is the limit and
  // the remaining digits are only consumed. Value never exceeds 2^31 before a multiplication, so
  // Value * Base + Digit fits in 64 bits for any Base.
  const UINT64 Limit = Negative ? 2147483648ull : 2147483647ull;
  UINT64 Value = 0;
  BOOLEAN Saturated = FALSE;
  for (;;) {
    UINT8 Char = *Text;
    INT32 Digit;
    if (Char >= '0' && Char <= '9') {
      Digit = Char - '0';
    } else if (Char >= 'a' && Char <= 'z') {
      Digit = Char - 'a' + 10;
    } else if (Char >= 'A' && Char <= 'Z') {
      Digit = Char - 'A' + 10;
    } else {
      break;
    }
    if (Digit >= Base) {
      break;
    }
    Advance();
    if (!Saturated) {
      Value = Value * (UINT64)Base + (UINT64)Digit;
      if (Value > Limit) {
        Saturated = TRUE;
        Value = Limit;
      }
    }
  }

  if (End != NULL) *End = (VOID *)Text;
  return Negative ? (INT32)(0 - (INT64)Value) : (INT32)Value;
}

CHAR16 *StrToUpper(CHAR16 *String) {
  for (CHAR16 *Char = String; *Char != 0; Char++) {
    if (*Char >= u'a' && *Char <= u'z') {
      *Char = (CHAR16)(*Char - u'a' + u'A');
    }
  }
  return String;
}

UINTN FormatTextV(CHAR16 *Buffer, UINTN BufferSize, CONST CHAR16 *Format, va_list Args) {
  if (Buffer == NULL || Format == NULL) {
    return (UINTN)-1;
  }
  Output Out = {Buffer, BufferSize == 0 ? (UINTN)-1 : BufferSize - 1, 0};

  const CHAR16 *F = Format;
  while (!Out.Full() && *F != 0) {
    if (*F != u'%') {
      Out.Put(*F++);
      continue;
    }
    F++;
    if (*F == u'%') {
      Out.Put(*F++);
      continue;
    }

    CHAR16 Fill = u' ';
    if (*F == u'0') {
      Fill = u'0';
      F++;
    }
    // Width: "*" takes a 32-bit argument, used as unsigned. A written width goes through TextToInt,
    // which also takes a sign; a signed written width (as in %-5d) is ignored: no left alignment
    // exists, and read as unsigned it would ask for billions of fill characters.
    UINTN Width = 0;
    if (*F == u'*') {
      Width = va_arg(Args, UINT32);
      F++;
    } else {
      VOID *After;
      INT32 Written = TextToInt(F, &After, 10, sizeof(CHAR16));
      F = (const CHAR16 *)After;
      Width = Written < 0 ? 0 : (UINTN)Written;
    }
    BOOLEAN Long = FALSE;
    if (*F == u'l') {
      Long = TRUE;
      F++;
    }
    CHAR16 Conversion = *F;
    if (Conversion == 0) {
      break;  // a "%" (with flag, width or "l") that ends the format prints nothing
    }
    F++;

    INT32 Base = 0;
    BOOLEAN Upper = FALSE;
    switch (Conversion) {
      case u'd':
      case u'i':
        Base = 10;
        break;
      case u'x':
        Base = 16;
        break;
      case u'X':
        Base = 16;
        Upper = TRUE;
        break;
      default:
        break;
    }

    if (Base != 0) {
      // The text ValueToText16 would give, read straight from ValueToDigits' buffer (most
      // significant character last) without the copy into reading order.
      UINT64 Value = Long ? va_arg(Args, UINT64) : (UINT64)(INT64)va_arg(Args, INT32);
      CHAR8 Digits[32];
      const CHAR8 *Last = ValueToDigits(Value, Digits, Base, Long);
      UINTN Length = (UINTN)(Last - Digits) + 1;
      for (UINTN Pad = Width > Length ? Width - Length : 0; Pad != 0 && !Out.Full(); Pad--) {
        Out.Put(Fill);
      }
      for (UINTN Index = Length; Index != 0 && !Out.Full(); Index--) {
        CHAR8 Char = Digits[Index - 1];
        Out.Put((CHAR16)(Upper && Char >= 'a' ? Char - 'a' + 'A' : Char));
      }
      continue;
    }
    if (Long) {
      Out.Put(Conversion);  // only d, i, x and X take "l"; %lu prints u
      continue;
    }

    switch (Conversion) {
      case u's': {
        const CHAR16 *String = va_arg(Args, const CHAR16 *);
        while (!Out.Full() && *String != 0) {
          Out.Put(*String++);
        }
        break;
      }
      case u'S':
      case u'a':
        PutString8(Out, va_arg(Args, const CHAR8 *));
        break;
      case u'c':
        Out.Put((CHAR16)va_arg(Args, UINT32));
        break;
      case u'g':
      case u'G':
        PutGuid(Out, va_arg(Args, const EFI_GUID *), Conversion == u'G');
        break;
      case u'r': {
        EFI_STATUS Status = va_arg(Args, EFI_STATUS);
        CONST CHAR8 *Name = StatusToName(Status);
        if (Name != NULL) {
          PutString8(Out, Name);
        } else {
          Out.Count += FormatText(Out.Buffer + Out.Count, Out.RoomLeft(), u"%S(%X)", "Status Code", (UINT32)Status);
        }
        break;
      }
      default:
        Out.Put(Conversion);  // not a conversion: printed as ordinary text, no argument taken
        break;
    }
  }

  Out.Buffer[Out.Count] = 0;
  return Out.Count;
}

UINTN FormatText(CHAR16 *Buffer, UINTN BufferSize, CONST CHAR16 *Format, ...) {
  va_list Args;
  va_start(Args, Format);
  UINTN Count = FormatTextV(Buffer, BufferSize, Format, Args);
  va_end(Args);
  return Count;
}

UINTN FormatTextUnbounded(CHAR16 *Buffer, CONST CHAR16 *Format, ...) {
  va_list Args;
  va_start(Args, Format);
  UINTN Count = FormatTextV(Buffer, 0, Format, Args);
  va_end(Args);
  return Count;
}
