// Stand-in for the video drivers outside this system that ask PRIMARY_VGA_PROTOCOL for the primary
// controller: it calls both members and keeps what each call left in its outputs.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "protocol/primary_vga.h"
#include "sim/foundation/dxe/dxe_foundation.h"

namespace sim {

class VideoConsumer {
 public:
  struct Answer {
    bool protocol_found = false;
    // GetPrimaryVgaHandles: the outputs are preset so that an unwritten one shows.
    bool handle_written = false;
    EFI_HANDLE handle = nullptr;
    UINTN count = 0;
    // GetPrimaryVgaDevicePath.
    bool path_written = false;
    const EFI_DEVICE_PATH_PROTOCOL *path = nullptr;
    std::vector<uint8_t> path_bytes;  // up to and including the end node (at most the 80-byte field)
  };

  // Locates the protocol and calls GetPrimaryVgaHandles, then GetPrimaryVgaDevicePath.
  static Answer Ask(DxeBoot &dxe);
  // One member at a time (protocol_found is set by both); the other half of the answer stays empty.
  static Answer AskHandles(DxeBoot &dxe);
  static Answer AskDevicePath(DxeBoot &dxe);
};

}  // namespace sim
