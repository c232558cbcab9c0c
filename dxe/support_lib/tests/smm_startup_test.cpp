// StartSmmDriver on both roads and at every failure, and GetSmstConfigTable. The library is linked
// into this test, so one set of globals serves both copies of a test driver; the probe image
// (loaded twice, as firmware loads it) shows the copies keeping separate globals.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "sim/foundation/smm/smm_foundation.h"
#include "smm_startup.h"
#include "smm_startup_probe.h"

namespace {

const EFI_GUID kLoadedImage = EFI_LOADED_IMAGE_PROTOCOL_GUID;
const EFI_GUID kDevicePath = EFI_DEVICE_PATH_PROTOCOL_GUID;
const EFI_GUID kSmmRuntime = EFI_SMM_RUNTIME_SERVICES_TABLE_GUID;
const EFI_GUID kProbe = SMM_STARTUP_PROBE_GUID;

void ResetLibraryGlobals() {
  gImageHandle = nullptr;
  gST = nullptr;
  gBS = nullptr;
  gRT = nullptr;
  gSmmBase = nullptr;
  gSmst = nullptr;
  gInSmm = FALSE;
}

// What the test driver's entry functions saw.
struct Calls {
  int outside = 0, inside = 0;
  EFI_HANDLE inside_image = nullptr;
  EFI_STATUS outside_status = EFI_SUCCESS, inside_status = EFI_SUCCESS;
};
Calls mCalls;

EFI_STATUS InSmmEntry(EFI_HANDLE image, EFI_SYSTEM_TABLE *) {
  mCalls.inside++;
  mCalls.inside_image = image;
  return mCalls.inside_status;
}
EFI_STATUS OutsideSmmEntry(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  mCalls.outside++;
  return mCalls.outside_status;
}

struct Platform {
  sim::DxeOptions dxe_options;
  sim::DxeFaults dxe_faults;
  sim::SmmOptions smm_options;
  sim::SmmFaults smm_faults;
  // Faults of the driver's own start-up, applied once the driver is loaded.
  std::vector<EFI_GUID> hide_after_load;
  bool pool_fault_after_load = false;
};

class SmmStartup : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetLibraryGlobals();
    mCalls = {};
  }
  void TearDown() override {
    if (dxe) {
      EXPECT_TRUE(dxe->PoolErrors().empty());
      EXPECT_TRUE(dxe->OutstandingPoolSince(mark).empty()) << "start-up left pool behind";
    }
    smm.reset();
    dxe.reset();
    ResetLibraryGlobals();
  }
  void Boot(const Platform &s = {}) {
    dxe = std::make_unique<sim::DxeBoot>(machine, s.dxe_options, s.dxe_faults);
    smm = std::make_unique<sim::SmmBoot>(*dxe, s.smm_options, s.smm_faults);
    mark = dxe->PoolMark();
    platform = s;
  }
  // Loads and starts a driver whose entry point hands over to StartSmmDriver.
  EFI_STATUS RunDriver(bool with_outside_entry = true) {
    EFI_STATUS status = dxe->LoadDriver(
        "SmmTestDriver",
        [with_outside_entry](EFI_HANDLE image, EFI_SYSTEM_TABLE *st) {
          return StartSmmDriver(image, st, InSmmEntry, with_outside_entry ? OutsideSmmEntry : nullptr);
        },
        &driver);
    if (EFI_ERROR(status)) return status;
    for (const auto &g : platform.hide_after_load) dxe->faults.hidden_protocols.push_back(g);
    if (platform.pool_fault_after_load) dxe->faults.allocate_pool = EFI_OUT_OF_RESOURCES;
    return dxe->StartImage(driver);
  }

  sim::Machine machine;
  std::unique_ptr<sim::DxeBoot> dxe;
  std::unique_ptr<sim::SmmBoot> smm;
  uint64_t mark = 0;
  EFI_HANDLE driver = nullptr;
  Platform platform;
};

