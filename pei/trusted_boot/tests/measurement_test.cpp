// The PEI event log and the measurement of the firmware regions: record layout, digests against
// OpenSSL, region A beyond the 80-byte data area, and every way the measurement stops early.
#include <openssl/evp.h>

#include "trusted_boot_fixture.h"

namespace tbtest {
namespace {

std::array<uint8_t, 20> Sha1(const uint8_t *data, size_t size) {
  std::array<uint8_t, 20> d{};
  unsigned int n = 0;
  static const uint8_t empty = 0;
  EVP_Digest(size ? data : &empty, size, d.data(), &n, EVP_sha1(), nullptr);
  return d;
}

std::array<uint8_t, 20> FlashSha1(sim::Machine &machine, uint32_t address, uint32_t size) {
  auto &flash = sim::AddFirmwareFlash(machine);
  return Sha1(flash.data() + (address - sim::kFlashBase), size);
}

struct LoggedEvent {
  uint32_t pcr, type, size;
  std::array<uint8_t, 20> digest;
  Bytes data;
};

std::vector<LoggedEvent> Events(const TCG_EVENT_LOG_HOB_DATA &log) {
  std::vector<LoggedEvent> out;
  size_t at = 0;
  while (at + TCG_PCR_EVENT_HDR_SIZE <= log.UsedSize) {
    LoggedEvent e;
    const uint8_t *p = log.Events + at;
    std::memcpy(&e.pcr, p, 4);
    std::memcpy(&e.type, p + 4, 4);
    std::memcpy(e.digest.data(), p + 8, 20);
    std::memcpy(&e.size, p + 28, 4);
    e.data.assign(p + 32, p + 32 + e.size);
    out.push_back(e);
    at += TCG_PCR_EVENT_HDR_SIZE + e.size;
  }
  return out;
}

class MeasurementTest : public SharedMachineTest {
 protected:
  void SetUp() override {
    SharedMachineTest::SetUp();
    AcceptEverything(*tpm_);  // flags read as all zero beyond the header: not deactivated
  }
  // Restores the flash bytes a test changed.
  void TearDown() override {
    SharedMachineTest::TearDown();
    sim::WriteFlash(*machine_, sim::kFlashBase, {'F', 'L', 'S', 'H'});
  }
  TCG_EVENT_LOG_HOB_DATA Measure(const BootOptions &o = {}) {
    Boot({}, o);
    Outcome out = CallRunTrustedBoot(*boot_);
    EXPECT_FALSE(out.reset);
    EXPECT_EQ(out.status, EFI_SUCCESS);
    auto log = EventLog(*boot_);
    EXPECT_TRUE(log);
    return log.value_or(TCG_EVENT_LOG_HOB_DATA{});
  }
  BootOptions WithRegions(FIRMWARE_REGION_HOB_DATA r) {
    BootOptions o;
    o.regions = r;
    return o;
  }
};

TEST_F(MeasurementTest, ThreeEventsForTheDefaultRegions) {
  const auto r = sim::DefaultFirmwareRegions();
  auto log = Measure();
  EXPECT_EQ(log.MaxSize, 256u);
  EXPECT_EQ(log.UsedSize, 112u);  // 48 + 32 + 32
  EXPECT_EQ(log.EventCount, 3u);
  EXPECT_EQ(log.Reserved, 0u);
  auto events = Events(log);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].pcr, 0u);
  EXPECT_EQ(events[0].type, static_cast<uint32_t>(EV_S_CRTM_VERSION));
  EXPECT_EQ(events[0].data, Bytes(sim::kCrtmVersion, sim::kCrtmVersion + 16));
  EXPECT_EQ(events[0].digest, FlashSha1(*machine_, r.AddressA, r.SizeA));
  for (int i : {1, 2}) {
    EXPECT_EQ(events[i].pcr, 0u);
    EXPECT_EQ(events[i].type, static_cast<uint32_t>(EV_POST_CODE));
    EXPECT_EQ(events[i].size, 0u);
  }
  EXPECT_EQ(events[1].digest, FlashSha1(*machine_, r.AddressB, r.SizeB));
  EXPECT_EQ(events[2].digest, FlashSha1(*machine_, r.AddressC, r.SizeC));
  // The event area beyond the events is left as the HOB came.
  EXPECT_EQ(log.Events[112], sim::PeiBoot::kHobFill);
  // No PCR is extended here: the only commands are the flags read.
  EXPECT_EQ(CommandNames(*tpm_),
            (std::vector<std::string>{"TPM_ORD_GetCapability(TPM_CAP_FLAG, TPM_CAP_FLAG_PERMANENT)"}));
}

