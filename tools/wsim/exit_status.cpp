// wsim's exit status, derived from the report alone.
#include "wsim/exit_status.h"

#include <cstdio>
#include <cstdlib>

namespace wsim {

using nlohmann::json;

const std::vector<ExitCodeDoc> &ExitCodes() {
  static const std::vector<ExitCodeDoc> codes = {
      {ExitStatus::kBooted, "every boot ran as the machine describes"},
      {ExitStatus::kUsage, "the command line was wrong"},
      {ExitStatus::kMachineRefused, "the machine file could not be read or was refused"},
      {ExitStatus::kModuleFailed, "a module did not load, or a driver's entry point returned an error"},
      {ExitStatus::kPoolProblem, "boot-services pool left allocated at the end of a boot, or misused"},
      {ExitStatus::kSimulatorFault, "the simulator itself failed"},
      {ExitStatus::kImageFault,
       "a fault inside an image ended a boot (an IA-32 image's access outside mapped memory, undefined instruction "
       "or runaway loop; a host signal in an x64 image or a service it called); its report keeps the stages "
       "before it"},
      {ExitStatus::kOutputFailed, "the report or the artifacts could not be written (standard output, --json, --out)"},
  };
  return codes;
}

namespace {

// A status as the report names it: "EFI_SUCCESS", an error's name, or "status 0x..." for the
// others (warnings have the top bit clear; UEFI 2.10, Appendix D).
bool IsError(const std::string &status) {
  // The check order matters: "EFI_WARN..." names also begin with "EFI_", so warnings must be ruled
  // out before any other "EFI_" name is counted as an error.
  if (status == "EFI_SUCCESS") return false;
  if (status.rfind("EFI_WARN", 0) == 0) return false;
  if (status.rfind("EFI_", 0) == 0) return true;
  if (status.rfind("status 0x", 0) == 0) {
    // Offset 7 skips "status " and leaves "0x...", which strtoull in base 16 accepts prefix and
    // all. Only the top bit decides: "status 0x8000000000000007" is an error, while "status 0x1"
    // is not.
    const unsigned long long value = std::strtoull(status.c_str() + 7, nullptr, 16);
    return (value >> 63) != 0;
  }
  // Any text the report would not write, such as an empty string, counts as an error.
  return true;  // nothing the report would write
}

// Returns the "report" of the first entry in "stages" whose "stage" equals `name`. It returns null
// when "stages" is absent or not an array, or when no such entry has a report. The pointer points
// into `boot` and lives only as long as it does.
const json *Stage(const json &boot, const char *name) {
  const auto stages = boot.find("stages");
  if (stages == boot.end() || !stages->is_array()) return nullptr;
  for (const json &s : *stages) {
    if (s.is_object() && s.value("stage", std::string()) == name && s.contains("report")) return &s["report"];
  }
  return nullptr;
}

// The PEI modules and the DXE drivers: each loaded, and its entry point (and its SMRAM copy's)
// returned no error.
void ModuleProblems(const json &stage, const std::string &boot, std::vector<std::string> &out) {
  for (const json &m : stage.value("modules", json::array())) {
    const std::string name = m.value("module", std::string("?"));
    // A module without a "loaded" key counts as loaded. Only an explicit false takes the
    // not-loaded path, which also skips the status checks.
    if (!m.value("loaded", true)) {
      const json &error = m.value("load_error", json());
      out.push_back(boot + name + " not loaded (" + (error.is_string() ? error.get<std::string>() : "?") + ")");
      continue;
    }
    // Both the entry point's status and its SMRAM copy's are tested. A key that is absent or not a
    // string is passed over, so a module that never ran its copy raises nothing.
    for (const char *key : {"status", "smram_copy"}) {
      if (m.contains(key) && m[key].is_string() && IsError(m[key].get<std::string>())) {
        out.push_back(boot + name + (std::string(key) == "status" ? " entry point" : " SMRAM copy") + " returned " +
                      m[key].get<std::string>());
      }
    }
  }
}

void PoolProblems(const json &console, const std::string &boot, std::vector<std::string> &out) {
  const json pool = console.value("pool_outstanding", json::object());
  // Only the buffer count decides. Outstanding bytes with zero buffers give no problem.
  const size_t buffers = pool.value("buffers", size_t{0});
  if (buffers != 0) {
    out.push_back(boot + std::to_string(buffers) + " pool buffers (" + std::to_string(pool.value("bytes", size_t{0})) +
                  " bytes) still allocated");
  }
  // Each pool error is added as its raw JSON text, one line per entry.
  for (const json &e : console.value("pool_errors", json::array())) out.push_back(boot + "pool error: " + e.dump());
}

}  // namespace

Verdict VerdictOf(const json &report) {
  // Three lists are kept apart so that `problems` is ordered by kind (faults, then modules, then
  // pool), not by boot.
  std::vector<std::string> faults, modules, pool;
  for (const json &boot : report.value("boots", json::array())) {
    // The prefix looks like "boot 2: ". A boot without a number is labelled "boot 0: ".
    const std::string where = "boot " + std::to_string(boot.value("boot", 0)) + ": ";
    // "fault" records a host signal. "image_fault", just below, records a fault raised by the
    // guest code itself. Both land in the same list.
    const json fault = boot.value("fault", json());
    if (fault.is_object()) {
      faults.push_back(where + fault.value("signal", std::string("a signal")) + " " +
                       (fault.value("in_image", false) ? "inside an image" : "in a service an image called") +
                       " during \"" + fault.value("stage", std::string()) + "\"");
    }
    if (const auto f = boot.find("image_fault"); f != boot.end() && f->is_object()) {
      char address[16];
      // The address is written in uppercase hex, padded to at least eight digits: 0x1F becomes
      // "0x0000001F".
      std::snprintf(address, sizeof address, "0x%08llX", static_cast<unsigned long long>(f->value("address", 0ull)));
      const std::string module = f->value("module", std::string());
      faults.push_back(where + "fault inside " + (module.empty() ? std::string("guest code") : module) + " at " +
                       address + ": " + f->value("what", std::string()) + " (instruction " +
                       f->value("instruction", std::string()) + ")");
    }
    // Both stages feed the same list, so a module failure in either one selects kModuleFailed.
    for (const char *stage : {"PEI dispatch", "DXE foundation"}) {
      if (const json *s = Stage(boot, stage)) ModuleProblems(*s, where, modules);
    }
    if (const json *s = Stage(boot, "Console at end of boot")) PoolProblems(*s, where, pool);
  }
  Verdict v;
  // The exit code follows priority, not count. A single fault outweighs any number of module or
  // pool problems, and with nothing found the status stays kBooted.
  if (!faults.empty()) {
    v.status = ExitStatus::kImageFault;
  } else if (!modules.empty()) {
    v.status = ExitStatus::kModuleFailed;
  } else if (!pool.empty()) {
    v.status = ExitStatus::kPoolProblem;
  }
  // Every problem is kept, including those of kinds ranked below the one that set the status.
  v.problems = faults;
  v.problems.insert(v.problems.end(), modules.begin(), modules.end());
  v.problems.insert(v.problems.end(), pool.begin(), pool.end());
  return v;
}

}  // namespace wsim
