// CHAR16 strings, memory compare / copy / fill and the 64-bit divide.
//
// From 2 KiB on, forward copies and fills use the processor's fast string instructions (rep movsb,
// rep stosb), which move whole cache lines per step and match the C library there; below that
// their start-up costs more than the word loops. The word loops use general-purpose registers in
// the SMM build and 16-byte registers where the compiler may use them.
//
// The memory operations move eight bytes at a time: below 8 bytes they work bytewise; otherwise the
// destination (or first buffer) is brought to an 8-byte boundary, then whole words go through one
// load and one store each, eight words per step, with the other side read unaligned (the processor
// handles that at full speed). Fill and compare handle the ragged ends with one unaligned word each. The word
// types below may alias anything and, for the unaligned side, carry alignment 1, so the compiler
// neither assumes alignment nor reorders the word accesses against the caller's typed accesses.
#include "dxe_support_lib.h"

namespace {

typedef UINT64 __attribute__((may_alias)) ALIGNED_WORD;
typedef UINT64 __attribute__((may_alias, aligned(1))) UNALIGNED_WORD;
// Two words handled by one operation (the processor's 16-byte registers).
typedef UINT64 WORD_PAIR __attribute__((vector_size(16)));
typedef UINT64 UNALIGNED_WORD_PAIR __attribute__((vector_size(16), may_alias, aligned(1)));

constexpr UINTN kWord = sizeof(UINT64);
// Measured on this platform's processors: the length from which rep movsb / rep stosb beat the loops.
constexpr UINTN kFastStringLength = 2048;

// Byte-wise string moves and stores, forward: the UEFI calling convention (UEFI 2.10, 2.3.4.1 and
// 2.3.2) has the direction flag clear at every call. They are architecturally byte-by-byte, so a
// forward move is right when Dest lies below an overlapping Source. General-purpose registers only.
inline void RepMovsb(UINT8 *Dest, const UINT8 *Source, UINTN Length) {
  __asm__ __volatile__("rep movsb" : "+D"(Dest), "+S"(Source), "+c"(Length) : : "memory");
}

inline void RepStosb(UINT8 *Dest, UINT8 Value, UINTN Length) {
  __asm__ __volatile__("rep stosb" : "+D"(Dest), "+c"(Length) : "a"(Value) : "memory");
}
constexpr UINTN kWordsPerBlock = 8;
constexpr UINTN kBlock = kWordsPerBlock * kWord;

inline UINTN Misalignment(const VOID *Pointer) { return (UINTN)Pointer & (kWord - 1); }
// Copies and fills bring the destination to a 16-byte boundary, so that stores of word pairs (which
// the compiler forms from the word loops) never straddle a cache line.
constexpr UINTN kStoreAlign = 2 * kWord;

// Forward copy; also correct when Dest lies below Source and the buffers overlap, because every step
// loads its words before it stores them and the stores stay below the next loads.
void CopyForward(UINT8 *Dest, const UINT8 *Source, UINTN Length) {
  if (Length >= kFastStringLength) {
    RepMovsb(Dest, Source, Length);
    return;
  }
  if (Length >= kStoreAlign) {
    UINTN Head = (0 - (UINTN)Dest) & (kStoreAlign - 1);
    Length -= Head;
    while (Head-- != 0) {
      *Dest++ = *Source++;
    }
    while (Length >= kBlock) {
      UINT64 W[kWordsPerBlock];
      for (UINTN I = 0; I < kWordsPerBlock; I++) W[I] = ((const UNALIGNED_WORD *)Source)[I];
      for (UINTN I = 0; I < kWordsPerBlock; I++) ((ALIGNED_WORD *)Dest)[I] = W[I];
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
  if (Length >= kStoreAlign) {
    UINTN Tail = (UINTN)D & (kStoreAlign - 1);
    Length -= Tail;
    while (Tail-- != 0) {
      *--D = *--S;
    }
    while (Length >= kBlock) {
      D -= kBlock;
      S -= kBlock;
      UINT64 W[kWordsPerBlock];
      for (UINTN I = kWordsPerBlock; I-- != 0;) W[I] = ((const UNALIGNED_WORD *)S)[I];
      for (UINTN I = kWordsPerBlock; I-- != 0;) ((ALIGNED_WORD *)D)[I] = W[I];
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
  if (Length < kWord) {
    for (; Length != 0; Length--, A++, B++) {
      if (*A != *B) {
        return SignedByteDifference(*A, *B);
      }
    }
    return 0;
  }
  // First word unaligned; then from Buffer1's next 8-byte boundary on, whole words; the last
  // partial word is compared as the final 8 bytes, whose leading bytes are already known equal.
  UINT64 WA = *(const UNALIGNED_WORD *)A;
  UINT64 WB = *(const UNALIGNED_WORD *)B;
  if (WA != WB) {
    return WordDifference(WA, WB);
  }
  UINTN Skip = kWord - Misalignment(A);
  A += Skip;
  B += Skip;
  Length -= Skip;
  // One more word when that puts Buffer1 on a 16-byte boundary, where the double-word loads of the
  // block loop never straddle a cache line.
  if (((UINTN)A & kWord) != 0 && Length >= kWord) {
    WA = *(const ALIGNED_WORD *)A;
    WB = *(const UNALIGNED_WORD *)B;
    if (WA != WB) {
      return WordDifference(WA, WB);
    }
    A += kWord;
    B += kWord;
    Length -= kWord;
  }
  // Two words per operation: a block of sixteen words is eight double-word XORs folded into one
  // accumulator and tested once; a block with a difference is left to the word loop below, which
  // finds the first differing word.
  constexpr UINTN kCompareBlock = 2 * kBlock;
  while (Length >= kCompareBlock) {
    WORD_PAIR Differences = {0, 0};
    for (UINTN Offset = 0; Offset < kCompareBlock; Offset += sizeof(WORD_PAIR)) {
      Differences |= *(const UNALIGNED_WORD_PAIR *)(A + Offset) ^ *(const UNALIGNED_WORD_PAIR *)(B + Offset);
    }
    if ((Differences[0] | Differences[1]) != 0) {
      break;
    }
    A += kCompareBlock;
    B += kCompareBlock;
    Length -= kCompareBlock;
  }
  for (; Length >= kWord; Length -= kWord, A += kWord, B += kWord) {
    WA = *(const ALIGNED_WORD *)A;
    WB = *(const UNALIGNED_WORD *)B;
    if (WA != WB) {
      return WordDifference(WA, WB);
    }
  }
  if (Length != 0) {
    WA = *(const UNALIGNED_WORD *)(A + Length - kWord);
    WB = *(const UNALIGNED_WORD *)(B + Length - kWord);
    if (WA != WB) {
      return WordDifference(WA, WB);
    }
  }
  return 0;
}

VOID MemCopy(VOID *Dest, CONST VOID *Source, UINTN Length) {
  if (Length >= kWord && Length <= 2 * kWord) {
    // Two words, possibly overlapping each other, both read before either is written: right for
    // any placement of the buffers.
    UINT64 First = *(const UNALIGNED_WORD *)Source;
    UINT64 Last = *(const UNALIGNED_WORD *)((const UINT8 *)Source + Length - kWord);
    *(UNALIGNED_WORD *)Dest = First;
    *(UNALIGNED_WORD *)((UINT8 *)Dest + Length - kWord) = Last;
    return;
  }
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
  if (Length >= kFastStringLength) {
    RepStosb(B, Value, Length);
    return;
  }
  if (Length < kWord) {
    while (Length-- != 0) {
      *B++ = Value;
    }
    return;
  }
  // The first and the last word are stored unaligned; the aligned words in between cover the rest
  // (stores may overlap: every one writes the same bytes).
  UINT64 Pattern = (UINT64)Value * 0x0101010101010101ull;
  UINT8 *End = B + Length;
  *(UNALIGNED_WORD *)B = Pattern;
  *(UNALIGNED_WORD *)(End - kWord) = Pattern;
  UINT8 *Word = B + kWord - Misalignment(B);
  if (((UINTN)Word & kWord) != 0 && Word + kWord <= End) {
    *(ALIGNED_WORD *)Word = Pattern;
    Word += kWord;
  }
  UINTN Words = (UINTN)(End - Word) / kWord;
  for (; Words >= kWordsPerBlock; Words -= kWordsPerBlock, Word += kBlock) {
    for (UINTN I = 0; I < kWordsPerBlock; I++) ((ALIGNED_WORD *)Word)[I] = Pattern;
  }
  for (; Words != 0; Words--, Word += kWord) {
    *(ALIGNED_WORD *)Word = Pattern;
  }
}

UINT64 Div64WithRemainder(UINT64 Dividend, UINT64 Divisor, UINT64 *Remainder) {
  if (Remainder != NULL) {
    *Remainder = Dividend % Divisor;
  }
  return Dividend / Divisor;
}
