// The keyboard-layout catalogue: names, GUIDs and sizes of the 14 layouts, the US English layout key
// by key against its rules, the non-spacing (dead key) form of the others, and every layout's
// printing keys against the X keyboard configuration database as an independent reference.
#include <gtest/gtest.h>

#include "sim/foundation/dxe/dxe_foundation.h"

#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "keyboard_layouts.h"
#include "xkb_reference.h"

namespace {

std::vector<EFI_KEY_DESCRIPTOR> Descriptors(const KEYBOARD_LAYOUT_DEFINITION &layout) {
  return {layout.Descriptors, layout.Descriptors + layout.DescriptorBytes / sizeof(EFI_KEY_DESCRIPTOR)};
}

std::u16string Name(const KEYBOARD_LAYOUT_DEFINITION &layout) { return layout.Name; }

using sim::Utf8;

std::string Show(char16_t c) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(c));
  return c >= 0x20 ? Utf8(std::u16string(1, c)) + " (" + buf + ")" : buf;
}

// ---- Names, GUIDs, sizes ---------------------------------------------------------------------------

struct CatalogueRow {
  const char16_t *name;
  EFI_GUID guid;
  size_t descriptors;
};

const CatalogueRow kCatalogue[] = {
    {u"en-US US English", {0x3B3E0065, 0x3398, 0x45FA, {0xB2, 0xEC, 0xF0, 0xA1, 0x97, 0x23, 0x9E, 0x09}}, 105},
    {u"en-US Spanish", {0xACFB6326, 0x653B, 0x4B1B, {0x89, 0xA1, 0x35, 0xE7, 0xCA, 0x43, 0xBC, 0x36}}, 135},
    {u"en-US French", {0xC1FFBDF7, 0xCF57, 0x47CF, {0xAD, 0x5F, 0x58, 0xD9, 0xBA, 0x26, 0xF5, 0xCA}}, 127},
    {u"en-US Brazilian", {0xE7CBD77D, 0xB7AA, 0x446D, {0xA2, 0x2C, 0xC7, 0xD9, 0xAB, 0x75, 0xB8, 0xCA}}, 136},
    {u"en-US Dutch", {0xF1C6DA4B, 0x3AB6, 0x42F0, {0xA9, 0x65, 0xA3, 0x1B, 0x1E, 0x0B, 0x43, 0xED}}, 137},
    {u"en-US German", {0xA9AD71E9, 0x1EBB, 0x4FE9, {0xAC, 0x2C, 0xC6, 0xA6, 0xE4, 0xD9, 0xF6, 0x9E}}, 124},
    {u"en-US Italian", {0x1ECFA48E, 0x18CB, 0x4034, {0x8C, 0xCD, 0x63, 0x78, 0x78, 0x1B, 0xC0, 0xD5}}, 105},
    {u"en-US Swedish", {0x71944AA3, 0xB8A5, 0x4240, {0x8F, 0x0D, 0x43, 0x49, 0xCA, 0x02, 0xB8, 0x34}}, 135},
    {u"en-US Danish", {0xD3F5E5FF, 0x4D06, 0x4202, {0x94, 0xF6, 0x5E, 0x70, 0x9B, 0xDA, 0x9B, 0x17}}, 135},
    {u"en-US Finnish", {0x85D59840, 0xCD5D, 0x4D58, {0x80, 0x99, 0x3C, 0xD1, 0xB5, 0x1C, 0xAC, 0x01}}, 135},
    {u"en-US Norwegian", {0xCC7B4BD3, 0x6BD0, 0x4902, {0xA7, 0x87, 0xDD, 0x71, 0xC8, 0x5F, 0x6A, 0x4F}}, 135},
    {u"ja-JP Japanese", {0xECD17560, 0x7F6E, 0x4277, {0xA0, 0x1A, 0x1B, 0x4C, 0xFF, 0xDB, 0xA0, 0x40}}, 106},
    {u"ko-KR Korean", {0xA351D072, 0xEBE4, 0x497E, {0xB8, 0x73, 0xD4, 0x8E, 0x83, 0xE4, 0x47, 0x51}}, 105},
    {u"zh-tw Chinese", {0x5EB6F32C, 0xBA5F, 0x4A5B, {0x98, 0x0D, 0x80, 0xC4, 0x77, 0x2D, 0xA9, 0x33}}, 105},
};

