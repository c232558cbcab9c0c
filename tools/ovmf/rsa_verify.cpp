// SHA-256 (FIPS 180-4, 6.2) and RSA-2048 PKCS#1 v1.5 verification (RFC 8017, 8.2.2 and 9.2) with
// Montgomery multiplication on 64-bit limbs. Only public values are handled, so nothing needs to
// run in constant time.
#include "rsa_verify.h"

namespace {

// ---- SHA-256 -----------------------------------------------------------------------------------

constexpr UINT32 kRoundConstants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// Every call here passes N from 2 to 25, so neither shift is by 32.
inline UINT32 Rotr(UINT32 X, UINT32 N) { return (X >> N) | (X << (32 - N)); }

// Compresses one 64-byte block into the running hash H in place, reading the block bytes as
// big-endian 32-bit words.
VOID Sha256Block(UINT32 *H, CONST UINT8 *Block) {
  UINT32 W[64];
  for (UINTN T = 0; T < 16; T++) {
    W[T] = ((UINT32)Block[4 * T] << 24) | ((UINT32)Block[4 * T + 1] << 16) | ((UINT32)Block[4 * T + 2] << 8) |
           Block[4 * T + 3];
  }
  // Extends the 16 block words to the 64-word message schedule, each new word built from four
  // earlier ones.
  for (UINTN T = 16; T < 64; T++) {
    UINT32 S0 = Rotr(W[T - 15], 7) ^ Rotr(W[T - 15], 18) ^ (W[T - 15] >> 3);
    UINT32 S1 = Rotr(W[T - 2], 17) ^ Rotr(W[T - 2], 19) ^ (W[T - 2] >> 10);
    W[T] = W[T - 16] + S0 + W[T - 7] + S1;
  }
  // The working variables start from the current hash and go through 64 rounds; below they are
  // added back into H modulo 2^32.
  UINT32 A = H[0], B = H[1], C = H[2], D = H[3], E = H[4], F = H[5], G = H[6], K = H[7];
  for (UINTN T = 0; T < 64; T++) {
    UINT32 T1 = K + (Rotr(E, 6) ^ Rotr(E, 11) ^ Rotr(E, 25)) + ((E & F) ^ (~E & G)) + kRoundConstants[T] + W[T];
    UINT32 T2 = (Rotr(A, 2) ^ Rotr(A, 13) ^ Rotr(A, 22)) + ((A & B) ^ (A & C) ^ (B & C));
    K = G;
    G = F;
    F = E;
    E = D + T1;
    D = C;
    C = B;
    B = A;
    A = T1 + T2;
  }
  H[0] += A;
  H[1] += B;
  H[2] += C;
  H[3] += D;
  H[4] += E;
  H[5] += F;
  H[6] += G;
  H[7] += K;
}

// ---- Montgomery arithmetic modulo a 2048-bit n ---------------------------------------------------

constexpr UINTN kLimbs = RSA2048_BYTES / 8;
// A limb product plus two 64-bit addends always fits: (2^64-1)^2 + 2(2^64-1) = 2^128-1.
typedef unsigned __int128 UINT128;

// Big-endian bytes to little-endian limbs.
VOID FromBytes(UINT64 *Limbs, CONST UINT8 *Bytes) {
  // Limb 0 takes the last eight bytes: with 32 limbs, Bytes[248..255] become Limbs[0] and
  // Bytes[0..7] become Limbs[31].
  for (UINTN I = 0; I < kLimbs; I++) {
    UINT64 V = 0;
    for (UINTN B = 0; B < 8; B++) V = (V << 8) | Bytes[RSA2048_BYTES - 8 * (I + 1) + B];
    Limbs[I] = V;
  }
}

VOID ToBytes(UINT8 *Bytes, CONST UINT64 *Limbs) {
  // Inverse of FromBytes: byte 255 is the lowest byte of limb 0.
  for (UINTN I = 0; I < kLimbs; I++) {
    for (UINTN B = 0; B < 8; B++) Bytes[RSA2048_BYTES - 1 - 8 * I - B] = (UINT8)(Limbs[I] >> (8 * B));
  }
}

// A >= B
BOOLEAN NotBelow(CONST UINT64 *A, CONST UINT64 *B) {
  // Compares from the most significant limb down; equal values count as not below.
  for (UINTN I = kLimbs; I-- > 0;) {
    if (A[I] != B[I]) return A[I] > B[I];
  }
  return TRUE;
}

// A -= B; returns the borrow.
UINT64 Subtract(UINT64 *A, CONST UINT64 *B) {
  UINT64 Borrow = 0;
  for (UINTN I = 0; I < kLimbs; I++) {
    // A negative difference wraps modulo 2^128 with all high bits set, so bit 64 is the borrow: 0
    // - 1 gives A[I] = 2^64 - 1 and a borrow of 1.
    UINT128 D = (UINT128)A[I] - B[I] - Borrow;
    A[I] = (UINT64)D;
    Borrow = (UINT64)(D >> 64) & 1;
  }
  return Borrow;
}

// Out = A * B / 2^2048 mod N (CIOS), N odd, A and B below N.
VOID MontMul(UINT64 *Out, CONST UINT64 *A, CONST UINT64 *B, CONST UINT64 *N, UINT64 N0Inv) {
  // For each limb of B, adds A * B[I] to T, then adds M * N so the low limb becomes zero, and
  // shifts T down one limb; T keeps two extra limbs for the carries. Out is written only at the
  // end, so it may be the same array as A or B.
  UINT64 T[kLimbs + 2] = {};
  for (UINTN I = 0; I < kLimbs; I++) {
    UINT64 Carry = 0;
    for (UINTN J = 0; J < kLimbs; J++) {
      UINT128 P = (UINT128)A[J] * B[I] + T[J] + Carry;
      T[J] = (UINT64)P;
      Carry = (UINT64)(P >> 64);
    }
    UINT128 S = (UINT128)T[kLimbs] + Carry;
    T[kLimbs] = (UINT64)S;
    T[kLimbs + 1] = (UINT64)(S >> 64);
    // N0Inv is -N^-1 mod 2^64, so T[0] + M * N[0] is 0 mod 2^64 and the dropped low limb holds no
    // value.
    UINT64 M = T[0] * N0Inv;
    UINT128 P = (UINT128)M * N[0] + T[0];
    Carry = (UINT64)(P >> 64);
    for (UINTN J = 1; J < kLimbs; J++) {
      P = (UINT128)M * N[J] + T[J] + Carry;
      T[J - 1] = (UINT64)P;
      Carry = (UINT64)(P >> 64);
    }
    S = (UINT128)T[kLimbs] + Carry;
    T[kLimbs - 1] = (UINT64)S;
    T[kLimbs] = T[kLimbs + 1] + (UINT64)(S >> 64);
  }
  // T stays below 2N, so one subtraction brings it below N; a nonzero T[kLimbs] already means T
  // exceeds 2^2048 and therefore N.
  if (T[kLimbs] != 0 || NotBelow(T, N)) Subtract(T, N);
  for (UINTN I = 0; I < kLimbs; I++) Out[I] = T[I];
}

// The SHA-256 DigestInfo prefix (RFC 8017, 9.2, note 1).
constexpr UINT8 kSha256DigestInfo[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                       0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};

}  // namespace

