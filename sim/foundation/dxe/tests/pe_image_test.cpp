// The PE32+ loader: broken images are refused with their status and never crash the foundation;
// a good image is relocated, mapped without W+X and run with the Microsoft x64 convention; LoadImage,
// StartImage, Exit and UnloadImage treat it as UEFI 2.10, 7.4 says.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "guid/preboot_test_app.h"
#include "sim/foundation/dxe/dxe_foundation.h"
#include "sim/foundation/dxe/pe_image.h"
#include "sim/foundation/dxe/tests/pe_fixture.h"

namespace {

using sim::testing::Put;
using sim::testing::TinyCode;
using sim::testing::TinyPe;
using sim::testing::TinyPeImage;

const EFI_GUID kLoadedImage = EFI_LOADED_IMAGE_PROTOCOL_GUID;

EFI_STATUS LoadStatus(const std::vector<uint8_t> &file, std::string *message = nullptr) {
  sim::PeError error;
  auto image = sim::PeImage::Load(file.data(), file.size(), &error);
  if (message) *message = error.message;
  return image ? EFI_SUCCESS : error.status;
}

TEST(PeImage, TinyImageRunsOnlyWithItsFixupApplied) {
  const auto file = TinyPeImage();
  sim::PeError error;
  auto image = sim::PeImage::Load(file.data(), file.size(), &error);
  ASSERT_NE(image, nullptr) << error.message;
  EXPECT_EQ(image->size(), 0x4000u);
  EXPECT_NE(reinterpret_cast<uintptr_t>(image->base()), TinyPe::kImageBase);
  using Entry = uint64_t(__attribute__((ms_abi)) *)(void *, void *);
  EXPECT_EQ(reinterpret_cast<Entry>(image->entry())(nullptr, nullptr), TinyPe::kValue);
}

// No page of a loaded image is writable and executable at once, and code is not writable.
// An image without a base-relocation directory is placed at its ImageBase when that is free, where
// its absolute addresses hold without fixups.
TEST(PeImage, AnImageWithoutRelocationsIsPlacedAtItsImageBase) {
  // A base above AddressSanitizer's shadow memory, which the host build's address space holds.
  constexpr uint64_t kFreeBase = 0x7E0000000000;
  auto file = TinyPeImage();
  Put<uint64_t>(file, TinyPe::kOptional + 24, kFreeBase);
  Put<uint32_t>(file, TinyPe::kDirectories + 5 * 8 + 4, 0);
  sim::PeError error;
  const auto image = sim::PeImage::Load(file.data(), file.size(), &error);
  ASSERT_NE(image, nullptr) << error.message;
  EXPECT_EQ(reinterpret_cast<uintptr_t>(image->base()), kFreeBase);
}

TEST(PeImage, MappingIsNeverWritableAndExecutable) {
  const auto file = sim::ReadX64Image("KeyboardLayoutDxe");
  ASSERT_FALSE(file.empty());
  sim::PeError error;
  auto image = sim::PeImage::Load(file.data(), file.size(), &error);
  ASSERT_NE(image, nullptr) << error.message;
  const auto begin = reinterpret_cast<uintptr_t>(image->base()), end = begin + image->size();
  std::ifstream maps("/proc/self/maps");
  std::string line;
  bool executable = false, writable = false;
  while (std::getline(maps, line)) {
    unsigned long from, to;
    char perms[5] = {};
    if (std::sscanf(line.c_str(), "%lx-%lx %4s", &from, &to, perms) != 3 || to <= begin || from >= end) continue;
    EXPECT_FALSE(perms[1] == 'w' && perms[2] == 'x') << line;
    executable |= perms[2] == 'x';
    writable |= perms[1] == 'w';
  }
  EXPECT_TRUE(executable);
  EXPECT_TRUE(writable);
}

struct Broken {
  const char *what;
  std::function<void(std::vector<uint8_t> &)> change;
  EFI_STATUS status;
};

class PeImageRefuses : public ::testing::TestWithParam<Broken> {};

TEST_P(PeImageRefuses, WithItsStatusAndAReason) {
  auto file = TinyPeImage();
  GetParam().change(file);
  std::string message;
  EXPECT_EQ(LoadStatus(file, &message), GetParam().status) << message;
  EXPECT_FALSE(message.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PeImageRefuses,
    ::testing::Values(
        Broken{"no MZ", [](auto &f) { f[1] = 'Y'; }, EFI_LOAD_ERROR},
        Broken{"PE header offset past the file", [](auto &f) { Put<uint32_t>(f, 0x3C, 0xFFFFFFF0); }, EFI_LOAD_ERROR},
        Broken{"no PE signature", [](auto &f) { f[TinyPe::kPeOffset + 1] ^= 0x01; }, EFI_LOAD_ERROR},
        Broken{"IA-32 machine", [](auto &f) { Put<uint16_t>(f, TinyPe::kCoff, 0x014C); }, EFI_UNSUPPORTED},
        Broken{"PE32 magic", [](auto &f) { Put<uint16_t>(f, TinyPe::kOptional, 0x10B); }, EFI_LOAD_ERROR},
        Broken{"console subsystem", [](auto &f) { Put<uint16_t>(f, TinyPe::kOptional + 68, 3); }, EFI_UNSUPPORTED},
        Broken{"relocations stripped", [](auto &f) { f[TinyPe::kCoff + 18] |= 0x01; }, EFI_UNSUPPORTED},
        // PE/COFF, "Optional Header Windows-Specific Fields": a multiple of 64 K.
        Broken{"ImageBase not a multiple of 64 KiB",
               [](auto &f) { Put<uint64_t>(f, TinyPe::kOptional + 24, TinyPe::kImageBase + 0x1000); }, EFI_LOAD_ERROR},
        Broken{"an import table",
               [](auto &f) {
                 Put<uint32_t>(f, TinyPe::kDirectories + 8, 0x2010);
                 Put<uint32_t>(f, TinyPe::kDirectories + 12, 40);
               },
               EFI_UNSUPPORTED},
        Broken{"a fixup whose 8 bytes end past the image",
               [](auto &f) {
                 Put<uint32_t>(f, TinyPe::kRelocFile, 0x3000);
                 Put<uint16_t>(f, TinyPe::kRelocFile + 8, 0xAFFC);
               },
               EFI_LOAD_ERROR},
        Broken{"a relocation block far past the image", [](auto &f) { Put<uint32_t>(f, TinyPe::kRelocFile, 0x7FFFF000); },
               EFI_LOAD_ERROR},
        Broken{"relocation directory past the image",
               [](auto &f) { Put<uint32_t>(f, TinyPe::kDirectories + 5 * 8, 0x3FF8); }, EFI_LOAD_ERROR},
        Broken{"a relocation block of size 0 (would never end)",
               [](auto &f) { Put<uint32_t>(f, TinyPe::kRelocFile + 4, 0); }, EFI_LOAD_ERROR},
        Broken{"a HIGHLOW relocation", [](auto &f) { Put<uint16_t>(f, TinyPe::kRelocFile + 8, 0x3000); },
               EFI_UNSUPPORTED},
        Broken{"section data past the file",
               [](auto &f) { Put<uint32_t>(f, TinyPe::SectionField(TinyPe::kData, 20), 0x780); }, EFI_LOAD_ERROR},
        Broken{"section past the image",
               [](auto &f) { Put<uint32_t>(f, TinyPe::SectionField(TinyPe::kReloc, 8), 0x1001); }, EFI_LOAD_ERROR},
        Broken{"overlapping sections",
               [](auto &f) { Put<uint32_t>(f, TinyPe::SectionField(TinyPe::kData, 12), 0x1000); }, EFI_LOAD_ERROR},
        Broken{"unaligned section", [](auto &f) { Put<uint32_t>(f, TinyPe::SectionField(TinyPe::kData, 12), 0x2100); },
               EFI_LOAD_ERROR},
        Broken{"entry point in data", [](auto &f) { Put<uint32_t>(f, TinyPe::kOptional + 16, 0x2000); },
               EFI_LOAD_ERROR},
        Broken{"entry point past the image", [](auto &f) { Put<uint32_t>(f, TinyPe::kOptional + 16, 0x7FFFFFFF); },
               EFI_LOAD_ERROR},
        Broken{"writable code", [](auto &f) { f[TinyPe::SectionField(TinyPe::kText, 39)] |= 0x80; }, EFI_UNSUPPORTED},
        Broken{"size of image not a multiple of the alignment",
               [](auto &f) { Put<uint32_t>(f, TinyPe::kOptional + 56, 0x4001); }, EFI_LOAD_ERROR},
        Broken{"huge size of image", [](auto &f) { Put<uint32_t>(f, TinyPe::kOptional + 56, 0xFFFFF000); },
               EFI_LOAD_ERROR},
        Broken{"section alignment not a power of two",
               [](auto &f) { Put<uint32_t>(f, TinyPe::kOptional + 32, 0x3000); }, EFI_LOAD_ERROR},
        Broken{"headers past the file", [](auto &f) { Put<uint32_t>(f, TinyPe::kOptional + 60, 0x1000); },
               EFI_LOAD_ERROR},
        Broken{"too many data directories", [](auto &f) { Put<uint32_t>(f, TinyPe::kOptional + 108, 17); },
               EFI_LOAD_ERROR},
        Broken{"section table past the headers", [](auto &f) { Put<uint16_t>(f, TinyPe::kCoff + 2, 12); },
               EFI_LOAD_ERROR}),
    [](const auto &info) {
      std::string name;
      for (const char *c = info.param.what; *c; c++) name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
      return name;
    });

// Every cut of the file short of its last section is refused, never read past.
TEST(PeImage, EveryTruncationIsRefused) {
  const auto file = TinyPeImage();
  for (size_t n = 0; n < 0x600 + 0x100; n++) {
    std::vector<uint8_t> cut(file.begin(), file.begin() + n);
    EXPECT_NE(LoadStatus(cut), EFI_SUCCESS) << n << " bytes";
  }
}

// A bit flip anywhere in a real driver's headers either is refused or leaves an image that still
// maps and relocates (a time stamp, a version); the fields that matter are all refused.
TEST(PeImage, BitFlipsInTheHeadersOfARealImage) {
  const auto file = sim::ReadX64Image("VideoInventoryDxe");
  ASSERT_FALSE(file.empty());
  sim::PeLayout layout;
  ASSERT_EQ(sim::ParsePeImage(file.data(), file.size(), &layout).status, EFI_SUCCESS);
  const uint32_t pe = file[0x3C] | file[0x3D] << 8;
  const uint32_t optional = pe + 24;
  // The header bytes up to the end of the section table, through what the fuzz target runs.
  const uint32_t table_end = optional + (file[pe + 20] | file[pe + 21] << 8) + 40 * (file[pe + 6] | file[pe + 7] << 8);
  std::vector<uint8_t> memory(layout.size_of_image + (64u << 10));
  unsigned refused = 0;
  for (uint32_t byte = 0; byte < table_end; byte++) {
    for (int bit = 0; bit < 8; bit++) {
      auto flipped = file;
      flipped[byte] ^= static_cast<uint8_t>(1 << bit);
      sim::PeLayout l;
      if (sim::ParsePeImage(flipped.data(), flipped.size(), &l).status != EFI_SUCCESS || l.size_of_image > memory.size()) {
        refused++;
        continue;
      }
      sim::LayOutPeImage(flipped.data(), l, memory.data());
      refused += sim::RelocatePeImage(l, memory.data(), 0x10000000).status != EFI_SUCCESS;
    }
  }
  EXPECT_GT(refused, 0u);
  // Signatures, machine, magic, alignment and image size: every flip is refused.
  const uint32_t must_refuse[] = {0, 1, pe, pe + 4, pe + 5, optional, optional + 1,
                                  optional + 32 + 1, optional + 56};
  for (uint32_t byte : must_refuse) {
    for (int bit = 0; bit < 8; bit++) {
      auto flipped = file;
      flipped[byte] ^= static_cast<uint8_t>(1 << bit);
      EXPECT_NE(LoadStatus(flipped), EFI_SUCCESS) << "byte " << byte << " bit " << bit;
    }
  }
}

class PeLoadImage : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_TRUE(dxe.PoolErrors().empty()); }
  EFI_STATUS Load(const std::vector<uint8_t> &file, EFI_HANDLE *handle) {
    return bs->LoadImage(FALSE, dxe.FirmwareVolume(), nullptr, const_cast<uint8_t *>(file.data()), file.size(),
                         handle);
  }
  sim::Machine machine;
  sim::DxeBoot dxe{machine};
  EFI_BOOT_SERVICES *bs = dxe.BootServices();
};

