// PeiBaseLib: memory zero, copy and compare. Zeroing and forward copies are one fast string
// instruction each (rep stosb, rep movsb): fewer bytes of code than a loop, many times faster
// from a few dozen bytes on, and no call into compiler-support routines. Compare stays bytewise:
// PEI compares are short and the result needs the first differing byte.
#include "pei_base_lib.h"

namespace {

// Both are architecturally byte-by-byte, forward: the calling convention has the direction flag
// clear at every call (UEFI 2.10, 2.3.2 and 2.3.4.1), so a move is also right when the destination
// lies below an overlapping source.
inline void RepStosb(UINT8 *Dest, UINT8 Value, UINTN Length) {
  __asm__ __volatile__("rep stosb" : "+D"(Dest), "+c"(Length) : "a"(Value) : "memory");
}

inline void RepMovsb(UINT8 *Dest, CONST UINT8 *Source, UINTN Length) {
  __asm__ __volatile__("rep movsb" : "+D"(Dest), "+S"(Source), "+c"(Length) : : "memory");
}

}  // namespace

VOID ZeroMem(VOID *Buffer, UINTN Length) { RepStosb((UINT8 *)Buffer, 0, Length); }

VOID CopyMem(VOID *Destination, CONST VOID *Source, UINTN Length) {
  UINT8 *To = (UINT8 *)Destination;
  CONST UINT8 *From = (CONST UINT8 *)Source;
  if ((UINTN)To > (UINTN)From && (UINTN)To - (UINTN)From < Length) {
    // The destination starts inside the source: copy from the end, so that no source byte is
    // overwritten before it is read.
    for (UINTN Index = Length; Index > 0; Index--) {
      To[Index - 1] = From[Index - 1];
    }
    return;
  }
  RepMovsb(To, From, Length);
}

INTN CompareMem(CONST VOID *A, CONST VOID *B, UINTN Length) {
  CONST UINT8 *X = (CONST UINT8 *)A;
  CONST UINT8 *Y = (CONST UINT8 *)B;
  for (UINTN Index = 0; Index < Length; Index++) {
    if (X[Index] != Y[Index]) {
      return (INTN)X[Index] - (INTN)Y[Index];
    }
  }
  return 0;
}
