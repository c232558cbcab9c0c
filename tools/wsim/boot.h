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
#include "sim/foundation/dxe/dxe_foundation.h"
#include "sim/foundation/pei/ia32/ia32_cpu.h"
#include "sim/foundation/pei/pei_foundation.h"
#include "sim/foundation/smm/smm_foundation.h"
#include "sim/platform/callers/module_call.h"
#include "sim/platform/services/ucal_service.h"
#include "wsim/machine_config.h"
#include "wsim/report_names.h"
#include "wsim/report_style.h"

namespace wsim {

using nlohmann::json;

// What one boot has while its stages run.
struct BootContext {
  sim::Machine &machine;
  const json &config;  // the machine description the simulator was started with
  int boot_number;     // 1-based
  std::unique_ptr<sim::PeiBoot> pei;
  std::map<std::string, std::unique_ptr<sim::LoadedImage>> images;  // loaded host images by name
  std::unique_ptr<sim::DxeBoot> dxe;                                // the DXE foundation, from the DXE stage on
  std::unique_ptr<sim::SmmBoot> smm;                                // the Framework SMM foundation beside it
  const PlatformSettings *platform = nullptr;  // what the description asks of the platform stand-ins
  // Platform stand-ins whose PPIs or protocols the foundations point into: they live until the
  // boot is torn down, after the foundations.
  std::vector<std::shared_ptr<void>> stand_ins;
  sim::BoardFirmware *board = nullptr;       // the board firmware's DXE services, one of the stand-ins
  sim::UcalService *ucal_service = nullptr;  // the SMM service stand-in, when the machine has one
  // The boot devices and services around the preboot launcher (one of the stand-ins), from the
  // DXE stage on.
  sim::PrebootPlatform *preboot = nullptr;
  // The TPM event log the later phase keeps (sim/platform/outside/tcg_event_log), once it has run.
  std::optional<std::vector<uint8_t>> event_log;
};

// One step of a boot. run() fills its part of the report; print() renders that part as text;
// empty() is the part of a stage the boot never reached: the same keys, nulls and empty lists.
struct Stage {
  std::string name;
  std::function<void(BootContext &, json &)> run;
  std::function<void(const json &, std::ostream &)> print;
  std::function<json()> empty;
};

// A stage that fills a typed record. The record becomes the stage's JSON through to_json (found
// by argument-dependent lookup), also when the machine resets during the stage; to_json writes
// every key of the part whatever the record holds, so that a default record is the empty part.
template <class Record>
Stage RecordedStage(std::string name, std::function<void(BootContext &, Record &)> run,
                    std::function<void(const json &, std::ostream &)> print) {
  return {std::move(name),
          [run = std::move(run)](BootContext &ctx, json &out) {
            Record record;
            try {
              run(ctx, record);
            } catch (...) {
              // A reset, or a fault inside an image: the part keeps what happened up to it.
              out = record;
              throw;
            }
            out = record;
          },
          std::move(print), [] { return json(Record{}); }};
}

// Whether the PEI dispatch loaded the module's image this boot (host or IA-32).
bool PeiModuleLoaded(const BootContext &ctx, const std::string &name);

// Every stage, in boot order.
const std::vector<Stage> &Stages();

// The version of the report's JSON shape (tools/wsim/report.schema.json): raised when a key is
// removed or changes its meaning.
constexpr int kReportFormatVersion = 1;

// One stage's part of a boot's report: its record, as JSON.
struct StageReport {
  std::string stage;
  json report;
};

// One boot of the report.
struct BootRecord {
  int boot = 0;
  std::string started_by = "power-on";  // "power-on", "warm reset" or "power cycle"
  std::vector<std::string> actions_before;  // what the operating system or the user did before it
  std::vector<StageReport> stages;
  bool completed = false;
  std::optional<uint8_t> reset_value;  // what was written to the reset control register
  std::optional<sim::GuestFault> image_fault;  // the fault inside an image that ended the boot
  uint8_t cmos_pp_stage = 0;           // the physical-presence stage register at the end of the boot
  std::vector<uint8_t> post_codes;
  size_t cmos_reads = 0, cmos_writes = 0;  // the CMOS accesses in the boot's trace
  // A host signal that ended the boot (--images firmware): the stage it happened in, the signal,
  // where. The report keeps the stages before it; no boot follows.
  struct Fault {
    std::string stage;
    int signal = 0;
    uint64_t instruction = 0, address = 0;
    bool in_image = false;
  };
  std::optional<Fault> fault;
};

void to_json(json &j, const StageReport &s);
void to_json(json &j, const BootRecord &b);

struct BootArtifacts;

// One boot of a run and what comes before it. Between two boots the actions are carried out first
// (the operating system or the user changes the machine's persistent state), then the machine
// restarts: a boot that ended in a reset request, or completed and was restarted by the operating
// system, comes back through a warm reset unless the step asks for a power cycle. The first boot
// starts from power-on, after its actions.
struct BootStep {
  sim::RestartKind restart = sim::RestartKind::kWarmReset;
  std::vector<std::string> actions;  // the actions as readable text, for the report
  std::function<void(sim::Machine &, PlatformSettings &)> apply;  // carries them out; may be empty
};

// What a run does around its boots besides reporting them (wsim --state, --trace, --timeline).
struct RunHooks {
  std::function<void(sim::Machine &)> machine_built;                  // before the first boot
  std::function<void(sim::Machine &, const json &boot)> boot_ended;  // after each boot, with its report
};

// Builds the machine from its description, runs one boot per step and returns the report. With
// `artifacts`, each boot's artifacts are captured into it (wsim/artifacts.h). The machine's trace
// has a span for each boot, each stage and each call into module code (CallRecorder).
json Simulate(const json &config, const std::vector<BootStep> &steps,
              std::vector<BootArtifacts> *artifacts = nullptr, const RunHooks *hooks = nullptr);
// `boots` boots with nothing done between them.
json Simulate(const json &config, int boots);
// Renders a report as readable text, in colour when the stream has it on (report_style.h).
void PrintReport(const json &report, std::ostream &out);

// ---- What a call read and changed ---------------------------------------------------------

// A variable a module read, as the foundation answered it.
struct VariableRead {
  size_t order = 0;  // position among the call's trace events
  std::string name, guid;
  uint64_t size_asked = 0, size = 0;
  uint64_t status = 0;
  std::vector<uint8_t> data;  // the bytes the module received
};

// A device register a module read or wrote (CMOS, the TIS block), as the device traced it.
struct RegisterRecord {
  size_t order = 0;
  std::string device;  // "CMOS", "TIS"
  uint64_t address = 0;
  unsigned width = 1;
  uint64_t value = 0;
  bool write = false;
};

// A command the TPM received, and its response.
struct TpmExchange {
  std::string via;  // the platform service that carried it, or "platform"
  uint32_t ordinal = 0;
  std::string command, params;  // decoded
  std::vector<uint8_t> request, response;
  uint32_t return_code = 0;
  std::string return_name;
  bool injected = false;  // answered by fault injection, not by the TPM
};

// A GUID-extension HOB created during the call, with its data as the call left it.
struct HobRecord {
  std::string guid, name;  // name: the HOB's name in include/, or "" when unknown
  std::vector<uint8_t> data;
};

// A PPI installed during the call.
struct PpiRecord {
  std::string guid, name;  // name: the PPI's name in include/, or "" when unknown
};

// A PPI the call looked up, and whether the foundation found it.
struct PpiLookup {
  std::string guid, name;
  bool found = false;
};

// Everything one call read and changed, each list in the order it happened.
struct Effects {
  std::vector<VariableRead> variables;
  std::vector<RegisterRecord> registers;
  std::vector<TpmExchange> tpm_commands;
  std::vector<std::string> tpm_calls;  // calls of the platform's TPM services ("Init", "Close", ...)
  std::vector<HobRecord> hobs;
  std::vector<PpiRecord> ppis;
  std::vector<PpiLookup> ppis_located;
  std::vector<std::string> variables_written;  // as the foundation traced each SetVariable
  std::vector<std::string> trace;              // every trace event of the call, "kind: detail"
};

// One call a platform stand-in made into module code, and its effects.
struct CallRecord {
  sim::ModuleCall call;
  Effects effects;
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

void to_json(json &j, const VariableRead &v);
void to_json(json &j, const RegisterRecord &r);
void to_json(json &j, const TpmExchange &t);
void to_json(json &j, const HobRecord &h);
void to_json(json &j, const PpiRecord &p);
void to_json(json &j, const PpiLookup &p);
void to_json(json &j, const Effects &e);
void to_json(json &j, const CallRecord &c);

// The record's GUID-extension HOBs of one name, in creation order (their data bytes).
std::vector<std::vector<uint8_t>> HobsNamed(const Effects &effects, const std::string &name);
std::vector<std::vector<uint8_t>> HobsNamed(const std::vector<CallRecord> &calls, const std::string &name);

// Text renderings of the records above, for stages' print().
// "returned EFI_SUCCESS" or "reset the machine (reset control <- 0x06)".
std::string Outcome(const json &call);
// What the call read, variables and registers in the order read, one line each.
void PrintReads(const json &effects, std::ostream &os, const std::string &indent);
// A TPM command's return code by name, marked when it is not TPM_SUCCESS.
Paint ReturnName(const json &command);
// The TPM commands, one line each; with `bytes`, the request and response bytes below each.
void PrintTpmCommands(const json &effects, std::ostream &os, const std::string &indent, bool bytes);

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
