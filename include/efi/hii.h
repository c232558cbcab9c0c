// HII package lists, keyboard-layout packages and EFI_HII_DATABASE_PROTOCOL, written from
// UEFI 2.10, 33 and 34. Package data is packed without alignment; the structures that describe it are
// declared packed and their sizes asserted.
#pragma once

#include "efi/dxe.h"

#define EFI_HII_DATABASE_PROTOCOL_GUID \
  { 0xEF9FC172, 0xA1B2, 0x4693, { 0xB3, 0x27, 0x6D, 0x32, 0xFC, 0x41, 0x60, 0x42 } }

// An opaque handle for a registered package list, returned by NewPackageList and passed back to
// the other database calls.
typedef VOID *EFI_HII_HANDLE;

// ---- Package lists and packages -----------------------------------------------------------------

typedef struct {
  EFI_GUID PackageListGuid;
  // The 20-byte header is followed by its packages back to back, and the list ends PackageLength
  // bytes from the header's start.
  UINT32 PackageLength;  // the whole list, this header included
} EFI_HII_PACKAGE_LIST_HEADER;
static_assert(sizeof(EFI_HII_PACKAGE_LIST_HEADER) == 20, "package list header is 20 bytes");

// Length is a 24-bit field, so a package can be at most 0xFFFFFF bytes, and storing a larger value
// keeps only its low 24 bits. Both fields share one UINT32, giving the 4-byte size asserted below.
typedef struct {
  UINT32 Length : 24;  // the whole package, this header included
  UINT32 Type : 8;
} EFI_HII_PACKAGE_HEADER;
static_assert(sizeof(EFI_HII_PACKAGE_HEADER) == 4, "package header is 4 bytes");

// TYPE_ALL matches every package type when passed to ListPackageLists or RegisterPackageNotify.
// EFI_HII_PACKAGE_END is the package that closes a list, and 0xE0 to 0xFF are reserved for system
// use.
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

// ---- Keyboard layouts ---------------------------------------------------------------------------

typedef enum {
  // Each key's value is its position here, counting from zero: EfiKeyLCtrl is 0, EfiKeyEnter 13,
  // EfiKeyLShift 14 and EfiKeyB0 15.
  EfiKeyLCtrl, EfiKeyA0, EfiKeyLAlt, EfiKeySpaceBar, EfiKeyA2, EfiKeyA3, EfiKeyA4, EfiKeyRCtrl,
  EfiKeyLeftArrow, EfiKeyDownArrow, EfiKeyRightArrow, EfiKeyZero, EfiKeyPeriod, EfiKeyEnter,
  EfiKeyLShift, EfiKeyB0, EfiKeyB1, EfiKeyB2, EfiKeyB3, EfiKeyB4, EfiKeyB5, EfiKeyB6, EfiKeyB7,
  EfiKeyB8, EfiKeyB9, EfiKeyB10, EfiKeyRShift, EfiKeyUpArrow, EfiKeyOne, EfiKeyTwo, EfiKeyThree,
  EfiKeyCapsLock, EfiKeyC1, EfiKeyC2, EfiKeyC3, EfiKeyC4, EfiKeyC5, EfiKeyC6, EfiKeyC7, EfiKeyC8,
  EfiKeyC9, EfiKeyC10, EfiKeyC11, EfiKeyC12, EfiKeyFour, EfiKeyFive, EfiKeySix, EfiKeyPlus,
  EfiKeyTab, EfiKeyD1, EfiKeyD2, EfiKeyD3, EfiKeyD4, EfiKeyD5, EfiKeyD6, EfiKeyD7, EfiKeyD8,
  EfiKeyD9, EfiKeyD10, EfiKeyD11, EfiKeyD12, EfiKeyD13, EfiKeyDel, EfiKeyEnd, EfiKeyPgDn,
  EfiKeySeven, EfiKeyEight, EfiKeyNine, EfiKeyE0, EfiKeyE1, EfiKeyE2, EfiKeyE3, EfiKeyE4, EfiKeyE5,
  EfiKeyE6, EfiKeyE7, EfiKeyE8, EfiKeyE9, EfiKeyE10, EfiKeyE11, EfiKeyE12, EfiKeyBackSpace,
  EfiKeyIns, EfiKeyHome, EfiKeyPgUp, EfiKeyNLck, EfiKeySlash, EfiKeyAsterisk, EfiKeyMinus,
  EfiKeyEsc, EfiKeyF1, EfiKeyF2, EfiKeyF3, EfiKeyF4, EfiKeyF5, EfiKeyF6, EfiKeyF7, EfiKeyF8,
  EfiKeyF9, EfiKeyF10, EfiKeyF11, EfiKeyF12, EfiKeyPrint, EfiKeySLck, EfiKeyPause,
  // Appended by later UEFI revisions: the international keys some national
  // boards have beyond the 105 above.
  EfiKeyIntl0, EfiKeyIntl1, EfiKeyIntl2, EfiKeyIntl3, EfiKeyIntl4, EfiKeyIntl5, EfiKeyIntl6, EfiKeyIntl7,
  EfiKeyIntl8, EfiKeyIntl9
} EFI_KEY;
// Layout data stores these values in EFI_KEY_DESCRIPTOR.Key. Adding or dropping any enumerator
// before EfiKeyIntl0 shifts those after it and fails one of these checkpoints.
static_assert(EfiKeyB0 == 15 && EfiKeyC1 == 32 && EfiKeyD1 == 49 && EfiKeyE0 == 68 && EfiKeyEsc == 89 &&
                  EfiKeyPause == 104 && EfiKeyIntl0 == 105,
              "EFI_KEY numbering");
