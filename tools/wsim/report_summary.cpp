// A boot's summary, read from what its stages recorded: counts, the chip's flags, the request's
// result HOB, the call or driver that reset the machine. Nothing here looks at the machine.
#include "wsim/report_summary.h"

#include <string>

#include "wsim/exit_status.h"
#include "wsim/report_style.h"

namespace wsim {

using nlohmann::json;

namespace {

const json &PartOf(const json &boot, const char *name) {
  static const json kNone;
  for (const auto &s : boot["stages"]) {
    if (s["stage"] == name) return s["report"];
  }
  return kNone;
}

bool Reached(const json &boot, const char *name) {
  for (const auto &s : boot["stages"]) {
    if (s["stage"] == name) return s["status"] != "not_reached";
  }
  return false;
}

std::string Text(const json &v) { return v.is_string() ? v.get<std::string>() : std::string(); }

// Modules or drivers listed and started: loaded, and the entry point returned EFI_SUCCESS.
ModuleCount Started(const json &modules) {
  size_t started = 0;
  for (const auto &m : modules) started += m["loaded"].get<bool>() && m["status"] == "EFI_SUCCESS";
  return {modules.size(), started};
}

// The module whose PPI (or entry point) was running when the machine reset.
json ResetBy(const json &boot) {
  const json &pei = PartOf(boot, "PEI dispatch");
  for (const auto &m : pei["modules"]) {
    if (m["entry"].is_object() && !m["entry"]["reset"].is_null()) return m["module"];
  }
  for (const auto &m : PartOf(boot, "DXE foundation")["modules"]) {
    if (m["reset"].get<bool>()) return m["module"];
  }
  // A service call that reset: the PPI named in the service belongs to the module that installed it.
  json found;
  auto search = [&](const json &node, auto &self) -> void {
    if (!found.is_null()) return;
    if (node.is_object()) {
      if (node.contains("service") && node.contains("reset") && node["reset"].is_number()) {
        const std::string service = node["service"].get<std::string>();
        const std::string ppi = service.substr(0, service.find('.'));
        found = service;
        for (const auto &m : pei["modules"]) {
          for (const auto &p : m["ppis"]) {
            if (p == ppi) found = m["module"];
          }
        }
        return;
      }
      for (const auto &[key, value] : node.items()) self(value, self);
    } else if (node.is_array()) {
      for (const auto &value : node) self(value, self);
    }
  };
  search(boot["stages"], search);
  return found;
}

void Problems(const json &boot, json &problems) {
  const json &me = PartOf(boot, "ME host interface");
  for (const char *key : {"hpet", "hpet_after_exchange"}) {
    const json &h = me[key];
    if (!h.is_object()) continue;
    if (!h["halted"].get<bool>()) problems.push_back(std::string("the HPET was left running (") + key + ")");
    if (!h["decode_restored"].get<bool>()) problems.push_back(std::string("HPET decode not restored (") + key + ")");
  }
  const json &pcr = PartOf(boot, "TCG platform")["pcr0"];
  if (pcr.is_object() && pcr["matches"] == false) problems.push_back("PCR 0 differs from the flash's extend chain");
  for (const auto &d : PartOf(boot, "Preboot launcher")["devices"]) {
    if (d["open_handles_after"].get<unsigned>() != 0)
      problems.push_back("file handles left open on " + Text(d["name"]));
  }
}

}  // namespace

BootSummary SummarizeBoot(const json &boot) {
  BootSummary s;
  // The faults that decide wsim's exit status first (exit_status.h), without their "boot N: ".
  json problems = json::array();
  const std::string prefix = "boot " + std::to_string(boot["boot"].get<int>()) + ": ";
  for (std::string p : VerdictOf({{"boots", json::array({boot})}}).problems) {
    problems.push_back(p.rfind(prefix, 0) == 0 ? p.substr(prefix.size()) : p);
  }
  s.pei_modules = Started(PartOf(boot, "PEI dispatch")["modules"]);
  if (Reached(boot, "DXE foundation")) s.dxe_drivers = Started(PartOf(boot, "DXE foundation")["modules"]);
  const json &flags = PartOf(boot, "Trusted boot")["tpm_flags_after"];
  if (flags.is_object() && flags["return_code"] == 0) {
    const json owner = flags.value("owner_installed", json());
    s.tpm = TpmSummary{!flags["disable"].get<bool>(), !flags["deactivated"].get<bool>(),
                       owner.is_boolean() ? std::optional<bool>(owner.get<bool>()) : std::nullopt};
  }
  for (const auto &h : PartOf(boot, "Trusted boot")["pp_result_hobs"]) {
    s.pp_request = PpRequestSummary{h["request"].get<unsigned>(), h["result"].get<uint32_t>(), Text(h["result_name"])};
  }
  const std::string ended = boot["ended"].get<std::string>();
  s.ended = ended == "reset" ? BootEnd::kReset : ended == "faulted" ? BootEnd::kFaulted : BootEnd::kCompleted;
  if (s.ended == BootEnd::kReset) {
    const json by = ResetBy(boot);
    if (by.is_string()) s.reset_by = by.get<std::string>();
  }
  Problems(boot, problems);
  for (const auto &p : problems) s.problems.push_back(p.get<std::string>());

  std::string text = "boot " + std::to_string(boot["boot"].get<int>()) + ": PEI " +
                     std::to_string(s.pei_modules.started) + "/" + std::to_string(s.pei_modules.listed) + " modules";
  if (s.dxe_drivers) {
    text += ", DXE " + std::to_string(s.dxe_drivers->started) + "/" + std::to_string(s.dxe_drivers->listed) + " drivers";
  } else {
    text += ", DXE not reached";
  }
  if (s.tpm) {
    text += std::string(", TPM ") + (s.tpm->enabled ? "enabled" : "disabled") + "+" +
            (s.tpm->active ? "active" : "inactive") + (s.tpm->owned == true ? "+owned" : "");
  }
  if (s.pp_request) {
    text += ", PP request " + std::to_string(s.pp_request->request) +
            (s.pp_request->result == 0 ? " done" : " failed (" + s.pp_request->result_name + ")");
  }
  if (s.ended == BootEnd::kReset) {
    text += ", reset" + (s.reset_by ? " by " + *s.reset_by : std::string());
  } else if (s.ended == BootEnd::kFaulted) {
    text += ", ended by a fault";
  } else {
    text += ", completed";
  }
  if (!s.problems.empty()) {
    text += ", " + std::to_string(s.problems.size()) + " problem" + (s.problems.size() == 1 ? "" : "s");
  }
  s.text = text;
  return s;
}

void PrintSummary(const BootSummary &summary, std::ostream &os) {
  os << Paint(summary.problems.empty() ? Tone::kGood : Tone::kError, summary.text) << "\n";
  for (const auto &p : summary.problems) os << "  " << Paint(Tone::kError, "problem: " + p) << "\n";
}

}  // namespace wsim
