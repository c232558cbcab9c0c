// Fuzzes TrustedBootPei against a TPM that answers every command with fuzz bytes: RunTrustedBoot
// with a fuzzed policy, pending request and stage register, or a physical-presence request carried
// out directly for a fuzzed request and stage.
#include <algorithm>
#include <memory>

#include "fuzz/fuzz_support.h"
#include "guid/variables.h"
#include "hw/cmos.h"
#include "sim/devices/firmware_flash.h"
#include "sim/foundation/pei/pei_foundation.h"
#include "sim/platform/services/firmware_regions.h"
#include "sim/platform/callers/trusted_boot_caller.h"
#include "tcg/tpm12.h"
#include "tpm_policy.h"
#include "trusted_boot.h"

namespace {

const EFI_GUID kTcgGuid = TCG_VARIABLE_GUID;
const EFI_GUID kPpGuid = PP_VARIABLE_GUID;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzedDataProvider in(data, size);
  sim::Machine &machine = fuzz::NextInputMachine(in);
  sim::Tpm12 &tpm = *machine.Find<sim::Tpm12>();
  std::vector<uint8_t> tcg = in.ConsumeBytes<uint8_t>(6), pp = in.ConsumeBytes<uint8_t>(5);
  tcg.resize(6, 0);
  pp.resize(5, 0);
  machine.variables.Set(u"TCG", kTcgGuid, 7, tcg);
  machine.variables.Set(u"ZELTCGPPIVAR", kPpGuid, 7, pp);
  const bool direct = in.ConsumeBool();
  const uint8_t request = in.ConsumeIntegral<uint8_t>();
  const EFI_BOOT_MODE modes[] = {BOOT_WITH_FULL_CONFIGURATION, BOOT_ON_S3_RESUME, BOOT_IN_RECOVERY_MODE};
  const EFI_BOOT_MODE mode = modes[in.ConsumeIntegralInRange<size_t>(0, 2)];

  sim::PeiBoot boot(machine, mode, {}, fuzz::kHobCapacity);
  tpm.InstallPpis(boot);
  fuzz::AnswerWithFuzz(tpm, in);
  boot.RunEntry(TpmPolicyPeiEntry);
  boot.RunEntry(TrustedBootPeiEntry);
  // The regions where the machine has them, but a few KiB each: hashing the real sizes would take
  // most of every run (the hob_list target fuzzes the regions themselves).
  FIRMWARE_REGION_HOB_DATA regions = sim::DefaultFirmwareRegions();
  for (UINT32 *size : {&regions.SizeA, &regions.SizeB, &regions.SizeC}) *size = std::min<UINT32>(*size, 0x1000);
  sim::PublishFirmwareRegions(boot, regions);
  try {
    if (direct) {
      // Success means every command of the stage was answered, with TPM_SUCCESS (the presence
      // commands before them may fail: the TPM then refuses what follows).
      if (ExecutePpRequest(boot.Services(), request) == 0) {
        for (const auto &command : tpm.commands) {
          if (command.ordinal == TSC_ORD_PhysicalPresence) continue;
          if (command.response.size() < TPM_HEADER_SIZE || sim::Tpm12::ReturnCode(command.response) != TPM_SUCCESS) {
            fuzz::Fail("a command the TPM did not answer with success counts as success");
          }
        }
      }
    } else {
      sim::CallRunTrustedBoot(boot);
    }
  } catch (const sim::MachineReset &) {
    // A request carried out ends the boot; the next input starts a new one.
  }
  tpm.faults = {};
  return 0;
}
