// TcgPeiLib against the simulated TPM 1.2 (libtpms): TPM command sessions in both orders, command
// framing, the Init/Close bracket, the failure statuses, the permanent-flags read and its per-boot
// cache, and GUID HOBs.
#include "tcg_pei_lib.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "sim/devices/tpm12.h"
#include "sim/foundation/pei/pei_foundation.h"
#include "sim/platform/services/tpm_ppis.h"
#include "tcg/tpm12_command.h"

namespace {

using Bytes = std::vector<uint8_t>;
const EFI_GUID kFlagsPpiGuid = TPM_PERMANENT_FLAGS_PPI_GUID;
const EFI_GUID kDeviceGuid = TPM_DEVICE_PPI_GUID;

// One machine and one TPM for the whole suite: starting libtpms is slow under emulation, and none
// of these tests depends on the TPM's state beyond what it sets itself.
class TcgPeiLibTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    machine_ = new sim::Machine;
    tpm_ = &machine_->Add<sim::Tpm12>();
    ASSERT_EQ(tpm_->PowerOn(), TPM_SUCCESS);
  }
  static void TearDownTestSuite() {
    delete machine_;
    machine_ = nullptr;
  }
  // A boot whose TPM services are installed, with the given faults.
  void Boot(sim::TpmFaults faults = {}, sim::PeiFaults pei_faults = {}) {
    boot_.reset();
    tpm_->faults = std::move(faults);
    boot_ = std::make_unique<sim::PeiBoot>(*machine_, BOOT_WITH_FULL_CONFIGURATION, pei_faults);
    tpm_->InstallPpis(*boot_);
    tpm_->ClearLogs();
  }
  void TearDown() override {
    boot_.reset();
    tpm_->faults = {};
    tpm_->readings = {};
  }
  const EFI_PEI_SERVICES **Services() { return boot_->Services(); }
  // Asserts or clears physical presence for the rest of the TPM's power cycle, unrecorded.
  static void SetPresence(bool present) {
    tpm_->Execute(sim::Tpm12::Command(TSC_ORD_PhysicalPresence, {0x00, 0x20}), false);
    tpm_->Execute(sim::Tpm12::Command(TSC_ORD_PhysicalPresence, {0x00, uint8_t(present ? 0x08 : 0x10)}), false);
  }
  std::vector<std::string> Ordinals() {
    std::vector<std::string> out;
    for (const auto &c : tpm_->commands) out.push_back(c.name + (c.params.empty() ? "" : "(" + c.params + ")"));
    return out;
  }

  static sim::Machine *machine_;
  static sim::Tpm12 *tpm_;
  std::unique_ptr<sim::PeiBoot> boot_;
};
sim::Machine *TcgPeiLibTest::machine_ = nullptr;
sim::Tpm12 *TcgPeiLibTest::tpm_ = nullptr;

sim::TpmFaults Faults(void (*set)(sim::TpmFaults &)) {
  sim::TpmFaults f;
  set(f);
  return f;
}

struct SessionCase {
  const char *name;
  TPM_SESSION_ORDER order;
  sim::TpmFaults faults;
  EFI_STATUS open_status;
  bool open;                              // Close is owed after TpmSessionOpen
  std::vector<std::string> calls;         // PPI calls of TpmSessionOpen and TpmSessionClose together
};

class TpmSessionTest : public TcgPeiLibTest, public ::testing::WithParamInterface<SessionCase> {};

TEST_P(TpmSessionTest, OpensInItsOrderAndClosesWhatItOpened) {
  const SessionCase &c = GetParam();
  Boot(c.faults);
  TPM_SESSION session;
  EXPECT_EQ(TpmSessionOpen(Services(), c.order, &session), c.open_status);
  EXPECT_EQ(session.Open, c.open);
  const EFI_STATUS close_status = c.faults.close && c.open ? *c.faults.close : EFI_SUCCESS;
  EXPECT_EQ(TpmSessionClose(&session), close_status);
  EXPECT_FALSE(session.Open);
  EXPECT_EQ(TpmSessionClose(&session), EFI_SUCCESS);  // a closed session is not closed twice
  EXPECT_EQ(tpm_->calls, c.calls);
}

