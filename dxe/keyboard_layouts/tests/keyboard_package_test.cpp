// The keyboard-layout package list, byte for byte at its fixed offsets and parsed back, for the
// firmware's one-layout selection, for the whole catalogue and for an empty selection.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "dxe_support_lib.h"
#include "keyboard_layouts.h"
#include "sim/foundation/dxe/dxe_foundation.h"

namespace {

uint32_t Le(const std::vector<uint8_t> &b, size_t at, int bytes) {
  uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; i--) v = (v << 8) | b.at(at + i);
  return v;
}

// Builds with the boot services of a simulated foundation (the builder copies with CopyMem).
std::vector<uint8_t> Build(const KEYBOARD_LAYOUT_SELECTION &selection) {
  sim::Machine machine;
  sim::DxeBoot boot(machine);
  gBS = boot.BootServices();
  const size_t size = KeyboardPackageListSize(&selection);
  // Poison beyond the list to catch writes past its end; the builder gets a zero-filled list.
  std::vector<uint8_t> buffer(size + 16, 0xA5);
  std::memset(buffer.data(), 0, size);
  WriteKeyboardPackageList(&selection, buffer.data(), size);
  gBS = nullptr;
  for (size_t i = size; i < buffer.size(); i++) EXPECT_EQ(buffer[i], 0xA5) << "write past the end at " << i;
  buffer.resize(size);
  return buffer;
}

size_t NameChars(const KEYBOARD_LAYOUT_DEFINITION &layout) { return std::u16string(layout.Name).size(); }

const uint8_t kPackageListGuidBytes[16] = {0x4A, 0xF5, 0x14, 0x32, 0xF9, 0x45, 0xC1, 0x46,
                                           0xA9, 0x98, 0x7F, 0x91, 0x3F, 0x3A, 0x18, 0xB9};

// Parses a package list back and checks every rule of its layout against the layouts it should
// hold, in order.
void ExpectPackageList(const std::vector<uint8_t> &list, const std::vector<const KEYBOARD_LAYOUT_DEFINITION *> &layouts) {
  size_t expected_size = 30;
  for (const auto *l : layouts) expected_size += 2 * NameChars(*l) + l->DescriptorBytes + 43;
  ASSERT_EQ(list.size(), expected_size);

  EXPECT_EQ(0, std::memcmp(list.data(), kPackageListGuidBytes, 16));
  EXPECT_EQ(Le(list, 16, 4), list.size()) << "PackageLength";
  EXPECT_EQ(Le(list, 20, 3), list.size() - 24) << "keyboard package Length";
  EXPECT_EQ(list[23], EFI_HII_PACKAGE_KEYBOARD_LAYOUT);
  EXPECT_EQ(Le(list, 24, 2), layouts.size()) << "LayoutCount";

  size_t at = 26;
  for (size_t n = 0; n < layouts.size(); n++) {
    const KEYBOARD_LAYOUT_DEFINITION &l = *layouts[n];
    SCOPED_TRACE("layout " + std::to_string(n));
    const size_t d = l.DescriptorBytes, chars = NameChars(l);
    const size_t length = Le(list, at, 2);
    ASSERT_EQ(length, 2 * chars + d + 43) << "LayoutLength";
    ASSERT_LE(at + length, list.size() - 4);
    EXPECT_EQ(0, std::memcmp(&list[at + 2], &l.Guid, 16));
    const size_t string_offset = Le(list, at + 18, 4);
    EXPECT_EQ(string_offset, d + 31) << "8 bytes past the descriptors";
    EXPECT_EQ(list[at + 22], d / 16) << "DescriptorCount";
    EXPECT_EQ(0, std::memcmp(&list[at + 23], l.Descriptors, d)) << "descriptors copied as stored";
    for (size_t i = 0; i < 8; i++) EXPECT_EQ(list[at + 23 + d + i], 0) << "reserved after descriptors";
    EXPECT_EQ(Le(list, at + string_offset, 2), 1u) << "DescriptionCount";
    std::u16string name;
    size_t s = at + string_offset + 2;
    while (Le(list, s, 2) != 0) {
      name.push_back(static_cast<char16_t>(Le(list, s, 2)));
      s += 2;
    }
    EXPECT_EQ(name, std::u16string(l.Name));
    s += 2;  // the NUL
    EXPECT_EQ(s, at + 2 * chars + d + 35);
    for (size_t i = 0; i < 8; i++) EXPECT_EQ(list[s + i], 0) << "reserved after the string";
    EXPECT_EQ(s + 8, at + length) << "LayoutLength ends 8 bytes past the NUL";
    at += length;
  }
  EXPECT_EQ(at, list.size() - 4);
  EXPECT_EQ(Le(list, list.size() - 4, 3), 4u) << "end package Length";
  EXPECT_EQ(list.back(), EFI_HII_PACKAGE_END);
}