TEST(KeyboardCatalogue, NamesGuidsAndSizesAreAsTabled) {
  for (size_t i = 0; i < KEYBOARD_LAYOUT_CATALOGUE_SIZE; i++) {
    SCOPED_TRACE(Utf8(kCatalogue[i].name));
    const KEYBOARD_LAYOUT_DEFINITION &layout = KeyboardLayoutCatalogue[i];
    EXPECT_EQ(Name(layout), kCatalogue[i].name);
    EXPECT_TRUE(GuidEqual(&layout.Guid, &kCatalogue[i].guid));
    EXPECT_EQ(layout.DescriptorBytes, 16 * kCatalogue[i].descriptors);
    ASSERT_NE(layout.Descriptors, nullptr);
  }
}

TEST(KeyboardCatalogue, SelectionIsUsEnglishAlone) {
  ASSERT_EQ(SelectedKeyboardLayouts.Count, 1);
  EXPECT_EQ(SelectedKeyboardLayouts.Layouts[0], &KeyboardLayoutCatalogue[0]);
}

// ---- US English, key by key -------------------------------------------------------------------------

struct Expected {
  EFI_KEY key;
  char16_t unicode, shifted, altgr;
  uint16_t modifier, attribute;
};

// The key order and contents written out from the layout's rules, independently of the catalogue's
// own construction.
std::vector<Expected> UsEnglishExpected() {
  std::vector<Expected> e;
  auto key = [&](EFI_KEY k, uint16_t modifier, char16_t u = 0, char16_t s = 0, uint16_t attribute = 0) {
    e.push_back({k, u, s, 0, modifier, attribute});
  };
  // Printing keys of rows E-B: letters are affected by shift and caps lock, the rest by shift only.
  auto printing = [&](EFI_KEY k, char16_t u, char16_t s) {
    const bool letter = u >= u'a' && u <= u'z';
    e.push_back({k, u, s, 0, 0, static_cast<uint16_t>(letter ? 3 : 1)});
  };
  key(EfiKeyEsc, 0);
  const EFI_KEY functionKeys[] = {EfiKeyF1, EfiKeyF2, EfiKeyF3, EfiKeyF4,  EfiKeyF5,  EfiKeyF6,
                                  EfiKeyF7, EfiKeyF8, EfiKeyF9, EfiKeyF10, EfiKeyF11, EfiKeyF12};
  for (int i = 0; i < 12; i++) key(functionKeys[i], static_cast<uint16_t>(EFI_FUNCTION_KEY_ONE_MODIFIER + i));
  key(EfiKeyPrint, EFI_PRINT_MODIFIER);
  key(EfiKeySLck, EFI_SCROLL_LOCK_MODIFIER);
  key(EfiKeyPause, EFI_PAUSE_MODIFIER);
  const EFI_KEY rowE[] = {EfiKeyE0, EfiKeyE1, EfiKeyE2, EfiKeyE3,  EfiKeyE4,  EfiKeyE5, EfiKeyE6,
                          EfiKeyE7, EfiKeyE8, EfiKeyE9, EfiKeyE10, EfiKeyE11, EfiKeyE12};
  const char16_t *eUnshifted = u"`1234567890-=", *eShifted = u"~!@#$%^&*()_+";
  for (int i = 0; i < 13; i++) printing(rowE[i], eUnshifted[i], eShifted[i]);
  e[16 + 6].altgr = 0x001E;   // E6
  e[16 + 11].altgr = 0x001F;  // E11
  key(EfiKeyBackSpace, 0, 0x0008);
  key(EfiKeyIns, EFI_INSERT_MODIFIER);
  key(EfiKeyHome, EFI_HOME_MODIFIER);
  key(EfiKeyPgUp, EFI_PAGE_UP_MODIFIER);
  key(EfiKeyNLck, EFI_NUM_LOCK_MODIFIER);
  key(EfiKeySlash, 0, u'/', u'/');
  key(EfiKeyAsterisk, 0, u'*', u'*');
  key(EfiKeyMinus, 0, u'-', u'-');
  key(EfiKeyTab, 0, 0x0009);
  const EFI_KEY rowD[] = {EfiKeyD1, EfiKeyD2, EfiKeyD3,  EfiKeyD4,  EfiKeyD5,  EfiKeyD6, EfiKeyD7,
                          EfiKeyD8, EfiKeyD9, EfiKeyD10, EfiKeyD11, EfiKeyD12, EfiKeyD13};
  const char16_t *dUnshifted = u"qwertyuiop[]\\", *dShifted = u"QWERTYUIOP{}|";
  for (int i = 0; i < 13; i++) printing(rowD[i], dUnshifted[i], dShifted[i]);
  key(EfiKeyDel, EFI_DELETE_MODIFIER);
  key(EfiKeyEnd, EFI_END_MODIFIER);
  key(EfiKeyPgDn, EFI_PAGE_DOWN_MODIFIER);
  key(EfiKeySeven, EFI_HOME_MODIFIER, u'7', 0, 4);
  key(EfiKeyEight, EFI_UP_ARROW_MODIFIER, u'8', 0, 4);
  key(EfiKeyNine, EFI_PAGE_UP_MODIFIER, u'9', 0, 4);
  key(EfiKeyCapsLock, EFI_CAPS_LOCK_MODIFIER);
  const EFI_KEY rowC[] = {EfiKeyC1, EfiKeyC2, EfiKeyC3, EfiKeyC4, EfiKeyC5, EfiKeyC6,
                          EfiKeyC7, EfiKeyC8, EfiKeyC9, EfiKeyC10, EfiKeyC11};
  const char16_t *cUnshifted = u"asdfghjkl;'", *cShifted = u"ASDFGHJKL:\"";
  for (int i = 0; i < 11; i++) printing(rowC[i], cUnshifted[i], cShifted[i]);
  key(EfiKeyC12, 0);
  key(EfiKeyEnter, 0, 0x000D);
  key(EfiKeyFour, EFI_LEFT_ARROW_MODIFIER, u'4', 0, 4);
  key(EfiKeyFive, 0, u'5', 0, 4);
  key(EfiKeySix, EFI_RIGHT_ARROW_MODIFIER, u'6', 0, 4);
  key(EfiKeyPlus, 0, u'+', u'+');
  key(EfiKeyLShift, EFI_LEFT_SHIFT_MODIFIER);
  key(EfiKeyB0, 0);
  const EFI_KEY rowB[] = {EfiKeyB1, EfiKeyB2, EfiKeyB3, EfiKeyB4, EfiKeyB5,
                          EfiKeyB6, EfiKeyB7, EfiKeyB8, EfiKeyB9, EfiKeyB10};
  const char16_t *bUnshifted = u"zxcvbnm,./", *bShifted = u"ZXCVBNM<>?";
  for (int i = 0; i < 10; i++) printing(rowB[i], bUnshifted[i], bShifted[i]);
  key(EfiKeyRShift, EFI_RIGHT_SHIFT_MODIFIER);
  key(EfiKeyUpArrow, EFI_UP_ARROW_MODIFIER);
  key(EfiKeyOne, EFI_END_MODIFIER, u'1', 0, 4);
  key(EfiKeyTwo, EFI_DOWN_ARROW_MODIFIER, u'2', 0, 4);
  key(EfiKeyThree, EFI_PAGE_DOWN_MODIFIER, u'3', 0, 4);
  key(EfiKeyLCtrl, EFI_LEFT_CONTROL_MODIFIER);
  key(EfiKeyA0, EFI_LEFT_LOGO_MODIFIER);
  key(EfiKeyLAlt, EFI_LEFT_ALT_MODIFIER);
  key(EfiKeySpaceBar, 0, 0x0020);
  key(EfiKeyA2, 0);
  key(EfiKeyA3, EFI_RIGHT_LOGO_MODIFIER);
  key(EfiKeyA4, EFI_MENU_MODIFIER);
  key(EfiKeyRCtrl, EFI_RIGHT_CONTROL_MODIFIER);
  key(EfiKeyLeftArrow, EFI_LEFT_ARROW_MODIFIER);
  key(EfiKeyDownArrow, EFI_DOWN_ARROW_MODIFIER);
  key(EfiKeyRightArrow, EFI_RIGHT_ARROW_MODIFIER);
  key(EfiKeyZero, EFI_INSERT_MODIFIER, u'0', 0, 4);
  key(EfiKeyPeriod, EFI_DELETE_MODIFIER, u'.', 0, 4);
  return e;
}