INSTANTIATE_TEST_SUITE_P(
    Orders, TpmSessionTest,
    ::testing::Values(
        SessionCase{"LocateFirst", TpmSessionLocateFirst, {}, EFI_SUCCESS, true, {"Init", "Close"}},
        SessionCase{"InitFirst", TpmSessionInitFirst, {}, EFI_SUCCESS, true, {"Init", "Close"}},
        SessionCase{"LocateFirstNoDevice", TpmSessionLocateFirst,
                    Faults([](sim::TpmFaults &f) { f.no_device_ppi = true; }), EFI_NOT_FOUND, false, {}},
        SessionCase{"InitFirstNoDevice", TpmSessionInitFirst,
                    Faults([](sim::TpmFaults &f) { f.no_device_ppi = true; }), EFI_NOT_FOUND, false, {}},
        // The difference between the orders: only the device-first order has opened the device
        // when the missing TCG service is noticed.
        SessionCase{"LocateFirstNoService", TpmSessionLocateFirst,
                    Faults([](sim::TpmFaults &f) { f.no_service_ppi = true; }), EFI_NOT_FOUND, false, {}},
        SessionCase{"InitFirstNoService", TpmSessionInitFirst,
                    Faults([](sim::TpmFaults &f) { f.no_service_ppi = true; }), EFI_NOT_FOUND, true,
                    {"Init", "Close"}},
        SessionCase{"LocateFirstInitFails", TpmSessionLocateFirst,
                    Faults([](sim::TpmFaults &f) { f.init = EFI_DEVICE_ERROR; }), EFI_DEVICE_ERROR, false, {"Init"}},
        SessionCase{"InitFirstInitFails", TpmSessionInitFirst,
                    Faults([](sim::TpmFaults &f) { f.init = EFI_DEVICE_ERROR; }), EFI_DEVICE_ERROR, false, {"Init"}},
        SessionCase{"CloseFails", TpmSessionLocateFirst, Faults([](sim::TpmFaults &f) { f.close = EFI_TIMEOUT; }),
                    EFI_SUCCESS, true, {"Init", "Close"}}),
    [](const ::testing::TestParamInfo<SessionCase> &info) { return info.param.name; });

TEST_F(TcgPeiLibTest, ASessionThatIsNotOpenSendsNothing) {
  sim::TpmFaults faults;
  faults.no_service_ppi = true;
  Boot(faults);
  UINT8 request[TPM_HEADER_SIZE];
  const UINT32 size = tcg::CommandBuilder(request, sizeof request, TPM_ORD_ContinueSelfTest).Finish();
  UINT8 response[TPM_HEADER_SIZE] = {};
  UINT32 response_size = sizeof response;

  TPM_SESSION session;
  ASSERT_EQ(TpmSessionOpen(Services(), TpmSessionInitFirst, &session), EFI_NOT_FOUND);
  // Open, but without its TCG service: the pass-through is refused, Transmit still works.
  EXPECT_EQ(TpmSessionPassThrough(&session, request, size, response, sizeof response), EFI_NOT_READY);
  EXPECT_EQ(TpmSessionTransmit(&session, request, size, response, &response_size), EFI_SUCCESS);
  ASSERT_EQ(TpmSessionClose(&session), EFI_SUCCESS);
  EXPECT_EQ(TpmSessionPassThrough(&session, request, size, response, sizeof response), EFI_NOT_READY);
  EXPECT_EQ(TpmSessionTransmit(&session, request, size, response, &response_size), EFI_NOT_READY);
  EXPECT_EQ(tpm_->calls, (std::vector<std::string>{"Init", "Transmit", "Close"}));
}

