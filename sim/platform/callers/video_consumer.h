// Stand-in for the video drivers outside this system that ask PRIMARY_VGA_PROTOCOL for the primary
// controller: it calls GetPrimaryVgaHandles, then GetPrimaryVgaDevicePath, each a recorded call,
// and keeps what each call left in its outputs.
#pragma once

#include <cstdint>
#include <vector>

#include "protocol/primary_vga.h"
#include "sim/foundation/dxe/dxe_foundation.h"
#include "sim/platform/callers/module_call.h"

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

  static constexpr const char *kHandles = "PRIMARY_VGA_PROTOCOL.GetPrimaryVgaHandles";
  static constexpr const char *kDevicePath = "PRIMARY_VGA_PROTOCOL.GetPrimaryVgaDevicePath";

  // Locates the protocol and calls both members in order; false, and no call, when it is not
  // installed. The members return nothing: each call is recorded as returning EFI_SUCCESS.
  bool Run(DxeBoot &dxe, CallObserver *observer = nullptr);
  // One member; the other half of the answer is left as it was.
  bool AskHandles(DxeBoot &dxe);
  bool AskDevicePath(DxeBoot &dxe);

  const Answer &answer() const { return answer_; }
  const std::vector<ModuleCall> &calls() const { return log_.calls(); }
  void set_observer(CallObserver *observer) { log_.set_observer(observer); }

  // Both members, once, without keeping the stand-in.
  static Answer Ask(DxeBoot &dxe);

 private:
  Answer answer_;
  CallLog log_{"video driver"};
};

}  // namespace sim
