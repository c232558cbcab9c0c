// The firmware backend's address logic, apart from the instructions so that host tests run it: which
// physical ranges an identity-mapped processor can view, and the pointer that views them.
#pragma once

#include "efi/types.h"

namespace fw {

// Whether Length bytes from Address lie inside an address space whose last byte is LastAddress
// (0xFFFFFFFF on IA-32). A range may end on the last byte itself: the boot block of a 4 GiB part
// ends there. An empty range fits when its start is an address of the space.
constexpr BOOLEAN PhysRangeFits(UINT64 Address, UINT64 Length, UINT64 LastAddress) {
  if (Address > LastAddress) {
    return FALSE;
  }
  // Length - 1 cannot wrap for a nonzero Length, and LastAddress - Address cannot for Address at
  // most LastAddress, so no sum here overflows.
#ifdef FW_PLANTED_PHYS_RANGE_FAULT
  // Planted in a test build of the IA-32 images only (FW_PLANTED_FAULT), to prove the simulator's
  // comparison of host and IA-32 images catches it: a range ending on the last byte is refused.
  return Length == 0 || Address + Length <= LastAddress;
#else
  return Length == 0 || Length - 1 <= LastAddress - Address;
#endif
}

// The pointer through which an identity-mapped processor of this build reads Length bytes at
// Address, or NULL when the range lies beyond its address width.
inline VOID *IdentityPhysToPtr(UINT64 Address, UINTN Length) {
  if (!PhysRangeFits(Address, Length, (UINTN)-1)) {
    return NULL;
  }
  return (VOID *)(UINTN)Address;
}

}  // namespace fw
