// Firmware measurement: the PEI event log HOB and the three firmware regions hashed into it.
#include "hw/flash.h"
#include "hw/hw_access.h"
#include "pei_base_lib.h"
#include "sha1.h"
#include "tcg_pei_lib.h"
#include "trusted_boot.h"

namespace {

EFI_GUID mEventLogHobGuid = TCG_EVENT_LOG_HOB_GUID;
EFI_GUID mFirmwareRegionHobGuid = FIRMWARE_REGION_HOB_GUID;

// An event with room for CRTM_VERSION_DATA_SIZE bytes of data, aligned for its UINT32 fields.
union MEASURED_EVENT {
  TCG_PCR_EVENT Event;
  UINT8 Bytes[TCG_PCR_EVENT_HDR_SIZE + CRTM_VERSION_DATA_SIZE];
};

// The bytes of a region in place, or NULL when the range cannot be addressed (it would wrap past
// the top of the address space). An empty region needs no bytes.
CONST UINT8 *RegionBytes(UINT32 Address, UINT32 Size) {
  static CONST UINT8 Empty = 0;
  if (Size == 0) {
    return &Empty;
  }
  return (CONST UINT8 *)PhysToPtr(Address, Size);
}

// Hashes a region into an EV_POST_CODE event without data and appends it. A region that cannot be
// addressed has nothing to hash and gets no event.
VOID MeasurePostCodeRegion(CONST EFI_PEI_SERVICES **PeiServices, UINT32 Address, UINT32 Size) {
  CONST UINT8 *Data = RegionBytes(Address, Size);
  if (Data == NULL) {
    return;
  }
  MEASURED_EVENT Measured;
  ZeroMem(&Measured, sizeof(Measured));
  Measured.Event.PCRIndex = 0;
  Measured.Event.EventType = EV_POST_CODE;
  Measured.Event.EventSize = 0;
  Sha1HashAll(Data, Size, Measured.Event.Digest);
  UINT32 EventNumber = 0;
  AppendLogEvent(PeiServices, &Measured.Event, &EventNumber);
}

}  // namespace

EFI_STATUS CreateEventLogHob(CONST EFI_PEI_SERVICES **PeiServices) {
  VOID *Hob = NULL;
  EFI_STATUS Status = CreateGuidHob(PeiServices, &mEventLogHobGuid, sizeof(TCG_EVENT_LOG_HOB_DATA), &Hob);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  TCG_EVENT_LOG_HOB_DATA *Log = (TCG_EVENT_LOG_HOB_DATA *)((UINT8 *)Hob + sizeof(EFI_HOB_GUID_TYPE));
  // The header is cleared; the event area is left as CreateHob gives it.
  (*PeiServices)->SetMem(Log, __builtin_offsetof(TCG_EVENT_LOG_HOB_DATA, Events), 0);
  Log->MaxSize = TCG_EVENT_LOG_AREA_SIZE;
  return EFI_SUCCESS;
}

EFI_STATUS AppendLogEvent(CONST EFI_PEI_SERVICES **PeiServices, TCG_PCR_EVENT *Event, UINT32 *EventNumber) {
  VOID *HobList = NULL;
  if (EFI_ERROR((*PeiServices)->GetHobList(PeiServices, &HobList))) {
    return EFI_NOT_FOUND;
  }
  // Only a log HOB with room for its whole header and event area is written to.
  VOID *Data = NULL;
  UINTN DataSize = 0;
  EFI_STATUS Status = PeiFindGuidHob(HobList, &mEventLogHobGuid, sizeof(TCG_EVENT_LOG_HOB_DATA), &Data, &DataSize);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  TCG_EVENT_LOG_HOB_DATA *Log = (TCG_EVENT_LOG_HOB_DATA *)Data;
  // Sizes in 64 bits, so that no EventSize can wrap the sum; the area never grows past its 256 bytes.
  UINT64 Length = (UINT64)TCG_PCR_EVENT_HDR_SIZE + Event->EventSize;
  UINT64 Limit = Log->MaxSize < TCG_EVENT_LOG_AREA_SIZE ? Log->MaxSize : TCG_EVENT_LOG_AREA_SIZE;
  if ((UINT64)Log->UsedSize + Length > Limit) {
    return EFI_BUFFER_TOO_SMALL;
  }
  (*PeiServices)->CopyMem(Log->Events + Log->UsedSize, Event, (UINTN)Length);
  Log->UsedSize += (UINT32)Length;
  *EventNumber = Log->EventCount;
  Log->EventCount++;
  return EFI_SUCCESS;
}

EFI_STATUS MeasureFirmwareRegions(CONST EFI_PEI_SERVICES **PeiServices) {
  TPM_FLAGS_RESPONSE Flags;
  GetTpmPermanentFlags(PeiServices, &Flags);
  if (Flags.Deactivated != 0) {
    return EFI_SUCCESS;
  }
  VOID *HobList = NULL;
  if (EFI_ERROR((*PeiServices)->GetHobList(PeiServices, &HobList))) {
    return EFI_SUCCESS;
  }
  CONST UINT8 *Signature = (CONST UINT8 *)PhysToPtr(hw::kFlashSignatureAddress, sizeof(UINT32));
  if (Signature == NULL || ((UINT32)Signature[0] | ((UINT32)Signature[1] << 8) | ((UINT32)Signature[2] << 16) |
                            ((UINT32)Signature[3] << 24)) != hw::kFlashSignature) {
    return EFI_SUCCESS;
  }
  // A region HOB too short for the three regions counts as no region HOB.
  VOID *RegionData = NULL;
  UINTN RegionDataSize = 0;
  if (EFI_ERROR(PeiFindGuidHob(HobList, &mFirmwareRegionHobGuid, sizeof(FIRMWARE_REGION_HOB_DATA), &RegionData,
                               &RegionDataSize))) {
    return EFI_SUCCESS;
  }
  FIRMWARE_REGION_HOB_DATA Regions;
  (*PeiServices)->CopyMem(&Regions, RegionData, sizeof(Regions));

  // Event 1: the CRTM version, region A, as data and digest. The data area holds 80 bytes; a larger
  // region A is still measured whole (the digest covers every byte, so no byte escapes the
  // measurement) and its event carries the first 80 bytes as data.
  CONST UINT8 *RegionA = RegionBytes(Regions.AddressA, Regions.SizeA);
  if (RegionA != NULL) {
    MEASURED_EVENT Measured;
    ZeroMem(&Measured, sizeof(Measured));
    UINT32 DataSize = Regions.SizeA < CRTM_VERSION_DATA_SIZE ? Regions.SizeA : CRTM_VERSION_DATA_SIZE;
    Measured.Event.PCRIndex = 0;
    Measured.Event.EventType = EV_S_CRTM_VERSION;
    Measured.Event.EventSize = DataSize;
    (*PeiServices)->CopyMem(Measured.Bytes + TCG_PCR_EVENT_HDR_SIZE, (VOID *)RegionA, DataSize);
    Sha1HashAll(RegionA, Regions.SizeA, Measured.Event.Digest);
    UINT32 EventNumber = 0;
    AppendLogEvent(PeiServices, &Measured.Event, &EventNumber);
  }
  // Events 2 and 3: regions B and C, digest only.
  MeasurePostCodeRegion(PeiServices, Regions.AddressB, Regions.SizeB);
  MeasurePostCodeRegion(PeiServices, Regions.AddressC, Regions.SizeC);
  return EFI_SUCCESS;
}
