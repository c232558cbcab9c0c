// wsim's exit status: what a boot recorded, read from its report, as one documented code, so that
// a script can tell a boot as described from a refused machine, a module that did not run or a
// pool the drivers left behind.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace wsim {

enum class ExitStatus : int {
  kBooted = 0,          // every boot ran as the machine describes
  kUsage = 2,           // the command line was wrong
  kMachineRefused = 3,  // the machine file could not be read or was refused
  kModuleFailed = 4,    // a module did not load, or a driver's entry point returned an error
  kPoolProblem = 5,     // boot-services pool left allocated at the end of a boot, or misused
  kSimulatorFault = 6,  // the simulator itself failed (any other error)
  kImageFault = 7,      // a fault inside an image ended a boot (IA-32 guest fault, or a host signal in x64 code)
  kOutputFailed = 8,    // the report or the artifacts could not be written
};

struct ExitCodeDoc {
  ExitStatus status;
  const char *meaning;
};
// Every code with its meaning, in code order, for --help.
const std::vector<ExitCodeDoc> &ExitCodes();

struct Verdict {
  ExitStatus status = ExitStatus::kBooted;
  std::vector<std::string> problems;  // one line each, "boot 1: MeVersionPei not loaded (...)"
};

// The verdict on a report (wsim::Simulate): a fault that ended a boot first, then module failures,
// then the pool. Only what the boot recorded is read.
Verdict VerdictOf(const nlohmann::json &report);

}  // namespace wsim
