// The keyboard-layout catalogue: 14 layouts as UEFI key descriptors, built at compile time from a
// compact description of each national layout.
//
// Every layout has the same 105 keys in the same order (Esc, F1-F12, Print, Scroll Lock, Pause,
// row E, Backspace, Insert, Home, Page Up, Num Lock, keypad / * -, Tab, row D, Delete, End,
// Page Down, keypad 7-9, Caps Lock, row C, Enter, keypad 4-6 +, Left Shift, row B, Right Shift, Up,
// keypad 1-3, Left Ctrl, A0, Left Alt, Space, A2, A3, A4, Right Ctrl, Left, Down, Right, keypad 0 .).
// Only the printing keys of rows E, D, C and B, the keypad decimal key and the dead keys differ:
//
// - A printing key is given by its four characters (unshifted, shifted, AltGr, shifted AltGr).
//   AffectedAttribute is 3 (shift and caps lock) when the unshifted and shifted characters are the
//   lower and upper case of one letter, 0 when the key types nothing, otherwise 1 (shift).
// - Dead keys use the non-spacing form: after the key's ordinary descriptor comes, for each dead
//   level of the key, one descriptor with EFI_NS_KEY_MODIFIER carrying the spacing form of the
//   accent in that level only (AffectedAttribute 1), followed by one EFI_NS_KEY_DEPENDENCY_MODIFIER
//   descriptor per letter it composes with (lower and upper case composed character,
//   AffectedAttribute 3). The dead level is 0 in the ordinary descriptor, so every character of a
//   key appears exactly once.
// - A2 (right Alt) carries Modifier 0 in every layout, as in the US layout; the AltGr characters are
//   kept in the descriptors for keyboard drivers that derive AltGr from the right Alt key.
// - Layouts whose boards have the international key next to the right Shift (the JIS "ro" key,
//   the ABNT2 "/?" key) describe it as EfiKeyIntl0, directly after B10.
#include "keyboard_layouts.h"

// Reached only by a malformed layout description; not constexpr and never defined, so such a
// description does not compile.
void KeyboardCatalogueDescriptionError();
#define CatalogueDescriptionError KeyboardCatalogueDescriptionError

