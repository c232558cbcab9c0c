// HII package framing and keyboard-layout declarations, written from the UEFI specification (HII
// packages, keyboard package, EFI_KEY physical key names, key descriptors and modifier values).
//
// Package lists, packages and layouts are byte streams without alignment; the structures below
// that describe them are packed and only ever read or written byte-wise through their offsets.
#pragma once

#include "efi/types.h"

// ---- Package framing ----------------------------------------------------------------------------

#define EFI_HII_PACKAGE_TYPE_ALL 0x00
#define EFI_HII_PACKAGE_TYPE_GUID 0x01
#define EFI_HII_PACKAGE_FORMS 0x02
#define EFI_HII_PACKAGE_STRINGS 0x04
#define EFI_HII_PACKAGE_FONTS 0x05
#define EFI_HII_PACKAGE_IMAGES 0x06
#define EFI_HII_PACKAGE_SIMPLE_FONTS 0x07
#define EFI_HII_PACKAGE_DEVICE_PATH 0x08
#define EFI_HII_PACKAGE_KEYBOARD_LAYOUT 0x09
#define EFI_HII_PACKAGE_ANIMATIONS 0x0A
#define EFI_HII_PACKAGE_END 0xDF
#define EFI_HII_PACKAGE_TYPE_SYSTEM_BEGIN 0xE0
#define EFI_HII_PACKAGE_TYPE_SYSTEM_END 0xFF

typedef VOID *EFI_HII_HANDLE;

// Every package starts with a 24-bit length (of the whole package, header included) and a type.
typedef struct {
  UINT32 Length : 24;
  UINT32 Type : 8;
} EFI_HII_PACKAGE_HEADER;
static_assert(sizeof(EFI_HII_PACKAGE_HEADER) == 4, "package header is 4 bytes");

// A package list: this header, then packages back to back, the last one of type END.
typedef struct {
  EFI_GUID PackageListGuid;
  UINT32 PackageLength;  // the whole list, header included
} EFI_HII_PACKAGE_LIST_HEADER;
static_assert(sizeof(EFI_HII_PACKAGE_LIST_HEADER) == 20, "package list header is 20 bytes");
static_assert(__builtin_offsetof(EFI_HII_PACKAGE_LIST_HEADER, PackageLength) == 16, "PackageLength at 16");

// ---- Physical keys ------------------------------------------------------------------------------

