// The tiny PE32+ image, laid out by hand from PE and COFF 11 (sections 3-6), independent of the
// loader's own declarations.
#include "sim/foundation/dxe/tests/pe_fixture.h"

#include <cstddef>

#include "efi/dxe.h"

namespace sim::testing {

std::vector<uint8_t> TinyPeImage(TinyCode code) {
  using T = TinyPe;
  std::vector<uint8_t> f(0x800, 0);
  f[0] = 'M';
  f[1] = 'Z';
  Put<uint32_t>(f, 0x3C, T::kPeOffset);
  Put<uint32_t>(f, T::kPeOffset, 0x00004550);
  Put<uint16_t>(f, T::kCoff + 0, 0x8664);   // Machine
  Put<uint16_t>(f, T::kCoff + 2, 3);        // NumberOfSections
  Put<uint16_t>(f, T::kCoff + 16, 240);     // SizeOfOptionalHeader
  Put<uint16_t>(f, T::kCoff + 18, 0x0022);  // executable, large-address aware
  Put<uint16_t>(f, T::kOptional + 0, 0x20B);
  Put<uint32_t>(f, T::kOptional + 16, 0x1000);  // AddressOfEntryPoint
  Put<uint64_t>(f, T::kOptional + 24, T::kImageBase);
  Put<uint32_t>(f, T::kOptional + 32, 0x1000);  // SectionAlignment
  Put<uint32_t>(f, T::kOptional + 36, 0x200);   // FileAlignment
  Put<uint32_t>(f, T::kOptional + 56, 0x4000);  // SizeOfImage
  Put<uint32_t>(f, T::kOptional + 60, 0x200);   // SizeOfHeaders
  Put<uint16_t>(f, T::kOptional + 68, 10);      // Subsystem: EFI application
  Put<uint32_t>(f, T::kOptional + 108, 16);     // NumberOfRvaAndSizes
  Put<uint32_t>(f, T::kDirectories + 5 * 8, 0x3000);  // base relocations
  Put<uint32_t>(f, T::kDirectories + 5 * 8 + 4, 12);
  struct {
    const char *name;
    uint32_t rva, file, characteristics;
  } sections[] = {{".text", 0x1000, 0x200, 0x60000020}, {".data", 0x2000, 0x400, 0xC0000040},
                  {".reloc", 0x3000, 0x600, 0x42000040}};
  for (uint32_t i = 0; i < 3; i++) {
    for (size_t c = 0; sections[i].name[c]; c++) f[T::SectionField(i, c)] = sections[i].name[c];
    Put<uint32_t>(f, T::SectionField(i, 8), 0x100);   // VirtualSize
    Put<uint32_t>(f, T::SectionField(i, 12), sections[i].rva);
    Put<uint32_t>(f, T::SectionField(i, 16), 0x200);  // SizeOfRawData
    Put<uint32_t>(f, T::SectionField(i, 20), sections[i].file);
    Put<uint32_t>(f, T::SectionField(i, 36), sections[i].characteristics);
  }
  // .data: a pointer (linked for kImageBase) to the value beside it.
  Put<uint64_t>(f, 0x400, T::kImageBase + 0x2008);
  Put<uint64_t>(f, 0x408, T::kValue);
  // .reloc: one block for the .data page, a DIR64 fixup and an ABSOLUTE pad.
  Put<uint32_t>(f, T::kRelocFile, 0x2000);
  Put<uint32_t>(f, T::kRelocFile + 4, 12);
  Put<uint16_t>(f, T::kRelocFile + 8, 0xA000);
  Put<uint16_t>(f, T::kRelocFile + 10, 0x0000);

  std::vector<uint8_t> text;
  if (code == TinyCode::kReturnThroughPointer) {
    // mov rax, [rip + (0x2000 - 0x1007)]; mov rax, [rax]; ret
    text = {0x48, 0x8B, 0x05, 0xF9, 0x0F, 0x00, 0x00, 0x48, 0x8B, 0x00, 0xC3};
  } else if (code == TinyCode::kResetSystem) {
    const auto rt = static_cast<uint8_t>(offsetof(EFI_SYSTEM_TABLE, RuntimeServices));
    const auto reset = static_cast<uint8_t>(offsetof(EFI_RUNTIME_SERVICES, ResetSystem));
    text = {0x48, 0x83, 0xEC, 0x28,  // sub rsp, 40
            0x48, 0x8B, 0x42, rt,    // mov rax, [rdx + RuntimeServices]
            0x31, 0xC9,              // xor ecx, ecx: EfiResetCold
            0x31, 0xD2,              // xor edx, edx
            0x45, 0x31, 0xC0,        // xor r8d, r8d
            0x45, 0x31, 0xC9,        // xor r9d, r9d
            0xFF, 0x50, reset,       // call [rax + ResetSystem]
            0x0F, 0x0B};             // ud2: a reset never returns
  } else {
    const auto bs = static_cast<uint8_t>(offsetof(EFI_SYSTEM_TABLE, BootServices));
    const auto exit = static_cast<uint32_t>(offsetof(EFI_BOOT_SERVICES, Exit));
    text = {0x48, 0x83, 0xEC, 0x28,  // sub rsp, 40: shadow space, 16-byte aligned call
            0x48, 0x8B, 0x42, bs,    // mov rax, [rdx + BootServices]
            0x48, 0xBA, 0x05, 0, 0, 0, 0, 0, 0, 0x80,  // mov rdx, EFI_ACCESS_DENIED... (error 5)
            0x45, 0x31, 0xC0,        // xor r8d, r8d
            0x45, 0x31, 0xC9,        // xor r9d, r9d
            0xFF, 0x90, uint8_t(exit), uint8_t(exit >> 8), 0, 0,  // call [rax + Exit]
            0x0F, 0x0B};             // ud2: Exit never returns
  }
  for (size_t i = 0; i < text.size(); i++) f[0x200 + i] = text[i];
  return f;
}

}  // namespace sim::testing