TEST_F(MeasurementTest, EmptyRegionAGivesTheDigestOfNothing) {
  auto r = sim::DefaultFirmwareRegions();
  r.SizeA = 0;
  auto events = Events(Measure(WithRegions(r)));
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].size, 0u);
  EXPECT_EQ(events[0].digest, Sha1(nullptr, 0));
}

// Region A larger than the data area: the whole region is hashed, the first 80 bytes are the data.
TEST_F(MeasurementTest, LargeRegionAIsHashedWholeWithItsDataCut) {
  for (uint32_t size : {80u, 81u, 200u, 0x10000u}) {
    auto r = sim::DefaultFirmwareRegions();
    r.SizeA = size;
    auto log = Measure(WithRegions(r));
    auto events = Events(log);
    ASSERT_EQ(events.size(), 3u) << size;
    const auto &flash = sim::AddFirmwareFlash(*machine_);
    const uint8_t *a = flash.data() + (r.AddressA - sim::kFlashBase);
    EXPECT_EQ(events[0].size, 80u);
    EXPECT_EQ(events[0].data, Bytes(a, a + 80));
    EXPECT_EQ(events[0].digest, Sha1(a, size));
    EXPECT_EQ(log.UsedSize, 32u + 80 + 32 + 32);
  }
}

TEST_F(MeasurementTest, DeactivatedTpmLeavesAnEmptyLog) {
  Boot({});
  // The boot's cached flags say deactivated.
  static TPM_FLAGS_RESPONSE flags = {};
  flags.Deactivated = 1;
  static EFI_GUID guid = TPM_PERMANENT_FLAGS_PPI_GUID;
  static EFI_PEI_PPI_DESCRIPTOR desc = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &guid,
                                        &flags};
  ASSERT_EQ((*boot_->Services())->InstallPpi(boot_->Services(), &desc), EFI_SUCCESS);
  EXPECT_EQ(CallRunTrustedBoot(*boot_).status, EFI_SUCCESS);
  auto log = EventLog(*boot_);
  ASSERT_TRUE(log);
  EXPECT_EQ(log->UsedSize, 0u);
  EXPECT_EQ(log->EventCount, 0u);
  EXPECT_TRUE(tpm_->commands.empty());
}

TEST_F(MeasurementTest, AnyWrongSignatureByteStopsTheMeasurement) {
  for (int byte = 0; byte < 4; byte++) {
    Bytes sig = {'F', 'L', 'S', 'H'};
    sig[byte] ^= 0x20;
    sim::WriteFlash(*machine_, sim::kFlashBase, sig);
    auto log = Measure();
    EXPECT_EQ(log.EventCount, 0u) << byte;
    EXPECT_EQ(log.UsedSize, 0u) << byte;
  }
}

TEST_F(MeasurementTest, NoRegionHobNoEvents) {
  BootOptions o;
  o.regions.reset();
  EXPECT_EQ(Measure(o).EventCount, 0u);
}

TEST_F(MeasurementTest, OtherGuidHobsBeforeTheRegionHobAreSkipped) {
  BootOptions o;
  o.regions.reset();
  Boot({}, o);
  const EFI_GUID other = {0x11111111, 0, 0, {0}};
  for (int i = 0; i < 2; i++) {
    VOID *hob = nullptr;
    ASSERT_EQ(CreateGuidHob(boot_->Services(), &other, 24, &hob), EFI_SUCCESS);
    std::memset(static_cast<uint8_t *>(hob) + 24, 0, 24);
  }
  auto r = sim::DefaultFirmwareRegions();
  r.SizeA = 4;
  ASSERT_EQ(sim::PublishFirmwareRegions(*boot_, r), EFI_SUCCESS);
  EXPECT_EQ(CallRunTrustedBoot(*boot_).status, EFI_SUCCESS);
  auto events = Events(*EventLog(*boot_));
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].size, 4u);
}

