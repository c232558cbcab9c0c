// The simulated DXE foundation keeps the contracts the drivers rely on: the variable size query,
// pool ownership (a second free or a stray free is reported), the handle database, HII package
// validation with a private copy and the package-list reader, the console screen and key script,
// image start and exit, and the dispatcher's record of each driver.
#include "sim/foundation/dxe/dxe_foundation.h"

#include "guid/variables.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

namespace {

// Arbitrary GUIDs; kProtoA and kProtoB differ only in their first field.
const EFI_GUID kVendor = {0x11111111, 0x2222, 0x3333, {4, 5, 6, 7, 8, 9, 10, 11}};
const EFI_GUID kProtoA = {0xAAAAAAAA, 0x1, 0x2, {3, 4, 5, 6, 7, 8, 9, 10}};
const EFI_GUID kProtoB = {0xBBBBBBBB, 0x1, 0x2, {3, 4, 5, 6, 7, 8, 9, 10}};
const EFI_GUID kDevicePath = EFI_DEVICE_PATH_PROTOCOL_GUID;
const EFI_GUID kLoadedImage = EFI_LOADED_IMAGE_PROTOCOL_GUID;

// TearDown fails any test that leaves a pool error or a live pool block, so each test must free
// what it allocates and clear any errors it causes on purpose.
class DxeFoundation : public ::testing::Test {
 protected:
  void TearDown() override {
    // The streamed message is evaluated only when the expectation fails, so front() is never
    // called on an empty list.
    EXPECT_TRUE(dxe.PoolErrors().empty()) << dxe.PoolErrors().front();
    EXPECT_TRUE(dxe.OutstandingPool().empty()) << "pool not balanced";
  }
  sim::Machine machine;
  // Members are built in declaration order, so machine exists before dxe takes it, and dxe exists
  // before bs and rt are fetched from it.
  sim::DxeBoot dxe{machine};
  EFI_BOOT_SERVICES *bs = dxe.BootServices();
  EFI_RUNTIME_SERVICES *rt = dxe.RuntimeServices();
};

// ---- Variables ----------------------------------------------------------------------------------

struct SizeQuery {
  UINTN offered;
  bool null_buffer;
  EFI_STATUS status;
  UINTN size_after;
  bool written;
};

class VariableSizeQuery : public DxeFoundation, public ::testing::WithParamInterface<SizeQuery> {};

// The variable holds 20 bytes of 0x5A with attributes 7, and the buffer starts as 0x11, so
// buffer[0] shows whether GetVariable wrote anything.
TEST_P(VariableSizeQuery, ReportsTheNeededSizeAndLeavesTheBufferAloneWhenTooSmall) {
  const SizeQuery q = GetParam();
  machine.variables.Set(u"Twenty", kVendor, 7, std::vector<uint8_t>(20, 0x5A));
  std::vector<uint8_t> buffer(64, 0x11);
  UINTN size = q.offered;
  UINT32 attributes = 0;
  EXPECT_EQ(rt->GetVariable(u"Twenty", &kVendor, &attributes, &size, q.null_buffer ? nullptr : buffer.data()),
            q.status);
  EXPECT_EQ(size, q.size_after);
  EXPECT_EQ(buffer[0], q.written ? 0x5A : 0x11);
  if (q.written) EXPECT_EQ(attributes, 7u);
}

// A size below 20 gets EFI_BUFFER_TOO_SMALL with the size raised to 20, even with a null buffer. A
// size of 20 or more copies the data. A null buffer with enough room is EFI_INVALID_PARAMETER, and
// the size stays 64.
INSTANTIATE_TEST_SUITE_P(Sizes, VariableSizeQuery,
                         ::testing::Values(SizeQuery{0, true, EFI_BUFFER_TOO_SMALL, 20, false},
                                           SizeQuery{0, false, EFI_BUFFER_TOO_SMALL, 20, false},
                                           SizeQuery{4, false, EFI_BUFFER_TOO_SMALL, 20, false},
                                           SizeQuery{19, false, EFI_BUFFER_TOO_SMALL, 20, false},
                                           SizeQuery{20, false, EFI_SUCCESS, 20, true},
                                           SizeQuery{64, false, EFI_SUCCESS, 20, true},
                                           SizeQuery{64, true, EFI_INVALID_PARAMETER, 64, false}));

TEST_F(DxeFoundation, MissingVariableIsNotFoundAndLeavesTheSizeAlone) {
  UINTN size = 8;
  uint8_t buffer[8] = {};
  EXPECT_EQ(rt->GetVariable(u"Absent", &kVendor, nullptr, &size, buffer), EFI_NOT_FOUND);
  EXPECT_EQ(size, 8u);
  EXPECT_EQ(rt->GetVariable(nullptr, &kVendor, nullptr, &size, buffer), EFI_INVALID_PARAMETER);
  EXPECT_EQ(rt->GetVariable(u"Absent", &kVendor, nullptr, nullptr, buffer), EFI_INVALID_PARAMETER);
}

// Only the NON_VOLATILE attribute decides what survives machine.Reset.
TEST_F(DxeFoundation, VolatileVariablesVanishAtResetNonVolatileOnesStay) {
  uint8_t data[3] = {1, 2, 3};
  const UINT32 nv = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
  const UINT32 vol = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
  ASSERT_EQ(rt->SetVariable(u"Kept", &kVendor, nv, sizeof data, data), EFI_SUCCESS);
  ASSERT_EQ(rt->SetVariable(u"Gone", &kVendor, vol, sizeof data, data), EFI_SUCCESS);
  machine.Reset();
  UINTN size = sizeof data;
  EXPECT_EQ(rt->GetVariable(u"Kept", &kVendor, nullptr, &size, data), EFI_SUCCESS);
  EXPECT_EQ(rt->GetVariable(u"Gone", &kVendor, nullptr, &size, data), EFI_NOT_FOUND);
}

struct SetCase {
  const char *what;
  UINT32 existing;  // 0: no variable yet
  UINT32 attributes;
  UINTN size;
  EFI_STATUS status;
  bool present_after;
};

class SetVariableRules : public DxeFoundation, public ::testing::WithParamInterface<SetCase> {};

TEST_P(SetVariableRules, Apply) {
  const SetCase c = GetParam();
  // The stored variable holds one byte, 9, under the given attributes.
  if (c.existing) machine.variables.Set(u"V", kVendor, c.existing, {9});
  uint8_t data[4] = {1, 2, 3, 4};
  EXPECT_EQ(rt->SetVariable(u"V", &kVendor, c.attributes, c.size, data), c.status) << c.what;
  EXPECT_EQ(machine.variables.Find(u"V", kVendor) != nullptr, c.present_after) << c.what;
}

// In UEFI's attribute bits, 7 is NON_VOLATILE | BOOTSERVICE_ACCESS | RUNTIME_ACCESS, 5 lacks
// BOOTSERVICE_ACCESS, 3 lacks RUNTIME_ACCESS, and 0x107 adds an undefined bit. A rewrite with
// attributes 3 over a stored 7 is refused and leaves the variable in place, while size 0 or
// attributes 0 delete it.
INSTANTIATE_TEST_SUITE_P(
    Cases, SetVariableRules,
    ::testing::Values(SetCase{"new non-volatile", 0, 7, 4, EFI_SUCCESS, true},
                      SetCase{"runtime without boot-services access", 0, 5, 4, EFI_INVALID_PARAMETER, false},
                      SetCase{"unknown attribute bit", 0, 0x107, 4, EFI_INVALID_PARAMETER, false},
                      SetCase{"attributes differ from the stored ones", 7, 3, 4, EFI_INVALID_PARAMETER, true},
                      SetCase{"size 0 deletes", 7, 7, 0, EFI_SUCCESS, false},
                      SetCase{"attributes 0 delete", 7, 0, 4, EFI_SUCCESS, false},
                      SetCase{"deleting a missing variable", 0, 7, 0, EFI_NOT_FOUND, false}));

// With documented_global_variables_only the EFI_GLOBAL_VARIABLE namespace takes only the variables
// UEFI 2.10, 3.3 defines, as OVMF's variable service does; other namespaces and the default
// foundation take any name.
struct GlobalCase {
  const char16_t *name;
  bool global_guid;
  bool documented_only;
  EFI_STATUS status;
};

// Not derived from DxeFoundation, because each case builds its own DxeBoot with options; there is
// therefore no pool check at teardown.
class GlobalNamespace : public ::testing::TestWithParam<GlobalCase> {};

TEST_P(GlobalNamespace, Apply) {
  const GlobalCase c = GetParam();
  const EFI_GUID global = EFI_GLOBAL_VARIABLE_GUID;
  sim::Machine machine;
  sim::DxeOptions options;
  options.documented_global_variables_only = c.documented_only;
  sim::DxeBoot dxe{machine, options};
  const EFI_GUID &guid = c.global_guid ? global : kVendor;
  uint8_t data[8] = {3};
  const auto *name = reinterpret_cast<const CHAR16 *>(c.name);
  // Attributes 6 are BOOTSERVICE_ACCESS | RUNTIME_ACCESS, a volatile variable. The variable must
  // exist afterwards exactly when the call succeeded.
  EXPECT_EQ(dxe.RuntimeServices()->SetVariable(name, &guid, 6, sizeof data, data), c.status);
  EXPECT_EQ(machine.variables.Find(c.name, guid) != nullptr, c.status == EFI_SUCCESS);
}

// The cases expect Boot names in the global namespace to carry exactly four uppercase hex digits,
// so Boot000a, Boot00001 and a bare Boot are refused while Boot000A passes. VgaDeviceCount is
// refused only in the global namespace with the option on.
INSTANTIATE_TEST_SUITE_P(
    Cases, GlobalNamespace,
    ::testing::Values(GlobalCase{u"VgaDeviceCount", true, true, EFI_INVALID_PARAMETER},
                      GlobalCase{u"VgaDeviceCount", true, false, EFI_SUCCESS},
                      GlobalCase{u"VgaDeviceCount", false, true, EFI_SUCCESS},
                      GlobalCase{u"BootOrder", true, true, EFI_SUCCESS},
                      GlobalCase{u"Boot000A", true, true, EFI_SUCCESS},
                      GlobalCase{u"Boot000a", true, true, EFI_INVALID_PARAMETER},
                      GlobalCase{u"Boot00001", true, true, EFI_INVALID_PARAMETER},
                      GlobalCase{u"Boot", true, true, EFI_INVALID_PARAMETER}));

// ---- Pool ---------------------------------------------------------------------------------------

TEST_F(DxeFoundation, PoolLedgerReportsDoubleAndStrayFrees) {
  VOID *a = nullptr;
  ASSERT_EQ(bs->AllocatePool(EfiBootServicesData, 24, &a), EFI_SUCCESS);
  // A fresh block is filled with kPoolFill through its last byte, index 23 of 24.
  EXPECT_EQ(static_cast<uint8_t *>(a)[23], sim::DxeBoot::kPoolFill);
  EXPECT_EQ(dxe.OutstandingPool().size(), 1u);
  EXPECT_EQ(bs->FreePool(a), EFI_SUCCESS);
  EXPECT_TRUE(dxe.OutstandingPool().empty());
  EXPECT_TRUE(dxe.PoolErrors().empty());

  // The first of these fails as a second free of a, and the second as a pointer the ledger never
  // gave out; the errors are kept in that order.
  EXPECT_EQ(bs->FreePool(a), EFI_INVALID_PARAMETER);
  uint8_t local[4];
  EXPECT_EQ(bs->FreePool(local), EFI_INVALID_PARAMETER);
  ASSERT_EQ(dxe.PoolErrors().size(), 2u);
  EXPECT_NE(dxe.PoolErrors()[0].find("freed a second time"), std::string::npos);
  EXPECT_NE(dxe.PoolErrors()[1].find("never allocated"), std::string::npos);
  // Both errors were provoked here and would otherwise fail TearDown.
  dxe.ClearPoolErrors();  // expected here
}

TEST_F(DxeFoundation, PoolFaultStrikesAfterTheGivenNumberOfAllocations) {
  dxe.faults.allocate_pool = EFI_OUT_OF_RESOURCES;
  // With allocate_pool_after 1, the first allocation succeeds and the second is refused.
  dxe.faults.allocate_pool_after = 1;
  VOID *a = nullptr, *b = nullptr;
  EXPECT_EQ(bs->AllocatePool(EfiBootServicesData, 8, &a), EFI_SUCCESS);
  EXPECT_EQ(bs->AllocatePool(EfiBootServicesData, 8, &b), EFI_OUT_OF_RESOURCES);
  const uint64_t mark = dxe.PoolMark();
  EXPECT_TRUE(dxe.OutstandingPoolSince(mark).empty());
  // Freeing a satisfies TearDown's balance check; b was never set by the refused call.
  EXPECT_EQ(bs->FreePool(a), EFI_SUCCESS);
}

// ---- Handle database ----------------------------------------------------------------------------

TEST_F(DxeFoundation, HandleDatabaseInstallsLocatesAndHandsOutPoolBuffers) {
  int a1 = 0, a2 = 0;
  EFI_HANDLE h1 = nullptr, h2 = nullptr;
  ASSERT_EQ(bs->InstallProtocolInterface(&h1, &kProtoA, EFI_NATIVE_INTERFACE, &a1), EFI_SUCCESS);
  ASSERT_EQ(bs->InstallMultipleProtocolInterfaces(&h2, &kProtoA, &a2, &kProtoB, nullptr, nullptr), EFI_SUCCESS);
  // A second interface for kProtoA on the same handle is refused.
  EXPECT_EQ(bs->InstallProtocolInterface(&h1, &kProtoA, EFI_NATIVE_INTERFACE, &a2), EFI_INVALID_PARAMETER);

  VOID *found = nullptr;
  EXPECT_EQ(bs->LocateProtocol(&kProtoA, nullptr, &found), EFI_SUCCESS);
  EXPECT_EQ(found, &a1);  // the first instance
  EXPECT_EQ(bs->HandleProtocol(h1, &kProtoB, &found), EFI_UNSUPPORTED);
  EXPECT_EQ(found, nullptr);
  // h2 got kProtoB with a null interface, which still counts as installed.
  EXPECT_EQ(bs->HandleProtocol(h2, &kProtoB, &found), EFI_SUCCESS);  // a NULL interface is an interface

  const uint64_t mark = dxe.PoolMark();
  UINTN count = 0;
  EFI_HANDLE *handles = nullptr;
  ASSERT_EQ(bs->LocateHandleBuffer(ByProtocol, &kProtoA, nullptr, &count, &handles), EFI_SUCCESS);
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(handles[0], h1);
  EXPECT_EQ(handles[1], h2);
  // LocateHandleBuffer allocates its array through the pool ledger, so exactly one new block
  // appears, and it must be freed for TearDown to pass.
  EXPECT_EQ(dxe.OutstandingPoolSince(mark).size(), 1u);  // the caller owns the buffer
  EXPECT_EQ(bs->FreePool(handles), EFI_SUCCESS);

  const EFI_GUID absent = {0xCCCCCCCC, 0, 0, {}};
  // On EFI_NOT_FOUND, the count is set to 0 and the buffer pointer to null, with nothing
  // allocated.
  EXPECT_EQ(bs->LocateHandleBuffer(ByProtocol, &absent, nullptr, &count, &handles), EFI_NOT_FOUND);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(handles, nullptr);

  // hidden_protocols makes LocateProtocol report the GUID as absent even though it is installed.
  dxe.faults.hidden_protocols.push_back(kProtoA);
  EXPECT_EQ(bs->LocateProtocol(&kProtoA, nullptr, &found), EFI_NOT_FOUND);
}

// A device path already on one handle cannot go on another. The whole multiple install fails, so
// kProtoA, listed before the path, is not left behind, and h2 stays null.
TEST_F(DxeFoundation, OneDevicePathBelongsToOneHandle) {
  std::vector<uint8_t> path = sim::FilePathNode(u"x");
  for (uint8_t b : sim::EndNode()) path.push_back(b);
  EFI_HANDLE h1 = nullptr, h2 = nullptr;
  ASSERT_EQ(bs->InstallMultipleProtocolInterfaces(&h1, &kDevicePath, path.data(), nullptr), EFI_SUCCESS);
  std::vector<uint8_t> same = path;
  EXPECT_EQ(bs->InstallMultipleProtocolInterfaces(&h2, &kProtoA, nullptr, &kDevicePath, same.data(), nullptr),
            EFI_ALREADY_STARTED);
  EXPECT_EQ(h2, nullptr);
  EXPECT_FALSE(dxe.HasProtocol(kProtoA));
}

// ---- HII database -------------------------------------------------------------------------------

// A package list with one keyboard package of `layouts` layouts (one descriptor each) and an end
// package.
std::vector<uint8_t> KeyboardPackageList(int layouts, const EFI_GUID &list_guid = kVendor) {
  std::vector<uint8_t> pkg = {0, 0, 0, EFI_HII_PACKAGE_KEYBOARD_LAYOUT, static_cast<uint8_t>(layouts), 0};
  for (int i = 0; i < layouts; i++) {
    const std::u16string name = u"en-US Test";
    // string_offset is 39, and each layout's length is 39 + 2 + 2 * 11 = 63: the ten characters of
    // the name plus a terminating zero, two bytes each.
    const size_t string_offset = 23 + 16;
    const size_t length = string_offset + 2 + 2 * (name.size() + 1);
    std::vector<uint8_t> layout(length, 0);
    // The layout length fits in its first byte; the second byte stays zero.
    layout[0] = static_cast<uint8_t>(length);
    EFI_GUID g = kProtoA;
    // The last GUID byte is the layout index, so the layouts' GUIDs are distinct.
    g.Data4[7] = static_cast<uint8_t>(i);
    std::memcpy(&layout[2], &g, 16);
    layout[18] = static_cast<uint8_t>(string_offset);
    layout[22] = 1;
    // The two bytes at string_offset hold 1, and the name follows as UTF-16LE. Each character is
    // ASCII, so only its low byte is set; the zero fill supplies the upper bytes and the
    // terminator.
    layout[string_offset] = 1;
    for (size_t k = 0; k < name.size(); k++) layout[string_offset + 2 + 2 * k] = static_cast<uint8_t>(name[k]);
    pkg.insert(pkg.end(), layout.begin(), layout.end());
  }
  // The package length, 6 + 63 * layouts, is written as its low and middle bytes; the third length
  // byte stays zero.
  pkg[0] = static_cast<uint8_t>(pkg.size());
  pkg[1] = static_cast<uint8_t>(pkg.size() >> 8);
  std::vector<uint8_t> list(20, 0);
  std::memcpy(list.data(), &list_guid, 16);
  list.insert(list.end(), pkg.begin(), pkg.end());
  list.insert(list.end(), {4, 0, 0, EFI_HII_PACKAGE_END});
  const uint32_t total = static_cast<uint32_t>(list.size());
  // The total length goes in at offset 16, after the GUID.
  std::memcpy(&list[16], &total, 4);
  return list;
}

// The stored list must match the bytes at the time of the call, not the buffer after the driver
// changes it.
TEST_F(DxeFoundation, NewPackageListKeepsItsOwnCopy) {
  auto list = KeyboardPackageList(2);
  EFI_HII_HANDLE handle = nullptr;
  auto *hii = dxe.HiiDatabase();
  ASSERT_EQ(hii->NewPackageList(hii, reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER *>(list.data()), nullptr, &handle),
            EFI_SUCCESS);
  const auto original = list;
  std::fill(list.begin(), list.end(), 0xEE);  // the driver frees or reuses its buffer
  ASSERT_EQ(dxe.PackageLists().size(), 1u);
  EXPECT_EQ(dxe.PackageLists()[0].bytes, original);
  EXPECT_EQ(dxe.PackageLists()[0].handle, handle);

  UINT16 length = 0;
  EXPECT_EQ(hii->FindKeyboardLayouts(hii, &length, nullptr), EFI_BUFFER_TOO_SMALL);
  // Two layouts need 32 bytes, one 16-byte GUID each.
  EXPECT_EQ(length, 32);
  // The same package-list GUID a second time is refused.
  auto again = KeyboardPackageList(1);
  EXPECT_EQ(hii->NewPackageList(hii, reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER *>(again.data()), nullptr, &handle),
            EFI_INVALID_PARAMETER);
}

struct BadList {
  const char *what;
  std::function<void(std::vector<uint8_t> &)> spoil;
};

class HiiValidation : public DxeFoundation, public ::testing::WithParamInterface<BadList> {};

// Each case spoils a valid one-layout list of 93 bytes and expects a refusal with no list stored.
TEST_P(HiiValidation, RefusesMalformedPackageLists) {
  auto list = KeyboardPackageList(1);
  GetParam().spoil(list);
  EFI_HII_HANDLE handle = nullptr;
  auto *hii = dxe.HiiDatabase();
  EXPECT_EQ(hii->NewPackageList(hii, reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER *>(list.data()), nullptr, &handle),
            EFI_INVALID_PARAMETER)
      << GetParam().what;
  EXPECT_TRUE(dxe.PackageLists().empty());
}

// Overwrites four bytes at `at` in host byte order, the same way KeyboardPackageList wrote the
// total length.
void SetLe32(std::vector<uint8_t> &v, size_t at, uint32_t value) { std::memcpy(&v[at], &value, 4); }

// Offsets the cases use in the one-layout list: 20 to 22 are the package's length bytes, 24 is its
// layout count, 26 is the first layout's length byte, and 26 + 18 and 26 + 22 are that layout's
// string offset and descriptor count. A list length of 22 is under the 24 bytes of header plus end
// package, and setting byte 21 to 0x10 makes the package 0x1045 bytes long.
INSTANTIATE_TEST_SUITE_P(
    Cases, HiiValidation,
    ::testing::Values(
        BadList{"PackageLength below header plus end package", [](auto &l) { SetLe32(l, 16, 22); }},
        BadList{"PackageLength beyond the end package",
                [](auto &l) {
                  // Four zero bytes after the end package are counted in the list length, so the
                  // end package no longer ends the list.
                  l.insert(l.end(), {0, 0, 0, 0});
                  SetLe32(l, 16, static_cast<uint32_t>(l.size()));
                }},
        BadList{"no end package",
                [](auto &l) {
                  // Dropping the last four bytes removes the end package, while the list length
                  // still matches the bytes that remain.
                  l.resize(l.size() - 4);
                  SetLe32(l, 16, static_cast<uint32_t>(l.size()));
                }},
        BadList{"package of length 0", [](auto &l) { l[20] = l[21] = l[22] = 0; }},
        BadList{"package runs past the list", [](auto &l) { l[21] = 0x10; }},
        BadList{"layout runs past its package", [](auto &l) { l[26] += 8; }},
        BadList{"string offset outside the layout", [](auto &l) { l[26 + 18] = 0xF0; }},
        BadList{"descriptor count beyond the layout", [](auto &l) { l[26 + 22] = 9; }},
        BadList{"layout count too high", [](auto &l) { l[24] = 2; }},
        BadList{"end package with a length of 8",
                [](auto &l) {
                  l.insert(l.end(), {0, 0, 0, 0});
                  // The former end package, now eight bytes before the end, claims a length of 8,
                  // so it takes in the appended zeros.
                  l[l.size() - 8] = 8;
                  SetLe32(l, 16, static_cast<uint32_t>(l.size()));
                }}));

// With two layouts the list is 156 bytes. The keyboard package starts after the 20-byte header and
// is 156 - 24 = 132 bytes long, and layout i starts at 26 + 63 * i, past the package's six header
// bytes.
TEST(HiiPackageDecode, ReadsTheListItsPackagesAndLayouts) {
  const auto list = KeyboardPackageList(2);
  const sim::HiiPackageListInfo info = sim::DecodePackageList(list);
  EXPECT_TRUE(GuidEqual(&info.guid, &kVendor));
  EXPECT_EQ(info.length, list.size());
  ASSERT_EQ(info.packages.size(), 2u);
  const auto &keyboard = info.packages[0];
  EXPECT_EQ(keyboard.type, EFI_HII_PACKAGE_KEYBOARD_LAYOUT);
  EXPECT_EQ(keyboard.offset, 20u);
  EXPECT_EQ(keyboard.length, list.size() - 24);
  ASSERT_EQ(keyboard.layouts.size(), 2u);
  for (size_t i = 0; i < 2; i++) {
    const auto &layout = keyboard.layouts[i];
    EFI_GUID expected = kProtoA;
    expected.Data4[7] = static_cast<uint8_t>(i);
    EXPECT_TRUE(GuidEqual(&layout.guid, &expected)) << i;
    EXPECT_EQ(layout.descriptors, 1u);
    EXPECT_EQ(layout.length, 63u);
    EXPECT_EQ(layout.offset, 26 + 63 * i);
    EXPECT_EQ(layout.description, u"en-US Test");
  }
  EXPECT_EQ(info.packages[1].type, EFI_HII_PACKAGE_END);
  EXPECT_TRUE(info.packages[1].layouts.empty());
}

TEST(HiiPackageDecode, StaysInsideWhatItIsGiven) {
  // Every shortened copy of a list, and every list whose bytes are each spoiled in turn, is read
  // without a byte outside the buffer (the sanitizers watch) and yields only what lies inside it.
  const auto list = KeyboardPackageList(2);
  // Every prefix from 0 to 155 bytes is decoded, and each package and layout it reports must end
  // within that prefix.
  for (size_t size = 0; size < list.size(); size++) {
    const std::vector<uint8_t> cut(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(size));
    for (const auto &package : sim::DecodePackageList(cut).packages) {
      EXPECT_LE(package.offset + package.length, size);
      for (const auto &layout : package.layouts) EXPECT_LE(layout.offset + layout.length, size);
    }
  }
  // Each byte in turn is set to 0x00, 0x7F and 0xFF, giving 468 lists whose reported packages must
  // all end within the buffer.
  for (size_t at = 0; at < list.size(); at++) {
    for (uint8_t value : {0x00, 0x7F, 0xFF}) {
      auto spoiled = list;
      spoiled[at] = value;
      for (const auto &package : sim::DecodePackageList(spoiled).packages) {
        EXPECT_LE(package.offset + package.length, spoiled.size()) << at;
      }
    }
  }
}

// ---- Console ------------------------------------------------------------------------------------

TEST_F(DxeFoundation, ConsoleOutputLandsOnTheScreenWithAttributesAndCursor) {
  // ConOut exists by default; DxeFoundationOptions.ConsolesMayBeAbsent shows it turned off.
  auto *out = dxe.SystemTable()->ConOut;
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->EnableCursor(out, FALSE), EFI_SUCCESS);
  EXPECT_EQ(out->SetAttribute(out, EFI_TEXT_ATTR(EFI_YELLOW, EFI_BLUE)), EFI_SUCCESS);
  EXPECT_EQ(out->ClearScreen(out), EFI_SUCCESS);
  EXPECT_EQ(out->OutputString(out, const_cast<CHAR16 *>(u"Hello\r\nWorld")), EFI_SUCCESS);
  EXPECT_EQ(dxe.ScreenLines(), (std::vector<std::string>{"Hello", "World"}));
  EXPECT_EQ(dxe.At(0, 1).attribute, EFI_TEXT_ATTR(EFI_YELLOW, EFI_BLUE));
  // ClearScreen fills the screen with the current attribute, so even the bottom-right cell of the
  // 80 by 25 screen is yellow on blue.
  EXPECT_EQ(dxe.At(79, 24).attribute, EFI_TEXT_ATTR(EFI_YELLOW, EFI_BLUE));  // cleared in that colour
  // After the line break and the five letters of World, the cursor sits at column 5 of row 1.
  EXPECT_EQ(out->Mode->CursorColumn, 5);
  EXPECT_EQ(out->Mode->CursorRow, 1);
  EXPECT_FALSE(out->Mode->CursorVisible);
  // Only the control calls are logged, not OutputString. The attribute appears as 0x1E: yellow
  // (0x0E) on blue (0x10).
  EXPECT_EQ(dxe.ConsoleCalls(),
            (std::vector<std::string>{"EnableCursor(FALSE)", "SetAttribute(0x1E)", "ClearScreen()"}));
  // 0x80 sets a bit outside the text attribute and is refused.
  EXPECT_EQ(out->SetAttribute(out, 0x80), EFI_UNSUPPORTED);
}

