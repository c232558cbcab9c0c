// RunTrustedBoot's two roads and the cases that take neither: boot modes, the policy bytes that
// gate a request, a missing or failing policy, and the module entry.
#include "trusted_boot_fixture.h"

namespace tbtest {
namespace {

// One row per boot mode and policy, with the roads the boot should take; a row with neither reset
// nor measured means RunTrustedBoot must leave the machine untouched.
struct RoadCase {
  const char *name;
  EFI_BOOT_MODE mode;
  Policy policy;
  bool reset;     // the physical-presence road
  bool measured;  // the measurement road (log HOB with three events)
};

class RoadTest : public SharedMachineTest, public ::testing::WithParamInterface<RoadCase> {};

TEST_P(RoadTest, TakesTheRightRoad) {
  const RoadCase &c = GetParam();
  AcceptEverything(*tpm_);
  BootOptions o;
  o.mode = c.mode;
  Boot(c.policy, o);
  // Counted after StartBoot has published its own HOBs, so any difference comes from
  // RunTrustedBoot alone.
  const size_t hobs_before = boot_->Hobs().size();
  Outcome out = CallRunTrustedBoot(*boot_);
  EXPECT_EQ(out.reset, c.reset);
  if (!c.reset) EXPECT_EQ(out.status, EFI_SUCCESS);
  // A result HOB exists exactly when the physical-presence road ran, since that road always ends
  // in a reset.
  EXPECT_EQ(PpResult(*boot_).has_value(), c.reset);
  auto log = EventLog(*boot_);
  EXPECT_EQ(log.has_value(), c.measured);
  if (c.measured) EXPECT_EQ(log->EventCount, 3u);
  if (!c.reset && !c.measured) {
    // Nothing at all: no TPM command, no HOB, no CMOS write; a pending request stays pending.
    EXPECT_TRUE(tpm_->calls.empty());
    EXPECT_EQ(boot_->Hobs().size(), hobs_before);
    EXPECT_EQ(machine_->cmos().Inspect(hw::kCmosPpStageRegister), c.policy.cmos);
    // Catches a write to any CMOS register, not just the stage register, by looking for an I/O
    // write to port 0x0071 in the trace.
    for (const auto &e : machine_->trace.OfKind("io-write")) {
      EXPECT_EQ(e.detail.find("0x0071 <-"), std::string::npos) << e.detail;
    }
  }
}

// Request 22 pending, stage 1 armed, and the default "TCG" bytes (enabled, TPM wanted, requests
// allowed): the one policy here that takes the reset road.
constexpr Policy kArmed22 = {.request = 22, .cmos = 1};

// Requests 17, 18, 23 and 255 fail IsValidPpRequest, so they fall through to measurement. So do a
// stage of 0 and a register of 0x80, because bit 7 is masked off the stage. A boot mode other than
// S3 resume or recovery counts as a normal boot.
INSTANTIATE_TEST_SUITE_P(
    Roads, RoadTest,
    ::testing::Values(
        RoadCase{"ArmedRequestResets", BOOT_WITH_FULL_CONFIGURATION, kArmed22, true, false},
        RoadCase{"NothingPendingMeasures", BOOT_WITH_FULL_CONFIGURATION, {}, false, true},
        RoadCase{"S3ResumeDoesNothing", BOOT_ON_S3_RESUME, kArmed22, false, false},
        RoadCase{"RecoveryDoesNothing", BOOT_IN_RECOVERY_MODE, kArmed22, false, false},
        RoadCase{
            "TrustedBootDisabled", BOOT_WITH_FULL_CONFIGURATION, {.tcg0 = 1, .request = 22, .cmos = 1}, false, false},
        RoadCase{"TpmNotWanted", BOOT_WITH_FULL_CONFIGURATION, {.tcg1 = 2, .request = 22, .cmos = 1}, false, false},
        RoadCase{"Request17Measures", BOOT_WITH_FULL_CONFIGURATION, {.request = 17, .cmos = 1}, false, true},
        RoadCase{"Request18Measures", BOOT_WITH_FULL_CONFIGURATION, {.request = 18, .cmos = 1}, false, true},
        RoadCase{"Request23Measures", BOOT_WITH_FULL_CONFIGURATION, {.request = 23, .cmos = 1}, false, true},
        RoadCase{"Request255Measures", BOOT_WITH_FULL_CONFIGURATION, {.request = 255, .cmos = 1}, false, true},
        RoadCase{"NotArmedMeasures", BOOT_WITH_FULL_CONFIGURATION, {.request = 22, .cmos = 0}, false, true},
        RoadCase{"OnlyBit7Measures", BOOT_WITH_FULL_CONFIGURATION, {.request = 22, .cmos = 0x80}, false, true},
        RoadCase{
            "NotAllowedMeasures", BOOT_WITH_FULL_CONFIGURATION, {.tcg2 = 0, .request = 22, .cmos = 1}, false, true},
        RoadCase{"OtherBootModeCountsAsNormal", BOOT_ON_S5_RESUME, {}, false, true}),
    [](const ::testing::TestParamInfo<RoadCase> &info) { return info.param.name; });

using TrustedBootTest = SharedMachineTest;

// Even with neither TPM PPI present, staged request 22 still resets and writes the next stage, 2.
TEST_F(TrustedBootTest, ARequestResetsEvenWhenEverythingFails) {
  tpm_->faults.no_device_ppi = true;
  tpm_->faults.no_service_ppi = true;
  Boot(kArmed22);
  EXPECT_TRUE(CallRunTrustedBoot(*boot_).reset);
  EXPECT_EQ(machine_->cmos().Inspect(hw::kCmosPpStageRegister), 2);
}

// Without TpmPolicyPei's entry there is no policy to read, so no TPM call is made.
TEST_F(TrustedBootTest, MissingPolicyReturnsNotFoundAndDoesNothing) {
  BootOptions o;
  o.policy_module = false;
  Boot(kArmed22, o);
  Outcome out = CallRunTrustedBoot(*boot_);
  EXPECT_FALSE(out.reset);
  EXPECT_EQ(out.status, EFI_NOT_FOUND);
  EXPECT_FALSE(EventLog(*boot_));
  EXPECT_TRUE(tpm_->calls.empty());
}

// The failure from the missing variable service comes back as RunTrustedBoot's status.
TEST_F(TrustedBootTest, FailingGetPolicyIsReturned) {
  BootOptions o;
  o.pei_faults.no_variable_ppi = true;
  Boot(kArmed22, o);
  Outcome out = CallRunTrustedBoot(*boot_);
  EXPECT_FALSE(out.reset);
  EXPECT_EQ(out.status, EFI_NOT_FOUND);
  EXPECT_FALSE(EventLog(*boot_));
}

// The HOB fault is set after Boot, so only the log HOB that RunTrustedBoot itself creates fails.
TEST_F(TrustedBootTest, FailedLogHobStillMeasuresAndSucceeds) {
  Boot({});
  boot_->faults.create_hob = EFI_OUT_OF_RESOURCES;
  Outcome out = CallRunTrustedBoot(*boot_);
  EXPECT_FALSE(out.reset);
  EXPECT_EQ(out.status, EFI_SUCCESS);
  EXPECT_FALSE(EventLog(*boot_));
  // The flags were still read for the measurement.
  ASSERT_FALSE(tpm_->commands.empty());
  EXPECT_EQ(tpm_->commands[0].ordinal, TPM_ORD_GetCapability);
}

// The PPI the entry installs last must be TRUSTED_BOOT_PPI, and its only member must point at
// RunTrustedBoot.
TEST_F(TrustedBootTest, EntryInstallsOnePpiWithOneMember) {
  sim::PeiBoot boot(*machine_);
  ASSERT_EQ(boot.RunEntry(TrustedBootPeiEntry), EFI_SUCCESS);
  const auto &installed = boot.Ppis().back();
  EXPECT_TRUE(GuidEqual(&installed.guid, &kTrustedBootGuid));
  EXPECT_EQ(installed.descriptor->Flags, 0x80000010u);
  auto *ppi = static_cast<TRUSTED_BOOT_PPI *>(installed.descriptor->Ppi);
  EXPECT_EQ(ppi->RunTrustedBoot, &RunTrustedBoot);

  // A failing PPI install is passed straight through as the entry's status.
  sim::PeiFaults faults;
  faults.install_ppi = EFI_OUT_OF_RESOURCES;
  sim::PeiBoot failing(*machine_, BOOT_WITH_FULL_CONFIGURATION, faults);
  EXPECT_EQ(failing.RunEntry(TrustedBootPeiEntry), EFI_OUT_OF_RESOURCES);
}

}  // namespace
}  // namespace tbtest
