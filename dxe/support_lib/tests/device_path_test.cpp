// Device-path size, duplicate, append and compare, including malformed paths and failed pool.
#include <gtest/gtest.h>

#include <initializer_list>
#include <optional>
#include <vector>

#include "library_fixture.h"

namespace {

using Bytes = std::vector<UINT8>;

Bytes Pci(UINT8 device, UINT8 function) { return {HARDWARE_DEVICE_PATH, HW_PCI_DP, 6, 0, function, device}; }
Bytes Acpi(UINT32 uid) { return {ACPI_DEVICE_PATH, ACPI_DP, 12, 0, 0xD0, 0x41, 0x03, 0x0A, (UINT8)uid, 0, 0, 0}; }
Bytes File(const char16_t *name) {
  size_t chars = std::char_traits<char16_t>::length(name) + 1;
  size_t length = 4 + chars * 2;
  Bytes node = {MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, (UINT8)length, (UINT8)(length >> 8)};
  for (size_t i = 0; i < chars; i++) {
    node.push_back((UINT8)name[i]);
    node.push_back((UINT8)(name[i] >> 8));
  }
  return node;
}
Bytes End() { return {0x7F, 0xFF, 4, 0}; }
Bytes EndAlt() { return {0xFF, 0xFF, 4, 0}; }         // the older end type
Bytes EndInstance() { return {0x7F, 0x01, 4, 0}; }    // ends an instance, not the path
Bytes TypeZero() { return {0x00, 0x01, 6, 0, 9, 9}; } // stops the walk
Bytes LengthZero() { return {0x01, 0x01, 0, 0}; }     // stops the walk
Bytes Short() { return {0x01, 0x01, 2, 0}; }          // shorter than a node header

Bytes Path(std::initializer_list<Bytes> nodes) {
  Bytes path;
  for (const Bytes &n : nodes) path.insert(path.end(), n.begin(), n.end());
  return path;
}

const EFI_DEVICE_PATH_PROTOCOL *Dp(const Bytes &bytes) { return (const EFI_DEVICE_PATH_PROTOCOL *)bytes.data(); }

// ---------------------------------------------------------------------------------------------

struct SizeCase {
  const char *name;
  Bytes path;
  UINTN size;
};

void PrintTo(const SizeCase &c, std::ostream *os) { *os << c.name; }

const SizeCase kSizeCases[] = {
    {"lone end node", End(), 4},
    {"older end type", EndAlt(), 4},
    {"pci, acpi", Path({Acpi(0), Pci(2, 0), End()}), 22},
    {"two instances up to the final end", Path({Acpi(0), Pci(1, 0), EndInstance(), Acpi(1), Pci(3, 0), End()}), 44},
    {"end node length is not read", Path({Pci(1, 0), {0x7F, 0xFF, 0x40, 0}}), 10},
    {"type 0 first", Path({TypeZero(), End()}), 0},
    {"length 0 first", Path({LengthZero(), End()}), 0},
    {"type 0 after a node: no end node counted", Path({Pci(1, 0), TypeZero(), End()}), 6},
    {"length 0 after two nodes", Path({Acpi(0), Pci(1, 0), LengthZero()}), 18},
};

class DevicePathSizeTable : public ::testing::TestWithParam<SizeCase> {};

TEST_P(DevicePathSizeTable, Size) {
  const SizeCase &c = GetParam();
  EXPECT_EQ(DevicePathSize(Dp(c.path)), c.size);
}

INSTANTIATE_TEST_SUITE_P(Paths, DevicePathSizeTable, ::testing::ValuesIn(kSizeCases));

TEST(DevicePathSize, NullIsZero) { EXPECT_EQ(DevicePathSize(nullptr), 0u); }

// ---------------------------------------------------------------------------------------------
// Building operations: one table over DuplicateDevicePath, AppendDevicePathNode and
// AppendDevicePath. A missing input is NULL. The result must be a new pool buffer holding exactly
// the expected bytes; the fixture checks that the test freed it and nothing else.

enum class Op { Duplicate, AppendNode, Append };

struct BuildCase {
  const char *name;
  Op op;
  std::optional<Bytes> first;
  std::optional<Bytes> second;
  std::optional<Bytes> expected;  // nullopt: NULL
};

void PrintTo(const BuildCase &c, std::ostream *os) { *os << c.name; }

const BuildCase kBuildCases[] = {
    // DuplicateDevicePath.
    {"dup null", Op::Duplicate, {}, {}, {}},
    {"dup end", Op::Duplicate, End(), {}, End()},
    {"dup path", Op::Duplicate, Path({Acpi(0), Pci(2, 0), End()}), {}, Path({Acpi(0), Pci(2, 0), End()})},
    {"dup keeps the older end type", Op::Duplicate, Path({Pci(2, 0), EndAlt()}), {}, Path({Pci(2, 0), EndAlt()})},
    {"dup two instances", Op::Duplicate, Path({Pci(1, 0), EndInstance(), Pci(2, 0), End()}), {},
     Path({Pci(1, 0), EndInstance(), Pci(2, 0), End()})},
    {"dup malformed first node: empty path", Op::Duplicate, Path({TypeZero(), End()}), {}, End()},
    {"dup cut at a length-0 node, end added", Op::Duplicate, Path({Pci(1, 0), LengthZero()}), {},
     Path({Pci(1, 0), End()})},
    {"dup cut at a short node, end added", Op::Duplicate, Path({Pci(1, 0), Short(), End()}), {},
     Path({Pci(1, 0), End()})},
    // AppendDevicePathNode.
    {"node null null", Op::AppendNode, {}, {}, End()},
    {"node null path", Op::AppendNode, {}, Pci(4, 1), Path({Pci(4, 1), End()})},
    {"node path null", Op::AppendNode, Path({Acpi(0), End()}), {}, Path({Acpi(0), End()})},
    {"node appended", Op::AppendNode, Path({Acpi(0), Pci(1, 0), End()}), File(u"\\EFI\\a.efi"),
     Path({Acpi(0), Pci(1, 0), File(u"\\EFI\\a.efi"), End()})},
    {"node to a lone end", Op::AppendNode, End(), Pci(4, 1), Path({Pci(4, 1), End()})},
    {"only the first node is taken", Op::AppendNode, Path({Acpi(0), End()}), Path({Pci(4, 1), Pci(5, 2), End()}),
     Path({Acpi(0), Pci(4, 1), End()})},
    {"node after the older end type", Op::AppendNode, Path({Acpi(0), EndAlt()}), Pci(4, 1),
     Path({Acpi(0), Pci(4, 1), End()})},
    {"node to a malformed path", Op::AppendNode, Path({TypeZero(), End()}), Pci(4, 1), Path({Pci(4, 1), End()})},
    {"node to a path cut by a length-0 node", Op::AppendNode, Path({Acpi(0), LengthZero(), Pci(9, 9), End()}),
     Pci(4, 1), Path({Acpi(0), Pci(4, 1), End()})},
    {"short node adds nothing", Op::AppendNode, Path({Acpi(0), End()}), Short(), Path({Acpi(0), End()})},
    {"length-0 node adds nothing", Op::AppendNode, Path({Acpi(0), End()}), LengthZero(), Path({Acpi(0), End()})},
    // AppendDevicePath.
    {"append null null", Op::Append, {}, {}, End()},
    {"append null second", Op::Append, {}, Path({Pci(1, 0), End()}), Path({Pci(1, 0), End()})},
    {"append first null", Op::Append, Path({Acpi(0), End()}), {}, Path({Acpi(0), End()})},
    {"append", Op::Append, Path({Acpi(0), Pci(1, 0), End()}), Path({File(u"\\x"), End()}),
     Path({Acpi(0), Pci(1, 0), File(u"\\x"), End()})},
    {"second copied with its own end node", Op::Append, Path({Acpi(0), End()}), Path({Pci(1, 0), EndAlt()}),
     Path({Acpi(0), Pci(1, 0), EndAlt()})},
    {"second with two instances", Op::Append, Path({Acpi(0), End()}),
     Path({Pci(1, 0), EndInstance(), Pci(2, 0), End()}), Path({Acpi(0), Pci(1, 0), EndInstance(), Pci(2, 0), End()})},
    {"first with two instances", Op::Append, Path({Pci(1, 0), EndInstance(), Pci(2, 0), End()}),
     Path({Acpi(1), End()}), Path({Pci(1, 0), EndInstance(), Pci(2, 0), Acpi(1), End()})},
    {"end plus end", Op::Append, End(), End(), End()},
    {"malformed first is empty", Op::Append, Path({LengthZero(), Acpi(7), End()}), Path({Pci(1, 0), End()}),
     Path({Pci(1, 0), End()})},
    {"malformed second gets an end node", Op::Append, Path({Acpi(0), End()}), Path({Pci(1, 0), TypeZero(), End()}),
     Path({Acpi(0), Pci(1, 0), End()})},
    {"both malformed at the first node", Op::Append, Path({TypeZero(), End()}), Path({LengthZero(), End()}), End()},
    {"malformed second alone", Op::Append, {}, Path({Short(), End()}), End()},
};

class DevicePathBuild : public LibraryFixture, public ::testing::WithParamInterface<BuildCase> {
 protected:
  EFI_DEVICE_PATH_PROTOCOL *Run(const BuildCase &c) {
    const EFI_DEVICE_PATH_PROTOCOL *first = c.first ? Dp(*c.first) : nullptr;
    const EFI_DEVICE_PATH_PROTOCOL *second = c.second ? Dp(*c.second) : nullptr;
    switch (c.op) {
      case Op::Duplicate:
        return DuplicateDevicePath(first);
      case Op::AppendNode:
        return AppendDevicePathNode(first, second);
      case Op::Append:
        return AppendDevicePath(first, second);
    }
    return nullptr;
  }
};

TEST_P(DevicePathBuild, NewPoolPathWithExactlyTheseBytes) {
  const BuildCase &c = GetParam();
  const std::optional<Bytes> first_before = c.first;
  const std::optional<Bytes> second_before = c.second;
  EFI_DEVICE_PATH_PROTOCOL *result = Run(c);
  if (!c.expected) {
    EXPECT_EQ(result, nullptr);
    return;
  }
  ASSERT_NE(result, nullptr);
  ASSERT_TRUE(IsLive(result)) << "the result is a pool buffer";
  ASSERT_EQ(SizeOf(result), c.expected->size());
  EXPECT_EQ(Bytes((UINT8 *)result, (UINT8 *)result + c.expected->size()), *c.expected);
  EXPECT_EQ(DevicePathSize(result), c.expected->size()) << "the result is a well-formed path";
  EXPECT_EQ(c.first, first_before);
  EXPECT_EQ(c.second, second_before);
  Free(result);
}

TEST_P(DevicePathBuild, FailedAllocationGivesNullAndLeaksNothing) {
  const BuildCase &c = GetParam();
  if (!c.expected) GTEST_SKIP() << "builds nothing";
  FailAllocations();
  EXPECT_EQ(Run(c), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Cases, DevicePathBuild, ::testing::ValuesIn(kBuildCases));

// ---------------------------------------------------------------------------------------------

TEST(CompareDevicePath, EqualPathsInDifferentBuffers) {
  Bytes a = Path({Acpi(0), Pci(2, 0), End()});
  Bytes b = a;
  EXPECT_EQ(CompareDevicePath(Dp(a), Dp(b)), 0);
  EXPECT_EQ(CompareDevicePath(Dp(a), Dp(a)), 0);
}

TEST(CompareDevicePath, NullsAndSizes) {
  Bytes a = Path({Acpi(0), Pci(2, 0), End()});
  Bytes shorter = Path({Acpi(0), End()});
  EXPECT_EQ(CompareDevicePath(nullptr, nullptr), 0);
  EXPECT_EQ(CompareDevicePath(nullptr, Dp(a)), -1);
  EXPECT_EQ(CompareDevicePath(Dp(a), nullptr), -1);
  EXPECT_EQ(CompareDevicePath(Dp(a), Dp(shorter)), -1);
  EXPECT_EQ(CompareDevicePath(Dp(shorter), Dp(a)), -1);
}

TEST(CompareDevicePath, SameSizeGivesTheSignedByteDifference) {
  Bytes a = Path({Acpi(0), Pci(2, 0), End()});
  Bytes b = Path({Acpi(0), Pci(3, 0), End()});
  EXPECT_EQ(CompareDevicePath(Dp(a), Dp(b)), -1);
  EXPECT_EQ(CompareDevicePath(Dp(b), Dp(a)), 1);
  Bytes high = Path({Pci(0x80, 0), End()});
  Bytes low = Path({Pci(0x01, 0), End()});
  EXPECT_EQ(CompareDevicePath(Dp(high), Dp(low)), -129);
}

TEST(CompareDevicePath, EndNodeVariantsCompareAsBytes) {
  Bytes a = Path({Pci(1, 0), End()});
  Bytes b = Path({Pci(1, 0), EndAlt()});
  EXPECT_NE(CompareDevicePath(Dp(a), Dp(b)), 0);
}

TEST(EndDevicePath, IsTheStandardEndNode) {
  EXPECT_EQ(Bytes((const UINT8 *)&EndDevicePath, (const UINT8 *)&EndDevicePath + 4), End());
}

}  // namespace
