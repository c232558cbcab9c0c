// The DXE phase: the DXE and Framework SMM foundations come up after PEI, the DXE foundation's
// dispatcher loads the drivers from the firmware volume and starts them, and at the end of the boot
// the console screen is shown as the user would see it. Each stage fills a typed record from what
// the foundations recorded (handles, dispatch, SMRAM copies, screen, pool ledger); the report part
// is that record as JSON, and the text is rendered from the JSON.
//
// Machine description keys (all optional), under "dxe":
//   "modules":   DXE and SMM drivers to load and start, in order (default: each subsystem's, in registry order)
//   "console":   {"columns": 80, "rows": 25, "con_in": true, "con_out": true}
//   "keys":      what the simulated user types: a string (one key stroke per character, "\r" is
//                Enter) or an array of such strings and {"scan": n, "char": n} key strokes
//   "global_variables": "any" (default) or "documented": whether SetVariable refuses variables of
//                the EFI_GLOBAL_VARIABLE namespace that UEFI 2.10, 3.3 does not define, as OVMF does
//   "idle_key":  "enter" (default) or "none": what the user presses when a driver waits for a key
//                and "keys" is used up; with "none" such a wait fails instead
//   "smm":       {"cpus": 4, "smram_base": "0x7F000000", "smram_size": "0x200000"} and the readings of
//                the SMM services ("access", "base", "protocol_lookup", "sw_dispatch")
// The top-level key "images" ("host" or "firmware", set by wsim --images) chooses what the drivers
// run from: their host images, or their x64 UEFI images run natively.
#include <algorithm>
#include <optional>
#include <stdexcept>

#include "efi/protocols.h"
#include "efi/smm.h"
#include "hw/pci.h"
#include "sim/core/native_hardware.h"
#include "sim/foundation/dxe/dxe_foundation.h"
#include "sim/foundation/smm/smm_foundation.h"
#include "wsim/boot.h"
#include "wsim/machine_config.h"
#include "wsim/machine_config_parts.h"
#include "wsim/subsystem.h"

