// KeyboardLayoutDxe: the catalogue of keyboard layouts this firmware carries, and the driver that
// registers the selected ones with the HII database as one keyboard-layout package.
#pragma once

#include "efi/dxe.h"
#include "efi/hii.h"

// One layout of the catalogue, read-only.
typedef struct {
  const EFI_KEY_DESCRIPTOR *Descriptors;  // in the order they are copied into the package
  UINT16 DescriptorBytes;                 // 16 per descriptor
  const CHAR16 *Name;                     // "language-tag description", NUL-terminated
  EFI_GUID Guid;
} KEYBOARD_LAYOUT_DEFINITION;

// The layouts that go into the package, in package order. A definition whose Descriptors pointer
// is NULL ends the list early.
typedef struct {
  const KEYBOARD_LAYOUT_DEFINITION *const *Layouts;
  UINT16 Count;
} KEYBOARD_LAYOUT_SELECTION;

#define KEYBOARD_LAYOUT_CATALOGUE_SIZE 14

// {3214F54A-45F9-46C1-A998-7F913F3A18B9}
#define KEYBOARD_LAYOUT_PACKAGE_LIST_GUID \
  {0x3214F54A, 0x45F9, 0x46C1, {0xA9, 0x98, 0x7F, 0x91, 0x3F, 0x3A, 0x18, 0xB9}}

// Catalogue order: US English, Spanish, French, Brazilian, Dutch, German, Italian, Swedish, Danish,
// Finnish, Norwegian, Japanese, Korean, Chinese.
extern const KEYBOARD_LAYOUT_DEFINITION KeyboardLayoutCatalogue[KEYBOARD_LAYOUT_CATALOGUE_SIZE];

// This firmware's selection: the US English layout alone.
extern const KEYBOARD_LAYOUT_SELECTION SelectedKeyboardLayouts;

// Package-list layout (all fields little-endian, nothing aligned).
#define KEYBOARD_PACKAGE_LIST_FIXED_BYTES 30  // list header 20, package header 4, LayoutCount 2, end 4
#define KEYBOARD_LAYOUT_FIXED_BYTES 43        // 23 header, 8 reserved, 2 count, 2 NUL, 8 reserved

// Size of the package list for a selection: 30 + sum of (2 * name length + descriptor bytes + 43).
UINTN KeyboardPackageListSize(const KEYBOARD_LAYOUT_SELECTION *Selection);

// Writes the package list for a selection into Buffer, which holds KeyboardPackageListSize bytes
// and is already zero-filled (the reserved fields are left as they are). Copies with gBS->CopyMem.
VOID WriteKeyboardPackageList(const KEYBOARD_LAYOUT_SELECTION *Selection, UINT8 *Buffer, UINTN Size);

// Builds the package list of a selection in boot-services pool, adds it to the HII database with
// ImageHandle as the driver handle and frees it again. Returns the AllocatePool error, the
// LocateProtocol error when there is no HII database, or NewPackageList's status. Needs gBS.
EFI_STATUS RegisterKeyboardLayoutSelection(EFI_HANDLE ImageHandle, const KEYBOARD_LAYOUT_SELECTION *Selection);

// Registers this firmware's selection (SelectedKeyboardLayouts).
EFI_STATUS RegisterKeyboardLayouts(EFI_HANDLE ImageHandle);

// The driver's entry point: LibInitialize, then RegisterKeyboardLayouts.
extern "C" EFI_STATUS EFIAPI KeyboardLayoutEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
