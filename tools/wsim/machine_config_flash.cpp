// The "flash" part of a machine description: the flash part (sim/devices/firmware_flash) with
// bytes written into it, and the regions the producer of FIRMWARE_REGION_HOB
// (sim/platform/services/firmware_regions) publishes at every boot. Fields, ranges and defaults:
// tools/machines/machine.schema.json.
#include "sim/devices/firmware_flash.h"
#include "wsim/machine_config_parts.h"

namespace wsim {

void ReadFlash(MachineReader &root, MachineDescription &d) {
  // The regions start from the platform defaults. A given region replaces only its own address and
  // size.
  FIRMWARE_REGION_HOB_DATA regions = sim::DefaultFirmwareRegions();
  const auto section = root.Optional("flash");
  if (section) {
    MachineReader r = *section;
    r.ExpectObject({"present", "signature", "regions", "write"});
    d.flash.present = r.Bool("present", true);
    d.flash.signature = r.Bool("signature", true);
    if (auto given = r.Optional("regions")) {
      given->ExpectObject({"A", "B", "C"});
      auto read = [&](const char *name, UINT32 &address, UINT32 &size) {
        auto region = given->Optional(name);
        if (!region) return;
        region->ExpectObject({"address", "size"});
        // A given region must carry both keys. Each value may take the full 32-bit range.
        address = static_cast<UINT32>(region->Field("address").Unsigned(0, UINT32_MAX));
        size = static_cast<UINT32>(region->Field("size").Unsigned(0, UINT32_MAX));
        region->Done();
      };
      read("A", regions.AddressA, regions.SizeA);
      read("B", regions.AddressB, regions.SizeB);
      read("C", regions.AddressC, regions.SizeC);
      given->Done();
    }
    if (const auto writes = r.Optional("write")) {
      for (MachineReader w : writes->Items()) {
        w.ExpectObject({"address", "data"});
        // The start must be a byte inside the flash window, from kFlashBase to kFlashBase +
        // kFlashSize - 1.
        const uint64_t address = w.Field("address").Unsigned(sim::kFlashBase, sim::kFlashBase + sim::kFlashSize - 1);
        MachineReader data = w.Field("data");
        std::vector<uint8_t> bytes = data.Hex(sim::kFlashSize);
        // Only kFlashBase + kFlashSize - address bytes fit from the start onwards. For example, a
        // write starting at the last byte of the window may carry just one byte. The Hex cap above
        // only bounds the value to the size of the whole part.
        if (bytes.size() > sim::kFlashBase + sim::kFlashSize - address) data.Fail("the bytes run past the flash part");
        w.Done();
        // Writes keep their file order. ApplyFlash applies them in that order, so where two writes
        // overlap, the later one wins.
        d.flash.writes.emplace_back(address, std::move(bytes));
      }
    }
    r.Done();
  }
  // Regions are published only when the flash part exists. Without a "flash" section, this depends
  // on the default of `present`.
  if (d.flash.present) d.platform.firmware_regions = regions;
}

void ApplyFlash(const MachineDescription &d, sim::Machine &machine) {
  if (!d.flash.present) return;
  sim::AddFirmwareFlash(machine, d.flash.signature);
  // The part must be added before any bytes are written into it.
  for (const auto &[address, bytes] : d.flash.writes) sim::WriteFlash(machine, address, bytes);
}

}  // namespace wsim
