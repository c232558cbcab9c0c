// PrebootTestApp: exits with the status "PrebootTestAppExitStatus" holds and leaves a record of the
// start (count, load options, image size) in "PrebootTestAppRecord".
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
  return (EFI_STATUS)ExitStatus;
}
