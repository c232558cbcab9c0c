// The trap decoder takes exactly the fixed forms of the firmware backend's accessors, and the x64
// images really contain those forms: a compiler or backend change that picks another encoding is
// caught here rather than as a refused instruction in a native boot.
#include "sim/core/native_decode.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "sim/foundation/dxe/pe_image.h"

namespace {

struct Form {
  std::vector<uint8_t> bytes;
  sim::TrapKind kind;
  unsigned width, length;
};

TEST(NativeDecode, TheFixedForms) {
  using K = sim::TrapKind;
  const Form forms[] = {
      {{0xEC}, K::kIn, 1, 1},           {{0x66, 0xED}, K::kIn, 2, 2},        {{0xED}, K::kIn, 4, 1},
      {{0xEE}, K::kOut, 1, 1},          {{0x66, 0xEF}, K::kOut, 2, 2},       {{0xEF}, K::kOut, 4, 1},
      {{0x8A, 0x02}, K::kLoad, 1, 2},   {{0x66, 0x8B, 0x02}, K::kLoad, 2, 3}, {{0x8B, 0x02}, K::kLoad, 4, 2},
      {{0x88, 0x02}, K::kStore, 1, 2},  {{0x66, 0x89, 0x02}, K::kStore, 2, 3}, {{0x89, 0x02}, K::kStore, 4, 2},
      {{0x0F, 0xA2}, K::kCpuid, 0, 2},  {{0x0F, 0x32}, K::kRdmsr, 0, 2},    {{0x0F, 0x30}, K::kWrmsr, 0, 2},
  };
  for (const Form &f : forms) {
    auto d = sim::DecodeTrap(f.bytes.data(), f.bytes.size());
    ASSERT_TRUE(d.has_value()) << sim::InstructionBytes(f.bytes.data(), f.bytes.size());
    EXPECT_EQ(d->kind, f.kind);
    EXPECT_EQ(d->width, f.width);
    EXPECT_EQ(d->length, f.length);
  }
}

TEST(NativeDecode, EveryOtherFormIsRefused) {
  const std::vector<std::vector<uint8_t>> others = {
      {0xE4, 0x70},        // in al, imm8: the port is not in DX
      {0xE6, 0x80},        // out imm8, al
      {0x8B, 0x01},        // mov eax, [rcx]
      {0x8B, 0x42, 0x04},  // mov eax, [rdx + 4]
      {0x48, 0x8B, 0x02},  // mov rax, [rdx]: a 64-bit access
      {0x66, 0xEC},        // an operand-size prefix on a byte form
      {0x66, 0x8A, 0x02},
      {0xF3, 0x6C},        // rep insb
      {0x8B},              // cut short
      {0x66},
      {0x0F},
      {0x0F, 0x0B},        // ud2
  };
  for (const auto &bytes : others) {
    EXPECT_FALSE(sim::DecodeTrap(bytes.data(), bytes.size()).has_value()) << sim::InstructionBytes(bytes.data(), bytes.size());
  }
  EXPECT_FALSE(sim::DecodeTrap(nullptr, 4).has_value());
}

// Each accessor an x64 image links is one trapped form within its first bytes.
TEST(NativeDecode, TheImagesAccessorsUseTheFixedForms) {
  using K = sim::TrapKind;
  const struct {
    const char *symbol;
    K kind;
    unsigned width;
  } accessors[] = {{"IoRead8", K::kIn, 1},      {"IoRead16", K::kIn, 2},      {"IoRead32", K::kIn, 4},
                   {"IoWrite8", K::kOut, 1},    {"IoWrite16", K::kOut, 2},    {"IoWrite32", K::kOut, 4},
                   {"MmioRead8", K::kLoad, 1},  {"MmioRead16", K::kLoad, 2},  {"MmioRead32", K::kLoad, 4},
                   {"MmioWrite8", K::kStore, 1}, {"MmioWrite16", K::kStore, 2}, {"MmioWrite32", K::kStore, 4},
                   {"AsmCpuid", K::kCpuid, 0}};
  unsigned checked = 0;
  for (const auto &entry : std::filesystem::directory_iterator(sim::X64ImageDirectory())) {
    if (entry.path().extension() != ".efi") continue;
    const std::string name = entry.path().stem();
    const auto file = sim::ReadX64Image(name);
    sim::PeLayout layout;
    ASSERT_EQ(sim::ParsePeImage(file.data(), file.size(), &layout).status, EFI_SUCCESS) << name;
    std::vector<uint8_t> memory(layout.size_of_image);
    sim::LayOutPeImage(file.data(), layout, memory.data());
    for (const auto &a : accessors) {
      const uint32_t rva = sim::X64ImageSymbol(name, a.symbol, layout.image_base);
      if (rva == 0) continue;
      bool found = false;
      for (uint32_t at = rva; at < rva + 24 && at < memory.size() && !found; at++) {
        auto d = sim::DecodeTrap(memory.data() + at, memory.size() - at);
        found = d && d->kind == a.kind && d->width == a.width;
      }
      EXPECT_TRUE(found) << name << " " << a.symbol << ": "
                         << sim::InstructionBytes(memory.data() + rva, std::min<size_t>(8, memory.size() - rva));
      checked++;
    }
  }
  EXPECT_GT(checked, 0u);
}

}  // namespace
