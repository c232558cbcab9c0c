// Fuzz target of the PE32 checks: any bytes are parsed and, when the headers pass, laid out and
// relocated into a buffer (never run). Seed: seeds/ (a PEI module's image).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "sim/foundation/pei/ia32/pe32_image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  sim::PeLayout layout;
  if (sim::ParsePe32Image(data, size, &layout).status != EFI_SUCCESS) return 0;
  std::vector<uint8_t> memory(layout.size_of_image);
  sim::LayOutPeImage(data, layout, memory.data());
  sim::RelocatePe32Image(layout, memory.data(), 0x00800000);
  return 0;
}
