// The dispatcher's state across calls and its readiness: command 15 disables it for the boot, an
// SMI before the service is known touches nothing, other SMI values are not its business, and the
// processor whose registers are used is the one SMI_TRIGGER_RECORD names.
#include "dispatcher_fixture.h"
#include "smm_call_dispatcher.h"
#include "smm_startup.h"

namespace ucal_test {
namespace {

using DispatcherState = DispatcherTest;

sim::UcalCaller::Buffer ValidCall() {
  sim::UcalCaller::Fields f;
  f.arg08 = 0x1234;
  return sim::UcalCaller::Compose(f);
}

// Nothing observable changed: no status, the carry as it was, no operation called.
void ExpectUntouched(const sim::UcalCaller::Outcome &o) {
  EXPECT_FALSE(o.status.has_value());
  EXPECT_EQ(o.buffer_after, o.buffer_before);
  EXPECT_EQ(o.eflags_after, o.eflags_before);
  EXPECT_TRUE(o.service_calls.empty());
}

TEST_F(DispatcherState, Command15DisablesEveryLaterCall) {
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  auto o = caller->Call(UCAL_COMMAND_DISABLE, kOsBuffer, ValidCall(), 0, sim::UcalCaller::kDefaultEflags | kCarry);
  ASSERT_TRUE(o.status.has_value());
  EXPECT_EQ(*o.status, EFI_SUCCESS);
  EXPECT_FALSE(o.carry_after());
  EXPECT_TRUE(o.service_calls.empty());

  auto bad_signature = ValidCall();
  bad_signature[0] = 'U';
  for (uint8_t command : {0, 7, 15, 19, 20}) {
    for (uint32_t carry : {0u, kCarry}) {
      SCOPED_TRACE("command " + std::to_string(command) + (carry ? ", carry set" : ", carry clear"));
      auto later = caller->Call(command, kOsBuffer, ValidCall(), 1, sim::UcalCaller::kDefaultEflags | carry);
      EXPECT_EQ(later.handlers_run, 1u);
      ExpectUntouched(later);
    }
  }
  ExpectUntouched(caller->Call(0, kOsBuffer, bad_signature));
  ExpectUntouched(caller->Call(0, kSmramBase, ValidCall()));
}

// The service appears in the SMM protocol database only after the driver started: no handler was
// registered, so the SMI reaches nothing and changes nothing.
TEST_F(DispatcherState, SmiBeforeTheServiceWasFoundTouchesNothing) {
  ASSERT_EQ(Boot({.install_service = false}), EFI_SUCCESS);
  ASSERT_EQ(service->Install(), EFI_SUCCESS);
  auto o = caller->Call(0, kOsBuffer, ValidCall());
  EXPECT_EQ(o.handlers_run, 0u);
  ExpectUntouched(o);
}

TEST_F(DispatcherState, OtherSmiValuesAreIgnored) {
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  const auto buffer = ValidCall();
  std::memcpy(Host(kOsBuffer), buffer.data(), buffer.size());
  for (uint8_t value : {0x00, 0x9A, 0x9C, 0xFF}) {
    SCOPED_TRACE(sim::Hex(value, 2));
    auto o = caller->Raise(value, 0, kOsBuffer);
    EXPECT_EQ(o.handlers_run, 0u);
    ExpectUntouched(o);
  }
}

TEST_F(DispatcherState, WithoutTriggerRecordTheSmiIsIgnored) {
  ASSERT_EQ(Boot({.trigger_record = false}), EFI_SUCCESS);
  auto o = caller->Call(0, kOsBuffer, ValidCall(), 0, sim::UcalCaller::kDefaultEflags | kCarry);
  EXPECT_EQ(o.handlers_run, 1u);
  ExpectUntouched(o);
}

// The registers come from the processor that raised the SMI, not the one running the handler.
TEST_F(DispatcherState, UsesTheRaisingProcessorsSaveState) {
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  const auto buffer = ValidCall();
  std::memcpy(Host(kOsBuffer), buffer.data(), buffer.size());
  smm->SaveState(0).EFLAGS = 0x2 | kCarry;
  smm->SaveState(0).EDI = kSmramBase;  // a buffer the running processor's registers would name
  sim::SmmBoot::Registers r;
  r.eax = 0;
  r.edi = kOsBuffer;
  r.eflags = 0x2 | kCarry;
  auto result = smm->RaiseSoftwareSmi(UCAL_SW_SMI_VALUE, 2, r, /*executing_cpu=*/0);
  EXPECT_EQ(result.registers.eflags, 0x2u);  // processor 2's carry cleared
  EXPECT_EQ(smm->SaveState(0).EFLAGS, 0x2 | kCarry);
  ASSERT_EQ(service->Calls().size(), 1u);
  EXPECT_EQ(service->Calls()[0].arguments, std::vector<uint64_t>{0x1234});
}

// The module's own functions, called in this process with its state set directly: states the
// start-up order never produces still leave everything untouched.
class DispatcherInProcess : public DispatcherTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(Boot(), EFI_SUCCESS);
    gSmst = smm->Smst();
    mUcalService = service->Protocol();
    mDispatcherEnabled = TRUE;
    mSmramMap[0] = {kSmramBase, kSmramBase, kSmramSize, 0};
    mSmramRegions = 1;
    const auto buffer = ValidCall();
    std::memcpy(Host(kOsBuffer), buffer.data(), buffer.size());
    smm->TriggerRecord().CpuIndex = 1;
    smm->SaveState(1).EAX = 0;
    smm->SaveState(1).EDI = kOsBuffer;
    smm->SaveState(1).EFLAGS = 0x2;
  }
  void TearDown() override {
    gSmst = nullptr;
    mUcalService = nullptr;
    mDispatcherEnabled = TRUE;
    mSmramRegions = 0;
    DispatcherTest::TearDown();
  }
  std::vector<uint8_t> Buffer() { return std::vector<uint8_t>(Host(kOsBuffer), Host(kOsBuffer) + 72); }
};

