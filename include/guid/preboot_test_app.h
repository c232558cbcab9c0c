// The test application that stands in for the outside vendor's preboot authentication application
// in tests and simulated machines: the variable it takes its exit status from, and the record of
// each start it leaves behind.
#pragma once

#include "efi/types.h"

#define PREBOOT_TEST_APP_VARIABLE_GUID                                             \
  {                                                                                \
    0x5C0F1D2E, 0x7B44, 0x4E61, { 0x9A, 0x3D, 0x52, 0x8E, 0x61, 0x0C, 0x47, 0xB9 } \
  }

// UINT64: the status the application exits with (absent: EFI_SUCCESS). Written by whoever plays
// the user's environment (a test, a machine description).
#define PREBOOT_TEST_APP_EXIT_STATUS_NAME u"PrebootTestAppExitStatus"
// UINT8: how the application ends (absent: PREBOOT_TEST_APP_EXIT_RETURN), one of the values below.
#define PREBOOT_TEST_APP_EXIT_WAY_NAME u"PrebootTestAppExitWay"
#define PREBOOT_TEST_APP_EXIT_RETURN 0     // returns the status from its entry point
#define PREBOOT_TEST_APP_EXIT_SERVICE 1    // calls the Exit boot service with the status, no exit data
#define PREBOOT_TEST_APP_EXIT_WITH_DATA 2  // calls Exit with exit data: a pool string naming the status
// PREBOOT_TEST_APP_RECORD, rewritten by every start (volatile, boot-services access).
#define PREBOOT_TEST_APP_RECORD_NAME u"PrebootTestAppRecord"

typedef struct {
  UINT32 Starts;             // starts in this boot, this one included
  UINT32 LoadOptionsSize;    // as the loaded-image protocol showed it
  UINT8 LoadOptionsPresent;  // 1 when LoadOptions was not NULL
  UINT8 LoadedImageFound;    // 1 when the application found its own loaded-image protocol
  UINT8 Reserved[6];
  UINT64 ImageSize;   // the loaded image's size as the loaded-image protocol showed it
  UINT64 ExitStatus;  // the status it returned
} PREBOOT_TEST_APP_RECORD;
static_assert(sizeof(PREBOOT_TEST_APP_RECORD) == 32, "the record is 32 bytes");
static_assert(__builtin_offsetof(PREBOOT_TEST_APP_RECORD, ImageSize) == 16, "image size at byte 16");
