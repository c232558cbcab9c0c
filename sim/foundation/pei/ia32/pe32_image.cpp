// PE32 header checks and HIGHLOW base relocations (PE and COFF 11, 3.4 and 6.6; UEFI 2.10, 2.1.1:
// IA-32 EFI images are PE32 with subsystems 10, 11 and 12).
#include "sim/foundation/pei/ia32/pe32_image.h"

#include <cstring>
#include <string>

#include "sim/core/trace.h"

namespace sim {

namespace {

template <typename T>
T Read(const uint8_t *p) {
  T value;
  std::memcpy(&value, p, sizeof(T));
  return value;
}

bool PowerOfTwo(uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

PeError Refuse(EFI_STATUS status, std::string message) { return {status, std::move(message)}; }

std::string SectionName(const pe::SectionHeader &s) {
  std::string name(s.Name, strnlen(s.Name, sizeof(s.Name)));
  for (char &c : name) {
    if (c < 0x20 || c > 0x7E) c = '?';
  }
  return name;
}

}  // namespace

PeError ParsePe32Image(const uint8_t *file, size_t size, PeLayout *layout) {
  if (file == nullptr || size < 64) return Refuse(EFI_LOAD_ERROR, "shorter than a DOS header");
  if (Read<uint16_t>(file) != pe::kDosMagic) return Refuse(EFI_LOAD_ERROR, "no MZ signature");
  // The offsets are widened to 64 bits so that a PE header offset near 4 GiB cannot wrap the sums
  // and slip past the size check below.
  const uint64_t pe_offset = Read<uint32_t>(file + pe::kDosNewHeaderOffset);
  const uint64_t coff_offset = pe_offset + 4;
  const uint64_t optional_offset = coff_offset + sizeof(pe::CoffHeader);
  // One bound covers the PE signature, the COFF header and the fixed 96-byte optional header, so
  // the reads at the next lines stay inside the file.
  if (optional_offset + sizeof(pe::OptionalHeader32) > size) return Refuse(EFI_LOAD_ERROR, "PE header past the file");
  if (Read<uint32_t>(file + pe_offset) != pe::kPeSignature) return Refuse(EFI_LOAD_ERROR, "no PE signature");
  const auto coff = Read<pe::CoffHeader>(file + coff_offset);
  if (coff.Machine != pe::kMachineI386) {
    return Refuse(EFI_UNSUPPORTED, "machine " + Hex(coff.Machine) + " is not IA-32 (0x14C)");
  }
  const auto opt = Read<pe::OptionalHeader32>(file + optional_offset);
  // SizeOfOptionalHeader is checked as well as the magic because the section table is found by
  // that declared size, not by the fixed struct size.
  if (coff.SizeOfOptionalHeader < sizeof(pe::OptionalHeader32) || opt.Magic != pe::kPe32Magic) {
    return Refuse(EFI_LOAD_ERROR, "no PE32 optional header (magic " + Hex(opt.Magic) + ")");
  }
  if (opt.Subsystem != pe::kSubsystemEfiApplication && opt.Subsystem != pe::kSubsystemEfiBootServiceDriver &&
      opt.Subsystem != pe::kSubsystemEfiRuntimeDriver) {
    return Refuse(EFI_UNSUPPORTED, "subsystem " + std::to_string(opt.Subsystem) + " is no EFI image");
  }
  // Without base relocations the image could run only at ImageBase, while the runner places each
  // image at its own load address.
  if (coff.Characteristics & pe::kFileRelocsStripped) {
    return Refuse(EFI_UNSUPPORTED, "relocations stripped: the image runs only at its preferred base");
  }
  // The alignments must be nonzero powers of two, with FileAlignment no larger than
  // SectionAlignment and SectionAlignment at most 2 MiB; the nonzero rule also keeps the modulo on
  // the next check from dividing by zero.
  if (!PowerOfTwo(opt.SectionAlignment) || !PowerOfTwo(opt.FileAlignment) ||
      opt.FileAlignment > opt.SectionAlignment || opt.SectionAlignment > (1u << 21)) {
    return Refuse(EFI_LOAD_ERROR, "section alignment " + Hex(opt.SectionAlignment) + ", file alignment " +
                                      Hex(opt.FileAlignment));
  }
  // For example, with SectionAlignment 0x1000 a SizeOfImage of 0x3000 passes, while 0x3800 is
  // refused.
  if (opt.SizeOfImage == 0 || opt.SizeOfImage > kPe32MaxImageSize || opt.SizeOfImage % opt.SectionAlignment != 0) {
    return Refuse(EFI_LOAD_ERROR, "size of image " + Hex(opt.SizeOfImage));
  }
  // Each counted data directory must fit in the optional header.
  const uint64_t directories = optional_offset + sizeof(pe::OptionalHeader32);
  // Allows at most 16 directories, which must fit both inside the declared optional header and
  // inside the file; with 16 entries, SizeOfOptionalHeader must cover the 96 fixed bytes plus all
  // 16 entries.
  if (opt.NumberOfRvaAndSizes > 16 ||
      sizeof(pe::OptionalHeader32) + uint64_t{opt.NumberOfRvaAndSizes} * sizeof(pe::DataDirectory) >
          coff.SizeOfOptionalHeader ||
      directories + uint64_t{opt.NumberOfRvaAndSizes} * sizeof(pe::DataDirectory) > size) {
    return Refuse(EFI_LOAD_ERROR, "data directories past the optional header");
  }
  // An index past the counted directories reads as an empty entry, so an image with a short list
  // has neither imports nor relocations.
  auto directory = [&](uint32_t index) {
    if (index >= opt.NumberOfRvaAndSizes) return pe::DataDirectory{0, 0};
    return Read<pe::DataDirectory>(file + directories + index * sizeof(pe::DataDirectory));
  };
  if (directory(pe::kDirectoryImport).Size != 0) {
    return Refuse(EFI_UNSUPPORTED, "the image imports: a PEI module calls only what it is given");
  }
  const pe::DataDirectory relocations = directory(pe::kDirectoryBaseRelocation);
  const uint64_t section_table = optional_offset + coff.SizeOfOptionalHeader;
  const uint64_t section_end = section_table + uint64_t{coff.NumberOfSections} * sizeof(pe::SectionHeader);
  // The section count must be between 1 and 96, and the whole section table must lie inside the
  // file.
  if (coff.NumberOfSections == 0 || coff.NumberOfSections > 96 || section_end > size) {
    return Refuse(EFI_LOAD_ERROR, std::to_string(coff.NumberOfSections) + " sections");
  }
  // The headers must cover the section table and fit both the file and the image; because
  // previous_end starts at SizeOfHeaders, no section may overlap them.
  if (opt.SizeOfHeaders < section_end || opt.SizeOfHeaders > size || opt.SizeOfHeaders > opt.SizeOfImage) {
    return Refuse(EFI_LOAD_ERROR, "size of headers " + Hex(opt.SizeOfHeaders));
  }
  PeLayout out;
  out.machine = coff.Machine;
  out.subsystem = opt.Subsystem;
  out.image_base = opt.ImageBase;
  out.size_of_image = opt.SizeOfImage;
  out.size_of_headers = opt.SizeOfHeaders;
  out.entry_rva = opt.AddressOfEntryPoint;
  out.section_alignment = opt.SectionAlignment;
  out.file_alignment = opt.FileAlignment;
  out.relocation_rva = relocations.VirtualAddress;
  out.relocation_size = relocations.Size;
  // Each section must start at or after the end of the one before it, so the sections ascend and
  // never overlap.
  uint64_t previous_end = opt.SizeOfHeaders;
  for (uint32_t i = 0; i < coff.NumberOfSections; i++) {
    const auto s = Read<pe::SectionHeader>(file + section_table + i * sizeof(pe::SectionHeader));
    const std::string name = SectionName(s);
    // span is the larger of the virtual and raw sizes, and file_bytes is the raw data capped at
    // VirtualSize (a zero VirtualSize means the raw size); e.g. VirtualSize 0x120 with
    // SizeOfRawData 0x200 gives span 0x200 and 0x120 file bytes.
    const uint64_t span = std::max(s.VirtualSize, s.SizeOfRawData);
    const uint64_t file_bytes = std::min<uint64_t>(s.SizeOfRawData, s.VirtualSize ? s.VirtualSize : s.SizeOfRawData);
    if (s.VirtualAddress < previous_end || s.VirtualAddress % opt.SectionAlignment != 0 ||
        uint64_t{s.VirtualAddress} + span > opt.SizeOfImage) {
      return Refuse(EFI_LOAD_ERROR, "section " + name + " at " + Hex(s.VirtualAddress) + " overlaps or leaves the image");
    }
    // A section with no file bytes, such as zero-filled data, has no raw-data position to check.
    if (file_bytes != 0 && uint64_t{s.PointerToRawData} + file_bytes > size) {
      return Refuse(EFI_LOAD_ERROR, "section " + name + " past the end of the file");
    }
    previous_end = uint64_t{s.VirtualAddress} + span;
    out.sections.push_back({name, s.VirtualAddress, static_cast<uint32_t>(span), s.PointerToRawData,
                            static_cast<uint32_t>(file_bytes), s.Characteristics});
  }
  if (out.entry_rva < out.size_of_headers || out.entry_rva >= out.size_of_image) {
    return Refuse(EFI_LOAD_ERROR, "entry point " + Hex(out.entry_rva) + " outside the sections");
  }
  // Only the directory's bounds are checked here; the blocks inside it are checked while
  // relocating.
  if (uint64_t{out.relocation_rva} + out.relocation_size > out.size_of_image) {
    return Refuse(EFI_LOAD_ERROR, "relocations outside the image");
  }
  if (layout) *layout = std::move(out);
  return {};
}

// The delta wraps modulo 2^32, so moving an image down also works; e.g. ImageBase 0x10000 loaded
// at 0x800000 gives 0x7F0000, which is added to every HIGHLOW word.
PeError RelocatePe32Image(const PeLayout &layout, uint8_t *memory, uint32_t load_address) {
  const uint32_t delta = load_address - static_cast<uint32_t>(layout.image_base);
  uint64_t at = layout.relocation_rva;
  const uint64_t end = at + layout.relocation_size;
  while (at < end) {
    // At least one whole block header must remain before it can be read.
    if (end - at < sizeof(pe::BaseRelocationBlock)) return Refuse(EFI_LOAD_ERROR, "truncated relocation block");
    const auto block = Read<pe::BaseRelocationBlock>(memory + at);
    // BlockSize must be even (2-byte entries), at least the header size so that `at` always
    // advances and the loop ends, and no larger than the rest of the directory.
    if (block.BlockSize < sizeof(block) || block.BlockSize % 2 != 0 || block.BlockSize > end - at) {
      return Refuse(EFI_LOAD_ERROR, "relocation block at " + Hex(at) + " has size " + Hex(block.BlockSize));
    }
    for (uint64_t e = at + sizeof(block); e < at + block.BlockSize; e += 2) {
      const uint16_t entry = Read<uint16_t>(memory + e);
      // The top 4 bits of an entry hold the type and the low 12 bits hold the offset within the
      // block's page.
      const uint16_t type = entry >> 12;
      // ABSOLUTE entries are padding and are skipped.
      if (type == pe::kRelAbsolute) continue;
      if (type != pe::kRelHighLow) {
        return Refuse(EFI_UNSUPPORTED, "relocation type " + std::to_string(type) + " (only HIGHLOW on IA-32)");
      }
      const uint64_t target = uint64_t{block.PageRva} + (entry & 0xFFF);
      // The whole 4-byte word must lie in the image; e.g. PageRva 0x1000 with entry 0x3FFC is a
      // HIGHLOW fixup at 0x1FFC.
      if (target + 4 > layout.size_of_image) return Refuse(EFI_LOAD_ERROR, "relocation at " + Hex(target) + " outside");
      const uint32_t value = Read<uint32_t>(memory + target) + delta;
      std::memcpy(memory + target, &value, sizeof value);
    }
    at += block.BlockSize;
  }
  return {};
}

}  // namespace sim