namespace {

// ---- Description of a national layout ------------------------------------------------------------

// Row strings hold one character per key; a space stands for "no character" (no printing key of
// rows E to B types a space).
constexpr UINTN kRowLength[4] = {13, 13, 12, 11};  // E0-E12, D1-D13, C1-C12, B0-B10
constexpr EFI_KEY kRowFirstKey[4] = {EfiKeyE0, EfiKeyD1, EfiKeyC1, EfiKeyB0};
enum { RowE, RowD, RowC, RowB };

struct DeadKey {
  EFI_KEY Key;
  UINT8 Level;             // 0 unshifted, 1 shifted, 2 AltGr, 3 shifted AltGr
  const char16_t *Letters; // the lower-case letters it composes with, in descriptor order
};

struct LayoutSource {
  const char16_t *Rows[4][4];  // [row E, D, C, B][level]
  const char16_t *Intl0;       // four characters of EfiKeyIntl0, or nullptr when the board has none
  char16_t KeypadDecimal;
  DeadKey Dead[6];
  UINTN DeadCount;
};

// Composed characters of the accents used by the catalogue.
struct Composition {
  char16_t Accent;  // spacing form of the accent
  char16_t Base;
  char16_t Lower;
  char16_t Upper;
};

constexpr char16_t kGrave = u'`';
constexpr char16_t kAcute = u'\u00B4';
constexpr char16_t kCircumflex = u'^';
constexpr char16_t kDiaeresis = u'\u00A8';
constexpr char16_t kTilde = u'~';
constexpr char16_t kCedilla = u'\u00B8';

constexpr Composition kCompositions[] = {
    {kGrave, u'a', u'\u00E0', u'\u00C0'},      {kGrave, u'e', u'\u00E8', u'\u00C8'},
    {kGrave, u'i', u'\u00EC', u'\u00CC'},      {kGrave, u'o', u'\u00F2', u'\u00D2'},
    {kGrave, u'u', u'\u00F9', u'\u00D9'},      {kAcute, u'a', u'\u00E1', u'\u00C1'},
    {kAcute, u'e', u'\u00E9', u'\u00C9'},      {kAcute, u'i', u'\u00ED', u'\u00CD'},
    {kAcute, u'o', u'\u00F3', u'\u00D3'},      {kAcute, u'u', u'\u00FA', u'\u00DA'},
    {kAcute, u'y', u'\u00FD', u'\u00DD'},      {kCircumflex, u'a', u'\u00E2', u'\u00C2'},
    {kCircumflex, u'e', u'\u00EA', u'\u00CA'}, {kCircumflex, u'i', u'\u00EE', u'\u00CE'},
    {kCircumflex, u'o', u'\u00F4', u'\u00D4'}, {kCircumflex, u'u', u'\u00FB', u'\u00DB'},
    {kDiaeresis, u'a', u'\u00E4', u'\u00C4'},  {kDiaeresis, u'e', u'\u00EB', u'\u00CB'},
    {kDiaeresis, u'i', u'\u00EF', u'\u00CF'},  {kDiaeresis, u'o', u'\u00F6', u'\u00D6'},
    {kDiaeresis, u'u', u'\u00FC', u'\u00DC'},  {kDiaeresis, u'y', u'\u00FF', u'\u0178'},
    {kTilde, u'a', u'\u00E3', u'\u00C3'},      {kTilde, u'n', u'\u00F1', u'\u00D1'},
    {kTilde, u'o', u'\u00F5', u'\u00D5'},      {kCedilla, u'c', u'\u00E7', u'\u00C7'},
};

// ---- Compile-time construction -------------------------------------------------------------------


constexpr UINTN Length(const char16_t *String) {
  UINTN Count = 0;
  while (String[Count] != 0) {
    Count++;
  }
  return Count;
}

constexpr char16_t Char(const char16_t *Row, UINTN Index) { return Row[Index] == u' ' ? 0 : Row[Index]; }

constexpr bool IsCasePair(char16_t Lower, char16_t Upper) {
  if ((Lower >= u'a' && Lower <= u'z') || (Lower >= 0xE0 && Lower <= 0xFE && Lower != 0xF7)) {
    return Upper == Lower - 0x20;
  }
  return Lower == 0xFF && Upper == 0x178;
}

constexpr UINTN DescriptorCount(const LayoutSource &Source) {
  UINTN Count = 105 + (Source.Intl0 != nullptr ? 1 : 0);
  for (UINTN Index = 0; Index < Source.DeadCount; Index++) {
    Count += 1 + Length(Source.Dead[Index].Letters);
  }
  return Count;
}

template <UINTN N>
struct DescriptorTable {
  EFI_KEY_DESCRIPTOR Items[N];
};

template <UINTN N>
class TableWriter {
 public:
  constexpr explicit TableWriter(const LayoutSource &Source) : Source_(Source) {
    for (UINTN Row = 0; Row < 4; Row++) {
      for (UINTN Level = 0; Level < 4; Level++) {
        if (Length(Source.Rows[Row][Level]) != kRowLength[Row]) {
          CatalogueDescriptionError();
        }
      }
    }
    if (Source.Intl0 != nullptr && Length(Source.Intl0) != 4) {
      CatalogueDescriptionError();
    }
  }

  constexpr void Key(EFI_KEY Key, char16_t Unicode, char16_t Shifted, UINT16 Modifier, UINT16 Attribute) {
    Put({Key, Unicode, Shifted, 0, 0, Modifier, Attribute});
  }

