// PREBOOT_AUTH_LAUNCH_PROTOCOL: the one operation PrebootAuthLauncher offers the platform's boot
// code, and the result codes it returns.
#pragma once

#include "efi/device_path.h"
#include "efi/types.h"

#define PREBOOT_AUTH_LAUNCH_PROTOCOL_GUID                                          \
  {                                                                                \
    0x727B5D66, 0x6619, 0x4639, { 0x8C, 0x93, 0xAC, 0xBD, 0xE8, 0x50, 0x1A, 0x76 } \
  }

// Finds, verifies and starts the preboot authentication application when DevicePath (the boot
// target; NULL passes) is an internal hard-disk partition or a network device and "FilterBootOrder"
// exists. Called without an interface pointer. Returns EFI_SUCCESS when nothing was searched, else
// one of the result codes below or the application's own exit status.
typedef EFI_STATUS(EFIAPI *PREBOOT_AUTH_LAUNCH)(EFI_DEVICE_PATH_PROTOCOL *DevicePath);

typedef struct {
  PREBOOT_AUTH_LAUNCH Launch;
} PREBOOT_AUTH_LAUNCH_PROTOCOL;
static_assert(sizeof(PREBOOT_AUTH_LAUNCH_PROTOCOL) == sizeof(VOID *), "one member");

// Result codes of a search. Exit statuses of the application pass through unchanged; these three
// are the ones the launcher turns into platform actions (0xFF01, 0xFF02) or leaves alone (0xFF03).
#define PREBOOT_APP_SUCCESS 0x0000
#define PREBOOT_APP_REQUEST_ACTION_7 0xFF01
#define PREBOOT_APP_REQUEST_ACTION_5 0xFF02
#define PREBOOT_APP_NO_ACTION 0xFF03
#define PREBOOT_APP_NOT_FOUND 0xFFF7

// The platform actions the two statuses ask for (PLATFORM_ACTION_PROTOCOL.RequestAction codes).
#define PREBOOT_PLATFORM_ACTION_FOR_FF01 7
#define PREBOOT_PLATFORM_ACTION_FOR_FF02 5

// Where the application lives on a file system, relative to its root directory.
#define PREBOOT_APP_DIRECTORY u"\\EFI\\WinMagic"
#define PREBOOT_APP_IMAGE_NAME u"WmsInit64.efi"
#define PREBOOT_APP_SIGNATURE_NAME u"WmsInit64.s12"
#define PREBOOT_APP_SIGNATURE_SIZE 256
#define PREBOOT_APP_KEY_SIZE 256