// A 4-byte Key puts Unicode at byte 4 of each descriptor.
static_assert(sizeof(EFI_KEY) == 4, "EFI_KEY is 32-bit");

// Key sits at 0, the four characters at 4, 6, 8 and 10, Modifier at 12 and AffectedAttribute at
// 14, leaving no padding. This struct therefore matches packed layout data even though it is
// declared outside the pack(1) block.
typedef struct {
  EFI_KEY Key;
  CHAR16 Unicode;
  CHAR16 ShiftedUnicode;
  CHAR16 AltGrUnicode;
  CHAR16 ShiftedAltGrUnicode;
  // One EFI_*_MODIFIER code; ordinary keys use EFI_NULL_MODIFIER.
  UINT16 Modifier;
  // EFI_AFFECTED_BY_* bits saying which shift or lock states change the character produced.
  UINT16 AffectedAttribute;
} EFI_KEY_DESCRIPTOR;
static_assert(sizeof(EFI_KEY_DESCRIPTOR) == 16, "key descriptor is 16 bytes");
static_assert(__builtin_offsetof(EFI_KEY_DESCRIPTOR, Modifier) == 12, "Modifier at byte 12");

// AffectedAttribute bits
#define EFI_AFFECTED_BY_STANDARD_SHIFT 0x0001
#define EFI_AFFECTED_BY_CAPS_LOCK 0x0002
#define EFI_AFFECTED_BY_NUM_LOCK 0x0004

// Modifier values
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

#pragma pack(push, 1)
// A keyboard-layout package: this header, then LayoutCount layouts back to back.
typedef struct {
  // Header.Type is EFI_HII_PACKAGE_KEYBOARD_LAYOUT here, and the first layout starts at byte 6.
  EFI_HII_PACKAGE_HEADER Header;
  UINT16 LayoutCount;
} EFI_HII_KEYBOARD_PACKAGE_HDR;

