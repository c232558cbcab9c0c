// The producer of FIRMWARE_REGION_HOB.
#include "sim/platform/services/firmware_regions.h"

#include <cstring>

#include "sim/foundation/pei/pei_foundation.h"

namespace sim {

EFI_STATUS PublishFirmwareRegions(PeiBoot &boot, const FIRMWARE_REGION_HOB_DATA &regions) {
  static const EFI_GUID kGuid = FIRMWARE_REGION_HOB_GUID;
  VOID *hob = nullptr;
  // The HOB is sized for the GUID HOB header plus the 24-byte regions; a failure status is passed
  // straight back and nothing is written.
  EFI_STATUS status = (*boot.Services())
                          ->CreateHob(boot.Services(), EFI_HOB_TYPE_GUID_EXTENSION,
                                      static_cast<UINT16>(sizeof(EFI_HOB_GUID_TYPE) + sizeof(regions)), &hob);
  if (EFI_ERROR(status)) return status;
  // The GUID goes into the header's Name, and the regions go directly after the header, where
  // readers of a GUID HOB find its data.
  std::memcpy(&static_cast<EFI_HOB_GUID_TYPE *>(hob)->Name, &kGuid, sizeof kGuid);
  std::memcpy(static_cast<uint8_t *>(hob) + sizeof(EFI_HOB_GUID_TYPE), &regions, sizeof regions);
  return EFI_SUCCESS;
}

}  // namespace sim