TEST_F(SmmStartup, FirstCopyRegistersItsOwnFileAndTheSecondRunsTheInSmmEntry) {
  Boot();
  EXPECT_EQ(RunDriver(), EFI_SUCCESS);
  EXPECT_EQ(mCalls.outside, 1);
  EXPECT_EQ(mCalls.inside, 1);
  ASSERT_EQ(smm->Images().size(), 1u);
  // The registered path is the driver's device (the firmware volume) followed by its file.
  auto *fv = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(dxe->HandleInterface(dxe->FirmwareVolume(), kDevicePath));
  EXPECT_EQ(smm->Images()[0].path, sim::DevicePathText(fv) + "/SmmTestDriver.efi");
  EXPECT_EQ(mCalls.inside_image, smm->Images()[0].handle);  // the SMRAM copy's own handle
  EXPECT_NE(mCalls.inside_image, driver);
  EXPECT_EQ(gSmst, smm->Smst());
  EXPECT_EQ(gRT, smm->SmmRuntimeServices());
  EXPECT_TRUE(gInSmm);
}

TEST_F(SmmStartup, WithoutAnOutsideEntryTheFirstCopyGoesStraightToRegistering) {
  Boot();
  EXPECT_EQ(RunDriver(/*with_outside_entry=*/false), EFI_SUCCESS);
  EXPECT_EQ(mCalls.outside, 0);
  EXPECT_EQ(mCalls.inside, 1);
}

TEST_F(SmmStartup, EachCopyKeepsItsOwnGlobals) {
  Boot();
  EFI_HANDLE image = nullptr;
  ASSERT_EQ(dxe->RunDriver("SmmStartupProbe", &image), EFI_SUCCESS);
  auto reports = dxe->HandlesWith(kProbe);
  ASSERT_EQ(reports.size(), 2u);
  // The SMRAM copy reports first: it finished inside the first copy's Register call.
  auto *in_smm = static_cast<SMM_STARTUP_PROBE_REPORT *>(dxe->HandleInterface(reports[0], kProbe));
  auto *outside = static_cast<SMM_STARTUP_PROBE_REPORT *>(dxe->HandleInterface(reports[1], kProbe));
  ASSERT_NE(in_smm, outside);

  EXPECT_EQ(outside->ImageHandle, image);
  EXPECT_FALSE(outside->InSmm);
  EXPECT_EQ(outside->Smst, nullptr);
  EXPECT_EQ(outside->RuntimeServices, dxe->RuntimeServices());
  EXPECT_EQ(outside->OutsideSmmEntryCalls, 1u);
  EXPECT_EQ(outside->InSmmEntryCalls, 0u);
  EXPECT_EQ(outside->SmmBase, smm->SmmBase());

  EXPECT_NE(in_smm->ImageHandle, image);
  EXPECT_TRUE(in_smm->InSmm);
  EXPECT_EQ(in_smm->Smst, smm->Smst());
  EXPECT_EQ(in_smm->RuntimeServices, smm->SmmRuntimeServices());
  EXPECT_EQ(in_smm->OutsideSmmEntryCalls, 0u);
  EXPECT_EQ(in_smm->InSmmEntryCalls, 1u);
  EXPECT_EQ(in_smm->InSmmEntryImage, in_smm->ImageHandle);
}

// ---- Failures -----------------------------------------------------------------------------------

struct Failure {
  const char *what;
  std::function<void(Platform &)> arrange;
  EFI_STATUS status;
  int outside_calls, inside_calls;
  bool registered;  // an SMRAM copy was started
};

class SmmStartupFailure : public SmmStartup, public ::testing::WithParamInterface<Failure> {};

TEST_P(SmmStartupFailure, EndsWithTheFailingCallsStatus) {
  const Failure &f = GetParam();
  Platform setup;
  f.arrange(setup);
  Boot(setup);
  EXPECT_EQ(RunDriver(), f.status) << f.what;
  EXPECT_EQ(mCalls.outside, f.outside_calls) << f.what;
  EXPECT_EQ(mCalls.inside, f.inside_calls) << f.what;
  EXPECT_EQ(!smm->Images().empty(), f.registered) << f.what;
  if (f.inside_calls == 0) EXPECT_FALSE(gInSmm) << f.what;
}

