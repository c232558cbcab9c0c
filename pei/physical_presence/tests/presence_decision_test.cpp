// AssertPhysicalPresence: the lock-or-assert decision for each combination of variables, policy,
// TPM state and TPM vendor, the commands that reach the TPM, that a lock really holds in the TPM,
// the vendor state query and the failure paths.
#include <cstring>

#include "guid/variables.h"
#include "hw/tis.h"
#include "physical_presence_fixture.h"
#include "sim/platform/services/platform_override_ppis.h"

namespace pptest {
namespace {

const EFI_GUID kPpGuid = PP_VARIABLE_GUID;
const EFI_GUID kGlobalGuid = EFI_GLOBAL_VARIABLE_GUID;
const EFI_GUID kTcgPlatformGuid = TCG_PLATFORM_PPI_GUID;

using Tokens = std::vector<std::string>;

struct DecisionCase {
  const char *name;
  std::optional<Bytes> pp_variable;       // "ZELTCGPPIVAR"
  std::optional<uint32_t> keep_open_var;  // "TcgINTPPI"
  std::optional<PolicyBytes> policy;      // none: TPM_POLICY_PPI is not installed
  TpmState state;
  uint16_t vendor;
  bool lock;
  Tokens commands;
};

std::ostream &operator<<(std::ostream &os, const DecisionCase &c) { return os << c.name; }

PolicyBytes Wanted(uint8_t on, uint8_t keep_open = 0, uint8_t lock_anyway = 0) { return {on, keep_open, lock_anyway}; }
Bytes Pp(uint8_t request, size_t size = 5) {
  Bytes b(size, 0);
  b[0] = request;
  return b;
}

const Tokens kLockAfterFlags = {"GetCapability", "CmdEnable", "Lock"};
const Tokens kAssertAfterFlags = {"GetCapability", "CmdEnable", "Present"};
const Tokens kLockAfterVendor = {"VendorState", "CmdEnable", "Lock"};
const Tokens kAssertAfterVendor = {"VendorState", "CmdEnable", "Present"};
const Tokens kAssertOnly = {"CmdEnable", "Present"};
const Tokens kLockOnly = {"CmdEnable", "Lock"};
constexpr uint16_t kSelfTestPart = hw::kTpmSelfTestPart;
constexpr uint16_t kVendorPart = hw::kTpmVendorStatePart;

class PresenceDecisionTest : public PhysicalPresenceFixture, public ::testing::WithParamInterface<DecisionCase> {};

TEST_P(PresenceDecisionTest, LocksOrAssertsAndTheTpmAgrees) {
  const DecisionCase &c = GetParam();
  SetTpm(c.vendor, c.state);
  if (c.pp_variable) SetVariable(u"ZELTCGPPIVAR", kPpGuid, *c.pp_variable);
  if (c.keep_open_var) {
    const uint32_t v = *c.keep_open_var;
    SetVariable(u"TcgINTPPI", kGlobalGuid, Bytes{uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)});
  }
  StartBoot(c.policy);

