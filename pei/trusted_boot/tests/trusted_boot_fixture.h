// A simulated workstation for TrustedBootPei's tests: variables for the policy, the CMOS stage
// register, the flash part and the TPM. Boot() starts a PEI boot with TpmPolicyPei's and
// TrustedBootPei's entries run, the TPM services installed and the firmware-region HOB published.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "guid/variables.h"
#include "hw/cmos.h"
#include "sim/devices/cmos.h"
#include "sim/devices/firmware_flash.h"
#include "sim/platform/services/firmware_regions.h"
#include "sim/foundation/pei/pei_foundation.h"
#include "sim/devices/tpm12.h"
#include "tcg_pei_lib.h"
#include "tpm_policy.h"
#include "trusted_boot.h"

namespace tbtest {

using Bytes = std::vector<uint8_t>;

inline const EFI_GUID kEventLogGuid = TCG_EVENT_LOG_HOB_GUID;
inline const EFI_GUID kPpResultGuid = PP_RESULT_HOB_GUID;
inline const EFI_GUID kRegionGuid = FIRMWARE_REGION_HOB_GUID;
inline const EFI_GUID kTrustedBootGuid = TRUSTED_BOOT_PPI_GUID;

// The policy inputs: "TCG" bytes 0-2 (enabled when byte 0 is 0, TPM wanted when byte 1 is 1,
// requests allowed when byte 2 is nonzero), the pending request and the CMOS stage register.
struct Policy {
  uint8_t tcg0 = 0, tcg1 = 1, tcg2 = 1;
  uint8_t request = 0;
  uint8_t cmos = 0;
};

inline void ApplyPolicy(sim::Machine &machine, const Policy &p) {
  const EFI_GUID tcg = TCG_VARIABLE_GUID, pp = PP_VARIABLE_GUID;
  machine.variables.Set(u"TCG", tcg, 7, {p.tcg0, p.tcg1, p.tcg2, 0, 0, 0});
  machine.variables.Set(u"ZELTCGPPIVAR", pp, 7, {p.request, 0, 0, 0, 0});
  machine.cmos().Store(hw::kCmosPpStageRegister, p.cmos);
}

// Answers every command with TPM_SUCCESS without reaching the TPM: the command sequence is then
// the module's alone, whatever state the TPM is in.
inline void AcceptEverything(sim::Tpm12 &tpm) {
  tpm.faults.responder = [](const Bytes &) -> std::optional<Bytes> { return Bytes{0, 0xC4, 0, 0, 0, 10, 0, 0, 0, 0}; };
}

struct BootOptions {
  EFI_BOOT_MODE mode = BOOT_WITH_FULL_CONFIGURATION;
  sim::PeiFaults pei_faults;
  bool policy_module = true;
  std::optional<FIRMWARE_REGION_HOB_DATA> regions = sim::DefaultFirmwareRegions();
};

// One PEI boot of a machine, set up as the platform does before calling RunTrustedBoot.
inline std::unique_ptr<sim::PeiBoot> StartBoot(sim::Machine &machine, sim::Tpm12 *tpm, const BootOptions &o = {}) {
  auto boot = std::make_unique<sim::PeiBoot>(machine, o.mode, o.pei_faults);
  if (tpm) tpm->InstallPpis(*boot);
  if (o.policy_module) EXPECT_EQ(boot->RunEntry(TpmPolicyPeiEntry), EFI_SUCCESS);
  EXPECT_EQ(boot->RunEntry(TrustedBootPeiEntry), EFI_SUCCESS);
  if (o.regions) EXPECT_EQ(sim::PublishFirmwareRegions(*boot, *o.regions), EFI_SUCCESS);
  if (tpm) tpm->ClearLogs();
  machine.trace.Clear();
  return boot;
}

// What a call of RunTrustedBoot did.
struct Outcome {
  bool reset = false;
  uint8_t reset_value = 0;
  EFI_STATUS status = EFI_SUCCESS;
};

inline Outcome CallRunTrustedBoot(sim::PeiBoot &boot) {
  auto *ppi = static_cast<TRUSTED_BOOT_PPI *>(boot.FindPpi(kTrustedBootGuid));
  EXPECT_NE(ppi, nullptr);
  Outcome out;
  try {
    out.status = ppi->RunTrustedBoot(boot.Services());
  } catch (const sim::MachineReset &r) {
    out.reset = true;
    out.reset_value = r.value;
  }
  return out;
}

// The module's commands as "name(params)" strings.
inline std::vector<std::string> CommandNames(const sim::Tpm12 &tpm) {
  std::vector<std::string> out;
  for (const auto &c : tpm.commands) out.push_back(c.name + (c.params.empty() ? "" : "(" + c.params + ")"));
  return out;
}

inline std::optional<PP_RESULT_HOB_DATA> PpResult(const sim::PeiBoot &boot) {
  auto hobs = boot.GuidHobs(kPpResultGuid);
  if (hobs.empty()) return std::nullopt;
  EXPECT_EQ(hobs.size(), 1u);
  PP_RESULT_HOB_DATA d;
  std::memcpy(&d, hobs[0].data(), sizeof d);
  return d;
}

inline std::optional<TCG_EVENT_LOG_HOB_DATA> EventLog(const sim::PeiBoot &boot) {
  auto hobs = boot.GuidHobs(kEventLogGuid);
  if (hobs.empty()) return std::nullopt;
  EXPECT_EQ(hobs.size(), 1u);
  TCG_EVENT_LOG_HOB_DATA d;
  std::memcpy(&d, hobs[0].data(), sizeof d);
  return d;
}

// Suites that share one machine and one powered TPM for the whole program (starting libtpms is
// slow under emulation); each test gets fresh variables, CMOS, faults and logs. Tests that need
// the TPM's real answers bring its state where they need it themselves.
class SharedMachineTest : public ::testing::Test {
 protected:
  static sim::Machine &Shared() {
    static std::unique_ptr<sim::Machine> machine = [] {
      auto m = std::make_unique<sim::Machine>();
      m->Add<sim::Tpm12>();
      sim::AddFirmwareFlash(*m);
      return m;
    }();
    return *machine;
  }
  SharedMachineTest() : machine_(&Shared()), tpm_(Shared().Find<sim::Tpm12>()) {}
  void SetUp() override {
    ASSERT_EQ(tpm_->PowerOn(), TPM_SUCCESS);
    machine_->cmos().LoadBank({});
    machine_->trace.Clear();
    tpm_->faults = {};
    tpm_->readings = {};
    tpm_->ClearLogs();
  }
  void TearDown() override {
    boot_.reset();
    tpm_->readings = {};
  }
  void Boot(const Policy &p, const BootOptions &o = {}) {
    boot_.reset();
    ApplyPolicy(*machine_, p);
    boot_ = StartBoot(*machine_, tpm_, o);
  }

  sim::Machine *machine_;
  sim::Tpm12 *tpm_;
  std::unique_ptr<sim::PeiBoot> boot_;
};

}  // namespace tbtest
