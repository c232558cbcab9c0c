// The platform around trusted boot, as the firmware outside the modules provides it at every boot:
// the TPM powered on with TPM_Startup(ST_CLEAR), TPM_DEVICE_PPI and TCG_SERVICE_PPI installed over
// it, and FIRMWARE_REGION_HOB published for the flash part's regions.
#include "sim/devices/firmware_flash.h"
#include "sim/devices/tpm12.h"
#include "wsim/boot.h"
#include "wsim/machine_config.h"

namespace wsim {

Stage TpmPlatformStage() {
  return {"TPM platform",
          [](BootContext &ctx, json &out) {
            if (!ctx.pei) return;
            if (auto *tpm = ctx.machine.Find<sim::Tpm12>()) {
              tpm->InstallPpis(*ctx.pei);
              out["tpm"] = tpm->powered() ? "powered on" : "did not start";
              for (const auto &c : tpm->commands) {
                out["startup"].push_back({{"command", c.name + (c.params.empty() ? "" : "(" + c.params + ")")},
                                          {"return_code", c.return_name}});
              }
              const EFI_GUID device = TPM_DEVICE_PPI_GUID, service = TCG_SERVICE_PPI_GUID;
              out["TPM_DEVICE_PPI"] = ctx.pei->HasPpi(device);
              out["TCG_SERVICE_PPI"] = ctx.pei->HasPpi(service);
              tpm->ClearLogs();
            } else {
              out["tpm"] = "none";
            }
            if (ctx.machine.FindMemory(sim::kFlashBase)) {
              FIRMWARE_REGION_HOB_DATA r = FirmwareRegionsOf(ctx.config);
              EFI_STATUS status = sim::PublishFirmwareRegions(*ctx.pei, r);
              out["FIRMWARE_REGION_HOB"] = {{"status", StatusName(status)},
                                            {"A", {r.AddressA, r.SizeA}},
                                            {"B", {r.AddressB, r.SizeB}},
                                            {"C", {r.AddressC, r.SizeC}}};
            }
          },
          [](const json &r, std::ostream &os) {
            os << "TPM: " << r.value("tpm", "none") << "\n";
            for (const auto &c : r.value("startup", json::array())) {
              os << "  platform sent " << c["command"].get<std::string>() << " -> "
                 << c["return_code"].get<std::string>() << "\n";
            }
            if (r.contains("TPM_DEVICE_PPI")) {
              os << "  TPM_DEVICE_PPI " << (r["TPM_DEVICE_PPI"].get<bool>() ? "installed" : "missing")
                 << ", TCG_SERVICE_PPI " << (r["TCG_SERVICE_PPI"].get<bool>() ? "installed" : "missing") << "\n";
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
          }};
}

}  // namespace wsim