// A region whose range wraps past the top of the address space cannot be hashed: no event for it,
// the others are still logged.
TEST_F(MeasurementTest, UnaddressableRegionGetsNoEvent) {
  auto r = sim::DefaultFirmwareRegions();
  r.AddressB = 0xFFFFFFF0;
  r.SizeB = 0x100;
  auto events = Events(Measure(WithRegions(r)));
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].type, static_cast<uint32_t>(EV_S_CRTM_VERSION));
  EXPECT_EQ(events[1].digest, FlashSha1(*machine_, r.AddressC, r.SizeC));
}

TEST_F(MeasurementTest, CreateEventLogHobClearsOnlyTheHeader) {
  BootOptions o;
  Boot({}, o);
  ASSERT_EQ(CreateEventLogHob(boot_->Services()), EFI_SUCCESS);
  auto hobs = boot_->GuidHobs(kEventLogGuid);
  ASSERT_EQ(hobs.size(), 1u);
  ASSERT_GE(hobs[0].size(), 272u);
  EXPECT_EQ(Bytes(hobs[0].begin(), hobs[0].begin() + 16), (Bytes{0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(hobs[0][16], sim::PeiBoot::kHobFill);
  EXPECT_EQ(hobs[0][271], sim::PeiBoot::kHobFill);
}

// The log fills up: an event that does not fit is refused and changes nothing; a smaller one that
// fits still goes in.
TEST_F(MeasurementTest, AppendLogEventUntilFull) {
  Boot({});
  union {
    TCG_PCR_EVENT event;
    uint8_t bytes[32 + 200];
  } e = {};
  UINT32 number = 99;
  EXPECT_EQ(AppendLogEvent(boot_->Services(), &e.event, &number), EFI_NOT_FOUND);
  ASSERT_EQ(CreateEventLogHob(boot_->Services()), EFI_SUCCESS);
  e.event.EventSize = 200;
  std::memset(e.bytes + 32, 0x5A, 200);
  ASSERT_EQ(AppendLogEvent(boot_->Services(), &e.event, &number), EFI_SUCCESS);  // 232 of 256
  EXPECT_EQ(number, 0u);
  e.event.EventSize = 0;
  ASSERT_EQ(AppendLogEvent(boot_->Services(), &e.event, &number), EFI_BUFFER_TOO_SMALL);  // 264 > 256
  auto log = EventLog(*boot_);
  EXPECT_EQ(log->UsedSize, 232u);
  EXPECT_EQ(log->EventCount, 1u);
  e.event.EventSize = 0xFFFFFFF0;  // would wrap a 32-bit sum
  EXPECT_EQ(AppendLogEvent(boot_->Services(), &e.event, &number), EFI_BUFFER_TOO_SMALL);
  // 24 bytes are left: nothing fits, since a record has a 32-byte header. Use a fresh log.
  Boot({});
  ASSERT_EQ(CreateEventLogHob(boot_->Services()), EFI_SUCCESS);
  e.event.EventSize = 192;  // 224
  ASSERT_EQ(AppendLogEvent(boot_->Services(), &e.event, &number), EFI_SUCCESS);
  e.event.EventSize = 1;  // 257 > 256
  EXPECT_EQ(AppendLogEvent(boot_->Services(), &e.event, &number), EFI_BUFFER_TOO_SMALL);
  e.event.EventSize = 0;  // 256: fits exactly
  EXPECT_EQ(AppendLogEvent(boot_->Services(), &e.event, &number), EFI_SUCCESS);
  EXPECT_EQ(number, 1u);
  log = EventLog(*boot_);
  EXPECT_EQ(log->UsedSize, 256u);
  EXPECT_EQ(log->EventCount, 2u);
  EXPECT_EQ(log->Events[32], 0x5A);
}

}  // namespace
}  // namespace tbtest
