// The platform's call of TRUSTED_BOOT_PPI.RunTrustedBoot (sim/platform/trusted_boot_caller) and
// what it did: what it read (variables, the CMOS stage register) and wrote, the TPM commands and
// responses, PP_RESULT_HOB and TCG_EVENT_LOG_HOB decoded, the stage register, the reset, and the
// TPM's permanent flags as the chip reports them after the call.
#include <cstring>

#include "guid/trusted_boot_hobs.h"
#include "hw/cmos.h"
#include "sim/devices/tpm12.h"
#include "sim/platform/trusted_boot_caller.h"
#include "wsim/boot.h"

namespace wsim {

namespace {

struct TrustedBootRecord {
  bool ran = false;
  EFI_BOOT_MODE boot_mode = 0;
  uint8_t cmos_before = 0, cmos_after = 0;  // the stage register, as the machine holds it
  std::vector<CallRecord> calls;            // RunTrustedBoot, when TRUSTED_BOOT_PPI was found
  std::optional<sim::TpmPermanentFlags> flags_after;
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

json DecodeHobs(const std::vector<CallRecord> &calls) {
  json hobs = json::object();
  for (const auto &data : HobsNamed(calls, "PP_RESULT_HOB")) {
    if (data.size() < sizeof(PP_RESULT_HOB_DATA)) continue;
    PP_RESULT_HOB_DATA d;
    std::memcpy(&d, data.data(), sizeof d);
    hobs["PP_RESULT_HOB"].push_back({{"request", d.Request},
                                     {"result", d.Result},
                                     {"result_name", sim::Tpm12::ReturnCodeName(d.Result)},
                                     {"bytes", HexBytes(data.data(), sizeof d)}});
  }
  for (const auto &data : HobsNamed(calls, "TCG_EVENT_LOG_HOB")) {
    if (data.size() < sizeof(TCG_EVENT_LOG_HOB_DATA)) continue;
    TCG_EVENT_LOG_HOB_DATA d;
    std::memcpy(&d, data.data(), sizeof d);
    json l = {
        {"MaxSize", d.MaxSize}, {"UsedSize", d.UsedSize}, {"EventCount", d.EventCount}, {"events", json::array()}};
    size_t at = 0;
    while (at + TCG_PCR_EVENT_HDR_SIZE <= d.UsedSize && d.UsedSize <= TCG_EVENT_LOG_AREA_SIZE) {
      const uint8_t *p = d.Events + at;
      TCG_PCR_EVENT header;
      std::memcpy(&header, p, TCG_PCR_EVENT_HDR_SIZE);
      if (at + TCG_PCR_EVENT_HDR_SIZE + header.EventSize > d.UsedSize) break;
      const uint8_t *event_data = p + TCG_PCR_EVENT_HDR_SIZE;
      l["events"].push_back({{"PCRIndex", header.PCRIndex},
                             {"EventType", EventTypeName(header.EventType)},
                             {"Digest", HexBytes(header.Digest, SHA1_DIGEST_SIZE)},
                             {"EventSize", header.EventSize},
                             {"Event", HexBytes(event_data, header.EventSize)},
                             {"EventText", Printable(event_data, header.EventSize)}});
      at += TCG_PCR_EVENT_HDR_SIZE + header.EventSize;
    }
    hobs["TCG_EVENT_LOG_HOB"].push_back(l);
  }
  return hobs;
}

void to_json(json &j, const TrustedBootRecord &r) {
  if (!r.ran) return;
  j = {{"installed", !r.calls.empty()}};
  if (r.calls.empty()) return;
  j["boot_mode"] = r.boot_mode;
  j["cmos_6f_before"] = r.cmos_before;
  j["call"] = r.calls[0];
  j["hobs"] = DecodeHobs(r.calls);
  j["cmos_6f_after"] = r.cmos_after;
  if (r.flags_after) {
    const auto &f = *r.flags_after;
    if (f.return_code != TPM_SUCCESS) {
      j["tpm_flags_after"] = {{"return_code", sim::Tpm12::ReturnCodeName(f.return_code)}};
    } else {
      j["tpm_flags_after"] = {{"disable", f.disable},
                              {"ownership", f.ownership},
                              {"deactivated", f.deactivated},
                              {"physicalPresenceLifetimeLock", f.physical_presence_lifetime_lock},
                              {"physicalPresenceCMDEnable", f.physical_presence_cmd_enable}};
    }
  }
}

// What the machine holds once the call returned or reset it.
void Finish(BootContext &ctx, TrustedBootRecord &r) {
  r.cmos_after = ctx.machine.cmos[hw::kCmosPpStageRegister];
  if (auto *tpm = ctx.machine.Find<sim::Tpm12>()) r.flags_after = tpm->ReadPermanentFlags();
}

void Run(BootContext &ctx, TrustedBootRecord &r) {
  if (!ctx.pei) return;
  r.ran = true;
  r.boot_mode = ctx.pei->boot_mode;
  r.cmos_before = ctx.machine.cmos[hw::kCmosPpStageRegister];
  CallRecorder recorder(ctx, r.calls);
  try {
    if (!sim::CallRunTrustedBoot(*ctx.pei, &recorder)) return;
  } catch (const sim::MachineReset &) {
    Finish(ctx, r);
    throw;
  }
  Finish(ctx, r);
}

void PrintHobs(const json &hobs, std::ostream &os) {
  for (const auto &h : hobs.value("PP_RESULT_HOB", json::array())) {
    char line[128];
    std::snprintf(line, sizeof line, "PP_RESULT_HOB: request %d, result 0x%04X (%s)  [%s]\n", h["request"].get<int>(),
                  h["result"].get<unsigned>(), h["result_name"].get<std::string>().c_str(),
                  h["bytes"].get<std::string>().c_str());
    os << line;
  }
  for (const auto &l : hobs.value("TCG_EVENT_LOG_HOB", json::array())) {
    os << "TCG_EVENT_LOG_HOB: MaxSize " << l["MaxSize"].get<unsigned>() << ", UsedSize "
       << l["UsedSize"].get<unsigned>() << ", EventCount " << l["EventCount"].get<unsigned>() << "\n";
    int n = 0;
    for (const auto &e : l["events"]) {
      os << "  event " << n++ << ": PCR " << e["PCRIndex"].get<unsigned>() << ", " << e["EventType"].get<std::string>()
         << ", " << e["EventSize"].get<unsigned>() << " bytes of data\n";
      os << "      digest " << e["Digest"].get<std::string>() << "\n";
      if (e["EventSize"].get<unsigned>() > 0) {
        os << "      data   " << e["Event"].get<std::string>() << "  \"" << e["EventText"].get<std::string>() << "\"\n";
      }
    }
  }
  if (!hobs.contains("PP_RESULT_HOB") && !hobs.contains("TCG_EVENT_LOG_HOB")) {
    os << "no PP_RESULT_HOB, no TCG_EVENT_LOG_HOB\n";
  }
}

void Print(const json &r, std::ostream &os) {
  if (!r.value("installed", false)) {
    os << "TRUSTED_BOOT_PPI not installed: RunTrustedBoot not called\n";
    return;
  }
  const std::string reg = sim::Hex(hw::kCmosPpStageRegister, 2);
  char line[160];
  std::snprintf(line, sizeof line, "boot mode 0x%02X, CMOS %s = 0x%02X before the call\n",
                r["boot_mode"].get<unsigned>(), reg.c_str(), r["cmos_6f_before"].get<unsigned>());
  os << line;
  const json &call = r["call"];
  os << "the platform called RunTrustedBoot; it " << Outcome(call) << "\n";
  os << "what it read and wrote:\n";
  PrintReads(call["effects"], os, "  ");
  const json commands = call["effects"].value("tpm_commands", json::array());
  os << "TPM commands (" << commands.size() << "):\n";
  PrintTpmCommands(call["effects"], os, "  ", true);
  PrintHobs(r.value("hobs", json::object()), os);
  std::snprintf(line, sizeof line, "CMOS %s = 0x%02X after the call\n", reg.c_str(),
                r["cmos_6f_after"].get<unsigned>());
  os << line;
  if (r.contains("tpm_flags_after")) {
    const auto &f = r["tpm_flags_after"];
    if (f.contains("return_code")) {
      os << "TPM permanent flags: not readable (" << f["return_code"].get<std::string>() << ")\n";
    } else {
      os << "TPM permanent flags (libtpms): disable " << f["disable"].get<bool>() << ", ownership "
         << f["ownership"].get<bool>() << ", deactivated " << f["deactivated"].get<bool>()
         << ", physicalPresenceLifetimeLock " << f["physicalPresenceLifetimeLock"].get<bool>()
         << ", physicalPresenceCMDEnable " << f["physicalPresenceCMDEnable"].get<bool>() << "\n";
    }
  }
}

}  // namespace

Stage TrustedBootStage() { return RecordedStage<TrustedBootRecord>("Trusted boot", Run, Print); }

}  // namespace wsim
