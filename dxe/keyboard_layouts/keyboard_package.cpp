// The keyboard-layout package list: one HII package list holding one keyboard package with the
// selected layouts, then the end package. Every multi-byte field is written little-endian, byte by
// byte, at its offset; nothing in the list is aligned.
#include "keyboard_layouts.h"

#include "dxe_support_lib.h"

namespace {

EFI_GUID mKeyboardLayoutPackageListGuid = KEYBOARD_LAYOUT_PACKAGE_LIST_GUID;

VOID PutUint16(UINT8 *At, UINT16 Value) {
  At[0] = (UINT8)Value;
  At[1] = (UINT8)(Value >> 8);
}

VOID PutUint24(UINT8 *At, UINT32 Value) {
  At[0] = (UINT8)Value;
  At[1] = (UINT8)(Value >> 8);
  At[2] = (UINT8)(Value >> 16);
}

VOID PutUint32(UINT8 *At, UINT32 Value) {
  PutUint24(At, Value);
  At[3] = (UINT8)(Value >> 24);
}

// Size of one layout: header 23, descriptors, 8 reserved, DescriptionCount 2, the name with its
// NUL, 8 reserved.
UINTN LayoutLength(const KEYBOARD_LAYOUT_DEFINITION *Layout) {
  return 2 * StrLength(Layout->Name) + Layout->DescriptorBytes + KEYBOARD_LAYOUT_FIXED_BYTES;
}

// Walks the selection up to its count, stopping at a definition without descriptors.
template <typename Visit>
UINT16 ForEachLayout(const KEYBOARD_LAYOUT_SELECTION *Selection, Visit &&Visitor) {
  UINT16 Written = 0;
  for (UINT16 Index = 0; Index < Selection->Count; Index++) {
    const KEYBOARD_LAYOUT_DEFINITION *Layout = Selection->Layouts[Index];
    if (Layout->Descriptors == NULL) {
      break;
    }
    Visitor(Layout);
    Written++;
  }
  return Written;
}

}  // namespace

UINTN KeyboardPackageListSize(const KEYBOARD_LAYOUT_SELECTION *Selection) {
  UINTN Total = KEYBOARD_PACKAGE_LIST_FIXED_BYTES;
  ForEachLayout(Selection, [&](const KEYBOARD_LAYOUT_DEFINITION *Layout) { Total += LayoutLength(Layout); });
  return Total;
}

VOID WriteKeyboardPackageList(const KEYBOARD_LAYOUT_SELECTION *Selection, UINT8 *Buffer, UINTN Size) {
  // Package list header, then the keyboard package header: its 24-bit length covers everything
  // but the list header and the end package.
  gBS->CopyMem(Buffer, &mKeyboardLayoutPackageListGuid, sizeof(EFI_GUID));
  PutUint32(Buffer + 16, (UINT32)Size);
  PutUint24(Buffer + 20, (UINT32)(Size - 24));
  Buffer[23] = EFI_HII_PACKAGE_KEYBOARD_LAYOUT;

  UINT8 *Layout = Buffer + 26;
  const UINT16 Count = ForEachLayout(Selection, [&](const KEYBOARD_LAYOUT_DEFINITION *Definition) {
    const UINTN NameChars = StrLength(Definition->Name);
    const UINTN DescriptorBytes = Definition->DescriptorBytes;
    PutUint16(Layout, (UINT16)LayoutLength(Definition));
    gBS->CopyMem(Layout + 2, (VOID *)&Definition->Guid, sizeof(EFI_GUID));
    PutUint32(Layout + 18, (UINT32)(DescriptorBytes + 31));
    Layout[22] = (UINT8)(DescriptorBytes / sizeof(EFI_KEY_DESCRIPTOR));
    gBS->CopyMem(Layout + 23, (VOID *)Definition->Descriptors, DescriptorBytes);
    // 8 reserved bytes (left zero), the description bundle with one string, 8 reserved bytes.
    PutUint16(Layout + DescriptorBytes + 31, 1);
    gBS->CopyMem(Layout + DescriptorBytes + 33, (VOID *)Definition->Name, 2 * NameChars + 2);
    Layout += LayoutLength(Definition);
  });
  PutUint16(Buffer + 24, Count);

  // End package.
  PutUint24(Buffer + Size - 4, 4);
  Buffer[Size - 1] = EFI_HII_PACKAGE_END;
}
