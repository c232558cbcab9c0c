// The simulated TPM 1.2: libtpms in-process, its NVRAM kept in the object, the TIS identifier
// register, and the decoding of commands and return codes for tests and the report.
#include "sim/devices/tpm12.h"

#include <libtpms/tpm_error.h>
#include <libtpms/tpm_library.h>
#include <libtpms/tpm_nvfilename.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "hw/tis.h"
#include "sim/devices/tpm12_tis.h"
#include "tcg/tpm12_command.h"

namespace sim {

namespace {

// The one TPM libtpms is running, whose NVRAM the callbacks use.
Tpm12 *mPowered = nullptr;

// Every new chip leaves the same factory: the TPM manufactured once and compiled in, so that no
// chip makes an endorsement key (an RSA-2048 key pair) as it starts.
std::map<std::string, std::vector<uint8_t>> &FactoryImage() {
  // Built on first use from the compiled-in permanent state under TPM_PERMANENT_ALL_NAME; each
  // Tpm12 copies this map into its own nvram when constructed, and PowerOn may replace it once
  // (see there).
  static std::map<std::string, std::vector<uint8_t>> image = {
      {TPM_PERMANENT_ALL_NAME, {FactoryPermanentState().begin(), FactoryPermanentState().end()}}};
  return image;
}

// Nothing to open: every load, store and delete below works on the nvram map of the chip in
// mPowered.
TPM_RESULT NvramInit() { return TPM_SUCCESS; }

// Looks the name up in the powered chip's map and hands libtpms a malloc'd copy; with no chip
// powered every callback fails rather than touching some other chip's state.
TPM_RESULT NvramLoad(unsigned char **data, uint32_t *length, uint32_t, const char *name) {
  if (mPowered == nullptr) return TPM_FAIL;
  auto it = mPowered->nvram.find(name);
  if (it == mPowered->nvram.end()) return TPM_RETRY;  // libtpms' "no such state"
  *data = static_cast<unsigned char *>(std::malloc(it->second.size() ? it->second.size() : 1));
  if (*data == nullptr) return TPM_FAIL;
  if (!it->second.empty()) std::memcpy(*data, it->second.data(), it->second.size());
  *length = static_cast<uint32_t>(it->second.size());
  return TPM_SUCCESS;
}

// Replaces the whole entry, creating it if the name is new, so the map always holds the latest
// blob libtpms wrote.
TPM_RESULT NvramStore(const unsigned char *data, uint32_t length, uint32_t, const char *name) {
  if (mPowered == nullptr) return TPM_FAIL;
  mPowered->nvram[name].assign(data, data + length);
  return TPM_SUCCESS;
}

// A missing name is an error only when libtpms says it must exist; otherwise deleting nothing
// succeeds.
TPM_RESULT NvramDelete(uint32_t, const char *name, TPM_BOOL must_exist) {
  if (mPowered == nullptr) return TPM_FAIL;
  if (mPowered->nvram.erase(name) == 0 && must_exist) return TPM_FAIL;
  return TPM_SUCCESS;
}

TPM_RESULT IoInit() { return TPM_SUCCESS; }
// Every command is reported as coming from locality 0, whatever TIS locality wrote it.
TPM_RESULT IoLocality(TPM_MODIFIER_INDICATOR *locality, uint32_t) {
  *locality = 0;
  return TPM_SUCCESS;
}
// No hardware presence pin: presence comes only from TSC_PhysicalPresence.
TPM_RESULT IoPhysicalPresence(TPM_BOOL *present, uint32_t) {
  *present = FALSE;
  return TPM_SUCCESS;
}

// libtpms' _TPM_Init for the chip in mPowered: its permanent state loaded through the callbacks
// (or a new TPM manufactured when there is none), the start-up self-test handed a kept key pair.
bool StartLibtpms() {
  // Static, so the table outlives this call; it is registered again on every start.
  static libtpms_callbacks callbacks = {
      sizeof(libtpms_callbacks), NvramInit, NvramLoad, NvramStore, NvramDelete, IoInit, IoLocality, IoPhysicalPresence};
  // Its lifetime spans the three calls below and ends as this function returns.
  const StartupKeyReuse reuse;
  // Each step runs only if the one before succeeded; MainInit loads the permanent state through
  // NvramLoad, so mPowered must already point at the chip.
  return TPMLIB_ChooseTPMVersion(TPMLIB_TPM_VERSION_1_2) == TPM_SUCCESS &&
         TPMLIB_RegisterCallbacks(&callbacks) == TPM_SUCCESS && TPMLIB_MainInit() == TPM_SUCCESS;
}

// A command shorter than a header yields ordinal 0 instead of reading past its end.
uint32_t ReadOrdinal(const std::vector<uint8_t> &command) {
  return command.size() >= TPM_HEADER_SIZE ? tcg::ReadBe32(command.data() + TPM_COMMAND_ORDINAL_OFFSET) : 0;
}

// A parameter in wire order.
std::vector<uint8_t> Be16Bytes(uint16_t v) {
  // Two bytes, most significant first: 0x0001 becomes {0x00, 0x01}.
  std::vector<uint8_t> b(sizeof v);
  tcg::WriteBe16(b.data(), v);
  return b;
}
std::vector<uint8_t> Be32Bytes(uint32_t v) {
  std::vector<uint8_t> b(sizeof v);
  tcg::WriteBe32(b.data(), v);
  return b;
}

// A header-only response whose paramSize is the header size; used when the chip is off, libtpms
// fails, or a fault is injected.
std::vector<uint8_t> BareResponse(uint32_t code) {
  std::vector<uint8_t> r(TPM_HEADER_SIZE);
  tcg::WriteResponseHeader(r.data(), TPM_HEADER_SIZE, code);
  return r;
}

std::string PresenceName(uint16_t v) {
  static const std::pair<uint16_t, const char *> names[] = {{TPM_PHYSICAL_PRESENCE_HW_DISABLE, "HW_DISABLE"},
                                                            {TPM_PHYSICAL_PRESENCE_CMD_DISABLE, "CMD_DISABLE"},
                                                            {TPM_PHYSICAL_PRESENCE_LIFETIME_LOCK, "LIFETIME_LOCK"},
                                                            {TPM_PHYSICAL_PRESENCE_HW_ENABLE, "HW_ENABLE"},
                                                            {TPM_PHYSICAL_PRESENCE_CMD_ENABLE, "CMD_ENABLE"},
                                                            {TPM_PHYSICAL_PRESENCE_NOTPRESENT, "NOTPRESENT"},
                                                            {TPM_PHYSICAL_PRESENCE_PRESENT, "PRESENT"},
                                                            {TPM_PHYSICAL_PRESENCE_LOCK, "LOCK"}};
  // Each set bit adds its name, joined by "|": CMD_ENABLE with PRESENT gives
  // "TPM_PHYSICAL_PRESENCE_CMD_ENABLE|TPM_PHYSICAL_PRESENCE_PRESENT"; a value with none of these
  // bits falls back to four hex digits.
  std::string out;
  for (auto [bit, name] : names) {
    if (v & bit) out += std::string(out.empty() ? "" : "|") + "TPM_PHYSICAL_PRESENCE_" + name;
  }
  return out.empty() ? Hex(v, 4) : out;
}

}  // namespace

// Every new chip starts from the factory image, so two fresh chips load identical permanent state;
// the TIS register block is owned by the chip and refers back to it.
Tpm12::Tpm12(uint16_t vendor, uint16_t device)
    : nvram(FactoryImage()), vendor_id(vendor), device_id(device), tis_(std::make_unique<TisRegisters>(*this)) {}

// Powering off here keeps mPowered from pointing at a destroyed chip; PowerOff does nothing for a
// chip that is not running.
Tpm12::~Tpm12() { PowerOff(); }

// Without Attach trace_ stays null: nothing is traced and SetupWithPresenceThenReset neither keeps
// nor takes outcomes. The window covers every locality, count times stride from locality 0's base.
void Tpm12::Attach(Bus &bus) {
  trace_ = &bus.trace();
  bus.MapMmio(hw::kTisLocality0Base, hw::kTisLocalityCount * hw::kTisLocalityStride, tis_.get());
}

// nvram is left as it is, so permanent state survives a machine reset while volatile state, TIS
// state and logs do not.
void Tpm12::OnReset() {
  PowerOff();
  tis_->Reset();
  ClearLogs();
}

void Tpm12::ClearLogs() {
  commands.clear();
  calls.clear();
  events.clear();
}

// Only one chip in the process can be running, the one mPowered points to.
bool Tpm12::powered() const { return mPowered == this; }

// A chip already running returns success without a second Startup. Another running chip is powered
// off first, since libtpms holds one TPM. The result is Startup's return code, so a chip whose
// Startup was refused still counts as powered.
uint32_t Tpm12::PowerOn() {
  if (powered()) return TPM_SUCCESS;
  if (mPowered != nullptr) mPowered->PowerOff();
  mPowered = this;
  const bool manufacture = nvram.empty();
  if (!StartLibtpms()) {
    mPowered = nullptr;
    if (trace_) trace_->Add(TraceDevice::kTpm, "tpm", "power on failed: libtpms did not start");
    return TPM_FAIL;
  }
  // An empty nvram means libtpms manufactured a TPM; if the factory image is empty at that point,
  // this new state becomes the image later chips are built from.
  if (manufacture && FactoryImage().empty()) FactoryImage() = nvram;
  if (trace_) trace_->Add(TraceDevice::kTpm, "tpm", "power on");
  return ReturnCode(Execute(Command(TPM_ORD_Startup, Be16Bytes(TPM_ST_CLEAR))));
}

// Checks whether libtpms accepts this chip's stored state: starts and stops it, then puts nvram
// back, so the check leaves the chip off and its state unchanged.
bool Tpm12::StartsFromNvram() {
  PowerOff();
  if (mPowered != nullptr) mPowered->PowerOff();
  mPowered = this;
  const auto before = nvram;
  const bool started = StartLibtpms();
  if (started) TPMLIB_Terminate();
  mPowered = nullptr;
  // A blob libtpms refused must not be replaced by a TPM it manufactured instead.
  const bool kept = nvram.count(TPM_PERMANENT_ALL_NAME) != 0 && before.count(TPM_PERMANENT_ALL_NAME) != 0 &&
                    nvram.at(TPM_PERMANENT_ALL_NAME) == before.at(TPM_PERMANENT_ALL_NAME);
  // Whatever libtpms wrote while starting is discarded.
  nvram = before;
  return started && kept;
}

// The permanent state already stored through NvramStore stays in nvram after libtpms stops.
void Tpm12::PowerOff() {
  if (!powered()) return;
  TPMLIB_Terminate();
  mPowered = nullptr;
  if (trace_) trace_->Add(TraceDevice::kTpm, "tpm", "power off");
}

// Sized for header plus parameters, then trimmed to the length the builder reports: Startup with
// its two-byte parameter is 12 bytes.
std::vector<uint8_t> Tpm12::Command(uint32_t ordinal, const std::vector<uint8_t> &params) {
  std::vector<uint8_t> c(TPM_HEADER_SIZE + params.size());
  tcg::CommandBuilder builder(c.data(), static_cast<uint32_t>(c.size()), ordinal);
  builder.AddBytes(params.data(), static_cast<uint32_t>(params.size()));
  c.resize(builder.Finish());
  return c;
}

// capArea, subCapSize of 4, and subCap: 10 header bytes plus 12, the 22-byte command the TIS tests
// send.
std::vector<uint8_t> Tpm12::GetCapabilityCommand(uint32_t cap_area, uint32_t sub_cap) {
  std::vector<uint8_t> c(TPM_HEADER_SIZE + 3 * sizeof(uint32_t));
  tcg::CommandBuilder builder(c.data(), static_cast<uint32_t>(c.size()), TPM_ORD_GetCapability);
  builder.Add32(cap_area).Add32(sizeof(uint32_t)).Add32(sub_cap);
  c.resize(builder.Finish());
  return c;
}

// A response shorter than a header counts as TPM_FAIL; the view is read only when the header is
// whole.
uint32_t Tpm12::ReturnCode(const std::vector<uint8_t> &response) {
  const tcg::ResponseView view(response.data(), static_cast<uint32_t>(response.size()));
  return response.size() >= TPM_HEADER_SIZE ? view.ReturnCode() : TPM_FAIL;
}

// An off chip answers TPM_FAIL without reaching libtpms. Vendor commands are answered before
// libtpms sees them; the command is copied because TPMLIB_Process takes a writable buffer.
std::vector<uint8_t> Tpm12::Process(const std::vector<uint8_t> &command) {
  if (!powered()) return BareResponse(TPM_FAIL);
  if (auto vendor = VendorCommand(command)) return *vendor;
  unsigned char *response = nullptr;
  uint32_t size = 0, buffer_size = 0;
  std::vector<unsigned char> copy(command.begin(), command.end());
  // A failed call or a null response both become a bare TPM_FAIL; free of a null pointer does
  // nothing.
  if (TPMLIB_Process(&response, &size, &buffer_size, copy.data(), static_cast<uint32_t>(copy.size())) != TPM_SUCCESS ||
      response == nullptr) {
    std::free(response);
    return BareResponse(TPM_FAIL);
  }
  std::vector<uint8_t> out(response, response + size);
  std::free(response);
  return out;
}

// A response shorter than a header records return code 0 here, not TPM_FAIL as ReturnCode gives.
TpmCommandRecord Tpm12::Record(const std::vector<uint8_t> &command, const std::vector<uint8_t> &response,
                               const std::string &via, bool injected) {
  TpmCommandRecord r;
  r.via = via;
  r.command = command;
  r.response = response;
  r.ordinal = ReadOrdinal(command);
  r.name = OrdinalName(r.ordinal);
  r.params = DecodeParams(command);
  r.return_code = response.size() >= TPM_HEADER_SIZE ? ReturnCode(response) : 0;
  r.return_name = ReturnCodeName(r.return_code);
  r.injected = injected;
  // Parameters are shown only for commands libtpms ran: "TIS TPM_ORD_GetCapability(TPM_CAP_FLAG,
  // TPM_CAP_FLAG_PERMANENT) -> TPM_FAIL" for an off chip.
  if (trace_) {
    trace_->Add(TraceDevice::kTpm, "tpm",
                via + " " + r.name + (r.params.empty() || injected ? "" : "(" + r.params + ")") + " -> " +
                    (injected ? "injected " : "") + r.return_name);
  }
  return r;
}

std::vector<uint8_t> Tpm12::Execute(const std::vector<uint8_t> &command, bool record, const std::string &via) {
  // A recorded command is a span on the machine's timeline, its trace event inside it.
  std::optional<size_t> span;
  // A span only exists when the command is recorded, so commands.back() below is the record just
  // pushed. Unrecorded commands, as the flag reads and set-up use, leave neither span nor record.
  if (record && trace_) span = trace_->BeginSpan("tpm", OrdinalName(ReadOrdinal(command)), via);
  auto response = Process(command);
  if (record) commands.push_back(Record(command, response, via, false));
  if (span) trace_->EndSpan(*span, commands.back().return_name);
  return response;
}

std::vector<uint8_t> Tpm12::Receive(const std::vector<uint8_t> &command, const std::string &via) {
  const uint32_t ordinal = ReadOrdinal(command);
  std::optional<std::vector<uint8_t>> injected;
  // A fixed answer for the ordinal wins over the responder; a responder returning nullopt lets the
  // command run on libtpms.
  auto it = faults.answer.find(ordinal);
  if (it != faults.answer.end()) {
    injected = BareResponse(it->second);
  } else if (faults.responder) {
    injected = faults.responder(command);
  }
  if (!injected) return Execute(command, true, via);
  std::optional<size_t> span;
  if (trace_) span = trace_->BeginSpan("tpm", OrdinalName(ordinal), via);
  // An injected response never reaches libtpms; it is recorded with injected set, and its span
  // outcome starts with "injected ".
  commands.push_back(Record(command, *injected, via, true));
  if (span) trace_->EndSpan(*span, "injected " + commands.back().return_name);
  return *injected;
}

TpmPermanentFlags Tpm12::ReadPermanentFlags() {
  TpmPermanentFlags f;
  f.raw = Execute(GetCapabilityCommand(TPM_CAP_FLAG, TPM_CAP_FLAG_PERMANENT), false);
  f.return_code = ReturnCode(f.raw);
  // Flags are decoded only when the response reaches the last flag byte read; otherwise all stay
  // false with raw and return_code kept. A nonzero byte means set.
  if (f.return_code == TPM_SUCCESS && f.raw.size() > TPM_CAP_FLAG_BYTE(TPM_PERMANENT_FLAG_PP_CMD_ENABLE)) {
    auto flag = [&](int n) { return f.raw[TPM_CAP_FLAG_BYTE(n)] != 0; };
    f.disable = flag(TPM_PERMANENT_FLAG_DISABLE);
    f.ownership = flag(TPM_PERMANENT_FLAG_OWNERSHIP);
    f.deactivated = flag(TPM_PERMANENT_FLAG_DEACTIVATED);
    f.read_pubek = flag(TPM_PERMANENT_FLAG_READ_PUBEK);
    f.disable_owner_clear = flag(TPM_PERMANENT_FLAG_DISABLE_OWNER_CLEAR);
    f.allow_maintenance = flag(TPM_PERMANENT_FLAG_ALLOW_MAINTENANCE);
    f.physical_presence_lifetime_lock = flag(TPM_PERMANENT_FLAG_PP_LIFETIME_LOCK);
    f.physical_presence_hw_enable = flag(TPM_PERMANENT_FLAG_PP_HW_ENABLE);
    f.physical_presence_cmd_enable = flag(TPM_PERMANENT_FLAG_PP_CMD_ENABLE);
  }
  return f;
}

TpmVolatileFlags Tpm12::ReadVolatileFlags() {
  TpmVolatileFlags f;
  const auto r = Execute(GetCapabilityCommand(TPM_CAP_FLAG, TPM_CAP_FLAG_VOLATILE), false);
  f.return_code = ReturnCode(r);
  if (f.return_code == TPM_SUCCESS && r.size() > TPM_CAP_FLAG_BYTE(TPM_STCLEAR_FLAG_PHYSICAL_PRESENCE_LOCK)) {
    f.deactivated = r[TPM_CAP_FLAG_BYTE(TPM_STCLEAR_FLAG_DEACTIVATED)] != 0;
    f.physical_presence = r[TPM_CAP_FLAG_BYTE(TPM_STCLEAR_FLAG_PHYSICAL_PRESENCE)] != 0;
    f.physical_presence_lock = r[TPM_CAP_FLAG_BYTE(TPM_STCLEAR_FLAG_PHYSICAL_PRESENCE_LOCK)] != 0;
  } else if (f.return_code == TPM_SUCCESS) {
    f.return_code = TPM_FAIL;
  }
  return f;
}

std::optional<bool> Tpm12::ReadOwnerInstalled() {
  const auto r = Execute(GetCapabilityCommand(TPM_CAP_PROPERTY, TPM_CAP_PROP_OWNER), false);
  // nullopt when the command fails or the response holds no data byte.
  if (ReturnCode(r) != TPM_SUCCESS || r.size() <= TPM_GET_CAPABILITY_DATA_OFFSET) return std::nullopt;
  return r[TPM_GET_CAPABILITY_DATA_OFFSET] != 0;
}

std::array<uint8_t, 20> Tpm12::ReadPcr(uint32_t index) {
  std::array<uint8_t, SHA1_DIGEST_SIZE> pcr{};
  const auto r = Execute(Command(TPM_ORD_PcrRead, Be32Bytes(index)), false);
  // A failed or short read leaves the 20-byte digest all zeros.
  if (r.size() >= TPM_HEADER_SIZE + pcr.size() && ReturnCode(r) == TPM_SUCCESS) {
    std::memcpy(pcr.data(), r.data() + TPM_HEADER_SIZE, pcr.size());
  }
  return pcr;
}

uint32_t Tpm12::SetupWithPresence(const std::vector<std::vector<uint8_t>> &list) {
  // Goes on when Startup was refused but libtpms runs, since PowerOn leaves such a chip powered.
  if (PowerOn() != TPM_SUCCESS && !powered()) return TPM_FAIL;
  // Command presence is enabled first, then asserted; the results of both are not checked.
  for (uint16_t presence : {TPM_PHYSICAL_PRESENCE_CMD_ENABLE, TPM_PHYSICAL_PRESENCE_PRESENT}) {
    Execute(Command(TSC_ORD_PhysicalPresence, Be16Bytes(presence)), false);
  }
  for (const auto &c : list) {
    const uint32_t code = ReturnCode(Execute(c, false));
    // Stops at the first command that fails and returns its code, leaving the chip powered and the
    // rest unrun.
    if (code != TPM_SUCCESS) return code;
  }
  return TPM_SUCCESS;
}

namespace {

// A set-up as it went once in this process (Tpm12::SetupWithPresenceThenReset).
struct KeptSetup {
  // vendor_id, device_id, before and commands identify a set-up; after and trace are what it left.
  uint16_t vendor_id, device_id;
  std::map<std::string, std::vector<uint8_t>> before;
  std::vector<std::vector<uint8_t>> commands;
  std::map<std::string, std::vector<uint8_t>> after;
  TraceRecording trace;
};

std::vector<KeptSetup> &KeptSetups() {
  // Kept for the whole process, never cleared, and searched in order.
  static std::vector<KeptSetup> kept;
  return kept;
}

}  // namespace

uint32_t Tpm12::SetupWithPresenceThenReset(const std::vector<std::vector<uint8_t>> &list) {
  // A kept outcome is taken only where it was made: a chip powered off, with a trace to replay.
  const bool keepable = !powered() && trace_ != nullptr;
  if (keepable) {
    // A run would emit this power-off inside PowerOn; doing it first keeps the other chip's trace
    // the same either way.
    if (mPowered != nullptr) mPowered->PowerOff();  // as PowerOn does, before this chip's records
    for (const KeptSetup &k : KeptSetups()) {
      // Every key must match exactly, permanent state included; any difference runs libtpms
      // instead.
      if (k.vendor_id != vendor_id || k.device_id != device_id || k.commands != list || k.before != nvram) continue;
      // Replaying the trace and taking after leaves what OnReset leaves after a run: chip off, TIS
      // reset, logs empty.
      k.trace.Replay(*trace_);
      nvram = k.after;
      tis_->Reset();
      ClearLogs();
      return TPM_SUCCESS;
    }
  }
  TraceRecording recording;
  if (keepable) trace_->AddSink(&recording);
  const auto before = nvram;
  const uint32_t code = SetupWithPresence(list);
  // Only a successful set-up is reset; a failed one leaves the chip powered with its return code.
  if (code == TPM_SUCCESS) OnReset();
  if (keepable) {
    trace_->RemoveSink(&recording);
    // Kept only on success and when the recording reports itself complete.
    if (code == TPM_SUCCESS && recording.complete()) {
      KeptSetups().push_back({vendor_id, device_id, before, list, nvram, std::move(recording)});
    }
  }
  return code;
}

// Pairs a constant with its own spelling, for the name tables below.
#define TPM_NAME(x) \
  { x, #x }

std::string Tpm12::OrdinalName(uint32_t ordinal) {
  static const std::map<uint32_t, const char *> names = {
      TPM_NAME(TPM_ORD_Extend),          TPM_NAME(TPM_ORD_PcrRead),          TPM_NAME(TPM_ORD_ContinueSelfTest),
      TPM_NAME(TPM_ORD_ForceClear),      TPM_NAME(TPM_ORD_GetCapability),    TPM_NAME(TPM_ORD_PhysicalEnable),
      TPM_NAME(TPM_ORD_PhysicalDisable), TPM_NAME(TPM_ORD_SetOwnerInstall),  TPM_NAME(TPM_ORD_PhysicalSetDeactivated),
      TPM_NAME(TPM_ORD_Startup),         TPM_NAME(TSC_ORD_PhysicalPresence), TPM_NAME(TPM_ORD_VendorStateQuery),
  };
  auto it = names.find(ordinal);
  // An unknown ordinal is shown as "ordinal " and eight hex digits.
  return it != names.end() ? it->second : "ordinal " + Hex(ordinal, 8);
}

std::string Tpm12::ReturnCodeName(uint32_t code) {
  static const std::map<uint32_t, const char *> names = {
      TPM_NAME(TPM_SUCCESS),        TPM_NAME(TPM_AUTHFAIL),         TPM_NAME(TPM_BADINDEX),
      TPM_NAME(TPM_BAD_PARAMETER),  TPM_NAME(TPM_CLEAR_DISABLED),   TPM_NAME(TPM_DEACTIVATED),
      TPM_NAME(TPM_DISABLED),       TPM_NAME(TPM_DISABLED_CMD),     TPM_NAME(TPM_FAIL),
      TPM_NAME(TPM_BAD_ORDINAL),    TPM_NAME(TPM_INSTALL_DISABLED), TPM_NAME(TPM_OWNER_SET),
      TPM_NAME(TPM_BAD_PARAM_SIZE), TPM_NAME(TPM_BADTAG),           TPM_NAME(TPM_INVALID_POSTINIT),
      TPM_NAME(TPM_BAD_MODE),       TPM_NAME(TPM_BAD_PRESENCE),     TPM_NAME(TPM_BAD_LOCALITY),
  };
  auto it = names.find(code);
  // An unknown code is shown as "return code " and eight hex digits.
  return it != names.end() ? it->second : "return code " + Hex(code, 8);
}

#undef TPM_NAME

std::string Tpm12::DecodeParams(const std::vector<uint8_t> &c) {
  // A command shorter than a header is described by its length alone.
  if (c.size() < TPM_HEADER_SIZE) return "short command of " + std::to_string(c.size()) + " bytes";
  const uint32_t ordinal = ReadOrdinal(c);
  const uint8_t *p = c.data() + TPM_HEADER_SIZE;
  const size_t n = c.size() - TPM_HEADER_SIZE;
  switch (ordinal) {
    case TSC_ORD_PhysicalPresence:
      return n >= 2 ? PresenceName(tcg::ReadBe16(p)) : "";
    case TPM_ORD_PhysicalSetDeactivated:
    case TPM_ORD_SetOwnerInstall:
      return n >= 1 ? (p[0] ? "TRUE" : "FALSE") : "no parameter";
    case TPM_ORD_Startup:
      if (n < 2) return "";
      switch (tcg::ReadBe16(p)) {
        case TPM_ST_CLEAR:
          return "ST_CLEAR";
        case TPM_ST_STATE:
          return "ST_STATE";
        case TPM_ST_DEACTIVATED:
          return "ST_DEACTIVATED";
        default:
          return Hex(tcg::ReadBe16(p), 4);
      }
    case TPM_ORD_GetCapability:
      // Needs capArea, subCapSize and subCap, 12 bytes; subCap is read at offset 8 whatever
      // subCapSize says.
      if (n >= 12 && tcg::ReadBe32(p) == TPM_CAP_FLAG) {
        return std::string("TPM_CAP_FLAG, ") +
               (tcg::ReadBe32(p + 8) == TPM_CAP_FLAG_PERMANENT  ? "TPM_CAP_FLAG_PERMANENT"
                : tcg::ReadBe32(p + 8) == TPM_CAP_FLAG_VOLATILE ? "TPM_CAP_FLAG_VOLATILE"
                                                                : Hex(tcg::ReadBe32(p + 8), 8));
      }
      return n >= 4 ? "capArea " + Hex(tcg::ReadBe32(p), 8) : "";
    case TPM_ORD_Extend: {
      // Needs the four-byte PCR index plus the whole 20-byte digest, printed as 40 uppercase hex
      // digits.
      if (n < 4 + SHA1_DIGEST_SIZE) return "";
      std::string digest;
      char hex[3];
      for (int i = 0; i < SHA1_DIGEST_SIZE; i++) {
        std::snprintf(hex, sizeof hex, "%02X", p[4 + i]);
        digest += hex;
      }
      return "PCR " + std::to_string(tcg::ReadBe32(p)) + ", " + digest;
    }
    default: {
      std::string out;
      // Other ordinals show at most their first 16 parameter bytes, two hex digits each, separated
      // by spaces.
      for (size_t i = 0; i < n && i < 16; i++) out += (i ? " " : "") + Hex(p[i], 2);
      return out;
    }
  }
}

}  // namespace sim
