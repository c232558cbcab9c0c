// Sha1Lib: SHA-1 (FIPS 180-4) hashing data in place.
#include "sha1.h"

namespace {

// FIPS 180-4 section 5.3.1: the initial hash value.
constexpr UINT32 kInitialState[5] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u, 0xC3D2E1F0u};

// The error status of a finished context, in the Status field's encoding.
constexpr UINT32 kFinishedField = Sha1StatusToField(EFI_ALREADY_STARTED);

inline UINT32 Rol(UINT32 Value, int Count) {
#if __has_builtin(__builtin_rotateleft32)
  return __builtin_rotateleft32(Value, Count);
#else
  return (Value << Count) | (Value >> (32 - Count));  // recognised as one rotate instruction
#endif
}

// A big-endian word at any alignment: a 4-byte copy (one load) and a byte swap.
inline UINT32 LoadBe32(const UINT8 *Bytes) {
  UINT32 Word;
  __builtin_memcpy(&Word, Bytes, sizeof(Word));
  return __builtin_bswap32(Word);
}

inline void StoreBe32(UINT8 *Bytes, UINT32 Value) {
  Value = __builtin_bswap32(Value);
  __builtin_memcpy(Bytes, &Value, sizeof(Value));
}

// The four round functions of FIPS 180-4 section 4.1.1. Maj is written as a sum of two disjoint
// terms so that each can be added into e on its own.
#define SHA1_CH(B, C, D) ((((C) ^ (D)) & (B)) ^ (D))
#define SHA1_PARITY(B, C, D) ((B) ^ (C) ^ (D))
#define SHA1_MAJ(B, C, D) (((B) & (C)) + ((D) & ((B) ^ (C))))

#define SHA1_K0 0x5A827999u
#define SHA1_K1 0x6ED9EBA1u
#define SHA1_K2 0x8F1BBCDCu
#define SHA1_K3 0xCA62C1D6u

// One round; WK is W[t] + K[t].
#define SHA1_ROUND(A, B, C, D, E, F, WK)  \
  do {                                    \
    E += Rol(A, 5) + F(B, C, D) + (WK);   \
    B = Rol(B, 30);                       \
  } while (0)

// Five rounds with the working variables renamed instead of moved.
#define SHA1_FIVE(F, T, WK)                     \
  SHA1_ROUND(a, b, c, d, e, F, WK((T) + 0)); \
  SHA1_ROUND(e, a, b, c, d, F, WK((T) + 1)); \
  SHA1_ROUND(d, e, a, b, c, F, WK((T) + 2)); \
  SHA1_ROUND(c, d, e, a, b, F, WK((T) + 3)); \
  SHA1_ROUND(b, c, d, e, a, F, WK((T) + 4))

// The 80 rounds of one block.
#define SHA1_EIGHTY(WK)              \
  SHA1_FIVE(SHA1_CH, 0, WK);         \
  SHA1_FIVE(SHA1_CH, 5, WK);         \
  SHA1_FIVE(SHA1_CH, 10, WK);        \
  SHA1_FIVE(SHA1_CH, 15, WK);        \
  SHA1_FIVE(SHA1_PARITY, 20, WK);    \
  SHA1_FIVE(SHA1_PARITY, 25, WK);    \
  SHA1_FIVE(SHA1_PARITY, 30, WK);    \
  SHA1_FIVE(SHA1_PARITY, 35, WK);    \
  SHA1_FIVE(SHA1_MAJ, 40, WK);       \
  SHA1_FIVE(SHA1_MAJ, 45, WK);       \
  SHA1_FIVE(SHA1_MAJ, 50, WK);       \
  SHA1_FIVE(SHA1_MAJ, 55, WK);       \
  SHA1_FIVE(SHA1_PARITY, 60, WK);    \
  SHA1_FIVE(SHA1_PARITY, 65, WK);    \
  SHA1_FIVE(SHA1_PARITY, 70, WK);    \
  SHA1_FIVE(SHA1_PARITY, 75, WK)

// The message schedule in a 16-word ring, each W[t] computed as its round comes:
// W[t] = rol1(W[t-3] ^ W[t-8] ^ W[t-14] ^ W[t-16]) for t >= 16.
#define SHA1_EXPAND(T) \
  (W[(T) & 15] = Rol(W[((T) + 13) & 15] ^ W[((T) + 8) & 15] ^ W[((T) + 2) & 15] ^ W[(T) & 15], 1))
#define SHA1_K(T) ((T) < 20 ? SHA1_K0 : (T) < 40 ? SHA1_K1 : (T) < 60 ? SHA1_K2 : SHA1_K3)
#define SHA1_WK(T) (SHA1_K(T) + ((T) < 16 ? W[(T)&15] : SHA1_EXPAND(T)))

// Compresses Blocks whole 64-byte blocks starting at Block into State (FIPS 180-4 section 6.1.2).
// The data is read where it lies, at any alignment. Plain scalar code: it is what runs in IA-32
// PEI, and on x64 an SSE2 message schedule measured slower than this one.
void Sha1Compress(UINT32 *State, const UINT8 *Block, UINTN Blocks) {
  UINT32 a = State[0];
  UINT32 b = State[1];
  UINT32 c = State[2];
  UINT32 d = State[3];
  UINT32 e = State[4];
  UINT32 W[16];

  while (Blocks-- != 0) {
    // The block's sixteen words, read where they lie.
    for (int Index = 0; Index < 16; Index++) {
      W[Index] = LoadBe32(Block + 4 * Index);
    }

    SHA1_EIGHTY(SHA1_WK);

    a = State[0] += a;
    b = State[1] += b;
    c = State[2] += c;
    d = State[3] += d;
    e = State[4] += e;
    Block += SHA1_BLOCK_SIZE;
  }
}

