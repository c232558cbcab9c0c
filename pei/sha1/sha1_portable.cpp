// Sha1Lib: the compact portable SHA-1 compression (FIPS 180-4 section 6.1.2), for processors
// without the SHA extensions.
//
// Small before fast: each of the four 20-round stretches is a loop of one round, with the message
// schedule in a 16-word ring. In the IA-32 image this is about 600 bytes; unrolling five rounds per
// step (renaming the variables instead of moving them) runs a third faster but takes 2 KiB, which
// TrustedBootPei's 8 KiB does not hold. Processors with the SHA extensions do not run this code.
#include "sha1_engine.h"

namespace {

inline UINT32 Rol(UINT32 Value, int Count) { return (Value << Count) | (Value >> (32 - Count)); }

// A big-endian word at any alignment: one 4-byte load and a byte swap.
inline UINT32 LoadBe32(const UINT8 *Bytes) {
  UINT32 Word;
  __builtin_memcpy(&Word, Bytes, sizeof(Word));
  return __builtin_bswap32(Word);
}

// The round functions of FIPS 180-4 section 4.1.1, with their constants (section 4.2.1).
struct Ch {
  static constexpr UINT32 K = 0x5A827999u;
  static UINT32 F(UINT32 B, UINT32 C, UINT32 D) { return ((C ^ D) & B) ^ D; }
};
struct Parity1 {
  static constexpr UINT32 K = 0x6ED9EBA1u;
  static UINT32 F(UINT32 B, UINT32 C, UINT32 D) { return B ^ C ^ D; }
};
struct Maj {
  static constexpr UINT32 K = 0x8F1BBCDCu;
  // Two disjoint terms, so each can be added into e on its own.
  static UINT32 F(UINT32 B, UINT32 C, UINT32 D) { return (B & C) + (D & (B ^ C)); }
};
struct Parity2 {
  static constexpr UINT32 K = 0xCA62C1D6u;
  static UINT32 F(UINT32 B, UINT32 C, UINT32 D) { return B ^ C ^ D; }
};

// W[t] of round t: the block's own words for t < 16, then
// W[t] = rol1(W[t-3] ^ W[t-8] ^ W[t-14] ^ W[t-16]), kept in a ring of sixteen.
inline UINT32 Schedule(UINT32 W[16], UINTN T) {
  if (T < 16) {
    return W[T];
  }
  return W[T & 15] = Rol(W[(T + 13) & 15] ^ W[(T + 8) & 15] ^ W[(T + 2) & 15] ^ W[T & 15], 1);
}

// Twenty rounds from round First.
template <class Fn>
inline void Stretch(UINT32 &A, UINT32 &B, UINT32 &C, UINT32 &D, UINT32 &E, UINT32 W[16], UINTN First) {
  for (UINTN T = First; T < First + 20; T++) {
    UINT32 Temp = Rol(A, 5) + Fn::F(B, C, D) + E + Fn::K + Schedule(W, T);
    E = D;
    D = C;
    C = Rol(B, 30);
    B = A;
    A = Temp;
  }
}

}  // namespace

void Sha1CompressPortable(UINT32 State[5], const UINT8 *Data, UINTN Blocks) {
  for (; Blocks != 0; Blocks--, Data += SHA1_BLOCK_SIZE) {
    UINT32 W[16];
    for (UINTN Index = 0; Index < 16; Index++) {
      W[Index] = LoadBe32(Data + 4 * Index);
    }
    UINT32 A = State[0];
    UINT32 B = State[1];
    UINT32 C = State[2];
    UINT32 D = State[3];
    UINT32 E = State[4];
    Stretch<Ch>(A, B, C, D, E, W, 0);
    Stretch<Parity1>(A, B, C, D, E, W, 20);
    Stretch<Maj>(A, B, C, D, E, W, 40);
    Stretch<Parity2>(A, B, C, D, E, W, 60);
    State[0] += A;
    State[1] += B;
    State[2] += C;
    State[3] += D;
    State[4] += E;
  }
}
