// The platform around trusted boot, as the firmware outside the modules provides it at every boot:
// the TPM powered on with TPM_Startup(ST_CLEAR), TPM_DEVICE_PPI and TCG_SERVICE_PPI installed over
// it (sim/platform/tpm_ppis), and FIRMWARE_REGION_HOB published for the flash part's regions
// (sim/platform/firmware_regions).
#include "ppi/tcg_service.h"
#include "ppi/tpm_device.h"
#include "sim/devices/tpm12.h"
#include "sim/platform/firmware_regions.h"
#include "sim/platform/tpm_ppis.h"
#include "wsim/boot.h"

namespace wsim {

namespace {

struct TpmPlatformRecord {
  bool ran = false;
  bool has_tpm = false, powered = false;
  std::vector<sim::TpmCommandRecord> startup;  // what the chip received while the platform started it
  bool device_ppi = false, service_ppi = false;
  std::optional<FIRMWARE_REGION_HOB_DATA> regions;
  uint64_t regions_status = 0;
};

void to_json(json &j, const TpmPlatformRecord &r) {
  if (!r.ran) return;
  j = json::object();
  if (r.has_tpm) {
    j["tpm"] = r.powered ? "powered on" : "did not start";
    for (const auto &c : r.startup) {
      j["startup"].push_back(
          {{"command", c.name + (c.params.empty() ? "" : "(" + c.params + ")")}, {"return_code", c.return_name}});
    }
    j["TPM_DEVICE_PPI"] = r.device_ppi;
    j["TCG_SERVICE_PPI"] = r.service_ppi;
  } else {
    j["tpm"] = "none";
  }
  if (r.regions) {
    j["FIRMWARE_REGION_HOB"] = {{"status", StatusName(r.regions_status)},
                                {"A", {r.regions->AddressA, r.regions->SizeA}},
                                {"B", {r.regions->AddressB, r.regions->SizeB}},
                                {"C", {r.regions->AddressC, r.regions->SizeC}}};
  }
}

void Run(BootContext &ctx, TpmPlatformRecord &r) {
  if (!ctx.pei) return;
  r.ran = true;
  if (auto *tpm = ctx.machine.Find<sim::Tpm12>()) {
    r.has_tpm = true;
    const size_t mark = tpm->commands.size();
    auto ppis = std::make_shared<sim::TpmPpis>(*tpm);
    ctx.stand_ins.push_back(ppis);
    ppis->Install(*ctx.pei);
    r.powered = tpm->powered();
    r.startup.assign(tpm->commands.begin() + static_cast<std::ptrdiff_t>(std::min(mark, tpm->commands.size())),
                     tpm->commands.end());
    const EFI_GUID device = TPM_DEVICE_PPI_GUID, service = TCG_SERVICE_PPI_GUID;
    r.device_ppi = ctx.pei->HasPpi(device);
    r.service_ppi = ctx.pei->HasPpi(service);
  }
  if (ctx.platform && ctx.platform->firmware_regions) {
    r.regions = *ctx.platform->firmware_regions;
    r.regions_status = sim::PublishFirmwareRegions(*ctx.pei, *r.regions);
  }
}

void Print(const json &r, std::ostream &os) {
  os << "TPM: " << r.value("tpm", "none") << "\n";
  for (const auto &c : r.value("startup", json::array())) {
    os << "  platform sent " << c["command"].get<std::string>() << " -> " << c["return_code"].get<std::string>()
       << "\n";
  }
  if (r.contains("TPM_DEVICE_PPI")) {
    os << "  TPM_DEVICE_PPI " << (r["TPM_DEVICE_PPI"].get<bool>() ? "installed" : "missing") << ", TCG_SERVICE_PPI "
       << (r["TCG_SERVICE_PPI"].get<bool>() ? "installed" : "missing") << "\n";
  }
  if (r.contains("FIRMWARE_REGION_HOB")) {
    const auto &h = r["FIRMWARE_REGION_HOB"];
    os << "FIRMWARE_REGION_HOB published (" << h["status"].get<std::string>() << ")\n";
    char line[96];
    for (const char *name : {"A", "B", "C"}) {
      std::snprintf(line, sizeof line, "  region %s: 0x%08X, %u bytes\n", name, h[name][0].get<unsigned>(),
                    h[name][1].get<unsigned>());
      os << line;
    }
  } else {
    os << "no flash part: FIRMWARE_REGION_HOB not published\n";
  }
}

}  // namespace

Stage TpmPlatformStage() { return RecordedStage<TpmPlatformRecord>("TPM platform", Run, Print); }

}  // namespace wsim
