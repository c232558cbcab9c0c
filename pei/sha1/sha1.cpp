// Sha1Lib: SHA-1 (FIPS 180-4) hashing data in place, with the compression this processor runs best.
#include "hw/cpuid.h"
#include "hw/hw_access.h"
#include "sha1_engine.h"

UINT8 mSha1Engine = kSha1EngineUnknown;

UINT8 Sha1ProbeEngine(VOID) {
  UINT32 Regs[4];
  // A leaf above the highest one answers with another leaf's bits.
  HwCpuid(hw::kCpuidLeafMaxBasic, 0, Regs);
  if (Regs[hw::kCpuidEax] < hw::kCpuidLeafExtendedFeatures) {
    return kSha1EnginePortable;
  }
  // The extension path also byte-swaps with pshufb (SSSE3) and takes e out with pextrd (SSE4.1).
  constexpr UINT32 kVectorFeatures = hw::kCpuidFeaturesSsse3 | hw::kCpuidFeaturesSse41;
  HwCpuid(hw::kCpuidLeafFeatures, 0, Regs);
  if ((Regs[hw::kCpuidEcx] & kVectorFeatures) != kVectorFeatures) {
    return kSha1EnginePortable;
  }
  HwCpuid(hw::kCpuidLeafExtendedFeatures, 0, Regs);
  if ((Regs[hw::kCpuidEbx] & hw::kCpuidExtendedFeaturesSha) == 0) {
    return kSha1EnginePortable;
  }
  return kSha1EngineShaExtensions;
}

namespace {

// FIPS 180-4 section 5.3.1: the initial hash value.
constexpr UINT32 kInitialState[5] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u, 0xC3D2E1F0u};

// The error status of a finished context, in the Status field's encoding.
constexpr UINT32 kFinishedField = Sha1StatusToField(EFI_ALREADY_STARTED);

inline void StoreBe32(UINT8 *Bytes, UINT32 Value) {
  Value = __builtin_bswap32(Value);
  __builtin_memcpy(Bytes, &Value, sizeof(Value));
}

// Compresses whole blocks with the engine chosen for this processor.
void Sha1Compress(UINT32 *State, const UINT8 *Block, UINTN Blocks) {
  UINT8 Engine = mSha1Engine;
  if (Engine == kSha1EngineUnknown) {
    Engine = Sha1ProbeEngine();
    mSha1Engine = Engine;
  }
  if (Engine == kSha1EngineShaExtensions) {
    Sha1CompressShaExtensions(State, Block, Blocks);
  } else {
    Sha1CompressPortable(State, Block, Blocks);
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