  // A printing key: its ordinary descriptor, then the non-spacing groups of its dead levels.
  constexpr void Printing(EFI_KEY Key, const char16_t Chars[4]) {
    char16_t Ordinary[4] = {Chars[0], Chars[1], Chars[2], Chars[3]};
    for (UINTN Index = 0; Index < Source_.DeadCount; Index++) {
      if (Source_.Dead[Index].Key == Key) {
        Ordinary[Source_.Dead[Index].Level] = 0;
      }
    }
    UINT16 Attribute = EFI_AFFECTED_BY_STANDARD_SHIFT;
    if (IsCasePair(Ordinary[0], Ordinary[1])) {
      Attribute = EFI_AFFECTED_BY_STANDARD_SHIFT | EFI_AFFECTED_BY_CAPS_LOCK;
    } else if (Ordinary[0] == 0 && Ordinary[1] == 0 && Ordinary[2] == 0 && Ordinary[3] == 0) {
      Attribute = 0;
    }
    Put({Key, Ordinary[0], Ordinary[1], Ordinary[2], Ordinary[3], EFI_NULL_MODIFIER, Attribute});

    for (UINTN Index = 0; Index < Source_.DeadCount; Index++) {
      const DeadKey &Dead = Source_.Dead[Index];
      if (Dead.Key != Key) {
        continue;
      }
      const char16_t Accent = Chars[Dead.Level];
      if (Accent == 0) {
        CatalogueDescriptionError();
      }
      char16_t Levels[4] = {0, 0, 0, 0};
      Levels[Dead.Level] = Accent;
      Put({Key, Levels[0], Levels[1], Levels[2], Levels[3], EFI_NS_KEY_MODIFIER, EFI_AFFECTED_BY_STANDARD_SHIFT});
      for (UINTN Letter = 0; Dead.Letters[Letter] != 0; Letter++) {
        const Composition &Composed = Compose(Accent, Dead.Letters[Letter]);
        Put({KeyOfLetter(Dead.Letters[Letter]), Composed.Lower, Composed.Upper, 0, 0, EFI_NS_KEY_DEPENDENCY_MODIFIER,
             EFI_AFFECTED_BY_STANDARD_SHIFT | EFI_AFFECTED_BY_CAPS_LOCK});
      }
    }
  }

  constexpr void Row(UINTN Row) {
    for (UINTN Index = 0; Index < kRowLength[Row]; Index++) {
      const char16_t Chars[4] = {Char(Source_.Rows[Row][0], Index), Char(Source_.Rows[Row][1], Index),
                                 Char(Source_.Rows[Row][2], Index), Char(Source_.Rows[Row][3], Index)};
      Printing(static_cast<EFI_KEY>(kRowFirstKey[Row] + Index), Chars);
    }
  }

  constexpr void Intl0() {
    if (Source_.Intl0 != nullptr) {
      const char16_t Chars[4] = {Char(Source_.Intl0, 0), Char(Source_.Intl0, 1), Char(Source_.Intl0, 2),
                                 Char(Source_.Intl0, 3)};
      Printing(EfiKeyIntl0, Chars);
    }
  }

  constexpr DescriptorTable<N> Finish() const {
    if (Count_ != N) {
      CatalogueDescriptionError();
    }
    return Table_;
  }

 private:
  constexpr void Put(EFI_KEY_DESCRIPTOR Descriptor) {
    if (Count_ >= N) {
      CatalogueDescriptionError();
    }
    Table_.Items[Count_++] = Descriptor;
  }

  static constexpr const Composition &Compose(char16_t Accent, char16_t Base) {
    for (const Composition &Entry : kCompositions) {
      if (Entry.Accent == Accent && Entry.Base == Base) {
        return Entry;
      }
    }
    CatalogueDescriptionError();
    return kCompositions[0];
  }

  // The key that types a letter unshifted in this layout.
  constexpr EFI_KEY KeyOfLetter(char16_t Letter) const {
    for (UINTN Row = 0; Row < 4; Row++) {
      for (UINTN Index = 0; Index < kRowLength[Row]; Index++) {
        if (Source_.Rows[Row][0][Index] == Letter) {
          return static_cast<EFI_KEY>(kRowFirstKey[Row] + Index);
        }
      }
    }
    CatalogueDescriptionError();
    return EfiKeyEsc;
  }

