// A boot's summary, read from what its stages recorded: counts, the chip's flags, the request's
// result HOB, the call or driver that reset the machine. Nothing here looks at the machine.
#include "wsim/report_summary.h"

#include <string>

#include "wsim/exit_status.h"
#include "wsim/report_style.h"

namespace wsim {

using nlohmann::json;

namespace {

const json &StagePart(const json &boot, const char *name) {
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
json Started(const json &modules) {
  size_t started = 0;
  for (const auto &m : modules) started += m["loaded"].get<bool>() && m["status"] == "EFI_SUCCESS";
  return {{"listed", modules.size()}, {"started", started}};
}

// The module whose PPI (or entry point) was running when the machine reset.
json ResetBy(const json &boot) {
  const json &pei = StagePart(boot, "PEI dispatch");
  for (const auto &m : pei["modules"]) {
    if (m["entry"].is_object() && !m["entry"]["reset"].is_null()) return m["module"];
  }
  for (const auto &m : StagePart(boot, "DXE foundation")["modules"]) {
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
  const json &me = StagePart(boot, "ME host interface");
  for (const char *key : {"hpet", "hpet_after_exchange"}) {
    const json &h = me[key];
    if (!h.is_object()) continue;
    if (!h["halted"].get<bool>()) problems.push_back(std::string("the HPET was left running (") + key + ")");
    if (!h["decode_restored"].get<bool>()) problems.push_back(std::string("HPET decode not restored (") + key + ")");
  }
  const json &pcr = StagePart(boot, "TCG platform")["pcr0"];
  if (pcr.is_object() && pcr["matches"] == false) problems.push_back("PCR 0 differs from the flash's extend chain");
  for (const auto &d : StagePart(boot, "Preboot launcher")["devices"]) {
    if (d["open_handles_after"].get<unsigned>() != 0)
      problems.push_back("file handles left open on " + Text(d["name"]));
  }
}

}  // namespace

json SummarizeBoot(const json &boot) {
  // The faults that decide wsim's exit status first (exit_status.h), without their "boot N: ".
  json problems = json::array();
  const std::string prefix = "boot " + std::to_string(boot["boot"].get<int>()) + ": ";
  for (std::string p : VerdictOf({{"boots", json::array({boot})}}).problems) {
    problems.push_back(p.rfind(prefix, 0) == 0 ? p.substr(prefix.size()) : p);
  }
  json s;
  s["pei_modules"] = Started(StagePart(boot, "PEI dispatch")["modules"]);
  s["dxe_drivers"] =
      Reached(boot, "DXE foundation") ? Started(StagePart(boot, "DXE foundation")["modules"]) : json(nullptr);
  const json &flags = StagePart(boot, "Trusted boot")["tpm_flags_after"];
  s["tpm"] = nullptr;
  if (flags.is_object() && flags["return_code"] == 0) {
    s["tpm"] = {{"enabled", !flags["disable"].get<bool>()},
                {"active", !flags["deactivated"].get<bool>()},
                {"owned", flags.value("owner_installed", json())}};
  }
  s["pp_request"] = nullptr;
  for (const auto &h : StagePart(boot, "Trusted boot")["pp_result_hobs"]) {
    s["pp_request"] = {{"request", h["request"]}, {"result", h["result"]}, {"result_name", h["result_name"]}};
  }
  s["ended"] = boot["ended"];
  s["reset_by"] = boot["ended"] == "reset" ? ResetBy(boot) : json(nullptr);
  Problems(boot, problems);
  s["problems"] = problems;

  std::string text = "boot " + std::to_string(boot["boot"].get<int>()) + ": PEI " +
                     std::to_string(s["pei_modules"]["started"].get<size_t>()) + "/" +
                     std::to_string(s["pei_modules"]["listed"].get<size_t>()) + " modules";
  if (s["dxe_drivers"].is_object()) {
    text += ", DXE " + std::to_string(s["dxe_drivers"]["started"].get<size_t>()) + "/" +
            std::to_string(s["dxe_drivers"]["listed"].get<size_t>()) + " drivers";
  } else {
    text += ", DXE not reached";
  }
  if (s["tpm"].is_object()) {
    text += std::string(", TPM ") + (s["tpm"]["enabled"].get<bool>() ? "enabled" : "disabled") + "+" +
            (s["tpm"]["active"].get<bool>() ? "active" : "inactive") + (s["tpm"]["owned"] == true ? "+owned" : "");
  }
  if (s["pp_request"].is_object()) {
    text += ", PP request " + std::to_string(s["pp_request"]["request"].get<int>()) +
            (s["pp_request"]["result"] == 0 ? " done" : " failed (" + Text(s["pp_request"]["result_name"]) + ")");
  }
  if (boot["ended"] == "reset") {
    text += ", reset" + (s["reset_by"].is_string() ? " by " + s["reset_by"].get<std::string>() : std::string());
  } else if (boot["ended"] == "faulted") {
    text += ", ended by a fault";
  } else {
    text += ", completed";
  }
  if (!problems.empty()) {
    text += ", " + std::to_string(problems.size()) + " problem" + (problems.size() == 1 ? "" : "s");
  }
  s["text"] = text;
  return s;
}

void PrintSummary(const json &summary, std::ostream &os) {
  const json &problems = summary["problems"];
  os << Paint(problems.empty() ? Tone::kGood : Tone::kError, summary["text"].get<std::string>()) << "\n";
  for (const auto &p : problems) os << "  " << Paint(Tone::kError, "problem: " + p.get<std::string>()) << "\n";
}

}  // namespace wsim
