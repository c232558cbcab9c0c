// The platform's calls of TCG_PLATFORM_PPI after RunTrustedBoot: AssertPhysicalPresence (with the
// inputs that decided lock or assert), RecordTpmStateAndMeasure and CheckMonotonicCounter, the three
// HOBs decoded, and PCR 0 against the SHA-1 extend chain computed here from the flash contents.
#include <openssl/evp.h>

#include <cstring>
#include <memory>

#include "guid/tpm_state_hobs.h"
#include "guid/variables.h"
#include "hw/hw_access.h"
#include "ppi/tcg_platform.h"
#include "ppi/tpm_policy.h"
#include "sim/platform/platform_override_ppis.h"
#include "sim/devices/tpm12.h"
#include "tcg/tpm12.h"
#include "wsim/boot.h"
#include "wsim/machine_config.h"

namespace wsim {

namespace {

using Digest = std::array<uint8_t, 20>;

constexpr uint64_t kRange1 = 0xFFEE0000, kRange1Length = 0x80000;
constexpr uint64_t kRange2 = 0xFF580000, kRange2Length = 0x880000;
constexpr uint16_t kVendorStatePart = 0x1050;

Digest Sha1(const void *data, size_t size) {
  Digest d{};
  unsigned int n = 0;
  EVP_Digest(data, size, d.data(), &n, EVP_sha1(), nullptr);
  return d;
}

Digest Extend(const Digest &pcr, const Digest &digest) {
  uint8_t both[40];
  std::memcpy(both, pcr.data(), 20);
  std::memcpy(both + 20, digest.data(), 20);
  return Sha1(both, 40);
}

std::string DigestHex(const Digest &d) { return HexBytes(d.data(), d.size()); }

// The override PPIs a machine asks for live until the next boot's stage replaces them.
std::unique_ptr<sim::PlatformOverridePpi> g_pp_override, g_counter_override;

json VariableInput(sim::Machine &machine, const std::u16string &name, const EFI_GUID &guid) {
  const sim::Variable *v = machine.variables.Find(name, guid);
  if (v == nullptr) return {{"present", false}};
  json out = {{"present", true}, {"size", v->data.size()}, {"bytes", HexBytes(v->data.data(), v->data.size())}};
  return out;
}

// The STCLEAR flags physicalPresence and physicalPresenceLock as the TPM holds them now.
json PresenceFlags(sim::Tpm12 &tpm) {
  auto r = tpm.Execute(sim::Tpm12::Command(TPM_ORD_GetCapability, {0, 0, 0, 4, 0, 0, 0, 4, 0, 0, 1, 9}), false);
  if (r.size() < 21 || r[6] || r[7] || r[8] || r[9]) return json::object();
  return {{"physicalPresence", r[18]}, {"physicalPresenceLock", r[19]}};
}

// Why the module decides as it does, from the same inputs (for the reader of the report).
std::string Reason(const json &in) {
  if (!in["policy"].value("installed", false)) return "TPM_POLICY_PPI is missing, so presence is locked";
  const json &pp = in["ZELTCGPPIVAR"];
  const json &policy = in["policy"];
  const bool tpm_on = in["tpm"].value("on", false);
  const int wanted = policy.value("TpmOnWanted", 0);
  const std::string state = std::string("the TPM is ") + (tpm_on ? "on" : "off") + " and the policy wants it " +
                            (wanted == 1 ? "on" : "off");
  if (!pp.value("present", false)) {
    return "no \"ZELTCGPPIVAR\": " + state;
  }
  if (in["TcgINTPPI"].value("value", 0u) != 0) return "\"TcgINTPPI\" is nonzero";
  if (pp.value("readable", false) && pp.value("request", 0) != 0) {
    return "request " + std::to_string(pp.value("request", 0)) + " is pending in \"ZELTCGPPIVAR\"";
  }
  if (policy.value("KeepPresenceOpen", 0) != 0) return "the policy keeps presence open";
  if ((wanted == 1) == tpm_on) return "nothing pending and " + state;
  if (policy.value("LockEvenIfStateDiffers", 0) != 0) return state + ", but the policy locks regardless";
  return "nothing pending, but " + state;
}

std::vector<json> CommandsSince(const sim::Tpm12 &tpm, size_t from) {
  std::vector<json> out;
  for (size_t i = from; i < tpm.commands.size(); i++) {
    const auto &c = tpm.commands[i];
    out.push_back({{"command", c.name + (c.params.empty() ? "" : "(" + c.params + ")")}, {"result", c.return_name}});
  }
  return out;
}

std::vector<uint8_t> HobData(sim::PeiBoot &pei, const EFI_GUID &name, size_t size, bool *found) {
  auto hobs = pei.GuidHobs(name);
  *found = !hobs.empty();
  if (hobs.empty()) return {};
  auto data = hobs.back();
  data.resize(std::min(data.size(), size));
  return data;
}

}  // namespace

Stage TcgPlatformStage() {
  return {"TCG platform",
          [](BootContext &ctx, json &out) {
            g_pp_override.reset();
            g_counter_override.reset();
            if (!ctx.pei) return;
            const EFI_GUID platform_guid = TCG_PLATFORM_PPI_GUID;
            auto *ppi = static_cast<TCG_PLATFORM_PPI *>(ctx.pei->FindPpi(platform_guid));
            if (ppi == nullptr) {
              out["installed"] = false;
              return;
            }
            out["installed"] = true;
            sim::Machine &machine = ctx.machine;
            sim::Tpm12 *tpm = machine.Find<sim::Tpm12>();
            const EFI_PEI_SERVICES **services = ctx.pei->Services();

            // Platform modules that take over two of the services, when the machine has them.
            const TcgPlatformOverrides overrides = TcgPlatformOverridesOf(ctx.config);
            if (overrides.pp_override) {
              g_pp_override = std::make_unique<sim::PlatformOverridePpi>(
                  *ctx.pei, sim::PlatformOverridePpi::Kind::kPhysicalPresence, *overrides.pp_override);
              out["pp_override"] = StatusName(g_pp_override->status);
            }
            if (overrides.counter_check_override) {
              g_counter_override = std::make_unique<sim::PlatformOverridePpi>(
                  *ctx.pei, sim::PlatformOverridePpi::Kind::kCounterCheck, *overrides.counter_check_override);
              out["counter_check_override"] = StatusName(g_counter_override->status);
            }

            // The inputs of the lock-or-assert decision, as the module will find them.
            json in;
            const EFI_GUID pp_guid = PP_VARIABLE_GUID;
            const EFI_GUID global_guid = EFI_GLOBAL_VARIABLE_GUID;
            in["ZELTCGPPIVAR"] = VariableInput(machine, u"ZELTCGPPIVAR", pp_guid);
            if (in["ZELTCGPPIVAR"]["present"].get<bool>()) {
              const auto &data = machine.variables.Find(u"ZELTCGPPIVAR", pp_guid)->data;
              in["ZELTCGPPIVAR"]["readable"] = data.size() <= 5;
              in["ZELTCGPPIVAR"]["request"] = data.size() <= 5 && !data.empty() ? data[0] : 0;
            }
            in["TcgINTPPI"] = VariableInput(machine, u"TcgINTPPI", global_guid);
            if (const sim::Variable *v = machine.variables.Find(u"TcgINTPPI", global_guid); v && v->data.size() <= 4) {
              uint32_t value = 0;
              std::memcpy(&value, v->data.data(), v->data.size());
              in["TcgINTPPI"]["value"] = value;
            }
            const EFI_GUID policy_guid = TPM_POLICY_PPI_GUID;
            if (auto *policy = static_cast<TPM_POLICY_PPI *>(ctx.pei->FindPpi(policy_guid))) {
              TPM_POLICY_RECORD record;
              policy->GetPolicy(services, &record);
              in["policy"] = {{"installed", true},
                              {"TpmOnWanted", record.TpmOnWanted},
                              {"KeepPresenceOpen", record.KeepPresenceOpen},
                              {"LockEvenIfStateDiffers", record.LockEvenIfStateDiffers}};
            } else {
              in["policy"] = {{"installed", false}};
            }
            in["tpm_vendor_id"] = sim::Hex(static_cast<uint16_t>(MmioRead16(0xFED40F00)), 4);
            if (tpm) {
              auto flags = tpm->ReadPermanentFlags();
              in["tpm"] = {{"disable", flags.disable},
                           {"deactivated", flags.deactivated},
                           {"ownership", flags.ownership},
                           {"on", !flags.disable && !flags.deactivated},
                           {"read_by", MmioRead16(0xFED40F00) == kVendorStatePart ? "vendor state query 0x20000021"
                                                                                  : "GetCapability"}};
            } else {
              in["tpm"] = {{"on", true}};
            }
            out["inputs"] = in;
            out["reason"] = Reason(in);

            // 1. AssertPhysicalPresence.
            size_t mark = tpm ? tpm->commands.size() : 0;
            json assert_out;
            assert_out["status"] = StatusName(ppi->AssertPhysicalPresence(services));
            std::string decision = "no presence command sent";
            if (tpm) {
              assert_out["commands"] = CommandsSince(*tpm, mark);
              for (size_t i = mark; i < tpm->commands.size(); i++) {
                const auto &c = tpm->commands[i];
                if (c.ordinal != TSC_ORD_PhysicalPresence || c.command.size() < 12) continue;
                const uint16_t v = static_cast<uint16_t>(c.command[10] << 8 | c.command[11]);
                if (v == TPM_PHYSICAL_PRESENCE_LOCK) decision = "locked";
                if (v == TPM_PHYSICAL_PRESENCE_PRESENT) decision = "asserted";
              }
              assert_out["tpm_after"] = PresenceFlags(*tpm);
            }
            assert_out["decision"] = decision;
            out["assert"] = assert_out;

            // 2. RecordTpmStateAndMeasure, with PCR 0 before and after.
            Digest before{};
            if (tpm) before = tpm->ReadPcr(0);
            mark = tpm ? tpm->commands.size() : 0;
            json record_out;
            record_out["status"] = StatusName(ppi->RecordTpmStateAndMeasure(services));
            if (tpm) {
              record_out["commands"] = CommandsSince(*tpm, mark);
              const Digest after = tpm->ReadPcr(0);
              size_t extends = 0;
              for (size_t i = mark; i < tpm->commands.size(); i++) extends += tpm->commands[i].ordinal == TPM_ORD_Extend;
              json pcr = {{"before", DigestHex(before)}, {"after", DigestHex(after)}, {"extends", extends}};
              const void *r1 = PhysToPtr(kRange1, kRange1Length);
              const void *r2 = PhysToPtr(kRange2, kRange2Length);
              if (r1 && r2) {
                const Digest d1 = Sha1(r1, kRange1Length), d2 = Sha1(r2, kRange2Length);
                const Digest expected = extends ? Extend(Extend(before, d1), d2) : before;
                pcr["range1_sha1"] = DigestHex(d1);
                pcr["range2_sha1"] = DigestHex(d2);
                pcr["independent"] = DigestHex(expected);
                pcr["matches"] = expected == after;
              }
              out["pcr0"] = pcr;
            }
            out["record"] = record_out;

            // 3. CheckMonotonicCounter.
            out["counter"] = {{"status", StatusName(ppi->CheckMonotonicCounter(services))},
                              {"MonotonicCounter", VariableInput(machine, u"MonotonicCounter", global_guid)}};

            // The HOBs, decoded.
            bool found = false;
            const EFI_GUID boot_mode_guid = BOOT_MODE_HOB_GUID;
            auto mode = HobData(*ctx.pei, boot_mode_guid, 4, &found);
            out["hobs"]["BOOT_MODE_HOB"] = found ? json{{"present", true},
                                                         {"boot_mode", mode[0] | mode[1] << 8 | mode[2] << 16 | mode[3] << 24}}
                                                  : json{{"present", false}};
            const EFI_GUID flags_guid = TPM_FLAGS_HOB_GUID;
            auto flags = HobData(*ctx.pei, flags_guid, 36, &found);
            out["hobs"]["TPM_FLAGS_HOB"] = found ? json{{"present", true},
                                                         {"bytes", HexBytes(flags.data(), flags.size())},
                                                         {"disable", flags[16]},
                                                         {"ownership", flags[17]},
                                                         {"deactivated", flags[18]}}
                                                  : json{{"present", false}};
            const EFI_GUID counter_guid = COUNTER_MISSING_HOB_GUID;
            auto counter = HobData(*ctx.pei, counter_guid, 1, &found);
            out["hobs"]["COUNTER_MISSING_HOB"] =
                found ? json{{"present", true}, {"data", counter[0]}} : json{{"present", false}};
          },
          [](const json &r, std::ostream &os) {
            if (!r.value("installed", false)) {
              os << "TCG_PLATFORM_PPI not installed\n";
              return;
            }
            if (r.contains("pp_override")) os << "PP_OVERRIDE_PPI installed (answers " << r["pp_override"].get<std::string>() << ")\n";
            if (r.contains("counter_check_override")) {
              os << "COUNTER_CHECK_OVERRIDE_PPI installed (answers " << r["counter_check_override"].get<std::string>() << ")\n";
            }
            const json &a = r["assert"];
            os << "AssertPhysicalPresence returned " << a["status"].get<std::string>() << ": physical presence "
               << a["decision"].get<std::string>() << "\n";
            const json &in = r["inputs"];
            os << "  because " << r["reason"].get<std::string>() << "\n";
            os << "  inputs: TPM vendor " << in["tpm_vendor_id"].get<std::string>();
            if (in["tpm"].contains("disable")) {
              os << ", TPM disable " << in["tpm"]["disable"].get<bool>() << " deactivated "
                 << in["tpm"]["deactivated"].get<bool>() << " (read by " << in["tpm"]["read_by"].get<std::string>() << ")";
            }
            os << "\n";
            const json &pp = in["ZELTCGPPIVAR"];
            os << "          \"ZELTCGPPIVAR\" "
               << (pp["present"].get<bool>() ? pp["bytes"].get<std::string>() : std::string("missing"))
               << ", \"TcgINTPPI\" "
               << (in["TcgINTPPI"]["present"].get<bool>() ? in["TcgINTPPI"]["bytes"].get<std::string>()
                                                          : std::string("missing"))
               << "\n";
            const json &policy = in["policy"];
            if (policy["installed"].get<bool>()) {
              os << "          policy TpmOnWanted " << policy["TpmOnWanted"].get<int>() << ", KeepPresenceOpen "
                 << policy["KeepPresenceOpen"].get<int>() << ", LockEvenIfStateDiffers "
                 << policy["LockEvenIfStateDiffers"].get<int>() << "\n";
            } else {
              os << "          TPM_POLICY_PPI not installed\n";
            }
            for (const auto &c : a.value("commands", json::array())) {
              os << "  TPM <- " << c["command"].get<std::string>() << " -> " << c["result"].get<std::string>() << "\n";
            }
            if (a.contains("tpm_after") && !a["tpm_after"].empty()) {
              os << "  TPM now: physicalPresence " << a["tpm_after"]["physicalPresence"].get<int>()
                 << ", physicalPresenceLock " << a["tpm_after"]["physicalPresenceLock"].get<int>() << "\n";
            }
            os << "RecordTpmStateAndMeasure returned " << r["record"]["status"].get<std::string>() << "\n";
            for (const auto &c : r["record"].value("commands", json::array())) {
              os << "  TPM <- " << c["command"].get<std::string>() << " -> " << c["result"].get<std::string>() << "\n";
            }
            os << "CheckMonotonicCounter returned " << r["counter"]["status"].get<std::string>() << " (\"MonotonicCounter\" "
               << (r["counter"]["MonotonicCounter"]["present"].get<bool>() ? "present" : "missing") << ")\n";
            const json &h = r["hobs"];
            os << "HOBs:\n  BOOT_MODE_HOB        ";
            if (h["BOOT_MODE_HOB"]["present"].get<bool>()) {
              os << "boot mode " << h["BOOT_MODE_HOB"]["boot_mode"].get<int>() << "\n";
            } else {
              os << "none\n";
            }
            os << "  TPM_FLAGS_HOB        ";
            if (h["TPM_FLAGS_HOB"]["present"].get<bool>()) {
              os << "disable " << h["TPM_FLAGS_HOB"]["disable"].get<int>() << ", ownership "
                 << h["TPM_FLAGS_HOB"]["ownership"].get<int>() << ", deactivated "
                 << h["TPM_FLAGS_HOB"]["deactivated"].get<int>() << "\n    " << h["TPM_FLAGS_HOB"]["bytes"].get<std::string>()
                 << "\n";
            } else {
              os << "none\n";
            }
            os << "  COUNTER_MISSING_HOB  ";
            if (h["COUNTER_MISSING_HOB"]["present"].get<bool>()) {
              os << "data " << h["COUNTER_MISSING_HOB"]["data"].get<int>() << "\n";
            } else {
              os << "none\n";
            }
            if (r.contains("pcr0")) {
              const json &p = r["pcr0"];
              os << "PCR 0: " << p["after"].get<std::string>() << " (" << p["extends"].get<int>() << " extends)\n";
              if (p.contains("independent")) {
                os << "  SHA-1 of 512 KiB at 0xFFEE0000:  " << p["range1_sha1"].get<std::string>() << "\n";
                os << "  SHA-1 of 8.5 MiB at 0xFF580000:  " << p["range2_sha1"].get<std::string>() << "\n";
                os << "  independent extend chain:        " << p["independent"].get<std::string>() << " -> "
                   << (p["matches"].get<bool>() ? "matches" : "DIFFERS") << "\n";
              }
            }
          }};
}

}  // namespace wsim