TEST_F(DxeFoundation, LongLinesWrapAndTheScreenScrolls) {
  auto *out = dxe.SystemTable()->ConOut;
  // Eighty-five characters on an 80-column row wrap once, leaving five on row 1.
  std::u16string line(85, u'x');
  out->OutputString(out, line.data());
  EXPECT_EQ(out->Mode->CursorRow, 1);
  EXPECT_EQ(out->Mode->CursorColumn, 5);
  // Thirty more lines exceed the 25 rows, so the screen scrolls and the cursor stays on the last
  // row, 24.
  for (int i = 0; i < 30; i++) out->OutputString(out, const_cast<CHAR16 *>(u"\r\nline"));
  EXPECT_EQ(out->Mode->CursorRow, 24);
  EXPECT_EQ(dxe.ScreenLines().back(), "line");
}

TEST_F(DxeFoundation, KeyScriptFeedsWaitForKeyAndReadKeyStroke) {
  auto *in = dxe.SystemTable()->ConIn;
  ASSERT_NE(in, nullptr);
  EFI_INPUT_KEY key{};
  // With no key queued, ReadKeyStroke fails at once; the idle key appears only through a wait.
  EXPECT_EQ(in->ReadKeyStroke(in, &key), EFI_NOT_READY);
  dxe.QueueKey({SCAN_ESC, 0});
  EFI_EVENT timer = nullptr;
  ASSERT_EQ(bs->CreateEvent(EVT_TIMER, TPL_CALLBACK, nullptr, nullptr, &timer), EFI_SUCCESS);
  // The timer is never set, so only the key event can be signalled, and WaitForEvent reports index
  // 1.
  EFI_EVENT events[2] = {timer, in->WaitForKey};
  UINTN index = 9;
  EXPECT_EQ(bs->WaitForEvent(2, events, &index), EFI_SUCCESS);
  EXPECT_EQ(index, 1u);
  EXPECT_EQ(in->ReadKeyStroke(in, &key), EFI_SUCCESS);
  EXPECT_EQ(key.ScanCode, SCAN_ESC);
  EXPECT_EQ(bs->CloseEvent(timer), EFI_SUCCESS);

  // With the script empty the simulated user presses the idle key (Enter).
  EXPECT_EQ(bs->WaitForEvent(1, &in->WaitForKey, &index), EFI_SUCCESS);
  EXPECT_EQ(in->ReadKeyStroke(in, &key), EFI_SUCCESS);
  EXPECT_EQ(key.UnicodeChar, CHAR_CARRIAGE_RETURN);
  // Both waits on the key event are counted: the scripted one and the idle one.
  EXPECT_EQ(dxe.KeyWaits(), 2u);
}