  const LayoutSource &Source_;
  DescriptorTable<N> Table_{};
  UINTN Count_ = 0;
};

template <UINTN N>
consteval DescriptorTable<N> BuildLayout(const LayoutSource &Source) {
  // The package counts a layout's descriptors in one byte.
  if (N > 255) {
    CatalogueDescriptionError();
  }
  TableWriter<N> W(Source);
  W.Key(EfiKeyEsc, 0, 0, EFI_NULL_MODIFIER, 0);
  for (UINTN Index = 0; Index < 12; Index++) {
    W.Key(static_cast<EFI_KEY>(EfiKeyF1 + Index), 0, 0, static_cast<UINT16>(EFI_FUNCTION_KEY_ONE_MODIFIER + Index), 0);
  }
  W.Key(EfiKeyPrint, 0, 0, EFI_PRINT_MODIFIER, 0);
  W.Key(EfiKeySLck, 0, 0, EFI_SCROLL_LOCK_MODIFIER, 0);
  W.Key(EfiKeyPause, 0, 0, EFI_PAUSE_MODIFIER, 0);
  W.Row(RowE);
  W.Key(EfiKeyBackSpace, 0x0008, 0, EFI_NULL_MODIFIER, 0);
  W.Key(EfiKeyIns, 0, 0, EFI_INSERT_MODIFIER, 0);
  W.Key(EfiKeyHome, 0, 0, EFI_HOME_MODIFIER, 0);
  W.Key(EfiKeyPgUp, 0, 0, EFI_PAGE_UP_MODIFIER, 0);
  W.Key(EfiKeyNLck, 0, 0, EFI_NUM_LOCK_MODIFIER, 0);
  W.Key(EfiKeySlash, u'/', u'/', EFI_NULL_MODIFIER, 0);
  W.Key(EfiKeyAsterisk, u'*', u'*', EFI_NULL_MODIFIER, 0);
  W.Key(EfiKeyMinus, u'-', u'-', EFI_NULL_MODIFIER, 0);
  W.Key(EfiKeyTab, 0x0009, 0, EFI_NULL_MODIFIER, 0);
  W.Row(RowD);
  W.Key(EfiKeyDel, 0, 0, EFI_DELETE_MODIFIER, 0);
  W.Key(EfiKeyEnd, 0, 0, EFI_END_MODIFIER, 0);
  W.Key(EfiKeyPgDn, 0, 0, EFI_PAGE_DOWN_MODIFIER, 0);
  W.Key(EfiKeySeven, u'7', 0, EFI_HOME_MODIFIER, EFI_AFFECTED_BY_NUM_LOCK);
  W.Key(EfiKeyEight, u'8', 0, EFI_UP_ARROW_MODIFIER, EFI_AFFECTED_BY_NUM_LOCK);
  W.Key(EfiKeyNine, u'9', 0, EFI_PAGE_UP_MODIFIER, EFI_AFFECTED_BY_NUM_LOCK);
  W.Key(EfiKeyCapsLock, 0, 0, EFI_CAPS_LOCK_MODIFIER, 0);
  W.Row(RowC);
  W.Key(EfiKeyEnter, 0x000D, 0, EFI_NULL_MODIFIER, 0);
  W.Key(EfiKeyFour, u'4', 0, EFI_LEFT_ARROW_MODIFIER, EFI_AFFECTED_BY_NUM_LOCK);
  W.Key(EfiKeyFive, u'5', 0, EFI_NULL_MODIFIER, EFI_AFFECTED_BY_NUM_LOCK);
  W.Key(EfiKeySix, u'6', 0, EFI_RIGHT_ARROW_MODIFIER, EFI_AFFECTED_BY_NUM_LOCK);
  W.Key(EfiKeyPlus, u'+', u'+', EFI_NULL_MODIFIER, 0);
  W.Key(EfiKeyLShift, 0, 0, EFI_LEFT_SHIFT_MODIFIER, 0);
  W.Row(RowB);
  W.Intl0();
  W.Key(EfiKeyRShift, 0, 0, EFI_RIGHT_SHIFT_MODIFIER, 0);
  W.Key(EfiKeyUpArrow, 0, 0, EFI_UP_ARROW_MODIFIER, 0);
  W.Key(EfiKeyOne, u'1', 0, EFI_END_MODIFIER, EFI_AFFECTED_BY_NUM_LOCK);
  W.Key(EfiKeyTwo, u'2', 0, EFI_DOWN_ARROW_MODIFIER, EFI_AFFECTED_BY_NUM_LOCK);
  W.Key(EfiKeyThree, u'3', 0, EFI_PAGE_DOWN_MODIFIER, EFI_AFFECTED_BY_NUM_LOCK);
  W.Key(EfiKeyLCtrl, 0, 0, EFI_LEFT_CONTROL_MODIFIER, 0);
  W.Key(EfiKeyA0, 0, 0, EFI_LEFT_LOGO_MODIFIER, 0);
  W.Key(EfiKeyLAlt, 0, 0, EFI_LEFT_ALT_MODIFIER, 0);
  W.Key(EfiKeySpaceBar, 0x0020, 0, EFI_NULL_MODIFIER, 0);
  W.Key(EfiKeyA2, 0, 0, EFI_NULL_MODIFIER, 0);
  W.Key(EfiKeyA3, 0, 0, EFI_RIGHT_LOGO_MODIFIER, 0);
  W.Key(EfiKeyA4, 0, 0, EFI_MENU_MODIFIER, 0);
  W.Key(EfiKeyRCtrl, 0, 0, EFI_RIGHT_CONTROL_MODIFIER, 0);
  W.Key(EfiKeyLeftArrow, 0, 0, EFI_LEFT_ARROW_MODIFIER, 0);
  W.Key(EfiKeyDownArrow, 0, 0, EFI_DOWN_ARROW_MODIFIER, 0);
  W.Key(EfiKeyRightArrow, 0, 0, EFI_RIGHT_ARROW_MODIFIER, 0);
  W.Key(EfiKeyZero, u'0', 0, EFI_INSERT_MODIFIER, EFI_AFFECTED_BY_NUM_LOCK);
  W.Key(EfiKeyPeriod, Source.KeypadDecimal, 0, EFI_DELETE_MODIFIER, EFI_AFFECTED_BY_NUM_LOCK);
  return W.Finish();
}

#define LAYOUT_TABLE(Source) BuildLayout<DescriptorCount(Source)>(Source)

// ---- The national layouts ------------------------------------------------------------------------
//
// Rows: E0-E12, D1-D13, C1-C12, B0-B10, each as unshifted, shifted, AltGr and shifted AltGr.
// On ISO boards the key left of Enter (C12) and, on ANSI-shaped boards with the same layout, the
// key above Enter (D13) are one key code; both carry that key's characters.

// US English: the standard US arrangement. B0 and C12 do not exist on the ANSI board; AltGr on E6
// and E11 gives the control characters RS and US.
constexpr LayoutSource kUsEnglish = {
    {{u"`1234567890-=", u"~!@#$%^&*()_+", u"      \x1E    \x1F ", u"             "},
     {u"qwertyuiop[]\\", u"QWERTYUIOP{}|", u"             ", u"             "},
     {u"asdfghjkl;' ", u"ASDFGHJKL:\" ", u"            ", u"            "},
     {u" zxcvbnm,./", u" ZXCVBNM<>?", u"           ", u"           "}},
    nullptr,
    u'.',
    {},
    0};

constexpr LayoutSource kSpanish = {
    {{u"º1234567890'¡", u"ª!\"·$%&/()=?¿", u"\\|@#~€¬      ", u"             "},
     {u"qwertyuiop`+ç", u"QWERTYUIOP^*Ç", u"  €       []}", u"             "},
     {u"asdfghjklñ´ç", u"ASDFGHJKLÑ¨Ç", u"          {}", u"            "},
     {u"<zxcvbnm,.-", u">ZXCVBNM;:_", u"           ", u"           "}},
    nullptr,
    u'.',
    {{EfiKeyE4, 2, u"ano"},
     {EfiKeyD11, 0, u"aeiou"},
     {EfiKeyD11, 1, u"aeiou"},
     {EfiKeyC11, 0, u"aeiouy"},
     {EfiKeyC11, 1, u"aeiouy"}},
    5};

constexpr LayoutSource kFrench = {
    {{u"²&é\"'(-è_çà)=", u"~1234567890°+", u"  ~#{[|`\\^@]}", u"             "},
     {u"azertyuiop^$*", u"AZERTYUIOP¨£µ", u"  €        ¤ ", u"             "},
     {u"qsdfghjklmù*", u"QSDFGHJKLM%µ", u"            ", u"            "},
     {u"<wxcvbn,;:!", u">WXCVBN?./§", u"           ", u"           "}},
    nullptr,
    u'.',
    {{EfiKeyE2, 2, u"ano"}, {EfiKeyE7, 2, u"aeiou"}, {EfiKeyD11, 0, u"aeiou"}, {EfiKeyD11, 1, u"aeiou"}},
    4};

constexpr LayoutSource kBrazilian = {
    {{u"'1234567890-=", u"\"!@#$%¨&*()_+", u" ¹²³£¢¬     §", u"             "},
     {u"qwertyuiop´[]", u"QWERTYUIOP`{}", u"/?°        ªº", u"             "},
     {u"asdfghjklç~]", u"ASDFGHJKLÇ^}", u"           º", u"            "},
     {u"\\zxcvbnm,.;", u"|ZXCVBNM<>:", u"           ", u"           "}},
    u"/?° ",
    u',',
    {{EfiKeyE6, 1, u"aeiouy"},
     {EfiKeyD11, 0, u"aeiouy"},
     {EfiKeyD11, 1, u"aeiou"},
     {EfiKeyC11, 0, u"ano"},
     {EfiKeyC11, 1, u"aeiou"}},
    5};

constexpr LayoutSource kDutch = {
    {{u"@1234567890/°", u"§!\"#$%&_()'?~", u"¬¹²³¼½¾£{}  ¸", u"             "},
     {u"qwertyuiop¨*<", u"QWERTYUIOP^|>", u"  €          ", u"             "},
     {u"asdfghjkl+´<", u"ASDFGHJKL±`>", u"            ", u"            "},
     {u"]zxcvbnm,.-", u"[ZXCVBNM;:=", u"¦      µ   ", u"           "}},
    nullptr,
    u'.',
    {{EfiKeyE12, 1, u"ano"},
     {EfiKeyE12, 2, u"c"},
     {EfiKeyD11, 0, u"aeiouy"},
     {EfiKeyD11, 1, u"aeiou"},
     {EfiKeyC11, 0, u"aeiouy"},
     {EfiKeyC11, 1, u"aeiou"}},
    6};

constexpr LayoutSource kGerman = {
    {{u"^1234567890ß´", u"°!\"§$%&/()=?`", u"  ²³   {[]}\\ ", u"             "},
     {u"qwertzuiopü+#", u"QWERTZUIOPÜ*'", u"@ €        ~ ", u"             "},
     {u"asdfghjklöä#", u"ASDFGHJKLÖÄ'", u"            ", u"            "},
     {u"<yxcvbnm,.-", u">YXCVBNM;:_", u"|      µ   ", u"           "}},
    nullptr,
    u',',
    {{EfiKeyE0, 0, u"aeiou"}, {EfiKeyE12, 0, u"aeiouy"}, {EfiKeyE12, 1, u"aeiou"}},
    3};

constexpr LayoutSource kItalian = {
    {{u"\\1234567890'ì", u"|!\"£$%&/()=?^", u"             ", u"             "},
     {u"qwertyuiopè+ù", u"QWERTYUIOPé*§", u"  €       [] ", u"          {} "},
     {u"asdfghjklòàù", u"ASDFGHJKLç°§", u"         @# ", u"            "},
     {u"<zxcvbnm,.-", u">ZXCVBNM;:_", u"           ", u"           "}},
    nullptr,
    u'.',
    {},
    0};

// Swedish and Finnish share one arrangement.
constexpr LayoutSource kSwedishFinnish = {
    {{u"§1234567890+´", u"½!\"#¤%&/()=?`", u"  @£$€ {[]}\\ ", u"             "},
     {u"qwertyuiopå¨'", u"QWERTYUIOPÅ^*", u"  €        ~ ", u"             "},
     {u"asdfghjklöä'", u"ASDFGHJKLÖÄ*", u"            ", u"            "},
     {u"<zxcvbnm,.-", u">ZXCVBNM;:_", u"|      µ   ", u"           "}},
    nullptr,
    u',',
    {{EfiKeyE12, 0, u"aeiouy"},
     {EfiKeyE12, 1, u"aeiou"},
     {EfiKeyD12, 0, u"aeiouy"},
     {EfiKeyD12, 1, u"aeiou"},
     {EfiKeyD12, 2, u"ano"}},
    5};

constexpr LayoutSource kDanish = {
    {{u"½1234567890+´", u"§!\"#¤%&/()=?`", u"  @£$€ {[]} |", u"             "},
     {u"qwertyuiopå¨'", u"QWERTYUIOPÅ^*", u"  €        ~ ", u"             "},
     {u"asdfghjklæø'", u"ASDFGHJKLÆØ*", u"            ", u"            "},
     {u"<zxcvbnm,.-", u">ZXCVBNM;:_", u"\\      µ   ", u"           "}},
    nullptr,
    u',',
    {{EfiKeyE12, 0, u"aeiouy"},
     {EfiKeyE12, 1, u"aeiou"},
     {EfiKeyD12, 0, u"aeiouy"},
     {EfiKeyD12, 1, u"aeiou"},
     {EfiKeyD12, 2, u"ano"}},
    5};

constexpr LayoutSource kNorwegian = {
    {{u"|1234567890+\\", u"§!\"#¤%&/()=?`", u"  @£$€ {[]} ´", u"             "},
     {u"qwertyuiopå¨'", u"QWERTYUIOPÅ^*", u"  €        ~ ", u"             "},
     {u"asdfghjkløæ'", u"ASDFGHJKLØÆ*", u"            ", u"            "},
     {u"<zxcvbnm,.-", u">ZXCVBNM;:_", u"       µ   ", u"           "}},
    nullptr,
    u',',
    {{EfiKeyE12, 1, u"aeiou"},
     {EfiKeyE12, 2, u"aeiouy"},
     {EfiKeyD12, 0, u"aeiouy"},
     {EfiKeyD12, 1, u"aeiou"},
     {EfiKeyD12, 2, u"ano"}},
    5};

// Japanese (JIS): E0 is the Hankaku/Zenkaku key and types nothing; the yen key right of E12 is
// described as D13 (JIS boards have no key there), the "ro" key as EfiKeyIntl0; there is no B0.
constexpr LayoutSource kJapanese = {
    {{u" 1234567890-^", u" !\"#$%&'()~=~", u"             ", u"             "},
     {u"qwertyuiop@[\\", u"QWERTYUIOP`{|", u"             ", u"             "},
     {u"asdfghjkl;:]", u"ASDFGHJKL+*}", u"            ", u"            "},
     {u" zxcvbnm,./", u" ZXCVBNM<>?", u"           ", u"           "}},
    u"\\_  ",
    u'.',
    {},
    0};

constexpr auto kUsEnglishTable = LAYOUT_TABLE(kUsEnglish);
constexpr auto kSpanishTable = LAYOUT_TABLE(kSpanish);
constexpr auto kFrenchTable = LAYOUT_TABLE(kFrench);
constexpr auto kBrazilianTable = LAYOUT_TABLE(kBrazilian);
constexpr auto kDutchTable = LAYOUT_TABLE(kDutch);
constexpr auto kGermanTable = LAYOUT_TABLE(kGerman);
constexpr auto kItalianTable = LAYOUT_TABLE(kItalian);
constexpr auto kSwedishFinnishTable = LAYOUT_TABLE(kSwedishFinnish);
constexpr auto kDanishTable = LAYOUT_TABLE(kDanish);
constexpr auto kNorwegianTable = LAYOUT_TABLE(kNorwegian);
constexpr auto kJapaneseTable = LAYOUT_TABLE(kJapanese);

// Korean and Chinese boards type the US characters.
#define LAYOUT(Table, Name, ...) \
  {(Table).Items, static_cast<UINT16>(sizeof((Table).Items)), Name, __VA_ARGS__}

}  // namespace

