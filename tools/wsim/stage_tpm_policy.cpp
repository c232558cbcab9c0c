// Report of TPM_POLICY_PPI: the record GetPolicy returns, field by field.
#include <cstring>

#include "ppi/tpm_policy.h"
#include "wsim/boot.h"

namespace wsim {

namespace {
struct Field {
  int offset;
  const char *name;
};
const Field kFields[] = {{0, "TrustedBootEnabled"},  {2, "TpmOnWanted"},        {3, "SetupByte441"},
                         {4, "KeepPresenceOpen"},    {5, "MfgTpmOff"},          {9, "SetupByte436"},
                         {10, "SetupByte437"},       {11, "SetupByte438"},      {14, "LockEvenIfStateDiffers"},
                         {18, "PendingPpRequest"},   {19, "PpStageRaw"},        {20, "TcgByte5"},
                         {21, "PpRequestsAllowed"},  {22, "PpStageArmed"},      {23, "PpStageHighBit"},
                         {24, "TcgByte4Bit1"},       {25, "SetupFlag448"},      {27, "SetupFlag449"},
                         {28, "PpVariableMissing"},  {29, "TcgVariableMissing"}, {30, "MfgVariableMissing"},
                         {31, "MfgByte0Set"}};
}  // namespace

Stage TpmPolicyStage() {
  return {"TPM policy",
          [](BootContext &ctx, json &out) {
            if (!ctx.pei) return;
            EFI_GUID guid = TPM_POLICY_PPI_GUID;
            auto *ppi = static_cast<TPM_POLICY_PPI *>(ctx.pei->FindPpi(guid));
            if (!ppi) {
              out["installed"] = false;
              return;
            }
            out["installed"] = true;
            TPM_POLICY_RECORD record;
            out["status"] = StatusName(ppi->GetPolicy(ctx.pei->Services(), &record));
            uint8_t bytes[32];
            std::memcpy(bytes, &record, 32);
            out["bytes"] = HexBytes(bytes, 32);
            for (const Field &f : kFields) out["fields"][f.name] = bytes[f.offset];
          },
          [](const json &r, std::ostream &os) {
            if (!r["installed"].get<bool>()) {
              os << "TPM_POLICY_PPI not installed\n";
              return;
            }
            os << "TPM_POLICY_PPI.GetPolicy returned " << r["status"].get<std::string>() << "\n";
            os << "  record: " << r["bytes"].get<std::string>() << "\n";
            for (const Field &f : kFields) {
              char line[80];
              std::snprintf(line, sizeof line, "  %2d %-24s %3d\n", f.offset, f.name, r["fields"][f.name].get<int>());
              os << line;
            }
          }};
}

}  // namespace wsim
