// PEI dispatch: the simulated PEI foundation loads each PEI deliverable's image and runs its entry
// point; the record keeps, per module, why it did not load or what its entry returned, and what
// the entry read and changed (variables, registers, PPIs looked up and installed, HOBs, TPM
// commands), watched as one call of the foundation.
#include "wsim/boot.h"
#include "wsim/subsystem.h"

#include <stdexcept>

#include "sim/foundation/pei/ia32/ia32_pei.h"

namespace wsim {

namespace {

struct DispatchedModule {
  std::string name;
  std::optional<std::string> error;  // why the image did not load
  std::optional<CallRecord> entry;   // the entry point's call, with its effects
};

struct PeiDispatchRecord {
  std::optional<EFI_BOOT_MODE> boot_mode;
  std::vector<DispatchedModule> modules;
};

void to_json(json &j, const PeiDispatchRecord &r) {
  j = {{"boot_mode", OrNull(r.boot_mode)}, {"modules", json::array()}};
  for (const auto &m : r.modules) {
    json ppis = json::array();
    if (m.entry) {
      for (const PpiRecord &p : m.entry->effects.ppis) ppis.push_back(p.name.empty() ? p.guid : p.name);
    }
    j["modules"].push_back(
        {{"module", m.name},
         {"loaded", !m.error.has_value()},
         {"load_error", OrNull(m.error)},
         {"status", m.entry && m.entry->call.returned ? json(StatusName(m.entry->call.status)) : json(nullptr)},
         {"ppis", ppis},
         {"entry", OrNull(m.entry)}});
  }
}

void Run(BootContext &ctx, PeiDispatchRecord &r) {
  r.boot_mode = static_cast<EFI_BOOT_MODE>(ctx.config.value("boot_mode", 0));
  // With "--images firmware" the modules run from their IA-32 images under the emulator, which
  // holds the HOB list in guest memory; it stays (as a stand-in) until the foundation is gone.
  std::shared_ptr<sim::Ia32Pei> ia32;
  if (ctx.config.value("images", "host") == "firmware") {
    std::string error;
    ia32 = sim::Ia32Pei::Create(ctx.machine, &error);
    if (!ia32) throw std::runtime_error("--images firmware: " + error);
    ctx.stand_ins.push_back(ia32);
    ctx.pei = std::make_unique<sim::PeiBoot>(ctx.machine, *r.boot_mode, sim::PeiFaults{}, ia32->Arena());
    ia32->Attach(*ctx.pei);
  } else {
    ctx.pei = std::make_unique<sim::PeiBoot>(ctx.machine, *r.boot_mode);
  }
  std::vector<CallRecord> entries;
  CallRecorder recorder(ctx, entries);
  for (const auto &name : ctx.config.value("pei_modules", DefaultPeiModules())) {
    DispatchedModule m{name, std::nullopt, std::nullopt};
    std::string error;
    EFI_PEIM_ENTRY_POINT entry = nullptr;
    if (ia32) {
      if (!ia32->Load(name, &error)) {
        m.error = error;
        r.modules.push_back(m);
        continue;
      }
    } else {
      auto image = sim::LoadImage(name, &error);
      if (!image) {
        m.error = error;
        r.modules.push_back(m);
        continue;
      }
      entry = reinterpret_cast<EFI_PEIM_ENTRY_POINT>(image->entry());
      ctx.images[name] = std::move(image);
    }
    sim::ModuleCall call{"PEI foundation", name + " entry point", "FileHandle, PeiServices", false, EFI_SUCCESS, {}};
    recorder.Before(call);
    try {
      call.status = ia32 ? ia32->RunEntry(name) : ctx.pei->RunEntry(entry);
      call.returned = true;
    } catch (const sim::MachineReset &reset) {
      call.reset = reset.value;
      recorder.After(call);
      m.entry = entries.back();
      r.modules.push_back(m);
      throw;
    }
    recorder.After(call);
    m.entry = entries.back();
    r.modules.push_back(m);
  }
}

void Print(const json &r, std::ostream &os) {
  os << "boot mode " << r["boot_mode"].get<int>() << "\n";
  for (const auto &m : r["modules"]) {
    os << "  " << m["module"].get<std::string>() << ": ";
    if (!m["loaded"].get<bool>()) {
      os << Paint(Tone::kError, "not loaded (" + m["load_error"].get<std::string>() + ")") << "\n";
      continue;
    }
    const json &entry = m["entry"];
    const std::string outcome = "entry " + Outcome(entry);
    os << (m["status"] == "EFI_SUCCESS" ? Paint(Tone::kGood, outcome) : Paint(Tone::kError, outcome)) << "\n";
    const json &e = entry["effects"];
    for (const auto &p : e["ppis_located"]) {
      const std::string name = p["name"].get<std::string>().empty() ? p["guid"] : p["name"];
      os << "    looked up PPI " << name << ": " << (p["found"].get<bool>() ? "found" : "not found") << "\n";
    }
    PrintReads(e, os, "    ");
    PrintTpmCommands(e, os, "    ", false);
    for (const auto &p : m["ppis"]) os << "    installed PPI " << p.get<std::string>() << "\n";
    for (const auto &h : e["hobs"]) {
      const std::string name = h["name"].get<std::string>().empty() ? h["guid"] : h["name"];
      os << "    created HOB " << name << "\n";
    }
  }
}

}  // namespace

bool PeiModuleLoaded(const BootContext &ctx, const std::string &name) {
  if (ctx.images.count(name) != 0) return true;
  const sim::Ia32Pei *ia32 = sim::Ia32Pei::Active();
  return ia32 != nullptr && ia32->LoadAddress(name) != 0;
}

Stage PeiDispatchStage() { return RecordedStage<PeiDispatchRecord>("PEI dispatch", Run, Print); }

}  // namespace wsim
