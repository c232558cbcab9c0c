// Physical-presence operations: every request in every stage against the command sequence the
// TPM received, the result HOB, the next stage and the reset; failures; and no CMOS value of the
// stage register leaves the machine resetting on every boot.
#include <map>
#include <tuple>

#include "sim/platform/services/tpm_ppis.h"
#include "trusted_boot_fixture.h"

namespace tbtest {
namespace {

const std::string kCmdEnable = "TSC_ORD_PhysicalPresence(TPM_PHYSICAL_PRESENCE_CMD_ENABLE)";
const std::string kPresent = "TSC_ORD_PhysicalPresence(TPM_PHYSICAL_PRESENCE_PRESENT)";
const std::string kEnable = "TPM_ORD_PhysicalEnable";
const std::string kDisable = "TPM_ORD_PhysicalDisable";
const std::string kActivate = "TPM_ORD_PhysicalSetDeactivated(FALSE)";
const std::string kDeactivate = "TPM_ORD_PhysicalSetDeactivated(TRUE)";
const std::string kOwnerOn = "TPM_ORD_SetOwnerInstall(TRUE)";
const std::string kOwnerOff = "TPM_ORD_SetOwnerInstall(FALSE)";
const std::string kClear = "TPM_ORD_ForceClear";

// The commands each request sends in each stage, after the two presence commands, and the stage
// written for the next boot.
struct StageRow {
  std::vector<std::string> commands;
  uint8_t next;
};
StageRow Expected(uint8_t request, uint8_t stage) {
  static const std::map<uint8_t, std::vector<std::string>> one_boot = {
      {1, {kEnable}},
      {2, {kDisable}},
      {3, {kActivate}},
      {4, {kDeactivate}},
      {5, {kClear}},
      {6, {kEnable, kActivate}},
      {7, {kDeactivate, kDisable}},
      {8, {kOwnerOn}},
      {9, {kOwnerOff}},
      {11, {kOwnerOff, kDeactivate, kDisable}},
      {14, {kClear, kEnable, kActivate}},
  };
  const bool staged = request == 10 || request == 21 || request == 22;
  if (stage == 1) {
    if (staged) return {{kEnable, kActivate}, 2};
    auto it = one_boot.find(request);
    return {it == one_boot.end() ? std::vector<std::string>{} : it->second, 0};
  }
  if (stage == 2) {
    if (request == 10) return {{kOwnerOn}, 0};
    if (request == 21) return {{kClear}, 0};
    if (request == 22) return {{kClear}, 3};
    return {{}, 0};
  }
  if (request == 22) return {{kEnable, kActivate}, 0};
  return {{}, 0};
}

struct RequestStage {
  uint8_t request, stage_register;
};

// Every request in every stage, against every reading of the TPM services that the transport
// meets (whether Transmit reports the reply's size, whether either service clears the rest of the
// buffer, warnings for success): the outcome is the same under each.
class PpRequestTest : public SharedMachineTest,
                      public ::testing::WithParamInterface<std::tuple<RequestStage, sim::NamedTpmReadings>> {};

TEST_P(PpRequestTest, SendsTheStagesCommandsRecordsAndResets) {
  const auto [request, stage_register] = std::get<0>(GetParam());
  const StageRow want = Expected(request, stage_register & hw::CmosPpStage::StageMask);
  tpm_->readings = std::get<1>(GetParam()).readings;
  AcceptEverything(*tpm_);
  Boot({.request = request, .cmos = stage_register});

  Outcome out = CallRunTrustedBoot(*boot_);
  EXPECT_TRUE(out.reset);
  EXPECT_EQ(out.reset_value, 0x06);
  std::vector<std::string> commands = {kCmdEnable, kPresent};
  commands.insert(commands.end(), want.commands.begin(), want.commands.end());
  EXPECT_EQ(CommandNames(*tpm_), commands);
  for (const auto &c : tpm_->commands) {
    if (c.ordinal != TSC_ORD_PhysicalPresence) EXPECT_EQ(c.via, "Transmit") << c.name;
  }
  auto result = PpResult(*boot_);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->Request, request);
  EXPECT_EQ(result->Reserved, 0);
  EXPECT_EQ(result->Result, 0);
  EXPECT_EQ(result->Zero, 0u);
  EXPECT_EQ(machine_->cmos().Inspect(hw::kCmosPpStageRegister), want.next);  // bit 7 written as 0
  EXPECT_FALSE(EventLog(*boot_));
}

std::vector<RequestStage> AllValidRequestsInEveryStage() {
  std::vector<RequestStage> out;
  for (int request = 1; request <= 22; request++) {
    if (!IsValidPpRequest(static_cast<uint8_t>(request))) continue;
    for (uint8_t stage : {1, 2, 3}) out.push_back({static_cast<uint8_t>(request), stage});
  }
  // Bit 7 of the register is not part of the stage.
  out.push_back({22, 0x81});
  out.push_back({22, 0x82});
  return out;
}

// The readings the transport meets: HashLogExtendEvent's event number plays no part here.
std::vector<sim::NamedTpmReadings> TransportReadings() {
  std::vector<sim::NamedTpmReadings> out;
  for (const auto &r : sim::AllTpmServiceReadings()) {
    if (r.readings.event_number_reported) out.push_back(r);
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Requests, PpRequestTest,
                         ::testing::Combine(::testing::ValuesIn(AllValidRequestsInEveryStage()),
                                            ::testing::ValuesIn(TransportReadings())),
                         [](const auto &info) {
                           const RequestStage &rs = std::get<0>(info.param);
                           return "Request" + std::to_string(rs.request) + "Stage" + std::to_string(rs.stage_register) +
                                  "_" + std::get<1>(info.param).name;
                         });

TEST(PpRequest, ValidCodes) {
  for (int code = 0; code <= 255; code++) {
    const bool valid = (code >= 1 && code <= 16) || (code >= 19 && code <= 22);
    EXPECT_EQ(IsValidPpRequest(static_cast<uint8_t>(code)), valid) << code;
  }
}

using PpFailureTest = SharedMachineTest;

TEST_F(PpFailureTest, TheFirstRefusedCommandEndsTheStage) {
  tpm_->faults.answer[TPM_ORD_PhysicalEnable] = TPM_BAD_PRESENCE;
  AcceptEverything(*tpm_);
  Boot({.request = 6, .cmos = 1});
  EXPECT_TRUE(CallRunTrustedBoot(*boot_).reset);
  EXPECT_EQ(CommandNames(*tpm_), (std::vector<std::string>{kCmdEnable, kPresent, kEnable}));
  EXPECT_EQ(PpResult(*boot_)->Result, TPM_BAD_PRESENCE);
  EXPECT_EQ(machine_->cmos().Inspect(hw::kCmosPpStageRegister), 0);
}

TEST_F(PpFailureTest, AFailedStageStillAdvancesToTheNextStage) {
  tpm_->faults.answer[TPM_ORD_ForceClear] = TPM_DISABLED;
  Boot({.request = 22, .cmos = 2});
  EXPECT_TRUE(CallRunTrustedBoot(*boot_).reset);
  EXPECT_EQ(PpResult(*boot_)->Result, TPM_DISABLED);
  EXPECT_EQ(machine_->cmos().Inspect(hw::kCmosPpStageRegister), 3);
}

TEST_F(PpFailureTest, ARefusedPresenceIsIgnoredAndTheTpmsRefusalRecorded) {
  // The real TPM, presence refused: PhysicalEnable needs presence, and says so.
  tpm_->faults.answer[TSC_ORD_PhysicalPresence] = TPM_BAD_PARAMETER;
  tpm_->Execute(sim::Tpm12::Command(TSC_ORD_PhysicalPresence, {0x00, 0x20}), false);
  tpm_->Execute(sim::Tpm12::Command(TSC_ORD_PhysicalPresence, {0x00, 0x10}), false);
  Boot({.request = 1, .cmos = 1});
  EXPECT_TRUE(CallRunTrustedBoot(*boot_).reset);
  EXPECT_EQ(CommandNames(*tpm_), (std::vector<std::string>{kCmdEnable, kPresent, kEnable}));
  EXPECT_EQ(PpResult(*boot_)->Result, TPM_BAD_PRESENCE);
  EXPECT_EQ(machine_->cmos().Inspect(hw::kCmosPpStageRegister), 0);
}

// Without TPM_DEVICE_PPI every request that sends a command records the low 16 bits of
// EFI_NOT_FOUND; one without commands records 0.
TEST_F(PpFailureTest, MissingTpmDeviceRecordsNotFound) {
  for (uint8_t request : {1, 5, 12, 22}) {
    tpm_->faults.no_device_ppi = true;
    Boot({.request = request, .cmos = 1});
    EXPECT_TRUE(CallRunTrustedBoot(*boot_).reset);
    EXPECT_TRUE(tpm_->commands.empty());
    EXPECT_EQ(PpResult(*boot_)->Result, request == 12 ? 0 : 0x000E) << int(request);
  }
}

TEST_F(PpFailureTest, TransportFailuresAreRecordedAsTheirLowBits) {
  tpm_->faults.close = EFI_TIMEOUT;
  Boot({.request = 5, .cmos = 1});
  EXPECT_TRUE(CallRunTrustedBoot(*boot_).reset);
  EXPECT_EQ(PpResult(*boot_)->Result, static_cast<uint16_t>(EFI_TIMEOUT));
}

TEST_F(PpFailureTest, AnUnknownStageIsClearedBeforeTheReset) {
  AcceptEverything(*tpm_);
  Boot({.request = 5, .cmos = 0x05});
  ASSERT_EQ(ExecutePpRequest(boot_->Services(), 5), PP_RESULT_UNKNOWN_STAGE);
  // ExecutePpRequest itself sends only the presence commands and leaves HOBs and CMOS alone.
  EXPECT_EQ(CommandNames(*tpm_), (std::vector<std::string>{kCmdEnable, kPresent}));
  EXPECT_FALSE(PpResult(*boot_));
  EXPECT_EQ(machine_->cmos().Inspect(hw::kCmosPpStageRegister), 0x05);
  // RunTrustedBoot clears the register, then resets.
  Boot({.request = 5, .cmos = 0x05});
  EXPECT_TRUE(CallRunTrustedBoot(*boot_).reset);
  EXPECT_EQ(machine_->cmos().Inspect(hw::kCmosPpStageRegister), 0);
}

// Every value of the stage register, with the longest request pending: the machine resets at most
// three times and then boots through to the measurement, with nothing left armed.
TEST_F(PpFailureTest, NoStageRegisterValueLeavesAResetLoop) {
  AcceptEverything(*tpm_);
  BootOptions o;
  o.regions.reset();  // the measurement itself is not what this test is about
  for (int value = 0; value <= 255; value++) {
    ApplyPolicy(*machine_, {.request = 22, .cmos = static_cast<uint8_t>(value)});
    int resets = 0;
    for (;;) {
      boot_.reset();  // a boot ends before the next one starts
      boot_ = StartBoot(*machine_, tpm_, o);
      if (!CallRunTrustedBoot(*boot_).reset) break;
      ASSERT_LE(++resets, 3) << "CMOS 0x6F = " << value;
    }
    EXPECT_EQ(machine_->cmos().Inspect(hw::kCmosPpStageRegister) & hw::CmosPpStage::StageMask, 0) << value;
    EXPECT_TRUE(EventLog(*boot_)) << value;
  }
}

}  // namespace
}  // namespace tbtest
