// KeyboardLayoutDxe against the simulated DXE foundation: the package list the HII database ends up
// holding, the driver handle it is registered under, and the failure paths (no pool, no HII
// database, NewPackageList refusing), each with the pool balanced.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <vector>

#include "dxe_support_lib.h"
#include "keyboard_layouts.h"
#include "sim/foundation/dxe/dxe_foundation.h"

namespace {

const EFI_GUID kHiiDatabaseGuid = EFI_HII_DATABASE_PROTOCOL_GUID;

// The package list the builder makes for a selection, in a buffer of the test's own.
std::vector<uint8_t> ExpectedList(const KEYBOARD_LAYOUT_SELECTION &selection) {
  std::vector<uint8_t> list(KeyboardPackageListSize(&selection), 0);
  WriteKeyboardPackageList(&selection, list.data(), list.size());
  return list;
}

class KeyboardDriver : public ::testing::Test {
 protected:
  // A foundation with the given faults; the module's library context points at it.
  sim::DxeBoot &Boot(sim::DxeFaults faults = {}) {
    boot_.emplace(machine_, sim::DxeOptions{}, faults);
    gBS = boot_->BootServices();
    gST = boot_->SystemTable();
    mark_ = boot_->PoolMark();
    return *boot_;
  }
  void TearDown() override {
    gBS = nullptr;
    gST = nullptr;
  }
  void ExpectPoolBalanced() {
    EXPECT_TRUE(boot_->OutstandingPoolSince(mark_).empty()) << "the package list buffer is not freed";
    EXPECT_TRUE(boot_->PoolErrors().empty());
  }

