// The "flash" part of a machine description: the flash part (sim/devices/firmware_flash) with
// bytes written into it, and the regions the producer of FIRMWARE_REGION_HOB
// (sim/platform/firmware_regions) publishes at every boot. Every key is optional; a workstation
// has the flash part with the default firmware image unless told otherwise.
//
//   "flash": {
//     "present": true, "signature": true,                the "FLSH" signature at the part's start
//     "regions": {"A": {"address": "0xFFF00000", "size": 16}, "B": {...}, "C": {...}},
//     "write": [{"address": "0xFFF00000", "data": "57 53 ..."}]
//   }
#include <stdexcept>

#include "sim/devices/firmware_flash.h"
#include "wsim/machine_config.h"

namespace wsim {

using nlohmann::json;

namespace {

FIRMWARE_REGION_HOB_DATA Regions(const json &regions) {
  FIRMWARE_REGION_HOB_DATA r = sim::DefaultFirmwareRegions();
  auto read = [&](const char *name, UINT32 &address, UINT32 &size) {
    if (!regions.contains(name)) return;
    address = static_cast<UINT32>(ParseNumber(regions[name].at("address")));
    size = static_cast<UINT32>(ParseNumber(regions[name].at("size")));
  };
  read("A", r.AddressA, r.SizeA);
  read("B", r.AddressB, r.SizeB);
  read("C", r.AddressC, r.SizeC);
  return r;
}

}  // namespace

void ApplyFlashConfig(const json &config, sim::Machine &machine, PlatformSettings &platform) {
  try {
    const json flash = config.value("flash", json::object());
    // Malformed regions are refused here, not in the middle of a boot.
    const FIRMWARE_REGION_HOB_DATA regions = Regions(flash.value("regions", json::object()));
    if (!flash.value("present", true)) return;
    sim::AddFirmwareFlash(machine, flash.value("signature", true));
    for (const auto &w : flash.value("write", json::array())) {
      try {
        sim::WriteFlash(machine, ParseNumber(w.at("address")), ParseHex(w.at("data").get<std::string>()));
      } catch (const std::out_of_range &) {
        throw std::runtime_error("flash.write: " + w.dump() + " lies outside the flash part");
      }
    }
    platform.firmware_regions = regions;
  } catch (const json::exception &e) {
    throw std::runtime_error(std::string("flash: ") + e.what());
  }
}

}  // namespace wsim
