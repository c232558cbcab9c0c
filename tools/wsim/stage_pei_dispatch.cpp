// PEI dispatch: loads each PEI deliverable's image and runs its entry with the boot's services.
#include <cstring>

#include "wsim/boot.h"

namespace wsim {

namespace {
const std::vector<std::string> kDefaultPeiModules = {"TpmPolicyPei", "MeInterfacePei", "MeVersionPei", "TrustedBootPei",
                                                    "PhysicalPresencePei"};
}

Stage PeiDispatchStage() {
  return {"PEI dispatch",
          [](BootContext &ctx, json &out) {
            EFI_BOOT_MODE mode = static_cast<EFI_BOOT_MODE>(ctx.config.value("boot_mode", 0));
            ctx.pei = std::make_unique<sim::PeiBoot>(ctx.machine, mode);
            out["boot_mode"] = mode;
            auto modules = ctx.config.value("pei_modules", kDefaultPeiModules);
            for (const auto &name : modules) {
              json m = {{"module", name}};
              std::string error;
              auto image = sim::LoadImage(name, &error);
              if (!image) {
                m["error"] = error;
                out["modules"].push_back(m);
                continue;
              }
              size_t before = ctx.pei->Ppis().size();
              auto entry = reinterpret_cast<EFI_PEIM_ENTRY_POINT>(image->entry());
              ctx.images[name] = std::move(image);
              m["status"] = StatusName(ctx.pei->RunEntry(entry));
              for (size_t i = before; i < ctx.pei->Ppis().size(); i++) {
                m["ppis"].push_back(sim::GuidText(&ctx.pei->Ppis()[i].guid));
              }
              out["modules"].push_back(m);
            }
          },
          [](const json &r, std::ostream &os) {
            os << "boot mode " << r["boot_mode"].get<int>() << "\n";
            for (const auto &m : r["modules"]) {
              os << "  " << m["module"].get<std::string>() << ": ";
              if (m.contains("error")) {
                os << "not loaded (" << m["error"].get<std::string>() << ")\n";
                continue;
              }
              os << "entry returned " << m["status"].get<std::string>() << "\n";
              for (const auto &p : m.value("ppis", json::array())) os << "    installed PPI " << p.get<std::string>() << "\n";
            }
          }};
}

}  // namespace wsim
