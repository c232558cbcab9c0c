// OvmfCheckApp: the default boot file of the check disk on OVMF. It loads and starts our DXE
// drivers and the platform stand-in from its own disk, calls their protocols as the platform's
// boot code and drivers would, reads what they left in the HII database and in variables, prints
// every result as "@check" lines on the console (the serial port under QEMU -nographic), and
// powers the machine off. tools/ovmf/ovmf_check.py reads the lines. A test tool, not a deliverable.
#include "dxe_support_lib.h"
#include "efi/hii.h"
#include "efi/loaded_image.h"
#include "efi/pci_io.h"
#include "efi/simple_file_system.h"
#include "efi/simple_text.h"
#include "guid/filter_boot_order.h"
#include "guid/preboot_test_app.h"
#include "guid/video_variables.h"
#include "load_option.h"
#include "ovmf_standin.h"
#include "protocol/preboot_auth_launch.h"
#include "protocol/primary_vga.h"

namespace {

EFI_GUID mLoadedImageGuid = EFI_LOADED_IMAGE_PROTOCOL_GUID;
EFI_GUID mDevicePathGuid = EFI_DEVICE_PATH_PROTOCOL_GUID;
EFI_GUID mFileSystemGuid = EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID;
EFI_GUID mFileInfoGuid = EFI_FILE_INFO_ID;
EFI_GUID mPciIoGuid = EFI_PCI_IO_PROTOCOL_GUID;
EFI_GUID mHiiDatabaseGuid = EFI_HII_DATABASE_PROTOCOL_GUID;
EFI_GUID mPrimaryVgaGuid = PRIMARY_VGA_PROTOCOL_GUID;
EFI_GUID mLaunchGuid = PREBOOT_AUTH_LAUNCH_PROTOCOL_GUID;
EFI_GUID mGlobalVariableGuid = EFI_GLOBAL_VARIABLE_GUID;
EFI_GUID mSetupGuid = SETUP_VARIABLE_GUID;
EFI_GUID mSysBusesGuid = SYS_BUSES_VARIABLE_GUID;
EFI_GUID mFilterBootOrderGuid = FILTER_BOOT_ORDER_VARIABLE_GUID;
EFI_GUID mTestAppGuid = PREBOOT_TEST_APP_VARIABLE_GUID;
EFI_GUID mStandInGuid = OVMF_STANDIN_VARIABLE_GUID;

// The drivers, in the order they are started: the stand-in first, so that the board services
// exist before the drivers look for them.
CONST CHAR16 *mDrivers[] = {u"OvmfPlatformDxe", u"KeyboardLayoutDxe", u"VideoInventoryDxe", u"PrebootAuthLauncher"};

CHAR16 mLine[512];
EFI_HANDLE mOwnDevice;
EFI_DEVICE_PATH_PROTOCOL *mOwnDevicePath;

VOID Print(CONST CHAR16 *Format, ...) {
  va_list Args;
  va_start(Args, Format);
  FormatTextV(mLine, sizeof(mLine) / sizeof(mLine[0]), Format, Args);
  va_end(Args);
  if (gST->ConOut != NULL) gST->ConOut->OutputString(gST->ConOut, mLine);
}

// "@check hex NAME OFFSET BYTES", 16 bytes a line: the serial terminal's lines stay within 80
// columns.
VOID PrintHex(CONST CHAR16 *Name, CONST VOID *Data, UINTN Size) {
  static CONST CHAR16 kDigits[] = u"0123456789abcdef";
  CONST UINT8 *Bytes = (CONST UINT8 *)Data;
  for (UINTN Offset = 0; Offset < Size; Offset += 16) {
    CHAR16 Text[2 * 16 + 1];
    UINTN N = 0;
    for (UINTN I = Offset; I < Size && I < Offset + 16; I++) {
      Text[N++] = kDigits[Bytes[I] >> 4];
      Text[N++] = kDigits[Bytes[I] & 15];
    }
    Text[N] = 0;
    Print(u"@check hex %s %d %s\r\n", Name, (INT32)Offset, Text);
  }
  if (Size == 0) Print(u"@check hex %s 0 \r\n", Name);
}

VOID PrintPath(CONST CHAR16 *Name, CONST EFI_DEVICE_PATH_PROTOCOL *Path) {
  if (Path == NULL) {
    Print(u"@check nopath %s\r\n", Name);
    return;
  }
  PrintHex(Name, Path, DevicePathSize(Path));
}

// A variable into a new pool buffer (NULL when absent), with its attributes and size.
VOID *ReadVariable(CONST CHAR16 *Name, CONST EFI_GUID *Guid, UINT32 *Attributes, UINTN *Size) {
  VOID *Data = NULL;
  if (EFI_ERROR(GetVariableBuffer(Name, Guid, Attributes, Size, &Data))) return NULL;
  return Data;
}

VOID PrintVariable(CONST CHAR16 *Label, CONST CHAR16 *Name, CONST EFI_GUID *Guid) {
  UINT32 Attributes = 0;
  UINTN Size = 0;
  VOID *Data = ReadVariable(Name, Guid, &Attributes, &Size);
  if (Data == NULL) {
    Print(u"@check var %s absent\r\n", Label);
    return;
  }
  Print(u"@check var %s attributes %d size %d\r\n", Label, (INT32)Attributes, (INT32)Size);
  PrintHex(Label, Data, Size);
  gBS->FreePool(Data);
}

// ---- Loading the drivers ------------------------------------------------------------------------

// The device path of "\ovmf\NAME.efi" on the check disk (a pool buffer), or NULL.
EFI_DEVICE_PATH_PROTOCOL *OwnFilePath(CONST CHAR16 *Name) {
  CHAR16 Path[64];
  FormatText(Path, sizeof(Path) / sizeof(Path[0]), u"\\ovmf\\%s.efi", Name);
  UINTN Length = 4 + 2 * (StrLength(Path) + 1);
  UINT8 Node[4 + sizeof(Path)];
  Node[0] = MEDIA_DEVICE_PATH;
  Node[1] = MEDIA_FILEPATH_DP;
  Node[2] = (UINT8)Length;
  Node[3] = (UINT8)(Length >> 8);
  MemCopy(Node + 4, Path, Length - 4);
  return AppendDevicePathNode(mOwnDevicePath, (CONST EFI_DEVICE_PATH_PROTOCOL *)Node);
}

// Loaded from the file by the firmware's own loader (no source buffer), then started.
VOID StartDriver(CONST CHAR16 *Name) {
  EFI_DEVICE_PATH_PROTOCOL *Path = OwnFilePath(Name);
  EFI_HANDLE Image = NULL;
  EFI_STATUS Status = Path == NULL ? EFI_OUT_OF_RESOURCES : gBS->LoadImage(FALSE, gImageHandle, Path, NULL, 0, &Image);
  if (Path != NULL) gBS->FreePool(Path);
  Print(u"@check load %s %r\r\n", Name, Status);
  if (EFI_ERROR(Status)) return;
  Status = gBS->StartImage(Image, NULL, NULL);
  Print(u"@check start %s %r\r\n", Name, Status);
}

// A small file of the check disk, at exactly Size bytes; FALSE when it is absent or of another size.
BOOLEAN ReadOwnFile(CONST CHAR16 *Name, VOID *Buffer, UINTN Size) {
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *Fs = NULL;
  EFI_FILE_PROTOCOL *Root = NULL, *File = NULL;
  if (EFI_ERROR(gBS->HandleProtocol(mOwnDevice, &mFileSystemGuid, (VOID **)&Fs)) || Fs == NULL ||
      EFI_ERROR(Fs->OpenVolume(Fs, &Root))) {
    return FALSE;
  }
  BOOLEAN Read = FALSE;
  if (!EFI_ERROR(Root->Open(Root, &File, (CHAR16 *)Name, EFI_FILE_MODE_READ, 0))) {
    UINT8 Info[SIZE_OF_EFI_FILE_INFO + 128];
    UINTN InfoSize = sizeof(Info);
    if (!EFI_ERROR(File->GetInfo(File, &mFileInfoGuid, &InfoSize, Info)) &&
        ((EFI_FILE_INFO *)Info)->FileSize == Size) {
      UINTN Got = Size;
      Read = !EFI_ERROR(File->Read(File, &Got, Buffer)) && Got == Size;
    }
    File->Close(File);
  }
  Root->Close(Root);
  return Read;
}

// ---- PCI ------------------------------------------------------------------------------------------

VOID CheckPci() {
  UINTN Count = 0;
  EFI_HANDLE *Handles = NULL;
  if (EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol, &mPciIoGuid, NULL, &Count, &Handles))) {
    Print(u"@check pci none\r\n");
    return;
  }
  for (UINTN I = 0; I < Count; I++) {
    EFI_PCI_IO_PROTOCOL *PciIo = NULL;
    UINTN Segment = 0, Bus = 0, Device = 0, Function = 0;
    UINT32 Config[3] = {};
    if (EFI_ERROR(gBS->HandleProtocol(Handles[I], &mPciIoGuid, (VOID **)&PciIo)) || PciIo == NULL ||
        EFI_ERROR(PciIo->GetLocation(PciIo, &Segment, &Bus, &Device, &Function)) ||
        EFI_ERROR(PciIo->Pci.Read(PciIo, EfiPciIoWidthUint32, 0, 3, Config))) {
      continue;
    }
    Print(u"@check pci %02x:%02x.%x %04x:%04x %06x\r\n", (UINT32)Bus, (UINT32)Device, (UINT32)Function,
          Config[0] & 0xFFFF, Config[0] >> 16, Config[2] >> 8);
  }
  gBS->FreePool(Handles);
}

