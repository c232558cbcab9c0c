// A tiny PE32+ EFI image written field by field for the loader's tests and the fuzz seeds: code that
// reads a value through a relocated pointer, or that leaves through gBS->Exit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace sim::testing {

// File offsets of the fields the tests change.
struct TinyPe {
  static constexpr uint32_t kPeOffset = 0x40;
  static constexpr uint32_t kCoff = kPeOffset + 4;
  static constexpr uint32_t kOptional = kCoff + 20;
  static constexpr uint32_t kDirectories = kOptional + 112;
  static constexpr uint32_t kSections = kDirectories + 16 * 8;
  static constexpr uint32_t kText = 0, kData = 1, kReloc = 2;  // section indices
  static constexpr uint32_t kRelocFile = 0x600;                // the .reloc section's bytes in the file
  static constexpr uint64_t kImageBase = 0x180000000;
  static constexpr uint64_t kValue = 0x1122334455667788;  // what the default code returns
  static uint32_t SectionField(uint32_t index, uint32_t offset) { return kSections + index * 40 + offset; }
};

enum class TinyCode {
  kReturnThroughPointer,  // returns *(*(.data+0)): kValue only when the DIR64 fixup was applied
  kExitWithStatus,        // calls SystemTable->BootServices->Exit(ImageHandle, 0x8000000000000005, 0, NULL)
  kResetSystem,           // calls SystemTable->RuntimeServices->ResetSystem(EfiResetCold, 0, 0, NULL)
};

std::vector<uint8_t> TinyPeImage(TinyCode code = TinyCode::kReturnThroughPointer);

template <typename T>
void Put(std::vector<uint8_t> &file, size_t offset, T value) {
  for (size_t i = 0; i < sizeof(T); i++) file.at(offset + i) = static_cast<uint8_t>(uint64_t(value) >> (8 * i));
}

}  // namespace sim::testing