TEST_F(TcgPeiLibTest, TransmitReportsTheBytesReceivedAndTheResponseChecksOut) {
  Boot();
  UINT8 request[TCG_GET_CAPABILITY_REQUEST_SIZE];
  tcg::CommandBuilder builder(request, sizeof request, TPM_ORD_GetCapability);
  const UINT32 size = builder.Add32(TPM_CAP_FLAG).Add32(sizeof(UINT32)).Add32(TPM_CAP_FLAG_PERMANENT).Finish();
  UINT8 response[TCG_GET_CAPABILITY_RESPONSE_SIZE];
  UINT32 response_size = sizeof response;

  TPM_SESSION session;
  ASSERT_EQ(TpmSessionOpen(Services(), TpmSessionLocateFirst, &session), EFI_SUCCESS);
  ASSERT_EQ(TpmSessionTransmit(&session, request, size, response, &response_size), EFI_SUCCESS);
  ASSERT_EQ(TpmSessionClose(&session), EFI_SUCCESS);

  ASSERT_EQ(tpm_->commands.size(), 1u);
  EXPECT_EQ(response_size, tpm_->commands[0].response.size());
  const tcg::ResponseView view(response, response_size);
  EXPECT_EQ(view.Check(), EFI_SUCCESS);
  EXPECT_EQ(view.ReturnCode(), static_cast<UINT32>(TPM_SUCCESS));
  // A buffer too small for the whole answer: the device says so, and the part received is short of
  // what its paramSize claims.
  UINT32 small = 16;
  ASSERT_EQ(TpmSessionOpen(Services(), TpmSessionLocateFirst, &session), EFI_SUCCESS);
  EXPECT_EQ(TpmSessionTransmit(&session, request, size, response, &small), EFI_BUFFER_TOO_SMALL);
  TpmSessionClose(&session);
  EXPECT_EQ(small, 16u);
  EXPECT_EQ(tcg::ResponseView(response, small).Check(), EFI_BUFFER_TOO_SMALL);
}

TEST_F(TcgPeiLibTest, SendTpmCommandFramesOneParameterByte) {
  Boot();
  UINT8 param = 1;
  // Deactivating through presence needs the presence commands first; the framing is what matters.
  ASSERT_EQ(SendPhysicalPresence(Services()), EFI_SUCCESS);
  tpm_->ClearLogs();
  UINT32 result = SendTpmCommand(Services(), TPM_ORD_PhysicalSetDeactivated, 1, &param);
  EXPECT_EQ(result, TPM_SUCCESS);
  ASSERT_EQ(tpm_->commands.size(), 1u);
  EXPECT_EQ(tpm_->commands[0].command, (Bytes{0x00, 0xC1, 0x00, 0x00, 0x00, 0x0B, 0x00, 0x00, 0x00, 0x72, 0x01}));
  EXPECT_EQ(tpm_->commands[0].via, "Transmit");
  EXPECT_EQ(tpm_->calls, (std::vector<std::string>{"Init", "Transmit", "Close"}));
  // Put the TPM back as it was for the other tests.
  param = 0;
  ASSERT_EQ(SendPhysicalPresence(Services()), EFI_SUCCESS);
  EXPECT_EQ(SendTpmCommand(Services(), TPM_ORD_PhysicalSetDeactivated, 1, &param), TPM_SUCCESS);
}

TEST_F(TcgPeiLibTest, SendTpmCommandReturnsTheTpmsCodeInHostOrder) {
  sim::TpmFaults faults;
  faults.answer[TPM_ORD_ForceClear] = 0x0000002D;
  Boot(faults);
  EXPECT_EQ(SendTpmCommand(Services(), TPM_ORD_ForceClear, 0, nullptr), 0x2Du);
  ASSERT_EQ(tpm_->commands.size(), 1u);
  EXPECT_EQ(tpm_->commands[0].command, (Bytes{0x00, 0xC1, 0x00, 0x00, 0x00, 0x0A, 0x00, 0x00, 0x00, 0x5D}));
  EXPECT_TRUE(tpm_->commands[0].injected);
  // A real refusal by libtpms: SetOwnerInstall without presence.
  Boot();
  SetPresence(false);
  UINT8 on = 1;
  EXPECT_EQ(SendTpmCommand(Services(), TPM_ORD_SetOwnerInstall, 1, &on), TPM_BAD_PRESENCE);
}

struct TransportFault {
  const char *name;
  sim::TpmFaults faults;
  UINT32 command_result;                    // SendTpmCommand: a 32-bit status keeps its error bit
  EFI_STATUS presence_result;               // SendPhysicalPresence
  std::vector<std::string> command_calls;   // PPI calls of SendTpmCommand
  std::vector<std::string> presence_calls;  // PPI calls of SendPhysicalPresence
};

class TransportFaultTest : public TcgPeiLibTest, public ::testing::WithParamInterface<TransportFault> {};

TEST_P(TransportFaultTest, StatusesAndTheInitCloseBracket) {
  const TransportFault &c = GetParam();
  Boot(c.faults);
  SetPresence(true);
  EXPECT_EQ(SendTpmCommand(Services(), TPM_ORD_PhysicalEnable, 0, nullptr), c.command_result);
  EXPECT_EQ(tpm_->calls, c.command_calls);
  tpm_->ClearLogs();
  EXPECT_EQ(SendPhysicalPresence(Services()), c.presence_result);
  EXPECT_EQ(tpm_->calls, c.presence_calls);
}

