// Where the call buffer may lie. The 72-byte buffer is placed at every offset from 72 bytes below
// SMRAM to 72 bytes past its end, at address 0 and at the top of the 4 GiB space, each time with a
// well-formed call in it (planted even inside SMRAM, where only an attacker with another way in
// could put it). A refused placement changes no byte anywhere and calls nothing; an accepted one
// changes only the status field and the caller's carry flag.
#include "dispatcher_fixture.h"

namespace ucal_test {
namespace {

constexpr uint64_t kBufferSize = sizeof(UCAL_CALL_BUFFER);
constexpr uint64_t kFourGiB = 0x100000000ULL;

class BufferPlacement : public DispatcherTest {
 protected:
  // Places a command-0 call at `address`, raises the SMI on processor 3 and checks the outcome.
  void Place(uint64_t address, bool accepted) {
    SCOPED_TRACE("buffer at " + sim::Hex(address, 8) + (accepted ? ", accepted" : ", refused"));
    sim::UcalCaller::Fields fields;
    fields.arg08 = address;
    const auto buffer = sim::UcalCaller::Compose(fields);
    Plant(address, buffer.data(), buffer.size());
    const MemoryImage before = Snapshot();
    const unsigned cpu = 3;
    const uint32_t eflags = sim::UcalCaller::kDefaultEflags | (accepted ? kCarry : 0);

    auto o = caller->Raise(UCAL_SW_SMI_VALUE, 0, static_cast<uint32_t>(address), cpu, eflags);

    const MemoryImage after = Snapshot();
    const uint64_t status = address + offsetof(UCAL_CALL_BUFFER, Status);
    sim::SmmBoot::Registers expected;
    expected.edi = static_cast<uint32_t>(address);
    if (accepted) {
      EXPECT_EQ(Changes(before, after, cpu, status, status + 8), std::vector<std::string>{});
      ASSERT_EQ(o.service_calls.size(), 1u);
      EXPECT_EQ(o.service_calls[0].arguments, std::vector<uint64_t>{address});
      EXPECT_EQ(StoredStatus(o.buffer_after), EFI_SUCCESS);
      expected.eflags = eflags & ~kCarry;
    } else {
      EXPECT_EQ(Changes(before, after, cpu), std::vector<std::string>{});
      EXPECT_TRUE(o.service_calls.empty());
      expected.eflags = eflags | kCarry;
    }
    // The caller's registers come back as they went in, but for the carry flag.
    EXPECT_EQ(o.registers_after.eax, expected.eax);
    EXPECT_EQ(o.registers_after.edi, expected.edi);
    EXPECT_EQ(o.registers_after.ebx, expected.ebx);
    EXPECT_EQ(o.registers_after.esi, expected.esi);
    EXPECT_EQ(o.registers_after.eflags, expected.eflags);
  }
};

TEST_F(BufferPlacement, EveryOffsetAcrossSmram) {
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  for (uint64_t address = kSmramBase - kBufferSize; address <= kSmramEnd + kBufferSize; address++) {
    const bool outside = address + kBufferSize <= kSmramBase || address >= kSmramEnd;
    Place(address, outside);
    if (HasFailure()) return;  // one placement's failure says it all
  }
}

TEST_F(BufferPlacement, AtAddressZero) {
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  for (uint64_t address = 0; address <= kBufferSize; address++) {
    Place(address, true);
    if (HasFailure()) return;
  }
}

// The last 72 bytes below 4 GiB are the highest buffer; any higher one would run past 4 GiB (where
// this machine has RAM, so a dispatcher that let it through would be seen writing there) or wrap
// to address 0 in 32-bit arithmetic.
TEST_F(BufferPlacement, AtTheTopOfTheFourGiBSpace) {
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  for (uint64_t address = kFourGiB - 2 * kBufferSize; address < kFourGiB; address++) {
    Place(address, address + kBufferSize <= kFourGiB);
    if (HasFailure()) return;
  }
}

}  // namespace
}  // namespace ucal_test
