// TCG_PLATFORM_PPI, produced by PhysicalPresencePei, and the two override PPIs another platform
// module may install to take the place of its first and third members.
#pragma once

#include "efi/pei.h"

#define TCG_PLATFORM_PPI_GUID \
  { 0x890C2CEF, 0x43C8, 0x4209, { 0xA7, 0x8D, 0xAE, 0x14, 0xAA, 0x17, 0x98, 0xB4 } }
#define PP_OVERRIDE_PPI_GUID \
  { 0x126F424E, 0xF45B, 0x4406, { 0x80, 0x1E, 0x2A, 0xAC, 0xF4, 0x04, 0x16, 0x7F } }
#define COUNTER_CHECK_OVERRIDE_PPI_GUID \
  { 0x4F44FA64, 0xA8D6, 0x4C19, { 0xB6, 0x1D, 0x63, 0x10, 0x9D, 0x77, 0xD3, 0xD2 } }

typedef EFI_STATUS(EFIAPI *TCG_PLATFORM_SERVICE)(CONST EFI_PEI_SERVICES **PeiServices);

// The three services, called by the platform's boot code in an order of its choosing:
//   AssertPhysicalPresence    enables the presence command, then asserts or locks physical presence
//   RecordTpmStateAndMeasure  leaves the boot mode and TPM flags in HOBs; measures flash into PCR 0
//   CheckMonotonicCounter     reports an unreadable "MonotonicCounter" variable in a HOB
typedef struct {
  TCG_PLATFORM_SERVICE AssertPhysicalPresence;
  TCG_PLATFORM_SERVICE RecordTpmStateAndMeasure;
  TCG_PLATFORM_SERVICE CheckMonotonicCounter;
} TCG_PLATFORM_PPI;
static_assert(sizeof(TCG_PLATFORM_PPI) == 3 * sizeof(VOID *), "three function pointers");

// When installed, its first member replaces AssertPhysicalPresence entirely.
typedef struct {
  TCG_PLATFORM_SERVICE AssertPhysicalPresence;
} PP_OVERRIDE_PPI;

// When installed, its first member replaces CheckMonotonicCounter entirely.
typedef struct {
  TCG_PLATFORM_SERVICE CheckMonotonicCounter;
} COUNTER_CHECK_OVERRIDE_PPI;
