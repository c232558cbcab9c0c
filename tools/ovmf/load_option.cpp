// EFI_LOAD_OPTION: UINT32 Attributes, UINT16 FilePathListLength, the NUL-terminated CHAR16
// Description, FilePathListLength bytes of device paths, then optional data.
#include "load_option.h"

CONST EFI_DEVICE_PATH_PROTOCOL *LoadOptionDevicePath(CONST UINT8 *Option, UINTN Size, UINTN *PathSize) {
  // An option under 6 bytes cannot hold Attributes and FilePathListLength, so it gives NULL.
  if (Option == NULL || PathSize == NULL || Size < 6) return NULL;
  UINTN ListLength = (UINTN)Option[4] | ((UINTN)Option[5] << 8);
  UINTN Offset = 6;
  // Steps through the Description two bytes at a time until a CHAR16 NUL. If no NUL comes before
  // Size, the result is NULL.
  for (;;) {
    if (Offset + 2 > Size) return NULL;
    BOOLEAN Nul = Option[Offset] == 0 && Option[Offset + 1] == 0;
    Offset += 2;
    if (Nul) break;
  }
  // Written as ListLength > Size - Offset, which cannot wrap because Offset is at most Size here.
  if (ListLength > Size - Offset) return NULL;
  CONST UINT8 *List = Option + Offset;
  UINTN At = 0;
  while (At + END_DEVICE_PATH_LENGTH <= ListLength) {
    UINTN NodeLength = (UINTN)List[At + 2] | ((UINTN)List[At + 3] << 8);
    // Every node must be at least 4 bytes and fit in the list. PathSize runs from the list start
    // through the first end-entire node: a 12-byte node then an end node gives 16.
    if (NodeLength < END_DEVICE_PATH_LENGTH || NodeLength > ListLength - At) return NULL;
    if (List[At] == END_DEVICE_PATH_TYPE && List[At + 1] == END_ENTIRE_DEVICE_PATH_SUBTYPE) {
      *PathSize = At + NodeLength;
      return (CONST EFI_DEVICE_PATH_PROTOCOL *)List;
    }
    At += NodeLength;
  }
  return NULL;
}