VOID Sha256(CONST UINT8 *Data, UINTN Length, UINT8 *Digest) {
  UINT32 H[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  UINTN Done = 0;
  for (; Length - Done >= 64; Done += 64) Sha256Block(H, Data + Done);
  UINT8 Tail[128] = {};
  UINTN Rest = Length - Done;
  for (UINTN I = 0; I < Rest; I++) Tail[I] = Data[Done + I];
  Tail[Rest] = 0x80;
  // The 0x80 byte and the 8-byte length fit in one block only when Rest is below 56. A remainder
  // of 55 bytes takes one block, 56 to 63 bytes take two, and an empty message takes one.
  UINTN TailBytes = Rest < 56 ? 64 : 128;
  UINT64 Bits = (UINT64)Length * 8;
  // The bit length goes big-endian into the block's last eight bytes; Length 3 puts 24 in byte 63.
  for (UINTN I = 0; I < 8; I++) Tail[TailBytes - 1 - I] = (UINT8)(Bits >> (8 * I));
  Sha256Block(H, Tail);
  if (TailBytes == 128) Sha256Block(H, Tail + 64);
  for (UINTN I = 0; I < 8; I++) {
    Digest[4 * I] = (UINT8)(H[I] >> 24);
    Digest[4 * I + 1] = (UINT8)(H[I] >> 16);
    Digest[4 * I + 2] = (UINT8)(H[I] >> 8);
    Digest[4 * I + 3] = (UINT8)H[I];
  }
}

BOOLEAN Rsa2048Sha256Verify(CONST UINT8 *Signature, CONST UINT8 *Image, UINTN ImageSize, CONST UINT8 *Modulus) {
  // An empty image with a NULL pointer is accepted and hashed as zero bytes.
  if (Signature == NULL || Modulus == NULL || (Image == NULL && ImageSize != 0)) return FALSE;
  // A 2048-bit modulus has its top byte set; an RSA modulus is odd.
  if (Modulus[0] == 0 || (Modulus[RSA2048_BYTES - 1] & 1) == 0) return FALSE;
  // A nonzero top byte keeps N at full size; oddness is needed for N0Inv below, which exists only
  // for odd N.
  UINT64 N[kLimbs], S[kLimbs];
  FromBytes(N, Modulus);
  FromBytes(S, Signature);
  // A signature not below N is refused, which also keeps MontMul's inputs below N.
  if (NotBelow(S, N)) return FALSE;

  // -N^-1 mod 2^64 by Newton's iteration: each step doubles the correct low bits.
  UINT64 Inv = N[0];
  // For odd N[0], Inv = N[0] is already an inverse to 3 bits; six steps give 6, 12, 24, 48 and 96
  // bits, which covers 64.
  for (UINTN I = 0; I < 6; I++) Inv *= 2 - N[0] * Inv;
  UINT64 N0Inv = (UINT64)0 - Inv;

  // R^2 mod N with R = 2^2048: double 1 modulo N 4096 times.
  UINT64 R2[kLimbs] = {1};
  // 2 * 64 * 32 = 4096 doublings of 1 give 2^4096 mod N, which is R^2 mod N. Doubling a value
  // below N gives less than 2N, so one subtraction per step keeps R2 below N.
  for (UINTN I = 0; I < 2 * 64 * kLimbs; I++) {
    UINT64 Carry = 0;
    for (UINTN J = 0; J < kLimbs; J++) {
      UINT64 Next = R2[J] >> 63;
      R2[J] = (R2[J] << 1) | Carry;
      Carry = Next;
    }
    if (Carry != 0 || NotBelow(R2, N)) Subtract(R2, N);
  }

  // S^65537 = S^(2^16) * S, in the Montgomery domain.
  UINT64 X[kLimbs], Y[kLimbs], One[kLimbs] = {1};
  // X = S * R mod N is the Montgomery form of S. Sixteen squarings then give S^(2^16), multiplying
  // by X gives S^65537, and the product with plain 1 divides R out again.
  MontMul(X, S, R2, N, N0Inv);
  for (UINTN I = 0; I < kLimbs; I++) Y[I] = X[I];
  for (UINTN I = 0; I < 16; I++) MontMul(Y, Y, Y, N, N0Inv);
  MontMul(Y, Y, X, N, N0Inv);
  MontMul(Y, Y, One, N, N0Inv);

  UINT8 Message[RSA2048_BYTES];
  ToBytes(Message, Y);

  // EM = 00 01 FF..FF 00 || DigestInfo || H, compared whole.
  UINT8 Expected[RSA2048_BYTES];
  // kTail is 19 + 32 = 51 bytes, so bytes 2 to 203 are 0xFF, byte 204 is the zero separator,
  // DigestInfo fills 205 to 223 and the hash fills 224 to 255.
  constexpr UINTN kTail = sizeof(kSha256DigestInfo) + SHA256_DIGEST_BYTES;
  Expected[0] = 0x00;
  Expected[1] = 0x01;
  for (UINTN I = 2; I < RSA2048_BYTES - kTail - 1; I++) Expected[I] = 0xFF;
  Expected[RSA2048_BYTES - kTail - 1] = 0x00;
  for (UINTN I = 0; I < sizeof(kSha256DigestInfo); I++) Expected[RSA2048_BYTES - kTail + I] = kSha256DigestInfo[I];
  Sha256(Image, ImageSize, Expected + RSA2048_BYTES - SHA256_DIGEST_BYTES);

  // Every byte is compared, and any single difference leaves Difference nonzero.
  UINT8 Difference = 0;
  for (UINTN I = 0; I < RSA2048_BYTES; I++) Difference |= (UINT8)(Message[I] ^ Expected[I]);
  return Difference == 0 ? TRUE : FALSE;
}