TEST_F(PeLoadImage, LoadedImageProtocolDescribesTheMapping) {
  const auto file = TinyPeImage();
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(Load(file, &handle), EFI_SUCCESS);
  EFI_LOADED_IMAGE_PROTOCOL *li = nullptr;
  ASSERT_EQ(bs->HandleProtocol(handle, const_cast<EFI_GUID *>(&kLoadedImage), reinterpret_cast<void **>(&li)),
            EFI_SUCCESS);
  const auto *image = dxe.FindImage(handle);
  ASSERT_NE(image, nullptr);
  ASSERT_NE(image->pe, nullptr);
  EXPECT_EQ(li->ImageBase, image->pe->base());
  EXPECT_EQ(li->ImageSize, 0x4000u);
  EXPECT_EQ(li->ImageCodeType, EfiLoaderCode);  // an application
  EXPECT_EQ(li->ImageDataType, EfiLoaderData);
  EXPECT_EQ(li->ParentHandle, dxe.FirmwareVolume());
  EXPECT_EQ(li->SystemTable, dxe.SystemTable());
  EXPECT_EQ(bs->StartImage(handle, nullptr, nullptr), static_cast<EFI_STATUS>(TinyPe::kValue));
  // Only the running image may exit; this one has returned.
  EXPECT_EQ(bs->Exit(handle, EFI_SUCCESS, 0, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->UnloadImage(handle), EFI_SUCCESS);
  EXPECT_FALSE(dxe.IsHandle(handle));
}

TEST_F(PeLoadImage, DriverSubsystemsGiveTheirMemoryTypes) {
  const std::pair<uint16_t, EFI_MEMORY_TYPE> cases[] = {{11, EfiBootServicesCode}, {12, EfiRuntimeServicesCode}};
  for (auto [subsystem, code_type] : cases) {
    auto file = TinyPeImage();
    Put<uint16_t>(file, TinyPe::kOptional + 68, subsystem);
    EFI_HANDLE handle = nullptr;
    ASSERT_EQ(Load(file, &handle), EFI_SUCCESS);
    EXPECT_EQ(dxe.FindImage(handle)->loaded.ImageCodeType, code_type) << subsystem;
  }
}

// Exit from inside the image returns through the image's frames (which have no unwind tables) to
// the StartImage that started it, with the status passed.
TEST_F(PeLoadImage, ExitFromInsideTheImageEndsStartImage) {
  const auto file = TinyPeImage(TinyCode::kExitWithStatus);
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(Load(file, &handle), EFI_SUCCESS);
  EXPECT_EQ(bs->StartImage(handle, nullptr, nullptr), static_cast<EFI_STATUS>(0x8000000000000005));
  EXPECT_EQ(dxe.Images().back()->exit_status, static_cast<EFI_STATUS>(0x8000000000000005));
}

// A machine reset requested from inside the image reaches the caller of StartImage as the reset
// it is, without unwinding through image frames; the foundation keeps working afterwards.
TEST_F(PeLoadImage, ResetFromInsideTheImageReachesStartImagesCaller) {
  const auto file = TinyPeImage(TinyCode::kResetSystem);
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(Load(file, &handle), EFI_SUCCESS);
  EXPECT_THROW(bs->StartImage(handle, nullptr, nullptr), sim::MachineReset);
  EXPECT_EQ(dxe.RunningImage(), nullptr);
  const auto again = TinyPeImage();
  ASSERT_EQ(Load(again, &handle), EFI_SUCCESS);
  EXPECT_EQ(bs->StartImage(handle, nullptr, nullptr), static_cast<EFI_STATUS>(TinyPe::kValue));
}

TEST_F(PeLoadImage, RefusalReachesTheCallerAndLeavesNoHandle) {
  auto file = TinyPeImage();
  Put<uint16_t>(file, TinyPe::kCoff, 0x014C);
  const auto handles = dxe.Handles().size();
  EFI_HANDLE handle = nullptr;
  EXPECT_EQ(Load(file, &handle), EFI_UNSUPPORTED);
  EXPECT_EQ(handle, nullptr);
  EXPECT_EQ(dxe.Handles().size(), handles);
  EXPECT_NE(dxe.LastLoadError().message.find("machine"), std::string::npos);
}

// A real EFI application from the x64 build: its globals are relocated, it calls the runtime and
// boot services through the Microsoft x64 convention and returns the status its variable names.
TEST_F(PeLoadImage, PrebootTestApplicationRuns) {
  const auto file = sim::ReadX64Image("PrebootTestApp");
  ASSERT_FALSE(file.empty());
  const EFI_GUID vendor = PREBOOT_TEST_APP_VARIABLE_GUID;
  const uint64_t status = EFI_ACCESS_DENIED;
  auto *rt = dxe.RuntimeServices();
  ASSERT_EQ(rt->SetVariable(const_cast<CHAR16 *>(PREBOOT_TEST_APP_EXIT_STATUS_NAME), const_cast<EFI_GUID *>(&vendor),
                            EFI_VARIABLE_BOOTSERVICE_ACCESS, sizeof(status), const_cast<uint64_t *>(&status)),
            EFI_SUCCESS);
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(Load(file, &handle), EFI_SUCCESS);
  EXPECT_EQ(bs->StartImage(handle, nullptr, nullptr), EFI_ACCESS_DENIED);
  PREBOOT_TEST_APP_RECORD record{};
  UINTN size = sizeof(record);
  ASSERT_EQ(rt->GetVariable(const_cast<CHAR16 *>(PREBOOT_TEST_APP_RECORD_NAME), const_cast<EFI_GUID *>(&vendor),
                            nullptr, &size, &record),
            EFI_SUCCESS);
  EXPECT_EQ(record.Starts, 1u);
  EXPECT_EQ(record.LoadedImageFound, 1);
  EXPECT_EQ(record.ImageSize, dxe.Images().back()->pe->size());
  EXPECT_EQ(record.ExitStatus, EFI_ACCESS_DENIED);
}

}  // namespace
