// The PE32 (IA-32) image checks and base relocations the IA-32 PEI runner loads the PEI modules'
// images with: PE and COFF 11, sections 3-6 (PE32 optional header, HIGHLOW relocations).
#pragma once

#include <cstddef>
#include <cstdint>

#include "sim/foundation/dxe/pe_image.h"

namespace sim {

namespace pe {
inline constexpr uint16_t kPe32Magic = 0x10B;
inline constexpr uint16_t kRelHighLow = 3;
#pragma pack(push, 1)
struct OptionalHeader32 {  // PE and COFF 11, 3.4 (PE32), without the data directories
  uint16_t Magic;
  uint8_t MajorLinkerVersion, MinorLinkerVersion;
  uint32_t SizeOfCode, SizeOfInitializedData, SizeOfUninitializedData;
  uint32_t AddressOfEntryPoint;
  uint32_t BaseOfCode, BaseOfData;
  uint32_t ImageBase;
  uint32_t SectionAlignment, FileAlignment;
  uint16_t MajorOperatingSystemVersion, MinorOperatingSystemVersion;
  uint16_t MajorImageVersion, MinorImageVersion;
  uint16_t MajorSubsystemVersion, MinorSubsystemVersion;
  uint32_t Win32VersionValue;
  uint32_t SizeOfImage, SizeOfHeaders, CheckSum;
  uint16_t Subsystem, DllCharacteristics;
  uint32_t SizeOfStackReserve, SizeOfStackCommit, SizeOfHeapReserve, SizeOfHeapCommit;
  uint32_t LoaderFlags;
  uint32_t NumberOfRvaAndSizes;
};
#pragma pack(pop)
static_assert(sizeof(OptionalHeader32) == 96);
}  // namespace pe

// The largest PEI image the runner takes: PEI modules are a few KiB.
inline constexpr uint32_t kPe32MaxImageSize = 4u << 20;

// Checks the headers of `file` (an IA-32 EFI image: machine 0x14C, PE32, an EFI subsystem, base
// relocations kept, no imports). On success fills *layout (laid out with LayOutPeImage); otherwise
// EFI_LOAD_ERROR (corrupt or inconsistent) or EFI_UNSUPPORTED (another machine or kind) and why.
PeError ParsePe32Image(const uint8_t *file, size_t size, PeLayout *layout);

// Applies the base relocations of a laid-out PE32 image for running at the 32-bit `load_address`:
// every block and fixup inside the image, each ABSOLUTE or HIGHLOW; anything else is refused and
// `memory` is then partly relocated.
PeError RelocatePe32Image(const PeLayout &layout, uint8_t *memory, uint32_t load_address);

}  // namespace sim
