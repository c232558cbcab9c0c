// The boot loop, the records the report is made of, and their text renderings.
#include "wsim/boot.h"

#include <algorithm>
#include <cctype>
#include <csetjmp>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "hw/cmos.h"
#include "hw/heci.h"
#include "hw/reset.h"
#include "sim/core/native_hardware.h"
#include "sim/core/trace.h"
#include "sim/devices/cmos.h"
#include "sim/devices/tpm12.h"
#include "wsim/exit_status.h"
#include "wsim/machine_config_parts.h"
#include "wsim/report_summary.h"
#include "wsim/artifacts.h"
#include "wsim/subsystem.h"

namespace wsim {

// Built once, on the first call, from every subsystem's stages. The stable sort orders them by
// `order`, and stages with equal `order` keep the order in which their subsystems were listed. For
// example, stages of order 10 and 30 from one subsystem and 20 from the next come out as 10, 20,
// 30. RunStages, StageEntries, PrintReport and ReportSchema all walk this same sequence.
const std::vector<Stage> &Stages() {
  static const std::vector<Stage> stages = [] {
    std::vector<Stage> all;
    for (const Subsystem &s : Subsystems()) all.insert(all.end(), s.stages.begin(), s.stages.end());
    std::stable_sort(all.begin(), all.end(), [](const Stage &a, const Stage &b) { return a.order < b.order; });
    return all;
  }();
  return stages;
}

std::string StatusName(uint64_t status) {
  static const char *const errors[] = {"EFI_SUCCESS",          "EFI_LOAD_ERROR",           "EFI_INVALID_PARAMETER",
                                       "EFI_UNSUPPORTED",      "EFI_BAD_BUFFER_SIZE",      "EFI_BUFFER_TOO_SMALL",
                                       "EFI_NOT_READY",        "EFI_DEVICE_ERROR",         "EFI_WRITE_PROTECTED",
                                       "EFI_OUT_OF_RESOURCES", "EFI_VOLUME_CORRUPTED",     "EFI_VOLUME_FULL",
                                       "EFI_NO_MEDIA",         "EFI_MEDIA_CHANGED",        "EFI_NOT_FOUND",
                                       "EFI_ACCESS_DENIED",    "EFI_NO_RESPONSE",          "EFI_NO_MAPPING",
                                       "EFI_TIMEOUT",          "EFI_NOT_STARTED",          "EFI_ALREADY_STARTED",
                                       "EFI_ABORTED",          "EFI_ICMP_ERROR",           "EFI_TFTP_ERROR",
                                       "EFI_PROTOCOL_ERROR",   "EFI_INCOMPATIBLE_VERSION", "EFI_SECURITY_VIOLATION"};
  // `top` is the highest bit of a UINTN, which is bit 63 when UINTN is 8 bytes wide.
  const uint64_t top = status & (1ull << (sizeof(UINTN) * 8 - 1));
  // `code` is the status with `top` and the bit two below it cleared. With an 8-byte UINTN,
  // 0x800000000000000E gives code 14.
  const uint64_t code = status & ~(top | (top >> 2));
  // The warnings (UEFI 2.10, Appendix D): the top bit clear.
  static const char *const warnings[] = {"EFI_SUCCESS",
                                         "EFI_WARN_UNKNOWN_GLYPH",
                                         "EFI_WARN_DELETE_FAILURE",
                                         "EFI_WARN_WRITE_FAILURE",
                                         "EFI_WARN_BUFFER_TOO_SMALL",
                                         "EFI_WARN_STALE_DATA",
                                         "EFI_WARN_FILE_SYSTEM",
                                         "EFI_WARN_RESET_REQUIRED"};
  // Small values below the warnings table's size map straight to a name, so 0 gives "EFI_SUCCESS".
  if (status < sizeof warnings / sizeof warnings[0]) return warnings[status];
  // An error name needs the top bit set, the bit two below it clear, and a code within the
  // 27-entry table. For example, 0x800000000000000E becomes errors[14], "EFI_NOT_FOUND". A code
  // left holding bit 62 is far past the table and falls through.
  if (top && code < sizeof errors / sizeof errors[0] && (status & (top >> 2)) == 0) return errors[code];
  // Any other value, such as 0x8000000000000100 (code 256), is printed raw as "status
  // 0x8000000000000100".
  char buf[32];
  std::snprintf(buf, sizeof buf, "status 0x%llX", static_cast<unsigned long long>(status));
  return buf;
}

// Writes two uppercase hex digits per byte, separated by single spaces: {0x01, 0xAB} gives "01
// AB", and no bytes give an empty string. VariableBytes parses this exact layout back, so a change
// here must be matched there.
std::string HexBytes(const uint8_t *data, size_t size) {
  std::string out;
  char buf[4];
  for (size_t i = 0; i < size; i++) {
    std::snprintf(buf, sizeof buf, "%02X", data[i]);
    if (i) out.push_back(' ');
    out += buf;
  }
  return out;
}

std::string HexBytes(const std::vector<uint8_t> &data) { return HexBytes(data.data(), data.size()); }

// ---- Watching calls ---------------------------------------------------------------------------

void CallRecorder::Before(const sim::ModuleCall &call) {
  // The caller's hook sees the call before any span or mark is taken.
  if (before) before(call);
  // A call whose After never came (a driver that did not load) ends where the next one begins.
  if (span_) ctx_.machine.trace.EndSpan(*span_, "not started");
  // The span stays open in `span_` until After ends it, or until the next Before closes it as "not
  // started".
  span_ = ctx_.machine.trace.BeginSpan("call", call.service, call.caller);
  // After reads only the trace events recorded after this mark.
  trace_mark_ = ctx_.machine.trace.Mark();
  if (auto *tpm = ctx_.machine.Find<sim::Tpm12>()) {
    // The TPM log sizes are remembered so that After copies only this call's commands and calls.
    // With no TPM, the marks keep their earlier values.
    tpm_commands_mark_ = tpm->commands.size();
    tpm_calls_mark_ = tpm->calls.size();
  }
  // Without a PEI foundation, both marks are zero.
  hobs_mark_ = ctx_.pei ? ctx_.pei->Hobs().size() : 0;
  ppis_mark_ = ctx_.pei ? ctx_.pei->Ppis().size() : 0;
}

void CallRecorder::After(const sim::ModuleCall &call) {
  CallRecord record{call, {}};
  Effects &e = record.effects;
  // The index `i` of each event below is its order within this call. PrintReads later uses it to
  // interleave variable and register lines.
  const auto events = ctx_.machine.trace.Since(trace_mark_);
  for (size_t i = 0; i < events.size(); i++) {
    const sim::TraceEvent &event = events[i];
    e.trace.push_back(event.kind + ": " + event.detail);
    if (event.kind == "var-write") e.variables_written.push_back(event.detail);
    if (event.kind == "ppi-locate") {
      // The located PPI's GUID is the detail text up to its first space. The lookup counts as
      // found only when the detail ends with "-> found".
      const std::string guid = event.detail.substr(0, event.detail.find(' '));
      e.ppis_located.push_back({guid, GuidNameOfText(guid, GuidKind::kPpi), event.detail.ends_with("-> found")});
    }
    // A trace event yields either a variable access or a register access, never both. Events with
    // neither appear only in `e.trace`.
    if (const sim::VariableAccess *v = event.variable()) {
      e.variables.push_back({i, v->name, sim::GuidText(v->guid.data()), v->size_asked, v->size, v->status, v->data});
    } else if (const sim::RegisterAccess *r = event.reg()) {
      // A register event with no device is labelled by its event kind.
      const std::string device =
          event.device == sim::TraceDevice::kNone ? event.kind : sim::TraceDeviceName(event.device);
      e.registers.push_back({i, device, r->address, r->width, r->value, r->write});
    }
  }
  if (auto *tpm = ctx_.machine.Find<sim::Tpm12>()) {
    // Starting from `min(mark, size)` means a log that has shrunk below its mark contributes
    // nothing, instead of starting past its end.
    for (size_t i = std::min(tpm_commands_mark_, tpm->commands.size()); i < tpm->commands.size(); i++) {
      const auto &c = tpm->commands[i];
      e.tpm_commands.push_back(
          {c.via, c.ordinal, c.name, c.params, c.command, c.response, c.return_code, c.return_name, c.injected});
    }
    for (size_t i = std::min(tpm_calls_mark_, tpm->calls.size()); i < tpm->calls.size(); i++) {
      e.tpm_calls.push_back(tpm->calls[i]);
    }
  }
  if (ctx_.pei) {
    const auto hobs = ctx_.pei->Hobs();
    for (size_t i = std::min(hobs_mark_, hobs.size()); i < hobs.size(); i++) {
      // Only GUID-extension HOBs at least as long as their header are kept, so the length
      // subtraction below cannot wrap. For example, HobLength 40 with the 24-byte
      // EFI_HOB_GUID_TYPE header gives 16 data bytes.
      if (hobs[i]->HobType != EFI_HOB_TYPE_GUID_EXTENSION || hobs[i]->HobLength < sizeof(EFI_HOB_GUID_TYPE)) continue;
      const auto *g = reinterpret_cast<const EFI_HOB_GUID_TYPE *>(hobs[i]);
      const auto *data = reinterpret_cast<const uint8_t *>(g) + sizeof(EFI_HOB_GUID_TYPE);
      e.hobs.push_back({sim::GuidText(&g->Name), HobName(g->Name),
                        std::vector<uint8_t>(data, data + (g->Header.HobLength - sizeof(EFI_HOB_GUID_TYPE)))});
    }
    const auto &ppis = ctx_.pei->Ppis();
    for (size_t i = std::min(ppis_mark_, ppis.size()); i < ppis.size(); i++) {
      e.ppis.push_back({sim::GuidText(&ppis[i].guid), PpiName(ppis[i].guid)});
    }
  }
  // The after-hook sees the finished record before it is moved into `calls_`.
  if (after) after(call, record);
  // The span's end label mirrors Outcome: the returned status, the reset value written, or "did
  // not return".
  if (span_) {
    ctx_.machine.trace.EndSpan(*span_, call.returned ? "returned " + StatusName(call.status)
                                       : call.reset  ? "reset the machine (" + sim::Hex(*call.reset, 2) + ")"
                                                     : "did not return");
  }
  // Clearing the span here keeps the next Before from ending it a second time as "not started".
  span_.reset();
  calls_.push_back(std::move(record));
}

// Copies the data of every HOB whose name matches, in the order recorded. The result is empty when
// none match.
std::vector<std::vector<uint8_t>> HobsNamed(const Effects &effects, const std::string &name) {
  std::vector<std::vector<uint8_t>> out;
  for (const auto &h : effects.hobs) {
    if (h.name == name) out.push_back(h.data);
  }
  return out;
}

// Collects the matching HOBs of every call, in call order, moving each blob out of the per-call
// result.
std::vector<std::vector<uint8_t>> HobsNamed(const std::vector<CallRecord> &calls, const std::string &name) {
  std::vector<std::vector<uint8_t>> out;
  for (const auto &c : calls) {
    for (auto &data : HobsNamed(c.effects, name)) out.push_back(std::move(data));
  }
  return out;
}

// ---- JSON ---------------------------------------------------------------------------------------

std::string HostFault::SignalName(int signal) {
  // Signals other than these four print as the generic "signal".
  return signal == SIGSEGV  ? "SIGSEGV"
         : signal == SIGILL ? "SIGILL"
         : signal == SIGBUS ? "SIGBUS"
         : signal == SIGFPE ? "SIGFPE"
                            : "signal";
}

// Emits one entry for each stage in Stages(), whether or not it ran. `next` walks the recorded
// stages, which RunStages pushed in that same order.
std::vector<StageEntry> BootRecord::StageEntries() const {
  std::vector<StageEntry> out;
  size_t next = 0;
  for (const Stage &stage : Stages()) {
    StageEntry e{stage.name, StageStatus::kNotReached, {}};
    std::shared_ptr<StagePart> part;
    // The stage named by a host fault is marked faulted. A host fault jumps out before its stage
    // is recorded, so its report is the stage's empty one.
    if (fault && fault->stage == stage.name) {
      e.status = StageStatus::kFaulted;  // what it recorded went with the fault
    } else if (next < stages.size() && stages[next].stage == stage.name) {
      const bool last = next + 1 == stages.size();
      // Only the last recorded stage of a boot that neither completed nor hit a host fault is
      // marked faulted (image fault) or reset. With stages A, B, C and A, B recorded before a
      // reset, this gives A ran, B reset and C not reached.
      e.status = !completed && !fault && last ? (image_fault ? StageStatus::kFaulted : StageStatus::kReset)
                                              : StageStatus::kRan;
      part = stages[next].part;
      next++;
    }
    // An empty part stands in for stages with nothing recorded, so every stage carries the same
    // keys.
    e.report = (part ? part : stage.empty())->ToJson();
    out.push_back(std::move(e));
  }
  return out;
}

// ---- Text ---------------------------------------------------------------------------------------

namespace {

// A variable's bytes: all of them when few, else the size and the bytes that are not zero.
std::string VariableBytes(const std::string &hex) {
  // Values of up to 16 bytes print whole. Longer ones show their size and at most the first 12
  // nonzero bytes, with their indexes.
  constexpr size_t kWhole = 16, kNonzeroShown = 12;
  std::vector<uint8_t> bytes;  // "01 02 ..." as HexBytes wrote it
  // Each byte takes three characters ("XX "), and the last has no trailing space, hence `i + 2 <=
  // size`.
  for (size_t i = 0; i + 2 <= hex.size(); i += 3) {
    bytes.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  }
  // No bytes print as "no bytes".
  if (bytes.size() <= kWhole) return bytes.empty() ? "no bytes" : hex;
  std::string out = std::to_string(bytes.size()) + " bytes";
  size_t shown = 0, nonzero = 0;
  for (size_t i = 0; i < bytes.size(); i++) {
    if (bytes[i] == 0) continue;
    if (nonzero++ < kNonzeroShown) {
      char buf[24];
      // Only the first nonzero byte is preceded by ", nonzero at ". For example, 32 bytes with
      // 0x05 at index 3 give "32 bytes, nonzero at [3] 05".
      std::snprintf(buf, sizeof buf, "%s[%zu] %02X", shown++ ? ", " : ", nonzero at ", i, bytes[i]);
      out += buf;
    }
  }
  // A long value of zeros prints as, for example, "64 bytes, all zero". More than 12 nonzero bytes
  // end with ", ...".
  if (nonzero == 0) return out + ", all zero";
  if (nonzero > kNonzeroShown) out += ", ...";
  return out;
}

}  // namespace

// A call that returned shows its status name. A call that reset the machine shows the reset port
// and the value written. Anything else "did not return".
std::string Outcome(const CallRecord &c) {
  if (c.call.returned) return "returned " + StatusName(c.call.status);
  if (c.call.reset) {
    char buf[96];
    // The port comes from the ResetControl singleton's offset, not from the call record.
    std::snprintf(buf, sizeof buf, "reset the machine (port %s <- 0x%02X)",
                  sim::Hex(hw::ResetControl::Get().Offset()).c_str(), static_cast<unsigned>(*c.call.reset));
    return buf;
  }
  return "did not return";
}

// Variable and register lines are tagged with their event index and stably sorted by it, so they
// print in the order they happened during the call.
void PrintReads(const Effects &effects, std::ostream &os, const std::string &indent) {
  std::vector<std::pair<size_t, std::string>> lines;
  for (const VariableRead &v : effects.variables) {
    std::string line = "variable \"" + v.name + "\" (" + std::to_string(v.size_asked) + " bytes asked): ";
    // A successful read prints its bytes. A too-small buffer prints the size the variable holds.
    // Any other status prints only its name.
    if (v.status == EFI_SUCCESS) {
      line += VariableBytes(HexBytes(v.data));
    } else if (v.status == EFI_BUFFER_TOO_SMALL) {
      line += "EFI_BUFFER_TOO_SMALL, it holds " + std::to_string(v.size);
    } else {
      line += StatusName(v.status);
    }
    lines.emplace_back(v.order, line);
  }
  for (const RegisterRecord &r : effects.registers) {
    char buf[96];
    // The value is padded to two hex digits per byte of access width, so a 1-byte write of 5
    // prints as 0x05.
    std::snprintf(buf, sizeof buf, "%s %s %s 0x%0*llX", r.device.c_str(), sim::Hex(r.address).c_str(),
                  r.write ? "<-" : "->", static_cast<int>(2 * r.width), static_cast<unsigned long long>(r.value));
    lines.emplace_back(r.order, buf);
  }
  std::stable_sort(lines.begin(), lines.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
  for (const auto &[order, line] : lines) os << indent << line << "\n";
}

Paint ReturnName(const TpmExchange &command) {
  // Only a zero return code gets the good tone.
  return Paint(command.return_code == 0 ? Tone::kGood : Tone::kWarning, command.return_name);
}

// Prints one line per TPM exchange. With `bytes`, it also prints the full request and up to
// kResponseShown bytes of the response, ending in " ..." when the response is longer.
void PrintTpmCommands(const Effects &effects, std::ostream &os, const std::string &indent, bool bytes) {
  for (const TpmExchange &c : effects.tpm_commands) {
    os << indent << c.via << ": " << c.command;
    if (!c.params.empty()) os << "(" << c.params << ")";
    os << " -> " << ReturnName(c) << (c.injected ? " [injected]" : "") << "\n";
    if (!bytes) continue;
    const size_t shown = std::min(c.response.size(), TpmExchange::kResponseShown);
    os << indent << "    > " << HexBytes(c.request) << "\n";
    os << indent << "    < " << HexBytes(c.response.data(), shown) << (c.response.size() > shown ? " ..." : "") << "\n";
  }
}

// ---- The boot loop ------------------------------------------------------------------------------

namespace {

// The stages of one boot, in order, until the boot completes or the machine resets. A host signal
// that no trap explains while native images run (a wild pointer an image passed to a service, an
// illegal instruction in an image) ends the boot here with its place recorded, so that the report
// keeps what came before it. Everything the jump may skip lives outside this function's frame.
void RunStages(BootContext &ctx, BootRecord &boot) {
  // Static, because the jump buffer must outlive the frame that set it. That is also why only one
  // boot can run at a time.
  static sigjmp_buf recovery;  // one boot runs at a time
  // These are static rather than local because locals changed after sigsetjmp have indeterminate
  // values once the jump returns.
  static const Stage *running = nullptr;
  static size_t running_span = 0;
  sim::Trace &trace = ctx.machine.trace;
  // This returns nonzero only when the native hardware layer jumps back after a signal. The boot
  // is then left neither completed nor reset, and Simulate ends its span as faulted.
  if (sigsetjmp(recovery, 1) != 0) {
    const sim::NativeHardware::Fault f = sim::NativeHardware::LastFault();
    boot.fault = HostFault{running ? running->name : "", f.signal, f.instruction, f.address, f.in_image};
    if (running) trace.EndSpan(running_span, "faulted");
    running = nullptr;
    return;
  }
  // The recovery point is registered only after sigsetjmp has filled it.
  sim::NativeHardware::SetRecovery(&recovery);
  struct ClearRecovery {
    // Unregisters the recovery point when the stage loop finishes or throws.
    ~ClearRecovery() { sim::NativeHardware::SetRecovery(nullptr); }
  } clear;
  try {
    for (const Stage &stage : Stages()) {
      // Set before the stage's span opens, so that a jump during the stage can name it.
      running = &stage;
      std::shared_ptr<StagePart> out;
      running_span = trace.BeginSpan("stage", stage.name);
      // A throwing stage still records whatever part it produced. Its span is closed as "reset",
      // and the exception goes on to the outer handlers.
      try {
        stage.run(ctx, out);
      } catch (...) {
        // A stage that resets the machine (or faults inside an emulated image) keeps what it
        // reported up to there.
        if (out) boot.stages.push_back({stage.name, out});
        trace.EndSpan(running_span, "reset");
        throw;
      }
      // A stage that produced no part is labelled "not reached" and is not recorded.
      trace.EndSpan(running_span, out ? "ran" : "not reached");
      if (out) boot.stages.push_back({stage.name, out});
    }
    // Set only when every stage ran without throwing.
    boot.completed = true;
  } catch (const sim::MachineReset &reset) {
    // The reset value is kept for the report's "port <- value" line.
    boot.reset_value = reset.value;
  } catch (const sim::GuestFaultError &fault) {
    // A fault inside an emulated image ends the boot with the module, address, instruction and
    // description.
    boot.image_fault = ImageFault{fault.fault.module, fault.fault.address, fault.fault.instruction, fault.fault.what};
  }
  running = nullptr;
}

}  // namespace

Report Simulate(const json &config, const std::vector<BootStep> &steps, std::vector<BootArtifacts> *artifacts,
                const RunHooks *hooks) {
  // Each call builds a new machine, so runs share no state.
  sim::Machine machine;
  // "images" is the run's choice (wsim --images) kept beside the description, not a machine key.
  json description = config;
  // The run's image choice is removed before the description is read.
  description.erase("images");
  MachineDescription read = ReadMachineDescription(description, "machine description");
  ApplyMachineDescription(read, machine);
  // Runs once, after the machine is built and before the first boot.
  if (hooks && hooks->machine_built) hooks->machine_built(machine);
  Report report(json{
      {"format_version", kReportFormatVersion}, {"machine", config.value("name", "unnamed")}, {"boots", json::array()}});
  // Defaults to "host" when the config names no image source.
  report["images"] = config.value("images", "host");  // what the modules ran from (PEI, DXE and SMM)
  for (size_t i = 0; i < steps.size(); i++) {
    const BootStep &step = steps[i];
    // Boots are numbered from 1.
    const int n = static_cast<int>(i) + 1;
    BootRecord boot;
    boot.boot = n;
    boot.actions_before = step.actions;
    // A step's changes are applied before the restart that begins its boot.
    if (step.apply) step.apply(machine, read.parts);
    // Every boot after the first starts from a restart, the TPM's _TPM_Init and the platform's
    // TPM_Startup(ST_CLEAR) included: nothing of the boot before survives but the persistent state.
    if (i > 0) {
      // The first boot starts from the freshly built machine, without a restart.
      machine.Restart(step.restart);
      boot.started_by = step.restart == sim::RestartKind::kPowerCycle ? StartedBy::kPowerCycle : StartedBy::kWarmReset;
    }
    BootContext ctx{machine, n, nullptr, {}, nullptr, nullptr, {}, nullptr};
    ctx.description = &read;
    // Images run from firmware only when "images" is exactly "firmware".
    ctx.firmware_images = config.value("images", "host") == "firmware";
    // Clearing the trace makes the call marks, spans and CMOS counts below cover this boot only.
    machine.trace.Clear();
    const size_t boot_span = machine.trace.BeginSpan("boot", "boot " + std::to_string(n), WriteValue(boot.started_by).get<std::string>());
    RunStages(ctx, boot);
    machine.trace.EndSpan(boot_span, boot.fault ? "faulted" : boot.completed ? "completed" : "reset");
    // Reads the physical-presence CMOS register as the boot left it.
    boot.cmos_pp_stage = machine.cmos().Inspect(hw::kCmosPpStageRegister);
    boot.post_codes = machine.post_codes;
    // The counts are reads first, then writes, taken from this boot's trace.
    boot.cmos_accesses = {machine.trace.CountAccesses(sim::TraceDevice::kCmos, false),
                          machine.trace.CountAccesses(sim::TraceDevice::kCmos, true)};
    // Post codes are cleared after copying, so each boot reports only its own.
    machine.post_codes.clear();
    // Artifacts are captured while the boot's images and foundations still exist.
    if (artifacts) artifacts->push_back(CaptureArtifacts(ctx, boot));
    // Tear the boot down before the machine restarts: images and foundations go first, then the
    // stand-ins they pointed into.
    ctx.smm.reset();
    ctx.dxe.reset();
    ctx.pei.reset();
    ctx.images.clear();
    ctx.stand_ins.clear();
    // The parts are reset so nothing from this boot carries into the next.
    ctx.parts = Parts();
    // The summary is read from the rest of the boot's record, written once.
    json written = ToJson(boot);
    boot.summary = SummarizeBoot(written);
    written["summary"] = ToJson(boot.summary);
    // The JSON boot and the typed boot are appended together, so they share an index. PrintReport
    // relies on this.
    report["boots"].push_back(std::move(written));
    report.boots.push_back(std::move(boot));
    // The hook receives the JSON boot as written, summary included.
    if (hooks && hooks->boot_ended) hooks->boot_ended(machine, report["boots"].back());
    // After a fault the machine's state is whatever the faulting code left: no boot follows.
    if (report.boots.back().fault || report.boots.back().image_fault) break;
  }
  return report;
}

Report Simulate(const json &config, int boots) {
  // A negative count gives no boots. For example, 4 gives four default steps, each with no changes
  // to apply.
  return Simulate(config, std::vector<BootStep>(static_cast<size_t>(std::max(boots, 0))));
}

void PrintReport(const Report &report, std::ostream &out) {
  out << Paint(Tone::kHeading, "Simulated workstation: " + report.value("machine", "")) << "\n";
  // The JSON drives the output. A typed record is used only when one exists at the same index.
  for (size_t boot_index = 0; boot_index < report["boots"].size(); boot_index++) {
    const json &boot = report["boots"][boot_index];
    const std::vector<StageReport> *parts =
        boot_index < report.boots.size() ? &report.boots[boot_index].stages : nullptr;
    out << "\n" << Paint(Tone::kHeading, "=== Boot " + std::to_string(boot["boot"].get<int>()) + " ===") << "\n";
    if (boot_index < report.boots.size()) PrintSummary(report.boots[boot_index].summary, out);
    std::vector<std::string> not_reached;
    out << "started by " << boot.value("started_by", "power-on") << "\n";
    for (const auto &a : boot.value("actions_before", json::array())) out << "  before it: " << a.get<std::string>() << "\n";
    for (const auto &s : boot["stages"]) {
      // Stages that were not reached are collected and listed together after the stages that were.
      if (s["status"] == "not_reached") {
        not_reached.push_back(s["stage"].get<std::string>());
        continue;
      }
      // Stage definitions are matched by name. The typed part found last with that name wins.
      for (const Stage &stage : Stages()) {
        if (stage.name != s["stage"]) continue;
        if (s["status"] == "faulted") {
          out << "\n" << Paint(Tone::kHeading, "-- " + stage.name + " --") << " "
              << Paint(Tone::kError, "(a fault ended the boot during this part)") << "\n";
          continue;
        }
        out << "\n" << Paint(Tone::kHeading, "-- " + stage.name + " --");
        if (s["status"] == "reset") out << " " << Paint(Tone::kWarning, "(the machine reset during this part)");
        out << "\n";
        // The typed part the boot recorded; its text comes from it, not from the JSON.
        std::shared_ptr<StagePart> part;
        if (parts) {
          for (const StageReport &p : *parts) {
            if (p.stage == stage.name) part = p.part;
          }
        }
        (part ? part : stage.empty())->Print(out);
      }
    }
    if (!not_reached.empty()) {
      // The list is attributed to a fault or a reset according to the boot's "ended" value.
      out << "\nnot reached, the " << (boot["ended"] == "faulted" ? "boot faulted" : "machine reset")
          << " before them:";
      for (size_t i = 0; i < not_reached.size(); i++) out << (i ? ", " : " ") << not_reached[i];
      out << "\n";
    }
    out << "\nPOST codes:";
    if (boot["post_codes"].empty()) out << " none";
    for (const auto &code : boot["post_codes"]) {
      out << " " << sim::Hex(code.get<uint8_t>(), 2);
      // This POST code is flagged as the ME leaving a fragment unread.
      if (code == hw::kMePostCodeNotDrained) out << " " << Paint(Tone::kWarning, "(ME left a fragment unread)");
    }
    out << "\n";
    out << "CMOS accesses this boot: " << boot["cmos_accesses"]["reads"].get<size_t>() << " reads, "
        << boot["cmos_accesses"]["writes"].get<size_t>() << " writes\n";
    char buf[128];
    std::snprintf(buf, sizeof buf, "CMOS %s (physical-presence stage) at end of boot: 0x%02X\n",
                  sim::Hex(hw::kCmosPpStageRegister, 2).c_str(), boot["cmos_pp_stage"].get<int>());
    out << buf;
    // The ending line is chosen in this order: host fault, image fault, reset, then the verdict of
    // a boot that ran to its end.
    if (boot["ended"] == "faulted" && boot["fault"].is_object()) {
      const json &f = boot["fault"];
      out << Paint(Tone::kError, "Boot ended in a fault: " + f["signal"].get<std::string>() + " at " +
                                     f["instruction"].get<std::string>() + " (address " +
                                     f["address"].get<std::string>() + "), " +
                                     (f["in_image"].get<bool>() ? "inside an image" : "in a service an image called") +
                                     ", during \"" + f["stage"].get<std::string>() + "\"")
          << "\n";
    } else if (boot["ended"] == "faulted" && boot["image_fault"].is_object()) {
      const json &f = boot["image_fault"];
      out << Paint(Tone::kError, "Boot ended by a fault inside " +
                                     (f["module"].get<std::string>().empty() ? std::string("guest code")
                                                                             : f["module"].get<std::string>()) +
                                     " at " + sim::Hex(f["address"].get<uint32_t>(), 8) + ": " +
                                     f["what"].get<std::string>() + " (instruction " +
                                     f["instruction"].get<std::string>() + ")")
          << "\n";
    } else if (boot["ended"] == "reset") {
      // The reset port is the ResetControl offset. The value is the one the boot wrote.
      std::snprintf(buf, sizeof buf, "Boot ended in a reset (port %s <- 0x%02X)",
                    sim::Hex(hw::ResetControl::Get().Offset()).c_str(), boot["reset_value"].get<int>());
      out << Paint(Tone::kWarning, buf) << "\n";
    } else if (const Verdict verdict = VerdictOf({{"boots", json::array({boot})}});
               verdict.status != ExitStatus::kBooted) {
      // What the boot recorded says more than that it ran to its end (exit_status.h).
      out << Paint(Tone::kError, "Boot ran to its end, but not as described:") << "\n";
      // Each problem the verdict found is printed on its own line.
      for (const std::string &p : verdict.problems) out << "  " << Paint(Tone::kError, p) << "\n";
    } else {
      out << "Boot completed\n";
    }
  }
}

// ---- The report's schema ------------------------------------------------------------------------

namespace {

// Lowercases letters and digits, turns each run of other characters into one underscore, and drops
// leading ones. For example, "PEI: TPM init" becomes "pei_tpm_init", while "Foo!" becomes "foo_".
std::string SnakeCase(const std::string &name) {
  std::string out;
  for (char c : name) {
    if (std::isalnum(static_cast<unsigned char>(c))) {
      out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    } else if (!out.empty() && out.back() != '_') {
      out += '_';
    }
  }
  return out;
}

}  // namespace

json ReportSchema() {
  json defs = ReportSchemaDefs();
  // While set, this lets SchemaOfValue add definitions into `defs`. It is cleared before `defs`
  // leaves this function.
  schema_definitions = &defs;
  json boot = SchemaOfValue<BootRecord>({}, SchemaFor::kReport);
  // Each stage's part, by the stage's name.
  json names = json::array(), parts = json::array();
  for (const Stage &stage : Stages()) {
    names.push_back(stage.name);
    const std::string def = "stage_" + SnakeCase(stage.name);
    // Each stage's schema is stored under a definition named after the stage, such as
    // "stage_pei_tpm_init".
    defs[def] = stage.schema();
    // The if/then pair ties a stage entry's "report" to that stage's definition, chosen by the
    // entry's "stage" value.
    parts.push_back({{"if", {{"properties", {{"stage", {{"const", stage.name}}}}}}},
                     {"then",
                      {{"properties",
                        {{"report",
                          {{"$ref", "#/$defs/" + def}, {"description", "the record of the stage \"" + stage.name + "\""}}}}}}}});
  }
  schema_definitions = nullptr;
  // Only the known stage names are allowed.
  defs["stage"]["properties"]["stage"]["enum"] = names;
  // "allOf" is added only when there is at least one stage, since JSON Schema requires it to be
  // non-empty.
  if (!parts.empty()) defs["stage"]["allOf"] = parts;
  // Every boot lists exactly one entry per stage, matching StageEntries.
  defs["boot"]["properties"]["stages"]["minItems"] = names.size();
  defs["boot"]["properties"]["stages"]["maxItems"] = names.size();
  // The top-level object names the report's four required keys, plus the optional scenario name.
  return {
      {"$schema", "https://json-schema.org/draft/2020-12/schema"},
      {"$id", "https://example.invalid/wsim/report.schema.json"},
      {"title", "wsim boot report"},
      {"description",
       "The JSON report of the simulator wsim (--json): per boot, per stage, what each module was given, what it "
       "decided and what it changed. Numbers are JSON numbers; byte blobs are hexadecimal strings; GUIDs are in the "
       "registry format. Keys are snake_case. Every stage appears in every boot with the same keys. Made by "
       "wsim --print-schema report from the records' declarations."},
      {"type", "object"},
      {"additionalProperties", false},
      {"required", {"format_version", "machine", "images", "boots"}},
      {"properties",
       {{"format_version",
         {{"const", kReportFormatVersion},
          {"description", "the version of this shape; raised when a key is removed or changes its meaning"}}},
        {"machine", {{"type", "string"}, {"description", "the machine description's name"}}},
        {"images",
         {{"enum", {"host", "firmware"}},
          {"description",
           "what the DXE and SMM drivers ran from: their host builds, or their x64 .efi images run natively (wsim "
           "--images)"}}},
        {"boots", {{"type", "array"}, {"description", "the boots in order"}, {"items", boot}}},
        {"scenario",
         {{"type", "string"},
          {"description", "the scenario's name, when the boots came from a scenario file (wsim --scenario)"}}}}},
      {"$defs", defs},
  };
}

}  // namespace wsim
