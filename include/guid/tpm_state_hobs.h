// HOBs PhysicalPresencePei leaves for later boot phases: the boot mode, the TPM's permanent flags
// and the note that "MonotonicCounter" could not be read. Each is a GUID-extension HOB whose data
// starts 24 bytes after the HOB's start; all fields are little-endian except the TPM's own bytes.
#pragma once

#include "efi/pei.h"
#include "guid/variables.h"

#define BOOT_MODE_HOB_GUID \
  { 0xBBB810BB, 0x5EF0, 0x4E8F, { 0xB2, 0x98, 0xAD, 0x74, 0xAA, 0x50, 0xEF, 0x0A } }
#define TPM_FLAGS_HOB_GUID \
  { 0xD05F8FF9, 0x8498, 0x4673, { 0x84, 0x17, 0x7B, 0x9C, 0xCE, 0x3D, 0xDB, 0x9B } }
// The counter note is named after the physical-presence variable's vendor GUID.
#define COUNTER_MISSING_HOB_GUID PP_VARIABLE_GUID

#define BOOT_MODE_HOB_DATA_SIZE 4
#define TPM_FLAGS_HOB_DATA_SIZE 36
#define COUNTER_MISSING_HOB_DATA_SIZE 1

typedef struct {
  EFI_HOB_GUID_TYPE Header;
  UINT32 BootMode;  // the EFI_BOOT_MODE of the boot that created it
} BOOT_MODE_HOB;
static_assert(sizeof(BOOT_MODE_HOB) == 24 + BOOT_MODE_HOB_DATA_SIZE, "BOOT_MODE_HOB is 28 bytes");
static_assert(__builtin_offsetof(BOOT_MODE_HOB, BootMode) == 24, "boot mode at byte 24");

typedef struct {
  EFI_HOB_GUID_TYPE Header;
  // The first 36 bytes of the TPM's permanent-flags response as the TPM sent them (big-endian):
  // tag, paramSize, returnCode, respSize, then TPM_PERMANENT_FLAGS; byte 16 of this array is
  // disable, 17 ownership, 18 deactivated.
  UINT8 Flags[TPM_FLAGS_HOB_DATA_SIZE];
} TPM_FLAGS_HOB;
static_assert(sizeof(TPM_FLAGS_HOB) == 24 + TPM_FLAGS_HOB_DATA_SIZE, "TPM_FLAGS_HOB is 60 bytes");
static_assert(__builtin_offsetof(TPM_FLAGS_HOB, Flags) == 24, "flags at byte 24");

typedef struct {
  EFI_HOB_GUID_TYPE Header;
  UINT8 Missing;  // 1
} COUNTER_MISSING_HOB;
static_assert(__builtin_offsetof(COUNTER_MISSING_HOB, Missing) == 24, "marker at byte 24");
