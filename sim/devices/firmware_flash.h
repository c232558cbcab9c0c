// The platform's flash part as the simulated machine maps it, and the stand-in for the platform
// module that publishes FIRMWARE_REGION_HOB (both outside the firmware modules of this system).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "efi/types.h"
#include "guid/trusted_boot_hobs.h"
#include "sim/core/machine.h"

namespace sim {

class PeiBoot;

// The flash part covers [0xFF580000, 4 GiB): "FLSH" at its start, then deterministic contents.
constexpr uint64_t kFlashBase = 0xFF580000;
constexpr uint64_t kFlashSize = 0x100000000ull - kFlashBase;

// The three regions of the default firmware image: region A holds the CRTM version string
// (kCrtmVersion, 16 bytes), B the PEI core volume, C the boot block.
constexpr const char kCrtmVersion[] = "WSFW CRTM 1.07\0";  // 15 characters and a NUL
FIRMWARE_REGION_HOB_DATA DefaultFirmwareRegions();

// Maps the flash part into the machine (once; a second call returns the same memory) and fills it:
// the signature (unless `signature` is false), the CRTM version string at region A of the default
// layout, pseudo-random bytes elsewhere.
std::vector<uint8_t> &AddFirmwareFlash(Machine &machine, bool signature = true);

// Writes bytes into the flash part at a physical address; throws std::out_of_range outside it.
void WriteFlash(Machine &machine, uint64_t address, const std::vector<uint8_t> &bytes);

// The stand-in producer: creates FIRMWARE_REGION_HOB with these 24 bytes in the boot's HOB list.
EFI_STATUS PublishFirmwareRegions(PeiBoot &boot, const FIRMWARE_REGION_HOB_DATA &regions);

}  // namespace sim