// One layout: this header, DescriptorCount descriptors, then at LayoutDescriptorStringOffset (from
// the layout's start) a UINT16 description count and the description strings.
typedef struct {
  // Bytes of this whole layout, including header, descriptors and strings, so adding LayoutLength
  // to a layout's address reaches the next one.
  UINT16 LayoutLength;
  EFI_GUID Guid;
  UINT32 LayoutDescriptorStringOffset;
  // A UINT8, so a layout has at most 255 descriptors. They start at byte 23, with descriptor i at
  // 23 + 16 * i, so the third is at byte 55.
  UINT8 DescriptorCount;
} EFI_HII_KEYBOARD_LAYOUT;
#pragma pack(pop)
// Without pack(1), alignment padding would enlarge both headers and move
// LayoutDescriptorStringOffset off byte 18, which is not a multiple of 4; these checks catch that.
static_assert(sizeof(EFI_HII_KEYBOARD_PACKAGE_HDR) == 6, "keyboard package header is 6 bytes");
static_assert(sizeof(EFI_HII_KEYBOARD_LAYOUT) == 23, "keyboard layout header is 23 bytes");
static_assert(__builtin_offsetof(EFI_HII_KEYBOARD_LAYOUT, LayoutDescriptorStringOffset) == 18, "string offset");

// ---- HII database protocol ----------------------------------------------------------------------

struct EFI_HII_DATABASE_PROTOCOL;
typedef struct EFI_HII_DATABASE_PROTOCOL EFI_HII_DATABASE_PROTOCOL;

// Bit values ORed into NotifyType for RegisterPackageNotify, one per kind of database event.
typedef UINTN EFI_HII_DATABASE_NOTIFY_TYPE;
#define EFI_HII_DATABASE_NOTIFY_NEW_PACK 0x00000001
#define EFI_HII_DATABASE_NOTIFY_REMOVE_PACK 0x00000002
#define EFI_HII_DATABASE_NOTIFY_EXPORT_PACK 0x00000004
#define EFI_HII_DATABASE_NOTIFY_ADD_PACK 0x00000008

// Called with the package that triggered the event, the handle of its list and the single
// NotifyType bit that fired.
typedef EFI_STATUS(EFIAPI *EFI_HII_DATABASE_NOTIFY)(UINT8 PackageType, CONST EFI_GUID *PackageGuid,
                                                    CONST EFI_HII_PACKAGE_HEADER *Package, EFI_HII_HANDLE Handle,
                                                    EFI_HII_DATABASE_NOTIFY_TYPE NotifyType);
// On success, *Handle receives the handle for the new list. DriverHandle associates the list with
// a driver, which GetPackageListHandle later reports.
typedef EFI_STATUS(EFIAPI *EFI_HII_DATABASE_NEW_PACK)(CONST EFI_HII_DATABASE_PROTOCOL *This,
                                                      CONST EFI_HII_PACKAGE_LIST_HEADER *PackageList,
                                                      EFI_HANDLE DriverHandle, EFI_HII_HANDLE *Handle);
typedef EFI_STATUS(EFIAPI *EFI_HII_DATABASE_REMOVE_PACK)(CONST EFI_HII_DATABASE_PROTOCOL *This,
                                                         EFI_HII_HANDLE Handle);
typedef EFI_STATUS(EFIAPI *EFI_HII_DATABASE_UPDATE_PACK)(CONST EFI_HII_DATABASE_PROTOCOL *This,
                                                         EFI_HII_HANDLE Handle,
                                                         CONST EFI_HII_PACKAGE_LIST_HEADER *PackageList);
// HandleBufferLength is in bytes. When it is too small, it is set to the bytes needed and
// EFI_BUFFER_TOO_SMALL is returned.
typedef EFI_STATUS(EFIAPI *EFI_HII_DATABASE_LIST_PACKS)(CONST EFI_HII_DATABASE_PROTOCOL *This, UINT8 PackageType,
                                                        CONST EFI_GUID *PackageGuid, UINTN *HandleBufferLength,
                                                        EFI_HII_HANDLE *Handle);
