// Fuzz target of the PE32+ loader: any bytes are parsed and, when the headers pass, laid out and
// relocated into a buffer (never run). Seeds: seeds/ (the tests' tiny image) and the x64 images.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "sim/foundation/dxe/pe_image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  sim::PeLayout layout;
  if (sim::ParsePeImage(data, size, &layout).status != EFI_SUCCESS) return 0;
  std::vector<uint8_t> memory(layout.size_of_image);
  sim::LayOutPeImage(data, layout, memory.data());
  sim::RelocatePeImage(layout, memory.data(), 0x7FFF00000000);
  return 0;
}
