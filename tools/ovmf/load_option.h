// The device path of a boot option: an EFI_LOAD_OPTION (UEFI 2.10, 3.1.3) read from a Boot####
// variable, checked against the variable's size before anything is taken from it.
#pragma once

#include "efi/device_path.h"

// Finds the first device path of the FilePathList in the Size bytes at Option. Returns a pointer
// into Option and its length in *PathSize, or NULL when the option is too short, its description
// has no NUL within the data, the list does not fit, or the first path has no end node within the
// list or a node shorter than its header.
CONST EFI_DEVICE_PATH_PROTOCOL *LoadOptionDevicePath(CONST UINT8 *Option, UINTN Size, UINTN *PathSize);
