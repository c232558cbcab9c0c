// TPM_POLICY_PPI as a platform consumer outside this system reads it once per boot
// (sim/platform/callers/tpm_policy_reader): the record GetPolicy returned, field by field, and what
// GetPolicy read to fill it (variables and the CMOS stage register).
#include <cstddef>
#include <cstring>

#include "ppi/tpm_policy.h"
#include "sim/platform/callers/tpm_policy_reader.h"
#include "wsim/boot.h"

namespace wsim {

namespace {

// One byte of TPM_POLICY_RECORD: where it sits and the member name it is printed under.
struct Field {
  size_t offset;
  const char *name;
};

// offsetof gives the member's byte offset, and #f turns the member name into its own label, so the
// label and the offset cannot drift apart.
#define FIELD(f) \
  { offsetof(TPM_POLICY_RECORD, f), #f }
// The table order is the print order. Each entry reads a single byte at its offset, so a wider
// member would show only its first byte.
const Field kFields[] = {FIELD(TrustedBootEnabled), FIELD(TpmOnWanted),        FIELD(SetupByte441),
                         FIELD(KeepPresenceOpen),   FIELD(MfgTpmOff),          FIELD(SetupByte436),
                         FIELD(SetupByte437),       FIELD(SetupByte438),       FIELD(LockEvenIfStateDiffers),
                         FIELD(PendingPpRequest),   FIELD(PpStageRaw),         FIELD(TcgByte5),
                         FIELD(PpRequestsAllowed),  FIELD(PpStageArmed),       FIELD(PpStageHighBit),
                         FIELD(TcgByte4Bit1),       FIELD(SetupFlag448),       FIELD(SetupFlag449),
                         FIELD(PpVariableMissing),  FIELD(TcgVariableMissing), FIELD(MfgVariableMissing),
                         FIELD(MfgByte0Set)};
#undef FIELD

struct TpmPolicyRecord {
  bool installed = false;  // TPM_POLICY_PPI was found
  std::vector<CallRecord> calls;
  // A raw copy of the record GetPolicy filled. It stays all zero when the PPI was not found.
  uint8_t bytes[sizeof(TPM_POLICY_RECORD)] = {};
};

void to_json(json &j, const TpmPolicyRecord &r) {
  j = {{"installed", r.installed},
       {"status", nullptr},
       {"bytes", nullptr},
       {"fields", json::array()},
       {"call", nullptr}};
  // When the PPI was not found or no call was recorded, status, bytes and call stay null and
  // fields stays empty. Otherwise only the first recorded call is reported.
  if (!r.installed || r.calls.empty()) return;
  j["status"] = StatusName(r.calls[0].call.status);
  j["bytes"] = HexBytes(r.bytes, sizeof r.bytes);
  for (const Field &f : kFields)
    j["fields"].push_back({{"offset", f.offset}, {"name", f.name}, {"value", r.bytes[f.offset]}});
  j["call"] = r.calls[0];
}

void Run(BootContext &ctx, TpmPolicyRecord &r) {
  if (!ctx.pei) return;
  // Each call that ReadTpmPolicy makes through the recorder lands in r.calls.
  CallRecorder recorder(ctx, r.calls);
  const auto reading = sim::ReadTpmPolicy(*ctx.pei, &recorder);
  r.installed = reading.has_value();
  // sizeof r.bytes equals sizeof(TPM_POLICY_RECORD), so the whole record is copied and nothing
  // more.
  if (reading) std::memcpy(r.bytes, &reading->record, sizeof r.bytes);
}

void Print(const json &r, std::ostream &os) {
  if (!r["installed"].get<bool>()) {
    os << Paint(Tone::kWarning, "TPM_POLICY_PPI not installed") << "\n";
    return;
  }
  os << "TPM_POLICY_PPI.GetPolicy returned " << r["status"].get<std::string>() << "\n";
  os << "  record: " << r["bytes"].get<std::string>() << "\n";
  for (const auto &f : r["fields"]) {
    char line[80];
    // Offset right-aligned in two columns, name padded to 24 characters, value in three.
    std::snprintf(line, sizeof line, "  %2zu %-24s %3d\n", f["offset"].get<size_t>(),
                  f["name"].get<std::string>().c_str(), f["value"].get<int>());
    os << line;
  }
  os << "  what GetPolicy read, called once by the platform's policy reader:\n";
  // The reads come from the "effects" of the single call that to_json kept.
  PrintReads(r["call"]["effects"], os, "    ");
}

}  // namespace

Stage TpmPolicyStage() { return RecordedStage<TpmPolicyRecord>("TPM policy", Run, Print); }

}  // namespace wsim
