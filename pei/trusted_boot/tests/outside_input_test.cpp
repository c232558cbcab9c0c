// TrustedBootPei against bytes it does not control: short variables under any stack contents,
// short and malformed TPM answers, HOBs too short for their data or a HOB list out of shape, and
// transport statuses that must keep their error bit in a 64-bit build.
#include "tcg/tpm12_command.h"
#include "trusted_boot_fixture.h"

namespace tbtest {
namespace {

const EFI_GUID kMfgGuid = MFG_DATA_VARIABLE_GUID;
const EFI_GUID kSetupGuid = SETUP_VARIABLE_GUID;
const EFI_GUID kTcgGuid = TCG_VARIABLE_GUID;
const EFI_GUID kSentinelGuid = {0x24B1D0E4, 0x5C1A, 0x4B8E, {0x9F, 0x2D, 0x60, 0x13, 0x77, 0xC8, 0x0A, 0x51}};

// Fills a stretch of the stack below the caller's frame with Value, where the next call's frames
// will lie: whatever a module leaves uninitialised there then reads as Value.
[[gnu::noinline]] void PoisonStack(uint8_t value) {
  volatile uint8_t area[32 * 1024];
  for (auto &byte : area) byte = value;
}

class OutsideInputTest : public SharedMachineTest {
 protected:
  void TearDown() override {
    SharedMachineTest::TearDown();
    machine_->variables.Delete(u"OstraMfgData", kMfgGuid);
    machine_->variables.Delete(u"Setup", kSetupGuid);
  }
  // The bytes of the HOB list from its first HOB to the end of its end-of-list HOB.
  Bytes HobListBytes() const {
    const auto *phit = reinterpret_cast<const EFI_HOB_HANDOFF_INFO_TABLE *>(boot_->FirstHob());
    const auto *start = reinterpret_cast<const uint8_t *>(phit);
    const auto *end = reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(phit->EfiEndOfHobList)) + 8;
    return Bytes(start, end);
  }
  uint8_t *CreateHob(const EFI_GUID &name, UINT16 data_size) {
    VOID *hob = nullptr;
    EXPECT_EQ(CreateGuidHob(boot_->Services(), &name, data_size, &hob), EFI_SUCCESS);
    return static_cast<uint8_t *>(hob);
  }
};

// Request 5 pending and stage 1 armed, but "TCG" holds only its first two bytes: whether requests
// are allowed (its byte 2) is not in the variable. The boot is the same whatever the stack held: a
// measuring boot, "TCG" counting as missing and "Setup" with "OstraMfgData" enabling trusted boot.
TEST_F(OutsideInputTest, ATwoByteTcgGivesTheSameBootWhateverTheStackHeld) {
  AcceptEverything(*tpm_);
  for (uint8_t poison : {0x00, 0xFF}) {
    boot_.reset();
    ApplyPolicy(*machine_, {.request = 5, .cmos = 1});
    machine_->variables.Set(u"TCG", kTcgGuid, 7, {0, 1});
    machine_->variables.Set(u"Setup", kSetupGuid, 7, Bytes(SETUP_VARIABLE_SIZE, 0));
    machine_->variables.Set(u"OstraMfgData", kMfgGuid, 7, {1, 1, 0, 0, 0, 0, 0});
    boot_ = StartBoot(*machine_, tpm_);
    PoisonStack(poison);
    Outcome out = CallRunTrustedBoot(*boot_);
    EXPECT_FALSE(out.reset) << "poison " << int(poison);
    for (const auto &command : tpm_->commands) EXPECT_NE(command.ordinal, TPM_ORD_ForceClear) << int(poison);
    EXPECT_FALSE(PpResult(*boot_)) << int(poison);
    EXPECT_TRUE(EventLog(*boot_)) << int(poison);
    EXPECT_EQ(machine_->cmos().Inspect(hw::kCmosPpStageRegister), 1) << int(poison);
    tpm_->ClearLogs();
  }
}

// Answers to TPM_ORD_ForceClear that cannot be believed: the stage fails with the 32-bit form of
// the parser's status, and PP_RESULT_HOB records its low 16 bits, never success.
struct AnswerCase {
  const char *name;
  Bytes answer;
  UINT32 result;
};

const AnswerCase kAnswers[] = {
    {"Empty", {}, 0x80000005u},
    {"SixBytes", {0, 0xC4, 0, 0, 0, 10}, 0x80000005u},
    {"NineBytes", {0, 0xC4, 0, 0, 0, 10, 0, 0, 0}, 0x80000005u},
    {"ParamSizeBeyondTheBytes", {0, 0xC4, 0, 0, 0, 14, 0, 0, 0, 0}, 0x80000005u},
    // The header says where the response ends; a device may place more (or report its whole buffer).
    {"BytesBeyondParamSize", {0, 0xC4, 0, 0, 0, 10, 0, 0, 0, 0, 0, 0}, TPM_SUCCESS},
    {"NotAResponseTag", {0, 0xC1, 0, 0, 0, 10, 0, 0, 0, 0}, 0x80000018u},
    {"WellFormedSuccess", {0, 0xC4, 0, 0, 0, 10, 0, 0, 0, 0}, TPM_SUCCESS},
    {"WellFormedRefusal", {0, 0xC4, 0, 0, 0, 10, 0, 0, 0, 0x2D}, TPM_BAD_PRESENCE},
};

TEST_F(OutsideInputTest, AShortOrMalformedTpmAnswerIsAFailure) {
  for (const AnswerCase &c : kAnswers) {
    tpm_->faults.responder = [&c](const Bytes &command) -> std::optional<Bytes> {
      if (command.size() >= TPM_HEADER_SIZE &&
          tcg::ReadBe32(command.data() + TPM_COMMAND_ORDINAL_OFFSET) == TPM_ORD_ForceClear)
        return c.answer;
      return Bytes{0, 0xC4, 0, 0, 0, 10, 0, 0, 0, 0};
    };
    Boot({.request = 5, .cmos = 1});
    EXPECT_EQ(ExecutePpRequest(boot_->Services(), 5), c.result) << c.name;
    ASSERT_TRUE(PpResult(*boot_)) << c.name;
    EXPECT_EQ(PpResult(*boot_)->Result, static_cast<uint16_t>(c.result)) << c.name;
    EXPECT_EQ(machine_->cmos().Inspect(hw::kCmosPpStageRegister), 0) << c.name;
  }
}

// A transport failure comes back with bit 31 set in a 64-bit build too: the value is not a small
// number that could pass for a TPM return code.
TEST_F(OutsideInputTest, TransportStatusesKeepTheirErrorBit) {
  tpm_->faults.no_device_ppi = true;
  Boot({.request = 5, .cmos = 1});
  EXPECT_EQ(ExecutePpRequest(boot_->Services(), 5), 0x8000000Eu);
  EXPECT_EQ(PpResult(*boot_)->Result, 0x000E);
  EXPECT_EQ(SendTpmCommand(boot_->Services(), TPM_ORD_ForceClear, 0, nullptr), 0x8000000Eu);
  static_assert(EfiStatusToUint32(EFI_NOT_FOUND) == 0x8000000Eu);
  static_assert(EfiStatusToUint32(EFI_NOT_AVAILABLE_YET) == 0xA0000002u);
  static_assert(EfiStatusToUint32(EFI_WARN_BUFFER_TOO_SMALL) == 4u);
  static_assert(EFI_ERROR(EFI_NOT_FOUND) && (EFI_NOT_FOUND & MAX_BIT) != 0);
}

// HOB lists AppendLogEvent must not write into: it refuses with a status and no byte of the list
// changes.
enum class Damage { kShortLog, kMisalignedLengthBefore, kZeroLengthBefore };
struct HobCase {
  const char *name;
  Damage damage;
  EFI_STATUS status;
};

TEST_F(OutsideInputTest, AppendLogEventWritesOnlyIntoAWholeLogHob) {
  const HobCase cases[] = {
      {"ShortLogHob", Damage::kShortLog, EFI_BAD_BUFFER_SIZE},
      {"MisalignedLengthBefore", Damage::kMisalignedLengthBefore, EFI_VOLUME_CORRUPTED},
      {"ZeroLengthBefore", Damage::kZeroLengthBefore, EFI_VOLUME_CORRUPTED},
  };
  for (const HobCase &c : cases) {
    BootOptions o;
    o.regions.reset();
    Boot({}, o);
    if (c.damage == Damage::kShortLog) {
      // The log's header and no event area, then another HOB right behind it.
      uint8_t *log = CreateHob(kEventLogGuid, 16);
      std::memset(log + sizeof(EFI_HOB_GUID_TYPE), 0, 16);
      reinterpret_cast<TCG_EVENT_LOG_HOB_DATA *>(log + sizeof(EFI_HOB_GUID_TYPE))->MaxSize = TCG_EVENT_LOG_AREA_SIZE;
      CreateHob(kSentinelGuid, 64);
    } else {
      uint8_t *before = CreateHob(kSentinelGuid, 8);
      ASSERT_EQ(CreateEventLogHob(boot_->Services()), EFI_SUCCESS);
      reinterpret_cast<EFI_HOB_GENERIC_HEADER *>(before)->HobLength =
          c.damage == Damage::kZeroLengthBefore ? 0 : sizeof(EFI_HOB_GUID_TYPE) + 8 + 2;
    }
    const Bytes list = HobListBytes();
    union {
      TCG_PCR_EVENT event;
      uint8_t bytes[TCG_PCR_EVENT_HDR_SIZE + 8];
    } e{};
    e.event.EventType = EV_POST_CODE;
    e.event.EventSize = 8;
    UINT32 number = 0xEEEE;
    EXPECT_EQ(AppendLogEvent(boot_->Services(), &e.event, &number), c.status) << c.name;
    EXPECT_EQ(number, 0xEEEEu) << c.name;
    EXPECT_EQ(HobListBytes(), list) << c.name;
  }
}

// A region HOB shorter than its three regions is no region HOB: nothing is measured from the bytes
// that follow it.
TEST_F(OutsideInputTest, AShortRegionHobIsNotMeasured) {
  AcceptEverything(*tpm_);
  BootOptions o;
  o.regions.reset();
  Boot({}, o);
  const FIRMWARE_REGION_HOB_DATA regions = sim::DefaultFirmwareRegions();
  uint8_t *hob = CreateHob(kRegionGuid, 8);
  std::memcpy(hob + sizeof(EFI_HOB_GUID_TYPE), &regions, 8);  // AddressA and AddressB only
  Outcome out = CallRunTrustedBoot(*boot_);
  EXPECT_FALSE(out.reset);
  EXPECT_EQ(out.status, EFI_SUCCESS);
  auto log = EventLog(*boot_);
  ASSERT_TRUE(log);
  EXPECT_EQ(log->EventCount, 0u);
  EXPECT_EQ(log->UsedSize, 0u);
}

}  // namespace
}  // namespace tbtest
