// The simulated workstation's boot loop and the records its report is made of. A boot runs its
// stages in order (PEI dispatch, the platform's calls into the modules, later DXE) until it
// finishes or the machine resets.
//
// How a stage reports: the boot is run by the platform stand-ins in sim/platform, which call into
// the modules and record each call (sim::ModuleCall). A stage watches those calls with a
// CallRecorder, which adds what each call read and changed, taken from the machine's own logs (the
// trace of variable reads and register accesses, the TPM's commands and responses, the HOB list
// and PPI database). The stage keeps all of it in a typed record of its own; the report's JSON is
// made from that record (to_json), and the text report is rendered from the JSON alone. Stage code
// calls no module code and never works out why a module decided as it did: the report shows what
// the module read, what it returned and what it did.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "sim/core/image_loader.h"
#include "sim/core/machine.h"
#include "sim/core/native_hardware.h"
#include "sim/foundation/dxe/dxe_foundation.h"
#include "sim/foundation/pei/ia32/ia32_cpu.h"
#include "sim/foundation/pei/pei_foundation.h"
#include "sim/foundation/smm/smm_foundation.h"
#include "sim/platform/callers/module_call.h"
#include "wsim/fields.h"
#include "wsim/parts.h"
#include "wsim/machine_config.h"
#include "wsim/report_names.h"
#include "wsim/report_style.h"

namespace wsim {

using nlohmann::json;

struct MachineDescription;

// What one boot has while its stages run.
struct BootContext {
  sim::Machine &machine;
  int boot_number;  // 1-based
  std::unique_ptr<sim::PeiBoot> pei;
  std::map<std::string, std::unique_ptr<sim::LoadedImage>> images;  // loaded host images by name
  std::unique_ptr<sim::DxeBoot> dxe;                                // the DXE foundation, from the DXE stage on
  std::unique_ptr<sim::SmmBoot> smm;                                // the Framework SMM foundation beside it
  // Platform stand-ins whose PPIs or protocols the foundations point into: they live until the
  // boot is torn down, after the foundations.
  std::vector<std::shared_ptr<void>> stand_ins;
  sim::NativeHardware *native = nullptr;      // --images firmware: the trap of the images' PCI window
  // The TPM event log the later phase keeps (sim/platform/outside/tcg_event_log), once it has run.
  std::optional<std::vector<uint8_t>> event_log;
  // The machine's description as read (each subsystem's section: description->parts.Get<T>()).
  const MachineDescription *description = nullptr;
  bool firmware_images = false;  // wsim --images firmware: modules run from their UEFI images
  // Each subsystem's own state for this boot (its stand-ins), torn down after the foundations.
  Parts parts;
};

// One stage's part of a boot's report, in its typed form: its JSON and its text come from it.
class StagePart {
 public:
  virtual ~StagePart() = default;
  virtual json ToJson() const = 0;
  virtual void Print(std::ostream &os) const = 0;
};

// One step of a boot. run() fills its part of the report (left null: the boot did not reach it);
// empty() is the part of a stage the boot never reached: the same keys, nulls and empty lists;
// schema() is the JSON Schema of the part. `order` places the stage in the boot: stages run in
// ascending order, whichever subsystem declares them (subsystems/registry.cpp).
struct Stage {
  std::string name;
  int order = 0;
  std::function<void(BootContext &, std::shared_ptr<StagePart> &)> run;
  std::function<std::shared_ptr<StagePart>()> empty;
  std::function<json()> schema;
};

// A record declared field by field (wsim/fields.h) as a part of the report, printed from itself.
template <class Record>
class RecordPart : public StagePart {
 public:
  using Printer = void (*)(const Record &, std::ostream &);
  explicit RecordPart(Printer print) : print_(print) {}
  Record record;
  json ToJson() const override { return wsim::ToJson(record); }
  void Print(std::ostream &os) const override { print_(record, os); }

