// TPM_POLICY_PPI and the 32-byte TPM_POLICY_RECORD it fills.
#pragma once

#include "efi/pei.h"

#define TPM_POLICY_PPI_GUID \
  { 0xA76B4E22, 0xB50A, 0x401D, { 0x8B, 0x35, 0x51, 0x24, 0xB0, 0xBA, 0x41, 0x04 } }

// The platform's TPM policy, every field one byte; owned by the caller (normally on its stack).
typedef struct {
  UINT8 TrustedBootEnabled;      // 0
  UINT8 Reserved1;               // 1
  UINT8 TpmOnWanted;             // 2
  UINT8 SetupByte441;            // 3
  UINT8 KeepPresenceOpen;        // 4
  UINT8 MfgTpmOff;               // 5
  UINT8 Reserved6[3];            // 6-8
  UINT8 SetupByte436;            // 9
  UINT8 SetupByte437;            // 10
  UINT8 SetupByte438;            // 11
  UINT8 Reserved12[2];           // 12-13
  UINT8 LockEvenIfStateDiffers;  // 14
  UINT8 Reserved15[3];           // 15-17
  UINT8 PendingPpRequest;        // 18
  UINT8 PpStageRaw;              // 19
  UINT8 TcgByte5;                // 20
  UINT8 PpRequestsAllowed;       // 21
  UINT8 PpStageArmed;            // 22
  UINT8 PpStageHighBit;          // 23
  UINT8 TcgByte4Bit1;            // 24
  UINT8 SetupFlag448;            // 25
  UINT8 Reserved26;              // 26
  UINT8 SetupFlag449;            // 27
  UINT8 PpVariableMissing;       // 28
  UINT8 TcgVariableMissing;      // 29
  UINT8 MfgVariableMissing;      // 30
  UINT8 MfgByte0Set;             // 31
} TPM_POLICY_RECORD;
static_assert(sizeof(TPM_POLICY_RECORD) == 32, "TPM_POLICY_RECORD is 32 bytes");
static_assert(__builtin_offsetof(TPM_POLICY_RECORD, TpmOnWanted) == 2, "offset");
static_assert(__builtin_offsetof(TPM_POLICY_RECORD, KeepPresenceOpen) == 4, "offset");
static_assert(__builtin_offsetof(TPM_POLICY_RECORD, SetupByte436) == 9, "offset");
static_assert(__builtin_offsetof(TPM_POLICY_RECORD, LockEvenIfStateDiffers) == 14, "offset");
static_assert(__builtin_offsetof(TPM_POLICY_RECORD, PendingPpRequest) == 18, "offset");
static_assert(__builtin_offsetof(TPM_POLICY_RECORD, PpStageArmed) == 22, "offset");
static_assert(__builtin_offsetof(TPM_POLICY_RECORD, SetupFlag449) == 27, "offset");
static_assert(__builtin_offsetof(TPM_POLICY_RECORD, MfgByte0Set) == 31, "offset");

// Fills all 32 bytes of *Record (out) from the platform variables and the physical-presence stage
// register in CMOS (hw::kCmosPpStageRegister, decoded as hw::CmosPpStage into bytes 19, 22 and 23).
//   EFI_SUCCESS  the record is filled (unreadable variables only set their "missing" flags)
//   other        the read-only variable PPI could not be located; the record is all zero
typedef EFI_STATUS(EFIAPI *TPM_POLICY_GET_POLICY)(CONST EFI_PEI_SERVICES **PeiServices, TPM_POLICY_RECORD *Record);

typedef struct {
  UINT32 Revision;  // 1
  TPM_POLICY_GET_POLICY GetPolicy;
} TPM_POLICY_PPI;