const KEYBOARD_LAYOUT_DEFINITION KeyboardLayoutCatalogue[KEYBOARD_LAYOUT_CATALOGUE_SIZE] = {
    LAYOUT(kUsEnglishTable, u"en-US US English", {0x3B3E0065, 0x3398, 0x45FA, {0xB2, 0xEC, 0xF0, 0xA1, 0x97, 0x23, 0x9E, 0x09}}),
    LAYOUT(kSpanishTable, u"en-US Spanish", {0xACFB6326, 0x653B, 0x4B1B, {0x89, 0xA1, 0x35, 0xE7, 0xCA, 0x43, 0xBC, 0x36}}),
    LAYOUT(kFrenchTable, u"en-US French", {0xC1FFBDF7, 0xCF57, 0x47CF, {0xAD, 0x5F, 0x58, 0xD9, 0xBA, 0x26, 0xF5, 0xCA}}),
    LAYOUT(kBrazilianTable, u"en-US Brazilian", {0xE7CBD77D, 0xB7AA, 0x446D, {0xA2, 0x2C, 0xC7, 0xD9, 0xAB, 0x75, 0xB8, 0xCA}}),
    LAYOUT(kDutchTable, u"en-US Dutch", {0xF1C6DA4B, 0x3AB6, 0x42F0, {0xA9, 0x65, 0xA3, 0x1B, 0x1E, 0x0B, 0x43, 0xED}}),
    LAYOUT(kGermanTable, u"en-US German", {0xA9AD71E9, 0x1EBB, 0x4FE9, {0xAC, 0x2C, 0xC6, 0xA6, 0xE4, 0xD9, 0xF6, 0x9E}}),
    LAYOUT(kItalianTable, u"en-US Italian", {0x1ECFA48E, 0x18CB, 0x4034, {0x8C, 0xCD, 0x63, 0x78, 0x78, 0x1B, 0xC0, 0xD5}}),
    LAYOUT(kSwedishFinnishTable, u"en-US Swedish", {0x71944AA3, 0xB8A5, 0x4240, {0x8F, 0x0D, 0x43, 0x49, 0xCA, 0x02, 0xB8, 0x34}}),
    LAYOUT(kDanishTable, u"en-US Danish", {0xD3F5E5FF, 0x4D06, 0x4202, {0x94, 0xF6, 0x5E, 0x70, 0x9B, 0xDA, 0x9B, 0x17}}),
    LAYOUT(kSwedishFinnishTable, u"en-US Finnish", {0x85D59840, 0xCD5D, 0x4D58, {0x80, 0x99, 0x3C, 0xD1, 0xB5, 0x1C, 0xAC, 0x01}}),
    LAYOUT(kNorwegianTable, u"en-US Norwegian", {0xCC7B4BD3, 0x6BD0, 0x4902, {0xA7, 0x87, 0xDD, 0x71, 0xC8, 0x5F, 0x6A, 0x4F}}),
    LAYOUT(kJapaneseTable, u"ja-JP Japanese", {0xECD17560, 0x7F6E, 0x4277, {0xA0, 0x1A, 0x1B, 0x4C, 0xFF, 0xDB, 0xA0, 0x40}}),
    LAYOUT(kUsEnglishTable, u"ko-KR Korean", {0xA351D072, 0xEBE4, 0x497E, {0xB8, 0x73, 0xD4, 0x8E, 0x83, 0xE4, 0x47, 0x51}}),
    LAYOUT(kUsEnglishTable, u"zh-tw Chinese", {0x5EB6F32C, 0xBA5F, 0x4A5B, {0x98, 0x0D, 0x80, 0xC4, 0x77, 0x2D, 0xA9, 0x33}}),
};

namespace {
const KEYBOARD_LAYOUT_DEFINITION *const mSelectedLayouts[] = {&KeyboardLayoutCatalogue[0]};
}  // namespace

const KEYBOARD_LAYOUT_SELECTION SelectedKeyboardLayouts = {mSelectedLayouts, 1};
