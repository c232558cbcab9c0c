// The record of every observable effect of a simulated boot: PPI installs, HOBs, variable reads
// and writes, port and MMIO writes, resets. Tests assert on it; the simulator report prints it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sim {

struct TraceEvent {
  std::string kind;    // "ppi", "hob", "var-read", "var-write", "io-write", "mmio-write", "unmapped", "reset", ...
  std::string detail;  // human-readable, stable enough for tests to match
};

class Trace {
 public:
  void Add(std::string kind, std::string detail);
  const std::vector<TraceEvent> &Events() const { return events_; }
  // Events of one kind, in order.
  std::vector<TraceEvent> OfKind(const std::string &kind) const;
  void Clear() { events_.clear(); }
  // Port and MMIO writes are frequent; a caller may switch their recording off.
  bool record_io = true;

 private:
  std::vector<TraceEvent> events_;
};

std::string Hex(uint64_t value, int digits = 0);
std::string GuidText(const void *guid);  // 16 raw bytes in the registry format

}  // namespace sim