const std::vector<std::string> kCmd = {"Init", "Transmit", "Close"};
const std::vector<std::string> kPresence = {"Init", "PassThroughToTpm", "PassThroughToTpm", "Close"};

INSTANTIATE_TEST_SUITE_P(
    Faults, TransportFaultTest,
    ::testing::Values(TransportFault{"NoFault", {}, TPM_SUCCESS, EFI_SUCCESS, kCmd, kPresence},
                      TransportFault{"NoDevicePpi",
                                     Faults([](sim::TpmFaults &f) { f.no_device_ppi = true; }),
                                     0x8000000Eu,
                                     EFI_NOT_FOUND,
                                     {},
                                     {}},
                      // The device opens the sequence before the missing service is noticed; it is still closed.
                      TransportFault{"NoServicePpi",
                                     Faults([](sim::TpmFaults &f) { f.no_service_ppi = true; }),
                                     0x8000000Eu,
                                     EFI_NOT_FOUND,
                                     {"Init", "Close"},
                                     {}},
                      TransportFault{"InitFails",
                                     Faults([](sim::TpmFaults &f) { f.init = EFI_DEVICE_ERROR; }),
                                     0x80000007u,
                                     EFI_DEVICE_ERROR,
                                     {"Init"},
                                     {"Init"}},
                      TransportFault{"CloseFails", Faults([](sim::TpmFaults &f) { f.close = EFI_TIMEOUT; }),
                                     0x80000012u, EFI_TIMEOUT, kCmd, kPresence},
                      TransportFault{"TransmitFails", Faults([](sim::TpmFaults &f) { f.transmit = EFI_NO_RESPONSE; }),
                                     0x80000010u, EFI_SUCCESS, kCmd, kPresence},
                      TransportFault{"PassThroughFails",
                                     Faults([](sim::TpmFaults &f) { f.pass_through = EFI_NO_RESPONSE; }), TPM_SUCCESS,
                                     EFI_DEVICE_ERROR, kCmd, kPresence},
                      // Only the second presence command's answer counts.
                      TransportFault{"PresentRefused", Faults([](sim::TpmFaults &f) {
                                       f.responder = [](const std::vector<uint8_t> &c) -> std::optional<Bytes> {
                                         if (c.size() == 12 && c[11] == 0x08)
                                           return Bytes{0, 0xC4, 0, 0, 0, 10, 0, 0, 0, 0x2D};
                                         return std::nullopt;
                                       };
                                     }),
                                     TPM_SUCCESS, EFI_DEVICE_ERROR, kCmd, kPresence},
                      TransportFault{"CmdEnableRefused", Faults([](sim::TpmFaults &f) {
                                       f.responder = [](const std::vector<uint8_t> &c) -> std::optional<Bytes> {
                                         if (c.size() == 12 && c[11] == 0x20)
                                           return Bytes{0, 0xC4, 0, 0, 0, 10, 0, 0, 0, 0x03};
                                         return std::nullopt;
                                       };
                                     }),
                                     TPM_SUCCESS, EFI_SUCCESS, kCmd, kPresence}),
    [](const ::testing::TestParamInfo<TransportFault> &info) { return info.param.name; });

// SendTpmCommand believes a reply by its header and by the byte count Transmit reports, if it
// reports one: each answer below, under each reading of Transmit (Size updated or left at 1024,
// the rest of the buffer cleared or left), gives the same outcome: its return code, or a failure
// (never TPM_SUCCESS; an EFI_STATUS wherever the device reports the count, while a device that
// does not leaves a cut-off return code to read as its received bytes followed by 0xFF). The one
// reading left out cannot be told from a whole answer by any caller: a device that reports no size
// and clears the rest makes a cut-off answer read as zeros.
struct AnswerCase {
  const char *name;
  Bytes answer;
  bool accepted;  // the return code comes back; otherwise an EFI_STATUS with its error bit
  UINT32 code;    // the return code when accepted
};

class SendTpmCommandAnswerTest : public TcgPeiLibTest,
                                 public ::testing::WithParamInterface<std::tuple<AnswerCase, sim::NamedTpmReadings>> {};

