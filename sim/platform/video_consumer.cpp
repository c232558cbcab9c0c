// The simulated video driver asking for the primary controller.
#include "sim/platform/video_consumer.h"

namespace sim {

namespace {
const EFI_GUID kPrimaryVgaGuid = PRIMARY_VGA_PROTOCOL_GUID;
// Sentinels preset into both outputs. If both are unchanged after the call, nothing counts as
// written, so a callee that writes these exact values reads as not having written.
EFI_HANDLE const kUnwritten = reinterpret_cast<EFI_HANDLE>(0xBAD0BAD0);
constexpr UINTN kUnwrittenCount = 0xC0C0;

PRIMARY_VGA_PROTOCOL *Locate(DxeBoot &dxe) {
  void *interface = nullptr;
  if (EFI_ERROR(dxe.BootServices()->LocateProtocol(&kPrimaryVgaGuid, nullptr, &interface))) return nullptr;
  return static_cast<PRIMARY_VGA_PROTOCOL *>(interface);
}
}  // namespace

VideoConsumer::Answer VideoConsumer::Ask(DxeBoot &dxe) {
  // Each half locates the protocol on its own. The merged answer keeps protocol_found and the
  // handle fields from a, and takes the path fields from b.
  Answer a = AskHandles(dxe);
  Answer b = AskDevicePath(dxe);
  a.path_written = b.path_written;
  a.path = b.path;
  a.path_bytes = std::move(b.path_bytes);
  return a;
}

VideoConsumer::Answer VideoConsumer::AskHandles(DxeBoot &dxe) {
  Answer a;
  PRIMARY_VGA_PROTOCOL *vga = Locate(dxe);
  if (vga == nullptr) return a;
  a.protocol_found = true;
  EFI_HANDLE storage[1] = {kUnwritten};
  EFI_HANDLE *handles = storage;
  UINTN count = kUnwrittenCount;
  // handle_written looks at storage[0] and count, not at handles. A callee that points handles at
  // its own array shows only through a changed count.
  vga->GetPrimaryVgaHandles(&handles, &count);
  a.handle_written = storage[0] != kUnwritten || count != kUnwrittenCount;
  if (a.handle_written) {
    a.handle = storage[0];
    a.count = count;
  }
  return a;
}

VideoConsumer::Answer VideoConsumer::AskDevicePath(DxeBoot &dxe) {
  Answer a;
  PRIMARY_VGA_PROTOCOL *vga = Locate(dxe);
  if (vga == nullptr) return a;
  a.protocol_found = true;
  EFI_DEVICE_PATH_PROTOCOL *path = nullptr;
  vga->GetPrimaryVgaDevicePath(&path);
  a.path_written = path != nullptr;
  a.path = path;
  if (path != nullptr) {
    // The path lives in the driver's 80-byte record field; nothing past it is read.
    const auto *bytes = reinterpret_cast<const uint8_t *>(path);
    size_t size = 0;
    // Walks the nodes within the 80-byte field, stopping after the end node's 4 bytes or before a
    // node shorter than 4 or running past the field. A 12-byte node then an end node gives 16
    // bytes.
    while (size + 4 <= VGA_DEVICE_PATH_FIELD_SIZE) {
      size_t length = bytes[size + 2] | (bytes[size + 3] << 8);
      bool end = IsDevicePathEnd(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(bytes + size));
      if (end) {
        size += 4;
        break;
      }
      if (length < 4 || size + length > VGA_DEVICE_PATH_FIELD_SIZE) break;
      size += length;
    }
    a.path_bytes.assign(bytes, bytes + size);
  }
  return a;
}

}  // namespace sim
