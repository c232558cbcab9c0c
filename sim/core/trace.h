// The record of every observable effect of a simulated boot: PPI installs and look-ups, HOBs,
// variable reads and writes, register accesses, TPM commands, resets. Tests assert on it; the
// simulator's report reads it to show what each module read and did.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace sim {

// A variable read as a foundation answered it ("var-read").
struct VariableAccess {
  std::string name;                // the variable's name (non-ASCII characters as '?')
  std::array<uint8_t, 16> guid{};  // its vendor GUID, raw bytes
  uint64_t size_asked = 0;         // *DataSize on entry
  uint64_t status = 0;             // the EFI_STATUS returned
  uint64_t size = 0;               // *DataSize on return (the size needed when too small)
  std::vector<uint8_t> data;       // the bytes the caller received (success only)
};

// A register access a device model traced ("cmos-read", "cmos-write", "tis-read", ...).
struct RegisterAccess {
  uint64_t address = 0;  // the register: a CMOS index, an MMIO address, a port
  unsigned width = 1;    // bytes
  uint64_t value = 0;    // the value read or written
  bool write = false;
};

struct TraceEvent {
  std::string kind;    // "ppi", "ppi-locate", "hob", "var-read", "var-write", "io-write", "mmio-write",
                       // "cmos-read", "cmos-write", "tis-read", "tpm", "unmapped", "reset", ...
  std::string detail;  // human-readable, stable enough for tests to match
  // The structured form of the kinds that have one; std::monostate for the others.
  std::variant<std::monostate, VariableAccess, RegisterAccess> payload;

  const VariableAccess *variable() const { return std::get_if<VariableAccess>(&payload); }
  const RegisterAccess *reg() const { return std::get_if<RegisterAccess>(&payload); }
};

class Trace {
 public:
  void Add(std::string kind, std::string detail);
  void Add(std::string kind, std::string detail, VariableAccess access);
  void Add(std::string kind, std::string detail, RegisterAccess access);
  const std::vector<TraceEvent> &Events() const { return events_; }
  // Events of one kind, in order.
  std::vector<TraceEvent> OfKind(const std::string &kind) const;
  void Clear() { events_.clear(); }

  // A position in the trace: Since(mark) gives the events added after it (all of them when the
  // trace was cleared in between).
  size_t Mark() const { return events_.size(); }
  std::vector<TraceEvent> Since(size_t mark) const;
  // How many events of one kind the trace holds.
  size_t Count(const std::string &kind) const;

  // Port and MMIO writes are frequent; a caller may switch their recording off.
  bool record_io = true;

 private:
  std::vector<TraceEvent> events_;
};

std::string Hex(uint64_t value, int digits = 0);
std::string GuidText(const void *guid);  // 16 raw bytes in the registry format

}  // namespace sim
