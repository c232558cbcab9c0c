// PeiBaseLib: memory zero, copy and compare, byte by byte. PEI buffers are small and of any
// alignment; plain loops also keep the compiler-support routines out of images that need no
// other copy.
#include "pei_base_lib.h"

VOID ZeroMem(VOID *Buffer, UINTN Length) {
  UINT8 *Bytes = (UINT8 *)Buffer;
  for (UINTN Index = 0; Index < Length; Index++) {
    Bytes[Index] = 0;
  }
}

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
  for (UINTN Index = 0; Index < Length; Index++) {
    To[Index] = From[Index];
  }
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
