// The options of a run that keep or watch its machine besides the report: --state DIR (the
// machine's state folder, machine_state.h), --trace CATEGORIES with --trace-file FILE, and
// --timeline FILE (trace_output.h).
#pragma once

#include <CLI/CLI.hpp>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "wsim/boot.h"
#include "wsim/machine_state.h"
#include "wsim/trace_output.h"

namespace wsim {

struct RunOptions {
  std::string state_dir, trace, trace_file, timeline;
};

// Adds the options to the command line (the categories are checked as it is parsed).
void AddRunOptions(CLI::App &app, RunOptions &options);

// What the options ask of one run. Made before the boots: opens the state folder (throws
// StateRefused) and the trace and timeline files (throws std::runtime_error when one cannot be
// written, before any boot).
class RunExtras {
 public:
  RunExtras(const RunOptions &options, const nlohmann::json &description);
  ~RunExtras();
  RunExtras(const RunExtras &) = delete;
  RunExtras &operator=(const RunExtras &) = delete;

  const RunHooks &hooks() const { return hooks_; }
  // After the boots: writes the timeline. Throws std::runtime_error when it cannot.
  void Finish();

 private:
  RunOptions options_;
  std::optional<StateFolder> state_;
  std::unique_ptr<std::ofstream> trace_file_, timeline_file_;
  std::unique_ptr<TraceWriter> writer_;
  std::unique_ptr<TimelineRecorder> timeline_;
  sim::Machine *machine_ = nullptr;
  RunHooks hooks_;
};

}  // namespace wsim
