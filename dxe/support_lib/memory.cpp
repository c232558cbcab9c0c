// CHAR16 strings, memory compare / copy / fill and the 64-bit divide.
//
// The memory operations move eight bytes at a time: the destination (or first buffer) is brought to
// an 8-byte boundary bytewise, then whole words go through one load and one store each, four words
// per step, with the other side read unaligned (the processor handles that at full speed). The word
// types below may alias anything and, for the unaligned side, carry alignment 1, so the compiler
// neither assumes alignment nor reorders the word accesses against the caller's typed accesses.
#include "dxe_support_lib.h"

namespace {

typedef UINT64 __attribute__((may_alias)) ALIGNED_WORD;
typedef UINT64 __attribute__((may_alias, aligned(1))) UNALIGNED_WORD;

constexpr UINTN kWord = sizeof(UINT64);
constexpr UINTN kBlock = 4 * kWord;

inline UINTN Misalignment(const VOID *Pointer) { return (UINTN)Pointer & (kWord - 1); }

// Forward copy; also correct when Dest lies below Source and the buffers overlap, because every step
// loads its words before it stores them and the stores stay below the next loads.
void CopyForward(UINT8 *Dest, const UINT8 *Source, UINTN Length) {
  if (Length >= kWord) {
    UINTN Head = (kWord - Misalignment(Dest)) & (kWord - 1);
    Length -= Head;
    while (Head-- != 0) {
      *Dest++ = *Source++;
    }
    while (Length >= kBlock) {
      UINT64 W0 = ((const UNALIGNED_WORD *)Source)[0];
      UINT64 W1 = ((const UNALIGNED_WORD *)Source)[1];
      UINT64 W2 = ((const UNALIGNED_WORD *)Source)[2];
      UINT64 W3 = ((const UNALIGNED_WORD *)Source)[3];
      ((ALIGNED_WORD *)Dest)[0] = W0;
      ((ALIGNED_WORD *)Dest)[1] = W1;
      ((ALIGNED_WORD *)Dest)[2] = W2;
      ((ALIGNED_WORD *)Dest)[3] = W3;
      Dest += kBlock;
      Source += kBlock;
      Length -= kBlock;
    }
    while (Length >= kWord) {
      *(ALIGNED_WORD *)Dest = *(const UNALIGNED_WORD *)Source;
      Dest += kWord;
      Source += kWord;
      Length -= kWord;
    }
  }
  while (Length-- != 0) {
    *Dest++ = *Source++;
  }
}

// Backward copy from the ends, for a Dest that lies above an overlapping Source. The mirror image of
// CopyForward: loads of a step come before its stores, and the stores stay above the next loads.
void CopyBackward(UINT8 *Dest, const UINT8 *Source, UINTN Length) {
  UINT8 *D = Dest + Length;
  const UINT8 *S = Source + Length;
  if (Length >= kWord) {
    UINTN Tail = Misalignment(D);
    Length -= Tail;
    while (Tail-- != 0) {
      *--D = *--S;
    }
    while (Length >= kBlock) {
      D -= kBlock;
      S -= kBlock;
      UINT64 W3 = ((const UNALIGNED_WORD *)S)[3];
      UINT64 W2 = ((const UNALIGNED_WORD *)S)[2];
      UINT64 W1 = ((const UNALIGNED_WORD *)S)[1];
      UINT64 W0 = ((const UNALIGNED_WORD *)S)[0];
      ((ALIGNED_WORD *)D)[3] = W3;
      ((ALIGNED_WORD *)D)[2] = W2;
      ((ALIGNED_WORD *)D)[1] = W1;
      ((ALIGNED_WORD *)D)[0] = W0;
      Length -= kBlock;
    }
    while (Length >= kWord) {
      D -= kWord;
      S -= kWord;
      *(ALIGNED_WORD *)D = *(const UNALIGNED_WORD *)S;
      Length -= kWord;
    }
  }
  while (Length-- != 0) {
    *--D = *--S;
  }
}

inline INTN SignedByteDifference(UINT8 A, UINT8 B) { return (INTN)(INT8)A - (INTN)(INT8)B; }

// The first differing byte of two unequal words, as the bytewise rule orders them (lowest address
// first: the words are little-endian).
inline INTN WordDifference(UINT64 A, UINT64 B) {
  UINT32 Shift = (UINT32)__builtin_ctzll(A ^ B) & ~7u;
  return SignedByteDifference((UINT8)(A >> Shift), (UINT8)(B >> Shift));
}

}  // namespace

