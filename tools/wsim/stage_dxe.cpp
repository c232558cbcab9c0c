// The DXE phase: the DXE and Framework SMM foundations come up after PEI, the DXE drivers are
// loaded from the firmware volume and started, and at the end of the boot the console screen is
// shown as the user would see it.
//
// Machine description keys (all optional), under "dxe":
//   "modules":   DXE and SMM drivers to load and start, in order (default: kDefaultDxeModules)
//   "console":   {"columns": 80, "rows": 25, "con_in": true, "con_out": true}
//   "keys":      what the simulated user types: a string (one key stroke per character, "\r" is
//                Enter) or an array of such strings and {"scan": n, "char": n} key strokes
//   "idle_key":  "enter" (default) or "none": what the user presses when a driver waits for a key
//                and "keys" is used up; with "none" such a wait fails instead
//   "smm":       {"cpus": 4, "smram_base": "0x7F000000", "smram_size": "0x200000"}
#include <algorithm>
#include <map>
#include <stdexcept>

#include "efi/protocols.h"
#include "sim/foundation/dxe/dxe_foundation.h"
#include "sim/foundation/smm/smm_foundation.h"
#include "wsim/boot.h"
#include "wsim/machine_config.h"

namespace wsim {

namespace {

// DXE and SMM deliverables dispatched on every boot unless the machine lists its own.
const std::vector<std::string> kDefaultDxeModules = {"KeyboardLayoutDxe"};

std::string ProtocolName(const EFI_GUID &guid) {
  static const std::map<std::string, std::string> names = {
      {"09576E91-6D3F-11D2-8E39-00A0C969723B", "DevicePath"},
      {"5B1B31A1-9562-11D2-8E3F-00A0C969723B", "LoadedImage"},
      {"387477C1-69C7-11D2-8E39-00A0C969723B", "SimpleTextIn"},
      {"387477C2-69C7-11D2-8E39-00A0C969723B", "SimpleTextOut"},
      {"EF9FC172-A1B2-4693-B327-6D32FC416042", "HiiDatabase"},
      {"964E5B22-6459-11D2-8E39-00A0C969723B", "SimpleFileSystem"},
      {"4CF5B200-68B8-4CA5-9EEC-B23E3F50029A", "PciIo"},
      {"1390954D-DA95-4227-9328-7282C217DAA8", "SmmBase"},
      {"E541B773-DD11-420C-B026-DF993653F8BF", "SmmSwDispatch"},
      {"3792095A-E309-4C1E-AA01-85F5655A17F1", "SmmAccess"},
      {"395C33FE-287F-413E-A055-8088C0E1D43E", "SmmRuntimeServicesTable"},
      {"E4D535BB-5DEA-42F8-B5F8-D6B813FF6B46", "SmiTriggerRecord"},
  };
  std::string text = sim::GuidText(&guid);
  auto it = names.find(text);
  return it == names.end() ? text : it->second;
}

uint64_t Number(const json &object, const char *key, uint64_t fallback) {
  return object.contains(key) ? ParseNumber(object[key]) : fallback;
}

// The key script of the machine description, in typing order.
std::vector<EFI_INPUT_KEY> KeyScript(const json &keys) {
  std::vector<EFI_INPUT_KEY> out;
  auto text = [&](const std::string &s) {
    for (unsigned char c : s) out.push_back({SCAN_NULL, static_cast<CHAR16>(c)});
  };
  if (keys.is_string()) {
    text(keys.get<std::string>());
  } else if (keys.is_array()) {
    for (const auto &k : keys) {
      if (k.is_string()) {
        text(k.get<std::string>());
      } else if (k.is_object()) {
        out.push_back({static_cast<UINT16>(Number(k, "scan", 0)), static_cast<CHAR16>(Number(k, "char", 0))});
      } else {
        throw std::runtime_error("dxe.keys: " + k.dump() + " is no key stroke");
      }
    }
  } else if (!keys.is_null()) {
    throw std::runtime_error("dxe.keys: a string or an array");
  }
  return out;
}

json HandleReport(sim::DxeBoot &dxe, EFI_HANDLE handle) {
  json protocols = json::array();
  for (const EFI_GUID &g : dxe.ProtocolsOn(handle)) {
    std::string name = ProtocolName(g);
    if (name == "DevicePath") {
      name += " " + sim::DevicePathText(static_cast<EFI_DEVICE_PATH_PROTOCOL *>(dxe.HandleInterface(handle, g)));
    }
    protocols.push_back(name);
  }
  return protocols;
}

}  // namespace

Stage DxeFoundationStage() {
  return {"DXE foundation",
          [](BootContext &ctx, json &out) {
            const json dxe_config = ctx.config.value("dxe", json::object());
            const json console = dxe_config.value("console", json::object());
            sim::DxeOptions options;
            options.columns = static_cast<unsigned>(Number(console, "columns", 80));
            options.rows = static_cast<unsigned>(Number(console, "rows", 25));
            options.con_in = console.value("con_in", true);
            options.con_out = console.value("con_out", true);
            if (options.columns == 0 || options.rows == 0) throw std::runtime_error("dxe.console: empty screen");
            const std::string idle = dxe_config.value("idle_key", "enter");
            if (idle == "none") {
              options.idle_key.reset();
            } else if (idle != "enter") {
              throw std::runtime_error("dxe.idle_key: \"enter\" or \"none\", not \"" + idle + "\"");
            }
            const json smm_config = dxe_config.value("smm", json::object());
            sim::SmmOptions smm_options;
            smm_options.cpus = static_cast<unsigned>(Number(smm_config, "cpus", smm_options.cpus));
            smm_options.smram_base = Number(smm_config, "smram_base", smm_options.smram_base);
            smm_options.smram_size = Number(smm_config, "smram_size", smm_options.smram_size);

            ctx.dxe = std::make_unique<sim::DxeBoot>(ctx.machine, options);
            ctx.smm = std::make_unique<sim::SmmBoot>(*ctx.dxe, smm_options);
            const auto keys = KeyScript(dxe_config.value("keys", json()));
            for (const EFI_INPUT_KEY &k : keys) ctx.dxe->QueueKey(k);

            // What the foundations offer before any driver runs.
            for (EFI_HANDLE h : ctx.dxe->Handles()) out["handles"].push_back(HandleReport(*ctx.dxe, h));
            out["console"] = {{"con_out", options.con_out},
                              {"con_in", options.con_in},
                              {"columns", options.columns},
                              {"rows", options.rows},
                              {"keys_scripted", keys.size()}};
            out["smm"] = {{"smram_base", sim::Hex(ctx.smm->SmramBase(), 8)},
                          {"smram_size", sim::Hex(ctx.smm->SmramSize())},
                          {"cpus", ctx.smm->Cpus()}};
            for (UINTN i = 0; i < ctx.smm->Smst()->NumberOfTableEntries; i++) {
              out["smm"]["configuration_table"].push_back(
                  ProtocolName(ctx.smm->Smst()->SmmConfigurationTable[i].VendorGuid));
            }

            // The drivers.
            const auto modules = dxe_config.value("modules", kDefaultDxeModules);
            out["modules"] = json::array();
            for (const auto &name : modules) {
              json m = {{"module", name}};
              const auto before = ctx.dxe->Handles();
              const size_t smm_before = ctx.smm->Images().size();
              EFI_HANDLE image = nullptr;
              EFI_STATUS status = ctx.dxe->LoadDriver(name, &image);
              if (EFI_ERROR(status)) {
                m["error"] = "not loaded: " + StatusName(status);
                out["modules"].push_back(m);
                continue;
              }
              status = ctx.dxe->StartImage(image);
              m["status"] = StatusName(status);
              for (EFI_HANDLE h : ctx.dxe->Handles()) {
                if (h == image || std::find(before.begin(), before.end(), h) != before.end()) continue;
                m["new_handles"].push_back(HandleReport(*ctx.dxe, h));
              }
              for (size_t i = smm_before; i < ctx.smm->Images().size(); i++) {
                m["smram_copy"] = StatusName(ctx.smm->Images()[i].entry_status);
              }
              out["modules"].push_back(m);
            }
          },
          [](const json &r, std::ostream &os) {
            os << "boot services up; handles:\n";
            for (const auto &h : r.value("handles", json::array())) {
              os << "  ";
              for (size_t i = 0; i < h.size(); i++) os << (i ? ", " : "") << h[i].get<std::string>();
              os << "\n";
            }
            const json &c = r["console"];
            os << "console: output " << (c["con_out"].get<bool>() ? "present" : "absent") << " ("
               << c["columns"].get<unsigned>() << "x" << c["rows"].get<unsigned>() << "), input "
               << (c["con_in"].get<bool>() ? "present" : "absent") << ", " << c["keys_scripted"].get<size_t>()
               << " key strokes scripted\n";
            const json &s = r["smm"];
            os << "SMM: SMRAM " << s["smram_base"].get<std::string>() << " size " << s["smram_size"].get<std::string>()
               << ", " << s["cpus"].get<unsigned>() << " processors; SMM configuration table:";
            for (const auto &e : s.value("configuration_table", json::array())) os << " " << e.get<std::string>();
            os << "\n";
            if (r["modules"].empty()) os << "no DXE drivers dispatched\n";
            for (const auto &m : r["modules"]) {
              os << "  " << m["module"].get<std::string>() << ": ";
              if (m.contains("error")) {
                os << m["error"].get<std::string>() << "\n";
                continue;
              }
              os << "entry returned " << m["status"].get<std::string>();
              if (m.contains("smram_copy")) os << "; its SMRAM copy returned " << m["smram_copy"].get<std::string>();
              os << "\n";
              for (const auto &h : m.value("new_handles", json::array())) {
                os << "    new handle:";
                for (const auto &p : h) os << " " << p.get<std::string>();
                os << "\n";
              }
            }
          }};
}

Stage DxeConsoleStage() {
  return {"Console at end of boot",
          [](BootContext &ctx, json &out) {
            if (!ctx.dxe || !ctx.dxe->SystemTable()->ConOut) return;
            out["screen"] = ctx.dxe->ScreenLines();
            out["keys_read"] = ctx.dxe->KeysRead().size();
            out["key_waits"] = ctx.dxe->KeyWaits();
            auto pool = ctx.dxe->OutstandingPool();
            size_t bytes = 0;
            for (const auto &b : pool) bytes += b.size;
            out["pool_outstanding"] = {{"buffers", pool.size()}, {"bytes", bytes}};
            out["pool_errors"] = ctx.dxe->PoolErrors();
          },
          [](const json &r, std::ostream &os) {
            const auto screen = r.value("screen", json::array());
            if (screen.empty()) {
              os << "(the screen is blank)\n";
            } else {
              os << "+" << std::string(80, '-') << "+\n";
              for (const auto &line : screen) os << "|" << line.get<std::string>() << "\n";
              os << "+" << std::string(80, '-') << "+\n";
            }
            os << r["key_waits"].get<unsigned>() << " key waits, " << r["keys_read"].get<size_t>() << " keys read\n";
            os << "boot-services pool still allocated: " << r["pool_outstanding"]["buffers"].get<size_t>()
               << " buffers, " << r["pool_outstanding"]["bytes"].get<size_t>() << " bytes\n";
            for (const auto &e : r["pool_errors"]) os << "POOL ERROR: " << e.get<std::string>() << "\n";
          }};
}

}  // namespace wsim
