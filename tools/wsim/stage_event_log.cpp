// The later phase's TCG event log (sim/platform/tcg_event_log): which PEI measurements it took
// over, which it extended into the TPM itself and with what answer, and the PCRs the log covers as
// the chip reports them afterwards. The log's bytes stay with the boot for its artifacts.
#include <map>

#include "sim/devices/tpm12.h"
#include "sim/platform/tcg_event_log.h"
#include "wsim/boot.h"

namespace wsim {

namespace {

struct EventLogRecord {
  bool ran = false, has_tpm = false;
  sim::TcgEventLog log;
  std::map<uint32_t, std::array<uint8_t, SHA1_DIGEST_SIZE>> pcrs;  // the PCRs the log names, afterwards
};

void to_json(json &j, const EventLogRecord &r) {
  if (!r.ran) return;
  if (!r.has_tpm) {
    j = {{"tpm", "none"}};
    return;
  }
  j = {{"TCG_EVENT_LOG_HOB_count", r.log.log_hobs}, {"events", json::array()}, {"log_bytes", r.log.Bytes().size()}};
  for (const sim::TcgLogEntry &e : r.log.entries) {
    json event = {{"source", e.source == sim::TcgLogEntry::Source::kTcgService ? "TCG_SERVICE_PPI" : "TCG_EVENT_LOG_HOB"},
                  {"PCRIndex", e.pcr_index},
                  {"EventType", sim::TcgEventTypeName(e.event_type)},
                  {"Digest", HexBytes(e.digest.data(), e.digest.size())},
                  {"EventSize", e.data.size()},
                  {"extended", e.extended_here ? "by this phase" : "in PEI"},
                  {"logged", e.logged}};
    if (e.extended_here) event["extend_result"] = sim::Tpm12::ReturnCodeName(e.extend_result);
    j["events"].push_back(event);
  }
  if (!r.log.problems.empty()) j["problems"] = r.log.problems;
  for (const auto &[index, value] : r.pcrs) j["pcrs"][std::to_string(index)] = HexBytes(value.data(), value.size());
}

void Run(BootContext &ctx, EventLogRecord &r) {
  if (!ctx.pei) return;
  r.ran = true;
  sim::Tpm12 *tpm = ctx.machine.Find<sim::Tpm12>();
  r.has_tpm = tpm != nullptr;
  r.log = sim::RunLaterPhaseEventLog(*ctx.pei, tpm);
  if (tpm) {
    for (const auto &e : r.log.entries) r.pcrs[e.pcr_index] = tpm->ReadPcr(e.pcr_index);
  }
  ctx.event_log = r.log.Bytes();
}

void Print(const json &r, std::ostream &os) {
  if (r.value("tpm", "") == "none") {
    os << "no TPM: no event log\n";
    return;
  }
  os << r["TCG_EVENT_LOG_HOB_count"].get<size_t>() << " TCG_EVENT_LOG_HOB found; the log holds "
     << r["log_bytes"].get<size_t>() << " bytes\n";
  int n = 0;
  for (const auto &e : r["events"]) {
    os << "  event " << n++ << " from " << e["source"].get<std::string>() << ": PCR " << e["PCRIndex"].get<unsigned>()
       << ", " << e["EventType"].get<std::string>() << ", " << e["EventSize"].get<size_t>() << " bytes, extended "
       << e["extended"].get<std::string>();
    if (e.contains("extend_result")) os << " (" << e["extend_result"].get<std::string>() << ")";
    os << (e["logged"].get<bool>() ? "" : ", left out of the log") << "\n";
    os << "      digest " << e["Digest"].get<std::string>() << "\n";
  }
  for (const auto &p : r.value("problems", json::array())) os << "  refused: " << p.get<std::string>() << "\n";
  const json pcrs = r.value("pcrs", json::object());
  for (const auto &[index, value] : pcrs.items()) {
    os << "PCR " << index << " afterwards: " << value.get<std::string>() << "\n";
  }
}

}  // namespace

Stage EventLogStage() { return RecordedStage<EventLogRecord>("Later-phase event log", Run, Print); }

}  // namespace wsim
