// PeiBaseLib: overlapping copies against memmove, compare signs, zero lengths, variable reads on the simulated PEI
// foundation (what a failed or short read leaves in the buffer), and CMOS through the port pair.
#include "pei_base_lib.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include "hw/cmos.h"
#include "sim/devices/cmos.h"
#include "sim/foundation/pei/pei_foundation.h"

namespace {

using Bytes = std::vector<uint8_t>;

TEST(PeiBaseLibMemory, CopyMemMatchesMemmoveForEveryOverlap) {
  constexpr size_t kSize = 24;
  for (size_t from = 0; from < kSize; from++) {
    for (size_t to = 0; to < kSize; to++) {
      for (size_t length = 0; length <= kSize - std::max(from, to); length++) {
        std::array<uint8_t, kSize> got, want;
        std::iota(got.begin(), got.end(), uint8_t{1});
        want = got;
        CopyMem(got.data() + to, got.data() + from, length);
        std::memmove(want.data() + to, want.data() + from, length);
        ASSERT_EQ(got, want) << "from " << from << " to " << to << " length " << length;
      }
    }
  }
}

TEST(PeiBaseLibMemory, ZeroMemTouchesExactlyItsRange) {
  Bytes buffer(16, 0xEE);
  ZeroMem(buffer.data() + 3, 9);
  EXPECT_EQ(buffer, (Bytes{0xEE, 0xEE, 0xEE, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xEE, 0xEE, 0xEE, 0xEE}));
  ZeroMem(nullptr, 0);  // a zero length touches nothing
  CopyMem(nullptr, buffer.data(), 0);
}

TEST(PeiBaseLibMemory, CompareMemGivesTheFirstDifferenceAsUnsignedBytes) {
  struct Case {
    Bytes a, b;
    size_t length;
    int sign;
  };
  const Case cases[] = {
      {{1, 2, 3}, {1, 2, 3}, 3, 0},
      {{1, 2, 3}, {1, 2, 4}, 2, 0},   // the difference lies beyond Length
      {{1, 2, 3}, {1, 9, 0}, 3, -1},  // the first difference decides, not a later one
      {{0x80}, {0x7F}, 1, 1},         // bytes compare unsigned
      {{0x00, 0xFF}, {0x01, 0x00}, 2, -1},
      {{}, {}, 0, 0},
  };
  for (const Case &c : cases) {
    const INTN result = CompareMem(c.a.data(), c.b.data(), c.length);
    EXPECT_EQ((result > 0) - (result < 0), c.sign) << ::testing::PrintToString(c.a);
  }
  EXPECT_EQ(CompareMem(nullptr, nullptr, 0), 0);
}

const EFI_GUID kVendor = {0x3E1B4E05, 0x2F76, 0x4A1D, {0x9C, 0x31, 0x55, 0x0B, 0x6A, 0x2E, 0x18, 0x47}};

class PeiBaseLibVariables : public ::testing::Test {
 protected:
  void Boot(sim::PeiFaults faults = {}) {
    boot_ = std::make_unique<sim::PeiBoot>(machine_, BOOT_WITH_FULL_CONFIGURATION, faults);
  }
  void Store(const char16_t *name, Bytes data) {
    machine_.variables.Set(name, kVendor, EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS, data);
  }
  sim::Machine machine_;
  std::unique_ptr<sim::PeiBoot> boot_;
};

TEST_F(PeiBaseLibVariables, ReadsAndLeavesWhatTheVariableDoesNotCover) {
  Store(u"Exact", {1, 2, 3, 4});
  Store(u"Short", {7});
  Store(u"Long", {1, 2, 3, 4, 5});
  Boot();
  struct Case {
    const char16_t *name;
    EFI_STATUS status;
    Bytes buffer;  // a 4-byte buffer preset to EE after the read
  };
  const Case cases[] = {
      {u"Exact", EFI_SUCCESS, {1, 2, 3, 4}},
      {u"Short", EFI_SUCCESS, {7, 0xEE, 0xEE, 0xEE}},  // the caller's bytes beyond it stay
      {u"Long", EFI_BUFFER_TOO_SMALL, {0xEE, 0xEE, 0xEE, 0xEE}},
      {u"Missing", EFI_NOT_FOUND, {0xEE, 0xEE, 0xEE, 0xEE}},
  };
  EFI_PEI_READ_ONLY_VARIABLE_PPI *variables = nullptr;
  ASSERT_EQ(PeiLocateVariablePpi(boot_->Services(), &variables), EFI_SUCCESS);
  for (const Case &c : cases) {
    for (EFI_PEI_READ_ONLY_VARIABLE_PPI *given : {variables, static_cast<EFI_PEI_READ_ONLY_VARIABLE_PPI *>(nullptr)}) {
      Bytes buffer(4, 0xEE);
      EXPECT_EQ(PeiReadVariable(boot_->Services(), given, c.name, &kVendor, buffer.size(), buffer.data()), c.status);
      EXPECT_EQ(buffer, c.buffer);
    }
  }
  // Each read asked for the caller's size, once.
  const auto reads = machine_.trace.OfKind("var-read");
  ASSERT_EQ(reads.size(), 8u);
  EXPECT_EQ(reads[0].detail, "\"Exact\" asked 4 -> 4 bytes");
}

// The exact read: only a variable of the size asked counts, and the buffer never keeps a byte of
// what it held before, whatever the outcome.
TEST_F(PeiBaseLibVariables, ExactReadCountsOnlyAVariableOfTheSizeAsked) {
  Store(u"Exact", {1, 2, 3, 4});
  Store(u"Short", {7});
  Store(u"Empty", {});
  Store(u"Long", {1, 2, 3, 4, 5});
  Store(u"Broken", {1, 2, 3, 4});
  sim::PeiFaults faults;
  faults.variable_read[u"Broken"] = EFI_DEVICE_ERROR;
  Boot(faults);
  struct Case {
    const char16_t *name;
    EFI_STATUS status;
    Bytes buffer;
  };
  const Case cases[] = {
      {u"Exact", EFI_SUCCESS, {1, 2, 3, 4}},
      {u"Short", EFI_BAD_BUFFER_SIZE, {0, 0, 0, 0}},  // no 0xEE left behind the one byte read
      {u"Empty", EFI_BAD_BUFFER_SIZE, {0, 0, 0, 0}},
      {u"Long", EFI_BUFFER_TOO_SMALL, {0, 0, 0, 0}},
      {u"Missing", EFI_NOT_FOUND, {0, 0, 0, 0}},
      {u"Broken", EFI_DEVICE_ERROR, {0, 0, 0, 0}},  // the service's error, its bytes cleared
  };
  for (const Case &c : cases) {
    Bytes buffer(4, 0xEE);
    EXPECT_EQ(PeiReadVariableExact(boot_->Services(), nullptr, c.name, &kVendor, buffer.size(), buffer.data()),
              c.status);
    EXPECT_EQ(buffer, c.buffer);
  }
}

TEST_F(PeiBaseLibVariables, ErrorsOfTheServiceReachTheCaller) {
  Store(u"Broken", {1});
  sim::PeiFaults faults;
  faults.variable_read[u"Broken"] = EFI_DEVICE_ERROR;
  Boot(faults);
  uint8_t byte = 0xEE;
  EXPECT_EQ(PeiReadVariable(boot_->Services(), nullptr, u"Broken", &kVendor, 1, &byte), EFI_DEVICE_ERROR);
  EXPECT_EQ(byte, 0xEE);
}

TEST_F(PeiBaseLibVariables, WithoutTheVariableServiceNothingIsRead) {
  Store(u"Exact", {1, 2, 3, 4});
  sim::PeiFaults faults;
  faults.no_variable_ppi = true;
  Boot(faults);
  auto *untouched = reinterpret_cast<EFI_PEI_READ_ONLY_VARIABLE_PPI *>(0x1);
  EFI_PEI_READ_ONLY_VARIABLE_PPI *variables = untouched;
  EXPECT_EQ(PeiLocateVariablePpi(boot_->Services(), &variables), EFI_NOT_FOUND);
  EXPECT_EQ(variables, untouched);
  Bytes buffer(4, 0xEE);
  EXPECT_EQ(PeiReadVariable(boot_->Services(), nullptr, u"Exact", &kVendor, buffer.size(), buffer.data()),
            EFI_NOT_FOUND);
  EXPECT_EQ(buffer, Bytes(4, 0xEE));
  EXPECT_TRUE(machine_.trace.OfKind("var-read").empty());
}

TEST(PeiBaseLibCmos, ReadAndWriteSelectTheRegisterWithNmiClear) {
  sim::Machine machine;
  sim::PeiBoot boot(machine);
  machine.cmos().Store(hw::kCmosPpStageRegister, 0x81);
  machine.trace.Clear();

  EXPECT_EQ(CmosRead(hw::kCmosPpStageRegister), 0x81);
  CmosWrite(hw::kCmosPpStageRegister, 0x02);
  EXPECT_EQ(machine.cmos().Inspect(hw::kCmosPpStageRegister), 0x02);
  // Only the index bits reach the index port: a register number with bit 7 set still selects its
  // register, and never masks NMI.
  CmosWrite(0x80 | 0x10, 0x5A);
  EXPECT_EQ(machine.cmos().Inspect(0x10), 0x5A);
  EXPECT_EQ(CmosRead(0x80 | 0x10), 0x5A);

  std::vector<std::string> writes;
  for (const auto &e : machine.trace.OfKind("io-write")) writes.push_back(e.detail);
  EXPECT_EQ(writes, (std::vector<std::string>{"0x0070 <- 0x6F", "0x0070 <- 0x6F", "0x0071 <- 0x02", "0x0070 <- 0x10",
                                              "0x0071 <- 0x5A", "0x0070 <- 0x10"}));
}

}  // namespace
