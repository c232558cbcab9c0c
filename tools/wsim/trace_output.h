// What wsim shows of a boot as it happens (--trace CATEGORIES, one line per record) and afterwards
// as a timeline (--timeline FILE, the Chrome trace-event format that Perfetto and chrome://tracing
// open). Both watch the machine's trace (sim/core/trace.h) and never look anywhere else: events
// become lines or instants, spans (boots, stages, calls into module code, TPM commands, ME
// messages) become lines or slices, all on the simulated clock.
#pragma once

#include <nlohmann/json.hpp>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "sim/core/trace.h"

namespace wsim {

// A trace category: its name on the command line, what it shows, and the trace event kinds and
// span categories it holds.
struct TraceCategory {
  std::string name, what;
  std::vector<std::string> event_kinds, span_categories;
};

// Every category, in the order --help lists them. Event kinds no category names fall in "other".
const std::vector<TraceCategory> &TraceCategories();
// The category of an event ("tpm", "cmos", ... or "other"); POST-code port writes are "post".
std::string CategoryOfEvent(const sim::TraceEvent &event);
std::string CategoryOfSpan(const sim::TraceSpan &span);
// "tpm,heci" (or "all") to a set of category names; throws std::invalid_argument naming an unknown one.
std::set<std::string> ParseTraceCategories(const std::string &list);

// Prints each record of the chosen categories as it happens: the simulated time, the category,
// and the record ("> " where a span begins, "< " where it ends, indented by its depth).
class TraceWriter : public sim::TraceSink {
 public:
  TraceWriter(std::ostream &out, std::set<std::string> categories) : out_(out), categories_(std::move(categories)) {}
  void Event(const sim::TraceEvent &event) override;
  void SpanBegin(const sim::TraceSpan &span) override;
  void SpanEnd(const sim::TraceSpan &span) override;

 private:
  void Line(uint64_t time, const std::string &category, unsigned depth, const std::string &text);
  std::ostream &out_;
  std::set<std::string> categories_;
  unsigned depth_ = 0;  // spans open
};

// Keeps every span and event of a run and writes them as one Chrome trace-event JSON document:
// spans as complete ("X") slices, events as instants ("i"), timestamps in microseconds of
// simulated time, one process (the machine) with one thread.
class TimelineRecorder : public sim::TraceSink {
 public:
  explicit TimelineRecorder(std::string machine) : machine_(std::move(machine)) {}
  void Event(const sim::TraceEvent &event) override;
  void SpanBegin(const sim::TraceSpan &span) override;
  void SpanEnd(const sim::TraceSpan &span) override;
  nlohmann::json ToJson() const;

 private:
  std::string machine_;
  std::vector<nlohmann::json> slices_;  // in the order they began
  std::vector<size_t> open_;            // indices into slices_ of the spans still open
  std::vector<nlohmann::json> instants_;
};

}  // namespace wsim
