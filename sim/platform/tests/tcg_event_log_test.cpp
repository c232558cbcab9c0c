// The later phase's event log: PEI service events only logged, TCG_EVENT_LOG_HOB events extended
// and logged, refused extends left out, and a malformed HOB read within its bytes.
#include "sim/platform/outside/tcg_event_log.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>

#include "guid/trusted_boot_hobs.h"
#include "sim/core/machine.h"
#include "sim/devices/tpm12.h"
#include "sim/foundation/pei/pei_foundation.h"
#include "tcg/tpm12_codes.h"

namespace {

using Digest = std::array<uint8_t, SHA1_DIGEST_SIZE>;

// Computes the TPM 1.2 extend of SHA-1 over the old PCR value followed by the measurement. This is
// the value the TPM must hold after each extend.
Digest Extend(const Digest &pcr, const Digest &measurement) {
  uint8_t both[2 * SHA1_DIGEST_SIZE];
  std::memcpy(both, pcr.data(), SHA1_DIGEST_SIZE);
  std::memcpy(both + SHA1_DIGEST_SIZE, measurement.data(), SHA1_DIGEST_SIZE);
  Digest out{};
  unsigned int n = 0;
  EVP_Digest(both, sizeof both, out.data(), &n, EVP_sha1(), nullptr);
  return out;
}

// Appends one TCG_PCR_EVENT record in host byte order: PCR index at 0, type at 4, a 20-byte digest
// of one repeated byte at 8, data size at 28, then the data.
void PutEvent(std::vector<uint8_t> &area, uint32_t pcr, uint32_t type, uint8_t digest_fill,
              const std::vector<uint8_t> &data) {
  uint8_t header[TCG_PCR_EVENT_HDR_SIZE];
  const uint32_t size = static_cast<uint32_t>(data.size());
  std::memcpy(header, &pcr, 4);
  std::memcpy(header + 4, &type, 4);
  std::memset(header + 8, digest_fill, SHA1_DIGEST_SIZE);
  std::memcpy(header + 28, &size, 4);
  area.insert(area.end(), header, header + sizeof header);
  area.insert(area.end(), data.begin(), data.end());
}

// TCG_EVENT_LOG_HOB data: the header, then `events`, then the area's unused rest.
std::vector<uint8_t> LogHob(const std::vector<uint8_t> &events, uint32_t count, uint32_t used, uint32_t max = 256) {
  // The header holds MaxSize, UsedSize, EventCount and a zero. Bytes after the events are 0xA5
  // rather than zero, and events longer than the area are cut.
  std::vector<uint8_t> data(sizeof(TCG_EVENT_LOG_HOB_DATA), 0xA5);
  const uint32_t header[4] = {max, used, count, 0};
  std::memcpy(data.data(), header, sizeof header);
  std::memcpy(data.data() + 16, events.data(), std::min(events.size(), data.size() - 16));
  return data;
}

void AddHob(sim::PeiBoot &boot, const std::vector<uint8_t> &data) {
  VOID *hob = nullptr;
  // The HOB length is a UINT16 made of the GUID HOB header plus the data, so the data must stay
  // under 64 KiB.
  const auto length = static_cast<UINT16>(sizeof(EFI_HOB_GUID_TYPE) + data.size());
  ASSERT_EQ((*boot.Services())->CreateHob(boot.Services(), EFI_HOB_TYPE_GUID_EXTENSION, length, &hob), EFI_SUCCESS);
  auto *g = static_cast<EFI_HOB_GUID_TYPE *>(hob);
  g->Name = TCG_EVENT_LOG_HOB_GUID;
  std::memcpy(g + 1, data.data(), data.size());
}

TEST(TcgEventLog, ServiceEventsAreLoggedAndHobEventsExtendedOnce) {
  sim::Machine machine;
  auto &tpm = machine.Add<sim::Tpm12>();
  sim::PeiBoot boot(machine);
  ASSERT_EQ(tpm.PowerOn(), TPM_SUCCESS);
  // What the PEI TCG service did: extended PCR 0 and logged the event.
  sim::TpmLoggedEvent service;
  // Stands in for the PEI service: it extends PCR 0 with the 0x11 digest (the parameters are a
  // 4-byte zero index, then the digest) and logs the event in tpm.events.
  service.digest.fill(0x11);
  std::vector<uint8_t> params(4, 0);
  params.insert(params.end(), service.digest.begin(), service.digest.end());
  tpm.Execute(sim::Tpm12::Command(TPM_ORD_Extend, params));
  tpm.events.push_back(service);
  std::vector<uint8_t> events;
  PutEvent(events, 0, EV_S_CRTM_VERSION, 0x22, {'v', '1'});
  PutEvent(events, 5, EV_POST_CODE, 0x33, {});
  // UsedSize is exactly the two records: 32 + 2 + 32 + 0 = 66 bytes.
  AddHob(boot, LogHob(events, 2, static_cast<uint32_t>(events.size())));

  const sim::TcgEventLog log = sim::RunLaterPhaseEventLog(boot, &tpm);

  ASSERT_EQ(log.entries.size(), 3u);
  // The service event comes first and is not extended again. Both HOB events are extended here.
  EXPECT_FALSE(log.entries[0].extended_here);
  EXPECT_TRUE(log.entries[1].extended_here && log.entries[2].extended_here);
  EXPECT_EQ(log.entries[1].data, (std::vector<uint8_t>{'v', '1'}));
  EXPECT_TRUE(log.problems.empty());
  Digest m22, m33;
  m22.fill(0x22), m33.fill(0x33);
  // PCR 0 holds the service digest and then 0x22, in that order, while PCR 5 holds only 0x33.
  EXPECT_EQ(tpm.ReadPcr(0), Extend(Extend(Digest{}, service.digest), m22));
  EXPECT_EQ(tpm.ReadPcr(5), Extend(Digest{}, m33));
  const auto bytes = log.Bytes();
  // Bytes 32 to 66 are the second log record, the first HOB event with its 2 data bytes, which
  // must equal the HOB's first 34 bytes.
  ASSERT_EQ(bytes.size(), 3 * TCG_PCR_EVENT_HDR_SIZE + 2);
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 32, bytes.begin() + 32 + 32 + 2),
            std::vector<uint8_t>(events.begin(), events.begin() + 34))
      << "the HOB's record is the log's record, byte for byte";
}

