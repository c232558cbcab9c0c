// Report of the ME host interface: whether MeInterfacePei came up (and if not, what its entry read
// before it stopped), the handshake it left behind, the calls a platform module then made through
// the installed PPI (firmware status, DeviceControl, one message exchange) and which ME version PPI
// MeVersionPei installed. Everything shown was recorded by the device models, the trace and the
// platform module while the boot ran.
#include <algorithm>
#include <cstdio>
#include <optional>

#include "hw/chipset.h"
#include "hw/heci.h"
#include "hw/hpet.h"
#include "ppi/me_interface.h"
#include "ppi/me_version.h"
#include "sim/devices/chipset.h"
#include "sim/devices/heci.h"
#include "sim/devices/hpet.h"
#include "sim/platform/callers/me_exchange.h"
#include "wsim/boot.h"
#include "wsim/machine_config.h"

namespace wsim {

namespace {

// ---- The record --------------------------------------------------------------------------------

struct HandshakeState {
  // Filled from the HECI model's live registers once the entry has run and before the platform
  // module calls anything. It keeps both the decoded ready flags and the raw H_CSR and ME_CSR_HA
  // values, so the report can show both.
  bool host_ready = false, me_ready = false;
  uint32_t h_csr = 0, me_csr_ha = 0;
};

// Built only by HpetStateOf, which gives no state at all when either the HPET or the chipset model
// is missing from the machine.
struct HpetState {
  uint64_t ticks_used = 0;  // ticks the HPET counted while the code in question ran
  bool halted = false;
  bool decode_restored = false;  // the chipset's HPET decode register holds its power-on value
};

// What MeInterfacePei's entry did to the ME's registers, as the devices and the bus recorded it.
struct EntryAccesses {
  std::vector<sim::HeciDevice::ConfigAccess> config;  // HECI configuration space, in order
  bool bar0_unanswered = false;                       // a read of BAR0 that no device answered
  std::optional<uint32_t> soft_strap_10;              // FDOD's answer for PCH soft strap 10
  // WhyNotInstalled reads these as a pair: reads with none showing ready mean the entry polled an
  // ME that never answered.
  unsigned me_csr_reads = 0, me_csr_ready_reads = 0;  // ME_CSR_HA reads, and those showing ME_RDY_HRA
  std::vector<uint32_t> host_csr_writes;              // values written to H_CSR
  uint64_t hpet_ticks = 0;                            // ticks the HPET ran
  size_t hpet_runs = 0;                               // times the HPET was started
};

// A default-constructed record describes a boot in which neither module ran. The stage's third
// callback serialises exactly that record.
struct MeInterfaceRecord {
  bool dispatched = false, version_dispatched = false;
  std::optional<HandshakeState> handshake;  // absent without a HECI function
  std::optional<HpetState> hpet;            // after the entry
  EntryAccesses entry;
  bool installed = false, ready_ppi = false;
  // The platform module's calls once the service was installed, and what they did on the wire.
  std::optional<sim::MeExchangeRecord> calls;
  // Counted as how much the HECI model's fragment logs grew across the exchange. They stay empty
  // without a HECI device.
  std::optional<size_t> fragments_sent, fragments_received;
  // Its ticks cover only the exchange: the HPET's TicksRun after the exchange minus TicksRun
  // before it.
  std::optional<HpetState> hpet_after_exchange;
  std::string version_ppi;
};

// ---- Observing the boot --------------------------------------------------------------------------

constexpr uint32_t kBar0 = hw::HeciBar0::Get().Offset();

// Halted and decode_restored come from the devices' state at the moment of the call, so the result
// depends on when it runs: once after the entry and once after the exchange. Ticks are passed in
// because each caller measures a different span.
std::optional<HpetState> HpetStateOf(sim::HpetDevice *hpet, sim::ChipsetDevice *chipset, uint64_t ticks) {
  if (!hpet || !chipset) return std::nullopt;
  return HpetState{ticks, !hpet->Running(), chipset->hpet_decode == chipset->config.hpet_decode};
}

// Copies the device logs as they stand. It must run before ClearDeviceLogs and before the platform
// exchange, or it would report nothing or would mix the exchange's accesses with the entry's.
EntryAccesses EntryAccessesOf(sim::Machine &machine, sim::HeciDevice *heci, sim::HpetDevice *hpet,
                              sim::ChipsetDevice *chipset) {
  EntryAccesses e;
  if (heci) {
    e.config = heci->config_accesses;
    e.me_csr_reads = heci->me_csr_reads;
    e.me_csr_ready_reads = heci->me_csr_ready_reads;
    e.host_csr_writes = heci->host_csr_writes;
  }
  // Without a HECI function the read reaches nothing, and the bus records it.
  const std::string unanswered = "mmio read " + sim::Hex(hw::kHeciConfigBase + kBar0, 8);
  for (const auto &event : machine.trace.OfKind("unmapped")) {
    if (event.detail.rfind(unanswered, 0) == 0) e.bar0_unanswered = true;
  }
  if (chipset) {
    // When several descriptor reads hit soft strap 10, the last one's value is kept.
    for (const auto &read : chipset->descriptor_reads) {
      if (read.section == hw::kFlashDescriptorPchStraps && read.dword == hw::PchSoftStrap10::kDwordIndex) {
        e.soft_strap_10 = read.value;
      }
    }
  }
  // These are the HPET model's totals at this point, taken before the exchange can add runs or
  // ticks.
  if (hpet) {
    e.hpet_ticks = hpet->TicksRun();
    e.hpet_runs = hpet->runs.size();
  }
  return e;
}

// The logs above belong to one boot: they are read once, then forgotten.
void ClearDeviceLogs(sim::HeciDevice *heci, sim::HpetDevice *hpet, sim::ChipsetDevice *chipset) {
  // Runs after the exchange as well. The fragments and ticks the exchange added are therefore
  // dropped together with the entry's, and the next boot starts from empty logs.
  if (heci) heci->ClearLogs();
  if (hpet) hpet->ClearLogs();
  if (chipset) chipset->ClearLogs();
}

// Reads config.me.sample_request. A missing key keeps MeSampleRequest's default, because that
// default is passed to value() and parsed like any other value. The body is replaced only when
// "body" is present, and is parsed from a hex string.
sim::MeSampleRequest SampleRequestOf(const json &config) {
  const json sample = config.value("me", json::object()).value("sample_request", json::object());
  sim::MeSampleRequest request;
  // The parsed number is cast to 32 bits, so anything wider is cut down to its low 32 bits.
  request.host_address = static_cast<uint32_t>(ParseNumber(sample.value("host_address", json(request.host_address))));
  request.me_address = static_cast<uint32_t>(ParseNumber(sample.value("me_address", json(request.me_address))));
  if (sample.contains("body")) request.body = ParseHex(sample["body"].get<std::string>());
  return request;
}

// The version 7 PPI is checked first, so it is the one reported if both are present. Otherwise the
// first byte of the version variable is shown in decimal. For example, data {9} gives "none
// ("MEMajorVersion" holds 9, neither 7 nor 8)". A missing or empty variable reads "nothing".
std::string VersionPpiOf(BootContext &ctx, bool dispatched) {
  const EFI_GUID v7 = ME_MAJOR_VERSION_7_PPI_GUID, v8 = ME_MAJOR_VERSION_8_PPI_GUID;
  if (!dispatched) return "none (MeVersionPei was not dispatched)";
  if (ctx.pei->HasPpi(v7)) return "ME_MAJOR_VERSION_7_PPI";
  if (ctx.pei->HasPpi(v8)) return "ME_MAJOR_VERSION_8_PPI";
  const EFI_GUID var_guid = ME_VERSION_VARIABLE_GUID;
  const sim::Variable *v = ctx.machine.variables.Find(ME_VERSION_VARIABLE_NAME, var_guid);
  return "none (\"MEMajorVersion\" holds " +
         (v && !v->data.empty() ? std::to_string(v->data[0]) : std::string("nothing")) + ", neither 7 nor 8)";
}

// ---- Serialising -----------------------------------------------------------------------------------

std::string ConfigRegisterName(uint32_t offset) {
  // The case labels are constexpr register offsets. Any offset not listed is printed as two hex
  // digits.
  switch (offset) {
    case hw::PciVendorDeviceId::Get().Offset():
      return "identifier";
    case hw::PciCommand::Get().Offset():
      return "command";
    case kBar0:
      return "BAR0";
    case hw::HeciFirmwareStatus::Get().Offset():
      return "HFS";
    default:
      return "offset " + sim::Hex(offset, 2);
  }
}

// HPET ticks as time, at the simulated HPET's period.
std::string Seconds(uint64_t ticks) {
  char buf[32];
  // With a period of P femtoseconds, N ticks is N*P/1e15 seconds, printed to two decimals. The
  // product is formed in double, so large tick counts cannot wrap the way a 64-bit product could.
  std::snprintf(buf, sizeof buf, "%.2f s", static_cast<double>(ticks) * sim::HpetDevice::kPeriodFs / 1e15);
  return buf;
}

// Why nothing was installed, told from what the entry read, in the order it read it. The entry's
// last access says where it stopped.
std::string WhyNotInstalled(const MeInterfaceRecord &r) {
  if (!r.dispatched) return "MeInterfacePei was not dispatched on this machine";
  const EntryAccesses &e = r.entry;
  const sim::HeciDevice::ConfigAccess *bar0 = nullptr;
  // Writes are skipped. If BAR0 was read more than once, the last read is the one judged.
  for (const auto &a : e.config) {
    if (!a.write && a.offset == kBar0) bar0 = &a;
  }
  // Any of these shows that the entry got past its BAR0 check. Without them, only the BAR0 read
  // can explain why it stopped.
  const bool went_further = e.soft_strap_10.has_value() || e.me_csr_reads > 0 || e.hpet_runs > 0;
  if (!went_further) {
    std::string what;
    // No read was recorded by the device, but the bus logged an unanswered read at BAR0's address,
    // so the function is absent.
    if (bar0 == nullptr && e.bar0_unanswered) {
      what = "there is no HECI function: nothing answered the entry's read of BAR0 at " +
             sim::Hex(hw::kHeciConfigBase + kBar0, 8) + " (read as all ones)";
    } else if (bar0 != nullptr && bar0->hidden) {
      what = "the HECI function is hidden (FD2 bit " + std::to_string(hw::FunctionDisable2::MeInterface1DisableShift) +
             " set): the entry read BAR0 as " + sim::Hex(bar0->value, 8);
    } else if (bar0 != nullptr) {
      what = "the HECI function has no BAR0: the entry read it as " + sim::Hex(bar0->value, 8);
    } else {
      // Neither a recorded read nor an unanswered one, so nothing points at a register.
      return "MeInterfacePei touched no ME register and installed nothing";
    }
    return what + "; the entry went no further (no soft strap, HPET or HECI register touched)";
  }
  // The strap was read, but the HPET never started and ME_CSR_HA was never read. The ME-disable
  // note is added only when that bit is set in the value read.
  if (e.soft_strap_10 && e.me_csr_reads == 0 && e.hpet_runs == 0) {
    const auto strap = hw::PchSoftStrap10::FromValue(*e.soft_strap_10);
    return "the flash descriptor's PCH soft strap 10 read " + sim::Hex(*e.soft_strap_10, 8) +
           (strap.MeDisable() ? " (bit " + std::to_string(hw::PchSoftStrap10::MeDisableShift) + " set: ME disabled)"
                              : std::string()) +
           ", and the entry went no further: the HPET never ran and no HECI register was touched";
  }
  // For example, 5 reads with none ready while the HPET ran N ticks gives "read ME_CSR_HA 5 times
  // … never with ME_RDY_HRA set".
  if (e.me_csr_reads > 0 && e.me_csr_ready_reads == 0) {
    return "the ME never set ME_RDY_HRA: the entry read ME_CSR_HA " + std::to_string(e.me_csr_reads) +
           " times while the HPET ran " + std::to_string(e.hpet_ticks) + " ticks (about " + Seconds(e.hpet_ticks) +
           "), never with ME_RDY_HRA set, and stopped " +
           (e.host_csr_writes.empty() ? std::string("without writing H_CSR")
                                      : "after writing H_CSR " + std::to_string(e.host_csr_writes.size()) + " times");
  }
  // Reached when some read showed ready. It is also reached when the HPET ran but ME_CSR_HA was
  // never read, which prints "0 of 0".
  return "the entry saw ME_RDY_HRA in " + std::to_string(e.me_csr_ready_reads) + " of " +
         std::to_string(e.me_csr_reads) + " ME_CSR_HA reads and wrote H_CSR " +
         std::to_string(e.host_csr_writes.size()) + " times, yet installed nothing";
}

// Null when no HpetState was built, because a device was missing or, for the exchange, because
// nothing was installed.
json ToJson(const std::optional<HpetState> &h) {
  if (!h) return nullptr;
  return {{"ticks_used", h->ticks_used}, {"halted", h->halted}, {"decode_restored", h->decode_restored}};
}

json ToJson(const EntryAccesses &e) {
  json out = {{"config_space", json::array()},     {"bar0_unanswered", e.bar0_unanswered},
              {"me_csr_ha_reads", e.me_csr_reads}, {"me_csr_ha_reads_ready", e.me_csr_ready_reads},
              {"h_csr_writes", e.host_csr_writes}, {"hpet_runs", e.hpet_runs},
              {"hpet_ticks", e.hpet_ticks},        {"pch_soft_strap_10", OrNull(e.soft_strap_10)}};
  // One row per configuration access, in the order the device logged them, each named by
  // ConfigRegisterName.
  for (const auto &a : e.config) {
    out["config_space"].push_back({{"write", a.write},
                                   {"register", ConfigRegisterName(a.offset)},
                                   {"offset", a.offset},
                                   {"width", a.width},
                                   {"value", a.value},
                                   {"hidden", a.hidden}});
  }
  return out;
}

// Every call of the platform module, with its arguments and results.
json CallsToJson(const sim::MeExchangeRecord &c) {
  json calls = json::array();
  calls.push_back({{"call", "ME_HOST_INTERFACE_PPI.GetFirmwareStatus"},
                   {"status", StatusName(c.firmware_status.status)},
                   {"code", nullptr},
                   {"value_out", c.firmware_status.value}});
  calls.push_back({{"call", "ME_PLATFORM_OPS.DeviceControl"},
                   {"status", StatusName(c.device_control.status)},
                   {"code", c.device_control.code},
                   {"value_out", c.device_control.data}});
  if (c.exchange.called) {
    calls.push_back({{"call", "ME_HOST_INTERFACE_PPI.SendAndReceive"},
                     {"status", StatusName(c.exchange.status)},
                     {"code", nullptr},
                     {"value_out", c.exchange.length}});
  }
  return calls;
}

// Dereferences r.calls, so callers must make sure it is present. ToJson calls this only when calls
// exist and were located.
json ExchangeToJson(const MeInterfaceRecord &r) {
  const auto &x = r.calls->exchange;
  json out = {{"request",
               {{"form", "signature"},
                {"host_address", x.request.host_address},
                {"me_address", x.request.me_address},
                {"body", HexBytes(x.request.body.data(), x.request.body.size())}}},
              {"sent", x.called},
              {"status", nullptr},
              {"fragments_sent", nullptr},
              {"fragments_received", nullptr},
              {"reply", nullptr}};
  if (!x.called) return out;  // the sample body is longer than a reply buffer holds
  out["status"] = StatusName(x.status);
  out["fragments_sent"] = OrNull(r.fragments_sent);
  out["fragments_received"] = OrNull(r.fragments_received);
  // A reply exists only on success. Its body is cut to the first 64 bytes, while length still
  // gives the full reply size.
  if (!EFI_ERROR(x.status)) {
    out["reply"] = {{"host_address", x.prefix.HostAddress},
                    {"me_address", x.prefix.MeAddress},
                    {"length", x.length},
                    {"body", HexBytes(x.reply_body.data(), std::min<size_t>(x.reply_body.size(), 64))}};
  }
  return out;
}

// The reason is computed only when nothing was installed. The calls, firmware_status and exchange
// keys stay empty or null unless the platform module located the service.
json ToJson(const MeInterfaceRecord &r) {
  json out = {{"dispatched", r.dispatched},  {"version_dispatched", r.version_dispatched},
              {"handshake", nullptr},        {"hpet", ToJson(r.hpet)},
              {"entry", ToJson(r.entry)},    {"installed", r.installed},
              {"ready_ppi", r.ready_ppi},    {"reason", r.installed ? json(nullptr) : json(WhyNotInstalled(r))},
              {"calls", json::array()},      {"firmware_status", nullptr},
              {"exchange", nullptr},         {"hpet_after_exchange", ToJson(r.hpet_after_exchange)},
              {"version_ppi", r.version_ppi}};
  if (r.handshake) {
    out["handshake"] = {{"host_ready", r.handshake->host_ready},
                        {"me_ready", r.handshake->me_ready},
                        {"h_csr", r.handshake->h_csr},
                        {"me_csr_ha", r.handshake->me_csr_ha}};
  }
  // When located is false, calls stays an empty array and firmware_status and exchange stay null,
  // even though the record holds calls.
  if (r.calls && r.calls->located) {
    out["calls"] = CallsToJson(*r.calls);
    out["firmware_status"] = {{"status", StatusName(r.calls->firmware_status.status)},
                              {"hfs", r.calls->firmware_status.value},
                              {"device_control", StatusName(r.calls->device_control.status)}};
    out["exchange"] = ExchangeToJson(r);
  }
  return out;
}

// ---- The text report, from the JSON --------------------------------------------------------------

std::string HexOf(const json &v, int digits) { return sim::Hex(v.get<uint64_t>(), digits); }

// The first argument picks the tone. Callers pass halted or restored as the good case, so "STILL
// RUNNING" and "NOT RESTORED" are painted as errors.
Paint YesNo(bool good, const char *yes, const char *no) {
  return good ? Paint(Tone::kGood, yes) : Paint(Tone::kError, no);
}

void Print(const json &r, std::ostream &os) {
  // This matches the default record, so the empty-report callback prints this line too.
  if (!r["dispatched"].get<bool>() && !r["version_dispatched"].get<bool>()) {
    os << "neither MeInterfacePei nor MeVersionPei was dispatched\n";
    return;
  }
  // Null exactly when the machine had no HECI device.
  if (!r["handshake"].is_null()) {
    const json &h = r["handshake"];
    os << "handshake: host ready " << (h["host_ready"].get<bool>() ? "yes" : "no") << ", ME ready "
       << (h["me_ready"].get<bool>() ? "yes" : "no") << " (H_CSR " << HexOf(h["h_csr"], 8) << ", ME_CSR_HA "
       << HexOf(h["me_csr_ha"], 8) << ")\n";
  } else {
    os << "handshake: no HECI function on this machine\n";
  }
  if (!r["hpet"].is_null()) {
    os << "HPET: " << r["hpet"]["ticks_used"].get<uint64_t>() << " ticks used by the entry, "
       << YesNo(r["hpet"]["halted"].get<bool>(), "halted", "STILL RUNNING") << ", decode register "
       << YesNo(r["hpet"]["decode_restored"].get<bool>(), "restored", "NOT RESTORED") << "\n";
  }
  // The reason key was filled by WhyNotInstalled only in this case.
  if (!r["installed"].get<bool>()) {
    os << Paint(Tone::kWarning, "ME_HOST_INTERFACE_PPI and ME_INTERFACE_READY_PPI: not installed") << "\n";
    os << "  why: " << r["reason"].get<std::string>() << "\n";
  } else {
    os << "ME_HOST_INTERFACE_PPI installed, ME_INTERFACE_READY_PPI "
       << YesNo(r["ready_ppi"].get<bool>(), "installed", "missing") << "\n";
  }
  if (!r["firmware_status"].is_null()) {
    const json &f = r["firmware_status"];
    os << "firmware status (HFS): " << HexOf(f["hfs"], 8) << " (" << f["status"].get<std::string>()
       << "; DeviceControl code 1: " << f["device_control"].get<std::string>() << ")\n";
  }
  if (!r["exchange"].is_null()) {
    const json &e = r["exchange"];
    // When sent is false, status is null, so that value is never read.
    os << "sample exchange through SendAndReceive: "
       << (e["sent"].get<bool>() ? e["status"].get<std::string>()
                                 : std::string("not sent: the sample body is longer than a reply buffer holds"))
       << "\n";
    os << "  request: host address " << e["request"]["host_address"].get<uint32_t>() << " -> ME address "
       << e["request"]["me_address"].get<uint32_t>() << ", body " << e["request"]["body"].get<std::string>() << "\n";
    // Null when there is no HECI device or when the request was never sent.
    if (!e["fragments_sent"].is_null()) {
      os << "  on the wire: " << e["fragments_sent"].get<size_t>() << " fragment(s) sent, "
         << e["fragments_received"].get<size_t>() << " received\n";
    }
    if (!e["reply"].is_null()) {
      os << "  reply:   ME address " << e["reply"]["me_address"].get<uint32_t>() << " -> host address "
         << e["reply"]["host_address"].get<uint32_t>() << ", " << e["reply"]["length"].get<uint32_t>()
         << " bytes: " << e["reply"]["body"].get<std::string>() << "\n";
    }
  }
  // Present only when the service was installed and both the HPET and the chipset models exist.
  if (!r["hpet_after_exchange"].is_null()) {
    os << "  HPET after the exchange: "
       << YesNo(r["hpet_after_exchange"]["halted"].get<bool>(), "halted", "STILL RUNNING") << ", decode "
       << YesNo(r["hpet_after_exchange"]["decode_restored"].get<bool>(), "restored", "NOT RESTORED") << "\n";
  }
  os << "ME version PPI: " << r["version_ppi"].get<std::string>() << "\n";
}

}  // namespace

Stage MeInterfaceStage() {
  return JsonStage("ME host interface",
          [](BootContext &ctx, json &out) {
            // Without a PEI phase, out is left untouched.
            if (!ctx.pei) return;
            auto *heci = ctx.machine.Find<sim::HeciDevice>();
            auto *hpet = ctx.machine.Find<sim::HpetDevice>();
            auto *chipset = ctx.machine.Find<sim::ChipsetDevice>();
            MeInterfaceRecord r;
            r.dispatched = PeiModuleLoaded(ctx, "MeInterfacePei");
            r.version_dispatched = PeiModuleLoaded(ctx, "MeVersionPei");
            // The logs are still cleared when neither module ran, so the next boot does not
            // inherit them. The default record is emitted.
            if (!r.dispatched && !r.version_dispatched) {
              ClearDeviceLogs(heci, hpet, chipset);
              out = ToJson(r);
              return;
            }

            // What the entry left behind and what it touched, before the platform calls anything.
            if (heci) {
              // Taken before the exchange, which would change these registers.
              r.handshake = HandshakeState{heci->host_ready(), heci->me_ready(), heci->HostCsr(), heci->MeCsr()};
            }
            // Read before RunMeSampleExchange, so the entry's accesses are not mixed with the
            // exchange's. The HPET state reuses the entry's tick total.
            r.entry = EntryAccessesOf(ctx.machine, heci, hpet, chipset);
            r.hpet = HpetStateOf(hpet, chipset, r.entry.hpet_ticks);
            const EFI_GUID service = ME_HOST_INTERFACE_PPI_GUID, ready = ME_INTERFACE_READY_PPI_GUID;
            // Installed reflects only the service PPI. The ready PPI is tracked on its own and
            // reported as missing when only the service exists.
            r.installed = ctx.pei->HasPpi(service);
            r.ready_ppi = ctx.pei->HasPpi(ready);

            if (r.installed) {
              // A platform module outside this system uses the service.
              const size_t sent_before = heci ? heci->host_fragments.size() : 0;
              const size_t replies_before = heci ? heci->reply_fragments.size() : 0;
              const uint64_t ticks_before = hpet ? hpet->TicksRun() : 0;
              r.calls = sim::RunMeSampleExchange(*ctx.pei, SampleRequestOf(ctx.config));
              if (heci) {
                r.fragments_sent = heci->host_fragments.size() - sent_before;
                r.fragments_received = heci->reply_fragments.size() - replies_before;
              }
              // Without an HPET the tick count is 0, but HpetStateOf returns no state then anyway.
              r.hpet_after_exchange = HpetStateOf(hpet, chipset, hpet ? hpet->TicksRun() - ticks_before : 0);
            }
            // Checked after the exchange. It does not depend on MeInterfacePei and is reported
            // whenever either module ran.
            r.version_ppi = VersionPpiOf(ctx, r.version_dispatched);
            // Runs last, after every read of the logs and after the exchange, on this path just as
            // on the early return above.
            ClearDeviceLogs(heci, hpet, chipset);
            out = ToJson(r);
          },
          Print, [] { return ToJson(MeInterfaceRecord{}); });
}

}  // namespace wsim
