// Trace storage and the small formatting helpers shared by the simulator.
#include "sim/core/trace.h"

#include <cstdio>
#include <cstring>

namespace sim {

void Trace::Add(std::string kind, std::string detail) {
  events_.push_back({std::move(kind), std::move(detail), std::monostate{}});
}

void Trace::Add(std::string kind, std::string detail, VariableAccess access) {
  events_.push_back({std::move(kind), std::move(detail), std::move(access)});
}

void Trace::Add(std::string kind, std::string detail, RegisterAccess access) {
  events_.push_back({std::move(kind), std::move(detail), access});
}

std::vector<TraceEvent> Trace::OfKind(const std::string &kind) const {
  std::vector<TraceEvent> out;
  for (const auto &e : events_) {
    if (e.kind == kind) out.push_back(e);
  }
  return out;
}

std::vector<TraceEvent> Trace::Since(size_t mark) const {
  if (mark > events_.size()) mark = 0;
  return std::vector<TraceEvent>(events_.begin() + static_cast<std::ptrdiff_t>(mark), events_.end());
}

size_t Trace::Count(const std::string &kind) const {
  size_t n = 0;
  for (const auto &e : events_) n += e.kind == kind;
  return n;
}

std::string Hex(uint64_t value, int digits) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%0*llX", digits, static_cast<unsigned long long>(value));
  return buf;
}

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