TEST_P(SendTpmCommandAnswerTest, BelievesOnlyAWholeAnswerUnderEveryReading) {
  const AnswerCase &c = std::get<0>(GetParam());
  const sim::TpmServiceReadings &readings = std::get<1>(GetParam()).readings;
  if (!readings.transmit_reports_size && readings.transmit_clears_tail && !c.accepted) {
    GTEST_SKIP() << "a cut-off answer reads as a whole one when the device neither reports nor leaves";
  }
  sim::TpmFaults faults;
  const Bytes answer = c.answer;
  faults.responder = [answer](const Bytes &) -> std::optional<Bytes> { return answer; };
  Boot(faults);
  tpm_->readings = readings;
  const UINT32 result = SendTpmCommand(Services(), TPM_ORD_PhysicalEnable, 0, nullptr);
  tpm_->readings = {};
  if (c.accepted) {
    EXPECT_EQ(result, c.code);
  } else {
    EXPECT_NE(result, static_cast<UINT32>(TPM_SUCCESS));
    if (readings.transmit_reports_size) EXPECT_NE(result & 0x80000000u, 0u) << std::hex << result;
  }
  EXPECT_EQ(tpm_->calls, (std::vector<std::string>{"Init", "Transmit", "Close"}));
}

Bytes Answer(UINT16 tag, UINT32 param_size, UINT32 code, size_t sent = 10) {
  Bytes b = {uint8_t(tag >> 8),        uint8_t(tag),        uint8_t(param_size >> 24), uint8_t(param_size >> 16),
             uint8_t(param_size >> 8), uint8_t(param_size), uint8_t(code >> 24),       uint8_t(code >> 16),
             uint8_t(code >> 8),       uint8_t(code)};
  b.resize(sent, 0);
  return b;
}

INSTANTIATE_TEST_SUITE_P(
    Answers, SendTpmCommandAnswerTest,
    ::testing::Combine(::testing::Values(AnswerCase{"Success", Answer(0x00C4, 10, 0), true, 0},
                                         AnswerCase{"Refused", Answer(0x00C4, 10, 0x26), true, 0x26},
                                         AnswerCase{"Auth1Tag", Answer(0x00C5, 10, 0), true, 0},
                                         AnswerCase{"WithData", Answer(0x00C4, 14, 0, 14), true, 0},
                                         AnswerCase{"Empty", {}, false, 0},
                                         AnswerCase{"SixBytes", Answer(0x00C4, 10, 0, 6), false, 0},
                                         AnswerCase{"NineBytes", Answer(0x00C4, 10, 0, 9), false, 0},
                                         AnswerCase{"CommandTag", Answer(0x00C1, 10, 0), false, 0},
                                         AnswerCase{"ParamSizeBelowHeader", Answer(0x00C4, 9, 0), false, 0},
                                         AnswerCase{"ParamSizePastTheBuffer", Answer(0x00C4, 1025, 0), false, 0}),
                       ::testing::ValuesIn(sim::AllTpmServiceReadings())),
    [](const auto &info) { return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name; });

// A paramSize past the bytes Transmit reports is refused; a device that reports no count cannot
// say, and the return code, which did arrive, is taken.
TEST_F(TcgPeiLibTest, SendTpmCommandRefusesAParamSizePastTheReportedCount) {
  sim::TpmFaults faults;
  faults.responder = [](const Bytes &) -> std::optional<Bytes> { return Answer(0x00C4, 14, 0); };
  Boot(faults);
  EXPECT_EQ(SendTpmCommand(Services(), TPM_ORD_PhysicalEnable, 0, nullptr), 0x80000005u);  // EFI_BUFFER_TOO_SMALL
}

TEST_F(TcgPeiLibTest, SendTpmCommandRefusesMoreParameterBytesThanItFrames) {
  Boot();
  UINT8 params[64] = {};
  EXPECT_EQ(SendTpmCommand(Services(), TPM_ORD_PhysicalEnable, TCG_MAX_COMMAND_PARAM_SIZE + 1, params),
            0x80000004u);
  EXPECT_TRUE(tpm_->calls.empty());
}

