// The platform's call of TRUSTED_BOOT_PPI.RunTrustedBoot, and what it did: the policy bytes that
// decided the road, the TPM commands and responses, PP_RESULT_HOB and TCG_EVENT_LOG_HOB decoded,
// the CMOS stage register, the reset, and the TPM's permanent flags as the TPM reports them after.
#include <cstring>

#include "guid/trusted_boot_hobs.h"
#include "hw/cmos.h"
#include "ppi/tpm_policy.h"
#include "ppi/trusted_boot.h"
#include "sim/devices/tpm12.h"
#include "wsim/boot.h"

namespace wsim {

namespace {

std::string Hex32(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", v);
  return buf;
}

std::string EventTypeName(uint32_t type) {
  if (type == EV_POST_CODE) return "EV_POST_CODE";
  if (type == EV_S_CRTM_VERSION) return "EV_S_CRTM_VERSION";
  return Hex32(type);
}

std::string Printable(const std::vector<uint8_t> &data) {
  std::string s;
  for (uint8_t b : data) s.push_back(b >= 0x20 && b < 0x7F ? static_cast<char>(b) : '.');
  return s;
}

json DecodeHobs(const sim::PeiBoot &boot) {
  json hobs = json::object();
  const EFI_GUID pp = PP_RESULT_HOB_GUID, log = TCG_EVENT_LOG_HOB_GUID;
  for (const auto &data : boot.GuidHobs(pp)) {
    if (data.size() < sizeof(PP_RESULT_HOB_DATA)) continue;
    PP_RESULT_HOB_DATA d;
    std::memcpy(&d, data.data(), sizeof d);
    hobs["PP_RESULT_HOB"].push_back({{"request", d.Request},
                                     {"result", d.Result},
                                     {"result_name", sim::Tpm12::ReturnCodeName(d.Result)},
                                     {"bytes", HexBytes(data.data(), sizeof d)}});
  }
  for (const auto &data : boot.GuidHobs(log)) {
    if (data.size() < sizeof(TCG_EVENT_LOG_HOB_DATA)) continue;
    TCG_EVENT_LOG_HOB_DATA d;
    std::memcpy(&d, data.data(), sizeof d);
    json l = {
        {"MaxSize", d.MaxSize}, {"UsedSize", d.UsedSize}, {"EventCount", d.EventCount}, {"events", json::array()}};
    size_t at = 0;
    while (at + TCG_PCR_EVENT_HDR_SIZE <= d.UsedSize && d.UsedSize <= TCG_EVENT_LOG_AREA_SIZE) {
      const uint8_t *p = d.Events + at;
      uint32_t pcr, type, size;
      std::memcpy(&pcr, p, 4);
      std::memcpy(&type, p + 4, 4);
      std::memcpy(&size, p + 28, 4);
      if (at + TCG_PCR_EVENT_HDR_SIZE + size > d.UsedSize) break;
      std::vector<uint8_t> event_data(p + 32, p + 32 + size);
      l["events"].push_back({{"PCRIndex", pcr},
                             {"EventType", EventTypeName(type)},
                             {"Digest", HexBytes(p + 8, 20)},
                             {"EventSize", size},
                             {"Event", HexBytes(event_data.data(), event_data.size())},
                             {"EventText", Printable(event_data)}});
      at += TCG_PCR_EVENT_HDR_SIZE + size;
    }
    hobs["TCG_EVENT_LOG_HOB"].push_back(l);
  }
  return hobs;
}

json Flags(sim::Tpm12 &tpm) {
  auto f = tpm.ReadPermanentFlags();
  if (f.return_code != TPM_SUCCESS) return {{"return_code", sim::Tpm12::ReturnCodeName(f.return_code)}};
  return {{"disable", f.disable},
          {"ownership", f.ownership},
          {"deactivated", f.deactivated},
          {"physicalPresenceLifetimeLock", f.physical_presence_lifetime_lock},
          {"physicalPresenceCMDEnable", f.physical_presence_cmd_enable}};
}

// What the call left behind, filled in whether it returned or reset the machine.
void Report(BootContext &ctx, json &out, size_t first_command) {
  if (auto *tpm = ctx.machine.Find<sim::Tpm12>()) {
    for (size_t i = first_command; i < tpm->commands.size(); i++) {
      const auto &c = tpm->commands[i];
      out["tpm_commands"].push_back({{"via", c.via},
                                     {"command", c.name},
                                     {"params", c.params},
                                     {"request", HexBytes(c.command.data(), c.command.size())},
                                     {"response", HexBytes(c.response.data(), std::min<size_t>(c.response.size(), 40))},
                                     {"response_size", c.response.size()},
                                     {"return_code", c.return_name},
                                     {"injected", c.injected}});
    }
    out["tpm_flags_after"] = Flags(*tpm);
  }
  out["hobs"] = DecodeHobs(*ctx.pei);
  out["cmos_6f_after"] = ctx.machine.cmos[hw::kCmosPpStageRegister];
}

void PrintCommands(const json &r, std::ostream &os) {
  const json commands = r.value("tpm_commands", json::array());
  os << "TPM commands (" << commands.size() << "):\n";
  for (const auto &c : commands) {
    os << "  " << c["via"].get<std::string>() << ": " << c["command"].get<std::string>();
    if (!c["params"].get<std::string>().empty()) os << "(" << c["params"].get<std::string>() << ")";
    os << " -> " << c["return_code"].get<std::string>() << (c["injected"].get<bool>() ? " [injected]" : "") << "\n";
    os << "      > " << c["request"].get<std::string>() << "\n";
    os << "      < " << c["response"].get<std::string>() << (c["response_size"].get<size_t>() > 40 ? " ..." : "")
       << "\n";
  }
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

}  // namespace

Stage TrustedBootStage() {
  return {"Trusted boot",
          [](BootContext &ctx, json &out) {
            if (!ctx.pei) return;
            const EFI_GUID guid = TRUSTED_BOOT_PPI_GUID, policy_guid = TPM_POLICY_PPI_GUID;
            auto *ppi = static_cast<TRUSTED_BOOT_PPI *>(ctx.pei->FindPpi(guid));
            if (!ppi) {
              out["installed"] = false;
              return;
            }
            out["installed"] = true;
            out["boot_mode"] = ctx.pei->boot_mode;
            out["cmos_6f_before"] = ctx.machine.cmos[hw::kCmosPpStageRegister];
            // The policy bytes RunTrustedBoot decides on, as GetPolicy gives them now.
            if (auto *policy = static_cast<TPM_POLICY_PPI *>(ctx.pei->FindPpi(policy_guid))) {
              TPM_POLICY_RECORD rec;
              policy->GetPolicy(ctx.pei->Services(), &rec);
              out["policy"] = {{"TrustedBootEnabled", rec.TrustedBootEnabled},
                               {"TpmOnWanted", rec.TpmOnWanted},
                               {"PendingPpRequest", rec.PendingPpRequest},
                               {"PpRequestsAllowed", rec.PpRequestsAllowed},
                               {"PpStageArmed", rec.PpStageArmed}};
            }
            auto *tpm = ctx.machine.Find<sim::Tpm12>();
            const size_t first = tpm ? tpm->commands.size() : 0;
            try {
              out["status"] = StatusName(ppi->RunTrustedBoot(ctx.pei->Services()));
            } catch (const sim::MachineReset &reset) {
              out["reset"] = reset.value;
              Report(ctx, out, first);
              throw;
            }
            Report(ctx, out, first);
          },
          [](const json &r, std::ostream &os) {
            if (!r.value("installed", false)) {
              os << "TRUSTED_BOOT_PPI not installed: RunTrustedBoot not called\n";
              return;
            }
            char line[160];
            std::snprintf(line, sizeof line, "boot mode 0x%02X, CMOS 0x6F = 0x%02X before the call\n",
                          r["boot_mode"].get<unsigned>(), r["cmos_6f_before"].get<unsigned>());
            os << line;
            if (r.contains("policy")) {
              const auto &p = r["policy"];
              std::snprintf(line, sizeof line,
                            "policy: TrustedBootEnabled %d, TpmOnWanted %d, PendingPpRequest %d, PpRequestsAllowed %d, "
                            "PpStageArmed %d\n",
                            p["TrustedBootEnabled"].get<int>(), p["TpmOnWanted"].get<int>(),
                            p["PendingPpRequest"].get<int>(), p["PpRequestsAllowed"].get<int>(),
                            p["PpStageArmed"].get<int>());
              os << line;
            } else {
              os << "policy: TPM_POLICY_PPI not installed\n";
            }
            if (r.contains("reset")) {
              std::snprintf(line, sizeof line,
                            "RunTrustedBoot carried out the request and reset the machine (0xCF9 <- 0x%02X)\n",
                            r["reset"].get<unsigned>());
              os << line;
            } else {
              os << "RunTrustedBoot returned " << r.value("status", "") << "\n";
            }
            PrintCommands(r, os);
            PrintHobs(r.value("hobs", json::object()), os);
            std::snprintf(line, sizeof line, "CMOS 0x6F = 0x%02X after the call\n", r["cmos_6f_after"].get<unsigned>());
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
          }};
}

}  // namespace wsim
