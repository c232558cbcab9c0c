// PE32+ image checks, layout, base relocations and the executable mapping (PE and COFF 11,
// sections 3-6; UEFI 2.10, 2.1.1: EFI images are PE32+ with subsystems 10, 11 and 12).
#include "sim/foundation/dxe/pe_image.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "sim/core/native_hardware.h"
#include "sim/core/trace.h"

#ifndef SIM_X64_IMAGE_DIR
// Build-time default for the image folder; X64ImageDirectory uses it only when the
// SIM_X64_IMAGE_DIR environment variable is unset or empty.
#define SIM_X64_IMAGE_DIR "firmware-x64/images"
#endif

namespace sim {

namespace {

// Copies sizeof(T) bytes out with memcpy, so header fields can be read at any alignment. The bytes
// are taken in host byte order, which is the PE little-endian order on an x64 host. The caller
// must already have checked that p + sizeof(T) lies inside the buffer.
template <typename T>
T Read(const uint8_t *p) {
  T value;
  std::memcpy(&value, p, sizeof(T));
  return value;
}

// Zero is excluded explicitly, because 0 & (0 - 1) is 0. For 0x1000, 0x1000 & 0x0FFF is 0 and
// passes; 0x1800 & 0x17FF is 0x1000 and fails.
bool PowerOfTwo(uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

// Rounds v up to the next multiple of alignment by integer division, e.g. AlignUp(0x400, 0x1000) =
// 0x1000 and AlignUp(0x2000, 0x1000) = 0x2000. The alignment must not be zero.
uint64_t AlignUp(uint64_t v, uint64_t alignment) { return (v + alignment - 1) / alignment * alignment; }

PeError Refuse(EFI_STATUS status, std::string message) { return {status, std::move(message)}; }

// A section name fills eight bytes and carries a NUL only when it is shorter, so strnlen caps the
// length at eight. Bytes outside printable ASCII become '?' so that refusal messages stay
// readable.
std::string SectionName(const pe::SectionHeader &s) {
  std::string name(s.Name, strnlen(s.Name, sizeof(s.Name)));
  for (char &c : name) {
    if (c < 0x20 || c > 0x7E) c = '?';
  }
  return name;
}

}  // namespace

// The checks run in an order where each one bounds the bytes the next one reads: the DOS header,
// then the PE headers, then the data directories, then the section table and each section. The
// first failing check decides the status, and *layout is written only once every check has passed.
PeError ParsePeImage(const uint8_t *file, size_t size, PeLayout *layout) {
  // Sixty-four bytes reach the end of the four-byte field at 0x3C that holds the PE header offset.
  if (file == nullptr || size < 64) return Refuse(EFI_LOAD_ERROR, "shorter than a DOS header");
  if (Read<uint16_t>(file) != pe::kDosMagic) return Refuse(EFI_LOAD_ERROR, "no MZ signature");
  // The offset is widened to 64 bits, so the sums below cannot wrap even for an offset near
  // 0xFFFFFFFF.
  const uint64_t pe_offset = Read<uint32_t>(file + pe::kDosNewHeaderOffset);
  const uint64_t coff_offset = pe_offset + 4;
  const uint64_t optional_offset = coff_offset + sizeof(pe::CoffHeader);
  // One check bounds the signature, the 20-byte COFF header and the 112-byte fixed optional header
  // together. For a PE offset of 0x80, the COFF header starts at 0x84, the optional header starts
  // at 0x98, and the file must hold at least 0x108 bytes.
  if (optional_offset + sizeof(pe::OptionalHeader64) > size) return Refuse(EFI_LOAD_ERROR, "PE header past the file");
  if (Read<uint32_t>(file + pe_offset) != pe::kPeSignature) return Refuse(EFI_LOAD_ERROR, "no PE signature");

  const auto coff = Read<pe::CoffHeader>(file + coff_offset);
  if (coff.Machine != pe::kMachineX64) {
    return Refuse(EFI_UNSUPPORTED, "machine " + Hex(coff.Machine) + " is not x64 (0x8664)");
  }
  const auto opt = Read<pe::OptionalHeader64>(file + optional_offset);
  // The declared optional-header size must cover the fixed PE32+ part; otherwise the data
  // directories and the section table, located from that size below, would overlap these fields.
  if (coff.SizeOfOptionalHeader < sizeof(pe::OptionalHeader64) || opt.Magic != pe::kPe32PlusMagic) {
    return Refuse(EFI_LOAD_ERROR, "no PE32+ optional header (magic " + Hex(opt.Magic) + ")");
  }
  if (opt.Subsystem != pe::kSubsystemEfiApplication && opt.Subsystem != pe::kSubsystemEfiBootServiceDriver &&
      opt.Subsystem != pe::kSubsystemEfiRuntimeDriver) {
    return Refuse(EFI_UNSUPPORTED, "subsystem " + std::to_string(opt.Subsystem) + " is no EFI image");
  }
  if (coff.Characteristics & pe::kFileRelocsStripped) {
    return Refuse(EFI_UNSUPPORTED, "relocations stripped: the image runs only at its preferred base");
  }
  // PE/COFF, "Optional Header Windows-Specific Fields": ImageBase must be a multiple of 64 K.
  if (opt.ImageBase % 0x10000 != 0) {
    return Refuse(EFI_LOAD_ERROR, "ImageBase " + Hex(opt.ImageBase) + " is not a multiple of 64 KiB");
  }
  // Both alignments must be powers of two, the file alignment may be no larger than the section
  // alignment, and the section alignment may be at most 2 MiB (1 << 21).
  if (!PowerOfTwo(opt.SectionAlignment) || !PowerOfTwo(opt.FileAlignment) ||
      opt.FileAlignment > opt.SectionAlignment || opt.SectionAlignment > (1u << 21)) {
    return Refuse(EFI_LOAD_ERROR, "section alignment " + Hex(opt.SectionAlignment) + ", file alignment " +
                                      Hex(opt.FileAlignment));
  }
  // SizeOfImage must be a multiple of SectionAlignment, which Load further requires to be a
  // multiple of the page size, so the mapping is a whole number of pages. With 0x1000 alignment,
  // 0x5000 passes and 0x5100 is refused.
  if (opt.SizeOfImage == 0 || opt.SizeOfImage > kPeMaxImageSize || opt.SizeOfImage % opt.SectionAlignment != 0) {
    return Refuse(EFI_LOAD_ERROR, "size of image " + Hex(opt.SizeOfImage));
  }
  // The data directories follow the fixed part; each counted one must fit in the optional header.
  if (opt.NumberOfRvaAndSizes > 16 ||
      sizeof(pe::OptionalHeader64) + uint64_t{opt.NumberOfRvaAndSizes} * sizeof(pe::DataDirectory) >
          coff.SizeOfOptionalHeader) {
    return Refuse(EFI_LOAD_ERROR, std::to_string(opt.NumberOfRvaAndSizes) + " data directories do not fit");
  }
  // The section table starts after the optional header's declared size, not after its fixed 112
  // bytes, so data directories and any padding are skipped. The sum is used only after the section
  // count and SizeOfHeaders checks below.
  const uint64_t section_table = optional_offset + coff.SizeOfOptionalHeader;
  const uint64_t section_table_end = section_table + uint64_t{coff.NumberOfSections} * sizeof(pe::SectionHeader);
  // A count of 0 or one above 96 is refused before any section header is read.
  if (coff.NumberOfSections == 0 || coff.NumberOfSections > 96) {
    return Refuse(EFI_LOAD_ERROR, std::to_string(coff.NumberOfSections) + " sections");
  }
  // The section table must end within SizeOfHeaders, and SizeOfHeaders within the file, so every
  // section header read in the loop lies in the file. SizeOfHeaders no larger than SizeOfImage
  // also keeps LayOutPeImage's header copy inside the image memory.
  if (opt.SizeOfHeaders < section_table_end || opt.SizeOfHeaders > size || opt.SizeOfHeaders > opt.SizeOfImage) {
    return Refuse(EFI_LOAD_ERROR, "size of headers " + Hex(opt.SizeOfHeaders) + " does not hold the section table");
  }
  // Directory entries at or past NumberOfRvaAndSizes read as empty {0, 0}. The entries inside the
  // count were bounded by the optional-header and header-size checks above, so the read stays in
  // the file.
  auto directory = [&](uint32_t index) {
    if (index >= opt.NumberOfRvaAndSizes) return pe::DataDirectory{0, 0};
    return Read<pe::DataDirectory>(file + optional_offset + sizeof(pe::OptionalHeader64) +
                                   index * sizeof(pe::DataDirectory));
  };
  // The image is linked into nothing: an import table would name code that no loader provides.
  const pe::DataDirectory imports = directory(pe::kDirectoryImport);
  // Any nonzero import directory size refuses the image, whatever its address.
  if (imports.Size != 0) return Refuse(EFI_UNSUPPORTED, "the image imports from other images");
  const pe::DataDirectory relocations = directory(pe::kDirectoryBaseRelocation);
  // The sum is done in 64 bits, so VirtualAddress + Size cannot wrap past the check. A directory
  // that lies inside the image and past the headers keeps RelocatePeImage, which reads the blocks
  // from laid-out memory, inside size_of_image bytes.
  if (uint64_t{relocations.VirtualAddress} + relocations.Size > opt.SizeOfImage ||
      (relocations.Size != 0 && relocations.VirtualAddress < opt.SizeOfHeaders)) {
    return Refuse(EFI_LOAD_ERROR, "base relocations at " + Hex(relocations.VirtualAddress) + " outside the image");
  }

  // The result is built in a local and moved into *layout only after the entry-point check, so a
  // refused image leaves the caller's layout unchanged.
  PeLayout out;
  out.machine = coff.Machine;
  out.subsystem = opt.Subsystem;
  out.image_base = opt.ImageBase;
  out.size_of_image = opt.SizeOfImage;
  out.size_of_headers = opt.SizeOfHeaders;
  out.entry_rva = opt.AddressOfEntryPoint;
  out.section_alignment = opt.SectionAlignment;
  out.file_alignment = opt.FileAlignment;
  // A zero-size directory also yields relocation_rva 0, so RelocatePeImage's walk is empty and
  // Load treats the image as not relocatable.
  out.relocation_rva = relocations.Size ? relocations.VirtualAddress : 0;
  out.relocation_size = relocations.Size;

  // The first section may not start inside the headers' aligned span. For example, SizeOfHeaders
  // 0x400 with 0x1000 alignment gives 0x1000 as the lowest allowed RVA.
  uint64_t next_rva = AlignUp(opt.SizeOfHeaders, opt.SectionAlignment);
  bool entry_in_code = false;
  for (unsigned i = 0; i < coff.NumberOfSections; i++) {
    const auto s = Read<pe::SectionHeader>(file + section_table + i * sizeof(pe::SectionHeader));
    const std::string name = SectionName(s);
    // A VirtualSize of 0 falls back to SizeOfRawData, so span is the section's extent in memory
    // either way.
    const uint32_t span = s.VirtualSize != 0 ? s.VirtualSize : s.SizeOfRawData;
    // Sections must be aligned and in ascending RVA order, each starting at or past the previous
    // section's aligned end, so no two sections share a SectionAlignment unit.
    if (s.VirtualAddress % opt.SectionAlignment != 0 || s.VirtualAddress < next_rva) {
      return Refuse(EFI_LOAD_ERROR, "section " + name + " at " + Hex(s.VirtualAddress) +
                                        " is unaligned or overlaps what comes before it");
    }
    if (uint64_t{s.VirtualAddress} + span > opt.SizeOfImage) {
      return Refuse(EFI_LOAD_ERROR, "section " + name + " ends past the image");
    }
    // Only the smaller of raw size and span comes from the file. Raw bytes beyond the span are not
    // copied, and span beyond the raw bytes stays zero. For example, VirtualSize 0x1234 with
    // SizeOfRawData 0x1400 copies 0x1234 bytes, and SizeOfRawData 0 copies none.
    const uint32_t file_bytes = s.SizeOfRawData < span ? s.SizeOfRawData : span;
    // PointerToRawData is bounded only when something is copied, so a section with no file bytes
    // may carry any pointer.
    if (file_bytes != 0 && uint64_t{s.PointerToRawData} + file_bytes > size) {
      return Refuse(EFI_LOAD_ERROR, "section " + name + " ends past the file");
    }
    // A section that is both writable and executable is refused, so Load never has to map a page
    // as W+X.
    if ((s.Characteristics & pe::kSectionWrite) && (s.Characteristics & pe::kSectionExecute)) {
      return Refuse(EFI_UNSUPPORTED, "section " + name + " is writable and executable");
    }
    // The entry point must fall in [VirtualAddress, VirtualAddress + span) of an executable
    // section; a match in any one section is enough.
    if ((s.Characteristics & pe::kSectionExecute) && opt.AddressOfEntryPoint >= s.VirtualAddress &&
        opt.AddressOfEntryPoint < uint64_t{s.VirtualAddress} + span) {
      entry_in_code = true;
    }
    // Sets the next lower bound. A section at 0x1000 spanning 0x1234, with 0x1000 alignment, puts
    // the next allowed RVA at 0x3000.
    next_rva = AlignUp(uint64_t{s.VirtualAddress} + span, opt.SectionAlignment);
    out.sections.push_back({name, s.VirtualAddress, span, s.PointerToRawData, file_bytes, s.Characteristics});
  }
  if (!entry_in_code) return Refuse(EFI_LOAD_ERROR, "entry point " + Hex(opt.AddressOfEntryPoint) + " is not in code");
  *layout = std::move(out);
  return {};
}

// Expects memory to hold layout.size_of_image bytes and relies on ParsePeImage's bounds for every
// copy. The whole image is zeroed first, so gaps and the uncovered tail of each section read as
// zero; then the headers and each section's file bytes are copied to their RVAs.
void LayOutPeImage(const uint8_t *file, const PeLayout &layout, uint8_t *memory) {
  std::memset(memory, 0, layout.size_of_image);
  std::memcpy(memory, file, layout.size_of_headers);
  for (const auto &s : layout.sections) {
    if (s.file_bytes) std::memcpy(memory + s.rva, file + s.file_offset, s.file_bytes);
  }
}

// Adds delta = load_address - image_base to each DIR64 slot. The subtraction is modulo 2^64, so a
// load below ImageBase works too. For example, base 0x10000 and load 0x50000 give a delta of
// 0x40000, which turns a stored 0x12345 into 0x52345. Blocks are read from laid-out memory, so
// LayOutPeImage must run first.
PeError RelocatePeImage(const PeLayout &layout, uint8_t *memory, uint64_t load_address) {
  const uint64_t delta = load_address - layout.image_base;
  uint64_t at = layout.relocation_rva;
  const uint64_t end = at + layout.relocation_size;
  while (at < end) {
    // Fewer than eight bytes left cannot hold a block header.
    if (end - at < sizeof(pe::BaseRelocationBlock)) return Refuse(EFI_LOAD_ERROR, "truncated relocation block");
    const auto block = Read<pe::BaseRelocationBlock>(memory + at);
    // A block must cover its own eight-byte header, hold whole two-byte entries and end within the
    // directory. A block size of 8 is a header with no entries.
    if (block.BlockSize < sizeof(block) || block.BlockSize % 2 != 0 || block.BlockSize > end - at) {
      return Refuse(EFI_LOAD_ERROR, "relocation block at " + Hex(at) + " has size " + Hex(block.BlockSize));
    }
    for (uint64_t e = at + sizeof(block); e < at + block.BlockSize; e += 2) {
      const uint16_t entry = Read<uint16_t>(memory + e);
      // The top four bits are the type and the low twelve bits are the offset within the block's
      // page. So entry 0xA123 in a block with PageRva 0x2000 is a DIR64 fixup at RVA 0x2123.
      const uint16_t type = entry >> 12;
      const uint64_t target = uint64_t{block.PageRva} + (entry & 0xFFF);
      // ABSOLUTE entries carry no fixup and are skipped.
      if (type == pe::kRelAbsolute) continue;
      if (type != pe::kRelDir64) {
        return Refuse(EFI_UNSUPPORTED, "relocation type " + std::to_string(type) + " at " + Hex(target));
      }
      // The whole eight-byte slot must lie in the image; 64-bit arithmetic keeps PageRva + offset
      // + 8 from wrapping.
      if (target + 8 > layout.size_of_image) {
        return Refuse(EFI_LOAD_ERROR, "relocation at " + Hex(target) + " past the image");
      }
      // The read and write go through memcpy because a relocated slot need not be eight-byte
      // aligned.
      uint64_t value = Read<uint64_t>(memory + target) + delta;
      std::memcpy(memory + target, &value, 8);
    }
    at += block.BlockSize;
  }
  return {};
}

// base_ stays null unless the mmap in Load succeeded. When it is set, the range is removed from
// NativeHardware and the mapped_ bytes are unmapped.
PeImage::~PeImage() {
  if (base_) {
    NativeHardware::RemoveCode(base_);
    munmap(base_, mapped_);
  }
}

// The unsigned difference a - b makes this a test of the half-open range [base, base +
// size_of_image); an address below base fails the a >= b test.
bool PeImage::Contains(const void *address) const {
  auto a = reinterpret_cast<uintptr_t>(address), b = reinterpret_cast<uintptr_t>(base_);
  return a >= b && a - b < layout_.size_of_image;
}

// Steps, in order: check the headers, check that sections can get their own page protections, map
// anonymous read-write memory, lay out, relocate, patch CPUID sites, apply section protections,
// and only then register the code with NativeHardware. The CPUID patch must happen while the
// mapping is still writable, before mprotect takes write access away from code.
std::unique_ptr<PeImage> PeImage::Load(const uint8_t *file, size_t size, PeError *error,
                                       const std::vector<uint32_t> &cpuid_functions) {
  PeLayout layout;
  PeError e = ParsePeImage(file, size, &layout);
  const auto page = static_cast<uint32_t>(sysconf(_SC_PAGESIZE));
  // With 4 KiB pages, a SectionAlignment of 0x1000 or 0x2000 passes, while 0x200 is refused here
  // even though ParsePeImage accepted it.
  if (e.status == EFI_SUCCESS && layout.section_alignment % page != 0) {
    // Sections sharing a page could not be given their own protections without W+X.
    e = Refuse(EFI_UNSUPPORTED, "section alignment " + Hex(layout.section_alignment) + " is below the page size");
  }
  if (e.status != EFI_SUCCESS) {
    if (error) *error = e;
    return nullptr;
  }
  std::unique_ptr<PeImage> image(new PeImage());
  image->layout_ = std::move(layout);
  // size_of_image is a multiple of section_alignment, which is itself a multiple of the page size
  // here, so the mapping covers whole pages.
  image->mapped_ = image->layout_.size_of_image;
  // An image without a base-relocation directory has nothing to fix up: it is placed at its
  // ImageBase when that is free, so that one whose absolute addresses lack their fixups still
  // finds them there; elsewhere (a second copy, as an SMRAM copy is) it runs as it is. One whose
  // relocations were stripped is refused above (PE and COFF, 3.3.2).
  const bool relocatable = image->layout_.relocation_size != 0;
  // The hint is not MAP_FIXED, so the kernel may place the image elsewhere; everything below works
  // from the address mmap returns.
  void *hint = relocatable ? nullptr : reinterpret_cast<void *>(static_cast<uintptr_t>(image->layout_.image_base));
  void *base = mmap(hint, image->mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (base == MAP_FAILED) {
    if (error) *error = Refuse(EFI_OUT_OF_RESOURCES, "no memory for " + Hex(image->mapped_) + " bytes");
    return nullptr;
  }
  // base_ is set before the remaining steps so that the destructor unmaps the memory if one of
  // them fails.
  image->base_ = base;
  auto *memory = static_cast<uint8_t *>(base);
  LayOutPeImage(file, image->layout_, memory);
  // The image is relocated to where the mapping actually landed. For an image with no relocation
  // directory, this walk is empty.
  e = RelocatePeImage(image->layout_, memory, reinterpret_cast<uintptr_t>(base));
  if (e.status != EFI_SUCCESS) {
    if (error) *error = e;
    return nullptr;
  }
  // The first CPUID (0F A2) in each function named becomes UD2 (0F 0B), which the native trap
  // handler carries out as CPUID on the simulated processor.
  std::vector<uintptr_t> cpuid_sites;
  for (uint32_t rva : cpuid_functions) {
    // Scans at most 64 bytes from each RVA, stopping where two bytes no longer fit in the image.
    // An RVA with no CPUID in that window is passed over without an error.
    for (uint64_t at = rva; at < rva + 64ull && at + 2 <= image->layout_.size_of_image; at++) {
      if (memory[at] == 0x0F && memory[at + 1] == 0xA2) {
        // Only the second opcode byte changes, turning the two-byte CPUID into the two-byte UD2 in
        // place, so no following instruction moves.
        memory[at + 1] = 0x0B;
        cpuid_sites.push_back(reinterpret_cast<uintptr_t>(memory + at));
        break;
      }
    }
  }
  // Headers and gaps read-only; each section as its characteristics say.
  mprotect(base, image->mapped_, PROT_READ);
  for (const auto &s : image->layout_.sections) {
    int prot = PROT_READ;
    if (s.characteristics & pe::kSectionWrite) prot |= PROT_WRITE;
    if (s.characteristics & pe::kSectionExecute) prot |= PROT_EXEC;
    // A section's RVA is a multiple of the section alignment and so is page-aligned, and its span
    // is rounded up to whole pages. For example, RVA 0x1000 with 0x1234 bytes protects 0x2000
    // bytes, ending at 0x3000, the earliest start ParsePeImage allowed for the next section at
    // 0x1000 alignment.
    if (mprotect(memory + s.rva, AlignUp(s.virtual_size, page), prot) != 0) {
      if (error) *error = Refuse(EFI_LOAD_ERROR, "cannot protect section " + s.name);
      return nullptr;
    }
  }
  // The mapping is registered only after its protections are in place; each patched CPUID site is
  // then registered for the trap handler.
  NativeHardware::AddCode(base, image->mapped_);
  for (uintptr_t site : cpuid_sites) NativeHardware::AddCpuidSite(site);
  return image;
}

std::string X64ImageDirectory() {
  const char *env = std::getenv("SIM_X64_IMAGE_DIR");
  // An empty environment value counts as unset.
  return env && *env ? env : SIM_X64_IMAGE_DIR;
}

// Reads the whole file in binary mode. A file that cannot be opened and an empty file both give an
// empty vector; *error is written only in that case, and only when error is not null.
std::vector<uint8_t> ReadX64Image(const std::string &name, std::string *error) {
  const std::string path = X64ImageDirectory() + "/" + name + ".efi";
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> bytes(std::istreambuf_iterator<char>(in), {});
  if (bytes.empty() && error) *error = "image " + path + " not found or empty";
  return bytes;
}

// Returns the first line whose second field equals symbol and whose third, hexadecimal field lies
// in (image_base, image_base + 64 MiB). With the example line and an image_base of 0x140000000,
// the result is 0x27aa. A map that cannot be opened, or one with no match, gives 0.
uint32_t X64ImageSymbol(const std::string &name, const std::string &symbol, uint64_t image_base) {
  // lld-link's map: " 0001:000017aa       AsmCpuid    00000001400027aa     lib:object"
  std::ifstream in(X64ImageDirectory() + "/" + name + ".map");
  std::string line;
  while (std::getline(in, line)) {
    // The field widths in the format (31 and 255) keep sscanf within these buffers.
    char section[32], found[256];
    unsigned long long address = 0;
    // The strict > means a match can never yield RVA 0, which stays free to mean that nothing was
    // found.
    if (std::sscanf(line.c_str(), " %31s %255s %llx", section, found, &address) == 3 && symbol == found &&
        address > image_base && address - image_base < kPeMaxImageSize) {
      return static_cast<uint32_t>(address - image_base);
    }
  }
  return 0;
}

}  // namespace sim