// ---- Video ----------------------------------------------------------------------------------------

// The variable writes a driver makes while the shim is in the runtime-services table: each passed
// on to the firmware's own SetVariable and recorded with the status it returned, so that a write
// the firmware refuses still shows what the driver wrote. With mPermitGlobalVariables the shim
// plays a firmware that lets drivers create any variable in the EFI_GLOBAL_VARIABLE namespace: a
// write OVMF refuses there with EFI_INVALID_PARAMETER (UEFI 2.10, 3.3) is answered EFI_SUCCESS,
// so the driver goes on as it would on such a firmware.
EFI_SET_VARIABLE mFirmwareSetVariable;
BOOLEAN mPermitGlobalVariables;
UINTN mWrites;
struct {
  CHAR16 Name[32];
  EFI_GUID Guid;
  UINT32 Attributes;
  UINTN Size;
  EFI_STATUS Status;
  UINT8 Data[3520];
} mWrite[6];

EFI_STATUS EFIAPI RecordingSetVariable(CONST CHAR16 *Name, CONST EFI_GUID *Guid, UINT32 Attributes, UINTN Size,
                                       VOID *Data) {
  EFI_STATUS Status = mFirmwareSetVariable(Name, Guid, Attributes, Size, Data);
  if (mPermitGlobalVariables && Status == EFI_INVALID_PARAMETER && Guid != NULL &&
      MemCompare(Guid, &mGlobalVariableGuid, sizeof(EFI_GUID)) == 0) {
    Status = EFI_SUCCESS;
  }
  if (mWrites < sizeof(mWrite) / sizeof(mWrite[0]) && Name != NULL && Guid != NULL &&
      StrLength(Name) < 32 && (Data != NULL || Size == 0)) {
    StrCopy(mWrite[mWrites].Name, Name);
    MemCopy(&mWrite[mWrites].Guid, Guid, sizeof(EFI_GUID));
    mWrite[mWrites].Attributes = Attributes;
    mWrite[mWrites].Size = Size;
    mWrite[mWrites].Status = Status;
    MemCopy(mWrite[mWrites].Data, Data, Size < sizeof(mWrite[0].Data) ? Size : sizeof(mWrite[0].Data));
    mWrites++;
  }
  return Status;
}