// A TPM 1.2 has PCRs 0-23: an event that names PCR 24 is refused (TPM_BADINDEX) and not logged,
// while the event after it still is.
TEST(TcgEventLog, AnEventTheTpmRefusesIsLeftOutOfTheLog) {
  sim::Machine machine;
  auto &tpm = machine.Add<sim::Tpm12>();
  ASSERT_EQ(tpm.PowerOn(), TPM_SUCCESS);
  sim::PeiBoot boot(machine);
  std::vector<uint8_t> events;
  // PCR 24 is refused, but the event is still read as an entry and kept out of the log. UsedSize
  // 64 covers both header-only records.
  PutEvent(events, 24, EV_POST_CODE, 0x44, {});
  PutEvent(events, 0, EV_POST_CODE, 0x55, {});
  AddHob(boot, LogHob(events, 2, 64));

  const sim::TcgEventLog log = sim::RunLaterPhaseEventLog(boot, &tpm);
  ASSERT_EQ(log.entries.size(), 2u);
  EXPECT_EQ(log.entries[0].extend_result, TPM_BADINDEX);
  EXPECT_FALSE(log.entries[0].logged);
  EXPECT_TRUE(log.entries[1].logged);
  const auto bytes = log.Bytes();
  // The log is a single 32-byte header whose first byte, the low byte of the PCR index, is 0.
  ASSERT_EQ(bytes.size(), TCG_PCR_EVENT_HDR_SIZE);
  EXPECT_EQ(bytes[0], 0) << "the log holds the PCR 0 event only";
}

TEST(TcgEventLog, AMalformedHobIsReadWithinItsBytes) {
  // The two records take 32 + 0 + 32 + 3 = 67 bytes. So UsedSize 66 cuts the last data byte,
  // MaxSize 40 leaves room for the first event only, and 20 is less than one header.
  std::vector<uint8_t> two;
  PutEvent(two, 0, EV_POST_CODE, 0x01, {});
  PutEvent(two, 0, EV_POST_CODE, 0x02, {1, 2, 3});
  std::vector<uint8_t> claims_too_much;
  PutEvent(claims_too_much, 0, EV_POST_CODE, 0x03, {});
  const uint32_t huge = 0xFFFFFFF0;
  // Overwrites EventSize at offset 28 with 0xFFFFFFF0, which is 4294967280, the count the expected
  // note quotes.
  std::memcpy(claims_too_much.data() + 28, &huge, 4);
  struct Case {
    const char *what;
    std::vector<uint8_t> hob;
    size_t events;
    const char *problem;  // part of the note, or "" for none
  };
  const std::vector<Case> cases = {
      {"well formed", LogHob(two, 2, 67), 2, ""},
      {"UsedSize beyond MaxSize", LogHob(two, 2, 67, 40), 1, "beyond MaxSize"},
      {"UsedSize beyond the area", LogHob(two, 2, 0x10000, 0x10000), 2, "beyond MaxSize 65536 or the 256 bytes"},
      {"an event past UsedSize", LogHob(two, 2, 66), 1, "claims 3 data bytes beyond UsedSize"},
      {"a huge EventSize", LogHob(claims_too_much, 1, 32), 0, "claims 4294967280 data bytes"},
      {"a header cut short", LogHob(two, 2, 20), 0, "no whole event header"},
      {"a wrong EventCount", LogHob(two, 3, 67), 2, "EventCount 3, 2 events found"},
      {"data shorter than the header", std::vector<uint8_t>(12, 0), 0, "shorter than its header"},
  };
  for (const Case &c : cases) {
    std::vector<std::string> problems;
    const auto entries = sim::ReadEventLogHob(c.hob, problems);
    EXPECT_EQ(entries.size(), c.events) << c.what;
    // An empty problem string means no note is allowed. Otherwise the first note must contain the
    // text.
    if (*c.problem == '\0') {
      EXPECT_TRUE(problems.empty()) << c.what << ": " << (problems.empty() ? "" : problems[0]);
    } else {
      ASSERT_FALSE(problems.empty()) << c.what;
      EXPECT_NE(problems[0].find(c.problem), std::string::npos) << c.what << ": " << problems[0];
    }
  }
}

}  // namespace