TEST(DxeFoundationOptions, WithoutAnIdleKeyAWaitFailsInsteadOfHanging) {
  sim::Machine machine;
  sim::DxeOptions options;
  // With idle_key reset, a wait on an empty script returns EFI_UNSUPPORTED instead of blocking.
  options.idle_key.reset();
  sim::DxeBoot dxe(machine, options);
  UINTN index = 0;
  EXPECT_EQ(dxe.BootServices()->WaitForEvent(1, &dxe.SystemTable()->ConIn->WaitForKey, &index), EFI_UNSUPPORTED);
}

TEST(DxeFoundationOptions, ConsolesMayBeAbsent) {
  sim::Machine machine;
  sim::DxeOptions options;
  options.con_in = options.con_out = false;
  sim::DxeBoot dxe(machine, options);
  EXPECT_EQ(dxe.SystemTable()->ConOut, nullptr);
  EXPECT_EQ(dxe.SystemTable()->ConIn, nullptr);
}

// ---- Images -------------------------------------------------------------------------------------

TEST_F(DxeFoundation, LoadImageSplitsThePathAndStartImageReturnsTheEntryStatus) {
  EFI_HANDLE seen = nullptr;
  EFI_SYSTEM_TABLE *table = nullptr;
  // The returned file is an image whose entry point calls this lambda, so StartImage returns the
  // lambda's status.
  auto file = dxe.FunctionImageFile([&](EFI_HANDLE handle, EFI_SYSTEM_TABLE *st) {
    seen = handle;
    table = st;
    return EFI_WARN_WRITE_FAILURE;
  });
  // The first 20 bytes of the volume's device path are copied, followed by the file node and an
  // end node. LoadImage splits this, so the loaded image records the volume as its device and only
  // App.efi as its file path.
  std::vector<uint8_t> path(reinterpret_cast<const uint8_t *>(dxe.HandleInterface(dxe.FirmwareVolume(), kDevicePath)),
                            reinterpret_cast<const uint8_t *>(dxe.HandleInterface(dxe.FirmwareVolume(), kDevicePath)) +
                                20);
  auto node = sim::FilePathNode(u"App.efi");
  path.insert(path.end(), node.begin(), node.end());
  for (uint8_t b : sim::EndNode()) path.push_back(b);

  EFI_HANDLE image = nullptr;
  ASSERT_EQ(bs->LoadImage(FALSE, dxe.FirmwareVolume(), reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(path.data()),
                          file.data(), file.size(), &image),
            EFI_SUCCESS);
  auto *loaded = static_cast<EFI_LOADED_IMAGE_PROTOCOL *>(dxe.HandleInterface(image, kLoadedImage));
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(loaded->DeviceHandle, dxe.FirmwareVolume());
  EXPECT_EQ(sim::DevicePathText(loaded->FilePath), "App.efi");
  // A warning status from the entry point comes back unchanged.
  EXPECT_EQ(bs->StartImage(image, nullptr, nullptr), EFI_WARN_WRITE_FAILURE);
  EXPECT_EQ(seen, image);
  EXPECT_EQ(table, dxe.SystemTable());
  // An image can be started only once.
  EXPECT_EQ(bs->StartImage(image, nullptr, nullptr), EFI_INVALID_PARAMETER);  // started already
}

