// Fuzzes TpmPolicyPei's GetPolicy with "TCG", "OstraMfgData", "Setup" and "ZELTCGPPIVAR" of fuzzed
// sizes and contents and a fuzzed CMOS stage register. The same variables must give the same record
// whatever the stack held before the call.
#include <cstring>

#include "fuzz/fuzz_support.h"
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

// Sizes a little past what the module asks for, so that too-large variables occur too.
constexpr size_t kTcgMax = 8, kMfgMax = 9, kSetupMax = 508, kPpMax = 7;

TPM_POLICY_RECORD PolicyAfterStackFill(sim::PeiBoot &boot, uint8_t fill, EFI_STATUS *status) {
  TPM_POLICY_RECORD record;
  std::memset(&record, 0xEE, sizeof record);
  fuzz::FillStack(fill);
  *status = GetPolicy(boot.Services(), &record);
  return record;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzedDataProvider in(data, size);
  sim::Machine machine;
  machine.cmos().Store(hw::kCmosPpStageRegister, in.ConsumeIntegral<uint8_t>());
  fuzz::FuzzVariable(in, machine, u"TCG", kTcgGuid, kTcgMax);
  fuzz::FuzzVariable(in, machine, u"OstraMfgData", kMfgGuid, kMfgMax);
  fuzz::FuzzVariable(in, machine, u"ZELTCGPPIVAR", kPpGuid, kPpMax);
  fuzz::FuzzVariable(in, machine, u"Setup", kSetupGuid, kSetupMax);
  sim::PeiBoot boot(machine, BOOT_WITH_FULL_CONFIGURATION, {}, fuzz::kHobCapacity);

  EFI_STATUS first_status, second_status;
  TPM_POLICY_RECORD first = PolicyAfterStackFill(boot, 0x00, &first_status);
  TPM_POLICY_RECORD second = PolicyAfterStackFill(boot, 0xFF, &second_status);
  if (first_status != EFI_SUCCESS || second_status != EFI_SUCCESS) fuzz::Fail("GetPolicy failed");
  if (std::memcmp(&first, &second, sizeof first) != 0) fuzz::Fail("the record depends on earlier stack contents");
  return 0;
}
