// Sha1Lib: the SHA-1 compression with the processor's SHA extensions (sha1rnds4, sha1nexte,
// sha1msg1, sha1msg2; Intel SDM Vol. 2, "SHA1RNDS4" and neighbours), four rounds per instruction.
//
// Written with the compiler's builtins rather than <immintrin.h>: the freestanding build sees no C
// library, and one compiler's intrinsics header pulls in <stdlib.h>. Only this file's functions
// are compiled for the extensions; they run only after Sha1ProbeEngine has found them. They use
// the SSE registers, which needs CR4.OSFXSR: the platform's reset code sets it before PEI runs, on
// every platform this firmware is for.
#include "sha1_engine.h"

#define SHA1_EXTENSIONS __attribute__((target("sha,ssse3,sse4.1")))

namespace {

typedef int V4SI __attribute__((vector_size(16)));
typedef unsigned int V4SU __attribute__((vector_size(16)));
typedef char V16QI __attribute__((vector_size(16)));

// Lane-wise addition modulo 2^32 (the builtins take signed lanes, whose overflow C++ leaves undefined).
SHA1_EXTENSIONS inline V4SI Add(V4SI A, V4SI B) { return (V4SI)((V4SU)A + (V4SU)B); }

// The register layout of the instructions: A (or W[t]) in the top dword, D (or W[t+3]) at the
// bottom. Sixteen message bytes reversed as a whole put the first big-endian word on top.
SHA1_EXTENSIONS inline V4SI LoadMessage(const UINT8 *Bytes) {
  const V16QI Reverse = {15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0};
  V16QI Raw;
  __builtin_memcpy(&Raw, Bytes, sizeof(Raw));
  return (V4SI)__builtin_ia32_pshufb128(Raw, Reverse);
}

// Four rounds, group G of twenty (rounds 4G to 4G+3), with the schedule of later groups worked in:
// group n's words come from msg1 (at group n-3), an XOR (at n-2) and msg2 (at n-1), in the ring M.
// In enters as the E of group 0 (e in the top dword) and Prev holds ABCD as it was before the
// previous group, from which sha1nexte derives the next E.
template <int G>
SHA1_EXTENSIONS __attribute__((always_inline)) inline void Group(V4SI &Abcd, V4SI &Prev, V4SI (&M)[4], V4SI E0) {
  V4SI In;
  if constexpr (G == 0) {
    In = Add(E0, M[0]);
  } else {
    In = __builtin_ia32_sha1nexte(Prev, M[G % 4]);
  }
  Prev = Abcd;
  if constexpr (G >= 3 && G <= 18) {
    M[(G + 1) % 4] = __builtin_ia32_sha1msg2(M[(G + 1) % 4], M[G % 4]);
  }
  Abcd = __builtin_ia32_sha1rnds4(Abcd, In, G / 5);
  if constexpr (G >= 1 && G <= 16) {
    M[(G - 1) % 4] = __builtin_ia32_sha1msg1(M[(G - 1) % 4], M[G % 4]);
  }
  if constexpr (G >= 2 && G <= 17) {
    M[(G - 2) % 4] ^= M[G % 4];
  }
  if constexpr (G < 19) {
    Group<G + 1>(Abcd, Prev, M, E0);
  }
}

}  // namespace

SHA1_EXTENSIONS void Sha1CompressShaExtensions(UINT32 State[5], const UINT8 *Data, UINTN Blocks) {
  V4SI Abcd;
  __builtin_memcpy(&Abcd, State, sizeof(Abcd));
  Abcd = __builtin_ia32_pshufd(Abcd, 0x1B);  // H0 to the top dword
  V4SI E = {0, 0, 0, (int)State[4]};

  for (; Blocks != 0; Blocks--, Data += SHA1_BLOCK_SIZE) {
    const V4SI AbcdSaved = Abcd;
    V4SI M[4] = {LoadMessage(Data), LoadMessage(Data + 16), LoadMessage(Data + 32), LoadMessage(Data + 48)};
    V4SI Prev = {};
    Group<0>(Abcd, Prev, M, E);
    // The e of the next block: rol30 of the A before the last group, plus the saved e.
    E = __builtin_ia32_sha1nexte(Prev, E);
    Abcd = Add(Abcd, AbcdSaved);
  }

  Abcd = __builtin_ia32_pshufd(Abcd, 0x1B);
  __builtin_memcpy(State, &Abcd, sizeof(Abcd));
  State[4] = (UINT32)E[3];
}