TEST_F(DxeFoundation, ExitFromInsideAnImageEndsItsStartImage) {
  EFI_HANDLE handle = nullptr;
  // Calling Exit inside the entry point leaves it without reaching its return, and StartImage
  // returns the status given to Exit.
  ASSERT_EQ(dxe.LoadDriver("Exits",
                           [&](EFI_HANDLE self, EFI_SYSTEM_TABLE *st) {
                             st->BootServices->Exit(self, EFI_ACCESS_DENIED, 0, nullptr);
                             return EFI_SUCCESS;  // not reached
                           },
                           &handle),
            EFI_SUCCESS);
  EXPECT_EQ(dxe.StartImage(handle), EFI_ACCESS_DENIED);
  EXPECT_FALSE(dxe.IsHandle(handle));  // a failed image is unloaded
}

TEST_F(DxeFoundation, LoadImageRefusesWhatIsNoImage) {
  uint8_t junk[32] = {'M', 'Z'};
  EFI_HANDLE image = nullptr;
  EXPECT_EQ(bs->LoadImage(FALSE, dxe.FirmwareVolume(), nullptr, junk, sizeof junk, &image), EFI_LOAD_ERROR);
  auto missing = sim::DxeBoot::HostImageFile("NoSuchImage");
  EXPECT_EQ(bs->LoadImage(FALSE, dxe.FirmwareVolume(), nullptr, missing.data(), missing.size(), &image),
            EFI_LOAD_ERROR);
  // With neither a buffer nor a path, the status is EFI_NOT_FOUND rather than EFI_LOAD_ERROR.
  EXPECT_EQ(bs->LoadImage(FALSE, dxe.FirmwareVolume(), nullptr, nullptr, 0, &image), EFI_NOT_FOUND);
}

