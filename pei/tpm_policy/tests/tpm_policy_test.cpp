// TpmPolicyPei: the policy record for each combination of variables and CMOS, the entry's install,
// and the failure paths.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <optional>
#include <vector>

#include "guid/variables.h"
#include "hw/cmos.h"
#include "sim/devices/cmos.h"
#include "sim/foundation/pei/pei_foundation.h"
#include "tpm_policy.h"

namespace {

const EFI_GUID kMfgGuid = MFG_DATA_VARIABLE_GUID;
const EFI_GUID kSetupGuid = SETUP_VARIABLE_GUID;
const EFI_GUID kPpGuid = PP_VARIABLE_GUID;
const EFI_GUID kTcgGuid = TCG_VARIABLE_GUID;
const EFI_GUID kPolicyGuid = TPM_POLICY_PPI_GUID;

// A variable given as its bytes; sizes above what the module asks make it unreadable.
using Bytes = std::optional<std::vector<uint8_t>>;

std::vector<uint8_t> Setup(std::initializer_list<std::pair<int, uint8_t>> bytes, size_t size = 505) {
  std::vector<uint8_t> v(size, 0);
  for (auto [at, value] : bytes) v[at] = value;
  return v;
}

struct PolicyCase {
  const char *name;
  Bytes mfg, setup, pp, tcg;
  uint8_t cmos;
  std::array<uint8_t, 32> expected;
};

std::array<uint8_t, 32> Rec(std::initializer_list<std::pair<int, uint8_t>> bytes) {
  std::array<uint8_t, 32> r{};
  for (auto [at, value] : bytes) r[at] = value;
  return r;
}

class TpmPolicyTest : public ::testing::TestWithParam<PolicyCase> {
 protected:
  void Store(const char16_t *name, const EFI_GUID &guid, const Bytes &bytes) {
    if (bytes) machine_.variables.Set(name, guid, EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS, *bytes);
  }
  sim::Machine machine_;
};

TEST_P(TpmPolicyTest, BuildsRecord) {
  const PolicyCase &c = GetParam();
  Store(u"OstraMfgData", kMfgGuid, c.mfg);
  Store(u"Setup", kSetupGuid, c.setup);
  Store(u"ZELTCGPPIVAR", kPpGuid, c.pp);
  Store(u"TCG", kTcgGuid, c.tcg);
  machine_.cmos().Store(hw::kCmosPpStageRegister, c.cmos);
  sim::PeiBoot boot(machine_);

  TPM_POLICY_RECORD record;
  std::memset(&record, 0xEE, sizeof record);
  ASSERT_EQ(GetPolicy(boot.Services(), &record), EFI_SUCCESS);
  std::array<uint8_t, 32> got;
  std::memcpy(got.data(), &record, 32);
  for (int i = 0; i < 32; i++) EXPECT_EQ(got[i], c.expected[i]) << "byte " << i;
}

const std::vector<uint8_t> kTcgOn = {0, 1, 1, 0, 0x02, 0x77};

INSTANTIATE_TEST_SUITE_P(
    Cases, TpmPolicyTest,
    ::testing::Values(
        PolicyCase{"NoVariables", {}, {}, {}, {}, 0x00, Rec({{28, 1}, {29, 1}, {30, 1}, {31, 1}})},
        PolicyCase{"NoVariablesCmos81", {}, {}, {}, {}, 0x81,
                   Rec({{19, 0x81}, {22, 1}, {23, 1}, {28, 1}, {29, 1}, {30, 1}, {31, 1}})},
        PolicyCase{"NoVariablesCmos80", {}, {}, {}, {}, 0x80,
                   Rec({{19, 0x80}, {23, 1}, {28, 1}, {29, 1}, {30, 1}, {31, 1}})},
        // Setup and TCG unreadable: not enabled although the manufacturing data says so.
        PolicyCase{"MfgOnlySaysOn", std::vector<uint8_t>{1, 1, 0, 0, 0, 0, 0}, {}, {}, {}, 0,
                   Rec({{2, 1}, {28, 1}, {29, 1}, {31, 1}})},
        // Setup present, TCG absent: byte 0 is the manufacturing byte 1 as stored.
        PolicyCase{"MfgByte1Two", std::vector<uint8_t>{0, 2, 0, 0, 0, 0, 0}, Setup({}), {}, {}, 0,
                   Rec({{0, 2}, {2, 1}, {28, 1}, {29, 1}})},
        // Setup present, manufacturing data missing: the default of byte 0 is 1.
        PolicyCase{"SetupOnlyDefaultsOn", {}, Setup({{436, 9}, {437, 8}, {438, 7}, {441, 6}, {448, 5}, {449, 0}}), {},
                   {}, 0, Rec({{0, 1}, {3, 6}, {9, 9}, {10, 8}, {11, 7}, {25, 1}, {28, 1}, {29, 1}, {30, 1}, {31, 1}})},
        // TCG byte 0 = 0 and byte 1 = 1 wins over Setup and manufacturing data.
        PolicyCase{"TcgOverrides", std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0}, {}, std::vector<uint8_t>{22, 0, 0, 0, 0},
                   kTcgOn, 0x01,
                   Rec({{0, 1}, {2, 1}, {5, 1}, {18, 22}, {19, 1}, {20, 0x77}, {21, 1}, {22, 1}, {24, 1}})},
        // Only the value 1 in TCG byte 1 means "TPM on".
        PolicyCase{"TcgByte1Two", std::vector<uint8_t>{1, 1, 0, 0, 0, 0, 0}, Setup({}), {},
                   std::vector<uint8_t>{1, 2, 0, 0, 0xFD, 0}, 0, Rec({{0, 0}, {2, 0}, {28, 1}, {31, 1}})},
        // A variable larger than the size asked is unreadable.
        PolicyCase{"OversizedPpVariable", {}, {}, std::vector<uint8_t>{5, 0, 0, 0, 0, 0}, {}, 0,
                   Rec({{28, 1}, {29, 1}, {30, 1}, {31, 1}})},
        PolicyCase{"OversizedSetup", std::vector<uint8_t>{1, 1, 0, 0, 0, 0, 0}, Setup({{441, 3}}, 506), {}, {}, 0,
                   Rec({{2, 1}, {28, 1}, {29, 1}, {31, 1}})},
        // A smaller variable is unreadable too: its missing bytes have no value to copy.
        PolicyCase{"ShortPpVariable", {}, {}, std::vector<uint8_t>{7}, {}, 0, Rec({{28, 1}, {29, 1}, {30, 1}, {31, 1}})}),
    [](const ::testing::TestParamInfo<PolicyCase> &info) { return info.param.name; });

