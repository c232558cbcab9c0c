// Stand-in for the later (DXE) phase's TCG driver, outside this system: it takes over the PEI
// phase's measurements and keeps the TPM event log that operating systems read, in the flat SHA-1
// form of TCG PC Client for Conventional BIOS 1.21, 11.1 (TCG_PCClientPCREventStruct records back
// to back).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "tcg/tpm12.h"

namespace sim {

class PeiBoot;
class Tpm12;

// One event the later phase took over, and what became of it.
struct TcgLogEntry {
  enum class Source {
    kTcgService,   // measured in PEI through TCG_SERVICE_PPI.HashLogExtendEvent: extended there already
    kEventLogHob,  // found in TCG_EVENT_LOG_HOB: logged in PEI, never extended; extended here
  };
  Source source = Source::kTcgService;
  uint32_t pcr_index = 0, event_type = 0;
  std::array<uint8_t, SHA1_DIGEST_SIZE> digest{};
  std::vector<uint8_t> data;
  bool extended_here = false;    // TPM_Extend sent by this phase
  uint32_t extend_result = 0;    // its return code (TPM_SUCCESS when not sent)
  bool logged = false;           // in the log: the PCR holds this measurement
};

struct TcgEventLog {
  std::vector<TcgLogEntry> entries;  // in the order the measurements reached the PCRs
  size_t log_hobs = 0;               // TCG_EVENT_LOG_HOBs found
  std::vector<std::string> problems;  // what the later phase refused to take from a malformed HOB
  // The log file: the logged entries as TCG_PCClientPCREventStruct records back to back.
  std::vector<uint8_t> Bytes() const;
};

// The events of one TCG_EVENT_LOG_HOB's data (TCG_EVENT_LOG_HOB_DATA), as far as they lie within
// UsedSize, MaxSize and the bytes the HOB really has; what does not fit is told in `problems`,
// each line led by `which`. The entries come back as found in the HOB (not extended, not logged).
std::vector<TcgLogEntry> ReadEventLogHob(const std::vector<uint8_t> &hob, std::vector<std::string> &problems,
                                         const std::string &which = "TCG_EVENT_LOG_HOB");

// "EV_POST_CODE", "EV_S_CRTM_VERSION", ... or the number in hex.
std::string TcgEventTypeName(uint32_t type);

// What the later phase does with the PEI phase's measurements when it starts: first the events
// the PEI TCG service already extended (`pei_service_events`, in their order; only logged now),
// then every event of every TCG_EVENT_LOG_HOB in the boot's HOB list, each extended into its PCR
// with TPM_Extend on `tpm` (recorded among the chip's commands as sent by "later-phase TCG") and
// logged when the TPM took it. An event the TPM refused is left out of the log, so that the log
// always replays to the PCR values. The HOB's sizes are checked before anything is read; a
// malformed HOB is noted in `problems` and the events that do lie within it are still taken.
// `tpm` may be null (a machine without a TPM): nothing is extended or logged then.
TcgEventLog RunLaterPhaseEventLog(const PeiBoot &pei, Tpm12 *tpm);

}  // namespace sim