  sim::Machine machine_;
  std::optional<sim::DxeBoot> boot_;
  uint64_t mark_ = 0;
  EFI_HANDLE image_ = reinterpret_cast<EFI_HANDLE>(0x5A5A0);
};

TEST_F(KeyboardDriver, RegistersUsEnglishWithTheHiiDatabase) {
  sim::DxeBoot &boot = Boot();
  ASSERT_EQ(RegisterKeyboardLayouts(image_), EFI_SUCCESS);
  ASSERT_EQ(boot.PackageLists().size(), 1u);
  const sim::DxeBoot::HiiPackageList &registered = boot.PackageLists()[0];
  EXPECT_EQ(registered.driver, image_);
  EXPECT_EQ(registered.bytes, ExpectedList(SelectedKeyboardLayouts));
  EXPECT_EQ(registered.bytes.size(), 1785u);
  EXPECT_EQ(sim::DxeBoot::ValidatePackageList(registered.bytes.data(), registered.bytes.size()), "");
  EXPECT_EQ(boot.PoolAllocations() - mark_, 1u) << "one package list buffer";
  ExpectPoolBalanced();
}

// The whole catalogue in one package is still a list the database accepts.
TEST_F(KeyboardDriver, WholeCatalogueIsAcceptedByTheDatabase) {
  sim::DxeBoot &boot = Boot();
  const KEYBOARD_LAYOUT_DEFINITION *all[KEYBOARD_LAYOUT_CATALOGUE_SIZE];
  for (size_t i = 0; i < KEYBOARD_LAYOUT_CATALOGUE_SIZE; i++) all[i] = &KeyboardLayoutCatalogue[i];
  const KEYBOARD_LAYOUT_SELECTION selection = {all, KEYBOARD_LAYOUT_CATALOGUE_SIZE};
  ASSERT_EQ(RegisterKeyboardLayoutSelection(image_, &selection), EFI_SUCCESS);
  ASSERT_EQ(boot.PackageLists().size(), 1u);
  EXPECT_EQ(boot.PackageLists()[0].bytes, ExpectedList(selection));
  ExpectPoolBalanced();
}

struct FailureCase {
  const char *name;
  sim::DxeFaults faults;
  EFI_STATUS expected;
  bool buffer_allocated;
};

class KeyboardDriverFailure : public KeyboardDriver, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(KeyboardDriverFailure, ReturnsTheStatusRegistersNothingAndFreesThePool) {
  sim::DxeBoot &boot = Boot(GetParam().faults);
  EXPECT_EQ(RegisterKeyboardLayouts(image_), GetParam().expected);
  EXPECT_TRUE(boot.PackageLists().empty());
  EXPECT_EQ(boot.PoolAllocations() - mark_, GetParam().buffer_allocated ? 1u : 0u);
  ExpectPoolBalanced();
}

sim::DxeFaults NoPool(EFI_STATUS status) {
  sim::DxeFaults f;
  f.allocate_pool = status;
  return f;
}
sim::DxeFaults NoHiiDatabase() {
  sim::DxeFaults f;
  f.hidden_protocols = {kHiiDatabaseGuid};
  return f;
}
sim::DxeFaults DatabaseRefuses(EFI_STATUS status) {
  sim::DxeFaults f;
  f.new_package_list = status;
  return f;
}

INSTANTIATE_TEST_SUITE_P(
    Faults, KeyboardDriverFailure,
    ::testing::Values(FailureCase{"PoolExhausted", NoPool(EFI_OUT_OF_RESOURCES), EFI_OUT_OF_RESOURCES, false},
                      FailureCase{"NoHiiDatabase", NoHiiDatabase(), EFI_NOT_FOUND, true},
                      FailureCase{"DatabaseOutOfResources", DatabaseRefuses(EFI_OUT_OF_RESOURCES),
                                  EFI_OUT_OF_RESOURCES, true},
                      FailureCase{"DatabaseRejectsList", DatabaseRefuses(EFI_INVALID_PARAMETER), EFI_INVALID_PARAMETER,
                                  true}),
    [](const ::testing::TestParamInfo<FailureCase> &info) { return info.param.name; });

// The image itself, loaded and started by the foundation: its entry point registers the layout
// under its own image handle.
TEST_F(KeyboardDriver, ImageEntryPointRegistersUnderItsImageHandle) {
  sim::DxeBoot &boot = Boot();
  EFI_HANDLE image = nullptr;
  ASSERT_EQ(boot.RunDriver("KeyboardLayoutDxe", &image), EFI_SUCCESS);
  ASSERT_EQ(boot.PackageLists().size(), 1u);
  EXPECT_EQ(boot.PackageLists()[0].driver, image);
  EXPECT_EQ(boot.PackageLists()[0].bytes, ExpectedList(SelectedKeyboardLayouts));
}

TEST_F(KeyboardDriver, ImageEntryPointReturnsTheMissingDatabaseStatus) {
  sim::DxeBoot &boot = Boot(NoHiiDatabase());
  ASSERT_EQ(boot.RunDriver("KeyboardLayoutDxe"), EFI_NOT_FOUND);
  EXPECT_TRUE(boot.PackageLists().empty());
}

// ---- The HII database's readings --------------------------------------------------------------------

// NewPackageList as UEFI 2.10 (34.8) leaves it to the database: whether it stores the new handle,
// whether success comes as a warning, and whether it copies the list or refers to the caller's
// buffer. The driver works with every reading but the last: it frees its buffer once the list is
// added, because the driver relies on the database keeping its own copy, and a database that only refers to
// the buffer loses the list then.
struct HiiReading {
  const char *name;
  sim::DxeReadings readings;
  EFI_STATUS expected;
  bool list_kept;  // the database still holds the list once the driver returned
};

std::vector<HiiReading> HiiReadings() {
  auto with = [](auto change) {
    sim::DxeReadings r;
    change(r);
    return r;
  };
  return {
      {"CopiesAndReturnsHandle", {}, EFI_SUCCESS, true},
      {"NoHandleReturned", with([](sim::DxeReadings &r) { r.new_package_list_returns_handle = false; }), EFI_SUCCESS,
       true},
      {"SucceedsWithWarning", with([](sim::DxeReadings &r) { r.new_package_list_status = EFI_WARN_STALE_DATA; }),
       EFI_WARN_STALE_DATA, true},
      {"ReferencesTheCallersBuffer", with([](sim::DxeReadings &r) { r.package_list_copied = false; }), EFI_SUCCESS,
       false},
  };
}

class KeyboardDriverHiiReading : public KeyboardDriver, public ::testing::WithParamInterface<HiiReading> {};

TEST_P(KeyboardDriverHiiReading, RegistersEverySelection) {
  const KEYBOARD_LAYOUT_DEFINITION *all[KEYBOARD_LAYOUT_CATALOGUE_SIZE];
  for (size_t i = 0; i < KEYBOARD_LAYOUT_CATALOGUE_SIZE; i++) all[i] = &KeyboardLayoutCatalogue[i];
  const KEYBOARD_LAYOUT_SELECTION whole = {all, KEYBOARD_LAYOUT_CATALOGUE_SIZE};
  const KEYBOARD_LAYOUT_SELECTION empty = {all, 0};
  for (const KEYBOARD_LAYOUT_SELECTION *selection : {&SelectedKeyboardLayouts, &whole, &empty}) {
    SCOPED_TRACE(selection->Count);
    sim::DxeOptions options;
    options.readings = GetParam().readings;
    boot_.reset();
    boot_.emplace(machine_, options);
    gBS = boot_->BootServices();
    gST = boot_->SystemTable();
    mark_ = boot_->PoolMark();
    EXPECT_EQ(RegisterKeyboardLayoutSelection(image_, selection), GetParam().expected);
    ASSERT_EQ(boot_->PackageLists().size(), 1u);
    const sim::DxeBoot::HiiPackageList &list = boot_->PackageLists()[0];
    EXPECT_EQ(list.driver, image_);
    if (GetParam().list_kept) {
      EXPECT_EQ(list.bytes, ExpectedList(*selection));
    } else {
      EXPECT_TRUE(list.referenced_buffer_freed);
    }
    ExpectPoolBalanced();
  }
}

INSTANTIATE_TEST_SUITE_P(Readings, KeyboardDriverHiiReading, ::testing::ValuesIn(HiiReadings()),
                         [](const ::testing::TestParamInfo<HiiReading> &info) { return info.param.name; });

}  // namespace