TEST_F(TcgPeiLibTest, SendPhysicalPresenceSendsCmdEnableThenPresent) {
  Boot();
  ASSERT_EQ(SendPhysicalPresence(Services()), EFI_SUCCESS);
  ASSERT_EQ(tpm_->commands.size(), 2u);
  EXPECT_EQ(tpm_->commands[0].command, (Bytes{0x00, 0xC1, 0, 0, 0, 0x0C, 0x40, 0x00, 0x00, 0x0A, 0x00, 0x20}));
  EXPECT_EQ(tpm_->commands[1].command, (Bytes{0x00, 0xC1, 0, 0, 0, 0x0C, 0x40, 0x00, 0x00, 0x0A, 0x00, 0x08}));
  EXPECT_EQ(tpm_->commands[1].via, "PassThroughToTpm");
  EXPECT_EQ(tpm_->commands[1].params, "TPM_PHYSICAL_PRESENCE_PRESENT");
}

TEST_F(TcgPeiLibTest, ReadTpmPermanentFlagsGivesTheTpmsBytes) {
  Boot();
  TPM_FLAGS_RESPONSE flags;
  std::memset(&flags, 0xEE, sizeof flags);
  ReadTpmPermanentFlags(Services(), &flags);
  ASSERT_EQ(tpm_->commands.size(), 1u);
  EXPECT_EQ(tpm_->commands[0].command,
            (Bytes{0x00, 0xC1, 0, 0, 0, 22, 0, 0, 0, 0x65, 0, 0, 0, 4, 0, 0, 0, 4, 0, 0, 1, 0x08}));
  const Bytes &response = tpm_->commands[0].response;
  ASSERT_GE(response.size(), 36u);
  EXPECT_EQ(Bytes(reinterpret_cast<uint8_t *>(&flags), reinterpret_cast<uint8_t *>(&flags) + 36),
            Bytes(response.begin(), response.begin() + 36));
  auto direct = tpm_->ReadPermanentFlags();
  EXPECT_EQ(flags.Disable, direct.disable);
  EXPECT_EQ(flags.Deactivated, direct.deactivated);
  EXPECT_EQ(flags.FlagsTag[1], 0x1F);  // TPM_TAG_PERMANENT_FLAGS
}

TEST_F(TcgPeiLibTest, ReadTpmPermanentFlagsWithABareErrorResponse) {
  sim::TpmFaults faults;
  faults.answer[TPM_ORD_GetCapability] = 0x00000009;
  Boot(faults);
  TPM_FLAGS_RESPONSE flags;
  std::memset(&flags, 0xEE, sizeof flags);
  ReadTpmPermanentFlags(Services(), &flags);
  const auto *b = reinterpret_cast<const uint8_t *>(&flags);
  EXPECT_EQ(Bytes(b, b + 10), (Bytes{0x00, 0xC4, 0, 0, 0, 0x0A, 0, 0, 0, 0x09}));
  EXPECT_EQ(Bytes(b + 10, b + 36), Bytes(26, 0));
}

TEST_F(TcgPeiLibTest, ReadTpmPermanentFlagsWithoutATpmIsAllZero) {
  for (int variant = 0; variant < 3; variant++) {
    sim::TpmFaults faults;
    if (variant == 0) faults.init = EFI_DEVICE_ERROR;
    if (variant == 1) faults.no_device_ppi = true;
    if (variant == 2) faults.no_service_ppi = true;
    Boot(faults);
    TPM_FLAGS_RESPONSE flags;
    std::memset(&flags, 0xEE, sizeof flags);
    ReadTpmPermanentFlags(Services(), &flags);
    EXPECT_EQ(Bytes(reinterpret_cast<uint8_t *>(&flags), reinterpret_cast<uint8_t *>(&flags) + 36), Bytes(36, 0))
        << "variant " << variant;
    EXPECT_TRUE(tpm_->commands.empty());
  }
}

TEST_F(TcgPeiLibTest, GetTpmPermanentFlagsAsksOncePerBootAndInstallsTheCache) {
  Boot();
  TPM_FLAGS_RESPONSE first, second;
  GetTpmPermanentFlags(Services(), &first);
  GetTpmPermanentFlags(Services(), &second);
  ASSERT_EQ(tpm_->commands.size(), 1u);
  EXPECT_EQ(std::memcmp(&first, &second, 36), 0);
  // Exactly one cache PPI, through a pool descriptor, pointing straight at 36 bytes.
  int installed = 0;
  for (const auto &p : boot_->Ppis()) {
    if (std::memcmp(&p.guid, &kFlagsPpiGuid, sizeof p.guid) != 0) continue;
    installed++;
    EXPECT_EQ(p.descriptor->Flags, 0x80000010u);
    EXPECT_EQ(std::memcmp(p.descriptor->Ppi, &first, 36), 0);
  }
  EXPECT_EQ(installed, 1);
  // ReadTpmPermanentFlags ignores the cache.
  TPM_FLAGS_RESPONSE fresh;
  ReadTpmPermanentFlags(Services(), &fresh);
  EXPECT_EQ(tpm_->commands.size(), 2u);
}

