// The IA-32 PEI runner with a real image: TpmPolicyPei.efi relocated to two load addresses answers
// the platform's GetPolicy alike; the PE32 checks refuse each corrupted header field.
#include "sim/foundation/pei/ia32/ia32_pei.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>

#include "ppi/tpm_policy.h"
#include "sim/devices/cmos.h"
#include "sim/foundation/pei/ia32/pe32_image.h"

namespace sim {
namespace {

// Reads the whole file as bytes; a missing file gives an empty vector, which SetUp turns into a
// failure.
std::vector<uint8_t> ReadImage(const std::string &name) {
  std::ifstream in(Ia32ImageDirectory() + "/" + name + ".efi", std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Each test is skipped when the emulator is unavailable, and fails when the image is missing.
class Ia32PeiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!Ia32EmulatorAvailable(&why)) GTEST_SKIP() << why;
    image_ = ReadImage("TpmPolicyPei");
    ASSERT_FALSE(image_.empty()) << "no TpmPolicyPei.efi in " << Ia32ImageDirectory();
  }
  std::vector<uint8_t> image_;
};

TEST_F(Ia32PeiTest, PolicyFromTheImageIsTheSameAtAnyLoadAddress) {
  std::vector<std::vector<uint8_t>> records;
  // Both addresses are 64 KiB-aligned and differ, so the same GetPolicy result from both copies
  // shows that the relocations were applied.
  for (uint32_t load : {0x00800000u, 0x03450000u}) {
    Machine machine;
    machine.cmos().Store(0x6F, 0x81);  // an armed request with the high bit: the record shows it
    std::string error;
    // The image goes first at `load`, and each host call may run up to 2^24 basic blocks.
    auto pei = Ia32Pei::Create(machine, &error, {load, 1ull << 24});
    ASSERT_TRUE(pei) << error;
    // The boot is built on the runner's Arena() before Attach, as Attach requires.
    PeiBoot boot(machine, BOOT_WITH_FULL_CONFIGURATION, {}, pei->Arena());
    pei->Attach(boot);
    ASSERT_TRUE(pei->Load("TpmPolicyPei", image_, &error)) << error;
    EXPECT_EQ(pei->LoadAddress("TpmPolicyPei"), load);
    ASSERT_EQ(pei->RunEntry("TpmPolicyPei"), EFI_SUCCESS);
    const EFI_GUID guid = TPM_POLICY_PPI_GUID;
    auto *ppi = static_cast<TPM_POLICY_PPI *>(boot.FindPpi(guid));
    ASSERT_NE(ppi, nullptr);
    EXPECT_EQ(ppi->Revision, 1u);
    TPM_POLICY_RECORD record;
    // Fills the record with a fixed pattern so that the byte comparison at the end never depends
    // on leftover stack contents.
    std::memset(&record, 0xEE, sizeof record);
    // ppi is the host view, so this host call runs the guest's GetPolicy.
    ASSERT_EQ(ppi->GetPolicy(boot.Services(), &record), EFI_SUCCESS);
    EXPECT_EQ(record.PpStageRaw, 0x81);
    records.emplace_back(reinterpret_cast<uint8_t *>(&record), reinterpret_cast<uint8_t *>(&record) + sizeof record);
    EXPECT_GT(pei->cpu().StackHighWater().at("TpmPolicyPei"), 0u);
  }
  EXPECT_EQ(records[0], records[1]);
}

TEST_F(Ia32PeiTest, StatusWordsKeepTheErrorBitAcrossWidths) {
  // The error bit moves from bit 63 on the host to bit 31 on the guest, so NOT_FOUND's code 14
  // becomes 0x8000000E.
  EXPECT_EQ(Ia32Pei::ToGuest(EFI_NOT_FOUND), 0x8000000Eu);
  EXPECT_EQ(Ia32Pei::FromGuest(0x8000000Eu), EFI_NOT_FOUND);
  EXPECT_EQ(Ia32Pei::FromGuest(Ia32Pei::ToGuest(EFI_SUCCESS)), EFI_SUCCESS);
  EXPECT_EQ(Ia32Pei::FromGuest(4), EFI_STATUS{4});  // a warning stays a warning
}

// Each header field the loader checks, broken alone in the real image.
TEST_F(Ia32PeiTest, Pe32ChecksRefuseEachBrokenField) {
  PeLayout good;
  ASSERT_EQ(ParsePe32Image(image_.data(), image_.size(), &good).status, EFI_SUCCESS);
  uint32_t pe = 0;
  std::memcpy(&pe, image_.data() + 0x3C, 4);
  const size_t coff = pe + 4, opt = coff + sizeof(pe::CoffHeader);
  // The offsets follow the COFF header (NumberOfSections at +2, Characteristics at +18) and the
  // PE32 optional header (SectionAlignment at +32, SizeOfImage at +56, Subsystem at +68).
  struct Case {
    const char *name;
    size_t offset;
    std::vector<uint8_t> bytes;
    EFI_STATUS status;
  } cases[] = {
      {"MZ", 0, {'X'}, EFI_LOAD_ERROR},
      {"PE signature", pe, {'X'}, EFI_LOAD_ERROR},
      {"machine x64", coff, {0x64, 0x86}, EFI_UNSUPPORTED},
      {"PE32+ magic", opt, {0x0B, 0x02}, EFI_LOAD_ERROR},
      {"relocations stripped", coff + 18, {0x01, 0x00}, EFI_UNSUPPORTED},
      {"subsystem 1", opt + 68, {0x01, 0x00}, EFI_UNSUPPORTED},
      {"section alignment 3", opt + 32, {0x03, 0, 0, 0}, EFI_LOAD_ERROR},
      {"size of image 4 GiB - 1", opt + 56, {0xFF, 0xFF, 0xFF, 0xFF}, EFI_LOAD_ERROR},
      {"no sections", coff + 2, {0x00, 0x00}, EFI_LOAD_ERROR},
  };
  for (const Case &c : cases) {
    // Each case starts from a fresh copy, so only one field is broken at a time.
    std::vector<uint8_t> file = image_;
    std::memcpy(file.data() + c.offset, c.bytes.data(), c.bytes.size());
    const PeError e = ParsePe32Image(file.data(), file.size(), nullptr);
    EXPECT_EQ(e.status, c.status) << c.name << ": " << e.message;
  }
  // A file cut to 200 bytes must be refused by a bounds check.
  EXPECT_EQ(ParsePe32Image(image_.data(), 200, nullptr).status, EFI_LOAD_ERROR);  // cut short
}

TEST_F(Ia32PeiTest, RelocationsOtherThanHighLowAreRefused) {
  PeLayout layout;
  ASSERT_EQ(ParsePe32Image(image_.data(), image_.size(), &layout).status, EFI_SUCCESS);
  // More than 8 bytes means the first block holds at least one entry after its 8-byte header.
  ASSERT_GT(layout.relocation_size, 8u);
  std::vector<uint8_t> memory(layout.size_of_image);
  LayOutPeImage(image_.data(), layout, memory.data());
  // Sets type 10 in the top 4 bits, which is neither ABSOLUTE nor HIGHLOW.
  const uint16_t dir64 = 0xA000;  // a 64-bit fixup in the first entry
  std::memcpy(memory.data() + layout.relocation_rva + 8, &dir64, 2);
  EXPECT_EQ(RelocatePe32Image(layout, memory.data(), 0x00800000).status, EFI_UNSUPPORTED);
}

}  // namespace
}  // namespace sim