// The physical key names (ISO 9995-like rows: A is the space-bar row, E the digit row). Keys marked
// on the reference keyboard as present only on some boards: B0 (left of B1 on ISO boards), C12
// (left of Enter on ISO boards) and D13 (above Enter on ANSI boards).
enum EFI_KEY : UINT32 {
  EfiKeyLCtrl,
  EfiKeyA0,
  EfiKeyLAlt,
  EfiKeySpaceBar,
  EfiKeyA2,
  EfiKeyA3,
  EfiKeyA4,
  EfiKeyRCtrl,
  EfiKeyLeftArrow,
  EfiKeyDownArrow,
  EfiKeyRightArrow,
  EfiKeyZero,
  EfiKeyPeriod,
  EfiKeyEnter,
  EfiKeyLShift,
  EfiKeyB0,
  EfiKeyB1,
  EfiKeyB2,
  EfiKeyB3,
  EfiKeyB4,
  EfiKeyB5,
  EfiKeyB6,
  EfiKeyB7,
  EfiKeyB8,
  EfiKeyB9,
  EfiKeyB10,
  EfiKeyRShift,
  EfiKeyUpArrow,
  EfiKeyOne,
  EfiKeyTwo,
  EfiKeyThree,
  EfiKeyCapsLock,
  EfiKeyC1,
  EfiKeyC2,
  EfiKeyC3,
  EfiKeyC4,
  EfiKeyC5,
  EfiKeyC6,
  EfiKeyC7,
  EfiKeyC8,
  EfiKeyC9,
  EfiKeyC10,
  EfiKeyC11,
  EfiKeyC12,
  EfiKeyFour,
  EfiKeyFive,
  EfiKeySix,
  EfiKeyPlus,
  EfiKeyTab,
  EfiKeyD1,
  EfiKeyD2,
  EfiKeyD3,
  EfiKeyD4,
  EfiKeyD5,
  EfiKeyD6,
  EfiKeyD7,
  EfiKeyD8,
  EfiKeyD9,
  EfiKeyD10,
  EfiKeyD11,
  EfiKeyD12,
  EfiKeyD13,
  EfiKeyDel,
  EfiKeyEnd,
  EfiKeyPgDn,
  EfiKeySeven,
  EfiKeyEight,
  EfiKeyNine,
  EfiKeyE0,
  EfiKeyE1,
  EfiKeyE2,
  EfiKeyE3,
  EfiKeyE4,
  EfiKeyE5,
  EfiKeyE6,
  EfiKeyE7,
  EfiKeyE8,
  EfiKeyE9,
  EfiKeyE10,
  EfiKeyE11,
  EfiKeyE12,
  EfiKeyBackSpace,
  EfiKeyIns,
  EfiKeyHome,
  EfiKeyPgUp,
  EfiKeyNLck,
  EfiKeySlash,
  EfiKeyAsterisk,
  EfiKeyMinus,
  EfiKeyEsc,
  EfiKeyF1,
  EfiKeyF2,
  EfiKeyF3,
  EfiKeyF4,
  EfiKeyF5,
  EfiKeyF6,
  EfiKeyF7,
  EfiKeyF8,
  EfiKeyF9,
  EfiKeyF10,
  EfiKeyF11,
  EfiKeyF12,
  EfiKeyPrint,
  EfiKeySLck,
  EfiKeyPause,
  // Later revisions of the UEFI specification append ten international keys, for the keys that
  // some national boards have beyond the 105 above.
  EfiKeyIntl0,
  EfiKeyIntl1,
  EfiKeyIntl2,
  EfiKeyIntl3,
  EfiKeyIntl4,
  EfiKeyIntl5,
  EfiKeyIntl6,
  EfiKeyIntl7,
  EfiKeyIntl8,
  EfiKeyIntl9
};
static_assert(sizeof(EFI_KEY) == 4, "EFI_KEY is 32-bit");
static_assert(EfiKeyD13 == 61 && EfiKeyE0 == 68 && EfiKeyPause == 104 && EfiKeyIntl0 == 105, "EFI_KEY numbering");

// ---- Key descriptors ----------------------------------------------------------------------------

typedef struct {
  EFI_KEY Key;
  CHAR16 Unicode;
  CHAR16 ShiftedUnicode;
  CHAR16 AltGrUnicode;
  CHAR16 ShiftedAltGrUnicode;
  UINT16 Modifier;
  UINT16 AffectedAttribute;
} EFI_KEY_DESCRIPTOR;
static_assert(sizeof(EFI_KEY_DESCRIPTOR) == 16, "EFI_KEY_DESCRIPTOR is 16 bytes");
static_assert(__builtin_offsetof(EFI_KEY_DESCRIPTOR, Unicode) == 4, "Unicode at 4");
static_assert(__builtin_offsetof(EFI_KEY_DESCRIPTOR, ShiftedAltGrUnicode) == 10, "ShiftedAltGrUnicode at 10");
static_assert(__builtin_offsetof(EFI_KEY_DESCRIPTOR, Modifier) == 12, "Modifier at 12");
static_assert(__builtin_offsetof(EFI_KEY_DESCRIPTOR, AffectedAttribute) == 14, "AffectedAttribute at 14");

// AffectedAttribute bits.
#define EFI_AFFECTED_BY_STANDARD_SHIFT 0x0001
#define EFI_AFFECTED_BY_CAPS_LOCK 0x0002
#define EFI_AFFECTED_BY_NUM_LOCK 0x0004

