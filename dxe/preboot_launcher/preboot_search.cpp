// PrebootAuthLauncher: the search over the internal hard-disk file systems, the whole-file read,
// and the verify-load-start of the application from the one buffer that was verified.
#include "dxe_support_lib.h"
#include "preboot_launcher.h"

namespace {

EFI_GUID mSimpleFileSystemProtocolGuid = EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID;
EFI_GUID mDevicePathProtocolGuid = EFI_DEVICE_PATH_PROTOCOL_GUID;
EFI_GUID mLoadedImageProtocolGuid = EFI_LOADED_IMAGE_PROTOCOL_GUID;
EFI_GUID mImageSignatureProtocolGuid = IMAGE_SIGNATURE_PROTOCOL_GUID;
EFI_GUID mFileInfoGuid = EFI_FILE_INFO_ID;

CONST CHAR16 *CONST PrebootAppDirectories[] = {PREBOOT_APP_DIRECTORY};
#define PREBOOT_APP_DIRECTORY_COUNT (sizeof(PrebootAppDirectories) / sizeof(PrebootAppDirectories[0]))

// Room for "<directory>\<file name>" and its NUL.
#define PREBOOT_PATH_CHARS 104

// The file's size from its EFI_FILE_INFO, or 0 when it cannot be had. A size that does not fit
// 32 bits counts as unreadable: cutting it to its low half would read a different, shorter file.
UINT32 FileLength(EFI_FILE_PROTOCOL *File) {
  UINTN InfoSize = 0;
  if (File->GetInfo(File, &mFileInfoGuid, &InfoSize, NULL) != EFI_BUFFER_TOO_SMALL) {
    return 0;
  }
  if (InfoSize < SIZE_OF_EFI_FILE_INFO) {
    return 0;
  }
  EFI_FILE_INFO *Info = NULL;
  if (EFI_ERROR(gBS->AllocatePool(EfiBootServicesData, InfoSize, (VOID **)&Info))) {
    return 0;
  }
  UINT32 Length = 0;
  if (!EFI_ERROR(File->GetInfo(File, &mFileInfoGuid, &InfoSize, Info)) && Info->FileSize <= 0xFFFFFFFFull) {
    Length = (UINT32)Info->FileSize;
  }
  gBS->FreePool(Info);
  return Length;
}

// One candidate directory on one file system: read both files, verify, load, start. Returns the
// application's exit status, or PREBOOT_APP_NOT_FOUND when the candidate is dropped. Every buffer
// it allocates is freed before it returns.
UINTN TryDirectory(EFI_HANDLE Handle, EFI_FILE_PROTOCOL *Root, CONST CHAR16 *Directory) {
  CHAR16 Path[PREBOOT_PATH_CHARS];
  UINT32 SigSize = 0;
  UINT32 ImgSize = 0;

  FormatTextUnbounded(Path, u"%s\\%s", Directory, PREBOOT_APP_SIGNATURE_NAME);
  UINT8 *Sig = (UINT8 *)ReadWholeFile(Root, Path, &SigSize);
  if (Sig == NULL) {
    return PREBOOT_APP_NOT_FOUND;
  }
  FormatTextUnbounded(Path, u"%s\\%s", Directory, PREBOOT_APP_IMAGE_NAME);
  UINT8 *Img = (UINT8 *)ReadWholeFile(Root, Path, &ImgSize);
  if (Img == NULL) {
    gBS->FreePool(Sig);
    return PREBOOT_APP_NOT_FOUND;
  }

  UINTN Result = PREBOOT_APP_NOT_FOUND;
  IMAGE_SIGNATURE_PROTOCOL *Verifier = NULL;
  FILEPATH_DEVICE_PATH *Node = NULL;
  EFI_DEVICE_PATH_PROTOCOL *DevicePath = NULL;
  EFI_DEVICE_PATH_PROTOCOL *FullPath = NULL;
  EFI_HANDLE AppHandle = NULL;
  EFI_LOADED_IMAGE_PROTOCOL *Loaded = NULL;
  UINTN NodeLength = SIZE_OF_FILEPATH_DEVICE_PATH + 2 * (StrLength(Path) + 1);

  if (SigSize != PREBOOT_APP_SIGNATURE_SIZE) {
    goto Done;
  }
  if (EFI_ERROR(gBS->LocateProtocol(&mImageSignatureProtocolGuid, NULL, (VOID **)&Verifier)) || Verifier == NULL) {
    goto Done;
  }
  // Img is the only copy of the image from here on: it is what is verified and what LoadImage gets.
  if (!Verifier->VerifySignature(Sig, Img, ImgSize, PrebootAppKey)) {
    goto Done;
  }
  if (EFI_ERROR(gBS->AllocatePool(EfiBootServicesData, NodeLength, (VOID **)&Node))) {
    Node = NULL;
    goto Done;
  }
  if (EFI_ERROR(gBS->HandleProtocol(Handle, &mDevicePathProtocolGuid, (VOID **)&DevicePath)) || DevicePath == NULL) {
    goto Done;
  }
  Node->Header.Type = MEDIA_DEVICE_PATH;
  Node->Header.SubType = MEDIA_FILEPATH_DP;
  SetDevicePathNodeLength(&Node->Header, NodeLength);
  gBS->CopyMem(Node->PathName, Path, NodeLength - SIZE_OF_FILEPATH_DEVICE_PATH);
  FullPath = AppendDevicePathNode(DevicePath, &Node->Header);
  if (FullPath == NULL) {
    goto Done;
  }
  {
    EFI_STATUS Status = gBS->LoadImage(FALSE, gImageHandle, FullPath, Img, ImgSize, &AppHandle);
    gBS->FreePool(FullPath);
    if (EFI_ERROR(Status)) {
      // UEFI 2.10, 7.4: EFI_SECURITY_VIOLATION may also mean the image was loaded and given a handle
      // that the platform's policy forbids starting. That image is given back, not left in memory.
      if (Status == EFI_SECURITY_VIOLATION && AppHandle != NULL) {
        gBS->UnloadImage(AppHandle);
      }
      goto Done;
    }
  }
  if (EFI_ERROR(gBS->HandleProtocol(AppHandle, &mLoadedImageProtocolGuid, (VOID **)&Loaded)) || Loaded == NULL) {
    // Loaded but not to be started: give the image back rather than leave it in memory.
    gBS->UnloadImage(AppHandle);
    goto Done;
  }
  Loaded->LoadOptions = NULL;
  Loaded->LoadOptionsSize = 0;
  Result = (UINTN)gBS->StartImage(AppHandle, NULL, NULL);

Done:
  if (Node != NULL) {
    gBS->FreePool(Node);
  }
  gBS->FreePool(Img);
  gBS->FreePool(Sig);
  return Result;
}

}  // namespace

