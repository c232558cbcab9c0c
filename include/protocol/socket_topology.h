// SOCKET_TOPOLOGY_PROTOCOL: which processor sockets are populated and which PCI buses each one owns,
// produced by the processor initialisation firmware as a data block.
#pragma once

#include "efi/types.h"

#define SOCKET_TOPOLOGY_PROTOCOL_GUID                                              \
  {                                                                                \
    0xB980C346, 0x4A52, 0x4A3B, { 0x9A, 0xE3, 0x28, 0x71, 0xEF, 0xE4, 0x51, 0xB5 } \
  }

#define SOCKET_TOPOLOGY_SOCKETS 2

// Byte offsets in the data block, for socket Socket (0 or 1).
#define SOCKET_TOPOLOGY_PRESENT_OFFSET(Socket) (0x125 + 52 * (Socket))  // non-zero: socket populated
#define SOCKET_TOPOLOGY_FIRST_BUS_OFFSET(Socket) (0x1A7 + (Socket))
#define SOCKET_TOPOLOGY_LAST_BUS_OFFSET(Socket) (0x1A9 + (Socket))
// Bytes a block holds at least.
#define SOCKET_TOPOLOGY_DATA_SIZE (SOCKET_TOPOLOGY_LAST_BUS_OFFSET(SOCKET_TOPOLOGY_SOCKETS - 1) + 1)

typedef struct {
  CONST UINT8 *Data;  // the data block, owned by the producer
} SOCKET_TOPOLOGY_PROTOCOL;
