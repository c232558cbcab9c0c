// Software SMI 0x9B: how SmmCallDispatcher started (its two copies, the SMI it registered, what it
// published), then the operating system's calls once the DXE phase is over, each with the
// registers it raised the SMI with, the service operations that ran, the status it found in its
// buffer and its carry flag afterwards. Everything comes from what the foundations, the service
// stand-in and the caller observed; the record is serialised to JSON and the text printed from it.
#include <algorithm>
#include <optional>

#include "protocol/ucal_service.h"
#include "sim/platform/callers/ucal_caller.h"
#include "sim/platform/services/ucal_service.h"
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
  uint64_t smram_base = 0, smram_size = 0;             // SMRAM as the SMM foundation holds it
  unsigned smram_regions = 0;                          // the descriptors the access protocol splits it in (0: absent)
  std::vector<sim::SmmBoot::CapabilitiesCall> access_calls;  // the access protocol's GetCapabilities calls
};

struct SmiRecord {
  std::string what;
  sim::UcalCaller::Outcome outcome;  // registers, buffer before and after, operations run
  bool buffer_in_smram = false;      // some of EDI's 72 bytes lie in SMRAM (the caller cannot see them)
  uint64_t buffer_host = 0;          // where EDI's bytes are in the simulation, to name argument areas
  std::vector<std::string> trace;
};

struct SmmCallsRecord {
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
  // What the access protocol was asked, observed rather than asked again: a peer whose answer
  // changes after the first call would answer a second observer differently.
  s.smram_base = ctx.smm->SmramBase();
  s.smram_size = ctx.smm->SmramSize();
  s.smram_regions = ctx.smm->Peers().access.present ? ctx.smm->Peers().access.regions : 0;
  s.access_calls = ctx.smm->CapabilitiesCalls();
  return s;
}

