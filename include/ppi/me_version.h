// The ME firmware generation PPIs that MeVersionPei installs (no interface: the GUID is the
// message) and the variable it reads them from.
#pragma once

#include "efi/types.h"

#define ME_MAJOR_VERSION_7_PPI_GUID \
  { 0x391E8785, 0x1EC8, 0x4FCE, { 0x90, 0x31, 0x60, 0x3A, 0x85, 0x4F, 0xC1, 0xCF } }
#define ME_MAJOR_VERSION_8_PPI_GUID \
  { 0xC3E35786, 0x1FA1, 0x4860, { 0x9C, 0x8C, 0xF7, 0xFC, 0x5F, 0x04, 0x6E, 0xC4 } }

// "MEMajorVersion": one byte, the ME firmware major version; written outside the firmware modules.
#define ME_VERSION_VARIABLE_GUID \
  { 0x59416F8C, 0xB82D, 0x48C4, { 0x88, 0x7E, 0x10, 0xCB, 0xC4, 0x8E, 0xC3, 0xBB } }
#define ME_VERSION_VARIABLE_NAME u"MEMajorVersion"
