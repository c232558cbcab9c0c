// The platform's calls of TCG_PLATFORM_PPI after RunTrustedBoot (sim/platform/callers/tcg_platform_caller):
// AssertPhysicalPresence with what it read (variables, the CMOS stage register through GetPolicy,
// the TIS vendor register, the TPM's answers) and the presence command it sent,
// RecordTpmStateAndMeasure and CheckMonotonicCounter, the three HOBs decoded, and PCR 0 beside the
// SHA-1 extend chain computed here from the flash part's contents (an independent check).
// PhysicalPresencePei is dispatched by default. Machine file: "tcg_platform", the platform modules
// that take over two of TCG_PLATFORM_PPI's services, installed beside its caller at every boot; the
// physical-presence inputs themselves are ordinary variables ("ZELTCGPPIVAR", "TcgINTPPI",
// "MonotonicCounter") and the TPM's "tpm"."vendor_id" and "tpm"."state".
#include <array>
#include <cstddef>
#include <cstring>

#include "guid/tpm_state_hobs.h"
#include "hw/flash.h"
#include "ppi/tpm_permanent_flags.h"
#include "sim/core/sha1_kept.h"
#include "sim/devices/firmware_flash.h"
#include "sim/devices/tpm12.h"
#include "sim/platform/callers/tcg_platform_caller.h"
#include "tcg/tpm12.h"
#include "wsim/subsystem.h"

