// Fuzzes PhysicalPresencePei's decision and its TPM exchanges: the policy variables, "ZELTCGPPIVAR",
// "TcgINTPPI" and "MonotonicCounter" of fuzzed sizes and contents, the TPM part, and a TPM that
// answers every command with fuzz bytes; the platform then calls the three TCG_PLATFORM_PPI
// services and ShouldLockPresence is asked again.
#include <memory>

#include "fuzz/fuzz_support.h"
#include "guid/variables.h"
#include "hw/cmos.h"
#include "hw/tis.h"
#include "physical_presence.h"
#include "sim/devices/firmware_flash.h"
#include "sim/foundation/pei/pei_foundation.h"
#include "sim/platform/tcg_platform_caller.h"
#include "tpm_policy.h"

namespace {

const EFI_GUID kTcgGuid = TCG_VARIABLE_GUID;
const EFI_GUID kMfgGuid = MFG_DATA_VARIABLE_GUID;
const EFI_GUID kSetupGuid = SETUP_VARIABLE_GUID;
const EFI_GUID kPpGuid = PP_VARIABLE_GUID;
const EFI_GUID kGlobalGuid = EFI_GLOBAL_VARIABLE_GUID;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzedDataProvider in(data, size);
  sim::Machine &machine = fuzz::NextInputMachine(in);
  sim::Tpm12 &tpm = *machine.Find<sim::Tpm12>();
  fuzz::FuzzVariable(in, machine, u"TCG", kTcgGuid, 8);
  fuzz::FuzzVariable(in, machine, u"OstraMfgData", kMfgGuid, 9);
  fuzz::FuzzVariable(in, machine, u"Setup", kSetupGuid, 508);
  fuzz::FuzzVariable(in, machine, u"ZELTCGPPIVAR", kPpGuid, 7);
  fuzz::FuzzVariable(in, machine, u"TcgINTPPI", kGlobalGuid, 6);
  fuzz::FuzzVariable(in, machine, u"MonotonicCounter", kGlobalGuid, 6);
  const uint16_t parts[] = {sim::Tpm12::kDefaultVendorId, hw::kTpmVendorStatePart, hw::kTpmSelfTestPart};
  tpm.vendor_id = parts[in.ConsumeIntegralInRange<size_t>(0, 2)];
  const EFI_BOOT_MODE modes[] = {BOOT_WITH_FULL_CONFIGURATION, BOOT_ON_S3_RESUME, BOOT_IN_RECOVERY_MODE};
  const EFI_BOOT_MODE mode = modes[in.ConsumeIntegralInRange<size_t>(0, 2)];
  const bool policy_module = in.ConsumeBool();

  sim::PeiBoot boot(machine, mode, {}, fuzz::kHobCapacity);
  tpm.InstallPpis(boot);
  fuzz::AnswerWithFuzz(tpm, in);
  if (policy_module) boot.RunEntry(TpmPolicyPeiEntry);
  boot.RunEntry(PhysicalPresencePeiEntry);
  sim::TcgPlatformCaller caller(boot, {});
  caller.Run();
  ShouldLockPresence(boot.Services());
  tpm.faults = {};
  tpm.vendor_id = sim::Tpm12::kDefaultVendorId;
  return 0;
}
