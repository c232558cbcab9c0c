// RecordTpmStateAndMeasure and CheckMonotonicCounter: the HOBs byte for byte, PCR 0 against the
// SHA-1 extend chain computed here from the flash contents, the boots that do nothing, the failure
// paths, and the permanent-flags cache shared with TrustedBootPei.
#include <cstring>

#include "guid/variables.h"
#include "hw/flash.h"
#include "physical_presence_fixture.h"
#include "ppi/trusted_boot.h"
#include "sim/devices/firmware_flash.h"
#include "sim/core/image_loader.h"
#include "sim/platform/services/platform_override_ppis.h"

namespace pptest {
namespace {

// Every GUID below is compared byte for byte, against HOB names or in PPI lookups; this one names
// the "MonotonicCounter" variable.
const EFI_GUID kGlobalGuid = EFI_GLOBAL_VARIABLE_GUID;
// This HOB holds the boot mode as 4 bytes, low byte first: BOOT_ASSUMING_NO_CONFIGURATION_CHANGES
// is expected as {value, 0, 0, 0}.
const EFI_GUID kBootModeHob = BOOT_MODE_HOB_GUID;
// This HOB holds the first 36 bytes of the GetCapability response, response header included.
const EFI_GUID kTpmFlagsHob = TPM_FLAGS_HOB_GUID;
const EFI_GUID kCounterMissingHob = COUNTER_MISSING_HOB_GUID;
// The interface of this PPI points at the 36 cached flag bytes, as the cache test reads them back.
const EFI_GUID kFlagsCachePpi = TPM_PERMANENT_FLAGS_PPI_GUID;

// The HOB named `name` (exactly one), checked as a GUID-extension HOB of DataSize bytes; its data.
Bytes OneGuidHob(const sim::PeiBoot &boot, const EFI_GUID &name, size_t data_size) {
  // Keeps the last matching HOB while counting all of them, so a duplicate fails the count check
  // but still yields data to compare.
  const EFI_HOB_GUID_TYPE *found = nullptr;
  int count = 0;
  for (const auto *h : boot.Hobs()) {
    if (h->HobType != EFI_HOB_TYPE_GUID_EXTENSION) continue;
    // The cast is only valid once the type check above has passed.
    const auto *g = reinterpret_cast<const EFI_HOB_GUID_TYPE *>(h);
    if (std::memcmp(&g->Name, &name, sizeof name) != 0) continue;
    found = g;
    count++;
  }
  // Exactly one HOB with this name is expected; the GUID text names the failing one in the report.
  EXPECT_EQ(count, 1) << sim::GuidText(&name);
  // With no match the result is empty, so a caller's comparison against expected bytes fails.
  if (!found) return {};
  // Created with DataSize + 24 bytes; the foundation keeps lengths at multiples of 8.
  EXPECT_EQ(found->Header.HobLength, (24 + data_size + 7) & ~size_t{7});
  // Data starts after the 8-byte generic header and the 16-byte name; with 36 data bytes the
  // expected length is (24 + 36 + 7) & ~7 = 64, and with 4 it is 32.
  const auto *data = reinterpret_cast<const uint8_t *>(found) + 24;
  return Bytes(data, data + data_size);
}

// Used where zero HOBs are expected, since OneGuidHob would report zero as a failure.
size_t CountGuidHobs(const sim::PeiBoot &boot, const EFI_GUID &name) { return boot.GuidHobs(name).size(); }

// The first 36 response bytes are what the flags HOB and the cache PPI are expected to hold; the
// result is empty when no GetCapability was sent.
Bytes FirstGetCapabilityResponse(const sim::Tpm12 &tpm) {
  for (const auto &c : tpm.commands) {
    if (c.ordinal == TPM_ORD_GetCapability) return Bytes(c.response.begin(), c.response.begin() + 36);
  }
  return {};
}

// Each recorded command adds 1 when its ordinal matches and 0 otherwise.
size_t CountOrdinal(const sim::Tpm12 &tpm, uint32_t ordinal) {
  size_t n = 0;
  for (const auto &c : tpm.commands) n += c.ordinal == ordinal;
  return n;
}

// The digests are taken from the machine's flash as it stands, so the tests stay valid whatever
// the image holds; range 1 is extended first, then range 2.
class RecordTpmStateTest : public PhysicalPresenceFixture {
 protected:
  Digest Range1Digest() const { return Sha1(Flash(hw::kFlashRange1Base), hw::kFlashRange1Length); }
  Digest Range2Digest() const { return Sha1(Flash(hw::kFlashRange2Base), hw::kFlashRange2Length); }
};

// The boot mode is not the default, so the boot-mode HOB shows that the mode is passed through.
TEST_F(RecordTpmStateTest, ActiveTpmRecordsStateAndExtendsPcr0WithBothRanges) {
  SetTpm(kOtherVendor, TpmState::kOn);
    // The TPM stays powered between tests and earlier tests extend PCR 0, so a start-up may be
    // needed for PCR 0 to read as zero.
    RequireStartupPcr0();
  StartBoot(PolicyBytes{}, BOOT_ASSUMING_NO_CONFIGURATION_CHANGES);
  const Digest zero{};
  ASSERT_EQ(Pcr(0), zero);

  // The HOBs and events are checked only after this single call.
  ASSERT_EQ(RecordTpmStateAndMeasure(Services()), EFI_SUCCESS);

  // PCR 0 = extend(extend(0, SHA-1(512 KiB at 0xFFEE0000)), SHA-1(8.5 MiB at 0xFF580000)).
  const Digest expected = Extend(Extend(zero, Range1Digest()), Range2Digest());
  // Compared as hex so that a failure shows readable digests.
  EXPECT_EQ(HexOf(Pcr(0).data(), 20), HexOf(expected.data(), 20));
  // One event per range, both for PCR 0, of type EV_POST_CODE and with no event data.
  ASSERT_EQ(tpm_->events.size(), 2u);
  for (const auto &e : tpm_->events) {
    EXPECT_EQ(e.pcr_index, 0u);
    EXPECT_EQ(e.event_type, uint32_t{EV_POST_CODE});
    EXPECT_TRUE(e.data.empty());
  }
  EXPECT_EQ(tpm_->events[0].digest, Range1Digest());
  EXPECT_EQ(tpm_->events[1].digest, Range2Digest());

  EXPECT_EQ(OneGuidHob(*boot_, kBootModeHob, 4), (Bytes{BOOT_ASSUMING_NO_CONFIGURATION_CHANGES, 0, 0, 0}));
  const Bytes flags = OneGuidHob(*boot_, kTpmFlagsHob, 36);
  // The HOB is the raw response, beginning with the 0x00C4 response tag; offsets 16 and 18 hold
  // the disable and deactivated flags.
  EXPECT_EQ(HexOf(flags.data(), flags.size()), HexOf(FirstGetCapabilityResponse(*tpm_).data(), 36));
  EXPECT_EQ(flags[0], 0x00);
  EXPECT_EQ(flags[1], 0xC4);
  EXPECT_EQ(flags[16], 0);  // disable
  EXPECT_EQ(flags[18], 0);  // deactivated
  // The flags were read only once, and that read filled the cache PPI.
  EXPECT_EQ(CountOrdinal(*tpm_, TPM_ORD_GetCapability), 1u);
  EXPECT_TRUE(boot_->HasPpi(kFlagsCachePpi));
}

TEST_F(RecordTpmStateTest, FlashOutsideTheTwoRangesIsNotMeasured) {
  SetTpm(kOtherVendor, TpmState::kOn);
    // Change every byte that is not in either range: the gap above range 2, and above range 1.
  const uint64_t end = 0x100000000ull;
  // One byte in every 256 is flipped in each gap, and the address minus kFlashBase indexes the
  // flash vector.
  for (uint64_t a = hw::kFlashRange2Base + hw::kFlashRange2Length; a < hw::kFlashRange1Base; a += 0x100) {
    (*flash_)[a - sim::kFlashBase] ^= 0xFF;
  }
  for (uint64_t a = hw::kFlashRange1Base + hw::kFlashRange1Length; a < end; a += 0x100) {
    (*flash_)[a - sim::kFlashBase] ^= 0xFF;
  }
  StartBoot();
  // PCR 0 is not reset here; the chain is checked from whatever value it held before the call.
  const Digest before = Pcr(0);
  ASSERT_EQ(RecordTpmStateAndMeasure(Services()), EFI_SUCCESS);
  EXPECT_EQ(Pcr(0), Extend(Extend(before, Range1Digest()), Range2Digest()));
}

// A deactivated TPM still gets both HOBs, but no measurement.
TEST_F(RecordTpmStateTest, DeactivatedTpmRecordsStateWithoutMeasuring) {
  SetTpm(kOtherVendor, TpmState::kDeactivated);
    StartBoot();
  EXPECT_EQ(RecordTpmStateAndMeasure(Services()), EFI_SUCCESS);
  // The default boot mode of StartBoot is BOOT_WITH_FULL_CONFIGURATION, which is 0.
  EXPECT_EQ(OneGuidHob(*boot_, kBootModeHob, 4), (Bytes{0, 0, 0, 0}));
  const Bytes flags = OneGuidHob(*boot_, kTpmFlagsHob, 36);
  // Byte 18 is the deactivated flag.
  EXPECT_EQ(flags[18], 1);
  EXPECT_TRUE(tpm_->events.empty());
  EXPECT_EQ(CountOrdinal(*tpm_, TPM_ORD_Extend), 0u);
}

// Neither mode creates HOBs or touches the TPM, not even through the service calls that send no
// command.
TEST_F(RecordTpmStateTest, ResumeAndRecoveryBootsDoNothing) {
  SetTpm(kOtherVendor, TpmState::kOn);
    for (EFI_BOOT_MODE mode : {EFI_BOOT_MODE{BOOT_ON_S3_RESUME}, EFI_BOOT_MODE{BOOT_IN_RECOVERY_MODE}}) {
    SCOPED_TRACE(mode);
    StartBoot(PolicyBytes{}, mode);
    const Digest before = Pcr(0);
    // The count is taken after StartBoot, so HOBs the foundation creates itself are not counted.
    const size_t hobs = boot_->Hobs().size();
    EXPECT_EQ(RecordTpmStateAndMeasure(Services()), EFI_SUCCESS);
    EXPECT_EQ(boot_->Hobs().size(), hobs);
    EXPECT_TRUE(tpm_->commands.empty());
    EXPECT_TRUE(tpm_->calls.empty()) << "no TPM access at all";
    EXPECT_EQ(Pcr(0), before);
  }
}

// No SetTpm is needed, because no command can reach the TPM without the service PPI.
TEST_F(RecordTpmStateTest, MissingTpmServicesStillLeaveBothHobs) {
  tpm_->faults.no_service_ppi = true;
    StartBoot();
  // The call fails, yet both HOBs are created; the flags HOB is all zero because nothing was read.
  EXPECT_EQ(RecordTpmStateAndMeasure(Services()), EFI_NOT_FOUND);
  EXPECT_EQ(OneGuidHob(*boot_, kBootModeHob, 4).size(), 4u);
  EXPECT_EQ(OneGuidHob(*boot_, kTpmFlagsHob, 36), Bytes(36, 0));
  EXPECT_TRUE(tpm_->events.empty());
}

// A failing HOB creation does not change the status, and both ranges are still measured.
TEST_F(RecordTpmStateTest, FailingHobCreationStillMeasures) {
  SetTpm(kOtherVendor, TpmState::kOn);
    sim::PeiFaults faults;
  faults.create_hob = EFI_OUT_OF_RESOURCES;
  StartBoot(PolicyBytes{}, BOOT_WITH_FULL_CONFIGURATION, faults);
  const Digest before = Pcr(0);
  EXPECT_EQ(RecordTpmStateAndMeasure(Services()), EFI_SUCCESS);
  EXPECT_EQ(CountGuidHobs(*boot_, kBootModeHob) + CountGuidHobs(*boot_, kTpmFlagsHob), 0u);
  EXPECT_EQ(Pcr(0), Extend(Extend(before, Range1Digest()), Range2Digest()));
}

// Only the second measurement's status reaches the caller; a failing first one does not stop it.
TEST_F(RecordTpmStateTest, OnlyTheSecondMeasurementDecidesTheStatus) {
  SetTpm(kOtherVendor, TpmState::kOn);
  // Flash for range 2 only: range 1 cannot be measured.
  auto &low = MapOnly(hw::kFlashRange2Base, hw::kFlashRange2Length, 0x5A);
  StartBoot();
  const Digest before = Pcr(0);
  EXPECT_EQ(RecordTpmStateAndMeasure(Services()), EFI_SUCCESS);
  // There is a single extend, with range 2 only; the failure on range 1 left no trace in PCR 0.
  EXPECT_EQ(Pcr(0), Extend(before, Sha1(low.data(), low.size())));

}

TEST_F(RecordTpmStateTest, UnmeasurableSecondRangeFailsTheCall) {
  SetTpm(kOtherVendor, TpmState::kOn);
  // Range 1 is measured, and the unmapped range 2 yields EFI_NOT_FOUND from the call.
  auto &high = MapOnly(hw::kFlashRange1Base, hw::kFlashRange1Length, 0xA5);
  StartBoot();
  const Digest before = Pcr(0);
  EXPECT_EQ(RecordTpmStateAndMeasure(Services()), EFI_NOT_FOUND);
  ASSERT_EQ(tpm_->events.size(), 1u);
  EXPECT_EQ(Pcr(0), Extend(before, Sha1(high.data(), high.size())));
}

// ---- Monotonic counter --------------------------------------------------------------------------

struct CounterCase {
  const char *name;
  // When absent, the variable is not set at all.
  std::optional<Bytes> counter;  // "MonotonicCounter"
  // When true, the boot runs without a variable service.
  bool no_variable_ppi;
  // When true, a counter-missing HOB holding the single byte 1 is expected.
  bool missing_hob;
};
std::ostream &operator<<(std::ostream &os, const CounterCase &c) { return os << c.name; }

class MonotonicCounterTest : public PhysicalPresenceFixture, public ::testing::WithParamInterface<CounterCase> {};

TEST_P(MonotonicCounterTest, ReportsAnUnreadableCounter) {
  const CounterCase &c = GetParam();
  if (c.counter) SetVariable(u"MonotonicCounter", kGlobalGuid, *c.counter);
  sim::PeiFaults faults;
  faults.no_variable_ppi = c.no_variable_ppi;
  StartBoot(PolicyBytes{}, BOOT_WITH_FULL_CONFIGURATION, faults);
  EXPECT_EQ(CheckMonotonicCounter(Services()), EFI_SUCCESS);
  if (c.missing_hob) {
    EXPECT_EQ(OneGuidHob(*boot_, kCounterMissingHob, 1), Bytes{1});
  } else {
    EXPECT_EQ(CountGuidHobs(*boot_, kCounterMissingHob), 0u);
  }
  // The counter check never sends a TPM command.
  EXPECT_TRUE(tpm_->commands.empty());
}

// Values of 1 and 4 bytes count as readable; 5 bytes, no variable or no variable service leave the
// counter-missing HOB.
INSTANTIATE_TEST_SUITE_P(Table, MonotonicCounterTest,
                         ::testing::Values(CounterCase{"Present", Bytes{1, 0, 0, 0}, false, false},
                                           CounterCase{"Shorter", Bytes{7}, false, false},
                                           CounterCase{"Absent", {}, false, true},
                                           CounterCase{"Longer", Bytes{1, 2, 3, 4, 5}, false, true},
                                           CounterCase{"NoVariableService", Bytes{1, 0, 0, 0}, true, true}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(MonotonicCounterTest, OverrideReplacesTheCheck) {
  StartBoot();
  sim::PlatformOverridePpi override_ppi(*boot_, sim::PlatformOverridePpi::Kind::kCounterCheck, EFI_UNSUPPORTED);
  // Clearing the trace means only variable reads made during the check are counted.
  machine_->trace.Clear();
  EXPECT_EQ(CheckMonotonicCounter(Services()), EFI_UNSUPPORTED);
  EXPECT_EQ(override_ppi.calls(), 1u);
  // The override replaces the whole check: no variable is read and no HOB is created.
  EXPECT_TRUE(machine_->trace.OfKind("var-read").empty());
  EXPECT_EQ(CountGuidHobs(*boot_, kCounterMissingHob), 0u);
}

// An override installed with a null interface, or with a null service, takes nothing over.
TEST_F(MonotonicCounterTest, AnOverrideWithoutAServiceTakesNothingOver) {
  // Static, so that the GUID and the interface outlive the install.
  static EFI_GUID guid = COUNTER_CHECK_OVERRIDE_PPI_GUID;
  static COUNTER_CHECK_OVERRIDE_PPI no_service = {NULL};
  // Both shapes are tried: a null interface pointer, and an interface whose service pointer is
  // NULL.
  for (VOID *ppi : {static_cast<VOID *>(nullptr), static_cast<VOID *>(&no_service)}) {
    StartBoot();
    EFI_PEI_PPI_DESCRIPTOR descriptor = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &guid,
                                         ppi};
    ASSERT_EQ((*Services())->InstallPpi(Services(), &descriptor), EFI_SUCCESS);
    EXPECT_EQ(CheckMonotonicCounter(Services()), EFI_SUCCESS);
    // The HOB shows the normal check ran in place of the override.
    EXPECT_EQ(CountGuidHobs(*boot_, kCounterMissingHob), 1u);  // no "MonotonicCounter" in this machine
    // The boot is dropped while the stack descriptor it holds is still alive, and the next pass
    // starts a fresh boot without this override.
    boot_.reset();
  }
}

// A failing HOB creation still returns EFI_SUCCESS.
TEST_F(MonotonicCounterTest, FailingHobCreationIsNotAnError) {
  sim::PeiFaults faults;
  faults.create_hob = EFI_OUT_OF_RESOURCES;
  StartBoot(PolicyBytes{}, BOOT_WITH_FULL_CONFIGURATION, faults);
  EXPECT_EQ(CheckMonotonicCounter(Services()), EFI_SUCCESS);
}

// ---- The flags cache shared with TrustedBootPei -------------------------------------------------

// PhysicalPresencePei loaded as an image, with its own copy of TcgPeiLib, and another reader of
// the flags with another copy: whichever asks first reads the TPM, the other is answered from
// TPM_PERMANENT_FLAGS_PPI, also after the TPM's flags changed.
struct CacheCase {
  const char *name;
  const char *other;  // "TcgPeiLib": the library copy linked into this test; else an image name
  // Selects whether the loaded PhysicalPresencePei reads the flags before the other reader.
  bool presence_first;
};
std::ostream &operator<<(std::ostream &os, const CacheCase &c) { return os << c.name; }

class SharedFlagsCacheTest : public PhysicalPresenceFixture, public ::testing::WithParamInterface<CacheCase> {};

TEST_P(SharedFlagsCacheTest, OneGetCapabilityPerBoot) {
  const CacheCase &c = GetParam();
  SetTpm(kOtherVendor, TpmState::kOn);
    // The real policy module: trusted boot enabled, TPM wanted on, nothing pending.
  const EFI_GUID tcg_guid = TCG_VARIABLE_GUID;
  SetVariable(u"TCG", tcg_guid, Bytes{0, 1, 1, 0, 0, 0});
  // The fixture's policy PPI is left out; the loaded TpmPolicyPei image supplies the policy, and
  // it runs first so the later modules find it.
  StartBoot(std::nullopt);
  std::vector<std::unique_ptr<sim::LoadedImage>> images;
  std::vector<std::string> names = {"TpmPolicyPei", "PhysicalPresencePei"};
  // For the library case the linked copy is the second reader, so no third image is loaded.
  if (std::string(c.other) != "TcgPeiLib") names.push_back(c.other);
  for (const auto &name : names) {
    std::string error;
    images.push_back(sim::LoadImage(name, &error));
    ASSERT_TRUE(images.back()) << error;
    ASSERT_EQ(boot_->RunEntry(reinterpret_cast<EFI_PEIM_ENTRY_POINT>(images.back()->entry())), EFI_SUCCESS) << name;
  }
  const EFI_GUID platform_guid = TCG_PLATFORM_PPI_GUID;
  // The platform PPI comes from the loaded image, whose entry point ran above.
  auto *platform = static_cast<TCG_PLATFORM_PPI *>(boot_->FindPpi(platform_guid));
  ASSERT_NE(platform, nullptr);
  auto presence = [&] { EXPECT_EQ(platform->RecordTpmStateAndMeasure(Services()), EFI_SUCCESS); };
  auto other = [&] {
    if (std::string(c.other) == "TcgPeiLib") {
      TPM_FLAGS_RESPONSE flags;
      GetTpmPermanentFlags(Services(), &flags);
      return;
    }
    const EFI_GUID trusted_guid = TRUSTED_BOOT_PPI_GUID;
    auto *trusted = static_cast<TRUSTED_BOOT_PPI *>(boot_->FindPpi(trusted_guid));
    ASSERT_NE(trusted, nullptr);
    EXPECT_EQ(trusted->RunTrustedBoot(Services()), EFI_SUCCESS);
  };

  if (c.presence_first) {
    presence();
  } else {
    other();
  }
  // After the first reader exactly one GetCapability has been sent.
  ASSERT_EQ(CountOrdinal(*tpm_, TPM_ORD_GetCapability), 1u);
  const Bytes first_read = FirstGetCapabilityResponse(*tpm_);
  // The TPM's flags change between the two readers; the second still gets the first read.
  ASSERT_EQ(tpm_->SetupWithPresence({sim::Tpm12::Command(TPM_ORD_PhysicalSetDeactivated, {1})}), 0u);
  if (c.presence_first) {
    other();
  } else {
    presence();
  }
  // The count is still one, so the second reader was answered from the cache.
  EXPECT_EQ(CountOrdinal(*tpm_, TPM_ORD_GetCapability), 1u);
  auto *cached = static_cast<const uint8_t *>(boot_->FindPpi(kFlagsCachePpi));
  ASSERT_NE(cached, nullptr);
  EXPECT_EQ(Bytes(cached, cached + 36), first_read);
  EXPECT_EQ(OneGuidHob(*boot_, kTpmFlagsHob, 36), first_read);
  EXPECT_EQ(first_read[18], 0) << "read while the TPM was active";
  // The measurement follows the cached read, not the TPM's later state.
  EXPECT_EQ(tpm_->events.size(), 2u) << "measured as the first read said";
}

// Both readers are tried in both orders.
INSTANTIATE_TEST_SUITE_P(Readers, SharedFlagsCacheTest,
                         ::testing::Values(CacheCase{"PhysicalPresenceThenTrustedBoot", "TrustedBootPei", true},
                                           CacheCase{"TrustedBootThenPhysicalPresence", "TrustedBootPei", false},
                                           CacheCase{"PhysicalPresenceThenLibrary", "TcgPeiLib", true},
                                           CacheCase{"LibraryThenPhysicalPresence", "TcgPeiLib", false}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pptest
