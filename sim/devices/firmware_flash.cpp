// The flash part and the firmware-region HOB of the simulated platform.
#include "sim/devices/firmware_flash.h"

#include <cstring>
#include <stdexcept>

#include "sim/foundation/pei/pei_foundation.h"

namespace sim {

FIRMWARE_REGION_HOB_DATA DefaultFirmwareRegions() {
  FIRMWARE_REGION_HOB_DATA r;
  r.AddressA = 0xFFF00000;
  r.SizeA = 16;
  r.AddressB = 0xFFF10000;
  r.SizeB = 0x10000;
  r.AddressC = 0xFFF80000;
  r.SizeC = 0x80000;
  return r;
}

std::vector<uint8_t> &AddFirmwareFlash(Machine &machine, bool signature) {
  if (auto *existing = machine.FindMemory(kFlashBase)) return *existing;
  auto &flash = machine.AddMemory(kFlashBase, kFlashSize, 0xFF);
  // A fixed xorshift sequence: stable digests from run to run, and no two regions alike.
  uint32_t x = 0x2545F491;
  for (size_t i = 0; i < flash.size(); i += 4) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    std::memcpy(flash.data() + i, &x, 4);
  }
  if (signature) std::memcpy(flash.data(), "FLSH", 4);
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

EFI_STATUS PublishFirmwareRegions(PeiBoot &boot, const FIRMWARE_REGION_HOB_DATA &regions) {
  static const EFI_GUID kGuid = FIRMWARE_REGION_HOB_GUID;
  VOID *hob = nullptr;
  EFI_STATUS status = (*boot.Services())
                          ->CreateHob(boot.Services(), EFI_HOB_TYPE_GUID_EXTENSION,
                                      static_cast<UINT16>(sizeof(EFI_HOB_GUID_TYPE) + sizeof(regions)), &hob);
  if (EFI_ERROR(status)) return status;
  std::memcpy(&static_cast<EFI_HOB_GUID_TYPE *>(hob)->Name, &kGuid, sizeof kGuid);
  std::memcpy(static_cast<uint8_t *>(hob) + sizeof(EFI_HOB_GUID_TYPE), &regions, sizeof regions);
  return EFI_SUCCESS;
}

}  // namespace sim
