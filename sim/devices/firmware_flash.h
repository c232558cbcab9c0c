// The platform's flash part as the simulated machine maps it (hw/flash.h): the "FLSH" signature at
// its start, the firmware image's regions, deterministic contents elsewhere.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "efi/types.h"
#include "guid/trusted_boot_hobs.h"
#include "hw/flash.h"
#include "sim/core/machine.h"

namespace sim {

constexpr uint64_t kFlashBase = hw::kFlashBase;
constexpr uint64_t kFlashSize = hw::kFlashSize;

// The three regions of the default firmware image: region A holds the CRTM version string
// (kCrtmVersion, 16 bytes), B the PEI core volume, C the boot block.
constexpr const char kCrtmVersion[] = "WSFW CRTM 1.07\0";  // 15 characters and a NUL
FIRMWARE_REGION_HOB_DATA DefaultFirmwareRegions();

// Maps the flash part into the machine (once; a second call returns the same memory) and fills it:
// the signature (unless `signature` is false), the CRTM version string at region A of the default
// layout, pseudo-random bytes elsewhere.
std::vector<uint8_t> &AddFirmwareFlash(Machine &machine, bool signature = true);
// The flash part's contents, or nullptr when the machine has none.
std::vector<uint8_t> *FindFirmwareFlash(Machine &machine);

// Writes bytes into the flash part at a physical address; throws std::out_of_range outside it.
void WriteFlash(Machine &machine, uint64_t address, const std::vector<uint8_t> &bytes);

}  // namespace sim
