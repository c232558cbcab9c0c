// A warm reset and a power cycle keep the machine's persistent state and lose the rest, the TPM's
// volatile state included: the next power-on sends TPM_Startup again and the PCRs start from zero.
#include <gtest/gtest.h>

#include "efi/pei.h"
#include "sim/core/machine.h"
#include "sim/devices/cmos.h"
#include "sim/devices/tpm12.h"

namespace {

// A fixed vendor GUID for the test variables; its value only has to match between Set and Find.
constexpr EFI_GUID kVendor = {0x12345678, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};

// Counts OnReset calls and does not override OnPowerCycle, so it shows what a device receives on a
// power cycle when it does not tell the two restarts apart.
struct CountingDevice : sim::Device {
  void Attach(sim::Bus &) override {}
  void OnReset() override { resets++; }
  unsigned resets = 0;
};

// Overrides OnPowerCycle, so a power cycle reaches it there and not through OnReset.
struct PowerAwareDevice : CountingDevice {
  void OnPowerCycle() override { power_cycles++; }
  unsigned power_cycles = 0;
};

// Parameterised by restart kind, so each test runs once for a warm reset and once for a power
// cycle.
class Restart : public testing::TestWithParam<sim::RestartKind> {};

TEST_P(Restart, KeepsPersistentStateAndLosesTheRest) {
  sim::Machine machine;
  // Only the non-volatile variable is expected to survive the restart; the boot-service-only one
  // below is expected to be gone.
  machine.variables.Set(u"Kept", kVendor, EFI_VARIABLE_NON_VOLATILE, {1});
  machine.variables.Set(u"Gone", kVendor, EFI_VARIABLE_BOOTSERVICE_ACCESS, {2});
  machine.cmos().Store(0x6F, 0x02);
  // Flash is filled with 0xFF and RAM with 0, so after the restart RAM's first byte is back to 0
  // while flash keeps the 0x11 written below.
  auto &flash = machine.AddMemory(0xFF000000, 16, 0xFF);
  auto &ram = machine.AddRam(0x1000, 16, 0);
  flash[0] = 0x11;
  ram[0] = 0x22;
  auto &counting = machine.Add<CountingDevice>();
  auto &aware = machine.Add<PowerAwareDevice>();

  machine.Restart(GetParam());

  const bool power_cycle = GetParam() == sim::RestartKind::kPowerCycle;
  EXPECT_NE(machine.variables.Find(u"Kept", kVendor), nullptr);
  EXPECT_EQ(machine.variables.Find(u"Gone", kVendor), nullptr);
  EXPECT_EQ(machine.cmos().Inspect(0x6F), 0x02) << "CMOS is battery-backed";
  EXPECT_EQ(flash[0], 0x11);
  EXPECT_EQ(ram[0], 0x00);
  EXPECT_EQ(counting.resets, 1u) << "a device that does not tell them apart is reset either way";
  EXPECT_EQ(aware.resets, power_cycle ? 0u : 1u);
  EXPECT_EQ(aware.power_cycles, power_cycle ? 1u : 0u);
  // The machine counts restarts the same way the power-aware device does.
  EXPECT_EQ(machine.resets, power_cycle ? 0u : 1u);
  EXPECT_EQ(machine.power_cycles, power_cycle ? 1u : 0u);
}

TEST_P(Restart, StartsTheTpmAgainWithItsPermanentStateOnly) {
  sim::Machine machine;
  auto &tpm = machine.Add<sim::Tpm12>();
  ASSERT_EQ(tpm.PowerOn(), TPM_SUCCESS);
  std::vector<uint8_t> extend(4 + SHA1_DIGEST_SIZE, 0x5A);
  // The first four bytes hold the PCR index in big-endian order (0, 0, 0, 10 selects PCR 10); the
  // other 20 bytes of 0x5A are the digest extended into it.
  extend[0] = extend[1] = extend[2] = 0, extend[3] = 10;  // PCR 10
  ASSERT_EQ(sim::Tpm12::ReturnCode(tpm.Execute(sim::Tpm12::Command(TPM_ORD_Extend, extend))), TPM_SUCCESS);
  // Checks that the PCR is non-zero before the restart, so the zero check afterwards shows the
  // restart cleared it.
  ASSERT_NE(tpm.ReadPcr(10), (std::array<uint8_t, SHA1_DIGEST_SIZE>{}));
  // Setting the deactivated flag under physical presence changes permanent state, which is checked
  // again after the restart.
  ASSERT_EQ(tpm.SetupWithPresence({sim::Tpm12::Command(TPM_ORD_PhysicalSetDeactivated, {1})}), TPM_SUCCESS);

  machine.Restart(GetParam());
  EXPECT_FALSE(tpm.powered());
  EXPECT_TRUE(tpm.commands.empty()) << "the boot before's commands are gone";
  EXPECT_EQ(tpm.PowerOn(), TPM_SUCCESS);
  // After power-on, TPM_Startup is expected to be the only command sent.
  ASSERT_EQ(tpm.commands.size(), 1u);
  EXPECT_EQ(tpm.commands[0].ordinal, TPM_ORD_Startup);
  EXPECT_EQ(tpm.ReadPcr(10), (std::array<uint8_t, SHA1_DIGEST_SIZE>{})) << "PCRs are volatile";
  EXPECT_TRUE(tpm.ReadPermanentFlags().deactivated) << "permanent flags survive";
}

INSTANTIATE_TEST_SUITE_P(WarmResetAndPowerCycle, Restart,
                         testing::Values(sim::RestartKind::kWarmReset, sim::RestartKind::kPowerCycle));

}  // namespace