// ---- Driver dispatch ---------------------------------------------------------------------------

TEST_F(DxeFoundation, DispatcherRecordsWhatEachDriverDid) {
  const EFI_GUID kInstalled = kProtoB;
  EFI_HANDLE installed = nullptr;
  EFI_HANDLE nested = nullptr;
  // NoSuchImage has no host file and no entry point, so it fails to load and never starts.
  // Installs creates a handle and loads a second image. Fails returns an error from its entry
  // point.
  dxe.Dispatch(std::vector<sim::DxeBoot::DriverFile>{
      {"NoSuchImage", nullptr},
      {"Installs",
       [&](EFI_HANDLE self, EFI_SYSTEM_TABLE *st) {
         // A protocol on a new handle, and a second image loaded as the SMM base loads a driver's copy.
         EXPECT_EQ(st->BootServices->InstallProtocolInterface(&installed, &kInstalled, EFI_NATIVE_INTERFACE, nullptr),
                   EFI_SUCCESS);
         auto copy = dxe.FunctionImageFile([](EFI_HANDLE, EFI_SYSTEM_TABLE *) { return EFI_SUCCESS; });
         EXPECT_EQ(st->BootServices->LoadImage(FALSE, self, nullptr, copy.data(), copy.size(), &nested), EFI_SUCCESS);
         return EFI_SUCCESS;
       }},
      {"Fails", [](EFI_HANDLE, EFI_SYSTEM_TABLE *) { return EFI_DEVICE_ERROR; }},
  });
  const auto &d = dxe.Dispatched();
  ASSERT_EQ(d.size(), 3u);

  EXPECT_EQ(d[0].name, "NoSuchImage");
  EXPECT_EQ(d[0].load_status, EFI_LOAD_ERROR);
  EXPECT_FALSE(d[0].entry_status.has_value());

  EXPECT_EQ(d[1].name, "Installs");
  EXPECT_EQ(d[1].load_status, EFI_SUCCESS);
  EXPECT_EQ(d[1].entry_status, EFI_SUCCESS);
  EXPECT_TRUE(dxe.IsHandle(d[1].image));
  // Handles created while a driver runs are recorded in creation order: the protocol handle first,
  // then the nested image.
  EXPECT_EQ(d[1].new_handles, (std::vector<EFI_HANDLE>{installed, nested}));
  // Only the nested LoadImage counts as an image load; the protocol handle does not.
  EXPECT_EQ(d[1].images_loaded, std::vector<EFI_HANDLE>{nested});
  EXPECT_FALSE(d[1].reset);

  EXPECT_EQ(d[2].entry_status, EFI_DEVICE_ERROR);
  // Returning an error from the entry point unloads the image, as Exit with an error does above;
  // this driver created no handles.
  EXPECT_FALSE(dxe.IsHandle(d[2].image));  // unloaded
  EXPECT_TRUE(d[2].new_handles.empty());
}