TEST(KeyboardCatalogue, UsEnglishFollowsItsKeyOrderAndRules) {
  const std::vector<Expected> expected = UsEnglishExpected();
  ASSERT_EQ(expected.size(), 105u);
  ASSERT_EQ(expected[22].key, EfiKeyE6);
  const std::vector<EFI_KEY_DESCRIPTOR> actual = Descriptors(KeyboardLayoutCatalogue[0]);
  ASSERT_EQ(actual.size(), expected.size());
  for (size_t i = 0; i < actual.size(); i++) {
    SCOPED_TRACE("descriptor " + std::to_string(i));
    EXPECT_EQ(actual[i].Key, expected[i].key);
    EXPECT_EQ(actual[i].Unicode, expected[i].unicode);
    EXPECT_EQ(actual[i].ShiftedUnicode, expected[i].shifted);
    EXPECT_EQ(actual[i].AltGrUnicode, expected[i].altgr);
    EXPECT_EQ(actual[i].ShiftedAltGrUnicode, 0);
    EXPECT_EQ(actual[i].Modifier, expected[i].modifier);
    EXPECT_EQ(actual[i].AffectedAttribute, expected[i].attribute);
  }
}

TEST(KeyboardCatalogue, KoreanAndChineseTypeTheUsCharacters) {
  const std::vector<EFI_KEY_DESCRIPTOR> us = Descriptors(KeyboardLayoutCatalogue[0]);
  for (size_t i : {12u, 13u}) {
    const std::vector<EFI_KEY_DESCRIPTOR> other = Descriptors(KeyboardLayoutCatalogue[i]);
    ASSERT_EQ(other.size(), us.size());
    EXPECT_EQ(0, std::memcmp(other.data(), us.data(), us.size() * sizeof(EFI_KEY_DESCRIPTOR)));
  }
}

