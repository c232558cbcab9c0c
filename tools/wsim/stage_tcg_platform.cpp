// The platform's calls of TCG_PLATFORM_PPI after RunTrustedBoot (sim/platform/callers/tcg_platform_caller):
// AssertPhysicalPresence with what it read (variables, the CMOS stage register through GetPolicy,
// the TIS vendor register, the TPM's answers) and the presence command it sent,
// RecordTpmStateAndMeasure and CheckMonotonicCounter, the three HOBs decoded, and PCR 0 beside the
// SHA-1 extend chain computed here from the flash part's contents (an independent check).
#include <openssl/evp.h>

#include <array>
#include <cstddef>
#include <cstring>
#include <functional>

#include "guid/tpm_state_hobs.h"
#include "hw/flash.h"
#include "ppi/tpm_permanent_flags.h"
#include "sim/devices/firmware_flash.h"
#include "sim/devices/tpm12.h"
#include "sim/platform/callers/tcg_platform_caller.h"
#include "tcg/tpm12.h"
#include "wsim/boot.h"

namespace wsim {

namespace {

using Digest = std::array<uint8_t, SHA1_DIGEST_SIZE>;

// CallOf and the recorder hooks compare these strings with call.service, so they must match the
// caller's service names exactly.
constexpr const char kAssert[] = "TCG_PLATFORM_PPI.AssertPhysicalPresence";
constexpr const char kRecord[] = "TCG_PLATFORM_PPI.RecordTpmStateAndMeasure";
constexpr const char kCounter[] = "TCG_PLATFORM_PPI.CheckMonotonicCounter";

// Filled by Run during the three PPI calls and afterwards from the flash part. to_json turns it
// into the JSON that Print reads.
struct TcgPlatformRecord {
  bool installed = false;
  // Set only when the caller built the matching override; null in JSON otherwise.
  std::optional<EFI_STATUS> pp_override, counter_check_override;  // the statuses the overrides answer
  std::vector<CallRecord> calls;                                  // the three services, in order
  bool has_tpm = false;
  // Read straight from the device model after AssertPhysicalPresence. to_json shows it only when
  // that read succeeded.
  std::optional<sim::TpmVolatileFlags> presence_after_assert;  // the chip's flags after the first call
  // PCR 0 read by the device model just before and just after RecordTpmStateAndMeasure. Without a
  // TPM both stay zero and are not shown.
  Digest pcr_before{}, pcr_after{};
  // SHA-1 of the two flash ranges, computed from the flash part's contents.
  std::optional<Digest> range1, range2;
};

// EVP_Digest writes the 20-byte SHA-1 into d. The length it reports in n is not used, because the
// Digest size is fixed.
Digest Sha1(const void *data, size_t size) {
  Digest d{};
  unsigned int n = 0;
  EVP_Digest(data, size, d.data(), &n, EVP_sha1(), nullptr);
  return d;
}

// The TPM 1.2 extend rule: the new PCR is SHA-1 of the old PCR followed by the measured digest, 40
// bytes hashed.
Digest Extend(const Digest &pcr, const Digest &digest) {
  uint8_t both[2 * SHA1_DIGEST_SIZE];
  std::memcpy(both, pcr.data(), SHA1_DIGEST_SIZE);
  std::memcpy(both + SHA1_DIGEST_SIZE, digest.data(), SHA1_DIGEST_SIZE);
  return Sha1(both, sizeof both);
}

// Big-endian read, as TPM 1.2 fields are sent: bytes 00 00 01 02 give 0x102.
uint32_t Be32(const uint8_t *p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

// The first call with that service name, or nullptr when the caller never made it.
const CallRecord *CallOf(const TcgPlatformRecord &r, const char *service) {
  for (const auto &c : r.calls) {
    if (c.call.service == service) return &c;
  }
  return nullptr;
}

// Which presence value the module sent last: what it did.
std::string PresenceSent(const Effects &e) {
  // Every PhysicalPresence request is scanned and the last recognised value wins. A lock sent
  // after an assert yields "locked". Values that are neither leave the earlier answer, and
  // requests too short to hold the two-byte value are skipped.
  std::string sent = "none";
  for (const auto &c : e.tpm_commands) {
    if (c.ordinal != TSC_ORD_PhysicalPresence || c.request.size() < TPM_HEADER_SIZE + 2) continue;
    // The presence value is the big-endian 16-bit word right after the command header.
    const uint16_t value = static_cast<uint16_t>(c.request[TPM_HEADER_SIZE] << 8 | c.request[TPM_HEADER_SIZE + 1]);
    if (value == TPM_PHYSICAL_PRESENCE_LOCK) sent = "locked";
    if (value == TPM_PHYSICAL_PRESENCE_PRESENT) sent = "asserted";
  }
  return sent;
}

// The TPM state the module was told: the flags in the last successful answer to GetCapability of
// the permanent flags, or to the vendor state query, decoded as the TPM sent them.
json StateToldTo(const Effects &e) {
  // Stays null when no successful answer of either kind was seen. A later matching answer
  // overwrites an earlier one.
  json told;
  for (const auto &c : e.tpm_commands) {
    const auto &r = c.response;
    if (c.return_code != TPM_SUCCESS) continue;
    // The request needs at least 12 bytes past the header. The big-endian word at header offset 8
    // must be TPM_CAP_FLAG_PERMANENT, so GetCapability calls for other flags are ignored.
    if (c.ordinal == TPM_ORD_GetCapability && r.size() >= sizeof(TPM_FLAGS_RESPONSE) &&
        c.request.size() >= TPM_HEADER_SIZE + 12 &&
        Be32(c.request.data() + TPM_HEADER_SIZE + 8) == TPM_CAP_FLAG_PERMANENT) {
      // The three flags are single bytes at the positions TPM_FLAGS_RESPONSE gives them, copied as
      // raw numbers rather than booleans.
      told = {{"by", c.command},
              {"disable", r[offsetof(TPM_FLAGS_RESPONSE, Disable)]},
              {"ownership", r[offsetof(TPM_FLAGS_RESPONSE, Ownership)]},
              {"deactivated", r[offsetof(TPM_FLAGS_RESPONSE, Deactivated)]}};
    } else if (c.ordinal == TPM_ORD_VendorStateQuery && r.size() > TPM_VENDOR_STATE_OWNED_BYTE) {
      // A vendor state answer must reach the owned byte; the other two bytes are read without a
      // size check of their own.
      told = {{"by", c.command},
              {"disable", r[TPM_VENDOR_STATE_DISABLED_BYTE]},
              {"ownership", r[TPM_VENDOR_STATE_OWNED_BYTE]},
              {"deactivated", r[TPM_VENDOR_STATE_DEACTIVATED_BYTE]}};
    }
  }
  return told;
}

// The last HOB of that name the calls created, its bytes, and the fields `decode` reads from them.
json LastHob(const TcgPlatformRecord &r, const char *name, size_t size, const std::vector<const char *> &fields,
             const std::function<void(const std::vector<uint8_t> &, json &)> &decode) {
  // Every field starts as null, so the JSON keeps the same keys whether or not the HOB exists.
  json hob = {{"present", false}, {"bytes", nullptr}};
  for (const char *f : fields) hob[f] = nullptr;
  const auto hobs = HobsNamed(r.calls, name);
  // The last HOB of that name is used. One shorter than the expected size counts as absent.
  if (hobs.empty() || hobs.back().size() < size) return hob;
  hob["present"] = true;
  // Only the expected size is shown and decoded; any bytes beyond it are ignored.
  hob["bytes"] = HexBytes(hobs.back().data(), size);
  decode(hobs.back(), hob);
  return hob;
}

json CallWith(const CallRecord *c) { return c ? json(*c) : json(nullptr); }

// The three calls are serialised whole; to_json then adds decoded fields into the assert object
// and builds pcr0.
void to_json(json &j, const TcgPlatformRecord &r) {
  j = {{"installed", r.installed},
       {"pp_override", r.pp_override ? json(StatusName(*r.pp_override)) : json(nullptr)},
       {"counter_check_override",
        r.counter_check_override ? json(StatusName(*r.counter_check_override)) : json(nullptr)},
       {"assert", CallWith(CallOf(r, kAssert))},
       {"record", CallWith(CallOf(r, kRecord))},
       {"counter", CallWith(CallOf(r, kCounter))},
       {"pcr0", nullptr}};
  if (const CallRecord *c = CallOf(r, kAssert)) {
    j["assert"]["decision"] = PresenceSent(c->effects);
    j["assert"]["tpm_state_told"] = StateToldTo(c->effects);
    j["assert"]["tpm_after"] = nullptr;
    // The flags read after the call are shown only when the device model's read succeeded.
    if (r.presence_after_assert && r.presence_after_assert->return_code == TPM_SUCCESS) {
      j["assert"]["tpm_after"] = {{"physical_presence", r.presence_after_assert->physical_presence},
                                  {"physical_presence_lock", r.presence_after_assert->physical_presence_lock}};
    }
  }
  // PCR details exist only when RecordTpmStateAndMeasure was called and the machine has a TPM to
  // read.
  if (const CallRecord *c = CallOf(r, kRecord); c && r.has_tpm) {
    size_t extends = 0;
    // Each Extend command adds one; the bool converts to 0 or 1.
    for (const auto &t : c->effects.tpm_commands) extends += t.ordinal == TPM_ORD_Extend;
    json pcr = {{"before", HexBytes(r.pcr_before.data(), r.pcr_before.size())},
                {"after", HexBytes(r.pcr_after.data(), r.pcr_after.size())},
                {"extends", extends},
                {"range1_sha1", nullptr},
                {"range2_sha1", nullptr},
                {"independent", nullptr},
                {"matches", nullptr}};
    if (r.range1 && r.range2) {
      // With any extend at all, the expected value is range1 extended into the old PCR, then
      // range2 extended into that, in that order. With none, PCR 0 should be unchanged.
      const Digest expected = extends ? Extend(Extend(r.pcr_before, *r.range1), *r.range2) : r.pcr_before;
      pcr["range1_sha1"] = HexBytes(r.range1->data(), r.range1->size());
      pcr["range2_sha1"] = HexBytes(r.range2->data(), r.range2->size());
      pcr["independent"] = HexBytes(expected.data(), expected.size());
      // Digest is a std::array, so == compares all 20 bytes.
      pcr["matches"] = expected == r.pcr_after;
    }
    j["pcr0"] = pcr;
  }
  j["hobs"] = {
      {"boot_mode_hob", LastHob(r, "BOOT_MODE_HOB", BOOT_MODE_HOB_DATA_SIZE, {"boot_mode"},
                                [](const std::vector<uint8_t> &d, json &h) {
                                  // The boot mode is read as four little-endian bytes: 02 00 00 00
                                  // gives 2.
                                  h["boot_mode"] = d[0] | d[1] << 8 | d[2] << 16 | d[3] << 24;
                                })},
      {"tpm_flags_hob", LastHob(r, "TPM_FLAGS_HOB", TPM_FLAGS_HOB_DATA_SIZE, {"disable", "ownership", "deactivated"},
                                [](const std::vector<uint8_t> &d, json &h) {
                                  // The TPM_FLAGS_HOB data is read at the same offsets as a
                                  // TPM_FLAGS_RESPONSE.
                                  h["disable"] = d[offsetof(TPM_FLAGS_RESPONSE, Disable)];
                                  h["ownership"] = d[offsetof(TPM_FLAGS_RESPONSE, Ownership)];
                                  h["deactivated"] = d[offsetof(TPM_FLAGS_RESPONSE, Deactivated)];
                                })},
      {"counter_missing_hob", LastHob(r, "COUNTER_MISSING_HOB", COUNTER_MISSING_HOB_DATA_SIZE, {"data"},
                                      [](const std::vector<uint8_t> &d, json &h) { h["data"] = d[0]; })}};
}

void Run(BootContext &ctx, TcgPlatformRecord &r) {
  // Without a PEI foundation there is no PPI to call; the record stays at installed false.
  if (!ctx.pei) return;
  // Empty settings for a machine without a platform section. Being static, the reference outlives
  // Run.
  static const PlatformSettings kNone;
  const PlatformSettings &settings = ctx.platform ? *ctx.platform : kNone;
  auto caller = std::make_shared<sim::TcgPlatformCaller>(*ctx.pei, settings.tcg_platform);
  // Kept in the context so the caller stays alive for later stages.
  ctx.stand_ins.push_back(caller);
  if (caller->pp_override()) r.pp_override = caller->pp_override()->status;
  if (caller->counter_check_override()) r.counter_check_override = caller->counter_check_override()->status;

  // May be null. Then the hooks read nothing and pcr0 is left out.
  sim::Tpm12 *tpm = ctx.machine.Find<sim::Tpm12>();
  r.has_tpm = tpm != nullptr;
  CallRecorder recorder(ctx, r.calls);
  // The chip's own state around the calls, read by the device model, not through the modules.
  recorder.before = [&](const sim::ModuleCall &call) {
    if (tpm && call.service == kRecord) r.pcr_before = tpm->ReadPcr(0);
  };
  recorder.after = [&](const sim::ModuleCall &call, CallRecord &) {
    if (!tpm) return;
    // Presence flags are read only after AssertPhysicalPresence; PCR 0 is read only after
    // RecordTpmStateAndMeasure.
    if (call.service == kAssert) r.presence_after_assert = tpm->ReadVolatileFlags();
    if (call.service == kRecord) r.pcr_after = tpm->ReadPcr(0);
  };
  // Run answers whether TCG_PLATFORM_PPI was installed; the hooks fire around each call it makes.
  r.installed = caller->Run(&recorder);

  if (const auto *flash = sim::FindFirmwareFlash(ctx.machine)) {
    auto range = [&](uint64_t base, uint32_t length) -> std::optional<Digest> {
      // A range outside the flash part gives no digest. With a 0x100000-byte part, a range 0xF0000
      // past the flash base with length 0x20000 ends at 0x110000 and is refused.
      if (base < hw::kFlashBase || base - hw::kFlashBase + length > flash->size()) return std::nullopt;
      return Sha1(flash->data() + (base - hw::kFlashBase), length);
    };
    r.range1 = range(hw::kFlashRange1Base, hw::kFlashRange1Length);
    r.range2 = range(hw::kFlashRange2Base, hw::kFlashRange2Length);
  }
}

// Each command is printed with its parameters, its return name and a mark when the answer was
// injected.
void PrintTpm(const json &call, std::ostream &os) {
  for (const auto &c : call["effects"].value("tpm_commands", json::array())) {
    os << "  TPM <- " << c["command"].get<std::string>();
    if (!c["params"].get<std::string>().empty()) os << "(" << c["params"].get<std::string>() << ")";
    os << " -> " << ReturnName(c) << (c["injected"].get<bool>() ? " [injected]" : "") << "\n";
  }
}

// One line replaces the heading when neither variables nor registers were read.
void PrintReadsOf(const json &call, std::ostream &os) {
  const json &e = call["effects"];
  if (e["variables"].empty() && e["registers"].empty()) {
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

// Drops the PPI prefix up to the first dot. With no dot, npos + 1 wraps to 0 and the whole name
// stays.
std::string ServiceName(const json &call) {
  const std::string s = call["service"].get<std::string>();
  return s.substr(s.find('.') + 1);
}

// Without the PPI nothing was called, so the rest of the record is not printed.
void Print(const json &r, std::ostream &os) {
  if (!r["installed"].get<bool>()) {
    os << Paint(Tone::kWarning, "TCG_PLATFORM_PPI not installed") << "\n";
    return;
  }
  if (!r["pp_override"].is_null())
    os << "PP_OVERRIDE_PPI installed (answers " << r["pp_override"].get<std::string>() << ")\n";
  if (!r["counter_check_override"].is_null()) {
    os << "COUNTER_CHECK_OVERRIDE_PPI installed (answers " << r["counter_check_override"].get<std::string>() << ")\n";
  }
  if (!r["assert"].is_null()) {
    const json &a = r["assert"];
    const std::string decision = a["decision"].get<std::string>();
    os << ServiceName(a) << " " << Outcome(a) << ": "
       << (decision == "none" ? "no presence command sent" : "physical presence " + decision) << "\n";
    PrintReadsOf(a, os);
    PrintTpm(a, os);
    // Shown only when a successful flag answer was found among the commands.
    if (!a["tpm_state_told"].is_null()) {
      const json &t = a["tpm_state_told"];
      os << "  the TPM's answer to " << t["by"].get<std::string>() << ": disable " << t["disable"].get<int>()
         << ", ownership " << t["ownership"].get<int>() << ", deactivated " << t["deactivated"].get<int>() << "\n";
    }
    if (!a["tpm_after"].is_null()) {
      os << "  TPM now: physicalPresence " << a["tpm_after"]["physical_presence"].get<bool>()
         << ", physicalPresenceLock " << a["tpm_after"]["physical_presence_lock"].get<bool>() << "\n";
    }
  }
  if (!r["record"].is_null()) {
    os << ServiceName(r["record"]) << " " << Outcome(r["record"]) << "\n";
    PrintTpm(r["record"], os);
  }
  if (!r["counter"].is_null()) {
    os << ServiceName(r["counter"]) << " " << Outcome(r["counter"]) << "\n";
    PrintReadsOf(r["counter"], os);
  }
  const json &h = r["hobs"];
  os << "HOBs:\n  BOOT_MODE_HOB        ";
  if (h["boot_mode_hob"]["present"].get<bool>()) {
    os << "boot mode " << h["boot_mode_hob"]["boot_mode"].get<int>() << "\n";
  } else {
    os << "none\n";
  }
  os << "  TPM_FLAGS_HOB        ";
  if (h["tpm_flags_hob"]["present"].get<bool>()) {
    os << "disable " << h["tpm_flags_hob"]["disable"].get<int>() << ", ownership "
       << h["tpm_flags_hob"]["ownership"].get<int>() << ", deactivated " << h["tpm_flags_hob"]["deactivated"].get<int>()
       << "\n    " << h["tpm_flags_hob"]["bytes"].get<std::string>() << "\n";
  } else {
    os << "none\n";
  }
  os << "  COUNTER_MISSING_HOB  ";
  if (h["counter_missing_hob"]["present"].get<bool>()) {
    os << "data " << h["counter_missing_hob"]["data"].get<int>() << "\n";
  } else {
    os << "none\n";
  }
  if (!r["pcr0"].is_null()) {
    const json &p = r["pcr0"];
    // The extend count shows how many Extend commands RecordTpmStateAndMeasure sent; the
    // independent chain below models exactly two.
    os << "PCR 0: " << p["after"].get<std::string>() << " (" << p["extends"].get<int>() << " extends)\n";
    // The hashes and the comparison appear only when both flash ranges lay within the flash part.
    if (!p["independent"].is_null()) {
      os << "  SHA-1 of " << Size(hw::kFlashRange1Length) << " at " << sim::Hex(hw::kFlashRange1Base, 8) << ":  "
         << p["range1_sha1"].get<std::string>() << "\n";
      os << "  SHA-1 of " << Size(hw::kFlashRange2Length) << " at " << sim::Hex(hw::kFlashRange2Base, 8) << ":  "
         << p["range2_sha1"].get<std::string>() << "\n";
      os << "  independent extend chain:        " << p["independent"].get<std::string>() << " -> "
         << (p["matches"].get<bool>() ? Paint(Tone::kGood, "matches") : Paint(Tone::kError, "DIFFERS")) << "\n";
    }
  }
}

}  // namespace

// The stage name labels the record; Run fills it and Print renders the serialised JSON.
Stage TcgPlatformStage() { return RecordedStage<TcgPlatformRecord>("TCG platform", Run, Print); }

}  // namespace wsim
