// The flash part of the simulated platform and the layout of its firmware image.
#include "sim/devices/firmware_flash.h"

#include <cstring>
#include <stdexcept>

namespace sim {

FIRMWARE_REGION_HOB_DATA DefaultFirmwareRegions() {
  // Offsets into the part: the CRTM version string, the PEI core volume, the boot block.
  FIRMWARE_REGION_HOB_DATA r;
  r.AddressA = static_cast<UINT32>(kFlashBase + 0x980000);
  r.SizeA = sizeof kCrtmVersion;
  r.AddressB = static_cast<UINT32>(kFlashBase + 0x990000);
  r.SizeB = 0x10000;
  r.AddressC = static_cast<UINT32>(kFlashBase + 0xA00000);
  r.SizeC = 0x80000;
  return r;
}

std::vector<uint8_t> *FindFirmwareFlash(Machine &machine) { return machine.FindMemory(kFlashBase); }

std::vector<uint8_t> &AddFirmwareFlash(Machine &machine, bool signature) {
  if (auto *existing = FindFirmwareFlash(machine)) return *existing;
  auto &flash = machine.AddMemory(kFlashBase, kFlashSize, 0xFF);
  // A fixed xorshift sequence: stable digests from run to run, and no two regions alike.
  uint32_t x = 0x2545F491;
  for (size_t i = 0; i < flash.size(); i += 4) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    std::memcpy(flash.data() + i, &x, 4);
  }
  if (signature) {
    const uint32_t word = hw::kFlashSignature;  // little-endian, as the firmware reads it
    std::memcpy(flash.data() + (hw::kFlashSignatureAddress - kFlashBase), &word, sizeof word);
  }
  const auto regions = DefaultFirmwareRegions();
  std::memcpy(flash.data() + (regions.AddressA - kFlashBase), kCrtmVersion, regions.SizeA);
  return flash;
}

void WriteFlash(Machine &machine, uint64_t address, const std::vector<uint8_t> &bytes) {
  auto &flash = AddFirmwareFlash(machine);
  if (address < kFlashBase || address - kFlashBase > flash.size() ||
      bytes.size() > flash.size() - (address - kFlashBase)) {
    throw std::out_of_range("flash write outside the flash part");
  }
  if (!bytes.empty()) std::memcpy(flash.data() + (address - kFlashBase), bytes.data(), bytes.size());
}

}  // namespace sim
