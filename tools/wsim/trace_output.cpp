// Trace categories, the --trace line writer and the --timeline recorder.
#include "wsim/trace_output.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "hw/reset.h"

namespace wsim {

using nlohmann::json;

const std::vector<TraceCategory> &TraceCategories() {
  // The order of this list matters: CategoryOfEvent and CategoryOfSpan return the first category
  // naming a kind. "post" and "other" name no event kinds or span categories, so lookups never
  // match them; "post" is chosen only by the port check in CategoryOfEvent, and "other" is the
  // fallback.
  static const std::vector<TraceCategory> categories = {
      {"boot", "boots and their stages, resets", {"reset"}, {"boot", "stage"}},
      {"calls", "calls into module code (entry points, PPI and protocol services)", {}, {"call"}},
      {"tpm", "TPM commands and responses, TIS register reads, power", {"tpm", "tis-read"}, {"tpm"}},
      {"heci", "messages to the Management Engine", {}, {"heci"}},
      {"cmos", "CMOS reads and writes", {"cmos-read", "cmos-write"}, {}},
      {"pci", "PCI configuration reads and writes", {"pci-read", "pci-write"}, {}},
      {"variables", "UEFI variable reads and writes", {"var-read", "var-write"}, {}},
      {"ppi", "PPI installs and look-ups", {"ppi", "ppi-locate"}, {}},
      {"hob", "HOBs created", {"hob"}, {}},
      {"post", "POST codes", {}, {}},
      {"io", "port and MMIO writes, unmapped accesses, MSR writes, stalls",
       {"io-write", "mmio-write", "unmapped", "msr-write", "stall"}, {}},
      {"dxe", "DXE images, protocols, pool, console and HII", {"image", "protocol", "pool", "pool-error", "console", "hii"}, {}},
      {"smm", "SMM foundation, software SMIs and the SMM service", {"smm", "smi", "ucal"}, {}},
      {"other", "every event kind not named above", {}, {}},
  };
  return categories;
}

std::string CategoryOfEvent(const sim::TraceEvent &event) {
  if (event.kind == "io-write") {
    // This check has to come before the table scan, because "io" also lists io-write. A write to
    // either POST-code port is taken out of "io" and put in "post".
    for (uint16_t port : {hw::kPostCodePort, hw::kPostCodePortAlternate}) {
      // The detail must begin with the port as four hex digits followed by " <- ". Writes to any
      // other port stay "io".
      if (event.detail.rfind(sim::Hex(port, 4) + " <- ", 0) == 0) return "post";
    }
  }
  for (const TraceCategory &c : TraceCategories()) {
    if (std::find(c.event_kinds.begin(), c.event_kinds.end(), event.kind) != c.event_kinds.end()) return c.name;
  }
  return "other";
}

std::string CategoryOfSpan(const sim::TraceSpan &span) {
  for (const TraceCategory &c : TraceCategories()) {
    if (std::find(c.span_categories.begin(), c.span_categories.end(), span.category) != c.span_categories.end()) {
      return c.name;
    }
  }
  return "other";
}

std::set<std::string> ParseTraceCategories(const std::string &list) {
  std::set<std::string> chosen;
  size_t start = 0;
  while (start <= list.size()) {
    // When no comma is left, find returns npos and the min clamps it to the end. The last name is
    // still read, and start then moves past size, which ends the loop.
    const size_t comma = std::min(list.find(',', start), list.size());
    const std::string name = list.substr(start, comma - start);
    start = comma + 1;
    // Empty names are skipped, so ",tpm,,heci," is the same as "tpm,heci". An empty list selects
    // nothing and ends in the throw below.
    if (name.empty()) continue;
    // "all" can be mixed with other names. Duplicates are harmless because chosen is a set.
    if (name == "all") {
      for (const TraceCategory &c : TraceCategories()) chosen.insert(c.name);
      continue;
    }
    const auto &all = TraceCategories();
    if (std::none_of(all.begin(), all.end(), [&](const TraceCategory &c) { return c.name == name; })) {
      std::string known;
      for (const TraceCategory &c : all) known += c.name + ",";
      throw std::invalid_argument("unknown trace category \"" + name + "\" (known: " + known + "all)");
    }
    chosen.insert(name);
  }
  if (chosen.empty()) throw std::invalid_argument("no trace category named");
  return chosen;
}

// ---- --trace ------------------------------------------------------------------------------------

void TraceWriter::Line(uint64_t time, const std::string &category, unsigned depth, const std::string &text) {
  if (!categories_.count(category)) return;
  char stamp[40];
  // The time arrives in nanoseconds and is printed as microseconds with three decimals. For
  // example, 1234567 becomes "  1234.567 us" followed by the category padded to nine columns.
  std::snprintf(stamp, sizeof stamp, "%10.3f us  %-9s ", static_cast<double>(time) / 1000.0, category.c_str());
  // Each depth level indents the text by two spaces.
  out_ << stamp << std::string(2 * depth, ' ') << text << '\n';
}

void TraceWriter::Event(const sim::TraceEvent &event) {
  // Events have no depth of their own. They use depth_, which is one level inside the innermost
  // open span.
  Line(event.time, CategoryOfEvent(event), depth_, event.kind + ": " + event.detail);
}

void TraceWriter::SpanBegin(const sim::TraceSpan &span) {
  Line(span.begin, CategoryOfSpan(span), span.depth,
       "> " + span.name + (span.detail.empty() ? "" : " (" + span.detail + ")"));
  // Events that follow are indented one level under this span.
  depth_ = span.depth + 1;
}

void TraceWriter::SpanEnd(const sim::TraceSpan &span) {
  Line(span.end, CategoryOfSpan(span), span.depth, "< " + span.name + (span.outcome.empty() ? "" : ": " + span.outcome));
  // Restores the parent's inner level. Nested spans must therefore end innermost first.
  depth_ = span.depth;
}

// ---- --timeline ---------------------------------------------------------------------------------

namespace {

// A single fixed process and thread put every slice and instant on one track.
constexpr int kPid = 1, kTid = 1;

// Trace-event timestamps are in microseconds, while the trace is in nanoseconds.
double Micros(uint64_t ns) { return static_cast<double>(ns) / 1000.0; }

}  // namespace

void TimelineRecorder::Event(const sim::TraceEvent &event) {
  const std::string category = CategoryOfEvent(event);
  json args = {{"kind", event.kind}, {"detail", event.detail}};
  // The register fields are added only when the event carries a register access.
  if (const sim::RegisterAccess *r = event.reg()) {
    args["address"] = r->address, args["width"] = r->width, args["value"] = r->value, args["write"] = r->write;
  }
  // POST events are named by the text after the arrow. For example, a detail of "P <- V" gives the
  // name "POST V".
  const std::string name = category == "post" ? "POST " + event.detail.substr(event.detail.find("<- ") + 3) : event.kind;
  instants_.push_back({{"name", name}, {"cat", category}, {"ph", "i"}, {"s", "t"}, {"ts", Micros(event.time)},
                       {"pid", kPid}, {"tid", kTid}, {"args", std::move(args)}});
}

void TimelineRecorder::SpanBegin(const sim::TraceSpan &span) {
  // The duration is left at zero until SpanEnd fills it in. If a span never ends, its slice keeps
  // dur 0.
  json slice = {{"name", span.name}, {"cat", span.category}, {"ph", "X"}, {"ts", Micros(span.begin)},
                {"dur", 0.0},        {"pid", kPid},          {"tid", kTid}, {"args", {{"detail", span.detail}}}};
  slices_.push_back(std::move(slice));
  // open_ acts as a stack of slice indices. Indices stay valid as slices_ grows, whereas
  // references into it would not.
  open_.push_back(slices_.size() - 1);
}

void TimelineRecorder::SpanEnd(const sim::TraceSpan &span) {
  // The trace ends spans innermost first, so this one is the last still open.
  if (open_.empty()) return;
  json &slice = slices_[open_.back()];
  open_.pop_back();
  // The duration is taken from the ending span's own begin and end, not from the slice's stored
  // ts.
  slice["dur"] = Micros(span.end - span.begin);
  slice["args"]["outcome"] = span.outcome;
}

json TimelineRecorder::ToJson() const {
  json events = json::array();
  events.push_back({{"name", "process_name"}, {"ph", "M"}, {"pid", kPid}, {"args", {{"name", "wsim: " + machine_}}}});
  events.push_back({{"name", "thread_name"}, {"ph", "M"}, {"pid", kPid}, {"tid", kTid}, {"args", {{"name", "boot"}}}});
  // Slices come out in begin order and instants after them. The array as a whole is not sorted by
  // ts.
  for (const json &s : slices_) events.push_back(s);
  for (const json &i : instants_) events.push_back(i);
  return {{"traceEvents", std::move(events)},
          {"displayTimeUnit", "ns"},
          {"otherData", {{"clock", "simulated: one microsecond per recorded event and per span boundary"}}}};
}

}  // namespace wsim