TEST(KeyboardPackageList, FirmwareSelectionHoldsUsEnglishByteForByte) {
  const std::vector<uint8_t> list = Build(SelectedKeyboardLayouts);
  // US English: 16-character name, 105 descriptors (1680 bytes): LayoutLength 1755, list 1785.
  ASSERT_EQ(list.size(), 1785u);
  const uint8_t header[] = {0x4A, 0xF5, 0x14, 0x32, 0xF9, 0x45, 0xC1, 0x46, 0xA9, 0x98, 0x7F, 0x91, 0x3F,
                            0x3A, 0x18, 0xB9,                    // PackageListGuid
                            0xF9, 0x06, 0x00, 0x00,              // PackageLength 1785
                            0xE1, 0x06, 0x00, 0x09,              // package Length 1761, Type 9
                            0x01, 0x00,                          // LayoutCount 1
                            0xDB, 0x06,                          // LayoutLength 1755
                            0x65, 0x00, 0x3E, 0x3B, 0x98, 0x33, 0xFA, 0x45, 0xB2, 0xEC, 0xF0, 0xA1, 0x97,
                            0x23, 0x9E, 0x09,                    // layout Guid
                            0xAF, 0x06, 0x00, 0x00,              // LayoutDescriptorStringOffset 1711
                            0x69};                               // DescriptorCount 105
  EXPECT_EQ(0, std::memcmp(list.data(), header, sizeof header));
  // First descriptor (Esc) at 49, the last (keypad period) ends at 1729.
  const uint8_t esc[16] = {EfiKeyEsc, 0, 0, 0};
  EXPECT_EQ(0, std::memcmp(&list[49], esc, 16));
  const uint8_t period[16] = {EfiKeyPeriod, 0, 0, 0, '.', 0, 0, 0, 0, 0, 0, 0, EFI_DELETE_MODIFIER, 0, 4, 0};
  EXPECT_EQ(0, std::memcmp(&list[1729 - 16], period, 16));
  EXPECT_EQ(std::vector<uint8_t>(list.begin() + 1729, list.begin() + 1737), std::vector<uint8_t>(8, 0));
  EXPECT_EQ(Le(list, 1737, 2), 1u);
  const char *name = "en-US US English";
  for (size_t i = 0; i <= 16; i++) {
    EXPECT_EQ(list[1739 + 2 * i], i < 16 ? name[i] : 0);
    EXPECT_EQ(list[1740 + 2 * i], 0);
  }
  EXPECT_EQ(std::vector<uint8_t>(list.begin() + 1773, list.begin() + 1781), std::vector<uint8_t>(8, 0));
  const uint8_t end[] = {0x04, 0x00, 0x00, 0xDF};
  EXPECT_EQ(0, std::memcmp(&list[1781], end, 4));
  ExpectPackageList(list, {&KeyboardLayoutCatalogue[0]});
}

TEST(KeyboardPackageList, WholeCatalogueInListOrder) {
  std::vector<const KEYBOARD_LAYOUT_DEFINITION *> all;
  for (const auto &l : KeyboardLayoutCatalogue) all.push_back(&l);
  // Reverse order, so that the list order (not the catalogue order) is what is checked.
  std::vector<const KEYBOARD_LAYOUT_DEFINITION *> reversed(all.rbegin(), all.rend());
  const KEYBOARD_LAYOUT_SELECTION selection = {reversed.data(), static_cast<UINT16>(reversed.size())};
  const std::vector<uint8_t> list = Build(selection);
  size_t total = 30;
  for (const auto *l : all) total += 2 * NameChars(*l) + l->DescriptorBytes + 43;
  EXPECT_EQ(list.size(), total);
  EXPECT_EQ(Le(list, 24, 2), 14u);
  ExpectPackageList(list, reversed);
}

TEST(KeyboardPackageList, EmptySelectionIsThirtyBytes) {
  const KEYBOARD_LAYOUT_SELECTION selection = {nullptr, 0};
  const std::vector<uint8_t> list = Build(selection);
  const uint8_t expected[30] = {0x4A, 0xF5, 0x14, 0x32, 0xF9, 0x45, 0xC1, 0x46, 0xA9, 0x98, 0x7F, 0x91, 0x3F, 0x3A, 0x18,
                                0xB9, 30,   0,    0,    0,    6,    0,    0,    0x09, 0,    0,    4,    0,    0,    0xDF};
  ASSERT_EQ(list.size(), 30u);
  EXPECT_EQ(0, std::memcmp(list.data(), expected, 30));
}

TEST(KeyboardPackageList, DefinitionWithoutDescriptorsEndsTheSelection) {
  const KEYBOARD_LAYOUT_DEFINITION hole = {nullptr, 0, u"xx-XX Hole", {}};
  const KEYBOARD_LAYOUT_DEFINITION *layouts[] = {&KeyboardLayoutCatalogue[2], &hole, &KeyboardLayoutCatalogue[0]};
  const KEYBOARD_LAYOUT_SELECTION selection = {layouts, 3};
  const std::vector<uint8_t> list = Build(selection);
  ExpectPackageList(list, {&KeyboardLayoutCatalogue[2]});
}

}  // namespace