namespace wsim {

namespace {

// ---- The records ----------------------------------------------------------------------------------

struct ProtocolRecord {
  EFI_GUID guid;
  std::string device_path;  // the path as text, for a device-path protocol
};
using HandleRecord = std::vector<ProtocolRecord>;  // the protocols on one handle, in install order

struct DriverRecord {
  std::string module;
  std::optional<CallRecord> entry;         // the start, watched as one call: what it read and changed
  EFI_STATUS load_status = EFI_SUCCESS;    // an error: the driver was never started
  std::optional<EFI_STATUS> entry_status;  // unset when the entry point reset the machine
  bool reset = false;
  std::vector<HandleRecord> new_handles;  // handles that appeared while it ran
  std::optional<EFI_STATUS> smram_copy;   // the entry status of its copy registered into SMRAM
};

struct DxeFoundationRecord {
  std::vector<HandleRecord> handles;  // what the foundations offer before any driver runs
  struct {
    bool con_out, con_in;
    unsigned columns, rows;
    size_t keys_scripted;
  } console{};
  struct {
    uint64_t smram_base, smram_size;
    unsigned cpus;
    std::vector<EFI_GUID> configuration_table;
  } smm{};
  std::vector<DriverRecord> modules;  // in dispatch order
};

struct ConsoleRecord {
  unsigned columns = 0;
  std::vector<std::string> screen;  // trailing blanks and empty last lines dropped
  size_t keys_read = 0;
  unsigned key_waits = 0;
  size_t pool_buffers = 0, pool_bytes = 0;  // boot-services pool still allocated
  std::vector<std::string> pool_errors;
};

// ---- Filling them from what the foundations recorded ----------------------------------------------

HandleRecord ObserveHandle(sim::DxeBoot &dxe, EFI_HANDLE handle) {
  static const EFI_GUID kDevicePath = EFI_DEVICE_PATH_PROTOCOL_GUID;
  HandleRecord protocols;
  for (const EFI_GUID &g : dxe.ProtocolsOn(handle)) {
    ProtocolRecord p{g, {}};
    if (GuidEqual(&g, &kDevicePath)) {
      p.device_path = sim::DevicePathText(static_cast<EFI_DEVICE_PATH_PROTOCOL *>(dxe.HandleInterface(handle, g)));
    }
    protocols.push_back(std::move(p));
  }
  return protocols;
}

// `entries` holds each loaded driver's start, in dispatch order.
std::vector<DriverRecord> ObserveDispatch(sim::DxeBoot &dxe, const sim::SmmBoot &smm,
                                          const std::vector<CallRecord> &entries) {
  std::vector<DriverRecord> out;
  size_t entry = 0;
  for (const sim::DxeBoot::DispatchedDriver &d : dxe.Dispatched()) {
    DriverRecord r{d.name, std::nullopt, d.load_status, d.entry_status, d.reset, {}, {}};
    if (!EFI_ERROR(d.load_status) && entry < entries.size()) r.entry = entries[entry++];
    for (EFI_HANDLE h : d.new_handles) r.new_handles.push_back(ObserveHandle(dxe, h));
    for (const sim::SmmBoot::SmmImage &copy : smm.Images()) {
      if (std::find(d.images_loaded.begin(), d.images_loaded.end(), copy.handle) != d.images_loaded.end()) {
        r.smram_copy = copy.entry_status;
      }
    }
    out.push_back(std::move(r));
  }
  return out;
}

// ---- As JSON --------------------------------------------------------------------------------------

// A protocol on a handle, by its name in include/ (or a configuration table's, which the SMM
// foundation also publishes), with its device path as text.
json ToJson(const ProtocolRecord &p) {
  std::string name = GuidName(p.guid, GuidKind::kProtocol);
  if (name.empty()) name = GuidName(p.guid, GuidKind::kTable);
  return {{"name", name.empty() ? json(nullptr) : json(name)},
          {"guid", sim::GuidText(&p.guid)},
          {"device_path", p.device_path.empty() ? json(nullptr) : json(p.device_path)}};
}

json ToJson(const HandleRecord &handle) {
  json protocols = json::array();
  for (const ProtocolRecord &p : handle) protocols.push_back(ToJson(p));
  return protocols;
}

json ToJson(const DriverRecord &r) {
  const bool loaded = !EFI_ERROR(r.load_status);
  json m = {{"module", r.module},
            {"loaded", loaded},
            {"load_error", loaded ? json(nullptr) : json(StatusName(r.load_status))},
            {"status", r.entry_status ? json(StatusName(*r.entry_status)) : json(nullptr)},
            {"reset", r.reset},
            {"new_handles", json::array()},
            {"smram_copy", r.smram_copy ? json(StatusName(*r.smram_copy)) : json(nullptr)},
            {"entry", OrNull(r.entry)}};
  for (const HandleRecord &h : r.new_handles) m["new_handles"].push_back(ToJson(h));
  return m;
}

json ToJson(const DxeFoundationRecord &r) {
  json out;
  out["handles"] = json::array();
  for (const HandleRecord &h : r.handles) out["handles"].push_back(ToJson(h));
  out["console"] = {{"con_out", r.console.con_out},
                    {"con_in", r.console.con_in},
                    {"columns", r.console.columns},
                    {"rows", r.console.rows},
                    {"keys_scripted", r.console.keys_scripted}};
  out["smm"] = {{"smram_base", r.smm.smram_base},
                {"smram_size", r.smm.smram_size},
                {"cpus", r.smm.cpus},
                {"configuration_table", json::array()}};
  for (const EFI_GUID &g : r.smm.configuration_table) {
    out["smm"]["configuration_table"].push_back(GuidNameOrText(g, GuidKind::kTable));
  }
  out["modules"] = json::array();
  for (const DriverRecord &m : r.modules) out["modules"].push_back(ToJson(m));
  return out;
}

json ToJson(const ConsoleRecord &r) {
  return {{"columns", r.columns},
          {"screen", r.screen},
          {"keys_read", r.keys_read},
          {"key_waits", r.key_waits},
          {"pool_outstanding", {{"buffers", r.pool_buffers}, {"bytes", r.pool_bytes}}},
          {"pool_errors", r.pool_errors}};
}

// ---- The machine description's DXE settings -------------------------------------------------------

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

sim::DxeOptions DxeOptionsFrom(const json &dxe_config) {
  const json console = dxe_config.value("console", json::object());
  sim::DxeOptions options;
  options.columns = static_cast<unsigned>(Number(console, "columns", 80));
  options.rows = static_cast<unsigned>(Number(console, "rows", 25));
  options.con_in = console.value("con_in", true);
  options.con_out = console.value("con_out", true);
  if (options.columns == 0 || options.rows == 0) throw std::runtime_error("dxe.console: empty screen");
  options.documented_global_variables_only = dxe_config.value("global_variables", "any") == "documented";
  options.readings = DxeReadingsFrom(dxe_config);
  const std::string idle = dxe_config.value("idle_key", "enter");
  if (idle == "none") {
    options.idle_key.reset();
  } else if (idle != "enter") {
    throw std::runtime_error("dxe.idle_key: \"enter\" or \"none\", not \"" + idle + "\"");
  }
  return options;
}

// Read as the machine file was checked (machine_config_smm.cpp), so this cannot refuse it.
sim::SmmOptions SmmOptionsFrom(const json &dxe_config) {
  const auto smm = dxe_config.find("smm");
  return smm == dxe_config.end() ? sim::SmmOptions{} : ReadSmmOptions(MachineReader(*smm, "dxe.smm"));
}

// ---- Text -----------------------------------------------------------------------------------------

std::string ProtocolText(const json &p) {
  std::string text = p["name"].is_null() ? p["guid"].get<std::string>() : p["name"].get<std::string>();
  if (!p["device_path"].is_null()) text += " " + p["device_path"].get<std::string>();
  return text;
}

void PrintFoundation(const json &r, std::ostream &os) {
  os << "boot services up; handles:\n";
  for (const auto &h : r["handles"]) {
    os << "  ";
    for (size_t i = 0; i < h.size(); i++) os << (i ? ", " : "") << ProtocolText(h[i]);
    os << "\n";
  }
  const json &c = r["console"];
  os << "console: output " << (c["con_out"].get<bool>() ? "present" : "absent") << " (" << c["columns"].get<unsigned>()
     << "x" << c["rows"].get<unsigned>() << "), input " << (c["con_in"].get<bool>() ? "present" : "absent") << ", "
     << c["keys_scripted"].get<size_t>() << " key strokes scripted\n";
  const json &s = r["smm"];
  os << "SMM: SMRAM " << sim::Hex(s["smram_base"].get<uint64_t>(), 8) << " size "
     << sim::Hex(s["smram_size"].get<uint64_t>()) << ", " << s["cpus"].get<unsigned>()
     << " processors; SMM configuration table:";
  for (const auto &e : s["configuration_table"]) os << " " << e.get<std::string>();
  os << "\n";
  if (r["modules"].empty()) os << Paint(Tone::kWarning, "no DXE drivers dispatched") << "\n";
  for (const auto &m : r["modules"]) {
    os << "  " << m["module"].get<std::string>() << ": ";
    if (!m["loaded"].get<bool>()) {
      os << Paint(Tone::kError, "not loaded: " + m["load_error"].get<std::string>()) << "\n";
      continue;
    }
    if (m["status"].is_string()) {
      const std::string text = "entry returned " + m["status"].get<std::string>();
      os << (m["status"] == "EFI_SUCCESS" ? Paint(Tone::kGood, text) : Paint(Tone::kError, text));
    }
    if (m["reset"].get<bool>()) os << Paint(Tone::kWarning, "its entry point reset the machine");
    if (m["smram_copy"].is_string()) os << "; its SMRAM copy returned " << m["smram_copy"].get<std::string>();
    os << "\n";
    if (m["entry"].is_object()) {
      const json &e = m["entry"]["effects"];
      PrintReads(e, os, "    ");
      for (const auto &w : e["variables_written"]) os << "    wrote variable " << w.get<std::string>() << "\n";
    }
    for (const auto &h : m["new_handles"]) {
      os << "    new handle:";
      for (const auto &p : h) os << " " << ProtocolText(p);
      os << "\n";
    }
  }
}

void PrintConsole(const json &r, std::ostream &os) {
  const auto screen = r.value("screen", json::array());
  const std::string frame = "+" + std::string(r.value("columns", 80u), '-') + "+\n";
  if (screen.empty()) {
    os << "(the screen is blank)\n";
  } else {
    os << frame;
    for (const auto &line : screen) os << "|" << line.get<std::string>() << "\n";
    os << frame;
  }
  os << r["key_waits"].get<unsigned>() << " key waits, " << r["keys_read"].get<size_t>() << " keys read\n";
  os << "boot-services pool still allocated: " << r["pool_outstanding"]["buffers"].get<size_t>() << " buffers, "
     << r["pool_outstanding"]["bytes"].get<size_t>() << " bytes\n";
  for (const auto &e : r["pool_errors"]) os << Paint(Tone::kError, "POOL ERROR: " + e.get<std::string>()) << "\n";
}

}  // namespace

namespace {

// With "--images firmware" the drivers run from their x64 images in this process: loads and stores
// in the PCI configuration window trap to the bus (SMRAM and the save states the images reach only
// through the pointers the SMM foundation hands them; a subsystem places other memory they reach
// through ctx.native in its dxe_setup). Lives for the boot, as a stand-in does.
void StartNativeHardware(BootContext &ctx) {
  std::string error;
  std::shared_ptr<sim::NativeHardware> native = sim::NativeHardware::Create(ctx.machine.bus, &error);
  if (!native || !native->TrapWindow(hw::kPciExpressBase, hw::kPciExpressSize, &error)) {
    throw std::runtime_error("--images firmware: " + error);
  }
  ctx.native = native.get();
  ctx.stand_ins.push_back(native);
}

}  // namespace

Stage DxeFoundationStage() {
  return JsonStage("DXE foundation",
          [](BootContext &ctx, json &out) {
            const json dxe_config = ctx.config.value("dxe", json::object());
            sim::DxeOptions options = DxeOptionsFrom(dxe_config);
            options.firmware_images = ctx.config.value("images", "host") == "firmware";
            const sim::SmmOptions smm_options = SmmOptionsFrom(dxe_config);
            const auto keys = KeyScript(dxe_config.value("keys", json()));
            const auto modules = dxe_config.value("modules", DefaultDxeModules());

            ctx.dxe = std::make_unique<sim::DxeBoot>(ctx.machine, options);
            ctx.smm = std::make_unique<sim::SmmBoot>(*ctx.dxe, smm_options);
            // The platform's SMM drivers, there before ours start.
            for (const Subsystem &subsystem : Subsystems()) {
              if (subsystem.smm_setup) subsystem.smm_setup(ctx);
            }
            for (const EFI_INPUT_KEY &k : keys) ctx.dxe->QueueKey(k);

            DxeFoundationRecord record;
            for (EFI_HANDLE h : ctx.dxe->Handles()) record.handles.push_back(ObserveHandle(*ctx.dxe, h));
            record.console = {options.con_out, options.con_in, options.columns, options.rows, keys.size()};
            record.smm.smram_base = ctx.smm->SmramBase();
            record.smm.smram_size = ctx.smm->SmramSize();
            record.smm.cpus = ctx.smm->Cpus();
            const EFI_SMM_SYSTEM_TABLE *smst = ctx.smm->Smst();
            for (UINTN i = 0; i < smst->NumberOfTableEntries; i++) {
              record.smm.configuration_table.push_back(smst->SmmConfigurationTable[i].VendorGuid);
            }

            if (options.firmware_images) StartNativeHardware(ctx);
            // The platform's services each driver meets are there before the drivers start.
            for (const Subsystem &subsystem : Subsystems()) {
              if (subsystem.dxe_setup) subsystem.dxe_setup(ctx);
            }

            // One driver at a time, as the dispatcher takes them, each start watched as one call.
            std::vector<CallRecord> entries;
            CallRecorder recorder(ctx, entries);
            for (const std::string &name : modules) {
              sim::ModuleCall call{
                  "DXE foundation", name + " entry point", "ImageHandle, SystemTable", false, EFI_SUCCESS, {}};
              recorder.Before(call);
              try {
                ctx.dxe->Dispatch(std::vector<std::string>{name});
              } catch (const sim::MachineReset &reset) {
                // The boot ends here; the report keeps what the drivers did up to the reset.
                call.reset = reset.value;
                recorder.After(call);
                record.modules = ObserveDispatch(*ctx.dxe, *ctx.smm, entries);
                out = ToJson(record);
                throw;
              }
              const sim::DxeBoot::DispatchedDriver &d = ctx.dxe->Dispatched().back();
              if (EFI_ERROR(d.load_status)) continue;
              call.returned = d.entry_status.has_value();
              call.status = d.entry_status.value_or(EFI_SUCCESS);
              recorder.After(call);
            }
            record.modules = ObserveDispatch(*ctx.dxe, *ctx.smm, entries);
            out = ToJson(record);
          },
          PrintFoundation, [] { return ToJson(DxeFoundationRecord{}); });
}

Stage DxeConsoleStage() {
  return JsonStage("Console at end of boot",
          [](BootContext &ctx, json &out) {
            out = ToJson(ConsoleRecord{});
            if (!ctx.dxe || !ctx.dxe->SystemTable()->ConOut) return;
            ConsoleRecord record;
            record.columns = ctx.dxe->Columns();
            record.screen = ctx.dxe->ScreenLines();
            record.keys_read = ctx.dxe->KeysRead().size();
            record.key_waits = ctx.dxe->KeyWaits();
            for (const auto &b : ctx.dxe->OutstandingPool()) {
              record.pool_buffers++;
              record.pool_bytes += b.size;
            }
            record.pool_errors = ctx.dxe->PoolErrors();
            out = ToJson(record);
          },
          PrintConsole, [] { return ToJson(ConsoleRecord{}); });
}

}  // namespace wsim