typedef EFI_STATUS(EFIAPI *EFI_HII_DATABASE_EXPORT_PACKS)(CONST EFI_HII_DATABASE_PROTOCOL *This,
                                                          EFI_HII_HANDLE Handle, UINTN *BufferSize,
                                                          EFI_HII_PACKAGE_LIST_HEADER *Buffer);
typedef EFI_STATUS(EFIAPI *EFI_HII_DATABASE_REGISTER_NOTIFY)(CONST EFI_HII_DATABASE_PROTOCOL *This,
                                                             UINT8 PackageType, CONST EFI_GUID *PackageGuid,
                                                             EFI_HII_DATABASE_NOTIFY PackageNotifyFn,
                                                             EFI_HII_DATABASE_NOTIFY_TYPE NotifyType,
                                                             EFI_HANDLE *NotifyHandle);
typedef EFI_STATUS(EFIAPI *EFI_HII_DATABASE_UNREGISTER_NOTIFY)(CONST EFI_HII_DATABASE_PROTOCOL *This,
                                                               EFI_HANDLE NotificationHandle);
// KeyGuidBufferLength is a UINT16 byte count, and it reports the size needed when the buffer is
// too small.
typedef EFI_STATUS(EFIAPI *EFI_HII_FIND_KEYBOARD_LAYOUTS)(CONST EFI_HII_DATABASE_PROTOCOL *This,
                                                          UINT16 *KeyGuidBufferLength, EFI_GUID *KeyGuidBuffer);
// A NULL KeyGuid asks for the current layout. KeyboardLayoutLength is in and out and follows the
// same too-small rule.
typedef EFI_STATUS(EFIAPI *EFI_HII_GET_KEYBOARD_LAYOUT)(CONST EFI_HII_DATABASE_PROTOCOL *This,
                                                        CONST EFI_GUID *KeyGuid, UINT16 *KeyboardLayoutLength,
                                                        EFI_HII_KEYBOARD_LAYOUT *KeyboardLayout);
// Makes the layout identified by KeyGuid the current one.
typedef EFI_STATUS(EFIAPI *EFI_HII_SET_KEYBOARD_LAYOUT)(CONST EFI_HII_DATABASE_PROTOCOL *This,
                                                        CONST EFI_GUID *KeyGuid);
typedef EFI_STATUS(EFIAPI *EFI_HII_DATABASE_GET_PACK_HANDLE)(CONST EFI_HII_DATABASE_PROTOCOL *This,
                                                             EFI_HII_HANDLE PackageListHandle,
                                                             EFI_HANDLE *DriverHandle);

// Callers reach the database only through these pointers, so their order is the interface. The
// assertion below checks that there are eleven with no padding.
struct EFI_HII_DATABASE_PROTOCOL {
  EFI_HII_DATABASE_NEW_PACK NewPackageList;
  EFI_HII_DATABASE_REMOVE_PACK RemovePackageList;
  EFI_HII_DATABASE_UPDATE_PACK UpdatePackageList;
  EFI_HII_DATABASE_LIST_PACKS ListPackageLists;
  EFI_HII_DATABASE_EXPORT_PACKS ExportPackageLists;
  EFI_HII_DATABASE_REGISTER_NOTIFY RegisterPackageNotify;
  EFI_HII_DATABASE_UNREGISTER_NOTIFY UnregisterPackageNotify;
  EFI_HII_FIND_KEYBOARD_LAYOUTS FindKeyboardLayouts;
  EFI_HII_GET_KEYBOARD_LAYOUT GetKeyboardLayout;
  EFI_HII_SET_KEYBOARD_LAYOUT SetKeyboardLayout;
  EFI_HII_DATABASE_GET_PACK_HANDLE GetPackageListHandle;
};
static_assert(sizeof(EFI_HII_DATABASE_PROTOCOL) == 11 * sizeof(VOID *), "eleven members");
