// Fuzz target of the OVMF check application's boot-option reader: any bytes as a Boot#### variable;
// a path it returns must lie inside the data and end with an end node.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "load_option.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  UINTN path_size = 0;
  const auto *path = LoadOptionDevicePath(data, size, &path_size);
  if (path == nullptr) return 0;
  const auto *bytes = reinterpret_cast<const uint8_t *>(path);
  if (bytes < data || bytes + path_size > data + size || path_size < 4 || bytes[path_size - 4] != 0x7F ||
      bytes[path_size - 3] != 0xFF) {
    abort();
  }
  return 0;
}