 private:
  Printer print_;
};

// A stage that fills a declared record; its JSON, schema and empty part come from the declaration,
// its text from `print`. The part keeps what happened up to a reset or a fault inside an image.
template <Described Record>
Stage TypedStage(std::string name, int order, void (*run)(BootContext &, Record &),
                 void (*print)(const Record &, std::ostream &)) {
  Stage stage;
  stage.name = std::move(name);
  stage.order = order;
  stage.run = [run, print](BootContext &ctx, std::shared_ptr<StagePart> &out) {
    auto part = std::make_shared<RecordPart<Record>>(print);
    out = part;
    run(ctx, part->record);
  };
  stage.empty = [print] { return std::make_shared<RecordPart<Record>>(print); };
  stage.schema = [] { return SchemaOf<Record>(SchemaFor::kReport); };
  return stage;
}

// Whether the PEI dispatch loaded the module's image this boot (host or IA-32).
bool PeiModuleLoaded(const BootContext &ctx, const std::string &name);

// Every stage, in boot order.
const std::vector<Stage> &Stages();

// The version of the report's JSON shape (tools/wsim/report.schema.json): raised when a key is
// removed or changes its meaning.
constexpr int kReportFormatVersion = 1;

// One stage's part of a boot's report.
struct StageReport {
  std::string stage;
  std::shared_ptr<StagePart> part;
};

enum class BootEnd { kCompleted, kReset, kFaulted };
template <>
struct EnumNames<BootEnd> {
  static constexpr std::pair<std::string_view, BootEnd> kNames[] = {
      {"completed", BootEnd::kCompleted}, {"reset", BootEnd::kReset}, {"faulted", BootEnd::kFaulted}};
};

enum class StartedBy { kPowerOn, kWarmReset, kPowerCycle };
template <>
struct EnumNames<StartedBy> {
  static constexpr std::pair<std::string_view, StartedBy> kNames[] = {
      {"power-on", StartedBy::kPowerOn}, {"warm reset", StartedBy::kWarmReset}, {"power cycle", StartedBy::kPowerCycle}};
};

enum class StageStatus { kRan, kReset, kFaulted, kNotReached };
template <>
struct EnumNames<StageStatus> {
  static constexpr std::pair<std::string_view, StageStatus> kNames[] = {{"ran", StageStatus::kRan},
                                                                        {"reset", StageStatus::kReset},
                                                                        {"faulted", StageStatus::kFaulted},
                                                                        {"not_reached", StageStatus::kNotReached}};
};

// A stage's part as JSON, inside a boot's record (its schema is the stage's, per stage name).
template <>
struct CustomField<json> {
  static void Read(const MachineReader &r, json &value, const FieldOptions &) { value = r.Json(); }
  static json Write(const json &value) { return value; }
  static json Schema(const FieldOptions &) { return {{"type", "object"}}; }
};

// One stage of a boot in the report: every stage appears in every boot, with its status.
struct StageEntry {
  static constexpr std::string_view kDoc = "one stage of a boot: its part of the report";
  static constexpr std::string_view kSchemaName = "stage";
  std::string stage;
  StageStatus status = StageStatus::kNotReached;
  json report;
  template <class V, class Self>
  static void Fields(V &v, Self &s) {
    v("stage", s.stage, {.doc = "the stage's name"});
    v("status", s.status,
      {.doc = "\"ran\"; \"reset\": the machine reset during it (its part holds what happened up to the reset); "
              "\"faulted\": a fault inside an image ended the boot during it (after a host signal its part is "
              "empty; after a fault inside an emulated IA-32 image it holds what happened up to the fault); "
              "\"not_reached\": the boot ended before it (its part has the same keys, null or empty)"});
    v("report", s.report, {.doc = "the stage's record"});
  }
};

struct ModuleCount {
  static constexpr std::string_view kDoc = "modules listed and started";
  size_t listed = 0, started = 0;
  template <class V, class Self>
  static void Fields(V &v, Self &s) {
    v("listed", s.listed, {.doc = "listed"});
    v("started", s.started, {.doc = "loaded with an entry that returned EFI_SUCCESS"});
  }
};

struct TpmSummary {
  static constexpr std::string_view kDoc = "the TPM's permanent flags after RunTrustedBoot";
  bool enabled = false, active = false;
  std::optional<bool> owned;
  template <class V, class Self>
  static void Fields(V &v, Self &s) {
    v("enabled", s.enabled, {.doc = "not disabled"});
    v("active", s.active, {.doc = "not deactivated"});
    v("owned", s.owned,
      {.doc = "an owner is installed, as the TPM answered TPM_CAP_PROP_OWNER after RunTrustedBoot; null when it did "
              "not answer"});
  }
};

struct PpRequestSummary {
  static constexpr std::string_view kDoc = "the physical-presence request PP_RESULT_HOB reports";
  unsigned request = 0;
  uint32_t result = 0;
  std::string result_name;
  template <class V, class Self>
  static void Fields(V &v, Self &s) {
    v("request", s.request, {.doc = "the request"});
    v("result", s.result, {.doc = "its TPM return code"});
    v("result_name", s.result_name, {.doc = "by name"});
  }
};

// A boot in one line, and the facts it is made of, read from the stages' records (report_summary.h).
struct BootSummary {
  static constexpr std::string_view kDoc =
      "the boot in one line, and the facts it is made of (read from the stages' records)";
  std::string text;
  ModuleCount pei_modules;
  std::optional<ModuleCount> dxe_drivers;
  std::optional<TpmSummary> tpm;
  std::optional<PpRequestSummary> pp_request;
  BootEnd ended = BootEnd::kCompleted;
  std::optional<std::string> reset_by;
  std::vector<std::string> problems;
  template <class V, class Self>
  static void Fields(V &v, Self &s) {
    v("text", s.text,
      {.doc = "the line, e.g. \"boot 2: PEI 5/5 modules, DXE not reached, TPM disabled+inactive, PP request 22 done, "
              "reset by TrustedBootPei\""});
    v("pei_modules", s.pei_modules, {.doc = "PEI modules"});
    v("dxe_drivers", s.dxe_drivers, {.doc = "DXE drivers; null when the DXE phase was not reached"});
    v("tpm", s.tpm, {.doc = "the TPM's permanent flags after RunTrustedBoot; null when not read"});
    v("pp_request", s.pp_request, {.doc = "the physical-presence request PP_RESULT_HOB reports; null when none"});
    v("ended", s.ended, {.doc = "how the boot ended"});
    v("reset_by", s.reset_by,
      {.doc = "the module whose entry point, PPI or driver was running when the machine reset (or the service, when "
              "no module installed it); null when it did not reset"});
    v("problems", s.problems,
      {.doc = "faults the records show: what decides the exit status (modules that did not load or start, pool left "
              "allocated or misused), then an HPET left running, a PCR 0 that differs, file handles left open"});
  }
};

// A host signal that ended the boot (--images firmware).
struct HostFault {
  static constexpr std::string_view kDoc = "the host signal that ended the boot (--images firmware)";
  std::string stage;
  int signal = 0;
  uint64_t instruction = 0, address = 0;
  bool in_image = false;
  template <class V, class Self>
  static void Fields(V &v, Self &s) {
    v("stage", s.stage, {.doc = "the stage that was running"});
    v("signal", Derived{[&s] { return SignalName(s.signal); }}, {.doc = "SIGSEGV, SIGILL, SIGBUS or SIGFPE"});
    v("instruction", s.instruction, {.doc = "the faulting instruction's host address, hexadecimal", .form = Form::kHexNumber});
    v("address", s.address,
      {.doc = "the address the signal names (the memory access), hexadecimal", .form = Form::kHexNumber});
    v("in_image", s.in_image,
      {.doc = "the instruction is in an image's code; false: in simulator code an image called"});
  }
  static std::string SignalName(int signal);
};

// A fault inside an emulated IA-32 image (sim::GuestFault).
struct ImageFault {
  static constexpr std::string_view kDoc = "the fault inside an image that ended the boot";
  std::string module;
  uint32_t address = 0;
  std::string instruction, what;
  template <class V, class Self>
  static void Fields(V &v, Self &s) {
    v("module", s.module, {.doc = "the image whose code ran (empty outside every image)"});
    v("address", s.address, {.doc = "the faulting instruction's address"});
    v("instruction", s.instruction, {.doc = "its bytes in hexadecimal, or \"unreadable\""});
    v("what", s.what, {.doc = "what went wrong"});
  }
};

struct CmosAccesses {
  static constexpr std::string_view kDoc = "CMOS accesses in the boot's trace";
  size_t reads = 0, writes = 0;
  template <class V, class Self>
  static void Fields(V &v, Self &s) {
    v("reads", s.reads, {.doc = "reads"});
    v("writes", s.writes, {.doc = "writes"});
  }
};

// One boot of the report.
struct BootRecord {
  static constexpr std::string_view kDoc =
      "one boot: from a reset to the next reset or the hand-over to the operating system";
  static constexpr std::string_view kSchemaName = "boot";
  int boot = 0;
  StartedBy started_by = StartedBy::kPowerOn;
  std::vector<std::string> actions_before;  // what the operating system or the user did before it
  std::vector<StageReport> stages;          // the stages the boot reached, in order
  bool completed = false;
  std::optional<uint8_t> reset_value;     // what was written to the reset control register
  std::optional<ImageFault> image_fault;  // the fault inside an image that ended the boot
  uint8_t cmos_pp_stage = 0;              // the physical-presence stage register at the end of the boot
  std::vector<uint8_t> post_codes;
  CmosAccesses cmos_accesses;  // the CMOS accesses in the boot's trace
  // A host signal that ended the boot (--images firmware): the report keeps the stages before it;
  // no boot follows.
  std::optional<HostFault> fault;
  BootSummary summary;  // made from the rest once the boot has ended (Simulate)