VOID SetRuntimeSetVariable(EFI_SET_VARIABLE Service) {
  gRT->SetVariable = Service;
  gRT->Hdr.CRC32 = 0;
  UINT32 Crc = 0;
  gBS->CalculateCrc32(gRT, gRT->Hdr.HeaderSize, &Crc);
  gRT->Hdr.CRC32 = Crc;
}

VOID CheckVideo() {
  PRIMARY_VGA_PROTOCOL *Vga = NULL;
  EFI_STATUS Status = gBS->LocateProtocol(&mPrimaryVgaGuid, NULL, (VOID **)&Vga);
  Print(u"@check vga protocol %r\r\n", Status);
  if (EFI_ERROR(Status) || Vga == NULL) return;
  EFI_HANDLE Storage[1] = {NULL};
  EFI_HANDLE *Handles = Storage;
  UINTN Count = 0;
  // The first call builds the inventory and writes the variables.
  UINT8 Flag = 0;
  mPermitGlobalVariables = ReadOwnFile(u"\\ovmf\\permit-global-variables.bin", &Flag, sizeof(Flag)) && Flag == 1;
  Print(u"@check global-variables %s\r\n", mPermitGlobalVariables ? u"permitted" : u"firmware");
  mFirmwareSetVariable = gRT->SetVariable;
  SetRuntimeSetVariable(RecordingSetVariable);
  Vga->GetPrimaryVgaHandles(&Handles, &Count);
  SetRuntimeSetVariable(mFirmwareSetVariable);
  for (UINTN I = 0; I < mWrites; I++) {
    Print(u"@check write %s %G %d %d %r\r\n", mWrite[I].Name, &mWrite[I].Guid, (INT32)mWrite[I].Attributes,
          (INT32)mWrite[I].Size, mWrite[I].Status);
    PrintHex(mWrite[I].Name, mWrite[I].Data, mWrite[I].Size < sizeof(mWrite[0].Data) ? mWrite[I].Size : sizeof(mWrite[0].Data));
  }
  EFI_DEVICE_PATH_PROTOCOL *First = NULL, *Second = NULL;
  Vga->GetPrimaryVgaDevicePath(&First);
  Vga->GetPrimaryVgaDevicePath(&Second);
  Print(u"@check vga handles %d same-path %d\r\n", (INT32)Count, (INT32)(First == Second));
  PrintPath(u"primary-path", First);
  // The primary handle is the one whose device path the protocol hands out.
  EFI_DEVICE_PATH_PROTOCOL *HandlePath = NULL;
  if (Count == 1 && Storage[0] != NULL &&
      !EFI_ERROR(gBS->HandleProtocol(Storage[0], &mDevicePathGuid, (VOID **)&HandlePath))) {
    PrintPath(u"primary-handle-path", HandlePath);
  }
  PrintVariable(u"stored-VgaDeviceCount", VGA_DEVICE_COUNT_VARIABLE_NAME, &mGlobalVariableGuid);
  PrintVariable(u"stored-VgaDeviceInfo", VGA_DEVICE_INFO_VARIABLE_NAME, &mGlobalVariableGuid);
  PrintVariable(u"stored-SysBuses", SYS_BUSES_VARIABLE_NAME, &mSysBusesGuid);
  PrintVariable(u"stored-Setup", SETUP_VARIABLE_NAME, &mSetupGuid);
}