TEST_F(DxeFoundation, DriverThatResetsTheMachineEndsTheDispatch) {
  bool second_ran = false;
  const std::vector<sim::DxeBoot::DriverFile> drivers = {
      {"Resets",
       [](EFI_HANDLE, EFI_SYSTEM_TABLE *st) {
         st->RuntimeServices->ResetSystem(EfiResetCold, EFI_SUCCESS, 0, nullptr);
         return EFI_SUCCESS;  // not reached
       }},
      {"After",
       [&](EFI_HANDLE, EFI_SYSTEM_TABLE *) {
         second_ran = true;
         return EFI_SUCCESS;
       }},
  };
  // The MachineReset thrown by ResetSystem passes out of Dispatch, so no driver after Resets runs.
  EXPECT_THROW(dxe.Dispatch(drivers), sim::MachineReset);
  EXPECT_FALSE(second_ran);
  ASSERT_EQ(dxe.Dispatched().size(), 1u);
  EXPECT_EQ(dxe.Dispatched()[0].name, "Resets");
  EXPECT_TRUE(dxe.Dispatched()[0].reset);
  // The record marks the reset and holds no entry status, because the entry point never returned.
  EXPECT_FALSE(dxe.Dispatched()[0].entry_status.has_value());
}

}  // namespace