// ---- Structure shared by every layout ---------------------------------------------------------------

bool IsPrintingKey(EFI_KEY key) {
  return (key >= EfiKeyE0 && key <= EfiKeyE12) || (key >= EfiKeyD1 && key <= EfiKeyD13) ||
         (key >= EfiKeyC1 && key <= EfiKeyC12) || (key >= EfiKeyB0 && key <= EfiKeyB10) || key == EfiKeyIntl0;
}

// The ordinary descriptors (no non-spacing forms), without the international key.
std::vector<EFI_KEY_DESCRIPTOR> Ordinary(const KEYBOARD_LAYOUT_DEFINITION &layout) {
  std::vector<EFI_KEY_DESCRIPTOR> out;
  for (const EFI_KEY_DESCRIPTOR &d : Descriptors(layout)) {
    if (d.Modifier != EFI_NS_KEY_MODIFIER && d.Modifier != EFI_NS_KEY_DEPENDENCY_MODIFIER && d.Key != EfiKeyIntl0) {
      out.push_back(d);
    }
  }
  return out;
}

class EveryLayout : public ::testing::TestWithParam<size_t> {
 protected:
  const KEYBOARD_LAYOUT_DEFINITION &Layout() const { return KeyboardLayoutCatalogue[GetParam()]; }
};

std::string LayoutName(const ::testing::TestParamInfo<size_t> &info) {
  std::string name = Utf8(KeyboardLayoutCatalogue[info.param].Name);
  name = name.substr(name.find(' ') + 1);
  std::string out;
  for (char c : name) {
    if (std::isalnum(static_cast<unsigned char>(c))) out.push_back(c);
  }
  return out;
}

// Same 105 keys in the US order; the non-printing keys are the US ones, except for the character
// of the keypad decimal key; A2 never carries a modifier.
TEST_P(EveryLayout, HasTheUsKeysInTheUsOrder) {
  const std::vector<EFI_KEY_DESCRIPTOR> us = Descriptors(KeyboardLayoutCatalogue[0]);
  const std::vector<EFI_KEY_DESCRIPTOR> ordinary = Ordinary(Layout());
  ASSERT_EQ(ordinary.size(), us.size());
  for (size_t i = 0; i < us.size(); i++) {
    SCOPED_TRACE("key " + std::to_string(us[i].Key));
    EXPECT_EQ(ordinary[i].Key, us[i].Key);
    if (us[i].Key == EfiKeyPeriod) {
      EXPECT_TRUE(ordinary[i].Unicode == u'.' || ordinary[i].Unicode == u',');
      EXPECT_EQ(ordinary[i].Modifier, EFI_DELETE_MODIFIER);
    } else if (!IsPrintingKey(us[i].Key)) {
      EXPECT_EQ(0, std::memcmp(&ordinary[i], &us[i], sizeof(EFI_KEY_DESCRIPTOR)));
    } else {
      EXPECT_EQ(ordinary[i].Modifier, EFI_NULL_MODIFIER);
    }
  }
  for (const EFI_KEY_DESCRIPTOR &d : Descriptors(Layout())) {
    if (d.Key == EfiKeyA2) EXPECT_EQ(d.Modifier, EFI_NULL_MODIFIER);
  }
}