// ---- HII ------------------------------------------------------------------------------------------

VOID CheckHii() {
  EFI_HII_DATABASE_PROTOCOL *Hii = NULL;
  EFI_STATUS Status = gBS->LocateProtocol(&mHiiDatabaseGuid, NULL, (VOID **)&Hii);
  Print(u"@check hii protocol %r\r\n", Status);
  if (EFI_ERROR(Status) || Hii == NULL) return;
  EFI_HII_HANDLE Lists[32];
  UINTN Size = sizeof(Lists);
  Status = Hii->ListPackageLists(Hii, EFI_HII_PACKAGE_KEYBOARD_LAYOUT, NULL, &Size, Lists);
  Print(u"@check hii lists %r %d\r\n", Status, (INT32)(EFI_ERROR(Status) ? 0 : Size / sizeof(EFI_HII_HANDLE)));
  if (EFI_ERROR(Status)) return;
  for (UINTN I = 0; I < Size / sizeof(EFI_HII_HANDLE); I++) {
    UINTN Length = 0;
    Status = Hii->ExportPackageLists(Hii, Lists[I], &Length, NULL);
    if (Status != EFI_BUFFER_TOO_SMALL) {
      Print(u"@check hii export %r\r\n", Status);
      continue;
    }
    VOID *Buffer = LibAllocatePool(Length);
    if (Buffer == NULL) continue;
    Status = Hii->ExportPackageLists(Hii, Lists[I], &Length, (EFI_HII_PACKAGE_LIST_HEADER *)Buffer);
    Print(u"@check hii export %r\r\n", Status);
    if (!EFI_ERROR(Status)) PrintHex(u"hii-list", Buffer, Length);
    gBS->FreePool(Buffer);
  }
  // The layouts the database found in every package list.
  EFI_GUID Guids[32];
  UINT16 GuidBytes = sizeof(Guids);
  Status = Hii->FindKeyboardLayouts(Hii, &GuidBytes, Guids);
  Print(u"@check hii layouts %r %d\r\n", Status, (INT32)(EFI_ERROR(Status) ? 0 : GuidBytes / sizeof(EFI_GUID)));
  for (UINTN I = 0; !EFI_ERROR(Status) && I < GuidBytes / sizeof(EFI_GUID); I++) {
    UINT8 Layout[4096];
    UINT16 LayoutLength = sizeof(Layout);
    EFI_STATUS Got = Hii->GetKeyboardLayout(Hii, &Guids[I], &LayoutLength, (EFI_HII_KEYBOARD_LAYOUT *)Layout);
    // The length the service reports, then the layout's own LayoutLength.
    Print(u"@check hii layout %G %r %d %d\r\n", &Guids[I], Got, (INT32)(EFI_ERROR(Got) ? 0 : LayoutLength),
          (INT32)(EFI_ERROR(Got) ? 0 : ((EFI_HII_KEYBOARD_LAYOUT *)Layout)->LayoutLength));
  }
}

