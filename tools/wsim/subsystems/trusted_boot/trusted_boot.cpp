// The platform's call of TRUSTED_BOOT_PPI.RunTrustedBoot (sim/platform/callers/trusted_boot_caller) and
// what it did: what it read (variables, the CMOS stage register) and wrote, the TPM commands and
// responses, PP_RESULT_HOB and TCG_EVENT_LOG_HOB decoded, the stage register, the reset, and the
// TPM's permanent flags as the chip reports them after the call. TrustedBootPei is dispatched by
// default.
#include <cstring>

#include "guid/trusted_boot_hobs.h"
#include "hw/cmos.h"
#include "sim/devices/cmos.h"
#include "sim/devices/tpm12.h"
#include "sim/platform/callers/trusted_boot_caller.h"
#include "wsim/subsystem.h"

namespace wsim {

namespace {

struct PpResultHob {
  static constexpr std::string_view kDoc = "one HOB";
  uint32_t request = 0, result = 0;
  std::string result_name;
  Bytes bytes;
  template <class V, class Self>
  static void Fields(V &v, Self &s) {
    v("request", s.request, {.doc = "the request carried out"});
    v("result", s.result, {.doc = "its TPM return code"});
    v("result_name", s.result_name, {.doc = "by name"});
    v("bytes", s.bytes, {.doc = "the HOB's data", .form = Form::kHexBytes});
  }
};

struct LogEvent {
  static constexpr std::string_view kDoc = "one event";
  uint32_t pcr_index = 0, event_type = 0;
  std::string event_type_name;
  Bytes digest;
  uint32_t event_size = 0;
  Bytes event;
  std::string event_text;
  template <class V, class Self>
  static void Fields(V &v, Self &s) {
    v("pcr_index", s.pcr_index, {.doc = "PCRIndex"});
    v("event_type", s.event_type, {.doc = "EventType"});
    v("event_type_name", s.event_type_name, {.doc = "by name, or hexadecimal"});
    v("digest", s.digest, {.doc = "the SHA-1 digest", .form = Form::kHexBytes});
    v("event_size", s.event_size, {.doc = "EventSize"});
    v("event", s.event, {.doc = "the event data", .form = Form::kHexBytes});
    v("event_text", s.event_text, {.doc = "the event data as printable text, others as '.'"});
  }
};

struct EventLogHob {
  static constexpr std::string_view kDoc = "one event log";
  uint32_t max_size = 0, used_size = 0, event_count = 0;
  std::vector<LogEvent> events;
  template <class V, class Self>
  static void Fields(V &v, Self &s) {
    v("max_size", s.max_size, {.doc = "MaxSize"});
    v("used_size", s.used_size, {.doc = "UsedSize"});
    v("event_count", s.event_count, {.doc = "EventCount"});
    v("events", s.events, {.doc = "the events, TCG_PCR_EVENT (TCG PC Client 1.21, 11.1)"});
  }
};

struct TpmFlagsAfter {
  static constexpr std::string_view kDoc = "the TPM's permanent flags as libtpms reports them after the call";
  uint32_t return_code = 0;
  std::string return_name;
  std::optional<bool> disable, ownership, deactivated, physical_presence_lifetime_lock, physical_presence_cmd_enable;
  std::optional<bool> owner_installed;
  template <class V, class Self>
  static void Fields(V &v, Self &s) {
    v("return_code", s.return_code, {.doc = "the flags query's return code"});
    v("return_name", s.return_name, {.doc = "by name"});
    v("disable", s.disable, {.doc = "disable"});
    v("ownership", s.ownership, {.doc = "ownership"});
    v("deactivated", s.deactivated, {.doc = "deactivated"});
    v("physical_presence_lifetime_lock", s.physical_presence_lifetime_lock, {.doc = "physicalPresenceLifetimeLock"});
    v("physical_presence_cmd_enable", s.physical_presence_cmd_enable, {.doc = "physicalPresenceCMDEnable"});
    v("owner_installed", s.owner_installed,
      {.doc = "whether an owner is installed (GetCapability TPM_CAP_PROPERTY, TPM_CAP_PROP_OWNER); null when the TPM "
              "did not answer"});
  }
};

struct TrustedBootRecord {
  static constexpr std::string_view kDoc = "the platform's call of TRUSTED_BOOT_PPI.RunTrustedBoot";
  bool installed = false;
  std::optional<uint32_t> boot_mode;
  std::optional<uint8_t> cmos_pp_stage_before;
  std::optional<CallRecord> call;
  std::vector<PpResultHob> pp_result_hobs;
  std::vector<EventLogHob> tcg_event_log_hobs;
  std::optional<uint8_t> cmos_pp_stage_after;
  std::optional<TpmFlagsAfter> tpm_flags_after;
  template <class V, class Self>
  static void Fields(V &v, Self &s) {
    v("installed", s.installed, {.doc = "TRUSTED_BOOT_PPI was found and called"});
    v("boot_mode", s.boot_mode, {.doc = "the boot mode at the call"});
    v("cmos_pp_stage_before", s.cmos_pp_stage_before,
      {.doc = "the CMOS physical-presence stage register before the call"});
    v("call", s.call, {.doc = "the call"});
    v("pp_result_hobs", s.pp_result_hobs, {.doc = "PP_RESULT_HOB decoded"});
    v("tcg_event_log_hobs", s.tcg_event_log_hobs, {.doc = "TCG_EVENT_LOG_HOB decoded"});
    v("cmos_pp_stage_after", s.cmos_pp_stage_after, {.doc = "the stage register after the call (or the reset)"});
    v("tpm_flags_after", s.tpm_flags_after,
      {.doc = "the TPM's permanent flags as libtpms reports them after the call"});
  }
};

// What the run gathers; the record is made from it, also when the call resets the machine.
struct Gathered {
  EFI_BOOT_MODE boot_mode = 0;
  uint8_t cmos_before = 0, cmos_after = 0;  // the stage register, as the machine holds it
  std::vector<CallRecord> calls;            // RunTrustedBoot, when TRUSTED_BOOT_PPI was found
  std::optional<sim::TpmPermanentFlags> flags_after;
  std::optional<bool> owner_installed;  // TPM_CAP_PROP_OWNER, as the chip answered it after the call
};

std::string EventTypeName(uint32_t type) {
  if (type == EV_POST_CODE) return "EV_POST_CODE";
  if (type == EV_S_CRTM_VERSION) return "EV_S_CRTM_VERSION";
  return sim::Hex(type, 8);
}

std::string Printable(const uint8_t *data, size_t size) {
  std::string s;
  for (size_t i = 0; i < size; i++) s.push_back(data[i] >= 0x20 && data[i] < 0x7F ? static_cast<char>(data[i]) : '.');
  return s;
}

std::vector<PpResultHob> PpResultHobs(const std::vector<CallRecord> &calls) {
  std::vector<PpResultHob> out;
  for (const auto &data : HobsNamed(calls, "PP_RESULT_HOB")) {
    if (data.size() < sizeof(PP_RESULT_HOB_DATA)) continue;
    PP_RESULT_HOB_DATA d;
    std::memcpy(&d, data.data(), sizeof d);
    out.push_back({d.Request, d.Result, sim::Tpm12::ReturnCodeName(d.Result),
                   Bytes(data.begin(), data.begin() + sizeof d)});
  }
  return out;
}

std::vector<EventLogHob> EventLogHobs(const std::vector<CallRecord> &calls) {
  std::vector<EventLogHob> out;
  for (const auto &data : HobsNamed(calls, "TCG_EVENT_LOG_HOB")) {
    if (data.size() < sizeof(TCG_EVENT_LOG_HOB_DATA)) continue;
    TCG_EVENT_LOG_HOB_DATA d;
    std::memcpy(&d, data.data(), sizeof d);
    EventLogHob l{d.MaxSize, d.UsedSize, d.EventCount, {}};
    size_t at = 0;
    while (at + TCG_PCR_EVENT_HDR_SIZE <= d.UsedSize && d.UsedSize <= TCG_EVENT_LOG_AREA_SIZE) {
      const uint8_t *p = d.Events + at;
      TCG_PCR_EVENT header;
      std::memcpy(&header, p, TCG_PCR_EVENT_HDR_SIZE);
      if (at + TCG_PCR_EVENT_HDR_SIZE + header.EventSize > d.UsedSize) break;
      const uint8_t *event_data = p + TCG_PCR_EVENT_HDR_SIZE;
      l.events.push_back({header.PCRIndex, header.EventType, EventTypeName(header.EventType),
                          Bytes(header.Digest, header.Digest + SHA1_DIGEST_SIZE), header.EventSize,
                          Bytes(event_data, event_data + header.EventSize), Printable(event_data, header.EventSize)});
      at += TCG_PCR_EVENT_HDR_SIZE + header.EventSize;
    }
    out.push_back(std::move(l));
  }
  return out;
}

void Fill(const Gathered &g, TrustedBootRecord &r) {
  r.pp_result_hobs = PpResultHobs(g.calls);
  r.tcg_event_log_hobs = EventLogHobs(g.calls);
  if (g.calls.empty()) return;
  r.installed = true;
  r.boot_mode = g.boot_mode;
  r.cmos_pp_stage_before = g.cmos_before;
  r.call = g.calls[0];
  r.cmos_pp_stage_after = g.cmos_after;
  if (!g.flags_after) return;
  const auto &f = *g.flags_after;
  const bool read = f.return_code == TPM_SUCCESS;
  auto flag = [&](bool v) { return read ? std::optional<bool>(v) : std::nullopt; };
  r.tpm_flags_after = TpmFlagsAfter{f.return_code,
                                    sim::Tpm12::ReturnCodeName(f.return_code),
                                    flag(f.disable),
                                    flag(f.ownership),
                                    flag(f.deactivated),
                                    flag(f.physical_presence_lifetime_lock),
                                    flag(f.physical_presence_cmd_enable),
                                    g.owner_installed};
}

// What the machine holds once the call returned or reset it.
void Finish(BootContext &ctx, Gathered &g) {
  g.cmos_after = ctx.machine.cmos().Inspect(hw::kCmosPpStageRegister);
  if (auto *tpm = ctx.machine.Find<sim::Tpm12>()) {
    g.flags_after = tpm->ReadPermanentFlags();
    g.owner_installed = tpm->ReadOwnerInstalled();
  }
}

void Run(BootContext &ctx, TrustedBootRecord &r) {
  if (!ctx.pei) return;
  Gathered g;
  g.boot_mode = ctx.pei->boot_mode;
  g.cmos_before = ctx.machine.cmos().Inspect(hw::kCmosPpStageRegister);
  CallRecorder recorder(ctx, g.calls);
  try {
    if (!sim::CallRunTrustedBoot(*ctx.pei, &recorder)) return;
  } catch (const sim::MachineReset &) {
    Finish(ctx, g);
    Fill(g, r);
    throw;
  } catch (...) {
    // A fault inside an image: the record keeps the call up to it.
    Fill(g, r);
    throw;
  }
  Finish(ctx, g);
  Fill(g, r);
}

void PrintHobs(const TrustedBootRecord &r, std::ostream &os) {
  for (const PpResultHob &h : r.pp_result_hobs) {
    char line[128];
    std::snprintf(line, sizeof line, "PP_RESULT_HOB: request %u, result 0x%04X (", h.request, h.result);
    os << line << (h.result == 0 ? Paint(Tone::kGood, h.result_name) : Paint(Tone::kWarning, h.result_name)) << ")  ["
       << HexBytes(h.bytes) << "]\n";
  }
  for (const EventLogHob &l : r.tcg_event_log_hobs) {
    os << "TCG_EVENT_LOG_HOB: MaxSize " << l.max_size << ", UsedSize " << l.used_size << ", EventCount "
       << l.event_count << "\n";
    int n = 0;
    for (const LogEvent &e : l.events) {
      os << "  event " << n++ << ": PCR " << e.pcr_index << ", " << e.event_type_name << ", " << e.event_size
         << " bytes of data\n";
      os << "      digest " << HexBytes(e.digest) << "\n";
      if (e.event_size > 0) os << "      data   " << HexBytes(e.event) << "  \"" << e.event_text << "\"\n";
    }
  }
  if (r.pp_result_hobs.empty() && r.tcg_event_log_hobs.empty()) os << "no PP_RESULT_HOB, no TCG_EVENT_LOG_HOB\n";
}

void Print(const TrustedBootRecord &r, std::ostream &os) {
  if (!r.installed) {
    os << Paint(Tone::kWarning, "TRUSTED_BOOT_PPI not installed: RunTrustedBoot not called") << "\n";
    return;
  }
  const std::string reg = sim::Hex(hw::kCmosPpStageRegister, 2);
  char line[160];
  std::snprintf(line, sizeof line, "boot mode 0x%02X, CMOS %s = 0x%02X before the call\n", r.boot_mode.value_or(0),
                reg.c_str(), static_cast<unsigned>(r.cmos_pp_stage_before.value_or(0)));
  os << line;
  const CallRecord &call = *r.call;
  os << "the platform called RunTrustedBoot; it " << Outcome(call) << "\n";
  os << "what it read and wrote:\n";
  PrintReads(call.effects, os, "  ");
  os << "TPM commands (" << call.effects.tpm_commands.size() << "):\n";
  PrintTpmCommands(call.effects, os, "  ", true);
  PrintHobs(r, os);
  std::snprintf(line, sizeof line, "CMOS %s = 0x%02X after the call\n", reg.c_str(),
                static_cast<unsigned>(r.cmos_pp_stage_after.value_or(0)));
  os << line;
  if (!r.tpm_flags_after) return;
  const TpmFlagsAfter &f = *r.tpm_flags_after;
  if (f.return_code != 0) {
    os << "TPM permanent flags: " << Paint(Tone::kWarning, "not readable (" + f.return_name + ")") << "\n";
  } else {
    os << "TPM permanent flags (libtpms): disable " << f.disable.value_or(false) << ", ownership "
       << f.ownership.value_or(false) << ", deactivated " << f.deactivated.value_or(false)
       << ", physicalPresenceLifetimeLock " << f.physical_presence_lifetime_lock.value_or(false)
       << ", physicalPresenceCMDEnable " << f.physical_presence_cmd_enable.value_or(false) << "\n";
  }
  os << "TPM owner (TPM_CAP_PROP_OWNER): "
     << (f.owner_installed ? (*f.owner_installed ? "installed" : "none") : "not readable") << "\n";
}

}  // namespace

Subsystem TrustedBootSubsystem() {
  Subsystem s;
  s.name = "trusted_boot";
  s.pei_modules = {"TrustedBootPei"};
  s.stages = {TypedStage<TrustedBootRecord>("Trusted boot", kStageTrustedBoot, Run, Print)};
  return s;
}

}  // namespace wsim
