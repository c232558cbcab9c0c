// The DXE phase: the DXE and Framework SMM foundations come up after PEI, the DXE foundation's
// dispatcher loads the drivers from the firmware volume and starts them, and at the end of the boot
// the console screen is shown as the user would see it. Each stage fills a typed record from what
// the foundations recorded (handles, dispatch, SMRAM copies, screen, pool ledger); the report part
// is that record as JSON, and the text is rendered from the JSON.
//
// Machine description keys (all optional), under "dxe":
//   "modules":   DXE and SMM drivers to load and start, in order (default: kDefaultDxeModules)
//   "console":   {"columns": 80, "rows": 25, "con_in": true, "con_out": true}
//   "keys":      what the simulated user types: a string (one key stroke per character, "\r" is
//                Enter) or an array of such strings and {"scan": n, "char": n} key strokes
//   "idle_key":  "enter" (default) or "none": what the user presses when a driver waits for a key
//                and "keys" is used up; with "none" such a wait fails instead
//   "smm":       {"cpus": 4, "smram_base": "0x7F000000", "smram_size": "0x200000"}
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

namespace wsim {

namespace {

// DXE and SMM deliverables dispatched on every boot unless the machine lists its own.
const std::vector<std::string> kDefaultDxeModules = {"KeyboardLayoutDxe", "VideoInventoryDxe", "SmmCallDispatcher",
                                                      "PrebootAuthLauncher"};

// ---- The records ----------------------------------------------------------------------------------

struct ProtocolRecord {
  EFI_GUID guid;
  std::string device_path;  // the path as text, for a device-path protocol
};
using HandleRecord = std::vector<ProtocolRecord>;  // the protocols on one handle, in install order

struct DriverRecord {
  std::string module;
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

std::vector<DriverRecord> ObserveDispatch(sim::DxeBoot &dxe, const sim::SmmBoot &smm) {
  std::vector<DriverRecord> out;
  for (const sim::DxeBoot::DispatchedDriver &d : dxe.Dispatched()) {
    DriverRecord r{d.name, d.load_status, d.entry_status, d.reset, {}, {}};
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

std::string ProtocolName(const EFI_GUID &guid) {
  static const std::vector<std::pair<EFI_GUID, const char *>> names = {
      {EFI_DEVICE_PATH_PROTOCOL_GUID, "DevicePath"},
      {EFI_LOADED_IMAGE_PROTOCOL_GUID, "LoadedImage"},
      {EFI_SIMPLE_TEXT_INPUT_PROTOCOL_GUID, "SimpleTextIn"},
      {EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL_GUID, "SimpleTextOut"},
      {EFI_HII_DATABASE_PROTOCOL_GUID, "HiiDatabase"},
      {EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, "SimpleFileSystem"},
      {EFI_PCI_IO_PROTOCOL_GUID, "PciIo"},
      {EFI_SMM_BASE_PROTOCOL_GUID, "SmmBase"},
      {EFI_SMM_SW_DISPATCH_PROTOCOL_GUID, "SmmSwDispatch"},
      {EFI_SMM_ACCESS_PROTOCOL_GUID, "SmmAccess"},
      {EFI_SMM_RUNTIME_SERVICES_TABLE_GUID, "SmmRuntimeServicesTable"},
      {SMI_TRIGGER_RECORD_GUID, "SmiTriggerRecord"},
  };
  for (const auto &[g, name] : names) {
    if (GuidEqual(&g, &guid)) return name;
  }
  return sim::GuidText(&guid);
}

json ToJson(const HandleRecord &handle) {
  json protocols = json::array();
  for (const ProtocolRecord &p : handle) {
    protocols.push_back(p.device_path.empty() ? ProtocolName(p.guid) : ProtocolName(p.guid) + " " + p.device_path);
  }
  return protocols;
}

json ToJson(const DriverRecord &r) {
  json m = {{"module", r.module}};
  if (EFI_ERROR(r.load_status)) {
    m["error"] = "not loaded: " + StatusName(r.load_status);
    return m;
  }
  if (r.entry_status) m["status"] = StatusName(*r.entry_status);
  if (r.reset) m["reset"] = true;
  for (const HandleRecord &h : r.new_handles) m["new_handles"].push_back(ToJson(h));
  if (r.smram_copy) m["smram_copy"] = StatusName(*r.smram_copy);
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
  out["smm"] = {
      {"smram_base", sim::Hex(r.smm.smram_base, 8)}, {"smram_size", sim::Hex(r.smm.smram_size)}, {"cpus", r.smm.cpus}};
  for (const EFI_GUID &g : r.smm.configuration_table) out["smm"]["configuration_table"].push_back(ProtocolName(g));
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
  const std::string idle = dxe_config.value("idle_key", "enter");
  if (idle == "none") {
    options.idle_key.reset();
  } else if (idle != "enter") {
    throw std::runtime_error("dxe.idle_key: \"enter\" or \"none\", not \"" + idle + "\"");
  }
  return options;
}

sim::SmmOptions SmmOptionsFrom(const json &dxe_config) {
  const json smm_config = dxe_config.value("smm", json::object());
  sim::SmmOptions options;
  options.cpus = static_cast<unsigned>(Number(smm_config, "cpus", options.cpus));
  options.smram_base = Number(smm_config, "smram_base", options.smram_base);
  options.smram_size = Number(smm_config, "smram_size", options.smram_size);
  return options;
}

// ---- Text -----------------------------------------------------------------------------------------

void PrintFoundation(const json &r, std::ostream &os) {
  os << "boot services up; handles:\n";
  for (const auto &h : r.value("handles", json::array())) {
    os << "  ";
    for (size_t i = 0; i < h.size(); i++) os << (i ? ", " : "") << h[i].get<std::string>();
    os << "\n";
  }
  const json &c = r["console"];
  os << "console: output " << (c["con_out"].get<bool>() ? "present" : "absent") << " (" << c["columns"].get<unsigned>()
     << "x" << c["rows"].get<unsigned>() << "), input " << (c["con_in"].get<bool>() ? "present" : "absent") << ", "
     << c["keys_scripted"].get<size_t>() << " key strokes scripted\n";
  const json &s = r["smm"];
  os << "SMM: SMRAM " << s["smram_base"].get<std::string>() << " size " << s["smram_size"].get<std::string>() << ", "
     << s["cpus"].get<unsigned>() << " processors; SMM configuration table:";
  for (const auto &e : s.value("configuration_table", json::array())) os << " " << e.get<std::string>();
  os << "\n";
  if (r["modules"].empty()) os << "no DXE drivers dispatched\n";
  for (const auto &m : r["modules"]) {
    os << "  " << m["module"].get<std::string>() << ": ";
    if (m.contains("error")) {
      os << m["error"].get<std::string>() << "\n";
      continue;
    }
    if (m.contains("status")) os << "entry returned " << m["status"].get<std::string>();
    if (m.value("reset", false)) os << "its entry point reset the machine";
    if (m.contains("smram_copy")) os << "; its SMRAM copy returned " << m["smram_copy"].get<std::string>();
    os << "\n";
    for (const auto &h : m.value("new_handles", json::array())) {
      os << "    new handle:";
      for (const auto &p : h) os << " " << p.get<std::string>();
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
  for (const auto &e : r["pool_errors"]) os << "POOL ERROR: " << e.get<std::string>() << "\n";
}

}  // namespace

void InstallUcalService(BootContext &ctx);  // stage_smm_calls.cpp

namespace {

// With "--images firmware" the drivers run from their x64 images in this process: loads and stores
// in the PCI configuration window trap to the bus, and the operating system's call buffer page is
// placed at its own address (SMRAM and the save states the images reach only through the pointers
// the SMM foundation hands them). Lives for the boot, as a stand-in does.
void StartNativeHardware(BootContext &ctx) {
  std::string error;
  std::shared_ptr<sim::NativeHardware> native = sim::NativeHardware::Create(ctx.machine.bus, &error);
  if (!native || !native->TrapWindow(hw::kPciExpressBase, hw::kPciExpressSize, &error)) {
    throw std::runtime_error("--images firmware: " + error);
  }
  if (ctx.platform != nullptr) {
    const uint64_t page = ctx.platform->ucal.buffer & ~uint64_t{0xFFF};
    if (ctx.machine.bus.PhysToPtr(page, 0x2000) != nullptr && !native->PlaceMemory(page, 0x2000, &error)) {
      throw std::runtime_error("--images firmware: " + error);
    }
  }
  ctx.stand_ins.push_back(native);
}

}  // namespace

Stage DxeFoundationStage() {
  return {"DXE foundation",
          [](BootContext &ctx, json &out) {
            const json dxe_config = ctx.config.value("dxe", json::object());
            sim::DxeOptions options = DxeOptionsFrom(dxe_config);
            options.firmware_images = ctx.config.value("images", "host") == "firmware";
            const sim::SmmOptions smm_options = SmmOptionsFrom(dxe_config);
            const auto keys = KeyScript(dxe_config.value("keys", json()));
            const auto modules = dxe_config.value("modules", kDefaultDxeModules);

            ctx.dxe = std::make_unique<sim::DxeBoot>(ctx.machine, options);
            ctx.smm = std::make_unique<sim::SmmBoot>(*ctx.dxe, smm_options);
            InstallUcalService(ctx);  // an SMM driver of the platform, there before ours start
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

            // The board firmware's PCI handles and protocols are there before the drivers start.
            sim::PciTopology *topology = ctx.machine.Find<sim::PciTopology>();
            if (ctx.platform && ctx.platform->board_firmware && topology) {
              auto board = std::make_shared<sim::BoardFirmware>(*ctx.dxe, *topology, *ctx.platform->board_firmware);
              ctx.board = board.get();
              ctx.stand_ins.push_back(board);
            }

            // The platform's services and boot devices around the preboot launcher are there
            // before any driver starts: the launcher's entry point looks for PLATFORM_ACTION_PROTOCOL.
            if (ctx.platform != nullptr) {
              auto preboot = std::make_shared<sim::PrebootPlatform>(*ctx.dxe, ctx.platform->preboot);
              ctx.preboot = preboot.get();
              ctx.stand_ins.push_back(preboot);
            }

            if (options.firmware_images) StartNativeHardware(ctx);
            try {
              ctx.dxe->Dispatch(modules);
            } catch (const sim::MachineReset &) {
              // The boot ends here; the report keeps what the drivers did up to the reset.
              record.modules = ObserveDispatch(*ctx.dxe, *ctx.smm);
              out = ToJson(record);
              throw;
            }
            record.modules = ObserveDispatch(*ctx.dxe, *ctx.smm);
            out = ToJson(record);
          },
          PrintFoundation};
}

Stage DxeConsoleStage() {
  return {"Console at end of boot",
          [](BootContext &ctx, json &out) {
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
          PrintConsole};
}

}  // namespace wsim
