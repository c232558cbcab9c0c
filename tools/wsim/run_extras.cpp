// --state, --trace and --timeline around the boots of one run.
#include "wsim/run_extras.h"

#include <iostream>
#include <stdexcept>

namespace wsim {

void AddRunOptions(CLI::App &app, RunOptions &o) {
  app.add_option("--state", o.state_dir,
                 "keep the machine's state in DIR between runs: TPM (swtpm's tpm-00.permall), non-volatile "
                 "variables, CMOS, flash; made from the machine file on first use")
      ->type_name("DIR");
  std::string names;
  for (const TraceCategory &c : TraceCategories()) names += (names.empty() ? "" : ",") + c.name;
  app.add_option("--trace", o.trace,
                 "print the records of these categories as they happen, one line each (" + names + ",all)")
      ->type_name("CATEGORIES")
      ->check([](const std::string &list) {
        try {
          ParseTraceCategories(list);
          return std::string();
        } catch (const std::invalid_argument &e) {
          return std::string(e.what());
        }
      });
  app.add_option("--trace-file", o.trace_file, "write --trace's lines to FILE instead of standard error")
      ->type_name("FILE")
      ->needs(app.get_option("--trace"));
  app.add_option("--timeline", o.timeline,
                 "write the boots as a Chrome trace-event JSON file (Perfetto, chrome://tracing) on the simulated "
                 "clock")
      ->type_name("FILE");
}

RunExtras::RunExtras(const RunOptions &options, const nlohmann::json &description) : options_(options) {
  if (!options_.trace_file.empty()) {
    trace_file_ = std::make_unique<std::ofstream>(options_.trace_file);
    if (!*trace_file_) throw std::runtime_error("cannot write " + options_.trace_file);
  }
  if (!options_.trace.empty()) {
    writer_ = std::make_unique<TraceWriter>(trace_file_ ? static_cast<std::ostream &>(*trace_file_) : std::cerr,
                                            ParseTraceCategories(options_.trace));
  }
  if (!options_.timeline.empty()) {
    timeline_file_ = std::make_unique<std::ofstream>(options_.timeline);
    if (!*timeline_file_) throw std::runtime_error("cannot write " + options_.timeline);
    timeline_ = std::make_unique<TimelineRecorder>(description.value("name", "unnamed"));
  }
  if (!options_.state_dir.empty()) {
    nlohmann::json machine = description;
    machine.erase("images");  // the run's choice, not the machine's
    state_.emplace(options_.state_dir, machine);
  }
  hooks_.machine_built = [this](sim::Machine &machine) {
    machine_ = &machine;
    if (state_) state_->Load(machine);
    if (writer_) machine.trace.AddSink(writer_.get());
    if (timeline_) machine.trace.AddSink(timeline_.get());
  };
  hooks_.boot_ended = [this](sim::Machine &machine, const nlohmann::json &) {
    if (state_) state_->Save(machine);
  };
}

RunExtras::~RunExtras() = default;

void RunExtras::Finish() {
  if (trace_file_ && !trace_file_->flush()) throw std::runtime_error("cannot write " + options_.trace_file);
  if (timeline_) {
    *timeline_file_ << timeline_->ToJson().dump() << "\n";
    if (!timeline_file_->flush()) throw std::runtime_error("cannot write " + options_.timeline);
  }
}

}  // namespace wsim
