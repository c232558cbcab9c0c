// TPM 1.2 wire constants and the PC Client event record, written from TPM Main Part 2 Structures
// and Part 3 Commands 1.2 and the TCG PC Client Implementation for Conventional BIOS 1.21.
// Command and response fields are big-endian.
#pragma once

#include "efi/types.h"

// Command and response tags (TPM Main Part 2 Structures 1.2, TPM_TAG).
#define TPM_TAG_RQU_COMMAND 0x00C1
#define TPM_TAG_RSP_COMMAND 0x00C4
#define TPM_TAG_RSP_AUTH1_COMMAND 0x00C5
#define TPM_TAG_RSP_AUTH2_COMMAND 0x00C6

// Every command and response starts with tag (2), paramSize (4) and ordinal / returnCode (4);
// paramSize counts the whole command or response, header included.
#define TPM_HEADER_SIZE 10
#define TPM_HEADER_TAG_OFFSET 0
#define TPM_HEADER_PARAM_SIZE_OFFSET 2
#define TPM_COMMAND_ORDINAL_OFFSET 6
#define TPM_RESPONSE_RETURN_CODE_OFFSET 6

// Ordinals this system sends.
#define TPM_ORD_Extend 0x00000014
#define TPM_ORD_PcrRead 0x00000015
#define TPM_ORD_ContinueSelfTest 0x00000053
#define TPM_ORD_ForceClear 0x0000005D
#define TPM_ORD_GetCapability 0x00000065
#define TPM_ORD_PhysicalEnable 0x0000006F
#define TPM_ORD_PhysicalDisable 0x00000070
#define TPM_ORD_SetOwnerInstall 0x00000071
#define TPM_ORD_PhysicalSetDeactivated 0x00000072
#define TPM_ORD_Startup 0x00000099
#define TSC_ORD_PhysicalPresence 0x4000000A
// The vendor-defined state query of the 0x1050 part (hw::kTpmVendorStatePart): no parameters; the
// response carries the disabled, deactivated and owned flags at these byte offsets.
#define TPM_ORD_VendorStateQuery 0x20000021
#define TPM_VENDOR_STATE_DISABLED_BYTE 10
#define TPM_VENDOR_STATE_DEACTIVATED_BYTE 11
#define TPM_VENDOR_STATE_OWNED_BYTE 13

// TPM_Startup types.
#define TPM_ST_CLEAR 0x0001
#define TPM_ST_STATE 0x0002
#define TPM_ST_DEACTIVATED 0x0003

// TSC_PhysicalPresence values.
#define TPM_PHYSICAL_PRESENCE_HW_DISABLE 0x0200
#define TPM_PHYSICAL_PRESENCE_CMD_DISABLE 0x0100
#define TPM_PHYSICAL_PRESENCE_LIFETIME_LOCK 0x0080
#define TPM_PHYSICAL_PRESENCE_HW_ENABLE 0x0040
#define TPM_PHYSICAL_PRESENCE_CMD_ENABLE 0x0020
#define TPM_PHYSICAL_PRESENCE_NOTPRESENT 0x0010
#define TPM_PHYSICAL_PRESENCE_PRESENT 0x0008
#define TPM_PHYSICAL_PRESENCE_LOCK 0x0004

// GetCapability areas.
#define TPM_CAP_FLAG 0x00000004
#define TPM_CAP_FLAG_PERMANENT 0x00000108
#define TPM_CAP_FLAG_VOLATILE 0x00000109
// TCG TPM Main Part 2 1.2, 21.1 and 21.2: TPM_CAP_PROPERTY, and its sub-capability whose answer is
// one BOOL, TRUE when an owner is installed (not the TPM_PERMANENT_FLAGS.ownership flag, which only
// says that an owner may be installed).
#define TPM_CAP_PROPERTY 0x00000005
#define TPM_CAP_PROP_OWNER 0x00000111

// Return codes.
#define TPM_SUCCESS 0x00000000
#define TPM_BAD_PARAMETER 0x00000003
#define TPM_DEACTIVATED 0x00000006
#define TPM_DISABLED 0x00000007
#define TPM_FAIL 0x00000009
#define TPM_BAD_ORDINAL 0x0000000A
#define TPM_BAD_PRESENCE 0x0000002D

#define SHA1_DIGEST_SIZE 20

// PC Client event types.
#define EV_POST_CODE 0x00000001
#define EV_S_CRTM_VERSION 0x00000008

// TCG_PCR_EVENT: a 32-byte header followed by EventSize bytes of event data.
typedef struct {
  UINT32 PCRIndex;
  UINT32 EventType;
  UINT8 Digest[SHA1_DIGEST_SIZE];
  UINT32 EventSize;
  UINT8 Event[1];  // EventSize bytes
} TCG_PCR_EVENT;
#define TCG_PCR_EVENT_HDR_SIZE 32
static_assert(__builtin_offsetof(TCG_PCR_EVENT, EventType) == 4, "EventType at 4");
static_assert(__builtin_offsetof(TCG_PCR_EVENT, Digest) == 8, "Digest at 8");
static_assert(__builtin_offsetof(TCG_PCR_EVENT, EventSize) == 28, "EventSize at 28");
static_assert(__builtin_offsetof(TCG_PCR_EVENT, Event) == TCG_PCR_EVENT_HDR_SIZE, "event data at 32");