// Modifier values: what a key does when it does not (only) type a character.
#define EFI_NULL_MODIFIER 0x0000
#define EFI_LEFT_CONTROL_MODIFIER 0x0001
#define EFI_RIGHT_CONTROL_MODIFIER 0x0002
#define EFI_LEFT_ALT_MODIFIER 0x0003
#define EFI_RIGHT_ALT_MODIFIER 0x0004
#define EFI_ALT_GR_MODIFIER 0x0005
#define EFI_INSERT_MODIFIER 0x0006
#define EFI_DELETE_MODIFIER 0x0007
#define EFI_PAGE_DOWN_MODIFIER 0x0008
#define EFI_PAGE_UP_MODIFIER 0x0009
#define EFI_HOME_MODIFIER 0x000A
#define EFI_END_MODIFIER 0x000B
#define EFI_LEFT_SHIFT_MODIFIER 0x000C
#define EFI_RIGHT_SHIFT_MODIFIER 0x000D
#define EFI_CAPS_LOCK_MODIFIER 0x000E
#define EFI_NUM_LOCK_MODIFIER 0x000F
#define EFI_LEFT_ARROW_MODIFIER 0x0010
#define EFI_RIGHT_ARROW_MODIFIER 0x0011
#define EFI_DOWN_ARROW_MODIFIER 0x0012
#define EFI_UP_ARROW_MODIFIER 0x0013
// A non-spacing (dead) key: its descriptor is followed by EFI_NS_KEY_DEPENDENCY_MODIFIER
// descriptors, one per key it composes with, carrying the composed characters.
#define EFI_NS_KEY_MODIFIER 0x0014
#define EFI_NS_KEY_DEPENDENCY_MODIFIER 0x0015
#define EFI_FUNCTION_KEY_ONE_MODIFIER 0x0016
#define EFI_FUNCTION_KEY_TWO_MODIFIER 0x0017
#define EFI_FUNCTION_KEY_THREE_MODIFIER 0x0018
#define EFI_FUNCTION_KEY_FOUR_MODIFIER 0x0019
#define EFI_FUNCTION_KEY_FIVE_MODIFIER 0x001A
#define EFI_FUNCTION_KEY_SIX_MODIFIER 0x001B
#define EFI_FUNCTION_KEY_SEVEN_MODIFIER 0x001C
#define EFI_FUNCTION_KEY_EIGHT_MODIFIER 0x001D
#define EFI_FUNCTION_KEY_NINE_MODIFIER 0x001E
#define EFI_FUNCTION_KEY_TEN_MODIFIER 0x001F
#define EFI_FUNCTION_KEY_ELEVEN_MODIFIER 0x0020
#define EFI_FUNCTION_KEY_TWELVE_MODIFIER 0x0021
#define EFI_PRINT_MODIFIER 0x0022
#define EFI_SYS_REQUEST_MODIFIER 0x0023
#define EFI_SCROLL_LOCK_MODIFIER 0x0024
#define EFI_PAUSE_MODIFIER 0x0025
#define EFI_BREAK_MODIFIER 0x0026
#define EFI_LEFT_LOGO_MODIFIER 0x0027
#define EFI_RIGHT_LOGO_MODIFIER 0x0028
#define EFI_MENU_MODIFIER 0x0029

// ---- Keyboard package ---------------------------------------------------------------------------
//
// Package header (type EFI_HII_PACKAGE_KEYBOARD_LAYOUT), then the UINT16 LayoutCount, then the
// layouts back to back. Each layout:
//   UINT16   LayoutLength                 the whole layout, this field included
//   EFI_GUID Guid
//   UINT32   LayoutDescriptorStringOffset from the start of the layout to its description bundle
//   UINT8    DescriptorCount
//   EFI_KEY_DESCRIPTOR Descriptors[DescriptorCount]
//   ... then, at LayoutDescriptorStringOffset, the description bundle: UINT16 DescriptionCount and
//   that many "language-tag space description" NUL-terminated CHAR16 strings.

#pragma pack(push, 1)
typedef struct {
  EFI_HII_PACKAGE_HEADER Header;
  UINT16 LayoutCount;
} EFI_HII_KEYBOARD_PACKAGE_HDR;

typedef struct {
  UINT16 LayoutLength;
  EFI_GUID Guid;
  UINT32 LayoutDescriptorStringOffset;
  UINT8 DescriptorCount;
  // EFI_KEY_DESCRIPTOR Descriptors[] follow.
} EFI_HII_KEYBOARD_LAYOUT;
#pragma pack(pop)
static_assert(sizeof(EFI_HII_KEYBOARD_PACKAGE_HDR) == 6, "keyboard package header is 6 bytes");
static_assert(sizeof(EFI_HII_KEYBOARD_LAYOUT) == 23, "keyboard layout header is 23 bytes");
static_assert(__builtin_offsetof(EFI_HII_KEYBOARD_LAYOUT, Guid) == 2, "layout Guid at 2");
static_assert(__builtin_offsetof(EFI_HII_KEYBOARD_LAYOUT, LayoutDescriptorStringOffset) == 18,
              "LayoutDescriptorStringOffset at 18");
static_assert(__builtin_offsetof(EFI_HII_KEYBOARD_LAYOUT, DescriptorCount) == 22, "DescriptorCount at 22");
