// The GUID-extension HOBs of trusted boot: the two TrustedBootPei leaves for later phases and the
// firmware-region HOB another platform module publishes. The structures are the HOB data, which
// starts 24 bytes after the HOB (after EFI_HOB_GUID_TYPE). Little-endian.
#pragma once

#include "efi/types.h"

#define TCG_EVENT_LOG_HOB_GUID \
  { 0x5F7D4E0E, 0x3D6D, 0x42BC, { 0xA9, 0x42, 0x0E, 0x91, 0xE8, 0x3E, 0x3C, 0x31 } }
#define PP_RESULT_HOB_GUID \
  { 0xEFDC4223, 0x0CFF, 0x4106, { 0xBF, 0xF5, 0xFD, 0x01, 0x5D, 0x25, 0x82, 0xF9 } }
#define FIRMWARE_REGION_HOB_GUID \
  { 0x0D00A5CC, 0x7960, 0x4FF5, { 0xB5, 0x52, 0xC3, 0xBA, 0x0A, 0x39, 0x28, 0xE1 } }

// TCG_EVENT_LOG_HOB: the PEI event log. TCG_PCR_EVENT records back to back in Events.
#define TCG_EVENT_LOG_AREA_SIZE 256
typedef struct {
  UINT32 MaxSize;     // bytes available in Events
  UINT32 UsedSize;    // bytes of Events in use
  UINT32 EventCount;  // events appended so far
  UINT32 Reserved;
  UINT8 Events[TCG_EVENT_LOG_AREA_SIZE];
} TCG_EVENT_LOG_HOB_DATA;
static_assert(sizeof(TCG_EVENT_LOG_HOB_DATA) == 272, "event log HOB data is 272 bytes");
static_assert(__builtin_offsetof(TCG_EVENT_LOG_HOB_DATA, Events) == 16, "events at 16");

// PP_RESULT_HOB: the outcome of a physical-presence stage.
typedef struct {
  UINT8 Request;  // the request code
  UINT8 Reserved;
  UINT16 Result;  // low 16 bits of ExecutePpRequest's result
  UINT32 Zero;
} PP_RESULT_HOB_DATA;
static_assert(sizeof(PP_RESULT_HOB_DATA) == 8, "PP result HOB data is 8 bytes");
static_assert(__builtin_offsetof(PP_RESULT_HOB_DATA, Result) == 2, "result at 2");

// FIRMWARE_REGION_HOB: the three firmware regions measured on a normal boot (its first 24 bytes).
typedef struct {
  UINT32 AddressA;
  UINT32 AddressB;
  UINT32 AddressC;
  UINT32 SizeA;
  UINT32 SizeB;
  UINT32 SizeC;
} FIRMWARE_REGION_HOB_DATA;
static_assert(sizeof(FIRMWARE_REGION_HOB_DATA) == 24, "firmware region HOB data is 24 bytes");
static_assert(__builtin_offsetof(FIRMWARE_REGION_HOB_DATA, SizeA) == 12, "SizeA at 12");