// The composed characters and the accent and base letter each one is made of.
struct Decomposition {
  char16_t accent, base;
};
const std::map<char16_t, Decomposition> &Decompositions() {
  static const std::map<char16_t, Decomposition> table = [] {
    std::map<char16_t, Decomposition> t;
    auto add = [&](char16_t accent, const char16_t *composed, const char16_t *bases) {
      for (size_t i = 0; composed[i]; i++) t[composed[i]] = {accent, bases[i]};
    };
    add(u'`', u"àèìòù", u"aeiou");
    add(u'\u00B4', u"áéíóúý", u"aeiouy");
    add(u'^', u"âêîôû", u"aeiou");
    add(u'\u00A8', u"äëïöüÿ", u"aeiouy");
    add(u'~', u"ãñõ", u"ano");
    add(u'\u00B8', u"ç", u"c");
    return t;
  }();
  return table;
}

char16_t Upper(char16_t c) { return c == u'ÿ' ? u'\u0178' : static_cast<char16_t>(c - 0x20); }

// Non-spacing groups: the dead key's descriptor follows the key's ordinary one and carries exactly
// one accent; each dependency composes that accent with the letter its key types unshifted.
TEST_P(EveryLayout, DeadKeysUseTheNonSpacingForm) {
  const std::vector<EFI_KEY_DESCRIPTOR> all = Descriptors(Layout());
  std::map<EFI_KEY, char16_t> unshifted;
  for (const EFI_KEY_DESCRIPTOR &d : Ordinary(Layout())) unshifted[d.Key] = d.Unicode;
  char16_t accent = 0;
  std::optional<EFI_KEY> lastOrdinary;
  for (size_t i = 0; i < all.size(); i++) {
    const EFI_KEY_DESCRIPTOR &d = all[i];
    SCOPED_TRACE("descriptor " + std::to_string(i));
    if (d.Modifier == EFI_NS_KEY_MODIFIER) {
      ASSERT_TRUE(lastOrdinary.has_value());
      EXPECT_EQ(d.Key, *lastOrdinary) << "a dead key follows its own ordinary descriptor";
      const char16_t levels[4] = {d.Unicode, d.ShiftedUnicode, d.AltGrUnicode, d.ShiftedAltGrUnicode};
      int set = 0;
      for (char16_t c : levels) {
        if (c) {
          set++;
          accent = c;
        }
      }
      EXPECT_EQ(set, 1);
      EXPECT_EQ(d.AffectedAttribute, EFI_AFFECTED_BY_STANDARD_SHIFT);
      ASSERT_LT(i + 1, all.size());
      EXPECT_EQ(all[i + 1].Modifier, EFI_NS_KEY_DEPENDENCY_MODIFIER) << "a dead key composes with something";
    } else if (d.Modifier == EFI_NS_KEY_DEPENDENCY_MODIFIER) {
      ASSERT_NE(accent, 0) << "dependency without a dead key";
      auto it = Decompositions().find(d.Unicode);
      ASSERT_NE(it, Decompositions().end()) << Show(d.Unicode);
      EXPECT_EQ(it->second.accent, accent) << Show(d.Unicode);
      EXPECT_EQ(unshifted[d.Key], it->second.base) << Show(d.Unicode);
      EXPECT_EQ(d.ShiftedUnicode, Upper(d.Unicode));
      EXPECT_EQ(d.AltGrUnicode, 0);
      EXPECT_EQ(d.ShiftedAltGrUnicode, 0);
      EXPECT_EQ(d.AffectedAttribute, EFI_AFFECTED_BY_STANDARD_SHIFT | EFI_AFFECTED_BY_CAPS_LOCK);
    } else {
      accent = 0;
      lastOrdinary = d.Key;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Catalogue, EveryLayout, ::testing::Range<size_t>(0, KEYBOARD_LAYOUT_CATALOGUE_SIZE),
                         LayoutName);

// The French tilde, descriptor for descriptor.
TEST(KeyboardCatalogue, FrenchTildeIsTheDocumentedNonSpacingGroup) {
  const std::vector<EFI_KEY_DESCRIPTOR> all = Descriptors(KeyboardLayoutCatalogue[2]);
  size_t at = 0;
  while (at < all.size() && all[at].Key != EfiKeyE2) at++;
  ASSERT_LT(at + 4, all.size());
  auto expect = [&](size_t i, EFI_KEY key, char16_t u, char16_t s, char16_t ag, uint16_t modifier, uint16_t attr) {
    SCOPED_TRACE("descriptor " + std::to_string(i));
    EXPECT_EQ(all[i].Key, key);
    EXPECT_EQ(all[i].Unicode, u);
    EXPECT_EQ(all[i].ShiftedUnicode, s);
    EXPECT_EQ(all[i].AltGrUnicode, ag);
    EXPECT_EQ(all[i].ShiftedAltGrUnicode, 0);
    EXPECT_EQ(all[i].Modifier, modifier);
    EXPECT_EQ(all[i].AffectedAttribute, attr);
  };
  expect(at, EfiKeyE2, u'\u00E9', u'2', 0, 0, 1);
  expect(at + 1, EfiKeyE2, 0, 0, u'~', EFI_NS_KEY_MODIFIER, 1);
  expect(at + 2, EfiKeyD1, u'\u00E3', u'\u00C3', 0, EFI_NS_KEY_DEPENDENCY_MODIFIER, 3);
  expect(at + 3, EfiKeyB6, u'\u00F1', u'\u00D1', 0, EFI_NS_KEY_DEPENDENCY_MODIFIER, 3);
  expect(at + 4, EfiKeyD9, u'\u00F5', u'\u00D5', 0, EFI_NS_KEY_DEPENDENCY_MODIFIER, 3);
}

// ---- Against the X keyboard configuration database ---------------------------------------------------

struct XkbSource {
  const char *file;
  const char *variant;
};

// The xkb symbols of each catalogue layout (Finnish: the classic arrangement, which is Swedish).
const XkbSource kXkbSources[KEYBOARD_LAYOUT_CATALOGUE_SIZE] = {
    {"us", "basic"}, {"es", "basic"}, {"fr", "basic"}, {"br", "abnt2"},  {"nl", "basic"},
    {"de", "basic"}, {"it", "basic"}, {"se", "basic"}, {"dk", "basic"},  {"fi", "classic"},
    {"no", "basic"}, {"jp", "106"},   {"kr", "kr106"}, {"tw", "tw"},
};

// xkb key name of each printing key.
std::string XkbKey(EFI_KEY key, bool jis) {
  char buf[8];
  if (key == EfiKeyE0) return "TLDE";
  if (key >= EfiKeyE1 && key <= EfiKeyE12) {
    std::snprintf(buf, sizeof buf, "AE%02d", key - EfiKeyE0);
    return buf;
  }
  if (key >= EfiKeyD1 && key <= EfiKeyD12) {
    std::snprintf(buf, sizeof buf, "AD%02d", key - EfiKeyD1 + 1);
    return buf;
  }
  // The backslash key: above Enter on ANSI boards, left of Enter on ISO boards. JIS boards have
  // it left of Enter and their yen key, right of E12, stands in for D13.
  if (key == EfiKeyD13) return jis ? "AE13" : "BKSL";
  if (key >= EfiKeyC1 && key <= EfiKeyC11) {
    std::snprintf(buf, sizeof buf, "AC%02d", key - EfiKeyC1 + 1);
    return buf;
  }
  if (key == EfiKeyC12) return "BKSL";
  if (key == EfiKeyB0) return "LSGT";
  if (key >= EfiKeyB1 && key <= EfiKeyB10) {
    std::snprintf(buf, sizeof buf, "AB%02d", key - EfiKeyB0);
    return buf;
  }
  if (key == EfiKeyIntl0) return "AB11";
  if (key == EfiKeyPeriod) return "KPDL";
  return "";
}

// Keys where the catalogue deliberately differs from the database, with the reason.
struct Exception {
  size_t layout;
  EFI_KEY key;
  const char *reason;
};
const Exception kExceptions[] = {
    // ANSI boards (US, Korean, Chinese): no key left of Enter and none left of Z; X maps the one
    // backslash key code to both positions and gives every PC keyboard the ISO key.
    {0, EfiKeyC12, "ANSI board: the backslash key is D13"},
    {0, EfiKeyB0, "ANSI board: no key left of Z"},
    {12, EfiKeyC12, "ANSI board: the backslash key is D13"},
    {12, EfiKeyB0, "ANSI board: no key left of Z"},
    {13, EfiKeyC12, "ANSI board: the backslash key is D13"},
    {13, EfiKeyB0, "ANSI board: no key left of Z"},
    // JIS board: no key left of Z.
    {11, EfiKeyB0, "JIS board: no key left of Z"},
};

bool IsException(size_t layout, EFI_KEY key) {
  for (const Exception &e : kExceptions) {
    if (e.layout == layout && e.key == key) return true;
  }
  return false;
}

// A key's character at a level as the layout types it: the ordinary descriptor's, or for a dead
// level the accent of the key's non-spacing descriptor.
struct Typed {
  char16_t ch = 0;
  bool dead = false;
};
std::map<EFI_KEY, std::vector<Typed>> TypedLevels(const KEYBOARD_LAYOUT_DEFINITION &layout) {
  std::map<EFI_KEY, std::vector<Typed>> out;
  for (const EFI_KEY_DESCRIPTOR &d : Descriptors(layout)) {
    if (d.Modifier == EFI_NS_KEY_DEPENDENCY_MODIFIER) continue;
    std::vector<Typed> &levels = out[d.Key];
    levels.resize(2);
    const bool dead = d.Modifier == EFI_NS_KEY_MODIFIER;
    const char16_t chars[2] = {d.Unicode, d.ShiftedUnicode};
    for (int i = 0; i < 2; i++) {
      if (chars[i] == 0) continue;
      EXPECT_EQ(levels[i].ch, 0) << "key " << d.Key << " level " << i + 1 << " appears twice";
      levels[i] = {chars[i], dead};
    }
  }
  return out;
}

TEST_P(EveryLayout, PrintingKeysMatchTheXkbDatabase) {
  const size_t index = GetParam();
  xkb::Layout reference;
  try {
    reference = xkb::LoadLayout(kXkbSources[index].file, kXkbSources[index].variant);
  } catch (const std::exception &e) {
    FAIL() << e.what() << " (scripts/setup.sh installs xkb-data and x11proto-dev)";
  }
  const bool jis = index == 11;
  int compared = 0, excepted = 0;
  for (const auto &[key, typed] : TypedLevels(Layout())) {
    const std::string name = XkbKey(key, jis);
    if (name.empty()) continue;
    SCOPED_TRACE("EFI key " + std::to_string(key) + " <" + name + ">");
    if (IsException(index, key)) {
      EXPECT_EQ(typed[0].ch, 0);
      EXPECT_EQ(typed[1].ch, 0);
      excepted++;
      continue;
    }
    auto it = reference.find(name);
    ASSERT_NE(it, reference.end()) << "the database has no such key";
    std::vector<xkb::Level> levels = it->second;
    levels.resize(2);
    if (key == EfiKeyPeriod) {
      // Keypad: level 1 is Delete, level 2 (Num Lock) the decimal character.
      EXPECT_EQ(typed[0].ch, levels[1].ch) << Show(typed[0].ch) << " vs " << Show(levels[1].ch);
      compared++;
      continue;
    }
    for (int level = 0; level < 2; level++) {
      EXPECT_EQ(typed[level].ch, levels[level].ch)
          << "level " << level + 1 << ": " << Show(typed[level].ch) << " vs xkb " << Show(levels[level].ch);
      EXPECT_EQ(typed[level].dead, levels[level].dead) << "level " << level + 1 << " dead key";
      compared++;
    }
  }
  // Every printing key (49, JIS and ABNT2 50) at two levels, and the keypad decimal key.
  EXPECT_EQ(compared + 2 * excepted, 2 * (49 + (jis || index == 3 ? 1 : 0)) + 1);
}

}  // namespace
