// The signature check of the platform stand-in on OVMF, in freestanding code: an RSA-2048
// PKCS#1 v1.5 signature (RFC 8017, 8.2.2) over the SHA-256 (FIPS 180-4) digest of a buffer, under
// a 256-byte big-endian modulus with public exponent 65537, as the simulator's stand-in checks it
// with OpenSSL.
#pragma once

#include "efi/types.h"

#define RSA2048_BYTES 256
#define SHA256_DIGEST_BYTES 32

// Digest of Length bytes at Data into Digest (32 bytes).
VOID Sha256(CONST UINT8 *Data, UINTN Length, UINT8 *Digest);

// TRUE when Signature (256 bytes) is the PKCS#1 v1.5 encoding of the SHA-256 DigestInfo of
// Image under Modulus (256 bytes, top byte non-zero). A signature not below the modulus, or any
// byte of the encoded message out of place, gives FALSE.
BOOLEAN Rsa2048Sha256Verify(CONST UINT8 *Signature, CONST UINT8 *Image, UINTN ImageSize, CONST UINT8 *Modulus);
