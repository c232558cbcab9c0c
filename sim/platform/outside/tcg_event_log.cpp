// The later phase's TCG event log: the PEI measurements taken over, the PEI event log HOB
// extended into the TPM, and the flat SHA-1 log file.
#include "sim/platform/outside/tcg_event_log.h"

#include <cstddef>
#include <cstring>

#include "guid/trusted_boot_hobs.h"
#include "sim/devices/tpm12.h"
#include "sim/foundation/pei/pei_foundation.h"

namespace sim {

namespace {

// The sender name under which the TPM records each TPM_Extend this file issues.
constexpr char kVia[] = "later-phase TCG";

// Builds the parameters as the PCR index in four big-endian bytes followed by the 20-byte digest;
// PCR 4 gives 00 00 00 04 and then the digest. Tpm12::Command then wraps them as a TPM_Extend
// request.
std::vector<uint8_t> ExtendCommand(uint32_t pcr_index, const std::array<uint8_t, SHA1_DIGEST_SIZE> &digest) {
  std::vector<uint8_t> params(sizeof(uint32_t) + SHA1_DIGEST_SIZE);
  for (size_t i = 0; i < sizeof(uint32_t); i++) params[i] = static_cast<uint8_t>(pcr_index >> (24 - 8 * i));
  std::memcpy(params.data() + sizeof(uint32_t), digest.data(), SHA1_DIGEST_SIZE);
  return Tpm12::Command(TPM_ORD_Extend, params);
}

}  // namespace

std::vector<TcgLogEntry> ReadEventLogHob(const std::vector<uint8_t> &hob, std::vector<std::string> &problems,
                                         const std::string &which) {
  std::vector<TcgLogEntry> out;
  // Data shorter than the fixed header cannot be read, so the function notes one problem and
  // returns no events.
  if (hob.size() < offsetof(TCG_EVENT_LOG_HOB_DATA, Events)) {
    problems.push_back(which + ": " + std::to_string(hob.size()) + " data bytes, shorter than its header");
    return out;
  }
  TCG_EVENT_LOG_HOB_DATA header;
  // Only the header is copied out. The events are read in place from hob.
  std::memcpy(&header, hob.data(), offsetof(TCG_EVENT_LOG_HOB_DATA, Events));
  size_t used = header.UsedSize;
  const size_t area = hob.size() - offsetof(TCG_EVENT_LOG_HOB_DATA, Events);
  // Reading is limited to the smallest of UsedSize, MaxSize and the bytes actually present. For
  // example, UsedSize 300, MaxSize 256 and an area of 200 read 200 bytes.
  if (used > header.MaxSize || used > area) {
    problems.push_back(which + ": UsedSize " + std::to_string(header.UsedSize) + " beyond MaxSize " +
                       std::to_string(header.MaxSize) + " or the " + std::to_string(area) + " bytes of its area");
    used = std::min<size_t>({used, header.MaxSize, area});
  }
  const uint8_t *events = hob.data() + offsetof(TCG_EVENT_LOG_HOB_DATA, Events);
  size_t at = 0;
  while (at < used) {
    // A trailing fragment shorter than an event header stops parsing. Entries already read are
    // kept.
    if (used - at < TCG_PCR_EVENT_HDR_SIZE) {
      problems.push_back(which + ": " + std::to_string(used - at) + " bytes at offset " + std::to_string(at) +
                         " are no whole event header");
      break;
    }
    TCG_PCR_EVENT event;
    std::memcpy(&event, events + at, TCG_PCR_EVENT_HDR_SIZE);
    // Compares EventSize with the bytes left rather than adding it to at, so a value such as
    // 0xFFFFFFFF is caught instead of wrapping the sum. An oversized event ends the parse.
    if (event.EventSize > used - at - TCG_PCR_EVENT_HDR_SIZE) {
      problems.push_back(which + ": the event at offset " + std::to_string(at) + " claims " +
                         std::to_string(event.EventSize) + " data bytes beyond UsedSize");
      break;
    }
    TcgLogEntry entry;
    entry.source = TcgLogEntry::Source::kEventLogHob;
    entry.pcr_index = event.PCRIndex;
    entry.event_type = event.EventType;
    std::memcpy(entry.digest.data(), event.Digest, SHA1_DIGEST_SIZE);
    const uint8_t *data = events + at + TCG_PCR_EVENT_HDR_SIZE;
    entry.data.assign(data, data + event.EventSize);
    out.push_back(std::move(entry));
    // Records are packed back to back with no padding, so the next record starts right after this
    // one's data.
    at += TCG_PCR_EVENT_HDR_SIZE + event.EventSize;
  }
  // A mismatch with EventCount is only reported; the events found are still returned.
  if (out.size() != header.EventCount) {
    problems.push_back(which + ": EventCount " + std::to_string(header.EventCount) + ", " +
                       std::to_string(out.size()) + " events found");
  }
  return out;
}

std::string TcgEventTypeName(uint32_t type) {
  if (type == EV_POST_CODE) return "EV_POST_CODE";
  if (type == EV_S_CRTM_VERSION) return "EV_S_CRTM_VERSION";
  return Hex(type, 8);
}

// Entries not logged, such as an extend the TPM refused, are skipped, so the file replays to the
// PCRs. Each record is a header with its fields written in host byte order, followed by the event
// data.
std::vector<uint8_t> TcgEventLog::Bytes() const {
  std::vector<uint8_t> out;
  for (const TcgLogEntry &e : entries) {
    if (!e.logged) continue;
    uint8_t header[TCG_PCR_EVENT_HDR_SIZE];
    const uint32_t size = static_cast<uint32_t>(e.data.size());
    std::memcpy(header + offsetof(TCG_PCR_EVENT, PCRIndex), &e.pcr_index, sizeof(uint32_t));
    std::memcpy(header + offsetof(TCG_PCR_EVENT, EventType), &e.event_type, sizeof(uint32_t));
    std::memcpy(header + offsetof(TCG_PCR_EVENT, Digest), e.digest.data(), SHA1_DIGEST_SIZE);
    std::memcpy(header + offsetof(TCG_PCR_EVENT, EventSize), &size, sizeof(uint32_t));
    out.insert(out.end(), header, header + sizeof header);
    out.insert(out.end(), e.data.begin(), e.data.end());
  }
  return out;
}

TcgEventLog RunLaterPhaseEventLog(const PeiBoot &pei, Tpm12 *tpm) {
  TcgEventLog log;
  // Without a TPM, neither the chip's events nor the HOBs are looked at, and the log comes back
  // empty.
  if (tpm == nullptr) return log;
  // The PEI TCG service extended these as it logged them: the later phase only takes them over.
  for (const TpmLoggedEvent &e : tpm->events) {
    // source keeps its default, kTcgService. These entries are logged without being sent to the
    // TPM again.
    TcgLogEntry entry;
    entry.pcr_index = e.pcr_index;
    entry.event_type = e.event_type;
    entry.digest = e.digest;
    entry.data = e.data;
    entry.logged = true;
    log.entries.push_back(std::move(entry));
  }
  const EFI_GUID name = TCG_EVENT_LOG_HOB_GUID;
  const auto hobs = pei.GuidHobs(name);
  // Counts every HOB found, including malformed ones.
  log.log_hobs = hobs.size();
  for (size_t h = 0; h < hobs.size(); h++) {
    // Problems are tagged with the HOB's index, for example "TCG_EVENT_LOG_HOB 1".
    for (TcgLogEntry &entry : ReadEventLogHob(hobs[h], log.problems, "TCG_EVENT_LOG_HOB " + std::to_string(h))) {
      entry.extended_here = true;
      // The return code is kept whatever it is. Only TPM_SUCCESS marks the entry logged, so a
      // refused event stays in entries but is left out of Bytes().
      entry.extend_result = Tpm12::ReturnCode(tpm->Execute(ExtendCommand(entry.pcr_index, entry.digest), true, kVia));
      entry.logged = entry.extend_result == TPM_SUCCESS;
      log.entries.push_back(std::move(entry));
    }
  }
  return log;
}

}  // namespace sim
