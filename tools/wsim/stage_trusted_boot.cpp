// The platform's call of TRUSTED_BOOT_PPI.RunTrustedBoot (sim/platform/callers/trusted_boot_caller) and
// what it did: what it read (variables, the CMOS stage register) and wrote, the TPM commands and
// responses, PP_RESULT_HOB and TCG_EVENT_LOG_HOB decoded, the stage register, the reset, and the
// TPM's permanent flags as the chip reports them after the call.
#include <cstring>

#include "guid/trusted_boot_hobs.h"
#include "hw/cmos.h"
#include "sim/devices/cmos.h"
#include "sim/devices/tpm12.h"
#include "sim/platform/callers/trusted_boot_caller.h"
#include "wsim/boot.h"

namespace wsim {

namespace {

// What one call of RunTrustedBoot left behind. boot_mode and cmos_before are captured before the
// call. cmos_after, flags_after and owner_installed are filled by Finish afterwards.
struct TrustedBootRecord {
  EFI_BOOT_MODE boot_mode = 0;
  uint8_t cmos_before = 0, cmos_after = 0;  // the stage register, as the machine holds it
  std::vector<CallRecord> calls;            // RunTrustedBoot, when TRUSTED_BOOT_PPI was found
  // Set by Finish only when the machine has a TPM. It keeps the chip's return code even when the
  // read failed.
  std::optional<sim::TpmPermanentFlags> flags_after;
  std::optional<bool> owner_installed;  // TPM_CAP_PROP_OWNER, as the chip answered it after the call
};

// Names the two event types this log is expected to carry. Any other type is printed as eight hex
// digits.
std::string EventTypeName(uint32_t type) {
  if (type == EV_POST_CODE) return "EV_POST_CODE";
  if (type == EV_S_CRTM_VERSION) return "EV_S_CRTM_VERSION";
  return sim::Hex(type, 8);
}

// Turns bytes into text, replacing anything outside 0x20..0x7E with '.'. For example, {0x41, 0x00,
// 0x42} becomes "A.B".
std::string Printable(const uint8_t *data, size_t size) {
  std::string s;
  for (size_t i = 0; i < size; i++) s.push_back(data[i] >= 0x20 && data[i] < 0x7F ? static_cast<char>(data[i]) : '.');
  return s;
}

// Decodes every HOB named PP_RESULT_HOB found among the recorded calls' effects, in the order
// HobsNamed returns them.
json PpResultHobs(const std::vector<CallRecord> &calls) {
  json out = json::array();
  for (const auto &data : HobsNamed(calls, "PP_RESULT_HOB")) {
    // Data too short to hold the structure is skipped rather than read past its end.
    if (data.size() < sizeof(PP_RESULT_HOB_DATA)) continue;
    PP_RESULT_HOB_DATA d;
    std::memcpy(&d, data.data(), sizeof d);
    out.push_back({{"request", d.Request},
                   {"result", d.Result},
                   {"result_name", sim::Tpm12::ReturnCodeName(d.Result)},
                   {"bytes", HexBytes(data.data(), sizeof d)}});
  }
  return out;
}

json EventLogHobs(const std::vector<CallRecord> &calls) {
  json out = json::array();
  for (const auto &data : HobsNamed(calls, "TCG_EVENT_LOG_HOB")) {
    if (data.size() < sizeof(TCG_EVENT_LOG_HOB_DATA)) continue;
    TCG_EVENT_LOG_HOB_DATA d;
    std::memcpy(&d, data.data(), sizeof d);
    json l = {
        {"max_size", d.MaxSize}, {"used_size", d.UsedSize}, {"event_count", d.EventCount}, {"events", json::array()}};
    size_t at = 0;
    // Walks the packed events while another header fits inside UsedSize. Requiring UsedSize to be
    // within TCG_EVENT_LOG_AREA_SIZE keeps every read inside the Events array. Example: with
    // header size H, UsedSize of H+10 and one event with EventSize 10, one event is read, at
    // becomes H+10, and the loop ends.
    while (at + TCG_PCR_EVENT_HDR_SIZE <= d.UsedSize && d.UsedSize <= TCG_EVENT_LOG_AREA_SIZE) {
      const uint8_t *p = d.Events + at;
      TCG_PCR_EVENT header;
      std::memcpy(&header, p, TCG_PCR_EVENT_HDR_SIZE);
      // An event whose data would run past UsedSize ends the walk, and that event is left out.
      if (at + TCG_PCR_EVENT_HDR_SIZE + header.EventSize > d.UsedSize) break;
      const uint8_t *event_data = p + TCG_PCR_EVENT_HDR_SIZE;
      l["events"].push_back({{"pcr_index", header.PCRIndex},
                             {"event_type", header.EventType},
                             {"event_type_name", EventTypeName(header.EventType)},
                             {"digest", HexBytes(header.Digest, SHA1_DIGEST_SIZE)},
                             {"event_size", header.EventSize},
                             {"event", HexBytes(event_data, header.EventSize)},
                             {"event_text", Printable(event_data, header.EventSize)}});
      // Events are packed back to back: each next header starts right after the previous event's
      // data.
      at += TCG_PCR_EVENT_HDR_SIZE + header.EventSize;
    }
    out.push_back(l);
  }
  return out;
}

// "installed" means a call was recorded. The fields tied to the call are null without one, while
// both HOB lists are always derived from whatever calls were recorded.
void to_json(json &j, const TrustedBootRecord &r) {
  const bool called = !r.calls.empty();
  j = {{"installed", called},
       {"boot_mode", called ? json(r.boot_mode) : json(nullptr)},
       {"cmos_pp_stage_before", called ? json(r.cmos_before) : json(nullptr)},
       {"call", called ? json(r.calls[0]) : json(nullptr)},
       {"pp_result_hobs", PpResultHobs(r.calls)},
       {"tcg_event_log_hobs", EventLogHobs(r.calls)},
       {"cmos_pp_stage_after", called ? json(r.cmos_after) : json(nullptr)},
       {"tpm_flags_after", nullptr}};
  if (called && r.flags_after) {
    const auto &f = *r.flags_after;
    // Flags are reported only when the read returned TPM_SUCCESS. Otherwise each flag is null, but
    // the return code and its name are kept.
    const bool read = f.return_code == TPM_SUCCESS;
    auto flag = [&](bool v) { return read ? json(v) : json(nullptr); };
    j["tpm_flags_after"] = {{"return_code", f.return_code},
                            {"return_name", sim::Tpm12::ReturnCodeName(f.return_code)},
                            {"disable", flag(f.disable)},
                            {"ownership", flag(f.ownership)},
                            {"deactivated", flag(f.deactivated)},
                            {"physical_presence_lifetime_lock", flag(f.physical_presence_lifetime_lock)},
                            {"physical_presence_cmd_enable", flag(f.physical_presence_cmd_enable)},
                            {"owner_installed", OrNull(r.owner_installed)}};
  }
}

// What the machine holds once the call returned or reset it.
void Finish(BootContext &ctx, TrustedBootRecord &r) {
  // Read back from the machine after the call, whether it returned normally or reset the machine.
  r.cmos_after = ctx.machine.cmos().Inspect(hw::kCmosPpStageRegister);
  if (auto *tpm = ctx.machine.Find<sim::Tpm12>()) {
    r.flags_after = tpm->ReadPermanentFlags();
    r.owner_installed = tpm->ReadOwnerInstalled();
  }
}

void Run(BootContext &ctx, TrustedBootRecord &r) {
  if (!ctx.pei) return;
  // Captured before the call, so the record shows the state RunTrustedBoot started from.
  r.boot_mode = ctx.pei->boot_mode;
  r.cmos_before = ctx.machine.cmos().Inspect(hw::kCmosPpStageRegister);
  CallRecorder recorder(ctx, r.calls);
  try {
    // When this returns false, Finish is skipped: cmos_after stays 0 and no TPM flags are read.
    if (!sim::CallRunTrustedBoot(*ctx.pei, &recorder)) return;
  } catch (const sim::MachineReset &) {
    Finish(ctx, r);
    throw;
  }
  Finish(ctx, r);
}

void PrintHobs(const json &r, std::ostream &os) {
  for (const auto &h : r["pp_result_hobs"]) {
    char line[128];
    std::snprintf(line, sizeof line, "PP_RESULT_HOB: request %d, result 0x%04X (", h["request"].get<int>(),
                  h["result"].get<unsigned>());
    const std::string name = h["result_name"].get<std::string>();
    // A result of 0 is shown as good; any other result is shown as a warning, with its name.
    os << line << (h["result"] == 0 ? Paint(Tone::kGood, name) : Paint(Tone::kWarning, name)) << ")  ["
       << h["bytes"].get<std::string>() << "]\n";
  }
  for (const auto &l : r["tcg_event_log_hobs"]) {
    os << "TCG_EVENT_LOG_HOB: MaxSize " << l["max_size"].get<unsigned>() << ", UsedSize "
       << l["used_size"].get<unsigned>() << ", EventCount " << l["event_count"].get<unsigned>() << "\n";
    int n = 0;
    for (const auto &e : l["events"]) {
      os << "  event " << n++ << ": PCR " << e["pcr_index"].get<unsigned>() << ", "
         << e["event_type_name"].get<std::string>() << ", " << e["event_size"].get<unsigned>() << " bytes of data\n";
      os << "      digest " << e["digest"].get<std::string>() << "\n";
      if (e["event_size"].get<unsigned>() > 0) {
        os << "      data   " << e["event"].get<std::string>() << "  \"" << e["event_text"].get<std::string>()
           << "\"\n";
      }
    }
  }
  // This line appears only when neither kind of HOB was found.
  if (r["pp_result_hobs"].empty() && r["tcg_event_log_hobs"].empty()) os << "no PP_RESULT_HOB, no TCG_EVENT_LOG_HOB\n";
}

void Print(const json &r, std::ostream &os) {
  if (!r["installed"].get<bool>()) {
    os << Paint(Tone::kWarning, "TRUSTED_BOOT_PPI not installed: RunTrustedBoot not called") << "\n";
    return;
  }
  // The stage register number as two hex digits, used in both CMOS lines.
  const std::string reg = sim::Hex(hw::kCmosPpStageRegister, 2);
  char line[160];
  std::snprintf(line, sizeof line, "boot mode 0x%02X, CMOS %s = 0x%02X before the call\n",
                r["boot_mode"].get<unsigned>(), reg.c_str(), r["cmos_pp_stage_before"].get<unsigned>());
  os << line;
  const json &call = r["call"];
  os << "the platform called RunTrustedBoot; it " << Outcome(call) << "\n";
  os << "what it read and wrote:\n";
  PrintReads(call["effects"], os, "  ");
  os << "TPM commands (" << call["effects"]["tpm_commands"].size() << "):\n";
  PrintTpmCommands(call["effects"], os, "  ", true);
  PrintHobs(r, os);
  std::snprintf(line, sizeof line, "CMOS %s = 0x%02X after the call\n", reg.c_str(),
                r["cmos_pp_stage_after"].get<unsigned>());
  os << line;
  const json &f = r["tpm_flags_after"];
  // Flags are null when the machine has no TPM or RunTrustedBoot was not called, and nothing
  // further is printed.
  if (f.is_null()) return;
  // On a nonzero return code only the return name is shown; the owner line below is still printed.
  if (f["return_code"] != 0) {
    os << "TPM permanent flags: " << Paint(Tone::kWarning, "not readable (" + f["return_name"].get<std::string>() + ")")
       << "\n";
  } else {
    os << "TPM permanent flags (libtpms): disable " << f["disable"].get<bool>() << ", ownership "
       << f["ownership"].get<bool>() << ", deactivated " << f["deactivated"].get<bool>()
       << ", physicalPresenceLifetimeLock " << f["physical_presence_lifetime_lock"].get<bool>()
       << ", physicalPresenceCMDEnable " << f["physical_presence_cmd_enable"].get<bool>() << "\n";
  }
  // value() returns null when the key is absent, and anything other than a boolean prints as "not
  // readable".
  const json &owner = f.value("owner_installed", json());
  os << "TPM owner (TPM_CAP_PROP_OWNER): "
     << (owner.is_boolean() ? (owner.get<bool>() ? "installed" : "none") : "not readable") << "\n";
}

}  // namespace

Stage TrustedBootStage() { return RecordedStage<TrustedBootRecord>("Trusted boot", Run, Print); }

}  // namespace wsim
