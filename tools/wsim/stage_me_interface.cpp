// Report of the ME host interface: whether MeInterfacePei came up (and if not, what on the machine
// stopped it), the handshake it left behind, the ME firmware status, one message exchange through
// the installed PPI made the way any other PEI module would make it, and which ME version PPI
// MeVersionPei installed.
#include <cstring>

#include "hw/chipset.h"
#include "hw/heci.h"
#include "ppi/me_interface.h"
#include "ppi/me_version.h"
#include "sim/devices/chipset.h"
#include "sim/devices/heci.h"
#include "sim/devices/hpet.h"
#include "wsim/boot.h"
#include "wsim/machine_config.h"

namespace wsim {

namespace {

json Exchange(BootContext &ctx, ME_HOST_INTERFACE_PPI *ppi, sim::HeciDevice *heci) {
  const json sample = ctx.config.value("me", json::object()).value("sample_request", json::object());
  const uint32_t host_address = static_cast<uint32_t>(ParseNumber(sample.value("host_address", json(0))));
  const uint32_t me_address = static_cast<uint32_t>(ParseNumber(sample.value("me_address", json(7))));
  const std::vector<uint8_t> body = ParseHex(sample.value("body", std::string("FF 02 00 00")));
  json out = {{"request",
               {{"form", "signature"}, {"host_address", host_address}, {"me_address", me_address},
                {"body", HexBytes(body.data(), body.size())}}}};
  if (body.size() > ME_MAX_MESSAGE_LENGTH) {
    out["status"] = "not sent: the sample body is longer than a reply buffer holds";
    return out;
  }

  // The caller's buffer: the 16-byte prefix and room for the longest reply the interface returns.
  std::vector<uint8_t> buffer(sizeof(HECI_MESSAGE_PREFIX) + ME_MAX_MESSAGE_LENGTH, 0);
  HECI_MESSAGE_PREFIX prefix = {HECI_MESSAGE_SIGNATURE, host_address, me_address, static_cast<UINT32>(body.size())};
  std::memcpy(buffer.data(), &prefix, sizeof prefix);
  std::memcpy(buffer.data() + sizeof prefix, body.data(), body.size());
  const size_t sent_before = heci ? heci->host_fragments.size() : 0;
  const size_t replies_before = heci ? heci->reply_fragments.size() : 0;
  UINT32 length = 0;
  EFI_STATUS status = ppi->SendAndReceive(ppi, buffer.data(), &length);
  out["status"] = StatusName(status);
  if (heci) {
    out["fragments_sent"] = heci->host_fragments.size() - sent_before;
    out["fragments_received"] = heci->reply_fragments.size() - replies_before;
  }
  if (!EFI_ERROR(status)) {
    std::memcpy(&prefix, buffer.data(), sizeof prefix);
    out["reply"] = {{"host_address", prefix.HostAddress},
                    {"me_address", prefix.MeAddress},
                    {"length", length},
                    {"body", HexBytes(buffer.data() + sizeof prefix, std::min<size_t>(length, 64))}};
  }
  return out;
}

// Why the interface did not come up, from what the machine shows (in the order the module looks).
std::string WhyNotInstalled(BootContext &ctx, bool dispatched) {
  if (!dispatched) return "MeInterfacePei was not dispatched on this machine";
  sim::Bus &bus = ctx.machine.bus;
  auto *heci = ctx.machine.Find<sim::HeciDevice>();
  auto *chipset = ctx.machine.Find<sim::ChipsetDevice>();
  const uint64_t bar0 = hw::kHeciConfigBase + hw::HeciBar0::Get().Offset();
  const uint32_t id = bus.MmioRead(hw::kHeciConfigBase + hw::PciVendorDeviceId::Get().Offset(), 4);
  const uint32_t bar = hw::HeciBar0::FromValue(bus.MmioRead(bar0, 4)).Base();
  if (bar == 0 || bar == hw::HeciBar0::FromValue(hw::kPciAbsentDword).Base()) {
    std::string why = id == hw::kPciAbsentDword ? (heci ? "the HECI function is hidden (FD2 bit 1)" : "there is no HECI function")
                                        : "the HECI function has no BAR0";
    return why + ": BAR0 reads " + sim::Hex(bus.MmioRead(bar0, 4), 8) +
           ", so initialisation failed with EFI_OUT_OF_RESOURCES";
  }
  if (chipset && hw::PchSoftStrap10::FromValue(chipset->Descriptor(hw::kFlashDescriptorPchStraps,
                                                                     hw::PchSoftStrap10::kDwordIndex))
                     .MeDisable()) {
    return "the flash descriptor's PCH soft strap 10 has bit 7 set (ME disabled): initialisation stopped at "
           "once with EFI_TIMEOUT, before the handshake";
  }
  if (heci && !heci->me_ready()) {
    return "the ME never set ME_RDY_HRA: the readiness handshake gave up after one timeout unit (" +
           std::to_string(ME_TIMEOUT_UNIT) + " HPET ticks, about 1.07 s) with EFI_TIMEOUT";
  }
  return "initialisation failed";
}

}  // namespace

Stage MeInterfaceStage() {
  return {"ME host interface",
          [](BootContext &ctx, json &out) {
            if (!ctx.pei) return;
            auto *heci = ctx.machine.Find<sim::HeciDevice>();
            auto *hpet = ctx.machine.Find<sim::HpetDevice>();
            auto *chipset = ctx.machine.Find<sim::ChipsetDevice>();
            const bool dispatched = ctx.images.count("MeInterfacePei") != 0;
            const bool version_dispatched = ctx.images.count("MeVersionPei") != 0;
            if (!dispatched && !version_dispatched) return;

            // What the entry left behind, before this stage touches anything.
            if (heci) {
              out["handshake"] = {{"host_ready", heci->host_ready()},
                                  {"me_ready", heci->me_ready()},
                                  {"h_csr", sim::Hex(heci->HostCsr(), 8)},
                                  {"me_csr_ha", sim::Hex(heci->MeCsr(), 8)}};
            }
            if (hpet && chipset) {
              out["hpet"] = {{"ticks_used", hpet->counter - hpet->power_on_counter},
                             {"halted", !hpet->Running()},
                             {"decode_restored", chipset->hpet_decode == chipset->config.hpet_decode}};
            }

            EFI_GUID service_guid = ME_HOST_INTERFACE_PPI_GUID;
            EFI_GUID ready_guid = ME_INTERFACE_READY_PPI_GUID;
            VOID *found = nullptr;
            const EFI_PEI_SERVICES **services = ctx.pei->Services();
            const bool installed = !EFI_ERROR((*services)->LocatePpi(services, &service_guid, 0, nullptr, &found));
            out["installed"] = installed;
            out["ready_ppi"] = ctx.pei->HasPpi(ready_guid);
            if (!installed) {
              out["reason"] = WhyNotInstalled(ctx, dispatched);
            } else {
              auto *ppi = static_cast<ME_HOST_INTERFACE_PPI *>(found);
              UINT32 value = 0;
              EFI_STATUS status = ppi->GetFirmwareStatus(&value);
              out["firmware_status"] = {{"status", StatusName(status)}, {"hfs", sim::Hex(value, 8)}};
              UINT32 control = 0;
              status = ppi->Platform->DeviceControl(ppi->Platform, ME_REQUEST_FIRMWARE_STATUS, &control);
              out["firmware_status"]["device_control"] = StatusName(status);
              out["exchange"] = Exchange(ctx, ppi, heci);
              if (hpet && chipset) {
                out["hpet_after_exchange"] = {{"halted", !hpet->Running()},
                                              {"decode_restored", chipset->hpet_decode == chipset->config.hpet_decode}};
              }
            }

            EFI_GUID v7 = ME_MAJOR_VERSION_7_PPI_GUID;
            EFI_GUID v8 = ME_MAJOR_VERSION_8_PPI_GUID;
            if (!version_dispatched) {
              out["version_ppi"] = "none (MeVersionPei was not dispatched)";
            } else if (ctx.pei->HasPpi(v7)) {
              out["version_ppi"] = "ME_MAJOR_VERSION_7_PPI";
            } else if (ctx.pei->HasPpi(v8)) {
              out["version_ppi"] = "ME_MAJOR_VERSION_8_PPI";
            } else {
              EFI_GUID var_guid = ME_VERSION_VARIABLE_GUID;
              const sim::Variable *v = ctx.machine.variables.Find(ME_VERSION_VARIABLE_NAME, var_guid);
              out["version_ppi"] = "none (\"MEMajorVersion\" holds " +
                                   (v && !v->data.empty() ? std::to_string(v->data[0]) : std::string("nothing")) +
                                   ", neither 7 nor 8)";
            }
          },
          [](const json &r, std::ostream &os) {
            if (r.contains("handshake")) {
              const json &h = r["handshake"];
              os << "handshake: host ready " << (h["host_ready"].get<bool>() ? "yes" : "no") << ", ME ready "
                 << (h["me_ready"].get<bool>() ? "yes" : "no") << " (H_CSR " << h["h_csr"].get<std::string>()
                 << ", ME_CSR_HA " << h["me_csr_ha"].get<std::string>() << ")\n";
            } else {
              os << "handshake: no HECI function on this machine\n";
            }
            if (r.contains("hpet")) {
              os << "HPET: " << r["hpet"]["ticks_used"].get<uint64_t>() << " ticks used by the entry, "
                 << (r["hpet"]["halted"].get<bool>() ? "halted" : "STILL RUNNING") << ", decode register "
                 << (r["hpet"]["decode_restored"].get<bool>() ? "restored" : "NOT RESTORED") << "\n";
            }
            if (!r.value("installed", false)) {
              os << "ME_HOST_INTERFACE_PPI and ME_INTERFACE_READY_PPI: not installed\n";
              os << "  why: " << r.value("reason", std::string("unknown")) << "\n";
            } else {
              os << "ME_HOST_INTERFACE_PPI installed, ME_INTERFACE_READY_PPI "
                 << (r["ready_ppi"].get<bool>() ? "installed" : "missing") << "\n";
              const json &f = r["firmware_status"];
              os << "firmware status (HFS): " << f["hfs"].get<std::string>() << " ("
                 << f["status"].get<std::string>() << "; DeviceControl code 1: "
                 << f["device_control"].get<std::string>() << ")\n";
              const json &e = r["exchange"];
              os << "sample exchange through SendAndReceive: " << e["status"].get<std::string>() << "\n";
              os << "  request: host address " << e["request"]["host_address"].get<uint32_t>() << " -> ME address "
                 << e["request"]["me_address"].get<uint32_t>() << ", body " << e["request"]["body"].get<std::string>()
                 << "\n";
              if (e.contains("fragments_sent")) {
                os << "  on the wire: " << e["fragments_sent"].get<size_t>() << " fragment(s) sent, "
                   << e["fragments_received"].get<size_t>() << " received\n";
              }
              if (e.contains("reply")) {
                os << "  reply:   ME address " << e["reply"]["me_address"].get<uint32_t>() << " -> host address "
                   << e["reply"]["host_address"].get<uint32_t>() << ", " << e["reply"]["length"].get<uint32_t>()
                   << " bytes: " << e["reply"]["body"].get<std::string>() << "\n";
              }
              if (r.contains("hpet_after_exchange")) {
                os << "  HPET after the exchange: "
                   << (r["hpet_after_exchange"]["halted"].get<bool>() ? "halted" : "STILL RUNNING") << ", decode "
                   << (r["hpet_after_exchange"]["decode_restored"].get<bool>() ? "restored" : "NOT RESTORED") << "\n";
              }
            }
            os << "ME version PPI: " << r["version_ppi"].get<std::string>() << "\n";
          }};
}

}  // namespace wsim
