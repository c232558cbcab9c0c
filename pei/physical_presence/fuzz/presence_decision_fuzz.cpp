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
#include "ppi/tcg_service.h"
#include "sim/devices/firmware_flash.h"
#include "sim/foundation/pei/pei_foundation.h"
#include "sim/platform/callers/tcg_platform_caller.h"
#include "tpm_policy.h"

namespace {

const EFI_GUID kTcgServiceGuid = TCG_SERVICE_PPI_GUID;
TCG_SERVICE_HASH_LOG_EXTEND_EVENT mPlatformHash = nullptr;

// The platform's HashLogExtendEvent over at most the first page of what it is asked to hash: the
// module measures 9 MiB of flash, which took most of an input's time, and sees only the service's
// status and event whatever the digest.
EFI_STATUS EFIAPI HashFirstPage(TCG_SERVICE_PPI *This, CONST EFI_PEI_SERVICES **PeiServices, VOID *HashData,
                                UINT32 HashDataLen, TCG_PCR_EVENT *NewEvent, UINT32 *EventNumber) {
  constexpr UINT32 kPage = 4096;
  return mPlatformHash(This, PeiServices, HashData, HashDataLen < kPage ? HashDataLen : kPage, NewEvent,
                       EventNumber);
}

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

  {
    sim::PeiBoot boot(machine, mode, {}, fuzz::InputHobArena());
    tpm.InstallPpis(boot);
    if (auto *service = static_cast<TCG_SERVICE_PPI *>(boot.FindPpi(kTcgServiceGuid))) {
      if (service->HashLogExtendEvent != HashFirstPage) mPlatformHash = service->HashLogExtendEvent;
      service->HashLogExtendEvent = HashFirstPage;
    }
    fuzz::AnswerWithFuzz(tpm, in);
    if (policy_module) boot.RunEntry(TpmPolicyPeiEntry);
    boot.RunEntry(PhysicalPresencePeiEntry);
    sim::TcgPlatformCaller caller(boot, {});
    caller.Run();
    ShouldLockPresence(boot.Services());
  }
  tpm.faults = {};
  tpm.vendor_id = sim::Tpm12::kDefaultVendorId;
  fuzz::ReleaseInput(machine);
  return 0;
}
