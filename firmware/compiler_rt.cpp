// The few routines a freestanding compiler may call on its own (structure copies and clears).
// Firmware images link these; host builds use the C library's.
#include "efi/types.h"

extern "C" {

void *memcpy(void *Destination, const void *Source, UINTN Length) {
  UINT8 *D = (UINT8 *)Destination;
  const UINT8 *S = (const UINT8 *)Source;
  while (Length-- != 0) {
    *D++ = *S++;
  }
  return Destination;
}

void *memmove(void *Destination, const void *Source, UINTN Length) {
  UINT8 *D = (UINT8 *)Destination;
  const UINT8 *S = (const UINT8 *)Source;
  if (D < S) {
    while (Length-- != 0) {
      *D++ = *S++;
    }
  } else {
    while (Length != 0) {
      Length--;
      D[Length] = S[Length];
    }
  }
  return Destination;
}

void *memset(void *Buffer, int Value, UINTN Length) {
  UINT8 *B = (UINT8 *)Buffer;
  while (Length-- != 0) {
    *B++ = (UINT8)Value;
  }
  return Buffer;
}

int memcmp(const void *A, const void *B, UINTN Length) {
  const UINT8 *X = (const UINT8 *)A;
  const UINT8 *Y = (const UINT8 *)B;
  for (UINTN Index = 0; Index < Length; Index++) {
    if (X[Index] != Y[Index]) {
      return (int)X[Index] - (int)Y[Index];
    }
  }
  return 0;
}

}  // extern "C"
