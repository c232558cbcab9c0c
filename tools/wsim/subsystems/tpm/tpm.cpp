// The TPM 1.2 part (sim/devices/tpm12) and the flash part (sim/devices/firmware_flash), and the
// platform around trusted boot as the firmware outside the modules provides it at every boot: the
// TPM powered on with TPM_Startup(ST_CLEAR), TPM_DEVICE_PPI and TCG_SERVICE_PPI installed over it
// (sim/platform/services/tpm_ppis), and FIRMWARE_REGION_HOB published for the flash part's regions
// (sim/platform/services/firmware_regions). Machine file: "tpm" (the part's permanent state before
// the first boot, what goes wrong between the modules and it, and how the platform's TPM services
// read what their contract leaves open) and "flash" (the part, bytes written into it, the regions).
#include <stdexcept>

#include "ppi/tcg_service.h"
#include "ppi/tpm_device.h"
#include "sim/devices/firmware_flash.h"
#include "sim/devices/tpm12.h"
#include "sim/platform/services/firmware_regions.h"
#include "sim/platform/services/tpm_ppis.h"
#include "wsim/subsystem.h"

namespace wsim {

namespace {

// ---- "tpm" ---------------------------------------------------------------------------------------

struct TpmStateSection {
  static constexpr std::string_view kDoc = "Permanent flags set before the first boot.";
  // A flag left out leaves the part untouched. A flag given with either value sends the matching
  // physical command before the first boot (see ApplyTpm).
  std::optional<bool> disabled, deactivated;
  template <class V, class Self>
  static void Fields(V &v, Self &s) {
    v("disabled", s.disabled, {.doc = "The TPM is disabled."});
    v("deactivated", s.deactivated, {.doc = "The TPM is deactivated."});
  }
};

struct TpmFaultsSection {
  static constexpr std::string_view kDoc = "Fault injection.";
  bool no_device_ppi = false, no_service_ppi = false;
  // ApplyTpm copies these into the part's TpmFaults. An absent status means no fault is injected
  // for that member.
  std::optional<uint64_t> init, close, transmit, pass_through;
  // answer maps an ordinal to the return code of the short error response. If the entries hold an
  // ordinal twice, the later entry wins in ApplyTpm's copy.
  Keyed<uint32_t, uint32_t> answer;
  template <class V, class Self>
  static void Fields(V &v, Self &s) {
    v("no_device_ppi", s.no_device_ppi, {.doc = "TPM_DEVICE_PPI is not installed."});
    v("no_service_ppi", s.no_service_ppi, {.doc = "TCG_SERVICE_PPI is not installed."});
    v("init", s.init, {.doc = "Init fails with this status.", .form = Form::kStatus});
    v("close", s.close, {.doc = "Close fails with this status.", .form = Form::kStatus});
    v("transmit", s.transmit, {.doc = "Transmit fails with this status, writing nothing.", .form = Form::kStatus});
    v("pass_through", s.pass_through,
      {.doc = "PassThroughToTpm fails with this status, writing nothing.", .form = Form::kStatus});
    v("answer", s.answer,
      {.doc = "Commands of these ordinals (keys in C notation, \"0x5D\") are answered with a bare 10-byte error "
              "response carrying this return code."});
  }
};

struct TpmSection {
  static constexpr std::string_view kDoc =
      "The TPM 1.2 part (simulated with libtpms) and the faults between the modules and it. A workstation has a TPM "
      "unless told otherwise.";
  bool present = true;
  uint16_t vendor_id = sim::Tpm12::kDefaultVendorId, device_id = sim::Tpm12::kDefaultDeviceId;
  TpmStateSection state;
  TpmFaultsSection faults;
  // The four peer readings and success_status are copied into tpm.readings unchanged. They shape
  // how the platform's PPIs answer the modules, not the chip's state.
  bool transmit_reports_size = true, transmit_clears_tail = false, pass_through_clears_tail = false,
       event_number_reported = true;
  uint64_t success_status = 0;
  template <class V, class Self>
  static void Fields(V &v, Self &s) {
    v("present", s.present, {.doc = "false: no TPM."});
    v("vendor_id", s.vendor_id,
      {.doc = "The TIS vendor identifier; 0x1050 is asked for its state with its vendor ordinal, 0x15D1 finishes its "
              "self-test before presence is asserted.",
       .form = Form::kHexNumber});
    v("device_id", s.device_id, {.doc = "The TIS device identifier.", .form = Form::kHexNumber});
    v("state", s.state, {.doc = "Permanent flags set before the first boot."});
    v("faults", s.faults, {.doc = "Fault injection."});
    v("transmit_reports_size", s.transmit_reports_size,
      {.doc = "Peer reading: TPM_DEVICE_PPI.Transmit sets the output descriptor's Size to the bytes of the answer it "
              "placed (true), or leaves it as the caller gave it (false, 1024 for SendTpmCommand)."});
    v("transmit_clears_tail", s.transmit_clears_tail,
      {.doc = "Peer reading: Transmit sets the bytes of the output buffer past the answer to 0 (true), or leaves them "
              "(false)."});
    v("pass_through_clears_tail", s.pass_through_clears_tail,
      {.doc = "Peer reading: TCG_SERVICE_PPI.PassThroughToTpm sets the bytes of the output buffer past the answer to "
              "0 (true), or leaves them (false)."});
    v("event_number_reported", s.event_number_reported,
      {.doc = "Peer reading: HashLogExtendEvent writes *EventNumber (true), or leaves it (false)."});
    v("success_status", s.success_status,
      {.doc = "Peer reading: what every member of both TPM services returns for a call that succeeded: EFI_SUCCESS or "
              "a warning, given by number (4 is EFI_WARN_BUFFER_TOO_SMALL); an error is refused.",
       .form = Form::kStatus});
  }
  static void Check(const MachineReader &object, TpmSection &t) {
    // EFI_ERROR is true for statuses with the high bit set. EFI_SUCCESS and warnings such as 4
    // pass, and any error status is reported against the success_status field.
    if (EFI_ERROR(t.success_status)) {
      MachineReader r = object;
      r.Field("success_status").Fail("a call that succeeds returns EFI_SUCCESS or a warning, not an error");
    }
  }
};

// Adds the part, optionally sets its permanent flags, then replaces its fault and reading settings
// from the section. With present false nothing is added, so the stage's Run later finds no Tpm12.
void ApplyTpm(const TpmSection &t, sim::Machine &machine) {
  if (!t.present) return;
  auto &tpm = machine.Add<sim::Tpm12>(t.vendor_id, t.device_id);
  const TpmStateSection &state = t.state;
  // The part is driven only when at least one permanent flag is given. SetupWithPresenceThenReset
  // runs the queued commands in order, with the deactivation queued first.
  if (state.disabled || state.deactivated) {
    std::vector<std::vector<uint8_t>> commands;
    if (state.deactivated) {
      // The deactivated value is sent as a single byte parameter: true sends 1 and false sends 0.
      commands.push_back(sim::Tpm12::Command(TPM_ORD_PhysicalSetDeactivated, {uint8_t(*state.deactivated)}));
    }
    if (state.disabled) {
      // disabled true sends PhysicalDisable and false sends PhysicalEnable, so a given false still
      // has an effect.
      commands.push_back(sim::Tpm12::Command(*state.disabled ? TPM_ORD_PhysicalDisable : TPM_ORD_PhysicalEnable));
    }
    // A simulator fault, not the file's: the two commands always succeed on a fresh part.
    // The first boot powers the TPM on afresh.
    if (uint32_t code = tpm.SetupWithPresenceThenReset(commands); code != TPM_SUCCESS) {
      throw std::runtime_error("tpm.state: the TPM refused (" + sim::Tpm12::ReturnCodeName(code) + ")");
    }
  }
  auto responder = std::move(tpm.faults.responder);  // the part's own, if it has one
  const TpmFaultsSection &f = t.faults;
  // Resetting to a default TpmFaults clears any earlier fault settings before each field is copied
  // from the section. The saved responder is put back afterwards, so the reset doesn't drop it.
  tpm.faults = sim::TpmFaults{};
  tpm.faults.no_device_ppi = f.no_device_ppi;
  tpm.faults.no_service_ppi = f.no_service_ppi;
  tpm.faults.init = f.init;
  tpm.faults.close = f.close;
  tpm.faults.transmit = f.transmit;
  tpm.faults.pass_through = f.pass_through;
  for (const auto &[ordinal, code] : f.answer.entries) tpm.faults.answer[ordinal] = code;
  tpm.faults.responder = std::move(responder);
  // How the platform's TPM services read what their contract leaves open.
  tpm.readings.transmit_reports_size = t.transmit_reports_size;
  tpm.readings.transmit_clears_tail = t.transmit_clears_tail;
  tpm.readings.pass_through_clears_tail = t.pass_through_clears_tail;
  tpm.readings.event_number_reported = t.event_number_reported;
  tpm.readings.success_status = t.success_status;
}

// ---- "flash" -------------------------------------------------------------------------------------

struct FlashRegionSection {
  static constexpr std::string_view kDoc = "One firmware region measured by TrustedBootPei.";
  // Both fields are required, so a region that is given always replaces its address and size
  // together.
  uint32_t address = 0, size = 0;
  template <class V, class Self>
  static void Fields(V &v, Self &s) {
    v("address", s.address, {.doc = "Its physical address.", .required = true});
    v("size", s.size, {.doc = "Its size in bytes.", .required = true});
  }
};

struct FlashRegionsSection {
  static constexpr std::string_view kDoc = "The regions the HOB names, each defaulting to the default image's.";
  // A region left out keeps the default image's values in FirmwareRegions.
  std::optional<FlashRegionSection> A, B, C;
  template <class V, class Self>
  static void Fields(V &v, Self &s) {
    v("A", s.A);
    v("B", s.B);
    v("C", s.C);
  }
};

struct FlashWriteSection {
  static constexpr std::string_view kDoc = "One write.";
  uint64_t address = sim::kFlashBase;
  Bytes data;
  template <class V, class Self>
  static void Fields(V &v, Self &s) {
    v("address", s.address,
      {.doc = "Where, inside the flash part (0xFF580000\u20130xFFFFFFFF). Range 0xff580000\u20130xffffffff.",
       .min = sim::kFlashBase,
       .max = sim::kFlashBase + sim::kFlashSize - 1,
       .required = true});
    v("data", s.data,
      {.doc = "What; it must end inside the part.", .form = Form::kHexBytes, .max_size = sim::kFlashSize, .required = true});
  }
  static void Check(const MachineReader &object, FlashWriteSection &w) {
    // The min bound already ensures address is at least kFlashBase, so the right side is the room
    // left up to the end of the part. With the range ending at 0xFFFFFFFF, a write at 0xFFFFFFF0
    // may carry up to 16 bytes, and 17 fail here.
    if (w.data.size() > sim::kFlashBase + sim::kFlashSize - w.address) {
      MachineReader r = object;
      r.Field("data").Fail("the bytes run past the flash part");
    }
  }
};

struct FlashSection {
  static constexpr std::string_view kDoc =
      "The flash part and the regions that FIRMWARE_REGION_HOB names. A workstation has the flash part with the "
      "default firmware image unless told otherwise.";
  bool present = true, signature = true;
  FlashRegionsSection regions;
  std::vector<FlashWriteSection> write;
  template <class V, class Self>
  static void Fields(V &v, Self &s) {
    v("present", s.present, {.doc = "false: no flash part and no FIRMWARE_REGION_HOB."});
    v("signature", s.signature, {.doc = "The \"FLSH\" signature at the part's start."});
    v("regions", s.regions, {.doc = "The regions the HOB names, each defaulting to the default image's."});
    v("write", s.write, {.doc = "Bytes written into the flash part before the first boot."});
  }
};

// Writes are applied in file order after the part is created, so a later write over the same bytes
// wins.
void ApplyFlash(const FlashSection &f, sim::Machine &machine) {
  if (!f.present) return;
  sim::AddFirmwareFlash(machine, f.signature);
  for (const FlashWriteSection &w : f.write) sim::WriteFlash(machine, w.address, w.data);
}

// The regions FIRMWARE_REGION_HOB's producer publishes; none when the machine has no flash part.
std::optional<FIRMWARE_REGION_HOB_DATA> FirmwareRegions(const FlashSection &f) {
  // Starts from the default image's regions and overwrites only the ones the section names. With
  // present false, no HOB is published at all.
  if (!f.present) return std::nullopt;
  FIRMWARE_REGION_HOB_DATA regions = sim::DefaultFirmwareRegions();
  auto set = [](const std::optional<FlashRegionSection> &given, UINT32 &address, UINT32 &size) {
    if (!given) return;
    address = given->address;
    size = given->size;
  };
  set(f.regions.A, regions.AddressA, regions.SizeA);
  set(f.regions.B, regions.AddressB, regions.SizeB);
  set(f.regions.C, regions.AddressC, regions.SizeC);
  return regions;
}

// ---- Stage "TPM platform" ------------------------------------------------------------------------

struct StartupCommand {
  static constexpr std::string_view kDoc = "one command";
  uint32_t ordinal = 0;
  std::string command, params;
  uint32_t return_code = 0;
  std::string return_name;
  template <class V, class Self>
  static void Fields(V &v, Self &s) {
    v("ordinal", s.ordinal, {.doc = "the ordinal"});
    v("command", s.command, {.doc = "by name"});
    v("params", s.params, {.doc = "decoded parameters"});
    v("return_code", s.return_code, {.doc = "the return code"});
    v("return_name", s.return_name, {.doc = "by name"});
  }
};

struct FirmwareRegion {
  static constexpr std::string_view kDoc = "one region";
  std::string name;
  uint32_t address = 0, size = 0;
  template <class V, class Self>
  static void Fields(V &v, Self &s) {
    v("name", s.name, {.doc = "\"A\", \"B\" or \"C\""});
    v("address", s.address, {.doc = "its base address"});
    v("size", s.size, {.doc = "its size in bytes"});
  }
};

struct FirmwareRegionHob {
  static constexpr std::string_view kDoc = "FIRMWARE_REGION_HOB as published";
  uint64_t status = 0;
  std::vector<FirmwareRegion> regions;
  template <class V, class Self>
  static void Fields(V &v, Self &s) {
    v("status", s.status, {.doc = "the HOB's creation status", .form = Form::kStatus});
    v("regions", s.regions, {.doc = "regions A, B and C"});
  }
};

struct TpmPlatformRecord {
  static constexpr std::string_view kDoc = "the platform's TPM start-up, its TPM PPIs and FIRMWARE_REGION_HOB";
  bool has_tpm = false, powered = false;
  std::vector<StartupCommand> startup;  // what the chip received while the platform started it
  bool tpm_device_ppi = false, tcg_service_ppi = false;
  std::optional<FirmwareRegionHob> firmware_region_hob;
  template <class V, class Self>
  static void Fields(V &v, Self &s) {
    v("has_tpm", s.has_tpm, {.doc = "the machine has a TPM"});
    v("powered", s.powered, {.doc = "the TPM started"});
    v("startup", s.startup, {.doc = "the commands the platform sent to start it"});
    v("tpm_device_ppi", s.tpm_device_ppi, {.doc = "TPM_DEVICE_PPI installed"});
    v("tcg_service_ppi", s.tcg_service_ppi, {.doc = "TCG_SERVICE_PPI installed"});
    v("firmware_region_hob", s.firmware_region_hob,
      {.doc = "FIRMWARE_REGION_HOB as published; null without a flash part"});
  }
};

// Requires PEI. With a TPM, installing the PPIs is what starts the chip, so the commands recorded
// from the mark onward are the platform's start-up commands. FIRMWARE_REGION_HOB is published
// whenever there is a flash part, including on a machine without a TPM.
void Run(BootContext &ctx, TpmPlatformRecord &r) {
  if (!ctx.pei) return;
  if (auto *tpm = ctx.machine.Find<sim::Tpm12>()) {
    r.has_tpm = true;
    // The mark is taken before Install, so commands the part received earlier are left out.
    // std::min keeps the loop from starting past the end if the list is shorter than the mark.
    const size_t mark = tpm->commands.size();
    auto ppis = std::make_shared<sim::TpmPpis>(*tpm);
    ctx.stand_ins.push_back(ppis);
    ppis->Install(*ctx.pei);
    r.powered = tpm->powered();
    for (size_t i = std::min(mark, tpm->commands.size()); i < tpm->commands.size(); i++) {
      const sim::TpmCommandRecord &c = tpm->commands[i];
      r.startup.push_back({c.ordinal, c.name, c.params, c.return_code, c.return_name});
    }
    // Presence is checked after Install because the no_device_ppi and no_service_ppi faults can
    // leave either PPI uninstalled.
    const EFI_GUID device = TPM_DEVICE_PPI_GUID, service = TCG_SERVICE_PPI_GUID;
    r.tpm_device_ppi = ctx.pei->HasPpi(device);
    r.tcg_service_ppi = ctx.pei->HasPpi(service);
  }
  if (const auto regions = FirmwareRegions(ctx.description->parts.Get<FlashSection>())) {
    const FIRMWARE_REGION_HOB_DATA &g = *regions;
    FirmwareRegionHob &hob = r.firmware_region_hob.emplace();
    // The publishing status is recorded, and the three regions are listed as computed whatever
    // that status is.
    hob.status = sim::PublishFirmwareRegions(*ctx.pei, g);
    hob.regions = {{"A", g.AddressA, g.SizeA}, {"B", g.AddressB, g.SizeB}, {"C", g.AddressC, g.SizeC}};
  }
}

void Print(const TpmPlatformRecord &r, std::ostream &os) {
  if (!r.has_tpm) {
    os << "TPM: none\n";
  } else {
    os << "TPM: " << (r.powered ? Paint(Tone::kGood, "powered on") : Paint(Tone::kError, "did not start")) << "\n";
    for (const StartupCommand &c : r.startup) {
      os << "  platform sent " << c.command;
      if (!c.params.empty()) os << "(" << c.params << ")";
      // A return code of 0 is TPM_SUCCESS and prints in the good tone; every other code prints as
      // a warning.
      os << " -> " << Paint(c.return_code == 0 ? Tone::kGood : Tone::kWarning, c.return_name) << "\n";
    }
    os << "  TPM_DEVICE_PPI " << (r.tpm_device_ppi ? "installed" : "missing") << ", TCG_SERVICE_PPI "
       << (r.tcg_service_ppi ? "installed" : "missing") << "\n";
  }
  if (!r.firmware_region_hob) {
    os << "no flash part: FIRMWARE_REGION_HOB not published\n";
    return;
  }
  const FirmwareRegionHob &h = *r.firmware_region_hob;
  os << "FIRMWARE_REGION_HOB published (" << StatusName(h.status) << ")\n";
  // 96 bytes fit a line with a one-letter name, eight hex digits and a size of up to ten decimal
  // digits; snprintf truncates anything longer.
  char line[96];
  for (const FirmwareRegion &region : h.regions) {
    std::snprintf(line, sizeof line, "  region %s: 0x%08X, %u bytes\n", region.name.c_str(), region.address,
                  region.size);
    os << line;
  }
}

}  // namespace

Subsystem TpmSubsystem() {
  Subsystem s;
  s.name = "tpm";
  s.sections = {SectionOf<TpmSection>("tpm"), SectionOf<FlashSection>("flash")};
  // apply adds the TPM before the flash part, each read from its own section of the same
  // description.
  s.apply = [](const MachineDescription &d, sim::Machine &machine) {
    ApplyTpm(d.parts.Get<TpmSection>(), machine);
    ApplyFlash(d.parts.Get<FlashSection>(), machine);
  };
  s.stages = {TypedStage<TpmPlatformRecord>("TPM platform", kStageTpmPlatform, Run, Print)};
  return s;
}

}  // namespace wsim
