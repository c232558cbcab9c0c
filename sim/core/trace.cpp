// Trace storage and the small formatting helpers shared by the simulator.
#include "sim/core/trace.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace sim {

// The clock advances one tick before each event is stamped, so no two events share a time: after
// construction the first event is at 1000 and the second at 2000. Sinks are given the stored
// element after it is appended.
void Trace::Push(TraceEvent event) {
  now_ += kTick;
  event.time = now_;
  events_.push_back(std::move(event));
  for (TraceSink *sink : sinks_) sink->Event(events_.back());
}

void Trace::Add(std::string kind, std::string detail) {
  Push({std::move(kind), std::move(detail), std::monostate{}});
}

void Trace::Add(std::string kind, std::string detail, VariableAccess access) {
  Push({std::move(kind), std::move(detail), std::move(access)});
}

void Trace::Add(std::string kind, std::string detail, RegisterAccess access) {
  Push({std::move(kind), std::move(detail), access});
}

void Trace::Add(TraceDevice device, std::string kind, std::string detail) {
  TraceEvent event{std::move(kind), std::move(detail), std::monostate{}};
  event.device = device;
  Push(std::move(event));
}

void Trace::Add(TraceDevice device, std::string kind, std::string detail, RegisterAccess access) {
  TraceEvent event{std::move(kind), std::move(detail), access};
  event.device = device;
  Push(std::move(event));
}

// The switch has a case for every enumerator. The final return only covers a value outside them.
const char *TraceDeviceName(TraceDevice device) {
  switch (device) {
    case TraceDevice::kNone:
      return "";
    case TraceDevice::kCmos:
      return "CMOS";
    case TraceDevice::kReset:
      return "reset control";
    case TraceDevice::kPostCode:
      return "POST code";
    case TraceDevice::kChipset:
      return "chipset";
    case TraceDevice::kHpet:
      return "HPET";
    case TraceDevice::kHeci:
      return "HECI";
    case TraceDevice::kTis:
      return "TIS";
    case TraceDevice::kTpm:
      return "TPM";
    case TraceDevice::kPci:
      return "PCI";
  }
  return "";
}

// Depth is the number of spans open when this one begins. Handles count up from 0 and are never
// reused, so a handle that has ended never matches a later span.
size_t Trace::BeginSpan(std::string category, std::string name, std::string detail) {
  now_ += kTick;
  TraceSpan span;
  span.category = std::move(category);
  span.name = std::move(name);
  span.detail = std::move(detail);
  span.begin = span.end = now_;
  span.depth = static_cast<unsigned>(open_.size());
  open_.push_back({next_handle_, std::move(span)});
  for (TraceSink *sink : sinks_) sink->SpanBegin(open_.back().span);
  return next_handle_++;
}

// For an unknown or already-ended handle, the clock still advances one tick and nothing else
// happens.
void Trace::EndSpan(size_t handle, std::string outcome) {
  now_ += kTick;
  auto it = std::find_if(open_.begin(), open_.end(), [&](const OpenSpan &o) { return o.handle == handle; });
  if (it == open_.end()) return;
  // Spans opened inside this one and never ended end with it, innermost first.
  while (!open_.empty()) {
    OpenSpan o = std::move(open_.back());
    open_.pop_back();
    o.span.end = now_;
    o.span.open = false;
    // The span asked for gets the caller's outcome, and the inner spans get "unfinished". All of
    // them share the same end time.
    o.span.outcome = o.handle == handle ? std::move(outcome) : "unfinished";
    for (TraceSink *sink : sinks_) sink->SpanEnd(o.span);
    if (o.handle == handle) break;
  }
}

void TraceRecording::Event(const TraceEvent &event) { steps_.push_back({Step::kEvent, event, {}}); }

void TraceRecording::SpanBegin(const TraceSpan &span) {
  steps_.push_back({Step::kBegin, {}, span});
  open_++;
}

// An end whose begin was not recorded is dropped and leaves the recording incomplete for good, so
// Replay will do nothing.
void TraceRecording::SpanEnd(const TraceSpan &span) {
  if (open_ == 0) {
    complete_ = false;  // a span that began before the recording
    return;
  }
  steps_.push_back({Step::kEnd, {}, span});
  open_--;
}

void TraceRecording::Replay(Trace &trace) const {
  if (!complete()) return;
  std::vector<size_t> handles;  // the replayed spans still open, outermost first
  for (size_t i = 0; i < steps_.size(); i++) {
    const Step &step = steps_[i];
    if (step.kind == Step::kEvent) {
      trace.Add(step.event);
    } else if (step.kind == Step::kBegin) {
      handles.push_back(trace.BeginSpan(step.span.category, step.span.name, step.span.detail));
    } else {
      // Spans that ended at one tick ended in one EndSpan, of the outermost of them (the last).
      size_t last = i;
      // Separate EndSpan calls always advance the clock, so consecutive ends with one end time
      // came from a single call. For example, with A, B and C open, ending A records C, B and A at
      // time t. Here last = i + 2 and ended = 3, and handles[size - 3] is A's handle. One EndSpan
      // of A then ends all three again, with A's outcome and the inner two "unfinished".
      while (last + 1 < steps_.size() && steps_[last + 1].kind == Step::kEnd &&
             steps_[last + 1].span.end == step.span.end) {
        last++;
      }
      const size_t ended = last - i + 1;
      trace.EndSpan(handles[handles.size() - ended], steps_[last].span.outcome);
      handles.resize(handles.size() - ended);
      i = last;
    }
  }
}

void Trace::RemoveSink(TraceSink *sink) { sinks_.erase(std::remove(sinks_.begin(), sinks_.end(), sink), sinks_.end()); }

std::vector<TraceEvent> Trace::OfKind(const std::string &kind) const {
  std::vector<TraceEvent> out;
  for (const auto &e : events_) {
    if (e.kind == kind) out.push_back(e);
  }
  return out;
}

// A mark past the end means the trace was cleared after Mark was taken. For example, with mark 5,
// then Clear, then two new events, both new events are returned.
std::vector<TraceEvent> Trace::Since(size_t mark) const {
  if (mark > events_.size()) mark = 0;
  return std::vector<TraceEvent>(events_.begin() + static_cast<std::ptrdiff_t>(mark), events_.end());
}

size_t Trace::Count(const std::string &kind) const {
  size_t n = 0;
  for (const auto &e : events_) n += e.kind == kind;
  return n;
}

// Counts only events of this device that carry a RegisterAccess payload with a matching write
// flag. Device events with no payload are not counted.
size_t Trace::CountAccesses(TraceDevice device, bool write) const {
  size_t n = 0;
  for (const auto &e : events_) n += e.device == device && e.reg() != nullptr && e.reg()->write == write;
  return n;
}

// digits is a minimum width padded with zeros. Hex(0x2A, 4) gives "0x002A" and Hex(0x2A) gives
// "0x2A".
std::string Hex(uint64_t value, int digits) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%0*llX", digits, static_cast<unsigned long long>(value));
  return buf;
}

// The first three fields are copied out in host byte order and the last eight bytes are printed as
// they stand. The result is 36 characters, which fits in buf with its terminator.
std::string GuidText(const void *guid) {
  const auto *b = static_cast<const uint8_t *>(guid);
  uint32_t d1;
  uint16_t d2, d3;
  std::memcpy(&d1, b, 4);
  std::memcpy(&d2, b + 4, 2);
  std::memcpy(&d3, b + 6, 2);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", d1, d2, d3, b[8], b[9], b[10],
                b[11], b[12], b[13], b[14], b[15]);
  return buf;
}

}  // namespace sim
