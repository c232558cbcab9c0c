// TPM 1.2 return codes and flag layouts that decoders need beyond what the modules use (TCG TPM
// Main Part 2 Structures 1.2, 7.1, 7.2 and 16): the simulated TPM and the simulator's report name
// every return code they meet and read the flags the TPM reports. Each code is guarded, spelled as
// tcg/tpm12.h spells its own, so that one tcg/tpm12.h gains later stays the one definition.
#pragma once

#include "tcg/tpm12.h"

#ifndef TPM_AUTHFAIL
#define TPM_AUTHFAIL 0x00000001
#endif
#ifndef TPM_BADINDEX
#define TPM_BADINDEX 0x00000002
#endif
#ifndef TPM_CLEAR_DISABLED
#define TPM_CLEAR_DISABLED 0x00000005
#endif
#ifndef TPM_DISABLED_CMD
#define TPM_DISABLED_CMD 0x00000008
#endif
#ifndef TPM_INSTALL_DISABLED
#define TPM_INSTALL_DISABLED 0x0000000B
#endif
#ifndef TPM_OWNER_SET
#define TPM_OWNER_SET 0x00000014
#endif
#ifndef TPM_BAD_PARAM_SIZE
#define TPM_BAD_PARAM_SIZE 0x00000019
#endif
#ifndef TPM_BADTAG
#define TPM_BADTAG 0x0000001E
#endif
#ifndef TPM_INVALID_POSTINIT
#define TPM_INVALID_POSTINIT 0x00000026
#endif
#ifndef TPM_BAD_MODE
#define TPM_BAD_MODE 0x0000002C
#endif
#ifndef TPM_BAD_LOCALITY
#define TPM_BAD_LOCALITY 0x0000003D
#endif

// A GetCapability response: the header, respSize (UINT32), then the capability's bytes.
#define TPM_GET_CAPABILITY_DATA_OFFSET (TPM_HEADER_SIZE + 4)

// TPM_PERMANENT_FLAGS (7.1): a 2-byte tag, then these BOOL bytes in this order.
#define TPM_PERMANENT_FLAG_DISABLE 0
#define TPM_PERMANENT_FLAG_OWNERSHIP 1
#define TPM_PERMANENT_FLAG_DEACTIVATED 2
#define TPM_PERMANENT_FLAG_READ_PUBEK 3
#define TPM_PERMANENT_FLAG_DISABLE_OWNER_CLEAR 4
#define TPM_PERMANENT_FLAG_ALLOW_MAINTENANCE 5
#define TPM_PERMANENT_FLAG_PP_LIFETIME_LOCK 6
#define TPM_PERMANENT_FLAG_PP_HW_ENABLE 7
#define TPM_PERMANENT_FLAG_PP_CMD_ENABLE 8

// TPM_STCLEAR_FLAGS (7.2): a 2-byte tag, then these BOOL bytes in this order.
#define TPM_STCLEAR_FLAG_DEACTIVATED 0
#define TPM_STCLEAR_FLAG_DISABLE_FORCE_CLEAR 1
#define TPM_STCLEAR_FLAG_PHYSICAL_PRESENCE 2
#define TPM_STCLEAR_FLAG_PHYSICAL_PRESENCE_LOCK 3
#define TPM_STCLEAR_FLAG_GLOBAL_LOCK 4

// Where flag N of either structure sits in a GetCapability response.
#define TPM_CAP_FLAG_BYTE(N) (TPM_GET_CAPABILITY_DATA_OFFSET + 2 + (N))
