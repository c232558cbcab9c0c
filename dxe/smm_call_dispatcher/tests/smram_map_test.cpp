// How SmmCallDispatcher learns where SMRAM lies, and what it does when it cannot: start-up goes on
// as with a known map whatever the SMM access protocol answers, a map of up to 64 regions is
// held whole (a buffer in any region refused, others served), and without a usable map every call
// is refused.
#include "dispatcher_fixture.h"
#include "smm_call_dispatcher.h"

namespace ucal_test {
namespace {

constexpr uint64_t kBufferSize = sizeof(UCAL_CALL_BUFFER);

sim::UcalCaller::Buffer ValidCall() {
  sim::UcalCaller::Fields f;
  f.arg08 = 0x1234;
  return sim::UcalCaller::Compose(f);
}

class SmramMapCalls : public DispatcherTest {
 protected:
  // Start-up as with a known map and the service present: SMI 0x9B registered, the service
  // published.
  void ExpectStarted(EFI_STATUS status) {
    EXPECT_EQ(status, EFI_SUCCESS);
    ASSERT_EQ(smm->SwHandlers().size(), 1u);
    EXPECT_EQ(smm->SwHandlers()[0]->context.SwSmiInputValue, UINTN{UCAL_SW_SMI_VALUE});
    const auto handles = dxe->HandlesWith(kUcalServiceGuid);
    ASSERT_EQ(handles.size(), 1u);
    EXPECT_EQ(dxe->HandleInterface(handles[0], kUcalServiceGuid), service->Protocol());
  }
  // A well-formed call planted at `address` (inside SMRAM too); refused: nothing called, nothing
  // stored, the carry set.
  void ExpectRefusedAt(uint64_t address) {
    SCOPED_TRACE("buffer at " + sim::Hex(address, 8));
    const auto buffer = ValidCall();
    Plant(address, buffer.data(), buffer.size());
    const std::vector<uint8_t> before(Host(address), Host(address) + kBufferSize);
    auto o = caller->Raise(UCAL_SW_SMI_VALUE, 0, static_cast<uint32_t>(address), 0, sim::UcalCaller::kDefaultEflags);
    EXPECT_EQ(o.handlers_run, 1u);
    EXPECT_TRUE(o.service_calls.empty());
    EXPECT_EQ(std::vector<uint8_t>(Host(address), Host(address) + kBufferSize), before);
    EXPECT_TRUE(o.carry_after());
  }
  void ExpectServedAt(uint32_t address) {
    auto o = caller->Call(0, address, ValidCall(), 0, sim::UcalCaller::kDefaultEflags | kCarry);
    ASSERT_EQ(o.service_calls.size(), 1u);
    EXPECT_EQ(o.service_calls[0].arguments, std::vector<uint64_t>{0x1234});
    ASSERT_TRUE(o.status.has_value());
    EXPECT_EQ(*o.status, EFI_SUCCESS);
    EXPECT_FALSE(o.carry_after());
  }
};

// More regions than the old fixed map held (8): every one of them is checked.
TEST_F(SmramMapCalls, HoldsEveryRegionUpToTheLimit) {
  for (unsigned regions : {1u, 8u, 9u, 64u}) {
    SCOPED_TRACE(std::to_string(regions) + " regions");
    Platform p;
    p.peers.access.regions = regions;
    ExpectStarted(Boot(p));
    ExpectServedAt(kOsBuffer);
    for (const EFI_SMRAM_DESCRIPTOR &r : smm->SmramRegions(regions)) {
      ExpectRefusedAt(r.PhysicalStart);
      ExpectRefusedAt(r.PhysicalStart + r.PhysicalSize - 1);  // its last byte, the buffer running past it
    }
    ExpectRefusedAt(kSmramBase - kBufferSize + 1);
    ExpectServedAt(static_cast<uint32_t>(kSmramEnd));
    if (HasFailure()) return;
  }
}

// Without a map that the dispatcher can hold whole, no buffer can be shown to lie outside SMRAM:
// start-up still succeeds, and every call is refused.
TEST_F(SmramMapCalls, WithoutAUsableMapStartsAndRefusesEveryCall) {
  struct Case {
    const char *name;
    Platform platform;
  };
  Case cases[] = {{"no SMM access protocol", {}}, {"65 regions", {}}, {"256 regions", {}}};
  cases[0].platform.peers.access.present = false;
  cases[1].platform.peers.access.regions = 65;
  cases[2].platform.peers.access.regions = 256;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ExpectStarted(Boot(c.platform));
    for (uint64_t address : {uint64_t{kOsBuffer}, uint64_t{0}, kSmramEnd, kSmramBase}) ExpectRefusedAt(address);
    for (uint8_t command : {7, 15, 20}) {
      auto o = caller->Call(command, kOsBuffer, ValidCall());
      EXPECT_FALSE(o.status.has_value());
      EXPECT_TRUE(o.service_calls.empty());
      EXPECT_TRUE(o.carry_after());
    }
    if (HasFailure()) return;
  }
}

// The map's size is asked first, and the map fetched into the whole capacity: a peer asked with
// too small a buffer sees a size query, and a peer whose map grew since still fits.
TEST_F(SmramMapCalls, AsksTheSizeFirstThenFetchesTheMap) {
  Platform p;
  p.peers.access.regions = 9;
  ASSERT_EQ(Boot(p), EFI_SUCCESS);
  const auto &calls = smm->CapabilitiesCalls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].size_in, 0u);
  EXPECT_EQ(calls[0].status, EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(calls[0].size_out, 9 * sizeof(EFI_SMRAM_DESCRIPTOR));
  EXPECT_EQ(calls[1].size_in, UCAL_SMRAM_REGIONS_MAX * sizeof(EFI_SMRAM_DESCRIPTOR));
  EXPECT_EQ(calls[1].status, EFI_SUCCESS);
}

}  // namespace
}  // namespace ucal_test
