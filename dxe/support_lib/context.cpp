// Library context, pool allocation and the self-sizing variable reader.
#include "dxe_support_lib.h"

// One set per image: each driver links its own copy of the library.
EFI_HANDLE gImageHandle = NULL;
EFI_SYSTEM_TABLE *gST = NULL;
EFI_BOOT_SERVICES *gBS = NULL;
EFI_RUNTIME_SERVICES *gRT = NULL;

VOID LibInitialize(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  if (gST != NULL) {
    return;  // already set up: the first tables stay
  }
  gST = SystemTable;
  gBS = SystemTable->BootServices;
  gImageHandle = ImageHandle;
  gRT = SystemTable->RuntimeServices;
}

VOID *LibAllocatePool(UINTN Size) {
  VOID *Buffer = NULL;
  (VOID) gBS->AllocatePool(EfiBootServicesData, Size, &Buffer);  // failure shows as NULL
  return Buffer;
}

EFI_STATUS GetVariableBuffer(CONST CHAR16 *Name, CONST EFI_GUID *Guid, UINT32 *Attributes, UINTN *DataSize,
                             VOID **Data) {
  if (*Data == NULL) {
    *DataSize = 0;
  }
  EFI_STATUS Status = gRT->GetVariable(Name, Guid, Attributes, DataSize, *Data);
  if (Status != EFI_BUFFER_TOO_SMALL) {
    return Status;
  }

  if (*Data != NULL) {
    gBS->FreePool(*Data);
  }
  *Data = LibAllocatePool(*DataSize);
  if (*Data == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }
  return gRT->GetVariable(Name, Guid, Attributes, DataSize, *Data);
}