namespace wsim {

namespace {

// The "tcg_platform" machine-file section. A field left out keeps its override PPI uninstalled. A
// field that is given installs the override, which answers with that status. Run copies both
// values into the caller's Overrides.
struct TcgPlatformSection {
  static constexpr std::string_view kDoc =
      "Platform modules that take over two of TCG_PLATFORM_PPI's services. A workstation has neither.";
  std::optional<uint64_t> pp_override, counter_check_override;
  template <class V, class Self>
  static void Fields(V &v, Self &s) {
    v("pp_override", s.pp_override,
      {.doc = "PP_OVERRIDE_PPI is installed and answers this status.", .form = Form::kStatus});
    v("counter_check_override", s.counter_check_override,
      {.doc = "COUNTER_CHECK_OVERRIDE_PPI is installed and answers this status.", .form = Form::kStatus});
  }
};

using Digest = std::array<uint8_t, SHA1_DIGEST_SIZE>;

// These are the full service names as the caller records them. CallOf and the recorder hooks
// compare CallRecord and ModuleCall service strings against them, so they must stay equal to the
// names the caller reports, or every lookup finds nothing.
constexpr const char kAssert[] = "TCG_PLATFORM_PPI.AssertPhysicalPresence";
constexpr const char kRecord[] = "TCG_PLATFORM_PPI.RecordTpmStateAndMeasure";
constexpr const char kCounter[] = "TCG_PLATFORM_PPI.CheckMonotonicCounter";

// Large blocks (the flash ranges, the same boot after boot) are hashed once per content for the
// process and compared after that (sim/core/sha1_kept.h).
Digest Sha1(const void *data, size_t size) {
  Digest d{};
  sim::Sha1Kept(data, size, d);
  return d;
}

// This is the TPM 1.2 extend rule: the new PCR is the SHA-1 of the old 20 bytes followed by the
// 20-byte measurement, hashed as one 40-byte block.
Digest Extend(const Digest &pcr, const Digest &digest) {
  uint8_t both[2 * SHA1_DIGEST_SIZE];
  std::memcpy(both, pcr.data(), SHA1_DIGEST_SIZE);
  std::memcpy(both + SHA1_DIGEST_SIZE, digest.data(), SHA1_DIGEST_SIZE);
  return Sha1(both, sizeof both);
}

// Reads a big-endian 32-bit word, the TPM's wire order: the bytes 00 00 01 02 give 0x102.
uint32_t Be32(const uint8_t *p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

// Which presence value the module sent last: what it did.
std::string PresenceSent(const Effects &e) {
  // The result stays "none" when the call sent no PhysicalPresence command, or none carrying the
  // lock or present value. Otherwise the last matching command decides, so a lock sent after an
  // assert reports "locked".
  std::string sent = "none";
  for (const auto &c : e.tpm_commands) {
    // The 16-bit presence value sits right after the header, big-endian, so a request needs at
    // least two bytes past the header to be read.
    if (c.ordinal != TSC_ORD_PhysicalPresence || c.request.size() < TPM_HEADER_SIZE + 2) continue;
    const uint16_t value = static_cast<uint16_t>(c.request[TPM_HEADER_SIZE] << 8 | c.request[TPM_HEADER_SIZE + 1]);
    if (value == TPM_PHYSICAL_PRESENCE_LOCK) sent = "locked";
    if (value == TPM_PHYSICAL_PRESENCE_PRESENT) sent = "asserted";
  }
  return sent;
}

// Holds the three flag bytes exactly as the TPM sent them, undecoded, together with the name of
// the command that produced them. StateToldTo fills it.
struct StateTold {
  static constexpr std::string_view kDoc = "the TPM state in the last successful flags answer the module received";
  std::string by;
  uint8_t disable = 0, ownership = 0, deactivated = 0;
  template <class V, class Self>
  static void Fields(V &v, Self &s) {
    v("by", s.by, {.doc = "the command that answered"});
    v("disable", s.disable, {.doc = "disable byte"});
    v("ownership", s.ownership, {.doc = "ownership byte"});
    v("deactivated", s.deactivated, {.doc = "deactivated byte"});
  }
};

// Read from the device model after AssertPhysicalPresence rather than from any module's answer.
// Fill keeps it only when that read succeeded.
struct PresenceAfter {
  static constexpr std::string_view kDoc = "the chip's presence flags after the call";
  bool physical_presence = false, physical_presence_lock = false;
  template <class V, class Self>
  static void Fields(V &v, Self &s) {
    v("physical_presence", s.physical_presence, {.doc = "physicalPresence"});
    v("physical_presence_lock", s.physical_presence_lock, {.doc = "physicalPresenceLock"});
  }
};

// AssertPhysicalPresence: the call's record, and what the module decided and was told.
struct AssertCall {
  static constexpr std::string_view kDoc = "AssertPhysicalPresence";
  // decision holds one of PresenceSent's three strings. tpm_state_told stays empty when no
  // qualifying successful flags answer was received. tpm_after stays empty without a TPM or when
  // the post-call read failed.
  CallRecord call;
  std::string decision;
  std::optional<StateTold> tpm_state_told;
  std::optional<PresenceAfter> tpm_after;
  template <class V, class Self>
  static void Fields(V &v, Self &s) {
    CallRecord::Fields(v, s.call);
    v("decision", s.decision, {.doc = "the presence command the module sent last: \"locked\", \"asserted\" or \"none\""});
    v("tpm_state_told", s.tpm_state_told,
      {.doc = "the TPM state in the last successful flags answer the module received"});
    v("tpm_after", s.tpm_after, {.doc = "the chip's presence flags after the call"});
  }
};

// Filled only when RecordTpmStateAndMeasure ran on a machine with a TPM. before and after are PCR
// 0 read straight from the chip around that call. The five optional fields stay empty unless both
// flash ranges could be hashed.
struct Pcr0 {
  static constexpr std::string_view kDoc =
      "PCR 0 around RecordTpmStateAndMeasure, beside an extend chain computed from the flash";
  Bytes before, after;
  size_t extends = 0;
  std::optional<Bytes> range1_sha1, range2_sha1, independent;
  std::optional<bool> matches;
  template <class V, class Self>
  static void Fields(V &v, Self &s) {
    v("before", s.before, {.doc = "PCR 0 before", .form = Form::kHexBytes});
    v("after", s.after, {.doc = "PCR 0 after", .form = Form::kHexBytes});
    v("extends", s.extends, {.doc = "TPM_Extend commands sent"});
    v("range1_sha1", s.range1_sha1, {.doc = "SHA-1 of flash range 1", .form = Form::kHexBytes});
    v("range2_sha1", s.range2_sha1, {.doc = "SHA-1 of flash range 2", .form = Form::kHexBytes});
    v("independent", s.independent, {.doc = "PCR 0 as the chain computes it", .form = Form::kHexBytes});
    v("matches", s.matches, {.doc = "the chain equals PCR 0 after"});
  }
};

// present is true only when the last HOB of this name held at least the expected data size. A
// shorter last HOB leaves the whole struct at its defaults.
struct BootModeHob {
  static constexpr std::string_view kDoc = "BOOT_MODE_HOB";
  bool present = false;
  std::optional<Bytes> bytes;
  std::optional<uint32_t> boot_mode;
  template <class V, class Self>
  static void Fields(V &v, Self &s) {
    v("present", s.present, {.doc = "the HOB was created"});
    v("bytes", s.bytes, {.doc = "its data bytes; null when absent", .form = Form::kHexBytes});
    v("boot_mode", s.boot_mode, {.doc = "the boot mode"});
  }
};

// The three flag bytes are read at the same offsets as in a TPM_FLAGS_RESPONSE, so the HOB's data
// is taken to share that layout.
struct TpmFlagsHob {
  static constexpr std::string_view kDoc = "TPM_FLAGS_HOB";
  bool present = false;
  std::optional<Bytes> bytes;
  std::optional<uint8_t> disable, ownership, deactivated;
  template <class V, class Self>
  static void Fields(V &v, Self &s) {
    v("present", s.present, {.doc = "the HOB was created"});
    v("bytes", s.bytes, {.doc = "its data bytes; null when absent", .form = Form::kHexBytes});
    v("disable", s.disable, {.doc = "disable byte"});
    v("ownership", s.ownership, {.doc = "ownership byte"});
    v("deactivated", s.deactivated, {.doc = "deactivated byte"});
  }
};

// data is the first byte of the HOB's data.
struct CounterMissingHob {
  static constexpr std::string_view kDoc = "COUNTER_MISSING_HOB";
  bool present = false;
  std::optional<Bytes> bytes;
  std::optional<uint8_t> data;
  template <class V, class Self>
  static void Fields(V &v, Self &s) {
    v("present", s.present, {.doc = "the HOB was created"});
    v("bytes", s.bytes, {.doc = "its data bytes; null when absent", .form = Form::kHexBytes});
    v("data", s.data, {.doc = "its data byte"});
  }
};

struct TcgPlatformHobs {
  static constexpr std::string_view kDoc = "the HOBs the calls created (the last of each)";
  BootModeHob boot_mode_hob;
  TpmFlagsHob tpm_flags_hob;
  CounterMissingHob counter_missing_hob;
  template <class V, class Self>
  static void Fields(V &v, Self &s) {
    v("boot_mode_hob", s.boot_mode_hob, {.doc = "BOOT_MODE_HOB"});
    v("tpm_flags_hob", s.tpm_flags_hob, {.doc = "TPM_FLAGS_HOB"});
    v("counter_missing_hob", s.counter_missing_hob, {.doc = "COUNTER_MISSING_HOB"});
  }
};

// The stage's result. The override statuses are set before the calls run, so they appear even when
// installed is false. All other optionals stay empty when no call was recorded.
struct TcgPlatformRecord {
  static constexpr std::string_view kDoc = "the platform's calls of TCG_PLATFORM_PPI after RunTrustedBoot";
  bool installed = false;
  std::optional<uint64_t> pp_override, counter_check_override;  // the statuses the overrides answer
  std::optional<AssertCall> assert_call;
  std::optional<CallRecord> record, counter;
  std::optional<Pcr0> pcr0;
  TcgPlatformHobs hobs;
  template <class V, class Self>
  static void Fields(V &v, Self &s) {
    v("installed", s.installed, {.doc = "TCG_PLATFORM_PPI was found"});
    v("pp_override", s.pp_override,
      {.doc = "what PP_OVERRIDE_PPI answers, when the machine installs it", .form = Form::kStatus});
    v("counter_check_override", s.counter_check_override,
      {.doc = "what COUNTER_CHECK_OVERRIDE_PPI answers, when installed", .form = Form::kStatus});
    v("assert", s.assert_call, {.doc = "AssertPhysicalPresence"});
    v("record", s.record, {.doc = "RecordTpmStateAndMeasure"});
    v("counter", s.counter, {.doc = "CheckMonotonicCounter"});
    v("pcr0", s.pcr0, {.doc = "PCR 0 around RecordTpmStateAndMeasure, beside an extend chain computed from the flash"});
    v("hobs", s.hobs, {.doc = "the HOBs the calls created (the last of each)"});
  }
};

// What the run gathers; the record is made from it, also when a call resets the machine.
struct Gathered {
  std::vector<CallRecord> calls;  // the three services, in order
  bool has_tpm = false;
  std::optional<sim::TpmVolatileFlags> presence_after_assert;  // the chip's flags after the first call
  // These stay zero-initialised until the recorder hooks read the chip around
  // RecordTpmStateAndMeasure.
  Digest pcr_before{}, pcr_after{};
  // SHA-1 of the two flash ranges, computed from the flash part's contents.
  std::optional<Digest> range1, range2;
};

// A linear search that returns the first call of that service, or null when it was never made. The
// pointer points into g.calls and is only valid while g is unchanged.
const CallRecord *CallOf(const Gathered &g, const char *service) {
  for (const auto &c : g.calls) {
    if (c.call.service == service) return &c;
  }
  return nullptr;
}

// The TPM state the module was told: the flags in the last successful answer to GetCapability of
// the permanent flags, or to the vendor state query, decoded as the TPM sent them.
std::optional<StateTold> StateToldTo(const Effects &e) {
  // Every qualifying successful answer overwrites told, so the last one wins. Failed answers and
  // other ordinals are skipped, and the result is empty when nothing qualifies.
  std::optional<StateTold> told;
  for (const auto &c : e.tpm_commands) {
    const auto &r = c.response;
    if (c.return_code != TPM_SUCCESS) continue;
    // GetCapability counts only when the answer is large enough for a TPM_FLAGS_RESPONSE and the
    // request's sub-capability equals TPM_CAP_FLAG_PERMANENT. That sub-capability is the third
    // 32-bit field after the header, hence the offset of 8 and the minimum of 12 bytes.
    if (c.ordinal == TPM_ORD_GetCapability && r.size() >= sizeof(TPM_FLAGS_RESPONSE) &&
        c.request.size() >= TPM_HEADER_SIZE + 12 &&
        Be32(c.request.data() + TPM_HEADER_SIZE + 8) == TPM_CAP_FLAG_PERMANENT) {
      told = StateTold{c.command, r[offsetof(TPM_FLAGS_RESPONSE, Disable)], r[offsetof(TPM_FLAGS_RESPONSE, Ownership)],
                       r[offsetof(TPM_FLAGS_RESPONSE, Deactivated)]};
    } else if (c.ordinal == TPM_ORD_VendorStateQuery && r.size() > TPM_VENDOR_STATE_OWNED_BYTE) {
      // The vendor state query's answer is read at its fixed byte positions for the disabled,
      // owned and deactivated flags.
      told = StateTold{c.command, r[TPM_VENDOR_STATE_DISABLED_BYTE], r[TPM_VENDOR_STATE_OWNED_BYTE],
                       r[TPM_VENDOR_STATE_DEACTIVATED_BYTE]};
    }
  }
  return told;
}

// The data of the last HOB of that name the calls created, when it holds at least `size` bytes.
std::optional<std::vector<uint8_t>> LastHob(const Gathered &g, const char *name, size_t size) {
  // Only the last HOB of the name is considered. If it is shorter than size, the result is empty
  // even when an earlier HOB of that name was long enough.
  auto hobs = HobsNamed(g.calls, name);
  if (hobs.empty() || hobs.back().size() < size) return std::nullopt;
  return std::move(hobs.back());
}

void Fill(const Gathered &g, TcgPlatformRecord &r) {
  // Each part of the record comes only from what was gathered. After an exception mid-run, only
  // the services that were actually called appear.
  if (const CallRecord *c = CallOf(g, kAssert)) {
    AssertCall &a = r.assert_call.emplace();
    a.call = *c;
    a.decision = PresenceSent(c->effects);
    a.tpm_state_told = StateToldTo(c->effects);
    if (g.presence_after_assert && g.presence_after_assert->return_code == TPM_SUCCESS) {
      a.tpm_after = PresenceAfter{g.presence_after_assert->physical_presence,
                                  g.presence_after_assert->physical_presence_lock};
    }
  }
  if (const CallRecord *c = CallOf(g, kRecord)) r.record = *c;
  if (const CallRecord *c = CallOf(g, kCounter)) r.counter = *c;
  // PCR 0 is compared only when a TPM exists. Without one, pcr_before and pcr_after would still be
  // their zero-initialised values.
  if (const CallRecord *c = CallOf(g, kRecord); c && g.has_tpm) {
    Pcr0 &pcr = r.pcr0.emplace();
    // Counts the TPM_Extend commands sent during the call; the bool adds as 0 or 1.
    for (const auto &t : c->effects.tpm_commands) pcr.extends += t.ordinal == TPM_ORD_Extend;
    pcr.before.assign(g.pcr_before.begin(), g.pcr_before.end());
    pcr.after.assign(g.pcr_after.begin(), g.pcr_after.end());
    if (g.range1 && g.range2) {
      // With any extend at all, the expected value is the two-step chain: before, then extended by
      // range1, then by range2. With no extend, PCR 0 is expected to be unchanged, so expected is
      // simply pcr_before.
      const Digest expected = pcr.extends ? Extend(Extend(g.pcr_before, *g.range1), *g.range2) : g.pcr_before;
      pcr.range1_sha1 = Bytes(g.range1->begin(), g.range1->end());
      pcr.range2_sha1 = Bytes(g.range2->begin(), g.range2->end());
      pcr.independent = Bytes(expected.begin(), expected.end());
      pcr.matches = expected == g.pcr_after;
    }
  }
  if (const auto d = LastHob(g, "BOOT_MODE_HOB", BOOT_MODE_HOB_DATA_SIZE)) {
    BootModeHob &h = r.hobs.boot_mode_hob;
    h.present = true;
    h.bytes = Bytes(d->begin(), d->begin() + BOOT_MODE_HOB_DATA_SIZE);
    // The boot mode is decoded little-endian from the first four data bytes: 03 00 00 00 gives 3.
    h.boot_mode = uint32_t((*d)[0]) | uint32_t((*d)[1]) << 8 | uint32_t((*d)[2]) << 16 | uint32_t((*d)[3]) << 24;
  }
  if (const auto d = LastHob(g, "TPM_FLAGS_HOB", TPM_FLAGS_HOB_DATA_SIZE)) {
    TpmFlagsHob &h = r.hobs.tpm_flags_hob;
    h.present = true;
    h.bytes = Bytes(d->begin(), d->begin() + TPM_FLAGS_HOB_DATA_SIZE);
    h.disable = (*d)[offsetof(TPM_FLAGS_RESPONSE, Disable)];
    h.ownership = (*d)[offsetof(TPM_FLAGS_RESPONSE, Ownership)];
    h.deactivated = (*d)[offsetof(TPM_FLAGS_RESPONSE, Deactivated)];
  }
  if (const auto d = LastHob(g, "COUNTER_MISSING_HOB", COUNTER_MISSING_HOB_DATA_SIZE)) {
    CounterMissingHob &h = r.hobs.counter_missing_hob;
    h.present = true;
    h.bytes = Bytes(d->begin(), d->begin() + COUNTER_MISSING_HOB_DATA_SIZE);
    h.data = (*d)[0];
  }
}

// Runs the three services under a CallRecorder whose hooks read the chip directly. PCR 0 is read
// just before and just after RecordTpmStateAndMeasure, and the volatile presence flags after
// AssertPhysicalPresence. The flash ranges are hashed only after caller.Run returns, so a throw
// from it leaves range1 and range2 empty.
void Gather(BootContext &ctx, sim::TcgPlatformCaller &caller, TcgPlatformRecord &r, Gathered &g) {
  sim::Tpm12 *tpm = ctx.machine.Find<sim::Tpm12>();
  g.has_tpm = tpm != nullptr;
  CallRecorder recorder(ctx, g.calls);
  // The chip's own state around the calls, read by the device model, not through the modules.
  recorder.before = [&](const sim::ModuleCall &call) {
    if (tpm && call.service == kRecord) g.pcr_before = tpm->ReadPcr(0);
  };
  recorder.after = [&](const sim::ModuleCall &call, CallRecord &) {
    if (!tpm) return;
    if (call.service == kAssert) g.presence_after_assert = tpm->ReadVolatileFlags();
    if (call.service == kRecord) g.pcr_after = tpm->ReadPcr(0);
  };
  r.installed = caller.Run(&recorder);

  if (const auto *flash = sim::FindFirmwareFlash(ctx.machine)) {
    auto range = [&](uint64_t base, uint32_t length) -> std::optional<Digest> {
      // A range that starts below the flash base, or ends past the part's size, gives no digest
      // instead of reading outside flash->data(). The arithmetic is done in 64 bits.
      if (base < hw::kFlashBase || base - hw::kFlashBase + length > flash->size()) return std::nullopt;
      return Sha1(flash->data() + (base - hw::kFlashBase), length);
    };
    g.range1 = range(hw::kFlashRange1Base, hw::kFlashRange1Length);
    g.range2 = range(hw::kFlashRange2Base, hw::kFlashRange2Length);
  }
}

void Run(BootContext &ctx, TcgPlatformRecord &r) {
  // Nothing runs without a PEI context.
  if (!ctx.pei) return;
  const TcgPlatformSection &section = ctx.description->parts.Get<TcgPlatformSection>();
  sim::TcgPlatformCaller::Overrides overrides;
  if (section.pp_override) overrides.pp_override = static_cast<EFI_STATUS>(*section.pp_override);
  if (section.counter_check_override) {
    overrides.counter_check_override = static_cast<EFI_STATUS>(*section.counter_check_override);
  }
  auto caller = std::make_shared<sim::TcgPlatformCaller>(*ctx.pei, overrides);
  // The caller is kept in ctx.stand_ins, so the shared object stays alive with the boot context
  // after Run returns.
  ctx.stand_ins.push_back(caller);
  // The statuses are taken back from the caller rather than the section, so the record shows the
  // overrides the caller actually holds.
  if (caller->pp_override()) r.pp_override = caller->pp_override()->status;
  if (caller->counter_check_override()) r.counter_check_override = caller->counter_check_override()->status;
  Gathered g;
  // If a call throws, for example on a machine reset, the record is still filled from what was
  // gathered before the exception is passed on. Fill runs exactly once on either path.
  try {
    Gather(ctx, *caller, r, g);
  } catch (...) {
    Fill(g, r);
    throw;
  }
  Fill(g, r);
}

void PrintTpm(const CallRecord &call, std::ostream &os) {
  // Prints one line per TPM exchange of the call, with decoded parameters when there are any, and
  // marks answers that came from fault injection.
  for (const TpmExchange &c : call.effects.tpm_commands) {
    os << "  TPM <- " << c.command;
    if (!c.params.empty()) os << "(" << c.params << ")";
    os << " -> " << ReturnName(c) << (c.injected ? " [injected]" : "") << "\n";
  }
}

void PrintReadsOf(const CallRecord &call, std::ostream &os) {
  const Effects &e = call.effects;
  if (e.variables.empty() && e.registers.empty()) {
    os << "  it read no variable and no register\n";
    return;
  }
  os << "  what it read:\n";
  PrintReads(e, os, "    ");
}

// "512 KiB", "8.5 MiB".
std::string Size(uint32_t bytes) {
  char buf[32];
  if (bytes >= (1u << 20)) {
    std::snprintf(buf, sizeof buf, "%g MiB", bytes / double(1u << 20));
  } else {
    std::snprintf(buf, sizeof buf, "%u KiB", bytes >> 10);
  }
  return buf;
}

std::string ServiceName(const CallRecord &call) {
  const std::string &s = call.call.service;
  // Drops the interface prefix up to the first dot: "TCG_PLATFORM_PPI.AssertPhysicalPresence"
  // becomes "AssertPhysicalPresence". Without a dot, find returns npos, npos + 1 wraps to 0, and
  // the whole name is returned.
  return s.substr(s.find('.') + 1);
}

// When the PPI is missing, only a warning is printed. Otherwise each service appears only if it
// was called, the three HOB lines always appear, and the PCR block appears only when Pcr0 was
// filled.
void Print(const TcgPlatformRecord &r, std::ostream &os) {
  if (!r.installed) {
    os << Paint(Tone::kWarning, "TCG_PLATFORM_PPI not installed") << "\n";
    return;
  }
  if (r.pp_override) os << "PP_OVERRIDE_PPI installed (answers " << StatusName(*r.pp_override) << ")\n";
  if (r.counter_check_override) {
    os << "COUNTER_CHECK_OVERRIDE_PPI installed (answers " << StatusName(*r.counter_check_override) << ")\n";
  }
  if (r.assert_call) {
    const AssertCall &a = *r.assert_call;
    os << ServiceName(a.call) << " " << Outcome(a.call) << ": "
       << (a.decision == "none" ? "no presence command sent" : "physical presence " + a.decision) << "\n";
    PrintReadsOf(a.call, os);
    PrintTpm(a.call, os);
    if (a.tpm_state_told) {
      const StateTold &t = *a.tpm_state_told;
      os << "  the TPM's answer to " << t.by << ": disable " << int(t.disable) << ", ownership " << int(t.ownership)
         << ", deactivated " << int(t.deactivated) << "\n";
    }
    if (a.tpm_after) {
      os << "  TPM now: physicalPresence " << a.tpm_after->physical_presence << ", physicalPresenceLock "
         << a.tpm_after->physical_presence_lock << "\n";
    }
  }
  if (r.record) {
    os << ServiceName(*r.record) << " " << Outcome(*r.record) << "\n";
    PrintTpm(*r.record, os);
  }
  if (r.counter) {
    os << ServiceName(*r.counter) << " " << Outcome(*r.counter) << "\n";
    PrintReadsOf(*r.counter, os);
  }
  const TcgPlatformHobs &h = r.hobs;
  os << "HOBs:\n  BOOT_MODE_HOB        ";
  if (h.boot_mode_hob.present) {
    // Fill sets present together with the decoded fields, so these value_or fallbacks are not
    // reached when present is true.
    os << "boot mode " << h.boot_mode_hob.boot_mode.value_or(0) << "\n";
  } else {
    os << "none\n";
  }
  os << "  TPM_FLAGS_HOB        ";
  if (h.tpm_flags_hob.present) {
    const TpmFlagsHob &f = h.tpm_flags_hob;
    os << "disable " << int(f.disable.value_or(0)) << ", ownership " << int(f.ownership.value_or(0))
       << ", deactivated " << int(f.deactivated.value_or(0)) << "\n    " << HexBytes(f.bytes.value_or(Bytes{}))
       << "\n";
  } else {
    os << "none\n";
  }
  os << "  COUNTER_MISSING_HOB  ";
  if (h.counter_missing_hob.present) {
    os << "data " << int(h.counter_missing_hob.data.value_or(0)) << "\n";
  } else {
    os << "none\n";
  }
  if (r.pcr0) {
    const Pcr0 &p = *r.pcr0;
    os << "PCR 0: " << HexBytes(p.after) << " (" << p.extends << " extends)\n";
    // independent is set in the same step as both range digests, so this test also covers
    // dereferencing range1_sha1 and range2_sha1.
    if (p.independent) {
      os << "  SHA-1 of " << Size(hw::kFlashRange1Length) << " at " << sim::Hex(hw::kFlashRange1Base, 8) << ":  "
         << HexBytes(*p.range1_sha1) << "\n";
      os << "  SHA-1 of " << Size(hw::kFlashRange2Length) << " at " << sim::Hex(hw::kFlashRange2Base, 8) << ":  "
         << HexBytes(*p.range2_sha1) << "\n";
      os << "  independent extend chain:        " << HexBytes(*p.independent) << " -> "
         << (p.matches.value_or(false) ? Paint(Tone::kGood, "matches") : Paint(Tone::kError, "DIFFERS")) << "\n";
    }
  }
}

}  // namespace

Subsystem TcgPlatformSubsystem() {
  Subsystem s;
  s.name = "tcg_platform";
  s.sections = {SectionOf<TcgPlatformSection>("tcg_platform")};
  s.pei_modules = {"PhysicalPresencePei"};
  s.stages = {TypedStage<TcgPlatformRecord>("TCG platform", kStageTcgPlatform, Run, Print)};
  return s;
}

}  // namespace wsim