  BootEnd Ended() const {
    return fault || image_fault ? BootEnd::kFaulted : completed ? BootEnd::kCompleted : BootEnd::kReset;
  }
  // Every stage in boot order, whether the boot reached it or not, each with the same keys.
  std::vector<StageEntry> StageEntries() const;

  template <class V, class Self>
  static void Fields(V &v, Self &s) {
    v("boot", s.boot, {.doc = "its number, from 1"});
    v("summary", s.summary, {.doc = "the boot in one line"});
    v("started_by", s.started_by,
      {.doc = "how the boot began: the first boot from power-on, every later one from a warm reset or a power cycle"});
    v("actions_before", s.actions_before,
      {.doc = "what the operating system or the user did before this boot (scenario actions), in order"});
    v("ended", Derived{[&s] { return s.Ended(); }},
      {.doc = "\"completed\", \"reset\", or \"faulted\": a fault inside an image ended the boot (\"fault\": a host "
              "signal in an x64 image or a service it called with a wild pointer; \"image_fault\": a fault inside an "
              "emulated IA-32 image), and no boot follows"});
    v("fault", s.fault, {.doc = "the host signal that ended the boot (--images firmware); null when none did"});
    v("image_fault", s.image_fault, {.doc = "the fault inside an image that ended the boot, or null"});
    v("reset_value", s.reset_value,
      {.doc = "what was written to the reset control register; null when the boot completed"});
    v("cmos_pp_stage", s.cmos_pp_stage, {.doc = "the CMOS physical-presence stage register at the end of the boot"});
    v("cmos_accesses", s.cmos_accesses, {.doc = "CMOS accesses in the boot's trace"});
    v("post_codes", s.post_codes, {.doc = "values written to the POST-code ports, in order"});
    v("stages", Derived{[&s] { return s.StageEntries(); }},
      {.doc = "every stage in boot order, each present whatever road the boot took"});
  }
};


struct BootArtifacts;

// One boot of a run and what comes before it. Between two boots the actions are carried out first
// (the operating system or the user changes the machine's persistent state), then the machine
// restarts: a boot that ended in a reset request, or completed and was restarted by the operating
// system, comes back through a warm reset unless the step asks for a power cycle. The first boot
// starts from power-on, after its actions.
struct BootStep {
  sim::RestartKind restart = sim::RestartKind::kWarmReset;
  std::vector<std::string> actions;  // the actions as readable text, for the report
  // Carries them out, on the machine and on the description's sections (a file on a boot device);
  // may be empty.
  std::function<void(sim::Machine &, Parts &)> apply;
};

// What a run does around its boots besides reporting them (wsim --state, --trace, --timeline).
struct RunHooks {
  std::function<void(sim::Machine &)> machine_built;                  // before the first boot
  std::function<void(sim::Machine &, const json &boot)> boot_ended;  // after each boot, with its report
};

// A run's report: its JSON, and each boot's stage parts in their typed form, which the text is
// printed from.
class Report : public json {
 public:
  Report() = default;
  explicit Report(json j) : json(std::move(j)) {}
  std::vector<BootRecord> boots;  // the boots in their typed form, in order
};

// Builds the machine from its description, runs one boot per step and returns the report. With
// `artifacts`, each boot's artifacts are captured into it (wsim/artifacts.h). The machine's trace
// has a span for each boot, each stage and each call into module code (CallRecorder).
Report Simulate(const json &config, const std::vector<BootStep> &steps,
                std::vector<BootArtifacts> *artifacts = nullptr, const RunHooks *hooks = nullptr);
// `boots` boots with nothing done between them.
Report Simulate(const json &config, int boots);
// Renders a report as readable text, in colour when the stream has it on (report_style.h).
void PrintReport(const Report &report, std::ostream &out);
// The JSON Schema of the report (tools/wsim/report.schema.json is this, checked in).
json ReportSchema();

// ---- What a call read and changed ---------------------------------------------------------

// A variable a module read, as the foundation answered it.
struct VariableRead {
  static constexpr std::string_view kDoc = "a variable the module read, as the foundation answered it";
  static constexpr std::string_view kSchemaName = "variable_read";
  size_t order = 0;  // position among the call's trace events
  std::string name, guid;
  uint64_t size_asked = 0, size = 0;
  uint64_t status = 0;
  std::vector<uint8_t> data;  // the bytes the module received
  template <class V, class Self>
  static void Fields(V &v, Self &s) {
    v("order", s.order, {.doc = "its position among the call's trace events: reads and register accesses sort by it"});
    v("name", s.name, {.doc = "the variable's name (non-ASCII characters as '?')"});
    v("guid", s.guid, {.doc = "its vendor GUID"});
    v("size_asked", s.size_asked, {.doc = "*DataSize on entry"});
    v("size", s.size,
      {.doc = "*DataSize on return: the bytes returned, or the size needed when EFI_BUFFER_TOO_SMALL"});
    v("status", s.status, {.doc = "what GetVariable returned", .form = Form::kStatus});
    v("data", s.data, {.doc = "the bytes the module received (empty unless EFI_SUCCESS)", .form = Form::kHexBytes});
  }
};

// A device register a module read or wrote (CMOS, the TIS block), as the device traced it.
struct RegisterRecord {
  static constexpr std::string_view kDoc = "a device register the module read or wrote, as the device model traced it";
  static constexpr std::string_view kSchemaName = "register";
  size_t order = 0;
  std::string device;  // "CMOS", "TIS"
  uint64_t address = 0;
  unsigned width = 1;
  uint64_t value = 0;
  bool write = false;
  template <class V, class Self>
  static void Fields(V &v, Self &s) {
    v("order", s.order, {.doc = "its position among the call's trace events"});
    v("device", s.device, {.doc = "\"CMOS\", \"TIS\", \"PCI\", or the trace kind of another device"});
    v("address", s.address, {.doc = "the register: a CMOS index, an MMIO address, a port"});
    v("width", s.width, {.doc = "the access width in bytes"});
    v("value", s.value, {.doc = "the value read or written"});
    v("write", s.write, {.doc = "true for a write, false for a read"});
  }
};

// A command the TPM received, and its response.
struct TpmExchange {
  static constexpr std::string_view kDoc = "a command the TPM received and its response";
  static constexpr std::string_view kSchemaName = "tpm_command";
  static constexpr size_t kResponseShown = 40;  // the response bytes the report shows
  std::string via;  // the platform service that carried it, or "platform"
  uint32_t ordinal = 0;
  std::string command, params;  // decoded
  std::vector<uint8_t> request, response;
  uint32_t return_code = 0;
  std::string return_name;
  bool injected = false;  // answered by fault injection, not by the TPM
  template <class V, class Self>
  static void Fields(V &v, Self &s) {
    v("via", s.via,
      {.doc = "the platform service that carried it (\"Transmit\", \"PassThroughToTpm\", \"HashLogExtendEvent\") "
              "or \"platform\""});
    v("ordinal", s.ordinal, {.doc = "the command ordinal (TPM Main Part 2)"});
    v("command", s.command, {.doc = "the ordinal by name, e.g. \"TPM_ORD_Extend\""});
    v("params", s.params, {.doc = "the parameters decoded, e.g. \"TPM_PHYSICAL_PRESENCE_LOCK\"; empty when none"});
    v("request", s.request, {.doc = "the command bytes", .form = Form::kHexBytes});
    v("response", s.response, {.doc = "the first 40 response bytes", .form = Form::kHexBytes, .max_size = kResponseShown});
    v("response_size", Derived{[&s] { return s.response.size(); }}, {.doc = "the size of the whole response"});
    v("return_code", s.return_code, {.doc = "the response's return code"});
    v("return_name", s.return_name, {.doc = "the return code by name, e.g. \"TPM_SUCCESS\""});
    v("injected", s.injected, {.doc = "answered by fault injection, not by the TPM"});
  }
};

// A GUID-extension HOB created during the call, with its data as the call left it.
struct HobRecord {
  static constexpr std::string_view kDoc = "a GUID-extension HOB created during the call, as the call left it";
  static constexpr std::string_view kSchemaName = "hob";
  std::string guid, name;  // name: the HOB's name in include/, or "" when unknown
  std::vector<uint8_t> data;
  template <class V, class Self>
  static void Fields(V &v, Self &s) {
    v("guid", s.guid, {.doc = "the HOB's GUID"});
    v("name", s.name, {.doc = "its name in include/ (\"TCG_EVENT_LOG_HOB\"), or empty when unknown"});
    v("data", s.data, {.doc = "its data after the GUID-extension header", .form = Form::kHexBytes});
  }
};

// A PPI installed during the call.
struct PpiRecord {
  static constexpr std::string_view kDoc = "a PPI installed during the call";
  static constexpr std::string_view kSchemaName = "ppi";
  std::string guid, name;  // name: the PPI's name in include/, or "" when unknown
  template <class V, class Self>
  static void Fields(V &v, Self &s) {
    v("guid", s.guid, {.doc = "the PPI's GUID"});
    v("name", s.name, {.doc = "its name in include/ (\"TPM_POLICY_PPI\"), or empty when unknown"});
  }
};

// A PPI the call looked up, and whether the foundation found it.
struct PpiLookup {
  static constexpr std::string_view kDoc = "a PPI the call looked up (LocatePpi)";
  static constexpr std::string_view kSchemaName = "ppi_lookup";
  std::string guid, name;
  bool found = false;
  template <class V, class Self>
  static void Fields(V &v, Self &s) {
    v("guid", s.guid, {.doc = "the PPI's GUID"});
    v("name", s.name, {.doc = "its name in include/, or empty when unknown"});
    v("found", s.found, {.doc = "the foundation found it"});
  }
};

// Everything one call read and changed, each list in the order it happened.
struct Effects {
  static constexpr std::string_view kDoc = "everything a call read and changed, each list in the order it happened";
  static constexpr std::string_view kSchemaName = "effects";
  std::vector<VariableRead> variables;
  std::vector<RegisterRecord> registers;
  std::vector<TpmExchange> tpm_commands;
  std::vector<std::string> tpm_calls;  // calls of the platform's TPM services ("Init", "Close", ...)
  std::vector<HobRecord> hobs;
  std::vector<PpiRecord> ppis;
  std::vector<PpiLookup> ppis_located;
  std::vector<std::string> variables_written;  // as the foundation traced each SetVariable
  std::vector<std::string> trace;              // every trace event of the call, "kind: detail"
  template <class V, class Self>
  static void Fields(V &v, Self &s) {
    v("variables", s.variables, {.doc = "the variables it read"});
    v("variables_written", s.variables_written,
      {.doc = "each SetVariable as the DXE foundation traced it: name, attributes, size and outcome "
              "(\"\\\"Name\\\" attributes 0x07 size 104 -> stored\")"});
    v("registers", s.registers, {.doc = "the device registers it read and wrote"});
    v("tpm_commands", s.tpm_commands, {.doc = "the TPM commands sent during the call"});
    v("tpm_calls", s.tpm_calls, {.doc = "calls of the platform's TPM services (\"Init\", \"Transmit\", \"Close\", ...)"});
    v("hobs", s.hobs, {.doc = "GUID-extension HOBs created"});
    v("ppis", s.ppis, {.doc = "PPIs installed"});
    v("ppis_located", s.ppis_located, {.doc = "PPIs looked up"});
    v("trace", s.trace, {.doc = "every trace event of the call, \"kind: detail\""});
  }
};

// One call a platform stand-in made into module code, and its effects.
struct CallRecord {
  static constexpr std::string_view kDoc = "one call into module code and what it read and changed";
  static constexpr std::string_view kSchemaName = "call";
  sim::ModuleCall call;
  Effects effects;
  template <class V, class Self>
  static void Fields(V &v, Self &s) {
    v("caller", s.call.caller,
      {.doc = "who called: a platform stand-in, or \"PEI foundation\" / \"DXE foundation\" for an entry point"});
    v("service", s.call.service, {.doc = "what was called: \"PPI_NAME.Member\" or \"Module entry point\""});
    v("arguments", s.call.arguments, {.doc = "what was passed, in words"});
    v("returned", s.call.returned, {.doc = "the call returned (false when it reset the machine)"});
    v("status", Derived{[&s] { return s.call.returned ? std::optional<uint64_t>(s.call.status) : std::nullopt; }},
      {.doc = "what it returned; null when it did not return", .form = Form::kStatus});
    v("reset", s.call.reset,
      {.doc = "the value written to the reset control register when the machine reset during the call; null otherwise"});
    v("effects", s.effects, {.doc = "what the call read and changed"});
  }
};

// Watches the machine around each call a stand-in makes and appends the call with its effects to
// `calls`. The hooks, when set, run before and after each call (a stage may look at the machine's
// state between calls, e.g. a PCR, through the device models' own inspection, never through module
// code or the bus).
class CallRecorder : public sim::CallObserver {
 public:
  CallRecorder(BootContext &ctx, std::vector<CallRecord> &calls) : ctx_(ctx), calls_(calls) {}
  std::function<void(const sim::ModuleCall &)> before;
  std::function<void(const sim::ModuleCall &, CallRecord &)> after;