TEST_F(DispatcherInProcess, HandlerDispatchesWhenReady) {
  UcalSmiHandler(nullptr, nullptr);
  EXPECT_EQ(service->Calls().size(), 1u);
  EXPECT_EQ(StoredStatus(Buffer()), EFI_SUCCESS);
  EXPECT_EQ(mCallerEdi, kOsBuffer);
}

TEST_F(DispatcherInProcess, HandlerBeforeTheServiceIsKnownTouchesNothing) {
  mUcalService = nullptr;
  const auto before = Buffer();
  UcalSmiHandler(nullptr, nullptr);
  EXPECT_EQ(Buffer(), before);
  EXPECT_EQ(smm->SaveState(1).EFLAGS, 0x2u);
  EXPECT_TRUE(service->Calls().empty());
}

TEST_F(DispatcherInProcess, TriggerRecordNamingNoProcessorTouchesNothing) {
  smm->TriggerRecord().CpuIndex = smm->Cpus();
  const auto before = Buffer();
  UcalSmiHandler(nullptr, nullptr);
  EXPECT_EQ(Buffer(), before);
  EXPECT_TRUE(service->Calls().empty());
}

TEST_F(DispatcherInProcess, WithoutAnSmramMapEveryBufferIsRefused) {
  mSmramRegions = 0;
  const auto before = Buffer();
  EXPECT_EQ(UcalDispatch(0, kOsBuffer), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Buffer(), before);
  EXPECT_TRUE(service->Calls().empty());
}

// Every SMRAM region of the map counts, in the processor's view as well as the physical one.
TEST_F(DispatcherInProcess, EverySmramRegionIsChecked) {
  mSmramMap[1] = {0x20000000, kOsBuffer + 0x40, 0x1000, 0};  // seen by the processor over the buffer's tail
  mSmramRegions = 2;
  const auto before = Buffer();
  EXPECT_EQ(UcalDispatch(0, kOsBuffer), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Buffer(), before);
  mSmramMap[1] = {kOsBuffer - 0x1000, kOsBuffer - 0x1000, 0x1001, 0};  // its last byte is the buffer's first
  EXPECT_EQ(UcalDispatch(0, kOsBuffer), EFI_INVALID_PARAMETER);
  mSmramMap[1] = {kOsBuffer - 0x1000, kOsBuffer - 0x1000, 0x1000, 0};  // ends where the buffer starts
  EXPECT_EQ(UcalDispatch(0, kOsBuffer), EFI_SUCCESS);
}

}  // namespace
}  // namespace ucal_test