// ---- Preboot launcher -----------------------------------------------------------------------------

// The user at the keyboard: every key wait is answered at once with Enter, and counted.
EFI_SIMPLE_TEXT_INPUT_PROTOCOL mKeyboard;
UINT32 mKeyWaits;
UINT32 mKeyReads;

EFI_STATUS EFIAPI KeyboardReset(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *, BOOLEAN) { return EFI_SUCCESS; }

EFI_STATUS EFIAPI KeyboardRead(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *, EFI_INPUT_KEY *Key) {
  mKeyReads++;
  if (Key == NULL) return EFI_INVALID_PARAMETER;
  Key->ScanCode = SCAN_NULL;
  Key->UnicodeChar = CHAR_CARRIAGE_RETURN;
  return EFI_SUCCESS;
}

// A wait event's notification runs while WaitForEvent checks it (UEFI 2.10, 7.1): a key is
// always ready.
VOID EFIAPI KeyboardWaitNotify(EFI_EVENT Event, VOID *) {
  mKeyWaits++;
  gBS->SignalEvent(Event);
}

VOID SetConIn(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *ConIn) {
  gST->ConIn = ConIn;
  gST->Hdr.CRC32 = 0;
  UINT32 Crc = 0;
  gBS->CalculateCrc32(gST, gST->Hdr.HeaderSize, &Crc);
  gST->Hdr.CRC32 = Crc;
}

