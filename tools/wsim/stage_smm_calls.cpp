// Software SMI 0x9B: how SmmCallDispatcher started (its two copies, the SMI it registered, what it
// published), then the operating system's calls once the DXE phase is over, each with the
// registers it raised the SMI with, the service operations that ran, the status it found in its
// buffer and its carry flag afterwards. Everything comes from what the foundations, the service
// stand-in and the caller observed; the record is serialised to JSON and the text printed from it.
#include <algorithm>
#include <optional>

#include "protocol/ucal_service.h"
#include "sim/platform/ucal_caller.h"
#include "sim/platform/ucal_service.h"
#include "wsim/boot.h"

namespace wsim {

namespace {

constexpr const char *kDriver = "SmmCallDispatcher";
const EFI_GUID kUcalServiceGuid = UCAL_SERVICE_PROTOCOL_GUID;

// ---- The record -----------------------------------------------------------------------------------

struct StartupRecord {
  bool dispatched = false;
  std::optional<EFI_STATUS> outside_copy, smram_copy;  // the two entry points' statuses
  std::vector<uint64_t> sw_smi_values;                 // software SMIs with a handler after the DXE phase
  size_t published = 0;                                // UCAL_SERVICE_PROTOCOL handles, boot-services database
  bool published_service = false;                      // ... whose interface is the SMM service's
  bool service_present = false;                        // the platform's SMM service was installed
  uint64_t smram_base = 0, smram_size = 0;             // as the SMM access protocol describes it
};

struct SmiRecord {
  std::string what;
  sim::UcalCaller::Outcome outcome;  // registers, buffer before and after, operations run
  bool buffer_in_smram = false;      // some of EDI's 72 bytes lie in SMRAM (the caller cannot see them)
  uint64_t buffer_host = 0;          // where EDI's bytes are in the simulation, to name argument areas
  std::vector<std::string> trace;
};

struct SmmCallsRecord {
  bool ran = false;
  StartupRecord startup;
  uint32_t buffer = 0;
  std::vector<SmiRecord> calls;
};

// ---- Filling it -------------------------------------------------------------------------------------

StartupRecord ObserveStartup(BootContext &ctx) {
  StartupRecord s;
  s.service_present = ctx.ucal_service != nullptr;
  for (const sim::DxeBoot::DispatchedDriver &d : ctx.dxe->Dispatched()) {
    if (d.name != kDriver) continue;
    s.dispatched = true;
    s.outside_copy = d.entry_status;
    for (const sim::SmmBoot::SmmImage &copy : ctx.smm->Images()) {
      if (std::find(d.images_loaded.begin(), d.images_loaded.end(), copy.handle) != d.images_loaded.end()) {
        s.smram_copy = copy.entry_status;
      }
    }
  }
  for (const auto &h : ctx.smm->SwHandlers()) s.sw_smi_values.push_back(h->context.SwSmiInputValue);
  for (EFI_HANDLE h : ctx.dxe->HandlesWith(kUcalServiceGuid)) {
    s.published++;
    if (ctx.ucal_service && ctx.dxe->HandleInterface(h, kUcalServiceGuid) == ctx.ucal_service->Protocol()) {
      s.published_service = true;
    }
  }
  EFI_SMRAM_DESCRIPTOR map[4] = {};
  UINTN size = sizeof map;
  EFI_SMM_ACCESS_PROTOCOL *access = ctx.smm->SmmAccess();
  if (!EFI_ERROR(access->GetCapabilities(access, &size, map)) && size >= sizeof map[0]) {
    s.smram_base = map[0].PhysicalStart;
    s.smram_size = map[0].PhysicalSize;
  }
  return s;
}

void Run(BootContext &ctx, SmmCallsRecord &r) {
  if (!ctx.dxe || !ctx.smm || !ctx.platform) return;
  r.ran = true;
  r.startup = ObserveStartup(ctx);
  const sim::UcalPlatform &settings = ctx.platform->ucal;
  r.buffer = settings.buffer;

  auto caller = std::make_shared<sim::UcalCaller>(*ctx.smm, ctx.ucal_service);
  ctx.stand_ins.push_back(caller);
  std::vector<CallRecord> calls;
  CallRecorder recorder(ctx, calls);
  caller->set_observer(&recorder);
  for (const sim::UcalCallPlan &plan : settings.calls) {
    const sim::UcalCaller::Outcome o = sim::MakeCall(*caller, plan, settings.buffer, ctx.smm->SmramBase());
    SmiRecord c;
    c.what = plan.what;
    // The simulation can look into SMRAM where the caller could not: the report shows that a refused
    // buffer there was left as it was.
    c.buffer_in_smram = ctx.smm->OverlapsSmram(o.edi, sizeof(UCAL_CALL_BUFFER));
    c.buffer_host = reinterpret_cast<uintptr_t>(ctx.machine.bus.PhysToPtr(o.edi, sizeof(UCAL_CALL_BUFFER)));
    if (!calls.empty()) c.trace = calls.back().effects.trace;
    c.outcome = o;
    r.calls.push_back(std::move(c));
  }
  caller->set_observer(nullptr);
}

// ---- As JSON ----------------------------------------------------------------------------------------

std::string Argument(const SmiRecord &c, unsigned position, unsigned index, uint64_t value) {
  if (sim::UcalService::IsArea(position, index) && c.buffer_host != 0 && value >= c.buffer_host &&
      value < c.buffer_host + sizeof(UCAL_CALL_BUFFER)) {
    return "&buffer[" + sim::Hex(value - c.buffer_host, 2) + "]";
  }
  return sim::Hex(value);
}

void to_json(json &j, const SmmCallsRecord &r) {
  if (!r.ran) return;
  const StartupRecord &s = r.startup;
  json startup = {{"dispatched", s.dispatched},
                  {"service_present", s.service_present},
                  {"sw_smi_handlers", json::array()},
                  {"published_handles", s.published},
                  {"published_interface", s.published == 0      ? "none"
                                          : s.published_service ? "the SMM service's interface"
                                                                : "NULL"},
                  {"smram", {{"base", sim::Hex(s.smram_base, 8)}, {"size", sim::Hex(s.smram_size)}}}};
  if (s.outside_copy) startup["outside_copy"] = StatusName(*s.outside_copy);
  if (s.smram_copy) startup["smram_copy"] = StatusName(*s.smram_copy);
  for (uint64_t v : s.sw_smi_values) startup["sw_smi_handlers"].push_back(sim::Hex(v, 2));
  j["startup"] = startup;
  j["buffer"] = sim::Hex(r.buffer, 8);
  j["calls"] = json::array();
  for (const SmiRecord &c : r.calls) {
    const sim::UcalCaller::Outcome &o = c.outcome;
    std::vector<size_t> changed;
    for (size_t i = 0; i < o.buffer_after.size(); i++) {
      if (o.buffer_after[i] != o.buffer_before[i]) changed.push_back(i);
    }
    json call = {{"what", c.what},
                 {"smi", sim::Hex(o.smi_value, 2)},
                 {"cpu", o.cpu},
                 {"eax", sim::Hex(o.eax, 8)},
                 {"ah", sim::Hex((o.eax >> UCAL_COMMAND_SHIFT) & UCAL_COMMAND_MASK, 2)},
                 {"edi", sim::Hex(o.edi, 8)},
                 {"eflags_before", sim::Hex(o.eflags_before, 8)},
                 {"eflags_after", sim::Hex(o.eflags_after, 8)},
                 {"carry_before", (o.eflags_before & UCAL_EFLAGS_CARRY) != 0},
                 {"carry_after", o.carry_after()},
                 {"handlers_run", o.handlers_run},
                 {"buffer_in_smram", c.buffer_in_smram},
                 {"buffer_backed", !o.buffer_after.empty()},
                 {"changed_bytes", changed},
                 {"operations", json::array()},
                 {"trace", c.trace}};
    if (o.status) {
      call["status"] = StatusName(*o.status);
      call["status_value"] = sim::Hex(*o.status, 16);
    }
    for (const auto &op : o.service_calls) {
      json args = json::array();
      for (unsigned i = 0; i < op.arguments.size(); i++) args.push_back(Argument(c, op.position, i, op.arguments[i]));
      call["operations"].push_back({{"position", op.position}, {"arguments", args}});
    }
    j["calls"].push_back(call);
  }
}

// ---- Text ---------------------------------------------------------------------------------------------

void Print(const json &r, std::ostream &os) {
  const json &s = r["startup"];
  if (!s["dispatched"].get<bool>()) {
    os << "SmmCallDispatcher was not dispatched\n";
  } else {
    os << "SmmCallDispatcher: outside SMM returned " << s.value("outside_copy", std::string("nothing (reset)"));
    if (s.contains("smram_copy")) {
      os << "; its copy in SMRAM returned " << s["smram_copy"].get<std::string>();
    } else {
      os << "; no copy ran in SMRAM";
    }
    os << "\n";
  }
  os << "  UCAL_SERVICE_PROTOCOL in SMM: " << (s["service_present"].get<bool>() ? "present" : "absent")
     << "; software SMI handlers:";
  if (s["sw_smi_handlers"].empty()) os << " none";
  for (const auto &v : s["sw_smi_handlers"]) os << " " << v.get<std::string>();
  os << "\n  boot-services database: " << s["published_handles"].get<size_t>()
     << " UCAL_SERVICE_PROTOCOL handle(s), interface " << s["published_interface"].get<std::string>() << "\n";
  os << "  SMRAM (SMM access protocol): " << s["smram"]["base"].get<std::string>() << ", size "
     << s["smram"]["size"].get<std::string>() << "\n";
  os << "operating system's calls (its buffer at " << r["buffer"].get<std::string>() << "):\n";
  size_t n = 0;
  for (const auto &c : r["calls"]) {
    os << "  " << ++n << ". " << c["what"].get<std::string>() << ": SMI " << c["smi"].get<std::string>()
       << " on processor " << c["cpu"].get<unsigned>() << ", EAX " << c["eax"].get<std::string>() << " (AH "
       << c["ah"].get<std::string>() << "), EDI " << c["edi"].get<std::string>() << ", carry "
       << (c["carry_before"].get<bool>() ? "set" : "clear") << "\n";
    if (c["handlers_run"].get<unsigned>() == 0) os << "     no handler ran\n";
    for (const auto &op : c["operations"]) {
      os << "     operation " << op["position"].get<unsigned>() << "(";
      for (size_t i = 0; i < op["arguments"].size(); i++)
        os << (i ? ", " : "") << op["arguments"][i].get<std::string>();
      os << ")\n";
    }
    if (c["handlers_run"].get<unsigned>() != 0 && c["operations"].empty()) os << "     no operation called\n";
    os << "     " << (c["buffer_in_smram"].get<bool>() ? "buffer in SMRAM: " : "");
    if (c.contains("status")) {
      os << "status stored: " << c["status"].get<std::string>();
    } else {
      os << "no status stored";
    }
    const size_t changed = c["changed_bytes"].size();
    if (!c["buffer_backed"].get<bool>()) {
      os << "; no memory at EDI";
    } else {
      os << (changed == 0 ? "; its 72 bytes unchanged" : "; " + std::to_string(changed) + " of its bytes changed");
    }
    os << "; carry " << (c["carry_after"].get<bool>() ? "set" : "clear") << " (EFLAGS "
       << c["eflags_before"].get<std::string>() << " -> " << c["eflags_after"].get<std::string>() << ")\n";
  }
}

}  // namespace

// The platform's SMM driver that produces UCAL_SERVICE_PROTOCOL: in the SMM protocol database
// before the DXE drivers start, when the machine has it.
void InstallUcalService(BootContext &ctx) {
  if (!ctx.platform || !ctx.platform->ucal.service || !ctx.smm) return;
  auto service = std::make_shared<sim::UcalService>(*ctx.smm);
  for (const auto &[position, status] : ctx.platform->ucal.results) service->results[position] = status;
  if (EFI_ERROR(service->Install())) return;
  ctx.ucal_service = service.get();
  ctx.stand_ins.push_back(service);
}

Stage SmmCallsStage() { return RecordedStage<SmmCallsRecord>("SMM call dispatcher", Run, Print); }

}  // namespace wsim
