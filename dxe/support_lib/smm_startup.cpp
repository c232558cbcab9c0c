// SMM driver start-up: the two roads of a Framework SMM driver's entry point.
#include "smm_startup.h"

#include "efi/loaded_image.h"

EFI_SMM_BASE_PROTOCOL *gSmmBase = NULL;
EFI_SMM_SYSTEM_TABLE *gSmst = NULL;
BOOLEAN gInSmm = FALSE;

static CONST EFI_GUID mSmmBaseProtocolGuid = EFI_SMM_BASE_PROTOCOL_GUID;
static CONST EFI_GUID mLoadedImageProtocolGuid = EFI_LOADED_IMAGE_PROTOCOL_GUID;
static CONST EFI_GUID mDevicePathProtocolGuid = EFI_DEVICE_PATH_PROTOCOL_GUID;
static CONST EFI_GUID mSmmRuntimeServicesTableGuid = EFI_SMM_RUNTIME_SERVICES_TABLE_GUID;

VOID *GetSmstConfigTable(CONST EFI_GUID *Guid) {
  if (gSmst == NULL) {
    return NULL;
  }
  for (UINTN Index = 0; Index < gSmst->NumberOfTableEntries; Index++) {
    EFI_CONFIGURATION_TABLE *Entry = &gSmst->SmmConfigurationTable[Index];
    if (MemCompare(&Entry->VendorGuid, Guid, sizeof(EFI_GUID)) == 0) {
      return Entry->VendorTable;
    }
  }
  return NULL;
}

// The first copy: register the image's own file (its device's path followed by its file path)
// with the SMM base, which loads it into SMRAM and runs the second copy.
static EFI_STATUS RegisterOwnFile(EFI_HANDLE ImageHandle) {
  EFI_LOADED_IMAGE_PROTOCOL *Loaded = NULL;
  EFI_STATUS Status = gBS->HandleProtocol(ImageHandle, &mLoadedImageProtocolGuid, (VOID **)&Loaded);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  EFI_DEVICE_PATH_PROTOCOL *DevicePath = NULL;
  Status = gBS->HandleProtocol(Loaded->DeviceHandle, &mDevicePathProtocolGuid, (VOID **)&DevicePath);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  EFI_DEVICE_PATH_PROTOCOL *FilePath = AppendDevicePath(DevicePath, Loaded->FilePath);
  if (FilePath == NULL) {
    // No pool for the composed path: registering a NULL path would ask the SMM base for nothing.
    return EFI_OUT_OF_RESOURCES;
  }
  EFI_HANDLE SmmImageHandle = NULL;
  Status = gSmmBase->Register(gSmmBase, FilePath, NULL, 0, &SmmImageHandle, FALSE);
  gBS->FreePool(FilePath);
  return Status;
}

EFI_STATUS StartSmmDriver(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable, SMM_DRIVER_ENTRY InSmmEntry,
                          SMM_DRIVER_ENTRY OutsideSmmEntry) {
  LibInitialize(ImageHandle, SystemTable);

  EFI_STATUS Status = gBS->LocateProtocol(&mSmmBaseProtocolGuid, NULL, (VOID **)&gSmmBase);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  BOOLEAN InSmm = FALSE;
  (VOID) gSmmBase->InSmm(gSmmBase, &InSmm);  // its status is not looked at

  if (!InSmm) {
    if (OutsideSmmEntry != NULL) {
      Status = OutsideSmmEntry(ImageHandle, SystemTable);
      if (EFI_ERROR(Status)) {
        return Status;
      }
    }
    return RegisterOwnFile(ImageHandle);
  }

  Status = gSmmBase->GetSmstLocation(gSmmBase, &gSmst);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  EFI_RUNTIME_SERVICES *SmmRuntime = (EFI_RUNTIME_SERVICES *)GetSmstConfigTable(&mSmmRuntimeServicesTableGuid);
  if (SmmRuntime != NULL) {
    gRT = SmmRuntime;
  }
  gInSmm = TRUE;
  return InSmmEntry(ImageHandle, SystemTable);
}
