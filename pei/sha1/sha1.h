// Sha1Lib: SHA-1 as FIPS 180-4 defines it, for measuring firmware regions in PEI.
//
// The hash runs in place: whole 64-byte blocks are compressed straight from the caller's data, and
// only a partial block is ever copied (into the context's block buffer). A context lives for one
// hash, normally on the caller's stack; nothing is allocated.
#pragma once

#include "efi/types.h"

#define SHA1_BLOCK_SIZE 64
#define SHA1_DIGEST_SIZE 20

// The state of one SHA-1 computation: 100 bytes, the same layout in the IA-32 and x64 builds.
typedef struct {
  UINT8 Buffer[SHA1_BLOCK_SIZE];  // bytes of a block not yet complete
  UINT32 State[5];                // H0-H4; after Sha1Final the 20 digest bytes, big-endian
  // 0 while open, EFI_ALREADY_STARTED once finished. The field is 32 bits wide on every target:
  // it holds the IA-32 encoding of the status (error bit in bit 31), see Sha1StatusToField.
  UINT32 Status;
  UINT32 TotalLength[2];  // bytes absorbed, 64 bits, low word first
  UINT32 BufferedBytes;   // bytes waiting in Buffer, 0-63
} SHA1_CONTEXT;

static_assert(sizeof(SHA1_CONTEXT) == 100, "SHA1_CONTEXT is 100 bytes");
static_assert(__builtin_offsetof(SHA1_CONTEXT, Buffer) == 0, "block buffer at 0");
static_assert(__builtin_offsetof(SHA1_CONTEXT, State) == 64, "H0-H4 at 64");
static_assert(__builtin_offsetof(SHA1_CONTEXT, Status) == 84, "Status at 84");
static_assert(__builtin_offsetof(SHA1_CONTEXT, TotalLength) == 88, "TotalLength at 88");
static_assert(__builtin_offsetof(SHA1_CONTEXT, BufferedBytes) == 96, "BufferedBytes at 96");

// The 32-bit Status field and EFI_STATUS convert both ways without loss of the error and PI-error
// bits, also where EFI_STATUS is 64 bits wide. On IA-32 both are the identity for every defined status.
constexpr UINT32 Sha1StatusToField(EFI_STATUS Status) { return EfiStatusToUint32(Status); }

constexpr EFI_STATUS Sha1StatusFromField(UINT32 Field) {
  EFI_STATUS Status = (EFI_STATUS)(Field & 0x1FFFFFFF);
  if ((Field & 0x80000000u) != 0) {
    Status |= MAX_BIT;
  }
  if ((Field & 0x20000000u) != 0) {
    Status |= MAX_BIT >> 2;
  }
  return Status;
}

// Loads the FIPS 180-4 initial state; Status, TotalLength and BufferedBytes become 0.
// EFI_INVALID_PARAMETER for a NULL Context.
EFI_STATUS Sha1Init(SHA1_CONTEXT *Context);

// Absorbs Length bytes. Whole blocks are compressed from Data itself when nothing is buffered.
// EFI_INVALID_PARAMETER for a NULL Context, or NULL Data with a nonzero Length. A context whose
// Status holds an error (EFI_ALREADY_STARTED once finished) absorbs nothing and returns that error.
EFI_STATUS Sha1Update(SHA1_CONTEXT *Context, const VOID *Data, UINT32 Length);

// Pads, finishes the hash and sets *Digest to the 20 digest bytes held in Context->State.
// A finished context only gives the digest pointer again (EFI_SUCCESS); a context whose Status
// holds another error returns that error. EFI_INVALID_PARAMETER for NULL arguments.
EFI_STATUS Sha1Final(SHA1_CONTEXT *Context, UINT8 **Digest);

// One-shot: Sha1Init, Sha1Update, Sha1Final, and the 20 bytes copied to Digest.
EFI_STATUS Sha1HashAll(const VOID *Data, UINT32 Length, UINT8 Digest[SHA1_DIGEST_SIZE]);
