// The later phase's TCG event log (sim/platform/outside/tcg_event_log): which PEI measurements it took
// over, which it extended into the TPM itself and with what answer, and the PCRs the log covers as
// the chip reports them afterwards. The log's bytes stay with the boot for its artifacts.
#include "sim/devices/tpm12.h"
#include "sim/platform/outside/tcg_event_log.h"
#include "wsim/subsystem.h"

namespace wsim {

// Spelled as the PEI interfaces the events came through; Print shows these strings after "from".
template <>
struct EnumNames<sim::TcgLogEntry::Source> {
  static constexpr std::pair<std::string_view, sim::TcgLogEntry::Source> kNames[] = {
      {"TCG_SERVICE_PPI", sim::TcgLogEntry::Source::kTcgService},
      {"TCG_EVENT_LOG_HOB", sim::TcgLogEntry::Source::kEventLogHob}};
};

namespace {

// Records which side extended an event's digest into the TPM; Run sets it from
// TcgLogEntry::extended_here.
enum class ExtendedBy { kInPei, kByThisPhase };

}  // namespace

// Specialised outside the anonymous namespace because EnumNames has to be specialised in wsim
// itself; the enum stays local to this file.
template <>
struct EnumNames<ExtendedBy> {
  static constexpr std::pair<std::string_view, ExtendedBy> kNames[] = {{"in_pei", ExtendedBy::kInPei},
                                                                       {"by_this_phase", ExtendedBy::kByThisPhase}};
};

namespace {

// One row per log entry. Run builds them from TcgLogEntry values in the log's order.
struct LogEvent {
  static constexpr std::string_view kDoc = "one event of the log";
  sim::TcgLogEntry::Source source = sim::TcgLogEntry::Source::kTcgService;
  uint32_t pcr_index = 0;
  std::string event_type;
  Bytes digest;
  size_t event_size = 0;
  ExtendedBy extended = ExtendedBy::kInPei;
  // Set only for events this phase extended, and then it holds the name of the TPM's return code;
  // otherwise it stays empty and is written as null.
  std::optional<std::string> extend_result;
  bool logged = false;
  template <class V, class Self>
  static void Fields(V &v, Self &s) {
    v("source", s.source, {.doc = "where the event came from"});
    v("pcr_index", s.pcr_index, {.doc = "PCRIndex"});
    v("event_type", s.event_type, {.doc = "EventType by name"});
    v("digest", s.digest, {.doc = "the SHA-1 digest, hexadecimal", .form = Form::kHexBytes});
    v("event_size", s.event_size, {.doc = "EventSize: bytes of event data"});
    v("extended", s.extended, {.doc = "who extended the digest into the TPM"});
    v("extend_result", s.extend_result,
      {.doc = "the TPM's answer to this phase's TPM_Extend (null when PEI extended it)"});
    v("logged", s.logged, {.doc = "false when the TPM refused the extend and the event was left out of the log"});
  }
};

struct PcrValue {
  static constexpr std::string_view kDoc = "one PCR the log names";
  uint32_t pcr_index = 0;
  Bytes value;
  template <class V, class Self>
  static void Fields(V &v, Self &s) {
    v("pcr_index", s.pcr_index, {.doc = "PCRIndex"});
    v("value", s.value, {.doc = "the PCR value, hexadecimal", .form = Form::kHexBytes});
  }
};

// One shape whatever the boot did: an event log that was never made has tpm_present false and
// empty lists.
struct EventLogRecord {
  static constexpr std::string_view kDoc =
      "the later phase's TCG event log: the PEI measurements it took over, the events it extended itself, and the "
      "PCRs the log names as the TPM reports them afterwards";
  bool tpm_present = false;
  size_t event_log_hob_count = 0, log_bytes = 0;
  std::vector<LogEvent> events;
  std::vector<std::string> problems;
  // Holds one entry per distinct PCR index among the events, in ascending order, because Run
  // collects them in a std::map first.
  std::vector<PcrValue> pcrs;
  template <class V, class Self>
  static void Fields(V &v, Self &s) {
    v("tpm_present", s.tpm_present, {.doc = "whether the machine has a TPM; without one no log is made"});
    v("event_log_hob_count", s.event_log_hob_count, {.doc = "how many TCG_EVENT_LOG_HOBs the HOB list held"});
    v("log_bytes", s.log_bytes, {.doc = "the size of the flat SHA-1 event log (eventlog.bin)"});
    v("events", s.events, {.doc = "the log's events in order"});
    v("problems", s.problems, {.doc = "HOB events the phase refused, and why"});
    v("pcrs", s.pcrs, {.doc = "each PCR the log names, read from the TPM after the log was made"});
  }
};

// Does nothing without a PEI result, which leaves the record's empty shape. Otherwise it runs the
// later-phase log over the PEI boot with the TPM pointer as found (null when the machine has
// none), copies the counts, problems and events, and reads back each named PCR.
void Run(BootContext &ctx, EventLogRecord &r) {
  if (!ctx.pei) return;
  sim::Tpm12 *tpm = ctx.machine.Find<sim::Tpm12>();
  r.tpm_present = tpm != nullptr;
  const sim::TcgEventLog log = sim::RunLaterPhaseEventLog(*ctx.pei, tpm);
  r.event_log_hob_count = log.log_hobs;
  r.log_bytes = log.Bytes().size();
  r.problems = log.problems;
  // Reads happen after RunLaterPhaseEventLog has returned, so each one gives the final value. For
  // example, three events for PCR 0 and one for PCR 4 make four reads but only two entries, listed
  // 0 then 4.
  std::map<uint32_t, std::array<uint8_t, SHA1_DIGEST_SIZE>> pcrs;  // the PCRs the log names, afterwards
  for (const sim::TcgLogEntry &e : log.entries) {
    // Aggregate initialisation follows LogEvent's member order, so reordering the struct's members
    // would silently misassign these values.
    LogEvent event{e.source,
                   e.pcr_index,
                   sim::TcgEventTypeName(e.event_type),
                   Bytes(e.digest.begin(), e.digest.end()),
                   e.data.size(),
                   e.extended_here ? ExtendedBy::kByThisPhase : ExtendedBy::kInPei,
                   std::nullopt,
                   e.logged};
    if (e.extended_here) event.extend_result = sim::Tpm12::ReturnCodeName(e.extend_result);
    r.events.push_back(std::move(event));
    // Without a TPM no PCR is read, so pcrs stays empty.
    if (tpm) pcrs[e.pcr_index] = tpm->ReadPcr(e.pcr_index);
  }
  for (const auto &[index, value] : pcrs) r.pcrs.push_back({index, Bytes(value.begin(), value.end())});
  ctx.event_log = log.Bytes();
}

// Without a TPM it prints one line and skips events, problems and PCRs.
void Print(const EventLogRecord &r, std::ostream &os) {
  if (!r.tpm_present) {
    os << "no TPM: no event log\n";
    return;
  }
  os << r.event_log_hob_count << " TCG_EVENT_LOG_HOB found; the log holds " << r.log_bytes << " bytes\n";
  // Numbers the events from 0 in record order.
  int n = 0;
  for (const LogEvent &e : r.events) {
    os << "  event " << n++ << " from " << WriteValue(e.source).get<std::string>() << ": PCR " << e.pcr_index << ", "
       << e.event_type << ", " << e.event_size << " bytes, extended "
       << (e.extended == ExtendedBy::kInPei ? "in PEI" : "by this phase");
    if (e.extend_result) os << " (" << *e.extend_result << ")";
    os << (e.logged ? "" : ", left out of the log") << "\n";
    os << "      digest " << HexBytes(e.digest) << "\n";
  }
  for (const std::string &p : r.problems) os << "  refused: " << p << "\n";
  for (const PcrValue &p : r.pcrs) os << "PCR " << p.pcr_index << " afterwards: " << HexBytes(p.value) << "\n";
}

}  // namespace

// Sets no DXE modules; the subsystem contributes only its stage.
Subsystem EventLogSubsystem() {
  Subsystem s;
  s.name = "event_log";
  s.stages = {TypedStage<EventLogRecord>("Later-phase event log", kStageEventLog, Run, Print)};
  return s;
}

}  // namespace wsim