VOID *ReadWholeFile(EFI_FILE_PROTOCOL *Root, CHAR16 *Path, UINT32 *Size) {
  *Size = 0;
  EFI_FILE_PROTOCOL *File = NULL;
  if (EFI_ERROR(Root->Open(Root, &File, Path, EFI_FILE_MODE_READ, 0)) || File == NULL) {
    return NULL;
  }
  VOID *Buffer = NULL;
  UINT32 Length = FileLength(File);
  if (Length != 0 && !EFI_ERROR(gBS->AllocatePool(EfiBootServicesData, Length, &Buffer)) && Buffer != NULL) {
    UINTN ReadSize = Length;
    // A file system that claims more bytes than the buffer holds is not believed either.
    if (EFI_ERROR(File->Read(File, &ReadSize, Buffer)) || ReadSize > Length) {
      gBS->FreePool(Buffer);
      Buffer = NULL;
    } else {
      *Size = (UINT32)ReadSize;
    }
  } else {
    Buffer = NULL;
  }
  File->Close(File);
  return Buffer;
}

UINTN FindAndStartPrebootApp(VOID) {
  UINTN Result = PREBOOT_APP_NOT_FOUND;
  UINTN Count = 0;
  EFI_HANDLE *Handles = NULL;
  if (EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol, &mSimpleFileSystemProtocolGuid, NULL, &Count, &Handles))) {
    return PREBOOT_APP_NOT_FOUND;
  }
  for (UINTN Index = 0; Index < Count && Result == PREBOOT_APP_NOT_FOUND; Index++) {
    EFI_DEVICE_PATH_PROTOCOL *Path = NULL;
    if (EFI_ERROR(gBS->HandleProtocol(Handles[Index], &mDevicePathProtocolGuid, (VOID **)&Path)) || Path == NULL ||
        !IsFixedDiskPath(Path)) {
      continue;
    }
    EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *Fs = NULL;
    if (EFI_ERROR(gBS->HandleProtocol(Handles[Index], &mSimpleFileSystemProtocolGuid, (VOID **)&Fs)) || Fs == NULL) {
      continue;
    }
    EFI_FILE_PROTOCOL *Root = NULL;
    if (EFI_ERROR(Fs->OpenVolume(Fs, &Root)) || Root == NULL) {
      continue;
    }
    for (UINTN Dir = 0; Dir < PREBOOT_APP_DIRECTORY_COUNT && Result == PREBOOT_APP_NOT_FOUND; Dir++) {
      Result = TryDirectory(Handles[Index], Root, PrebootAppDirectories[Dir]);
    }
    Root->Close(Root);
  }
  // A lookup may succeed with no handles and no buffer (UEFI 2.10, 7.3 foresees EFI_NOT_FOUND, but
  // the count says it all): there is nothing to free then.
  if (Handles != NULL) {
    gBS->FreePool(Handles);
  }
  return Result;
}
