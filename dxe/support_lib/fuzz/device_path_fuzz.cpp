// Fuzzes DxeSupportLib's device-path walks and operations on two paths of fuzzed nodes (types,
// subtypes, lengths and contents), each a well-formed chain that ends in an end node (an end-instance
// node may come earlier), held in a buffer of its exact size. Every path the library returns must be a
// well-formed copy: the size it reports, the end node last, and pool freed exactly once.
#include <algorithm>
#include <cstring>
#include <memory>

#include "dxe_support_lib.h"
#include "fuzz/fuzz_support.h"
#include "sim/foundation/dxe/dxe_foundation.h"

namespace {

// A chain of nodes as a caller would hand it over, in a heap block of its exact size.
std::vector<uint8_t> FuzzPath(FuzzedDataProvider &in) {
  std::vector<uint8_t> path;
  const size_t nodes = in.ConsumeIntegralInRange<size_t>(0, 6);
  for (size_t i = 0; i < nodes; i++) {
    // Type 0 stops the walk before the end node, leaving copies without one (as documented).
    uint8_t type = std::max<uint8_t>(in.ConsumeIntegral<uint8_t>(), 1);
    uint8_t subtype = in.ConsumeIntegral<uint8_t>();
    uint16_t length = in.ConsumeIntegralInRange<uint16_t>(4, 64);
    std::vector<uint8_t> node = {type, subtype, static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8)};
    std::vector<uint8_t> body = in.ConsumeBytes<uint8_t>(length - 4);
    body.resize(length - 4, 0);
    node.insert(node.end(), body.begin(), body.end());
    path.insert(path.end(), node.begin(), node.end());
    if (IsDevicePathEnd(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(node.data()))) return path;
  }
  path.insert(path.end(), {0x7F, 0xFF, 0x04, 0x00});
  return path;
}

const EFI_DEVICE_PATH_PROTOCOL *AsPath(const std::unique_ptr<uint8_t[]> &bytes) {
  return reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(bytes.get());
}

std::unique_ptr<uint8_t[]> ExactCopy(const std::vector<uint8_t> &bytes) {
  auto copy = std::make_unique<uint8_t[]>(bytes.size());
  std::memcpy(copy.get(), bytes.data(), bytes.size());
  return copy;
}

void CheckAndFree(EFI_DEVICE_PATH_PROTOCOL *result, sim::DxeBoot &dxe) {
  if (result == nullptr) return;
  const UINTN size = DevicePathSize(result);
  const auto *bytes = reinterpret_cast<const uint8_t *>(result);
  if (size < sizeof(EFI_DEVICE_PATH_PROTOCOL) || !IsDevicePathEnd(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(
                                                     bytes + size - sizeof(EFI_DEVICE_PATH_PROTOCOL)))) {
    fuzz::Fail("a returned path has no end node");
  }
  for (const auto &block : dxe.OutstandingPool()) {
    if (block.address == result && block.size < size) fuzz::Fail("a returned path is larger than its buffer");
  }
  gBS->FreePool(result);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzedDataProvider in(data, size);
  sim::Machine machine;
  sim::DxeBoot dxe(machine);
  LibInitialize(reinterpret_cast<EFI_HANDLE>(0x1000), dxe.SystemTable());

  auto first = ExactCopy(FuzzPath(in));
  auto second = ExactCopy(FuzzPath(in));
  DevicePathSize(AsPath(first));
  CompareDevicePath(AsPath(first), AsPath(second));
  CheckAndFree(DuplicateDevicePath(AsPath(first)), dxe);
  CheckAndFree(AppendDevicePath(AsPath(first), AsPath(second)), dxe);
  CheckAndFree(
      AppendDevicePath(in.ConsumeBool() ? AsPath(first) : nullptr, in.ConsumeBool() ? AsPath(second) : nullptr), dxe);
  CheckAndFree(AppendDevicePathNode(AsPath(first), AsPath(second)), dxe);

  if (!dxe.OutstandingPool().empty() || !dxe.PoolErrors().empty()) fuzz::Fail("pool not balanced");
  gImageHandle = nullptr;
  gST = nullptr;
  gBS = nullptr;
  gRT = nullptr;
  return 0;
}
