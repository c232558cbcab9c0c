// The later phase's TCG event log (sim/platform/outside/tcg_event_log): which PEI measurements it took
// over, which it extended into the TPM itself and with what answer, and the PCRs the log covers as
// the chip reports them afterwards. The log's bytes stay with the boot for its artifacts.
#include <map>

#include "sim/devices/tpm12.h"
#include "sim/platform/outside/tcg_event_log.h"
#include "wsim/boot.h"

namespace wsim {

namespace {

struct EventLogRecord {
  bool ran = false, has_tpm = false;
  sim::TcgEventLog log;
  std::map<uint32_t, std::array<uint8_t, SHA1_DIGEST_SIZE>> pcrs;  // the PCRs the log names, afterwards
};

// One shape whatever the boot did: an event log that was never made has tpm_present false and
// empty lists.
void to_json(json &j, const EventLogRecord &r) {
  j = {{"tpm_present", r.has_tpm},
       {"event_log_hob_count", r.log.log_hobs},
       {"log_bytes", r.log.Bytes().size()},
       {"events", json::array()},
       {"problems", r.log.problems},
       {"pcrs", json::array()}};
  for (const sim::TcgLogEntry &e : r.log.entries) {
    json event = {{"source", e.source == sim::TcgLogEntry::Source::kTcgService ? "TCG_SERVICE_PPI" : "TCG_EVENT_LOG_HOB"},
                  {"pcr_index", e.pcr_index},
                  {"event_type", sim::TcgEventTypeName(e.event_type)},
                  {"digest", HexBytes(e.digest.data(), e.digest.size())},
                  {"event_size", e.data.size()},
                  {"extended", e.extended_here ? "by_this_phase" : "in_pei"},
                  {"extend_result", nullptr},
                  {"logged", e.logged}};
    if (e.extended_here) event["extend_result"] = sim::Tpm12::ReturnCodeName(e.extend_result);
    j["events"].push_back(event);
  }
  for (const auto &[index, value] : r.pcrs) {
    j["pcrs"].push_back({{"pcr_index", index}, {"value", HexBytes(value.data(), value.size())}});
  }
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
  if (!r["tpm_present"].get<bool>()) {
    os << "no TPM: no event log\n";
    return;
  }
  os << r["event_log_hob_count"].get<size_t>() << " TCG_EVENT_LOG_HOB found; the log holds "
     << r["log_bytes"].get<size_t>() << " bytes\n";
  int n = 0;
  for (const auto &e : r["events"]) {
    os << "  event " << n++ << " from " << e["source"].get<std::string>() << ": PCR " << e["pcr_index"].get<unsigned>()
       << ", " << e["event_type"].get<std::string>() << ", " << e["event_size"].get<size_t>() << " bytes, extended "
       << (e["extended"] == "in_pei" ? "in PEI" : "by this phase");
    if (!e["extend_result"].is_null()) os << " (" << e["extend_result"].get<std::string>() << ")";
    os << (e["logged"].get<bool>() ? "" : ", left out of the log") << "\n";
    os << "      digest " << e["digest"].get<std::string>() << "\n";
  }
  for (const auto &p : r["problems"]) os << "  refused: " << p.get<std::string>() << "\n";
  for (const auto &p : r["pcrs"]) {
    os << "PCR " << p["pcr_index"].get<unsigned>() << " afterwards: " << p["value"].get<std::string>() << "\n";
  }
}

}  // namespace

Stage EventLogStage() { return RecordedStage<EventLogRecord>("Later-phase event log", Run, Print); }

}  // namespace wsim
