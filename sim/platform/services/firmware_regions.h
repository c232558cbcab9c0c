// Stand-in for the platform module outside this system that publishes FIRMWARE_REGION_HOB: the
// three firmware regions the PEI measurement hashes into its event log.
#pragma once

#include "efi/pei.h"
#include "guid/trusted_boot_hobs.h"

namespace sim {

class PeiBoot;

// Creates FIRMWARE_REGION_HOB with these 24 bytes in the boot's HOB list, through the boot's
// CreateHob as the producing module would. Returns CreateHob's status.
EFI_STATUS PublishFirmwareRegions(PeiBoot &boot, const FIRMWARE_REGION_HOB_DATA &regions);

}  // namespace sim
