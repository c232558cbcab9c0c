// KeyboardLayoutDxe: at its entry point, builds the package list of the selected keyboard layouts
// and adds it to the HII database. The driver keeps no state once its entry point returns.
#include "keyboard_layouts.h"

#include "dxe_support_lib.h"

namespace {

EFI_GUID mHiiDatabaseProtocolGuid = EFI_HII_DATABASE_PROTOCOL_GUID;

}  // namespace

EFI_STATUS RegisterKeyboardLayoutSelection(EFI_HANDLE ImageHandle, const KEYBOARD_LAYOUT_SELECTION *Selection) {
  const UINTN Total = KeyboardPackageListSize(Selection);
  VOID *PackageList = NULL;
  EFI_STATUS Status = gBS->AllocatePool(EfiBootServicesData, Total, &PackageList);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  gBS->SetMem(PackageList, Total, 0);
  WriteKeyboardPackageList(Selection, (UINT8 *)PackageList, Total);

  // The database keeps its own copy; the HII handle it returns is not needed afterwards.
  EFI_HII_DATABASE_PROTOCOL *HiiDatabase = NULL;
  Status = gBS->LocateProtocol(&mHiiDatabaseProtocolGuid, NULL, (VOID **)&HiiDatabase);
  if (!EFI_ERROR(Status)) {
    EFI_HII_HANDLE HiiHandle = NULL;
    Status = HiiDatabase->NewPackageList(HiiDatabase, (const EFI_HII_PACKAGE_LIST_HEADER *)PackageList, ImageHandle,
                                         &HiiHandle);
  }
  gBS->FreePool(PackageList);
  return Status;
}

EFI_STATUS RegisterKeyboardLayouts(EFI_HANDLE ImageHandle) {
  return RegisterKeyboardLayoutSelection(ImageHandle, &SelectedKeyboardLayouts);
}

extern "C" EFI_STATUS EFIAPI KeyboardLayoutEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  LibInitialize(ImageHandle, SystemTable);
  return RegisterKeyboardLayouts(ImageHandle);
}
