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
#include "wsim/subsystems/me/me.h"

namespace wsim {

namespace {

// ---- The record --------------------------------------------------------------------------------

struct HandshakeState {
  // Filled by Run straight after dispatch, from the HECI device's live registers, before the
  // platform module makes any call.
  static constexpr std::string_view kDoc = "the HECI handshake after the entry";
  bool host_ready = false, me_ready = false;
  uint32_t h_csr = 0, me_csr_ha = 0;
  template <class V, class Self>
  static void Fields(V &v, Self &s) {
    v("host_ready", s.host_ready, {.doc = "H_CSR host ready"});
    v("me_ready", s.me_ready, {.doc = "ME_CSR_HA ME ready"});
    v("h_csr", s.h_csr, {.doc = "H_CSR"});
    v("me_csr_ha", s.me_csr_ha, {.doc = "ME_CSR_HA"});
  }
};

struct HpetState {
  static constexpr std::string_view kDoc = "the HPET after a piece of code ran";
  static constexpr std::string_view kSchemaName = "hpet";
  // For the entry, this is the HPET's TicksRun(). After the exchange, it is the difference across
  // the exchange only.
  uint64_t ticks_used = 0;  // ticks the HPET counted while the code in question ran
  bool halted = false;
  // Compared against chipset->config.hpet_decode, which is the section's hpet_decode.
  bool decode_restored = false;  // the chipset's HPET decode register holds its power-on value
  template <class V, class Self>
  static void Fields(V &v, Self &s) {
    v("ticks_used", s.ticks_used, {.doc = "ticks the HPET counted while it ran"});
    v("halted", s.halted, {.doc = "the counter is stopped again"});
    v("decode_restored", s.decode_restored, {.doc = "the chipset's HPET decode register holds its power-on value"});
  }
};

// BAR0's configuration-space offset. It is used to name accesses, to pick BAR0 reads out of the
// log, and with kHeciConfigBase to form the MMIO address of an unanswered read.
constexpr uint32_t kBar0 = hw::HeciBar0::Get().Offset();

// Names the four offsets the report cares about and prints any other offset as two hex digits.
std::string ConfigRegisterName(uint32_t offset) {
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

// One access to the HECI function's configuration space (sim::HeciDevice::ConfigAccess).
struct ConfigAccess {
  static constexpr std::string_view kDoc = "one access";
  bool write = false;
  uint32_t offset = 0;
  unsigned width = 0;
  uint32_t value = 0;  // what was written, or what the read returned
  bool hidden = false;  // FD2 hid the function at the time
  template <class V, class Self>
  static void Fields(V &v, Self &s) {
    v("write", s.write, {.doc = "a write"});
    // Computed from the offset when written out, never stored.
    v("register", Derived{[&s] { return ConfigRegisterName(s.offset); }},
      {.doc = "\"identifier\", \"command\", \"BAR0\", \"HFS\" or \"offset 0x..\""});
    v("offset", s.offset, {.doc = "the configuration-space offset"});
    v("width", s.width, {.doc = "bytes"});
    v("value", s.value, {.doc = "the value"});
    v("hidden", s.hidden, {.doc = "the function was hidden when accessed"});
  }
};

// What MeInterfacePei's entry did to the ME's registers, as the devices and the bus recorded it.
struct EntryAccesses {
  static constexpr std::string_view kDoc = "what MeInterfacePei's entry touched";
  std::vector<ConfigAccess> config;                   // HECI configuration space, in order
  bool bar0_unanswered = false;                       // a read of BAR0 that no device answered
  // Holds the last descriptor read of that strap dword; it stays empty when the entry never read
  // it.
  std::optional<uint32_t> soft_strap_10;              // FDOD's answer for PCH soft strap 10
  unsigned me_csr_reads = 0, me_csr_ready_reads = 0;  // ME_CSR_HA reads, and those showing ME_RDY_HRA
  std::vector<uint32_t> host_csr_writes;              // values written to H_CSR
  uint64_t hpet_ticks = 0;                            // ticks the HPET ran
  size_t hpet_runs = 0;                               // times the HPET was started
  template <class V, class Self>
  static void Fields(V &v, Self &s) {
    v("config_space", s.config, {.doc = "HECI configuration-space accesses in order"});
    v("bar0_unanswered", s.bar0_unanswered, {.doc = "a read of BAR0 reached no device"});
    v("me_csr_ha_reads", s.me_csr_reads, {.doc = "ME_CSR_HA reads"});
    v("me_csr_ha_reads_ready", s.me_csr_ready_reads, {.doc = "of those, reads that showed ME_RDY_HRA"});
    v("h_csr_writes", s.host_csr_writes, {.doc = "values written to H_CSR"});
    v("hpet_runs", s.hpet_runs, {.doc = "times the HPET was started"});
    v("hpet_ticks", s.hpet_ticks, {.doc = "ticks the HPET ran"});
    v("pch_soft_strap_10", s.soft_strap_10,
      {.doc = "the flash descriptor's PCH soft strap 10 as read; null when not read"});
  }
};

// One call of the platform module through the installed PPI.
struct MeCall {
  static constexpr std::string_view kDoc = "one call";
  std::string call;
  uint64_t status = 0;
  // Set only for the DeviceControl call.
  std::optional<uint32_t> code;
  uint64_t value_out = 0;
  template <class V, class Self>
  static void Fields(V &v, Self &s) {
    v("call", s.call, {.doc = "\"PPI.Member\""});
    v("status", s.status, {.doc = "what it returned", .form = Form::kStatus});
    v("code", s.code, {.doc = "the DeviceControl code; null for other calls"});
    v("value_out", s.value_out, {.doc = "what came back: HFS, DeviceControl's data, or SendAndReceive's length"});
  }
};

// Brings together GetFirmwareStatus's status and value and DeviceControl's status, so the report
// prints them on one line.
struct FirmwareStatus {
  static constexpr std::string_view kDoc = "the firmware status read through the PPI";
  uint64_t status = 0;
  uint32_t hfs = 0;
  uint64_t device_control = 0;
  template <class V, class Self>
  static void Fields(V &v, Self &s) {
    v("status", s.status, {.doc = "GetFirmwareStatus's status", .form = Form::kStatus});
    v("hfs", s.hfs, {.doc = "the HECI firmware status register"});
    v("device_control", s.device_control, {.doc = "DeviceControl code 1's status", .form = Form::kStatus});
  }
};

struct ExchangeRequest {
  static constexpr std::string_view kDoc = "the message sent";
  // TellCalls always stores "signature" here.
  std::string form = "signature";
  uint32_t host_address = 0, me_address = 0;
  Bytes body;
  template <class V, class Self>
  static void Fields(V &v, Self &s) {
    v("form", s.form, {.doc = "\"signature\""});
    v("host_address", s.host_address, {.doc = "host address"});
    v("me_address", s.me_address, {.doc = "ME address"});
    v("body", s.body, {.doc = "the body", .form = Form::kHexBytes});
  }
};

struct ExchangeReply {
  static constexpr std::string_view kDoc = "the reply, when the status is not an error";
  uint32_t host_address = 0, me_address = 0, length = 0;
  Bytes body;  // all of it; the report shows the first 64 bytes
  template <class V, class Self>
  static void Fields(V &v, Self &s) {
    v("host_address", s.host_address, {.doc = "host address"});
    v("me_address", s.me_address, {.doc = "ME address"});
    v("length", s.length, {.doc = "its length"});
    // The report's text form also cuts the body at 64 bytes.
    v("body", s.body, {.doc = "its first 64 bytes", .form = Form::kHexBytes, .max_size = 64});
  }
};

struct Exchange {
  static constexpr std::string_view kDoc = "one sample message exchange through SendAndReceive";
  ExchangeRequest request;
  bool sent = false;
  std::optional<uint64_t> status;
  // Both are set only when the message was sent, and stay null without a HECI device, whose
  // fragment logs supply them.
  std::optional<size_t> fragments_sent, fragments_received;
  std::optional<ExchangeReply> reply;
  template <class V, class Self>
  static void Fields(V &v, Self &s) {
    v("request", s.request, {.doc = "the message sent"});
    v("sent", s.sent, {.doc = "it was sent (false: the body is longer than a reply buffer holds)"});
    v("status", s.status, {.doc = "SendAndReceive's status; null when not sent", .form = Form::kStatus});
    v("fragments_sent", s.fragments_sent, {.doc = "fragments written to the host buffer"});
    v("fragments_received", s.fragments_received, {.doc = "fragments the ME replied with"});
    v("reply", s.reply, {.doc = "the reply, when the status is not an error"});
  }
};

// Forward declarations, because the record's Fields lambda for "reason" calls WhyNotInstalled,
// which needs the record's full type.
struct MeInterfaceRecord;
std::optional<std::string> WhyNotInstalled(const MeInterfaceRecord &r);

struct MeInterfaceRecord {
  static constexpr std::string_view kDoc =
      "MeInterfacePei and MeVersionPei: handshake, firmware status, one message exchange, the version PPI";
  // From PeiModuleLoaded for each module name.
  bool dispatched = false, version_dispatched = false;
  std::optional<HandshakeState> handshake;  // absent without a HECI function
  std::optional<HpetState> hpet;            // after the entry
  EntryAccesses entry;
  // Each is true when the PEI core holds that PPI after dispatch. `installed` alone decides
  // whether the sample exchange runs.
  bool installed = false, ready_ppi = false;
  // The platform module's calls once the service was installed, and what they did on the wire.
  std::vector<MeCall> calls;
  // These three stay null unless the service was installed. firmware_status and exchange also need
  // the platform module to locate the PPI.
  std::optional<FirmwareStatus> firmware_status;
  std::optional<Exchange> exchange;
  std::optional<HpetState> hpet_after_exchange;
  std::string version_ppi;
  template <class V, class Self>
  static void Fields(V &v, Self &s) {
    v("dispatched", s.dispatched, {.doc = "MeInterfacePei was dispatched"});
    v("version_dispatched", s.version_dispatched, {.doc = "MeVersionPei was dispatched"});
    v("handshake", s.handshake, {.doc = "the HECI handshake after the entry"});
    v("hpet", s.hpet, {.doc = "the HPET after MeInterfacePei's entry; null without an HPET"});
    v("entry", s.entry, {.doc = "what MeInterfacePei's entry touched"});
    v("installed", s.installed, {.doc = "ME_HOST_INTERFACE_PPI was installed"});
    v("ready_ppi", s.ready_ppi, {.doc = "ME_INTERFACE_READY_PPI was installed"});
    // Derived at write time, so it always matches the other fields.
    v("reason", Derived{[&s] { return WhyNotInstalled(s); }},
      {.doc = "why nothing was installed, told from what the entry read; null when installed"});
    v("calls", s.calls, {.doc = "the platform module's calls through the installed PPI"});
    v("firmware_status", s.firmware_status, {.doc = "the firmware status read through the PPI"});
    v("exchange", s.exchange, {.doc = "one sample message exchange through SendAndReceive"});
    v("hpet_after_exchange", s.hpet_after_exchange, {.doc = "the HPET during the exchange"});
    v("version_ppi", s.version_ppi, {.doc = "the ME version PPI installed, or why none"});
  }
};

// ---- Observing the boot --------------------------------------------------------------------------

std::optional<HpetState> HpetStateOf(sim::HpetDevice *hpet, sim::ChipsetDevice *chipset, uint64_t ticks) {
  // Both devices are needed: "halted" comes from the HPET and "decode_restored" from the chipset.
  if (!hpet || !chipset) return std::nullopt;
  return HpetState{ticks, !hpet->Running(), chipset->hpet_decode == chipset->config.hpet_decode};
}

// Copies the devices' per-boot logs into the record. Run calls it before the sample exchange and
// before ClearDeviceLogs, so it sees only what the entry did.
EntryAccesses EntryAccessesOf(sim::Machine &machine, sim::HeciDevice *heci, sim::HpetDevice *hpet,
                              sim::ChipsetDevice *chipset) {
  EntryAccesses e;
  if (heci) {
    // Kept in the order the device logged them; WhyNotInstalled relies on the last BAR0 read.
    for (const auto &a : heci->config_accesses) e.config.push_back({a.write, a.offset, a.width, a.value, a.hidden});
    e.me_csr_reads = heci->me_csr_reads;
    e.me_csr_ready_reads = heci->me_csr_ready_reads;
    e.host_csr_writes = heci->host_csr_writes;
  }
  // Without a HECI function the read reaches nothing, and the bus records it.
  const std::string unanswered = "mmio read " + sim::Hex(hw::kHeciConfigBase + kBar0, 8);
  // A prefix match (rfind at position 0) on the unmapped events that the trace recorded, against
  // "mmio read " and the 8-digit hex address of the BAR0 register.
  for (const auto &event : machine.trace.OfKind("unmapped")) {
    if (event.detail.rfind(unanswered, 0) == 0) e.bar0_unanswered = true;
  }
  if (chipset) {
    // Later matching reads overwrite earlier ones, so the last value read is kept.
    for (const auto &read : chipset->descriptor_reads) {
      if (read.section == hw::kFlashDescriptorPchStraps && read.dword == hw::PchSoftStrap10::kDwordIndex) {
        e.soft_strap_10 = read.value;
      }
    }
  }
  if (hpet) {
    e.hpet_ticks = hpet->TicksRun();
    e.hpet_runs = hpet->runs.size();
  }
  return e;
}

// The logs above belong to one boot: they are read once, then forgotten.
void ClearDeviceLogs(sim::HeciDevice *heci, sim::HpetDevice *hpet, sim::ChipsetDevice *chipset) {
  if (heci) heci->ClearLogs();
  if (hpet) hpet->ClearLogs();
  if (chipset) chipset->ClearLogs();
}

// The machine's "sample_request", or the default one when the machine has no "me" section.
sim::MeSampleRequest SampleRequestOf(const BootContext &ctx) {
  // Either a missing description or a missing section falls back to MeSampleRequestField's
  // defaults.
  const MeSection *me = ctx.description ? ctx.description->parts.Find<MeSection>() : nullptr;
  const MeSampleRequestField sample = me ? me->sample_request : MeSampleRequestField{};
  sim::MeSampleRequest request;
  request.host_address = sample.host_address;
  request.me_address = sample.me_address;
  request.body = sample.body;
  return request;
}

// The platform module's calls, and what the exchange did on the wire.
void TellCalls(const sim::MeExchangeRecord &c, std::optional<size_t> sent, std::optional<size_t> received,
               MeInterfaceRecord &r) {
  // When the module never located the PPI, no call is recorded and firmware_status and exchange
  // stay null.
  if (!c.located) return;
  // The calls are listed in order: GetFirmwareStatus, DeviceControl, then SendAndReceive only if
  // it was called.
  r.calls.push_back({"ME_HOST_INTERFACE_PPI.GetFirmwareStatus", c.firmware_status.status, std::nullopt,
                     c.firmware_status.value});
  r.calls.push_back({"ME_PLATFORM_OPS.DeviceControl", c.device_control.status, c.device_control.code,
                     c.device_control.data});
  if (c.exchange.called) {
    r.calls.push_back({"ME_HOST_INTERFACE_PPI.SendAndReceive", c.exchange.status, std::nullopt, c.exchange.length});
  }
  r.firmware_status = FirmwareStatus{c.firmware_status.status, c.firmware_status.value, c.device_control.status};
  const auto &x = c.exchange;
  // Created even when nothing was sent, so the report still shows the request and "sent": false.
  Exchange &e = r.exchange.emplace();
  e.request = {"signature", x.request.host_address, x.request.me_address, x.request.body};
  e.sent = x.called;
  if (!x.called) return;  // the sample body is longer than a reply buffer holds
  e.status = x.status;
  e.fragments_sent = sent;
  e.fragments_received = received;
  // An error status leaves `reply` null, whatever the record's reply fields hold.
  if (!EFI_ERROR(x.status)) {
    e.reply = ExchangeReply{x.prefix.HostAddress, x.prefix.MeAddress, x.length, x.reply_body};
  }
}

// Checks for the v7 PPI first, so when both are installed the answer is v7. With neither, the
// answer explains itself from the first byte of the "MEMajorVersion" variable.
std::string VersionPpiOf(BootContext &ctx, bool dispatched) {
  const EFI_GUID v7 = ME_MAJOR_VERSION_7_PPI_GUID, v8 = ME_MAJOR_VERSION_8_PPI_GUID;
  if (!dispatched) return "none (MeVersionPei was not dispatched)";
  if (ctx.pei->HasPpi(v7)) return "ME_MAJOR_VERSION_7_PPI";
  if (ctx.pei->HasPpi(v8)) return "ME_MAJOR_VERSION_8_PPI";
  const EFI_GUID var_guid = ME_VERSION_VARIABLE_GUID;
  const sim::Variable *v = ctx.machine.variables.Find(ME_VERSION_VARIABLE_NAME, var_guid);
  // For example, a variable whose first byte is 9 yields "none ("MEMajorVersion" holds 9, neither
  // 7 nor 8)". A missing or empty variable reads "nothing".
  return "none (\"MEMajorVersion\" holds " +
         (v && !v->data.empty() ? std::to_string(v->data[0]) : std::string("nothing")) + ", neither 7 nor 8)";
}

// ---- Telling the record ----------------------------------------------------------------------------

// HPET ticks as time, at the simulated HPET's period.
std::string Seconds(uint64_t ticks) {
  // Ticks times the period in femtoseconds, divided by 1e15, gives seconds, printed to two
  // decimals.
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f s", static_cast<double>(ticks) * sim::HpetDevice::kPeriodFs / 1e15);
  return buf;
}

// Why nothing was installed, told from what the entry read, in the order it read it. The entry's
// last access says where it stopped.
std::optional<std::string> WhyNotInstalled(const MeInterfaceRecord &r) {
  // Once the service is installed there is no reason, so the "reason" field is null.
  if (r.installed) return std::nullopt;
  if (!r.dispatched) return "MeInterfacePei was not dispatched on this machine";
  const EntryAccesses &e = r.entry;
  const ConfigAccess *bar0 = nullptr;
  // Keeps the last BAR0 read, which is where an entry that stopped early last looked.
  for (const auto &a : e.config) {
    if (!a.write && a.offset == kBar0) bar0 = &a;
  }
  // Any soft strap read, ME_CSR_HA poll or HPET start shows the entry got past BAR0.
  const bool went_further = e.soft_strap_10.has_value() || e.me_csr_reads > 0 || e.hpet_runs > 0;
  if (!went_further) {
    std::string what;
    // The HECI device logged no BAR0 read, but the bus recorded the read as unmapped.
    if (bar0 == nullptr && e.bar0_unanswered) {
      what = "there is no HECI function: nothing answered the entry's read of BAR0 at " +
             sim::Hex(hw::kHeciConfigBase + kBar0, 8) + " (read as all ones)";
    } else if (bar0 != nullptr && bar0->hidden) {
      what = "the HECI function is hidden (FD2 bit " + std::to_string(hw::FunctionDisable2::MeInterface1DisableShift) +
             " set): the entry read BAR0 as " + sim::Hex(bar0->value, 8);
    } else if (bar0 != nullptr) {
      what = "the HECI function has no BAR0: the entry read it as " + sim::Hex(bar0->value, 8);
    } else {
      return "MeInterfacePei touched no ME register and installed nothing";
    }
    return what + "; the entry went no further (no soft strap, HPET or HECI register touched)";
  }
  // The entry read the strap and then touched neither the HPET nor ME_CSR_HA.
  if (e.soft_strap_10 && e.me_csr_reads == 0 && e.hpet_runs == 0) {
    const auto strap = hw::PchSoftStrap10::FromValue(*e.soft_strap_10);
    return "the flash descriptor's PCH soft strap 10 read " + sim::Hex(*e.soft_strap_10, 8) +
           (strap.MeDisable() ? " (bit " + std::to_string(hw::PchSoftStrap10::MeDisableShift) + " set: ME disabled)"
                              : std::string()) +
           ", and the entry went no further: the HPET never ran and no HECI register was touched";
  }
  // Polled but never saw ready. For example, 3 polls while 500 ticks ran gives "read ME_CSR_HA 3
  // times while the HPET ran 500 ticks (about …)".
  if (e.me_csr_reads > 0 && e.me_csr_ready_reads == 0) {
    return "the ME never set ME_RDY_HRA: the entry read ME_CSR_HA " + std::to_string(e.me_csr_reads) +
           " times while the HPET ran " + std::to_string(e.hpet_ticks) + " ticks (about " + Seconds(e.hpet_ticks) +
           "), never with ME_RDY_HRA set, and stopped " +
           (e.host_csr_writes.empty() ? std::string("without writing H_CSR")
                                      : "after writing H_CSR " + std::to_string(e.host_csr_writes.size()) + " times");
  }
  // Every earlier case failed: the ME looked ready at least once, yet no PPI appeared.
  return "the entry saw ME_RDY_HRA in " + std::to_string(e.me_csr_ready_reads) + " of " +
         std::to_string(e.me_csr_reads) + " ME_CSR_HA reads and wrote H_CSR " +
         std::to_string(e.host_csr_writes.size()) + " times, yet installed nothing";
}

// ---- The text report ------------------------------------------------------------------------------

Paint YesNo(bool good, const char *yes, const char *no) {
  // The good word in the good tone, the bad word in the error tone.
  return good ? Paint(Tone::kGood, yes) : Paint(Tone::kError, no);
}

void Print(const MeInterfaceRecord &r, std::ostream &os) {
  if (!r.dispatched && !r.version_dispatched) {
    os << "neither MeInterfacePei nor MeVersionPei was dispatched\n";
    return;
  }
  // The handshake is null only when the machine has no HECI device.
  if (r.handshake) {
    const HandshakeState &h = *r.handshake;
    os << "handshake: host ready " << (h.host_ready ? "yes" : "no") << ", ME ready " << (h.me_ready ? "yes" : "no")
       << " (H_CSR " << sim::Hex(h.h_csr, 8) << ", ME_CSR_HA " << sim::Hex(h.me_csr_ha, 8) << ")\n";
  } else {
    os << "handshake: no HECI function on this machine\n";
  }
  if (r.hpet) {
    os << "HPET: " << r.hpet->ticks_used << " ticks used by the entry, "
       << YesNo(r.hpet->halted, "halted", "STILL RUNNING") << ", decode register "
       << YesNo(r.hpet->decode_restored, "restored", "NOT RESTORED") << "\n";
  }
  if (!r.installed) {
    os << Paint(Tone::kWarning, "ME_HOST_INTERFACE_PPI and ME_INTERFACE_READY_PPI: not installed") << "\n";
    // WhyNotInstalled returns a value whenever installed is false, so the empty fallback is never
    // printed.
    os << "  why: " << WhyNotInstalled(r).value_or("") << "\n";
  } else {
    os << "ME_HOST_INTERFACE_PPI installed, ME_INTERFACE_READY_PPI " << YesNo(r.ready_ppi, "installed", "missing")
       << "\n";
  }
  if (r.firmware_status) {
    const FirmwareStatus &f = *r.firmware_status;
    os << "firmware status (HFS): " << sim::Hex(f.hfs, 8) << " (" << StatusName(f.status)
       << "; DeviceControl code 1: " << StatusName(f.device_control) << ")\n";
  }
  if (r.exchange) {
    const Exchange &e = *r.exchange;
    // status is set whenever sent is true, so the 0 fallback is never shown.
    os << "sample exchange through SendAndReceive: "
       << (e.sent ? StatusName(e.status.value_or(0))
                  : std::string("not sent: the sample body is longer than a reply buffer holds"))
       << "\n";
    os << "  request: host address " << e.request.host_address << " -> ME address " << e.request.me_address
       << ", body " << HexBytes(e.request.body) << "\n";
    // Null when nothing was sent or the machine has no HECI device, so this line is then left out.
    if (e.fragments_sent) {
      os << "  on the wire: " << *e.fragments_sent << " fragment(s) sent, " << e.fragments_received.value_or(0)
         << " received\n";
    }
    if (e.reply) {
      os << "  reply:   ME address " << e.reply->me_address << " -> host address " << e.reply->host_address << ", "
         << e.reply->length << " bytes: "
         << HexBytes(e.reply->body.data(), std::min<size_t>(e.reply->body.size(), 64)) << "\n";
    }
  }
  if (r.hpet_after_exchange) {
    os << "  HPET after the exchange: " << YesNo(r.hpet_after_exchange->halted, "halted", "STILL RUNNING")
       << ", decode " << YesNo(r.hpet_after_exchange->decode_restored, "restored", "NOT RESTORED") << "\n";
  }
  os << "ME version PPI: " << r.version_ppi << "\n";
}

// The order matters: read the entry's state and logs, check the PPIs, run the sample exchange only
// if the service is installed, find the version PPI, then clear the device logs.
void Run(BootContext &ctx, MeInterfaceRecord &r) {
  // Without a PEI core, the record stays at its defaults and the logs are not cleared.
  if (!ctx.pei) return;
  auto *heci = ctx.machine.Find<sim::HeciDevice>();
  auto *hpet = ctx.machine.Find<sim::HpetDevice>();
  auto *chipset = ctx.machine.Find<sim::ChipsetDevice>();
  r.dispatched = PeiModuleLoaded(ctx, "MeInterfacePei");
  r.version_dispatched = PeiModuleLoaded(ctx, "MeVersionPei");
  // Neither module ran, so only the logs are cleared and the record stays empty.
  if (!r.dispatched && !r.version_dispatched) {
    ClearDeviceLogs(heci, hpet, chipset);
    return;
  }

  // What the entry left behind and what it touched, before the platform calls anything.
  if (heci) r.handshake = HandshakeState{heci->host_ready(), heci->me_ready(), heci->HostCsr(), heci->MeCsr()};
  r.entry = EntryAccessesOf(ctx.machine, heci, hpet, chipset);
  // Reports the ticks the entry used, taken from the entry's log snapshot.
  r.hpet = HpetStateOf(hpet, chipset, r.entry.hpet_ticks);
  const EFI_GUID service = ME_HOST_INTERFACE_PPI_GUID, ready = ME_INTERFACE_READY_PPI_GUID;
  r.installed = ctx.pei->HasPpi(service);
  r.ready_ppi = ctx.pei->HasPpi(ready);

  if (r.installed) {
    // A platform module outside this system uses the service.
    const size_t sent_before = heci ? heci->host_fragments.size() : 0;
    const size_t replies_before = heci ? heci->reply_fragments.size() : 0;
    const uint64_t ticks_before = hpet ? hpet->TicksRun() : 0;
    // The exchange uses the machine's "sample_request", or the default when there is none.
    const sim::MeExchangeRecord calls = sim::RunMeSampleExchange(*ctx.pei, SampleRequestOf(ctx));
    std::optional<size_t> sent, received;
    if (heci) {
      sent = heci->host_fragments.size() - sent_before;
      received = heci->reply_fragments.size() - replies_before;
    }
    TellCalls(calls, sent, received, r);
    // With no HPET, HpetStateOf returns null, so the 0 passed here goes unused.
    r.hpet_after_exchange = HpetStateOf(hpet, chipset, hpet ? hpet->TicksRun() - ticks_before : 0);
  }
  r.version_ppi = VersionPpiOf(ctx, r.version_dispatched);
  // Done last, after every log has been read, so the logs cover this boot only.
  ClearDeviceLogs(heci, hpet, chipset);
}

}  // namespace

// Registers the stage as "ME host interface" at kStageMe, with Run filling the record and Print
// telling it.
Stage MeInterfaceStage() { return TypedStage<MeInterfaceRecord>("ME host interface", kStageMe, Run, Print); }

}  // namespace wsim