TEST(TpmPolicy, MissingVariablePpiLeavesRecordZero) {
  sim::Machine machine;
  sim::PeiFaults faults;
  faults.no_variable_ppi = true;
  sim::PeiBoot boot(machine, BOOT_WITH_FULL_CONFIGURATION, faults);
  TPM_POLICY_RECORD record;
  std::memset(&record, 0xEE, sizeof record);
  EXPECT_EQ(GetPolicy(boot.Services(), &record), EFI_NOT_FOUND);
  EXPECT_EQ(std::vector<uint8_t>(reinterpret_cast<uint8_t *>(&record), reinterpret_cast<uint8_t *>(&record) + 32),
            std::vector<uint8_t>(32, 0));
}

TEST(TpmPolicy, ReadFailureWithOtherStatusIsUnreadable) {
  sim::Machine machine;
  machine.variables.Set(u"TCG", kTcgGuid, 7, kTcgOn);
  sim::PeiFaults faults;
  faults.variable_read[u"TCG"] = EFI_DEVICE_ERROR;
  sim::PeiBoot boot(machine, BOOT_WITH_FULL_CONFIGURATION, faults);
  TPM_POLICY_RECORD record;
  ASSERT_EQ(GetPolicy(boot.Services(), &record), EFI_SUCCESS);
  EXPECT_EQ(record.TcgVariableMissing, 1);
  EXPECT_EQ(record.TrustedBootEnabled, 0);
}

TEST(TpmPolicy, EachCallReadsCmosAgain) {
  sim::Machine machine;
  sim::PeiBoot boot(machine);
  TPM_POLICY_RECORD first, second;
  machine.cmos().Store(hw::kCmosPpStageRegister, 0x02);
  ASSERT_EQ(GetPolicy(boot.Services(), &first), EFI_SUCCESS);
  machine.cmos().Store(hw::kCmosPpStageRegister, 0x00);
  ASSERT_EQ(GetPolicy(boot.Services(), &second), EFI_SUCCESS);
  EXPECT_EQ(first.PpStageRaw, 2);
  EXPECT_EQ(first.PpStageArmed, 1);
  EXPECT_EQ(second.PpStageRaw, 0);
  EXPECT_EQ(second.PpStageArmed, 0);
}

TEST(TpmPolicy, EntryInstallsThePpiWithOneTerminatingDescriptor) {
  sim::Machine machine;
  sim::PeiBoot boot(machine);
  ASSERT_EQ(boot.RunEntry(TpmPolicyPeiEntry), EFI_SUCCESS);
  ASSERT_TRUE(boot.HasPpi(kPolicyGuid));
  const auto &installed = boot.Ppis().back();
  EXPECT_EQ(installed.descriptor->Flags, 0x80000010u);
  auto *ppi = static_cast<TPM_POLICY_PPI *>(boot.FindPpi(kPolicyGuid));
  EXPECT_EQ(ppi->Revision, 1u);
  EXPECT_EQ(ppi->GetPolicy, &GetPolicy);
}

TEST(TpmPolicy, EntryReturnsInstallFailure) {
  sim::Machine machine;
  sim::PeiFaults faults;
  faults.install_ppi = EFI_OUT_OF_RESOURCES;
  sim::PeiBoot boot(machine, BOOT_WITH_FULL_CONFIGURATION, faults);
  EXPECT_EQ(boot.RunEntry(TpmPolicyPeiEntry), EFI_OUT_OF_RESOURCES);
}

}  // namespace
