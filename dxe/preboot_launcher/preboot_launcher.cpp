// PrebootAuthLauncher: the entry point, Launch (the boot-target gate, the once-per-boot flag and the
// action on the application's exit status) and the two device-path tests.
#include "preboot_launcher.h"

#include "dxe_support_lib.h"
#include "guid/filter_boot_order.h"

PLATFORM_ACTION_PROTOCOL *mPlatformAction = NULL;
BOOLEAN mLaunchAttempted = FALSE;

namespace {

EFI_GUID mPlatformActionProtocolGuid = PLATFORM_ACTION_PROTOCOL_GUID;
EFI_GUID mPrebootAuthLaunchProtocolGuid = PREBOOT_AUTH_LAUNCH_PROTOCOL_GUID;
EFI_GUID mFilterBootOrderGuid = FILTER_BOOT_ORDER_VARIABLE_GUID;

PREBOOT_AUTH_LAUNCH_PROTOCOL mPrebootAuthLaunch = {Launch};

// Walks the first instance of Path; stops at the first node Match decides on. A node shorter than
// its header cannot be stepped over (Length 0 would never advance), so it ends the walk as FALSE.
template <typename MatchFn>
BOOLEAN WalkFirstInstance(CONST EFI_DEVICE_PATH_PROTOCOL *Path, MatchFn Match) {
  if (Path == NULL) {
    return FALSE;
  }
  for (CONST EFI_DEVICE_PATH_PROTOCOL *Node = Path;; Node = NextDevicePathNode(Node)) {
    if (Node->Type == END_DEVICE_PATH_TYPE || Node->Type == END_DEVICE_PATH_TYPE_ALT) {
      return FALSE;
    }
    if (DevicePathNodeLength(Node) < sizeof(EFI_DEVICE_PATH_PROTOCOL)) {
      return FALSE;
    }
    int Decision = Match(Node);
    if (Decision >= 0) {
      return (BOOLEAN)Decision;
    }
  }
}

VOID NotFoundScreen(VOID) {
  PrepareConsole();
  ConsolePrint(u"\r\n");
  ConsolePrint(u"\r\nThe preboot authentication application cannot be found.");
  ConsolePrint(u"\r\n");
  ConsolePrint(u"\r\nPress any key to attempt boot without authenticating.");
  ConsolePrint(u"\r\n");
  EFI_INPUT_KEY Key = {0, 0};
  WaitForKeyStroke(&Key);
}

VOID ErrorScreen(VOID) {
  PrepareConsole();
  ConsolePrint(u"\r\n");
  ConsolePrint(u"\r\nAn error was reported by the preboot authentication application.");
  ConsolePrint(u"\r\nIf it occurs again, please contact an Ostra support representative.");
  ConsolePrint(u"\r\n");
  ConsolePrint(u"\r\nPress any key to continue.");
  ConsolePrint(u"\r\n");
  EFI_INPUT_KEY Key = {0, 0};
  WaitForKeyStroke(&Key);
}

}  // namespace

BOOLEAN IsFixedDiskPath(CONST EFI_DEVICE_PATH_PROTOCOL *Path) {
  return WalkFirstInstance(Path, [](CONST EFI_DEVICE_PATH_PROTOCOL *Node) {
    if (Node->Type == MESSAGING_DEVICE_PATH && Node->SubType == MSG_USB_DP) {
      return 0;
    }
    if (Node->Type == MEDIA_DEVICE_PATH && Node->SubType == MEDIA_HARDDRIVE_DP) {
      return 1;
    }
    return -1;
  });
}

BOOLEAN IsNetworkPath(CONST EFI_DEVICE_PATH_PROTOCOL *Path) {
  return WalkFirstInstance(Path, [](CONST EFI_DEVICE_PATH_PROTOCOL *Node) {
    if (Node->Type == MESSAGING_DEVICE_PATH && (Node->SubType == MSG_IPv4_DP || Node->SubType == MSG_IPv6_DP)) {
      return 1;
    }
    return -1;
  });
}

EFI_STATUS EFIAPI Launch(EFI_DEVICE_PATH_PROTOCOL *DevicePath) {
  if (mLaunchAttempted) {
    return EFI_SUCCESS;
  }
  if (DevicePath != NULL && !IsFixedDiskPath(DevicePath) && !IsNetworkPath(DevicePath)) {
    return EFI_SUCCESS;
  }
  // Only the variable's existence matters: a zero-sized read answers EFI_BUFFER_TOO_SMALL then.
  UINT8 Buffer = 0;
  UINTN DataSize = 0;
  EFI_STATUS Status =
      gRT->GetVariable(FILTER_BOOT_ORDER_VARIABLE_NAME, &mFilterBootOrderGuid, NULL, &DataSize, &Buffer);
  if (Status != EFI_BUFFER_TOO_SMALL) {
    return EFI_SUCCESS;
  }

  // Set before the search, not after: the application runs inside it and could call Launch again.
  mLaunchAttempted = TRUE;
  UINTN Result = FindAndStartPrebootApp();

  switch (Result) {
    case PREBOOT_APP_SUCCESS:
    case PREBOOT_APP_NO_ACTION:
      break;
    case PREBOOT_APP_REQUEST_ACTION_7:
      mPlatformAction->RequestAction(PREBOOT_PLATFORM_ACTION_FOR_FF01, TRUE);
      break;
    case PREBOOT_APP_REQUEST_ACTION_5:
      mPlatformAction->RequestAction(PREBOOT_PLATFORM_ACTION_FOR_FF02, TRUE);
      break;
    case PREBOOT_APP_NOT_FOUND: {
      BOOLEAN Answer = FALSE;
      mPlatformAction->QueryState(0, &Answer);
      if (!Answer) {
        NotFoundScreen();
      }
      break;
    }
    default:
      ErrorScreen();
      break;
  }
  return (EFI_STATUS)Result;
}

extern "C" EFI_STATUS EFIAPI PrebootAuthLauncherEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  LibInitialize(ImageHandle, SystemTable);
  EFI_STATUS Status = gBS->LocateProtocol(&mPlatformActionProtocolGuid, NULL, (VOID **)&mPlatformAction);
  if (!EFI_ERROR(Status)) {
    EFI_HANDLE Handle = NULL;
    Status =
        gBS->InstallMultipleProtocolInterfaces(&Handle, &mPrebootAuthLaunchProtocolGuid, &mPrebootAuthLaunch, NULL);
  }
  return EFI_ERROR(Status) ? EFI_REQUEST_UNLOAD_IMAGE : EFI_SUCCESS;
}