VOID PrintRecords(CONST CHAR16 *Label) {
  OVMF_STANDIN_RECORD StandIn = {};
  UINTN Size = sizeof(StandIn);
  if (EFI_ERROR(gRT->GetVariable(OVMF_STANDIN_RECORD_NAME, &mStandInGuid, NULL, &Size, &StandIn))) {
    MemFill(&StandIn, sizeof(StandIn), 0);
  }
  Print(u"@check verify %s %d %x\r\n", Label, StandIn.VerifyCalls, StandIn.VerifyAccepted);
  for (UINTN I = 0; I < StandIn.VerifyCalls && I < 8; I++) {
    Print(u"@check verify-size %s %d %d\r\n", Label, (INT32)I, StandIn.VerifyImageSizes[I]);
  }
  Print(u"@check action %s %d %d %d\r\n", Label, StandIn.ActionRequests, StandIn.LastAction, StandIn.LastActionNow);
  Print(u"@check query %s %d %d\r\n", Label, StandIn.QueryStateCalls, StandIn.LastQuerySelector);
  PREBOOT_TEST_APP_RECORD App = {};
  Size = sizeof(App);
  if (EFI_ERROR(gRT->GetVariable(PREBOOT_TEST_APP_RECORD_NAME, &mTestAppGuid, NULL, &Size, &App))) {
    Print(u"@check app %s none\r\n", Label);
  } else {
    Print(u"@check app %s %d %d %d %d %lx\r\n", Label, App.Starts, App.LoadOptionsSize, App.LoadOptionsPresent,
          App.LoadedImageFound, App.ExitStatus);
  }
  Print(u"@check keys %s waits %d reads %d\r\n", Label, mKeyWaits, mKeyReads);
}

VOID Launch(PREBOOT_AUTH_LAUNCH_PROTOCOL *Launcher, CONST CHAR16 *Label, EFI_DEVICE_PATH_PROTOCOL *Path) {
  PrintPath(Label, Path);
  Print(u"@check screen-begin %s\r\n", Label);
  EFI_STATUS Status = Launcher->Launch(Path);
  Print(u"\r\n@check screen-end %s\r\n", Label);
  Print(u"@check launch %s %lx\r\n", Label, (UINT64)Status);
  PrintRecords(Label);
}

// The device path of the first boot option in BootOrder whose path leads to a device, or NULL.
EFI_DEVICE_PATH_PROTOCOL *FirstBootOptionPath() {
  UINT32 Attributes = 0;
  UINTN Size = 0;
  UINT16 *Order = (UINT16 *)ReadVariable(u"BootOrder", &mGlobalVariableGuid, &Attributes, &Size);
  if (Order == NULL) return NULL;
  EFI_DEVICE_PATH_PROTOCOL *Found = NULL;
  for (UINTN I = 0; Found == NULL && I < Size / 2; I++) {
    CHAR16 Name[16];
    FormatText(Name, 16, u"Boot%04X", (UINT32)Order[I]);
    UINTN OptionSize = 0;
    UINT8 *Option = (UINT8 *)ReadVariable(Name, &mGlobalVariableGuid, &Attributes, &OptionSize);
    if (Option == NULL) continue;
    UINTN PathSize = 0;
    CONST EFI_DEVICE_PATH_PROTOCOL *Path = LoadOptionDevicePath(Option, OptionSize, &PathSize);
    // Options that name a firmware volume file (the built-in shell) are not devices.
    if (Path != NULL && Path->Type != MEDIA_DEVICE_PATH) {
      Print(u"@check boot-option %s\r\n", Name);
      Found = DuplicateDevicePath(Path);
    }
    gBS->FreePool(Option);
  }
  gBS->FreePool(Order);
  return Found;
}

