// MeVersionPei: which version PPI each content of "MEMajorVersion" installs, under every reading of
// the read-only variable PPI (a failed read may clear the byte or leave part of a longer variable in
// it: the version stays the default either way).
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "me_version.h"
#include "sim/foundation/pei/pei_foundation.h"

namespace {

const EFI_GUID kVariableGuid = ME_VERSION_VARIABLE_GUID;
const EFI_GUID kVersion7 = ME_MAJOR_VERSION_7_PPI_GUID;
const EFI_GUID kVersion8 = ME_MAJOR_VERSION_8_PPI_GUID;

enum class Installed { kNone, kVersion7, kVersion8 };

struct VersionCase {
  const char *name;
  std::optional<std::vector<uint8_t>> variable;
  bool variable_ppi;
  Installed expected;
};

class MeVersionTest : public ::testing::TestWithParam<std::tuple<VersionCase, sim::NamedVariablePpiReadings>> {};

TEST_P(MeVersionTest, InstallsThePpiOfTheVersionRead) {
  const VersionCase &c = std::get<0>(GetParam());
  sim::Machine machine;
  if (c.variable) machine.variables.Set(ME_VERSION_VARIABLE_NAME, kVariableGuid, 7, *c.variable);
  sim::PeiFaults faults;
  faults.no_variable_ppi = !c.variable_ppi;
  sim::PeiBoot boot(machine, BOOT_WITH_FULL_CONFIGURATION, faults);
  boot.variable_readings = std::get<1>(GetParam()).readings;
  size_t before = boot.Ppis().size();

  EXPECT_EQ(boot.RunEntry(reinterpret_cast<EFI_PEIM_ENTRY_POINT>(MeVersionPeiEntry)), EFI_SUCCESS);

  EXPECT_EQ(boot.HasPpi(kVersion7), c.expected == Installed::kVersion7);
  EXPECT_EQ(boot.HasPpi(kVersion8), c.expected == Installed::kVersion8);
  ASSERT_EQ(boot.Ppis().size() - before, c.expected == Installed::kNone ? 0u : 1u);
  if (c.expected != Installed::kNone) {
    const EFI_PEI_PPI_DESCRIPTOR *d = boot.Ppis().back().descriptor;
    EXPECT_EQ(d->Flags, 0x80000010u);
    EXPECT_EQ(d->Ppi, nullptr);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, MeVersionTest,
    ::testing::Combine(
        ::testing::Values(VersionCase{"Holds7", std::vector<uint8_t>{7}, true, Installed::kVersion7},
                          VersionCase{"Holds8", std::vector<uint8_t>{8}, true, Installed::kVersion8},
                          VersionCase{"Missing", std::nullopt, true, Installed::kVersion8},
                          VersionCase{"Holds0", std::vector<uint8_t>{0}, true, Installed::kNone},
                          VersionCase{"Holds6", std::vector<uint8_t>{6}, true, Installed::kNone},
                          VersionCase{"Holds9", std::vector<uint8_t>{9}, true, Installed::kNone},
                          // The one-byte read does not fit, so the default stays.
                          VersionCase{"TwoBytesFirst7", std::vector<uint8_t>{7, 0}, true, Installed::kVersion8},
                          // Without the variable service no byte is read: as for a missing variable.
                          VersionCase{"NoVariablePpi", std::vector<uint8_t>{7}, false, Installed::kVersion8}),
        ::testing::ValuesIn(sim::AllVariablePpiReadings())),
    [](const auto &info) { return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name; });

TEST(MeVersion, FailedInstallIsIgnored) {
  sim::Machine machine;
  machine.variables.Set(ME_VERSION_VARIABLE_NAME, kVariableGuid, 7, {7});
  sim::PeiFaults faults;
  faults.install_ppi = EFI_OUT_OF_RESOURCES;
  sim::PeiBoot boot(machine, BOOT_WITH_FULL_CONFIGURATION, faults);
  EXPECT_EQ(boot.RunEntry(reinterpret_cast<EFI_PEIM_ENTRY_POINT>(MeVersionPeiEntry)), EFI_SUCCESS);
  EXPECT_FALSE(boot.HasPpi(kVersion7));
}

}  // namespace
