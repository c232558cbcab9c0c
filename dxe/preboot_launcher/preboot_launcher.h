// PrebootAuthLauncher: offers the boot code PREBOOT_AUTH_LAUNCH_PROTOCOL.Launch, which finds the
// preboot authentication application on an internal disk, verifies it, starts it once per boot
// and acts on its exit status. These declarations are the driver's own (and its tests').
#pragma once

#include "efi/protocols.h"
#include "protocol/image_signature.h"
#include "protocol/platform_action.h"
#include "protocol/preboot_auth_launch.h"

// The verification key handed to IMAGE_SIGNATURE_PROTOCOL.VerifySignature: the 256-byte public
// modulus chosen when the driver is built.
extern CONST UINT8 PrebootAppKey[PREBOOT_APP_KEY_SIZE];

// Located at entry; NULL until then.
extern PLATFORM_ACTION_PROTOCOL *mPlatformAction;
// TRUE once a search has begun in this boot, whatever its outcome.
extern BOOLEAN mLaunchAttempted;

// The driver's entry point: installs PREBOOT_AUTH_LAUNCH_PROTOCOL when PLATFORM_ACTION_PROTOCOL is
// there; otherwise (or when the install fails) returns EFI_REQUEST_UNLOAD_IMAGE.
extern "C" EFI_STATUS EFIAPI PrebootAuthLauncherEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

// The protocol's operation (see protocol/preboot_auth_launch.h).
EFI_STATUS EFIAPI Launch(EFI_DEVICE_PATH_PROTOCOL *DevicePath);

// Searches the internal hard-disk file systems in handle order; verifies, loads and starts the
// first application found. Returns its exit status, or PREBOOT_APP_NOT_FOUND when nothing was
// started (or the application itself returned that value).
UINTN FindAndStartPrebootApp(VOID);

// TRUE when the first instance of Path reaches a hard-disk partition node with no USB node before
// it; TRUE for IsNetworkPath when it holds an IPv4 or IPv6 node. NULL, an end node, or a node
// shorter than its own 4-byte header (a malformed path) gives FALSE.
BOOLEAN IsFixedDiskPath(CONST EFI_DEVICE_PATH_PROTOCOL *Path);
BOOLEAN IsNetworkPath(CONST EFI_DEVICE_PATH_PROTOCOL *Path);

// Reads the file at Path below Root in one Read into a new pool buffer (the caller's, freed with
// FreePool) and stores the bytes read in *Size. NULL when the file cannot be opened, sized or read,
// is empty, or is 4 GiB or larger.
VOID *ReadWholeFile(EFI_FILE_PROTOCOL *Root, CHAR16 *Path, UINT32 *Size);

// Console output of the two screens: cursor off, white on black, cleared; each does nothing when
// the system table has no console output.
EFI_STATUS PrepareConsole(VOID);
EFI_STATUS ConsolePrint(CONST CHAR16 *String);
// Waits for a key stroke with a scan code or character. EFI_NOT_READY at once without a console
// input; a failing wait, or a key read failing with anything but EFI_NOT_READY, ends it with that
// status.
EFI_STATUS WaitForKeyStroke(EFI_INPUT_KEY *Key);