INSTANTIATE_TEST_SUITE_P(
    Roads, SmmStartupFailure,
    ::testing::Values(
        Failure{"no SMM base protocol", [](Platform &s) { s.smm_faults.no_smm_base = true; },
                EFI_NOT_FOUND, 0, 0, false},
        Failure{"outside entry fails", [](Platform &) { mCalls.outside_status = EFI_ABORTED; },
                EFI_ABORTED, 1, 0, false},
        Failure{"outside entry warns: start-up goes on",
                [](Platform &) { mCalls.outside_status = EFI_WARN_DELETE_FAILURE; }, EFI_SUCCESS, 1, 1,
                true},
        Failure{"no loaded-image protocol on the image",
                [](Platform &p) { p.hide_after_load.push_back(kLoadedImage); }, EFI_UNSUPPORTED, 1, 0,
                false},
        Failure{"no device path on the image's device",
                [](Platform &p) { p.hide_after_load.push_back(kDevicePath); }, EFI_UNSUPPORTED, 1, 0,
                false},
        Failure{"no pool for the composed path", [](Platform &p) { p.pool_fault_after_load = true; },
                EFI_OUT_OF_RESOURCES, 1, 0, false},
        Failure{"Register fails",
                [](Platform &s) { s.smm_faults.register_image = EFI_OUT_OF_RESOURCES; },
                EFI_OUT_OF_RESOURCES, 1, 0, false},
        Failure{"no SMM system table in SMM",
                [](Platform &s) { s.smm_faults.get_smst = EFI_NOT_READY; }, EFI_NOT_READY, 1, 0, true},
        Failure{"in-SMM entry fails", [](Platform &) { mCalls.inside_status = EFI_DEVICE_ERROR; },
                EFI_DEVICE_ERROR, 1, 1, true}));

// ---- The runtime-services table inside SMM -------------------------------------------------------

struct RuntimeCase {
  const char *what;
  bool runtime_table, trigger_record;
  bool replaced;
};

class SmmRuntimeTable : public SmmStartup, public ::testing::WithParamInterface<RuntimeCase> {};

TEST_P(SmmRuntimeTable, ReplacesGrtOnlyWhenTheTableIsThere) {
  const RuntimeCase &c = GetParam();
  Platform setup;
  setup.smm_options.runtime_table = c.runtime_table;
  setup.smm_options.trigger_record = c.trigger_record;
  Boot(setup);
  EXPECT_EQ(RunDriver(), EFI_SUCCESS) << c.what;
  EXPECT_EQ(gRT, c.replaced ? smm->SmmRuntimeServices() : dxe->RuntimeServices()) << c.what;
  EXPECT_TRUE(gInSmm);
}

INSTANTIATE_TEST_SUITE_P(Tables, SmmRuntimeTable,
                         ::testing::Values(RuntimeCase{"runtime table present", true, true, true},
                                           RuntimeCase{"other entries only", false, true, false},
                                           RuntimeCase{"empty configuration table", false, false, false}));

TEST_F(SmmStartup, GetSmstConfigTableFindsTheFirstMatchingEntry) {
  const EFI_GUID kA = {0xA, 0, 0, {1}};
  EXPECT_EQ(GetSmstConfigTable(&kSmmRuntime), nullptr);  // before gSmst is known
  Boot();
  gSmst = smm->Smst();
  int first = 0;
  ASSERT_EQ(smm->InstallConfigurationTable(kA, &first), EFI_SUCCESS);
  EXPECT_EQ(GetSmstConfigTable(&kA), &first);
  EXPECT_EQ(GetSmstConfigTable(&kSmmRuntime), smm->SmmRuntimeServices());
  const EFI_GUID kAbsent = {0xB, 0, 0, {1}};
  EXPECT_EQ(GetSmstConfigTable(&kAbsent), nullptr);

  // Two entries with one GUID (a table the SMM core built by hand): the first one counts.
  int second = 0;
  EFI_CONFIGURATION_TABLE twice[2] = {{kA, &first}, {kA, &second}};
  EFI_SMM_SYSTEM_TABLE copy = *smm->Smst();
  copy.NumberOfTableEntries = 2;
  copy.SmmConfigurationTable = twice;
  gSmst = &copy;
  EXPECT_EQ(GetSmstConfigTable(&kA), &first);
  copy.NumberOfTableEntries = 0;
  EXPECT_EQ(GetSmstConfigTable(&kA), nullptr);
}

}  // namespace
