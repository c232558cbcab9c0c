// Request 22 (enable + activate + clear + enable + activate) carried out over four boots against
// the TPM 1.2 of libtpms, with every boot a real reset and power cycle of the TPM, and the TPM's
// permanent flags read after each boot.
#include "trusted_boot_fixture.h"

namespace tbtest {
namespace {

struct AfterBoot {
  bool reset;
  uint8_t stage;
  std::vector<std::string> commands;  // after the two presence commands
  bool disable, deactivated;
};

TEST(Request22, FourBootsAgainstLibtpms) {
  sim::Machine machine;
  auto &tpm = machine.Add<sim::Tpm12>();
  sim::AddFirmwareFlash(machine);
  // The TPM leaves the factory disabled and deactivated, as shipped chips do.
  ASSERT_EQ(tpm.SetupWithPresence({sim::Tpm12::Command(TPM_ORD_PhysicalSetDeactivated, {1}),
                                   sim::Tpm12::Command(TPM_ORD_PhysicalDisable)}),
            TPM_SUCCESS);
  auto shipped = tpm.ReadPermanentFlags();
  ASSERT_TRUE(shipped.disable);
  ASSERT_TRUE(shipped.deactivated);
  machine.Reset();
  ApplyPolicy(machine, {.request = 22, .cmos = 1});

  const std::vector<AfterBoot> want = {
      {true, 2, {"TPM_ORD_PhysicalEnable", "TPM_ORD_PhysicalSetDeactivated(FALSE)"}, false, false},
      // The clear disables and deactivates the TPM, as TPM 1.2 defines it.
      {true, 3, {"TPM_ORD_ForceClear"}, true, true},
      {true, 0, {"TPM_ORD_PhysicalEnable", "TPM_ORD_PhysicalSetDeactivated(FALSE)"}, false, false},
      {false, 0, {}, false, false},
  };
  for (size_t n = 0; n < want.size(); n++) {
    SCOPED_TRACE("boot " + std::to_string(n + 1));
    auto boot = StartBoot(machine, &tpm);
    ASSERT_TRUE(tpm.powered());
    Outcome out = CallRunTrustedBoot(*boot);
    EXPECT_EQ(out.reset, want[n].reset);
    EXPECT_EQ(machine.cmos().Inspect(hw::kCmosPpStageRegister), want[n].stage);
    auto names = CommandNames(tpm);
    if (want[n].reset) {
      ASSERT_GE(names.size(), 2u);
      EXPECT_EQ(std::vector<std::string>(names.begin() + 2, names.end()), want[n].commands);
      for (const auto &c : tpm.commands) EXPECT_EQ(c.return_code, TPM_SUCCESS) << c.name;
      EXPECT_EQ(PpResult(*boot)->Result, 0);
    } else {
      EXPECT_EQ(out.status, EFI_SUCCESS);
      auto log = EventLog(*boot);
      ASSERT_TRUE(log);
      EXPECT_EQ(log->EventCount, 3u);
      EXPECT_EQ(log->UsedSize, 112u);
    }
    auto flags = tpm.ReadPermanentFlags();
    ASSERT_EQ(flags.return_code, TPM_SUCCESS);
    EXPECT_EQ(flags.disable, want[n].disable);
    EXPECT_EQ(flags.deactivated, want[n].deactivated);
    boot.reset();
    if (out.reset) {
      machine.Reset();
      EXPECT_FALSE(tpm.powered());
    }
  }
}

}  // namespace
}  // namespace tbtest