void Run(BootContext &ctx, SmmCallsRecord &r) {
  if (!ctx.dxe || !ctx.smm || !ctx.platform) return;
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

// An operation's argument: its value, and where it points into the call buffer when it is an area.
json Argument(const SmiRecord &c, unsigned position, unsigned index, uint64_t value) {
  json offset = nullptr;
  if (sim::UcalService::IsArea(position, index) && c.buffer_host != 0 && value >= c.buffer_host &&
      value < c.buffer_host + sizeof(UCAL_CALL_BUFFER)) {
    offset = value - c.buffer_host;
  }
  return {{"value", value}, {"buffer_offset", offset}};
}

void to_json(json &j, const SmmCallsRecord &r) {
  const StartupRecord &s = r.startup;
  j["startup"] = {{"dispatched", s.dispatched},
                  {"outside_copy", s.outside_copy ? json(StatusName(*s.outside_copy)) : json(nullptr)},
                  {"smram_copy", s.smram_copy ? json(StatusName(*s.smram_copy)) : json(nullptr)},
                  {"service_present", s.service_present},
                  {"sw_smi_handlers", s.sw_smi_values},
                  {"published_handles", s.published},
                  {"published_interface", s.published == 0      ? "none"
                                          : s.published_service ? "service"
                                                                : "null"},
                  {"smram", {{"base", s.smram_base}, {"size", s.smram_size}, {"regions", s.smram_regions}}},
                  {"access_calls", json::array()}};
  for (const sim::SmmBoot::CapabilitiesCall &a : s.access_calls) {
    j["startup"]["access_calls"].push_back(
        {{"size_in", a.size_in}, {"size_out", a.size_out}, {"status", StatusName(a.status)}, {"regions", a.described}});
  }
  j["buffer"] = r.buffer;
  j["calls"] = json::array();
  for (const SmiRecord &c : r.calls) {
    const sim::UcalCaller::Outcome &o = c.outcome;
    std::vector<size_t> changed;
    for (size_t i = 0; i < o.buffer_after.size(); i++) {
      if (o.buffer_after[i] != o.buffer_before[i]) changed.push_back(i);
    }
    json call = {{"what", c.what},
                 {"smi", o.smi_value},
                 {"cpu", o.cpu},
                 {"eax", o.eax},
                 {"ah", (o.eax >> UCAL_COMMAND_SHIFT) & UCAL_COMMAND_MASK},
                 {"edi", o.edi},
                 {"eflags_before", o.eflags_before},
                 {"eflags_after", o.eflags_after},
                 {"carry_before", (o.eflags_before & UCAL_EFLAGS_CARRY) != 0},
                 {"carry_after", o.carry_after()},
                 {"handlers_run", o.handlers_run},
                 {"buffer_in_smram", c.buffer_in_smram},
                 {"buffer_backed", !o.buffer_after.empty()},
                 {"changed_bytes", changed},
                 {"operations", json::array()},
                 {"status", o.status ? json(StatusName(*o.status)) : json(nullptr)},
                 {"status_value", OrNull(o.status)},
                 {"trace", c.trace}};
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
    os << "SmmCallDispatcher: outside SMM returned "
       << (s["outside_copy"].is_null() ? std::string("nothing (reset)") : s["outside_copy"].get<std::string>());
    if (!s["smram_copy"].is_null()) {
      os << "; its copy in SMRAM returned " << s["smram_copy"].get<std::string>();
    } else {
      os << "; no copy ran in SMRAM";
    }
    os << "\n";
  }
  os << "  UCAL_SERVICE_PROTOCOL in SMM: " << (s["service_present"].get<bool>() ? "present" : "absent")
     << "; software SMI handlers:";
  if (s["sw_smi_handlers"].empty()) os << " none";
  for (const auto &v : s["sw_smi_handlers"]) os << " " << sim::Hex(v.get<uint64_t>(), 2);
  const std::string published = s["published_interface"].get<std::string>();
  os << "\n  boot-services database: " << s["published_handles"].get<size_t>()
     << " UCAL_SERVICE_PROTOCOL handle(s), interface "
     << (published == "service" ? "the SMM service's interface"
         : published == "null"  ? "NULL"
                                : published)
     << "\n";
  os << "  SMRAM: " << sim::Hex(s["smram"]["base"].get<uint64_t>(), 8) << ", size "
     << sim::Hex(s["smram"]["size"].get<uint64_t>());
  if (s["smram"]["regions"].get<unsigned>() == 0) {
    os << "; no SMM access protocol\n";
  } else {
    os << ", described by the SMM access protocol in " << s["smram"]["regions"].get<unsigned>() << " region(s)\n";
  }
  for (const auto &a : s["access_calls"]) {
    os << "    GetCapabilities(size " << sim::Hex(a["size_in"].get<uint64_t>()) << ") -> "
       << a["status"].get<std::string>() << ", size " << sim::Hex(a["size_out"].get<uint64_t>()) << "\n";
  }
  os << "operating system's calls (its buffer at " << sim::Hex(r["buffer"].get<uint64_t>(), 8) << "):\n";
  size_t n = 0;
  for (const auto &c : r["calls"]) {
    os << "  " << ++n << ". " << c["what"].get<std::string>() << ": SMI " << sim::Hex(c["smi"].get<uint64_t>(), 2)
       << " on processor " << c["cpu"].get<unsigned>() << ", EAX " << sim::Hex(c["eax"].get<uint64_t>(), 8) << " (AH "
       << sim::Hex(c["ah"].get<uint64_t>(), 2) << "), EDI " << sim::Hex(c["edi"].get<uint64_t>(), 8) << ", carry "
       << (c["carry_before"].get<bool>() ? "set" : "clear") << "\n";
    if (c["handlers_run"].get<unsigned>() == 0) os << "     no handler ran\n";
    for (const auto &op : c["operations"]) {
      os << "     operation " << op["position"].get<unsigned>() << "(";
      for (size_t i = 0; i < op["arguments"].size(); i++) {
        const json &a = op["arguments"][i];
        os << (i ? ", " : "")
           << (a["buffer_offset"].is_null() ? sim::Hex(a["value"].get<uint64_t>())
                                            : "&buffer[" + sim::Hex(a["buffer_offset"].get<uint64_t>(), 2) + "]");
      }
      os << ")\n";
    }
    if (c["handlers_run"].get<unsigned>() != 0 && c["operations"].empty()) os << "     no operation called\n";
    os << "     " << (c["buffer_in_smram"].get<bool>() ? "buffer in SMRAM: " : "");
    if (!c["status"].is_null()) {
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
       << sim::Hex(c["eflags_before"].get<uint64_t>(), 8) << " -> " << sim::Hex(c["eflags_after"].get<uint64_t>(), 8)
       << ")\n";
  }
}

}  // namespace

// The platform's SMM driver that produces UCAL_SERVICE_PROTOCOL: in the SMM protocol database
// before the DXE drivers start, when the machine has it.
void InstallUcalService(BootContext &ctx) {
  if (!ctx.platform || !ctx.platform->ucal.service || !ctx.smm) return;
  auto service = std::make_shared<sim::UcalService>(*ctx.smm);
  for (const auto &[position, status] : ctx.platform->ucal.results) service->results[position] = status;
  service->area_output = ctx.platform->ucal.area_output;
  if (EFI_ERROR(service->Install())) return;
  ctx.ucal_service = service.get();
  ctx.stand_ins.push_back(service);
}

Stage SmmCallsStage() { return RecordedStage<SmmCallsRecord>("SMM call dispatcher", Run, Print); }

}  // namespace wsim