TEST_F(TcgPeiLibTest, GetTpmPermanentFlagsCachesTheZerosOfAFailedInit) {
  sim::TpmFaults faults;
  faults.init = EFI_DEVICE_ERROR;
  Boot(faults);
  TPM_FLAGS_RESPONSE flags;
  GetTpmPermanentFlags(Services(), &flags);
  EXPECT_EQ(flags.Deactivated, 0);
  // The TPM works again, but the boot keeps the first answer.
  tpm_->faults = {};
  GetTpmPermanentFlags(Services(), &flags);
  EXPECT_EQ(Bytes(reinterpret_cast<uint8_t *>(&flags), reinterpret_cast<uint8_t *>(&flags) + 36), Bytes(36, 0));
  EXPECT_TRUE(tpm_->commands.empty());
  EXPECT_EQ(tpm_->calls, (std::vector<std::string>{"Init"}));
}

TEST_F(TcgPeiLibTest, GetTpmPermanentFlagsWithoutPoolStillAnswersButDoesNotCache) {
  sim::PeiFaults pei_faults;
  pei_faults.allocate_pool = EFI_OUT_OF_RESOURCES;
  Boot({}, pei_faults);
  TPM_FLAGS_RESPONSE flags;
  GetTpmPermanentFlags(Services(), &flags);
  EXPECT_EQ(flags.FlagsTag[1], 0x1F);
  EXPECT_FALSE(boot_->HasPpi(kFlagsPpiGuid));
  GetTpmPermanentFlags(Services(), &flags);
  EXPECT_EQ(tpm_->commands.size(), 2u);
}

TEST_F(TcgPeiLibTest, LocateTpmPpisStopsAtTheMissingDevice) {
  sim::PeiFaults pei_faults;
  pei_faults.hidden_ppis.push_back(kDeviceGuid);
  Boot({}, pei_faults);
  TPM_DEVICE_PPI *device = nullptr;
  TCG_SERVICE_PPI *service = reinterpret_cast<TCG_SERVICE_PPI *>(0x1);
  EXPECT_EQ(LocateTpmPpis(Services(), &device, &service), EFI_NOT_FOUND);
  EXPECT_EQ(service, reinterpret_cast<TCG_SERVICE_PPI *>(0x1));  // not looked for
  Boot();
  EXPECT_EQ(LocateTpmPpis(Services(), &device, &service), EFI_SUCCESS);
  EXPECT_NE(device, nullptr);
  EXPECT_NE(service, nullptr);
}

TEST_F(TcgPeiLibTest, CreateGuidHobNamesTheHobAndLeavesItsData) {
  Boot();
  const EFI_GUID name = {0x01020304, 0x0506, 0x0708, {9, 10, 11, 12, 13, 14, 15, 16}};
  VOID *hob = nullptr;
  ASSERT_EQ(CreateGuidHob(Services(), &name, 8, &hob), EFI_SUCCESS);
  auto *header = static_cast<EFI_HOB_GUID_TYPE *>(hob);
  EXPECT_EQ(header->Header.HobType, EFI_HOB_TYPE_GUID_EXTENSION);
  EXPECT_EQ(header->Header.HobLength, 32);
  EXPECT_TRUE(GuidEqual(&header->Name, &name));
  EXPECT_EQ(static_cast<uint8_t *>(hob)[24], sim::PeiBoot::kHobFill);
  EXPECT_EQ(boot_->GuidHobs(name).size(), 1u);
  // The HOB's 16-bit length cannot hold this much data.
  EXPECT_EQ(CreateGuidHob(Services(), &name, 0xFFF0, &hob), EFI_INVALID_PARAMETER);

  sim::PeiFaults pei_faults;
  pei_faults.create_hob = EFI_OUT_OF_RESOURCES;
  Boot({}, pei_faults);
  EXPECT_EQ(CreateGuidHob(Services(), &name, 8, &hob), EFI_OUT_OF_RESOURCES);
}

}  // namespace