UINTN StrLength(CONST CHAR16 *String) {
  UINTN Length = 0;
  while (String[Length] != 0) {
    Length++;
  }
  return Length;
}

CHAR16 *StrCopy(CHAR16 *Dest, CONST CHAR16 *Source) {
  CHAR16 *D = Dest;
  while ((*D++ = *Source++) != 0) {
  }
  return Dest;
}

INTN MemCompare(CONST VOID *Buffer1, CONST VOID *Buffer2, UINTN Length) {
  const UINT8 *A = (const UINT8 *)Buffer1;
  const UINT8 *B = (const UINT8 *)Buffer2;
  if (Length >= kWord) {
    UINTN Head = (kWord - Misalignment(A)) & (kWord - 1);
    Length -= Head;
    for (; Head != 0; Head--, A++, B++) {
      if (*A != *B) {
        return SignedByteDifference(*A, *B);
      }
    }
    while (Length >= kBlock) {
      UINT64 A0 = ((const ALIGNED_WORD *)A)[0], B0 = ((const UNALIGNED_WORD *)B)[0];
      UINT64 A1 = ((const ALIGNED_WORD *)A)[1], B1 = ((const UNALIGNED_WORD *)B)[1];
      UINT64 A2 = ((const ALIGNED_WORD *)A)[2], B2 = ((const UNALIGNED_WORD *)B)[2];
      UINT64 A3 = ((const ALIGNED_WORD *)A)[3], B3 = ((const UNALIGNED_WORD *)B)[3];
      if (((A0 ^ B0) | (A1 ^ B1) | (A2 ^ B2) | (A3 ^ B3)) != 0) {
        if (A0 != B0) return WordDifference(A0, B0);
        if (A1 != B1) return WordDifference(A1, B1);
        if (A2 != B2) return WordDifference(A2, B2);
        return WordDifference(A3, B3);
      }
      A += kBlock;
      B += kBlock;
      Length -= kBlock;
    }
    while (Length >= kWord) {
      UINT64 WA = *(const ALIGNED_WORD *)A;
      UINT64 WB = *(const UNALIGNED_WORD *)B;
      if (WA != WB) {
        return WordDifference(WA, WB);
      }
      A += kWord;
      B += kWord;
      Length -= kWord;
    }
  }
  for (; Length != 0; Length--, A++, B++) {
    if (*A != *B) {
      return SignedByteDifference(*A, *B);
    }
  }
  return 0;
}

VOID MemCopy(VOID *Dest, CONST VOID *Source, UINTN Length) {
  UINTN D = (UINTN)Dest;
  UINTN S = (UINTN)Source;
  // A Dest above Source that starts within Source's bytes would overwrite them before they are
  // read going forwards; copy from the end then. Every other placement copies forwards.
  if (S < D && D <= S + Length) {
    CopyBackward((UINT8 *)Dest, (const UINT8 *)Source, Length);
  } else {
    CopyForward((UINT8 *)Dest, (const UINT8 *)Source, Length);
  }
}

VOID MemFill(VOID *Buffer, UINTN Length, UINT8 Value) {
  UINT8 *B = (UINT8 *)Buffer;
  if (Length >= kWord) {
    UINTN Head = (kWord - Misalignment(B)) & (kWord - 1);
    Length -= Head;
    while (Head-- != 0) {
      *B++ = Value;
    }
    UINT64 Pattern = (UINT64)Value * 0x0101010101010101ull;
    while (Length >= kBlock) {
      ((ALIGNED_WORD *)B)[0] = Pattern;
      ((ALIGNED_WORD *)B)[1] = Pattern;
      ((ALIGNED_WORD *)B)[2] = Pattern;
      ((ALIGNED_WORD *)B)[3] = Pattern;
      B += kBlock;
      Length -= kBlock;
    }
    while (Length >= kWord) {
      *(ALIGNED_WORD *)B = Pattern;
      B += kWord;
      Length -= kWord;
    }
  }
  while (Length-- != 0) {
    *B++ = Value;
  }
}

UINT64 Div64WithRemainder(UINT64 Dividend, UINT64 Divisor, UINT64 *Remainder) {
  if (Remainder != NULL) {
    *Remainder = Dividend % Divisor;
  }
  return Dividend / Divisor;
}
