// The simulated video driver asking for the primary controller.
#include "sim/platform/callers/video_consumer.h"

namespace sim {

namespace {
const EFI_GUID kPrimaryVgaGuid = PRIMARY_VGA_PROTOCOL_GUID;
EFI_HANDLE const kUnwritten = reinterpret_cast<EFI_HANDLE>(0xBAD0BAD0);
constexpr UINTN kUnwrittenCount = 0xC0C0;

PRIMARY_VGA_PROTOCOL *Locate(DxeBoot &dxe) {
  void *interface = nullptr;
  if (EFI_ERROR(dxe.BootServices()->LocateProtocol(&kPrimaryVgaGuid, nullptr, &interface))) return nullptr;
  return static_cast<PRIMARY_VGA_PROTOCOL *>(interface);
}

// The path's bytes in the driver's 80-byte record field, up to its end node; nothing past the
// field is read.
std::vector<uint8_t> FieldPath(const EFI_DEVICE_PATH_PROTOCOL *path) {
  const auto *bytes = reinterpret_cast<const uint8_t *>(path);
  size_t size = 0;
  while (size + 4 <= VGA_DEVICE_PATH_FIELD_SIZE) {
    const auto *node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(bytes + size);
    if (IsDevicePathEnd(node)) {
      size += 4;
      break;
    }
    const size_t length = DevicePathNodeLength(node);
    if (length < 4 || size + length > VGA_DEVICE_PATH_FIELD_SIZE) break;
    size += length;
  }
  return {bytes, bytes + size};
}
}  // namespace

bool VideoConsumer::Run(DxeBoot &dxe, CallObserver *observer) {
  if (observer) log_.set_observer(observer);
  return AskHandles(dxe) && AskDevicePath(dxe);
}

bool VideoConsumer::AskHandles(DxeBoot &dxe) {
  PRIMARY_VGA_PROTOCOL *vga = Locate(dxe);
  if (vga == nullptr) return false;
  answer_.protocol_found = true;
  EFI_HANDLE storage[1] = {kUnwritten};
  EFI_HANDLE *handles = storage;
  UINTN count = kUnwrittenCount;
  // The answer is taken inside the call, so that an observer sees it when the call ends.
  log_.Call(kHandles, "&Handles (room for one handle), &Count", [&] {
    vga->GetPrimaryVgaHandles(&handles, &count);
    answer_.handle_written = storage[0] != kUnwritten || count != kUnwrittenCount;
    answer_.handle = answer_.handle_written ? storage[0] : nullptr;
    answer_.count = answer_.handle_written ? count : 0;
    return EFI_SUCCESS;
  });
  return true;
}

bool VideoConsumer::AskDevicePath(DxeBoot &dxe) {
  PRIMARY_VGA_PROTOCOL *vga = Locate(dxe);
  if (vga == nullptr) return false;
  answer_.protocol_found = true;
  EFI_DEVICE_PATH_PROTOCOL *path = nullptr;
  log_.Call(kDevicePath, "&DevicePath", [&] {
    vga->GetPrimaryVgaDevicePath(&path);
    answer_.path_written = path != nullptr;
    answer_.path = path;
    answer_.path_bytes = path ? FieldPath(path) : std::vector<uint8_t>{};
    return EFI_SUCCESS;
  });
  return true;
}

VideoConsumer::Answer VideoConsumer::Ask(DxeBoot &dxe) {
  VideoConsumer consumer;
  consumer.Run(dxe);
  return consumer.answer();
}

}  // namespace sim