  EXPECT_EQ(ShouldLockPresence(Services()), c.lock);
  tpm_->ClearLogs();
  EXPECT_EQ(AssertPhysicalPresence(Services()), EFI_SUCCESS);
  EXPECT_EQ(CommandTokens(), c.commands);
  // The TPM itself holds the decision for the rest of its power cycle: once locked, presence
  // cannot be asserted again; when asserted, it is asserted in the TPM.
  const VolatileFlags after = Volatile();
  if (c.lock) {
    EXPECT_TRUE(after.physical_presence_lock);
    EXPECT_FALSE(after.physical_presence);
    EXPECT_NE(TryAssertPresence(), 0u) << "presence can still be asserted after the lock";
  } else {
    EXPECT_FALSE(after.physical_presence_lock);
    EXPECT_TRUE(after.physical_presence);
  }
}

// Rows are grouped by TPM state, locking rows last: the TPM then needs few start-ups (each row
// that follows a lock, or changes activation, gets one), which keeps the 32-bit run short. Every
// row still sets up the state it names.
INSTANTIATE_TEST_SUITE_P(
    Table, PresenceDecisionTest,
    ::testing::Values(
        // -- presence asserted --
        // A pending request keeps presence open whatever the TPM's state; the state is not read.
        DecisionCase{"PendingRequestTpmOn", Pp(5), {}, Wanted(1), TpmState::kOn, kOtherVendor, false, kAssertOnly},
        DecisionCase{"NoVariableOnWantedOff", {}, {}, Wanted(0), TpmState::kOn, kOtherVendor, false, kAssertAfterFlags},
        DecisionCase{"NoRequestKeepOpenVariable", Pp(0), 1u, Wanted(1), TpmState::kOn, kOtherVendor, false,
                     kAssertOnly},
        DecisionCase{
            "NoRequestPolicyKeepsOpen", Pp(0), {}, Wanted(1, 1), TpmState::kOn, kOtherVendor, false, kAssertOnly},
        DecisionCase{"VendorPartRequestPending", Pp(3), {}, Wanted(1), TpmState::kOn, kVendorPart, false, kAssertOnly},
        // The self-test part finishes its self-test before presence is asserted, not before a lock.
        DecisionCase{"SelfTestPartRequestPending",
                     Pp(5),
                     {},
                     Wanted(1),
                     TpmState::kOn,
                     kSelfTestPart,
                     false,
                     {"ContinueSelfTest", "CmdEnable", "Present"}},
        DecisionCase{
            "NoRequestStateDiffers", Pp(0), {}, Wanted(1), TpmState::kDisabled, kOtherVendor, false, kAssertAfterFlags},
        DecisionCase{"NoVariableDeactivatedWantedOn",
                     {},
                     {},
                     Wanted(1),
                     TpmState::kDeactivated,
                     kOtherVendor,
                     false,
                     kAssertAfterFlags},
        // Without the request variable the policy's lock-anyway byte does not apply.
        DecisionCase{"NoVariableLockAnywayIgnored",
                     {},
                     {},
                     Wanted(1, 0, 1),
                     TpmState::kDeactivated,
                     kOtherVendor,
                     false,
                     kAssertAfterFlags},
        DecisionCase{
            "VendorPartDeactivated", {}, {}, Wanted(1), TpmState::kDeactivated, kVendorPart, false, kAssertAfterVendor},
        DecisionCase{"SelfTestPartAsserts",
                     {},
                     {},
                     Wanted(1),
                     TpmState::kDeactivated,
                     kSelfTestPart,
                     false,
                     {"GetCapability", "ContinueSelfTest", "CmdEnable", "Present"}},
        DecisionCase{"PendingRequestTpmOff", Pp(5), {}, Wanted(1), TpmState::kOff, kOtherVendor, false, kAssertOnly},
        // -- presence locked --
        // Without the policy presence is locked, even with a request pending.
        DecisionCase{"NoPolicyRequestPending", Pp(5), {}, {}, TpmState::kDeactivated, kOtherVendor, true, kLockOnly},
        DecisionCase{"NoRequestOffAsWanted", Pp(0), {}, Wanted(0), TpmState::kOff, kOtherVendor, true, kLockAfterFlags},
        DecisionCase{
            "NoVariableDisabledWantedOff", {}, {}, Wanted(0), TpmState::kDisabled, kOtherVendor, true, kLockAfterFlags},
        DecisionCase{"NoRequestStateDiffersLockAnyway",
                     Pp(0),
                     {},
                     Wanted(1, 0, 1),
                     TpmState::kDisabled,
                     kOtherVendor,
                     true,
                     kLockAfterFlags},
        DecisionCase{"VendorPartDisabledWantedOff",
                     Pp(0),
                     {},
                     Wanted(0),
                     TpmState::kDisabled,
                     kVendorPart,
                     true,
                     kLockAfterVendor},
        // No request variable, TPM as the policy wants it.
        DecisionCase{"NoVariableOnWantedOn", {}, {}, Wanted(1), TpmState::kOn, kOtherVendor, true, kLockAfterFlags},
        // A request variable shorter than 5 bytes counts as missing, as in the policy record that
        // decides whether the request runs: its byte 0 and "TcgINTPPI" do not hold presence open.
        DecisionCase{"ShortVariableOnWantedOn", Pp(5, 1), 1u, Wanted(1), TpmState::kOn, kOtherVendor, true,
                     kLockAfterFlags},
        DecisionCase{
            "FourByteVariableOnWantedOn", Pp(5, 4), {}, Wanted(1), TpmState::kOn, kOtherVendor, true, kLockAfterFlags},
        // Without the request variable the policy's keep-open byte does not apply.
        DecisionCase{
            "NoVariableKeepOpenIgnored", {}, {}, Wanted(1, 1), TpmState::kOn, kOtherVendor, true, kLockAfterFlags},
        DecisionCase{"NoRequestKeepOpenVariableZero", Pp(0), 0u, Wanted(1), TpmState::kOn, kOtherVendor, true,
                     kLockAfterFlags},
        DecisionCase{"NoRequestKeepOpenVariableMissing",
                     Pp(0),
                     {},
                     Wanted(1),
                     TpmState::kOn,
                     kOtherVendor,
                     true,
                     kLockAfterFlags},
        // A request variable too large to read counts as present with nothing pending, although
        // its first byte holds a request.
        DecisionCase{"OversizedVariable", Pp(5, 6), {}, Wanted(1), TpmState::kOn, kOtherVendor, true, kLockAfterFlags},
        DecisionCase{"NoPolicy", {}, {}, {}, TpmState::kOn, kOtherVendor, true, kLockOnly},
        // The vendor-state part answers the state query instead of GetCapability.
        DecisionCase{"VendorPartOn", {}, {}, Wanted(1), TpmState::kOn, kVendorPart, true, kLockAfterVendor},
        DecisionCase{"SelfTestPartLocks", {}, {}, Wanted(1), TpmState::kOn, kSelfTestPart, true, kLockAfterFlags}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- Failure paths ----------------------------------------------------------------------------

class PresenceFailureTest : public PhysicalPresenceFixture {};

TEST_F(PresenceFailureTest, OverrideReplacesTheWholeService) {
  SetTpm(kSelfTestPart, TpmState::kOn);
  StartBoot();
  sim::PlatformOverridePpi override_ppi(*boot_, sim::PlatformOverridePpi::Kind::kPhysicalPresence, EFI_ACCESS_DENIED);
  EXPECT_EQ(AssertPhysicalPresence(Services()), EFI_ACCESS_DENIED);
  EXPECT_EQ(override_ppi.calls(), 1u);
  EXPECT_TRUE(tpm_->commands.empty());
}

// PPIs may be installed with a null interface: an override without a service to call takes
// nothing over, and presence is decided and locked as without one, not called through null.
TEST_F(PresenceFailureTest, AnOverrideWithoutAServiceTakesNothingOver) {
  static EFI_GUID guid = PP_OVERRIDE_PPI_GUID;
  static PP_OVERRIDE_PPI no_service = {NULL};
  for (VOID *ppi : {static_cast<VOID *>(nullptr), static_cast<VOID *>(&no_service)}) {
    SetTpm(kOtherVendor, TpmState::kOn);
    StartBoot();
    EFI_PEI_PPI_DESCRIPTOR descriptor = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &guid,
                                         ppi};
    ASSERT_EQ((*Services())->InstallPpi(Services(), &descriptor), EFI_SUCCESS);
    EXPECT_EQ(AssertPhysicalPresence(Services()), EFI_SUCCESS);
    EXPECT_EQ(CommandTokens(), kLockAfterFlags);
    EXPECT_TRUE(Volatile().physical_presence_lock);
    boot_.reset();
  }
}

TEST_F(PresenceFailureTest, MissingTpmServicesSendNothing) {
  for (bool device_missing : {true, false}) {
    SCOPED_TRACE(device_missing ? "no TPM_DEVICE_PPI" : "no TCG_SERVICE_PPI");
    tpm_->faults = {};
    tpm_->faults.no_device_ppi = device_missing;
    tpm_->faults.no_service_ppi = !device_missing;
    StartBoot();
    EXPECT_EQ(AssertPhysicalPresence(Services()), EFI_NOT_FOUND);
    EXPECT_TRUE(tpm_->commands.empty());
  }
}

TEST_F(PresenceFailureTest, FailingInitIsReturnedWithoutCommands) {
  SetTpm(kOtherVendor, TpmState::kOn);
  tpm_->faults.init = EFI_NOT_READY;
  StartBoot();
  // The state reads as all zero (an enabled, active TPM), so the decision is to lock.
  EXPECT_TRUE(ShouldLockPresence(Services()));
  EXPECT_EQ(AssertPhysicalPresence(Services()), EFI_NOT_READY);
  EXPECT_TRUE(tpm_->commands.empty());
}

TEST_F(PresenceFailureTest, FailingCloseOverridesTheOutcome) {
  SetTpm(kOtherVendor, TpmState::kOn);
  tpm_->faults.close = EFI_TIMEOUT;
  StartBoot();
  EXPECT_EQ(AssertPhysicalPresence(Services()), EFI_TIMEOUT);
  EXPECT_EQ(CommandTokens(), kLockAfterFlags);
}

TEST_F(PresenceFailureTest, RefusedPresenceValueIsADeviceError) {
  SetTpm(kOtherVendor, TpmState::kOn);
  tpm_->faults.answer[TSC_ORD_PhysicalPresence] = TPM_BAD_PARAMETER;
  StartBoot();
  EXPECT_EQ(AssertPhysicalPresence(Services()), EFI_DEVICE_ERROR);
}

TEST_F(PresenceFailureTest, UnansweredPresenceCommandIsNotSuccess) {
  SetTpm(kOtherVendor, TpmState::kOn);
  tpm_->faults.pass_through = EFI_DEVICE_ERROR;  // writes no response at all
  StartBoot();
  EXPECT_EQ(AssertPhysicalPresence(Services()), EFI_DEVICE_ERROR);
}

// ---- Vendor state query -------------------------------------------------------------------------

struct VendorCase {
  const char *name;
  std::optional<Bytes> response;  // what the TPM answers to the vendor ordinal; none: the real TPM
  TpmState state;
  std::array<uint8_t, 36> expected;
};
std::ostream &operator<<(std::ostream &os, const VendorCase &c) { return os << c.name; }

std::array<uint8_t, 36> State(std::initializer_list<std::pair<int, uint8_t>> bytes) {
  std::array<uint8_t, 36> s{};
  for (auto [at, v] : bytes) s[at] = v;
  return s;
}

Bytes VendorResponse(uint32_t rc, std::initializer_list<std::pair<int, uint8_t>> bytes, size_t size = 16) {
  Bytes r(size, 0);
  r[0] = 0x00;
  r[1] = 0xC4;
  r[5] = static_cast<uint8_t>(size);
  r[6] = uint8_t(rc >> 24), r[7] = uint8_t(rc >> 16), r[8] = uint8_t(rc >> 8), r[9] = uint8_t(rc);
  for (auto [at, v] : bytes) r[at] = v;
  return r;
}

class VendorStateTest : public PhysicalPresenceFixture, public ::testing::WithParamInterface<VendorCase> {};

TEST_P(VendorStateTest, MapsTheResponse) {
  const VendorCase &c = GetParam();
  SetTpm(kVendorPart, c.state);
  if (c.response) {
    Bytes answer = *c.response;
    tpm_->faults.responder = [answer](const Bytes &command) -> std::optional<Bytes> {
      if (command.size() >= 10 && command[6] == 0x20 && command[9] == 0x21) return answer;
      return std::nullopt;
    };
  }
  StartBoot();
  TPM_FLAGS_RESPONSE state;
  std::memset(&state, 0xEE, sizeof state);
  ReadTpmState(Services(), &state);
  EXPECT_EQ(HexOf(reinterpret_cast<uint8_t *>(&state), 36), HexOf(c.expected.data(), 36));
  EXPECT_EQ(CommandTokens(), Tokens{"VendorState"});
}

INSTANTIATE_TEST_SUITE_P(
    Table, VendorStateTest,
    ::testing::Values(
        // The simulated part answers from the TPM's own flags; its "ownership" flag (owner
        // installation allowed) is set from the factory.
        VendorCase{"RealTpmOn", {}, TpmState::kOn, State({{17, 1}})},
        VendorCase{"RealTpmDeactivated", {}, TpmState::kDeactivated, State({{17, 1}, {18, 1}})},
        VendorCase{"RealTpmDisabled", {}, TpmState::kDisabled, State({{16, 1}, {17, 1}})},
        VendorCase{"RealTpmOff", {}, TpmState::kOff, State({{16, 1}, {17, 1}, {18, 1}})},
        // Any nonzero byte counts; byte 12 is not read.
        VendorCase{"NonzeroBytes", VendorResponse(0, {{10, 0x80}, {11, 2}, {12, 1}, {13, 7}}), TpmState::kOn,
                   State({{16, 1}, {17, 1}, {18, 1}})},
        VendorCase{"OwnedOnly", VendorResponse(0, {{13, 1}}), TpmState::kOn, State({{17, 1}})},
        // An error response leaves only its return code, as sent, at offset 6; bytes after it are
        // not state.
        VendorCase{"ErrorResponse", VendorResponse(TPM_BAD_ORDINAL, {}, 10), TpmState::kOn, State({{9, 0x0A}})},
        VendorCase{"ErrorResponseWithData", VendorResponse(0x80000001, {{10, 1}, {11, 1}}, 14), TpmState::kOn,
                   State({{6, 0x80}, {9, 0x01}})},
        // A short answer: the bytes not sent read as zero.
        VendorCase{"ShortResponse", VendorResponse(0, {{10, 1}}, 11), TpmState::kOn, State({{16, 1}})}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(VendorStateTest, OwnershipFollowsTheTpm) {
  SetTpm(kVendorPart, TpmState::kOn);
  ASSERT_EQ(tpm_->SetupWithPresence({sim::Tpm12::Command(TPM_ORD_SetOwnerInstall, {0})}), 0u);
  StartBoot();
  TPM_FLAGS_RESPONSE state;
  VendorStateQuery(Services(), &state);
  EXPECT_EQ(HexOf(reinterpret_cast<uint8_t *>(&state), 36), HexOf(State({}).data(), 36));
  // Owner installation allowed again, as the other tests expect.
  ASSERT_EQ(tpm_->SetupWithPresence({sim::Tpm12::Command(TPM_ORD_SetOwnerInstall, {1})}), 0u);
}

TEST_F(VendorStateTest, FailingInitLeavesAllZeroWithoutACommand) {
  tpm_->vendor_id = kVendorPart;
  tpm_->faults.init = EFI_DEVICE_ERROR;
  StartBoot();
  TPM_FLAGS_RESPONSE state;
  std::memset(&state, 0xEE, sizeof state);
  VendorStateQuery(Services(), &state);
  EXPECT_EQ(HexOf(reinterpret_cast<uint8_t *>(&state), 36), HexOf(State({}).data(), 36));
  EXPECT_TRUE(tpm_->commands.empty());
}

TEST_F(VendorStateTest, OtherPartsAnswerFromGetCapabilityUncached) {
  SetTpm(kOtherVendor, TpmState::kDeactivated);
  StartBoot();
  TPM_FLAGS_RESPONSE first, second;
  ReadTpmState(Services(), &first);
  ReadTpmState(Services(), &second);
  EXPECT_EQ(first.Deactivated, 1);
  EXPECT_EQ(std::memcmp(&first, &second, sizeof first), 0);
  EXPECT_EQ(CommandTokens(), (Tokens{"GetCapability", "GetCapability"}));
  const EFI_GUID cache = TPM_PERMANENT_FLAGS_PPI_GUID;
  EXPECT_FALSE(boot_->HasPpi(cache)) << "the decision's read does not fill the cache";
}

// ---- Entry ------------------------------------------------------------------------------------

TEST_F(PresenceFailureTest, EntryInstallsThePlatformPpi) {
  StartBoot();
  ASSERT_EQ(boot_->RunEntry(PhysicalPresencePeiEntry), EFI_SUCCESS);
  const auto &ppis = boot_->Ppis();
  ASSERT_FALSE(ppis.empty());
  EXPECT_EQ(std::memcmp(&ppis.back().guid, &kTcgPlatformGuid, sizeof(EFI_GUID)), 0);
  EXPECT_EQ(ppis.back().descriptor->Flags, 0x80000010u);
  auto *ppi = static_cast<TCG_PLATFORM_PPI *>(ppis.back().descriptor->Ppi);
  EXPECT_EQ(ppi->AssertPhysicalPresence, &AssertPhysicalPresence);
  EXPECT_EQ(ppi->RecordTpmStateAndMeasure, &RecordTpmStateAndMeasure);
  EXPECT_EQ(ppi->CheckMonotonicCounter, &CheckMonotonicCounter);

  sim::PeiFaults faults;
  faults.install_ppi = EFI_OUT_OF_RESOURCES;
  StartBoot(std::nullopt, BOOT_WITH_FULL_CONFIGURATION, faults);
  EXPECT_EQ(boot_->RunEntry(PhysicalPresencePeiEntry), EFI_OUT_OF_RESOURCES);
}

}  // namespace
}  // namespace pptest