  void Before(const sim::ModuleCall &call) override;
  void After(const sim::ModuleCall &call) override;

 private:
  BootContext &ctx_;
  std::vector<CallRecord> &calls_;
  size_t trace_mark_ = 0, tpm_commands_mark_ = 0, tpm_calls_mark_ = 0, hobs_mark_ = 0, ppis_mark_ = 0;
  std::optional<size_t> span_;  // the trace span of the call under way
};


// The record's GUID-extension HOBs of one name, in creation order (their data bytes).
std::vector<std::vector<uint8_t>> HobsNamed(const Effects &effects, const std::string &name);
std::vector<std::vector<uint8_t>> HobsNamed(const std::vector<CallRecord> &calls, const std::string &name);

// The records above as JSON, for stages still made of JSON.
template <Described T>
void to_json(json &j, const T &value) {
  j = ToJson(value);
}

// Text renderings of the records above, for stages' print().
// "returned EFI_SUCCESS" or "reset the machine (reset control <- 0x06)".
std::string Outcome(const CallRecord &call);
// What the call read, variables and registers in the order read, one line each.
void PrintReads(const Effects &effects, std::ostream &os, const std::string &indent);
// A TPM command's return code by name, marked when it is not TPM_SUCCESS.
Paint ReturnName(const TpmExchange &command);
// The TPM commands, one line each; with `bytes`, the request and response bytes below each.
void PrintTpmCommands(const Effects &effects, std::ostream &os, const std::string &indent, bool bytes);

// Helpers for stages.
std::string StatusName(uint64_t status);
std::string HexBytes(const uint8_t *data, size_t size);
std::string HexBytes(const std::vector<uint8_t> &data);
// A value, or null when there is none.
template <class T>
json OrNull(const std::optional<T> &v) {
  return v ? json(*v) : json(nullptr);
}

}  // namespace wsim

// A report copied into plain JSON is its JSON (nlohmann would otherwise take it for a string).
template <>
struct nlohmann::adl_serializer<wsim::Report> {
  static void to_json(nlohmann::json &j, const wsim::Report &report) { j = static_cast<const nlohmann::json &>(report); }
};
