// The firmware backend's address checks: ranges of an IA-32 and an x64 address space, edges at the
// top included, and the pointer this build's backend would hand out.
#include "phys_range.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

constexpr UINT64 kIa32Last = 0xFFFFFFFFull;
constexpr UINT64 kX64Last = ~0ull;

struct RangeCase {
  const char *name;
  UINT64 address, length;
  bool fits_ia32, fits_x64;
};

const RangeCase kRanges[] = {
    {"BootBlockEndsAt4GiB", 0xFFF80000, 0x80000, true, true},
    {"LastByteAlone", 0xFFFFFFFF, 1, true, true},
    {"OneBytePast4GiB", 0xFFF80000, 0x80001, false, true},
    {"StartsAt4GiB", 0x100000000ull, 1, false, true},
    {"WholeIa32Space", 0, 0x100000000ull, true, true},
    {"MoreThanTheIa32Space", 0, 0x100000001ull, false, true},
    {"FlashSignature", 0xFFFFFFF0, 4, true, true},
    {"EmptyAtLastByte", 0xFFFFFFFF, 0, true, true},
    {"EmptyAt4GiB", 0x100000000ull, 0, false, true},
    {"EmptyAtZero", 0, 0, true, true},
    {"LengthWrapsPastZero", 0x10, ~0ull, false, false},
    {"EndsOnLastX64Byte", ~0ull - 0xF, 0x10, false, true},
    {"WrapsPastLastX64Byte", ~0ull - 0xF, 0x11, false, false},
    {"EmptyAtLastX64Byte", ~0ull, 0, false, true},
};

TEST(PhysRange, FitsTheAddressSpace) {
  for (const RangeCase &c : kRanges) {
    EXPECT_EQ(fw::PhysRangeFits(c.address, c.length, kIa32Last), c.fits_ia32) << c.name << " (IA-32)";
    EXPECT_EQ(fw::PhysRangeFits(c.address, c.length, kX64Last), c.fits_x64) << c.name << " (x64)";
  }
}

// The backend of this build: a range that fits its pointer width comes back as the identity
// pointer, any other as NULL. In the 32-bit host build this is the IA-32 image's own arithmetic.
TEST(PhysRange, IdentityPointerFollowsThisBuildsWidth) {
  const bool ia32 = sizeof(UINTN) == 4;
  for (const RangeCase &c : kRanges) {
    if (c.length > UINTPTR_MAX || c.address == 0) continue;  // not a UINTN length; address 0 is NULL itself
    VOID *pointer = fw::IdentityPhysToPtr(c.address, static_cast<UINTN>(c.length));
    const bool fits = ia32 ? c.fits_ia32 : c.fits_x64;
    EXPECT_EQ(pointer, fits ? reinterpret_cast<VOID *>(static_cast<uintptr_t>(c.address)) : nullptr) << c.name;
  }
}

}  // namespace
