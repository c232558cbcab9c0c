// The flash part's place in the address map, its signature and the two ranges measured into PCR 0.
#pragma once

#include "efi/types.h"

namespace hw {

// The flash part covers [0xFF580000, 4 GiB).
constexpr UINT64 kFlashBase = 0xFF580000;
constexpr UINT64 kFlashSize = 0x100000000ull - kFlashBase;

// The part's signature: "FLSH" at its first byte, read as one little-endian UINT32.
constexpr UINT64 kFlashSignatureAddress = kFlashBase;
constexpr UINT32 kFlashSignature = 0x48534C46;

// Measured into PCR 0 in this order: the 512 KiB at 0xFFEE0000, then the 8.5 MiB from the part's start.
constexpr UINT64 kFlashRange1Base = 0xFFEE0000;
constexpr UINT32 kFlashRange1Length = 0x80000;
constexpr UINT64 kFlashRange2Base = kFlashBase;
constexpr UINT32 kFlashRange2Length = 0x880000;

}  // namespace hw
