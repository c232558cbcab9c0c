// PrebootAuthLauncher: the console the two screens are written to, and the key wait after them.
#include "dxe_support_lib.h"
#include "preboot_launcher.h"

EFI_STATUS PrepareConsole(VOID) {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *ConOut = gST->ConOut;
  if (ConOut != NULL) {
    ConOut->EnableCursor(ConOut, FALSE);
    ConOut->SetAttribute(ConOut, EFI_TEXT_ATTR(EFI_WHITE, EFI_BLACK));
    ConOut->ClearScreen(ConOut);
  }
  return EFI_SUCCESS;
}

EFI_STATUS ConsolePrint(CONST CHAR16 *String) {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *ConOut = gST->ConOut;
  if (ConOut != NULL) {
    ConOut->OutputString(ConOut, (CHAR16 *)String);
  }
  return EFI_SUCCESS;
}

EFI_STATUS WaitForKeyStroke(EFI_INPUT_KEY *Key) {
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL *ConIn = gST->ConIn;
  if (ConIn == NULL || ConIn->WaitForKey == NULL) {
    return EFI_NOT_READY;
  }
  Key->ScanCode = 0;
  Key->UnicodeChar = 0;
  EFI_STATUS Status;
  do {
    UINTN Index = 0;
    Status = gBS->WaitForEvent(1, &ConIn->WaitForKey, &Index);
    // A wait that fails will fail again: looping on it would hang the boot.
    if (EFI_ERROR(Status)) {
      return Status;
    }
    Status = ConIn->ReadKeyStroke(ConIn, Key);
    // EFI_NOT_READY: the event fired before a key could be read, so wait again. Any other error is
    // an input device that will not deliver a key (UEFI 2.10, 12.3: EFI_DEVICE_ERROR), and the
    // event it keeps signalling would turn the wait into a loop that never ends.
    if (EFI_ERROR(Status) && Status != EFI_NOT_READY) {
      return Status;
    }
  } while (Key->ScanCode == 0 && Key->UnicodeChar == 0);
  return Status;
}
