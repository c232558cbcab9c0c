// The platform around trusted boot, as the firmware outside the modules provides it at every boot:
// the TPM powered on with TPM_Startup(ST_CLEAR), TPM_DEVICE_PPI and TCG_SERVICE_PPI installed over
// it (sim/platform/services/tpm_ppis), and FIRMWARE_REGION_HOB published for the flash part's regions
// (sim/platform/services/firmware_regions).
#include "ppi/tcg_service.h"
#include "ppi/tpm_device.h"
#include "sim/devices/tpm12.h"
#include "sim/platform/services/firmware_regions.h"
#include "sim/platform/services/tpm_ppis.h"
#include "wsim/boot.h"

namespace wsim {

namespace {

// One boot's view of the TPM platform. Everything under the TPM is meaningful only when has_tpm is
// set. regions_status is meaningful only when regions holds a value.
struct TpmPlatformRecord {
  bool has_tpm = false, powered = false;
  std::vector<sim::TpmCommandRecord> startup;  // what the chip received while the platform started it
  bool device_ppi = false, service_ppi = false;
  // Copied from the platform description only when it describes firmware regions. regions_status
  // then holds what PublishFirmwareRegions returned for it.
  std::optional<FIRMWARE_REGION_HOB_DATA> regions;
  uint64_t regions_status = 0;
};

// Builds the JSON form with every key present from the start. "startup" stays an empty array when
// nothing was sent, and "firmware_region_hob" stays null unless regions were captured; Print
// relies on that null to report that no flash part was described.
void to_json(json &j, const TpmPlatformRecord &r) {
  j = {{"has_tpm", r.has_tpm},
       {"powered", r.powered},
       {"startup", json::array()},
       {"tpm_device_ppi", r.device_ppi},
       {"tcg_service_ppi", r.service_ppi},
       {"firmware_region_hob", nullptr}};
  for (const auto &c : r.startup) {
    j["startup"].push_back({{"ordinal", c.ordinal},
                            {"command", c.name},
                            {"params", c.params},
                            {"return_code", c.return_code},
                            {"return_name", c.return_name}});
  }
  if (r.regions) {
    const auto &g = *r.regions;
    // The three regions are always listed as A, B and C in that order, each with its address and
    // size.
    j["firmware_region_hob"] = {{"status", StatusName(r.regions_status)},
                                {"regions",
                                 {{{"name", "A"}, {"address", g.AddressA}, {"size", g.SizeA}},
                                  {{"name", "B"}, {"address", g.AddressB}, {"size", g.SizeB}},
                                  {{"name", "C"}, {"address", g.AddressC}, {"size", g.SizeC}}}}};
  }
}

// Without a PEI context nothing is recorded. The TPM part and the region part are independent, so
// a machine without a TPM can still publish the region HOB.
void Run(BootContext &ctx, TpmPlatformRecord &r) {
  if (!ctx.pei) return;
  if (auto *tpm = ctx.machine.Find<sim::Tpm12>()) {
    r.has_tpm = true;
    // The number of commands the chip held before the PPIs were installed. Only commands sent
    // after this mark count as startup. std::min keeps the start within the list: a mark of 5 with
    // only 3 commands now gives an empty range rather than an iterator past the end.
    const size_t mark = tpm->commands.size();
    auto ppis = std::make_shared<sim::TpmPpis>(*tpm);
    // Held in the context's stand_ins so the object outlives Run after it has been installed into
    // PEI.
    ctx.stand_ins.push_back(ppis);
    ppis->Install(*ctx.pei);
    // Read after Install, so it reflects whether the startup sequence left the chip running.
    r.powered = tpm->powered();
    r.startup.assign(tpm->commands.begin() + static_cast<std::ptrdiff_t>(std::min(mark, tpm->commands.size())),
                     tpm->commands.end());
    const EFI_GUID device = TPM_DEVICE_PPI_GUID, service = TCG_SERVICE_PPI_GUID;
    // Checked after Install, so a false here means Install did not leave that PPI findable.
    r.device_ppi = ctx.pei->HasPpi(device);
    r.service_ppi = ctx.pei->HasPpi(service);
  }
  if (ctx.platform && ctx.platform->firmware_regions) {
    r.regions = *ctx.platform->firmware_regions;
    r.regions_status = sim::PublishFirmwareRegions(*ctx.pei, *r.regions);
  }
}

// Works only from the JSON form, so it prints exactly what to_json recorded.
void Print(const json &r, std::ostream &os) {
  if (!r["has_tpm"].get<bool>()) {
    os << "TPM: none\n";
  } else {
    os << "TPM: "
       << (r["powered"].get<bool>() ? Paint(Tone::kGood, "powered on") : Paint(Tone::kError, "did not start")) << "\n";
    for (const auto &c : r["startup"]) {
      os << "  platform sent " << c["command"].get<std::string>();
      // Parameters appear in parentheses only when the command had any.
      if (!c["params"].get<std::string>().empty()) os << "(" << c["params"].get<std::string>() << ")";
      os << " -> " << ReturnName(c) << "\n";
    }
    os << "  TPM_DEVICE_PPI " << (r["tpm_device_ppi"].get<bool>() ? "installed" : "missing") << ", TCG_SERVICE_PPI "
       << (r["tcg_service_ppi"].get<bool>() ? "installed" : "missing") << "\n";
  }
  const json &h = r["firmware_region_hob"];
  if (h.is_null()) {
    os << "no flash part: FIRMWARE_REGION_HOB not published\n";
    return;
  }
  os << "FIRMWARE_REGION_HOB published (" << h["status"].get<std::string>() << ")\n";
  // Each region line is formatted into 96 bytes; snprintf truncates anything longer.
  char line[96];
  for (const auto &region : h["regions"]) {
    std::snprintf(line, sizeof line, "  region %s: 0x%08X, %u bytes\n", region["name"].get<std::string>().c_str(),
                  region["address"].get<unsigned>(), region["size"].get<unsigned>());
    os << line;
  }
}

}  // namespace

Stage TpmPlatformStage() { return RecordedStage<TpmPlatformRecord>("TPM platform", Run, Print); }

}  // namespace wsim
