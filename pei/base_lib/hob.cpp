// PeiBaseLib: the one walk of the HOB list that PEI modules use, every HOB checked before it is read
// (HOB layout: UEFI Platform Initialization 1.7, volume 3, chapter 5).
#include "pei_base_lib.h"

namespace {

constexpr UINTN kHobAlignment = 8;

// The address one past the list's last byte (its end-of-list HOB included), taken from the handoff
// HOB the list starts with; the top of the address space when the list does not start with one.
// FALSE when the handoff HOB names an end that cannot be.
BOOLEAN HobListLimit(UINTN Start, UINTN *Limit) {
  *Limit = (UINTN)-1;
  CONST EFI_HOB_GENERIC_HEADER *First = (CONST EFI_HOB_GENERIC_HEADER *)Start;
  if (First->HobType != EFI_HOB_TYPE_HANDOFF) {
    return TRUE;
  }
  if (First->HobLength < sizeof(EFI_HOB_HANDOFF_INFO_TABLE)) {
    return FALSE;
  }
  UINT64 EndHob = ((CONST EFI_HOB_HANDOFF_INFO_TABLE *)Start)->EfiEndOfHobList;
  if (EndHob < Start || EndHob > (UINTN)-1 - sizeof(EFI_HOB_GENERIC_HEADER)) {
    return FALSE;
  }
  *Limit = (UINTN)EndHob + sizeof(EFI_HOB_GENERIC_HEADER);
  return TRUE;
}

}  // namespace

EFI_STATUS PeiFindGuidHob(CONST VOID *HobList, CONST EFI_GUID *Name, UINTN MinDataSize, VOID **Data, UINTN *DataSize) {
  UINTN At = (UINTN)HobList;
  if (HobList == NULL || At % kHobAlignment != 0) {
    return EFI_VOLUME_CORRUPTED;
  }
  UINTN Limit = 0;
  if (!HobListLimit(At, &Limit)) {
    return EFI_VOLUME_CORRUPTED;
  }
  for (;;) {
    // Room for a header is checked before the header is read; At never passes Limit.
    if (Limit - At < sizeof(EFI_HOB_GENERIC_HEADER)) {
      return EFI_VOLUME_CORRUPTED;
    }
    CONST EFI_HOB_GENERIC_HEADER *Header = (CONST EFI_HOB_GENERIC_HEADER *)At;
    if (Header->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST) {
      return EFI_NOT_FOUND;
    }
    UINTN Length = Header->HobLength;
    if (Length < sizeof(EFI_HOB_GENERIC_HEADER) || Length % kHobAlignment != 0 || Length > Limit - At) {
      return EFI_VOLUME_CORRUPTED;
    }
    if (Header->HobType == EFI_HOB_TYPE_GUID_EXTENSION) {
      if (Length < sizeof(EFI_HOB_GUID_TYPE)) {
        return EFI_VOLUME_CORRUPTED;
      }
      if (GuidEqual(&((CONST EFI_HOB_GUID_TYPE *)At)->Name, Name)) {
        UINTN Size = Length - sizeof(EFI_HOB_GUID_TYPE);
        if (Size < MinDataSize) {
          return EFI_BAD_BUFFER_SIZE;
        }
        *Data = (VOID *)(At + sizeof(EFI_HOB_GUID_TYPE));
        *DataSize = Size;
        return EFI_SUCCESS;
      }
    }
    At += Length;
  }
}
