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

// The device model that made an event; kNone for the foundations, the bus's own records and the
// platform's stand-ins. Readers tell devices apart by this, not by the kind's spelling.
enum class TraceDevice : uint8_t { kNone, kCmos, kReset, kPostCode, kChipset, kHpet, kHeci, kTis, kTpm, kPci };

// The device's name as reports print it ("CMOS", "TIS", "PCI", ...); "" for kNone.
const char *TraceDeviceName(TraceDevice device);

struct TraceEvent {
  std::string kind;    // "ppi", "ppi-locate", "hob", "var-read", "var-write", "io-write", "mmio-write",
                       // "cmos-read", "cmos-write", "tis-read", "tpm", "unmapped", "reset", ...
  std::string detail;  // human-readable, stable enough for tests to match
  // The structured form of the kinds that have one; std::monostate for the others.
  std::variant<std::monostate, VariableAccess, RegisterAccess> payload;
  uint64_t time = 0;  // the simulated clock when it happened (Trace::Now)
  TraceDevice device = TraceDevice::kNone;  // who made it

  const VariableAccess *variable() const { return std::get_if<VariableAccess>(&payload); }
  const RegisterAccess *reg() const { return std::get_if<RegisterAccess>(&payload); }
};

// Something that took a while on the simulated machine and may hold events and other spans: a
// boot, a stage, a call into module code, a TPM command, an ME message. Spans nest: ending one
// ends every span opened inside it that is still open.
struct TraceSpan {
  std::string category;  // "boot", "stage", "call", "tpm", "heci"
  std::string name;      // e.g. "TRUSTED_BOOT_PPI.RunTrustedBoot", "TPM_ORD_Startup"
  std::string detail;    // who or what: the caller, the parameters
  std::string outcome;   // how it ended, once it has: "returned EFI_SUCCESS", "TPM_SUCCESS", ...
  uint64_t begin = 0, end = 0;  // simulated clock
  unsigned depth = 0;           // spans open around it when it began
  bool open = true;
};

// Told of every event and span as it happens (wsim's --trace prints them; tools/wsim/trace_output).
class TraceSink {
 public:
  virtual ~TraceSink() = default;
  virtual void Event(const TraceEvent &event) = 0;
  virtual void SpanBegin(const TraceSpan &span) = 0;
  virtual void SpanEnd(const TraceSpan &span) = 0;
};

class Trace;

// What a trace was told while this sink listened, to be told again to another trace (Replay): the
// same events and spans in the same order, so that its clock and its sinks see what the first saw.
// A recording is complete only when every span it saw end also began in it and none is left open.
class TraceRecording : public TraceSink {
 public:
  void Event(const TraceEvent &event) override;
  void SpanBegin(const TraceSpan &span) override;
  void SpanEnd(const TraceSpan &span) override;
  bool complete() const { return complete_ && open_ == 0; }
  // Tells the trace the recorded events and spans again; nothing when the recording is incomplete.
  void Replay(Trace &trace) const;

 private:
  struct Step {
    enum Kind : uint8_t { kEvent, kBegin, kEnd } kind;
    TraceEvent event;  // kEvent
    TraceSpan span;    // kBegin, kEnd
  };
  std::vector<Step> steps_;
  size_t open_ = 0;
  bool complete_ = true;
};

class Trace {
 public:
  // The simulated clock, in nanoseconds: it advances by kTick at every event and at every span's
  // beginning and end, so that time on the machine follows what it did, the same on every run.
  // It keeps running across Clear (boots of one machine follow each other).
  static constexpr uint64_t kTick = 1000;
  uint64_t Now() const { return now_; }

  // Opens a span inside the innermost open one; returns its handle for EndSpan. Only the sinks see
  // spans: the trace keeps none once ended.
  size_t BeginSpan(std::string category, std::string name, std::string detail = {});
  // Ends the span (and every span still open inside it); a handle already ended is ignored.
  void EndSpan(size_t handle, std::string outcome = {});

  // Sinks are told of what happens from now on; the caller keeps the sink alive until removed.
  void AddSink(TraceSink *sink) { sinks_.push_back(sink); }
  void RemoveSink(TraceSink *sink);

  void Add(std::string kind, std::string detail);
  void Add(std::string kind, std::string detail, VariableAccess access);
  void Add(std::string kind, std::string detail, RegisterAccess access);
  // An event a device model made.
  void Add(TraceDevice device, std::string kind, std::string detail);
  void Add(TraceDevice device, std::string kind, std::string detail, RegisterAccess access);
  // An event as another trace held it (its kind, detail, payload and device), at this clock.
  void Add(TraceEvent event) { Push(std::move(event)); }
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
  // How many register reads (write false) or writes (write true) of one device the trace holds.
  size_t CountAccesses(TraceDevice device, bool write) const;

  // Port and MMIO writes are frequent; a caller may switch their recording off.
  bool record_io = true;

 private:
  void Push(TraceEvent event);
  struct OpenSpan {
    size_t handle;
    TraceSpan span;
  };
  std::vector<TraceEvent> events_;
  std::vector<OpenSpan> open_;  // outermost first
  size_t next_handle_ = 0;
  std::vector<TraceSink *> sinks_;
  uint64_t now_ = 0;
};

std::string Hex(uint64_t value, int digits = 0);
std::string GuidText(const void *guid);  // 16 raw bytes in the registry format

}  // namespace sim