VOID CheckPreboot() {
  PREBOOT_AUTH_LAUNCH_PROTOCOL *Launcher = NULL;
  EFI_STATUS Status = gBS->LocateProtocol(&mLaunchGuid, NULL, (VOID **)&Launcher);
  Print(u"@check launcher protocol %r\r\n", Status);
  if (EFI_ERROR(Status) || Launcher == NULL) return;

  UINTN Count = 0;
  EFI_HANDLE *Handles = NULL;
  if (!EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol, &mFileSystemGuid, NULL, &Count, &Handles))) {
    for (UINTN I = 0; I < Count; I++) {
      EFI_DEVICE_PATH_PROTOCOL *Path = NULL;
      gBS->HandleProtocol(Handles[I], &mDevicePathGuid, (VOID **)&Path);
      PrintPath(u"file-system", Path);
    }
    gBS->FreePool(Handles);
  }

  // The application's exit status for this boot, from the check disk.
  UINT64 ExitStatus = 0;
  if (ReadOwnFile(u"\\ovmf\\app-exit-status.bin", &ExitStatus, sizeof(ExitStatus))) {
    gRT->SetVariable(PREBOOT_TEST_APP_EXIT_STATUS_NAME, &mTestAppGuid, EFI_VARIABLE_BOOTSERVICE_ACCESS,
                     sizeof(ExitStatus), &ExitStatus);
  }
  Print(u"@check app-exit-status %lx\r\n", ExitStatus);

  mKeyboard.Reset = KeyboardReset;
  mKeyboard.ReadKeyStroke = KeyboardRead;
  Status = gBS->CreateEvent(EVT_NOTIFY_WAIT, TPL_NOTIFY, KeyboardWaitNotify, NULL, &mKeyboard.WaitForKey);
  if (EFI_ERROR(Status)) {
    Print(u"@check keyboard %r\r\n", Status);
    return;
  }
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL *SavedConIn = gST->ConIn;
  SetConIn(&mKeyboard);

  // Before "FilterBootOrder" exists nothing is searched, whatever the path.
  Launch(Launcher, u"no-filter", mOwnDevicePath);
  UINT8 Filter = 1;
  gRT->SetVariable(FILTER_BOOT_ORDER_VARIABLE_NAME, &mFilterBootOrderGuid,
                   EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS, sizeof(Filter), &Filter);
  // The firmware's own boot option for a disk names the controller, not a partition.
  EFI_DEVICE_PATH_PROTOCOL *BootOption = FirstBootOptionPath();
  if (BootOption != NULL) {
    Launch(Launcher, u"boot-option", BootOption);
    gBS->FreePool(BootOption);
  }
  // The partition this application booted from: a fixed disk, so the search runs.
  Launch(Launcher, u"boot-partition", mOwnDevicePath);
  Launch(Launcher, u"again", mOwnDevicePath);

  SetConIn(SavedConIn);
  gBS->CloseEvent(mKeyboard.WaitForKey);
}

}  // namespace

extern "C" EFI_STATUS EFIAPI OvmfCheckAppEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  LibInitialize(ImageHandle, SystemTable);
  // The boot manager's watchdog would reset a boot that the emulated processor makes slow.
  gBS->SetWatchdogTimer(0, 0, 0, NULL);
  Print(u"\r\n@check begin\r\n");
  Print(u"@check cpu %x\r\n", GetCpuSignature());

  EFI_LOADED_IMAGE_PROTOCOL *Loaded = NULL;
  if (EFI_ERROR(gBS->HandleProtocol(ImageHandle, &mLoadedImageGuid, (VOID **)&Loaded)) || Loaded == NULL ||
      EFI_ERROR(gBS->HandleProtocol(Loaded->DeviceHandle, &mDevicePathGuid, (VOID **)&mOwnDevicePath))) {
    Print(u"@check error no-own-device\r\n");
  } else {
    mOwnDevice = Loaded->DeviceHandle;
    PrintPath(u"own-device", mOwnDevicePath);
    for (UINTN I = 0; I < sizeof(mDrivers) / sizeof(mDrivers[0]); I++) StartDriver(mDrivers[I]);
    CheckPci();
    CheckHii();
    CheckVideo();
    CheckPreboot();
  }
  Print(u"@check end\r\n");
  gRT->ResetSystem(EfiResetShutdown, EFI_SUCCESS, 0, NULL);
  return EFI_SUCCESS;
}
