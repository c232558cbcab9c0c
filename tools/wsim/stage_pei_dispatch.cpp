// PEI dispatch: the simulated PEI foundation loads each PEI deliverable's image and runs its entry
// point; the record keeps each entry's status and the PPIs it installed.
#include "wsim/boot.h"

namespace wsim {

namespace {

const std::vector<std::string> kDefaultPeiModules = {"TpmPolicyPei", "MeInterfacePei", "MeVersionPei", "TrustedBootPei",
                                                     "PhysicalPresencePei"};

struct DispatchedModule {
  std::string name;
  std::optional<std::string> error;  // why the image did not load
  uint64_t status = 0;               // what its entry point returned
  std::vector<std::string> ppis;     // the PPIs it installed, by GUID
};

struct PeiDispatchRecord {
  bool ran = false;
  EFI_BOOT_MODE boot_mode = 0;
  std::vector<DispatchedModule> modules;
};

void to_json(json &j, const PeiDispatchRecord &r) {
  if (!r.ran) return;
  j = {{"boot_mode", r.boot_mode}};
  for (const auto &m : r.modules) {
    json module = {{"module", m.name}};
    if (m.error) {
      module["error"] = *m.error;
    } else {
      module["status"] = StatusName(m.status);
      if (!m.ppis.empty()) module["ppis"] = m.ppis;
    }
    j["modules"].push_back(module);
  }
}

void Run(BootContext &ctx, PeiDispatchRecord &r) {
  r.ran = true;
  r.boot_mode = static_cast<EFI_BOOT_MODE>(ctx.config.value("boot_mode", 0));
  ctx.pei = std::make_unique<sim::PeiBoot>(ctx.machine, r.boot_mode);
  for (const auto &name : ctx.config.value("pei_modules", kDefaultPeiModules)) {
    DispatchedModule m{name, std::nullopt, 0, {}};
    std::string error;
    auto image = sim::LoadImage(name, &error);
    if (!image) {
      m.error = error;
      r.modules.push_back(m);
      continue;
    }
    const size_t before = ctx.pei->Ppis().size();
    auto entry = reinterpret_cast<EFI_PEIM_ENTRY_POINT>(image->entry());
    ctx.images[name] = std::move(image);
    m.status = ctx.pei->RunEntry(entry);
    for (size_t i = before; i < ctx.pei->Ppis().size(); i++) m.ppis.push_back(sim::GuidText(&ctx.pei->Ppis()[i].guid));
    r.modules.push_back(m);
  }
}

void Print(const json &r, std::ostream &os) {
  os << "boot mode " << r["boot_mode"].get<int>() << "\n";
  for (const auto &m : r.value("modules", json::array())) {
    os << "  " << m["module"].get<std::string>() << ": ";
    if (m.contains("error")) {
      os << "not loaded (" << m["error"].get<std::string>() << ")\n";
      continue;
    }
    os << "entry returned " << m["status"].get<std::string>() << "\n";
    for (const auto &p : m.value("ppis", json::array())) os << "    installed PPI " << p.get<std::string>() << "\n";
  }
}

}  // namespace

Stage PeiDispatchStage() { return RecordedStage<PeiDispatchRecord>("PEI dispatch", Run, Print); }

}  // namespace wsim
