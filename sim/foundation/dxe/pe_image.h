// The DXE foundation's PE32+ loader: reads an x64 UEFI image with a bound check on every field,
// lays it out, applies its base relocations and maps it executable, as LoadImage does in firmware.
// Written from Microsoft PE and COFF 11 (sections 3-6) and UEFI 2.10, 2.1.1 and 7.4.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "efi/types.h"

namespace sim {

// PE and COFF 11: the fields the loader reads, at their offsets in the file.
namespace pe {
inline constexpr uint16_t kDosMagic = 0x5A4D;          // "MZ"
inline constexpr uint32_t kDosNewHeaderOffset = 0x3C;  // e_lfanew
inline constexpr uint32_t kPeSignature = 0x00004550;   // "PE\0\0"
inline constexpr uint16_t kMachineX64 = 0x8664;
inline constexpr uint16_t kMachineI386 = 0x014C;
inline constexpr uint16_t kPe32PlusMagic = 0x20B;
inline constexpr uint16_t kFileRelocsStripped = 0x0001;
inline constexpr uint16_t kSubsystemEfiApplication = 10;
inline constexpr uint16_t kSubsystemEfiBootServiceDriver = 11;
inline constexpr uint16_t kSubsystemEfiRuntimeDriver = 12;
inline constexpr uint32_t kDirectoryImport = 1;
inline constexpr uint32_t kDirectoryBaseRelocation = 5;
inline constexpr uint16_t kRelAbsolute = 0;
inline constexpr uint16_t kRelDir64 = 10;
inline constexpr uint32_t kSectionExecute = 0x20000000;
inline constexpr uint32_t kSectionRead = 0x40000000;
inline constexpr uint32_t kSectionWrite = 0x80000000;

#pragma pack(push, 1)
struct CoffHeader {  // PE and COFF 11, 3.3
  uint16_t Machine;
  uint16_t NumberOfSections;
  uint32_t TimeDateStamp;
  uint32_t PointerToSymbolTable;
  uint32_t NumberOfSymbols;
  uint16_t SizeOfOptionalHeader;
  uint16_t Characteristics;
};
struct DataDirectory {
  uint32_t VirtualAddress;
  uint32_t Size;
};
struct OptionalHeader64 {  // PE and COFF 11, 3.4 (PE32+), without the data directories
  uint16_t Magic;
  uint8_t MajorLinkerVersion, MinorLinkerVersion;
  uint32_t SizeOfCode, SizeOfInitializedData, SizeOfUninitializedData;
  uint32_t AddressOfEntryPoint;
  uint32_t BaseOfCode;
  uint64_t ImageBase;
  uint32_t SectionAlignment, FileAlignment;
  uint16_t MajorOperatingSystemVersion, MinorOperatingSystemVersion;
  uint16_t MajorImageVersion, MinorImageVersion;
  uint16_t MajorSubsystemVersion, MinorSubsystemVersion;
  uint32_t Win32VersionValue;
  uint32_t SizeOfImage, SizeOfHeaders, CheckSum;
  uint16_t Subsystem, DllCharacteristics;
  uint64_t SizeOfStackReserve, SizeOfStackCommit, SizeOfHeapReserve, SizeOfHeapCommit;
  uint32_t LoaderFlags;
  uint32_t NumberOfRvaAndSizes;
};
struct SectionHeader {  // PE and COFF 11, 4
  char Name[8];
  uint32_t VirtualSize, VirtualAddress;
  uint32_t SizeOfRawData, PointerToRawData;
  uint32_t PointerToRelocations, PointerToLinenumbers;
  uint16_t NumberOfRelocations, NumberOfLinenumbers;
  uint32_t Characteristics;
};
struct BaseRelocationBlock {  // PE and COFF 11, 6.6.1
  uint32_t PageRva;
  uint32_t BlockSize;
};
#pragma pack(pop)
static_assert(sizeof(CoffHeader) == 20 && sizeof(OptionalHeader64) == 112 && sizeof(SectionHeader) == 40);
}  // namespace pe

// What the header check found in an image file.
struct PeLayout {
  struct Section {
    std::string name;
    uint32_t rva, virtual_size;        // where it lies in the image and how much it spans there
    uint32_t file_offset, file_bytes;  // what the file supplies (the rest of the span is zero)
    uint32_t characteristics;
  };
  uint16_t machine = 0, subsystem = 0;
  uint64_t image_base = 0;
  uint32_t size_of_image = 0, size_of_headers = 0, entry_rva = 0;
  uint32_t section_alignment = 0, file_alignment = 0;
  uint32_t relocation_rva = 0, relocation_size = 0;
  std::vector<Section> sections;
};

// A refusal: the status LoadImage returns and why, in words.
struct PeError {
  EFI_STATUS status = EFI_SUCCESS;
  std::string message;
};

// The largest image the loader takes; firmware drivers are a few hundred KiB.
inline constexpr uint32_t kPeMaxImageSize = 64u << 20;

// Checks the headers of `file` (an x64 EFI application or driver). On success fills *layout;
// otherwise returns EFI_LOAD_ERROR (corrupt or inconsistent) or EFI_UNSUPPORTED (another machine,
// subsystem, imports, stripped relocations) with the reason.
PeError ParsePeImage(const uint8_t *file, size_t size, PeLayout *layout);

// Lays a checked image out in `memory` (layout.size_of_image bytes): headers, sections, zero fill.
void LayOutPeImage(const uint8_t *file, const PeLayout &layout, uint8_t *memory);

// Applies the base relocations of a laid-out image for running at `load_address`. Every block and
// fixup must lie inside the image and be ABSOLUTE or DIR64; anything else is refused (EFI_LOAD_ERROR
// or EFI_UNSUPPORTED) and `memory` is then partly relocated.
PeError RelocatePeImage(const PeLayout &layout, uint8_t *memory, uint64_t load_address);

// An image mapped into this process and ready to run: code read-and-execute, data read-write,
// headers read-only; never writable and executable at once.
class PeImage {
 public:
  ~PeImage();
  PeImage(const PeImage &) = delete;
  PeImage &operator=(const PeImage &) = delete;

  // Checks, maps and relocates `file`; on failure returns nullptr and the refusal in *error.
  // `cpuid_functions` (RVAs of functions whose first CPUID is to trap, see NativeHardware) is for
  // native runs, where the simulated processor answers CPUID.
  static std::unique_ptr<PeImage> Load(const uint8_t *file, size_t size, PeError *error,
                                       const std::vector<uint32_t> &cpuid_functions = {});

  void *base() const { return base_; }
  uint64_t size() const { return layout_.size_of_image; }
  const PeLayout &layout() const { return layout_; }
  void *entry() const { return static_cast<uint8_t *>(base_) + layout_.entry_rva; }
  bool Contains(const void *address) const;

 private:
  PeImage() = default;
  void *base_ = nullptr;
  size_t mapped_ = 0;
  PeLayout layout_;
};

// The folder of the x64 firmware images: $SIM_X64_IMAGE_DIR when set, else the build's own.
std::string X64ImageDirectory();
// Reads <X64ImageDirectory()>/<name>.efi; empty when it cannot be read (*error then says why).
std::vector<uint8_t> ReadX64Image(const std::string &name, std::string *error = nullptr);
// The RVA of `symbol` in <X64ImageDirectory()>/<name>.map, the linker's map of that image (0: none).
uint32_t X64ImageSymbol(const std::string &name, const std::string &symbol, uint64_t image_base);

}  // namespace sim