void CopyBytes(UINT8 *Destination, const UINT8 *Source, UINTN Length) {
  while (Length-- != 0) {
    *Destination++ = *Source++;
  }
}

void ClearBytes(UINT8 *Destination, UINTN Length) {
  while (Length-- != 0) {
    *Destination++ = 0;
  }
}

}  // namespace

EFI_STATUS Sha1Init(SHA1_CONTEXT *Context) {
  if (Context == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  for (UINTN Index = 0; Index < 5; Index++) {
    Context->State[Index] = kInitialState[Index];
  }
  Context->Status = 0;
  Context->TotalLength[0] = 0;
  Context->TotalLength[1] = 0;
  Context->BufferedBytes = 0;
  return EFI_SUCCESS;
}

EFI_STATUS Sha1Update(SHA1_CONTEXT *Context, const VOID *Data, UINT32 Length) {
  if (Context == NULL || (Data == NULL && Length != 0)) {
    return EFI_INVALID_PARAMETER;
  }
  // A finished context holds the digest in its state words; absorbing more would hash on from the
  // digest bytes and give a value that is no SHA-1 of anything. Refuse it, as any other error.
  if (Context->Status != 0) {
    return Sha1StatusFromField(Context->Status);
  }

  const UINT8 *Bytes = (const UINT8 *)Data;
  UINT32 Low = Context->TotalLength[0] + Length;
  Context->TotalLength[1] += (Low < Length) ? 1 : 0;
  Context->TotalLength[0] = Low;

  // A buffered partial block is completed from the data first.
  UINT32 Buffered = Context->BufferedBytes;
  if (Buffered != 0) {
    UINT32 Fill = SHA1_BLOCK_SIZE - Buffered;
    if (Length < Fill) {
      CopyBytes(Context->Buffer + Buffered, Bytes, Length);
      Context->BufferedBytes = Buffered + Length;
      return EFI_SUCCESS;
    }
    CopyBytes(Context->Buffer + Buffered, Bytes, Fill);
    Sha1Compress(Context->State, Context->Buffer, 1);
    Bytes += Fill;
    Length -= Fill;
  }

  // Every whole block from here on is compressed where it lies.
  UINT32 Whole = Length / SHA1_BLOCK_SIZE;
  if (Whole != 0) {
    Sha1Compress(Context->State, Bytes, Whole);
    Bytes += (UINTN)Whole * SHA1_BLOCK_SIZE;
    Length -= Whole * SHA1_BLOCK_SIZE;
  }

  CopyBytes(Context->Buffer, Bytes, Length);
  Context->BufferedBytes = Length;
  return EFI_SUCCESS;
}

EFI_STATUS Sha1Final(SHA1_CONTEXT *Context, UINT8 **Digest) {
  if (Context == NULL || Digest == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  if (Context->Status == kFinishedField) {
    *Digest = (UINT8 *)Context->State;
    return EFI_SUCCESS;
  }
  if (Context->Status != 0) {
    return Sha1StatusFromField(Context->Status);
  }

  // FIPS 180-4 section 5.1.1: 0x80, zeros up to 56 bytes modulo 64, the length in bits as a
  // big-endian 64-bit number.
  UINT32 Buffered = Context->BufferedBytes;
  Context->Buffer[Buffered++] = 0x80;
  if (Buffered > SHA1_BLOCK_SIZE - 8) {
    ClearBytes(Context->Buffer + Buffered, SHA1_BLOCK_SIZE - Buffered);
    Sha1Compress(Context->State, Context->Buffer, 1);
    Buffered = 0;
  }
  ClearBytes(Context->Buffer + Buffered, SHA1_BLOCK_SIZE - 8 - Buffered);
  UINT32 BitsHigh = (Context->TotalLength[1] << 3) | (Context->TotalLength[0] >> 29);
  UINT32 BitsLow = Context->TotalLength[0] << 3;
  StoreBe32(Context->Buffer + SHA1_BLOCK_SIZE - 8, BitsHigh);
  StoreBe32(Context->Buffer + SHA1_BLOCK_SIZE - 4, BitsLow);
  Sha1Compress(Context->State, Context->Buffer, 1);

  // The digest is H0-H4 as big-endian bytes, turned in place.
  for (UINTN Index = 0; Index < 5; Index++) {
    StoreBe32((UINT8 *)&Context->State[Index], Context->State[Index]);
  }
  Context->TotalLength[0] = 0;
  Context->TotalLength[1] = 0;
  Context->BufferedBytes = 0;
  ClearBytes(Context->Buffer, SHA1_BLOCK_SIZE);
  Context->Status = kFinishedField;
  *Digest = (UINT8 *)Context->State;
  return EFI_SUCCESS;
}

EFI_STATUS Sha1HashAll(const VOID *Data, UINT32 Length, UINT8 Digest[SHA1_DIGEST_SIZE]) {
  if (Digest == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  SHA1_CONTEXT Context;
  EFI_STATUS Status = Sha1Init(&Context);
  if (!EFI_ERROR(Status)) {
    Status = Sha1Update(&Context, Data, Length);
  }
  UINT8 *Result = NULL;
  if (!EFI_ERROR(Status)) {
    Status = Sha1Final(&Context, &Result);
  }
  if (EFI_ERROR(Status)) {
    return Status;
  }
  CopyBytes(Digest, Result, SHA1_DIGEST_SIZE);
  return EFI_SUCCESS;
}
