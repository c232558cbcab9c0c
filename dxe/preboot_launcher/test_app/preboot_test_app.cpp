// PrebootTestApp: exits with the status "PrebootTestAppExitStatus" holds, the way
// "PrebootTestAppExitWay" names (a return, or the Exit boot service with or without exit data), and
// leaves a record of the start (count, load options, image size) in "PrebootTestAppRecord".
#include "guid/preboot_test_app.h"

#include "dxe_support_lib.h"
#include "efi/loaded_image.h"

namespace {

EFI_GUID mTestAppVariableGuid = PREBOOT_TEST_APP_VARIABLE_GUID;
EFI_GUID mLoadedImageProtocolGuid = EFI_LOADED_IMAGE_PROTOCOL_GUID;

}  // namespace

// The variable names live in writable data, so the image carries base relocations as the loaders
// of relocatable images expect (code alone would reach everything PC-relative and need none).
CONST CHAR16 *mExitStatusVariableName = PREBOOT_TEST_APP_EXIT_STATUS_NAME;
CONST CHAR16 *mRecordVariableName = PREBOOT_TEST_APP_RECORD_NAME;
CONST CHAR16 *mExitWayVariableName = PREBOOT_TEST_APP_EXIT_WAY_NAME;
CONST CHAR16 mExitData[] = u"PrebootTestApp exit data";

extern "C" EFI_STATUS EFIAPI PrebootTestAppEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  LibInitialize(ImageHandle, SystemTable);

  UINT64 ExitStatus = EFI_SUCCESS;
  UINTN Size = sizeof(ExitStatus);
  if (EFI_ERROR(gRT->GetVariable(mExitStatusVariableName, &mTestAppVariableGuid, NULL, &Size, &ExitStatus)) ||
      Size != sizeof(ExitStatus)) {
    ExitStatus = EFI_SUCCESS;
  }

  PREBOOT_TEST_APP_RECORD Record;
  MemFill(&Record, sizeof(Record), 0);
  Size = sizeof(Record);
  if (EFI_ERROR(gRT->GetVariable(mRecordVariableName, &mTestAppVariableGuid, NULL, &Size, &Record)) ||
      Size != sizeof(Record)) {
    MemFill(&Record, sizeof(Record), 0);
  }
  UINT32 Starts = Record.Starts + 1;
  MemFill(&Record, sizeof(Record), 0);
  Record.Starts = Starts;
  EFI_LOADED_IMAGE_PROTOCOL *Loaded = NULL;
  if (!EFI_ERROR(gBS->HandleProtocol(ImageHandle, &mLoadedImageProtocolGuid, (VOID **)&Loaded)) && Loaded != NULL) {
    Record.LoadedImageFound = 1;
    Record.LoadOptionsSize = Loaded->LoadOptionsSize;
    Record.LoadOptionsPresent = Loaded->LoadOptions != NULL;
    Record.ImageSize = Loaded->ImageSize;
  }
  Record.ExitStatus = ExitStatus;
  gRT->SetVariable(mRecordVariableName, &mTestAppVariableGuid, EFI_VARIABLE_BOOTSERVICE_ACCESS, sizeof(Record),
                   &Record);

  UINT8 ExitWay = PREBOOT_TEST_APP_EXIT_RETURN;
  Size = sizeof(ExitWay);
  if (EFI_ERROR(gRT->GetVariable(mExitWayVariableName, &mTestAppVariableGuid, NULL, &Size, &ExitWay)) ||
      Size != sizeof(ExitWay)) {
    ExitWay = PREBOOT_TEST_APP_EXIT_RETURN;
  }
  if (ExitWay == PREBOOT_TEST_APP_EXIT_SERVICE) {
    gBS->Exit(ImageHandle, (EFI_STATUS)ExitStatus, 0, NULL);
  } else if (ExitWay == PREBOOT_TEST_APP_EXIT_WITH_DATA) {
    // UEFI 2.10, 7.4: exit data is a pool buffer holding a NUL-terminated string; it passes to
    // whoever started the image.
    CHAR16 *Data = (CHAR16 *)LibAllocatePool(sizeof(mExitData));
    if (Data != NULL) {
      MemCopy(Data, (VOID *)mExitData, sizeof(mExitData));
      gBS->Exit(ImageHandle, (EFI_STATUS)ExitStatus, sizeof(mExitData), Data);
    }
  }
  return (EFI_STATUS)ExitStatus;
}
