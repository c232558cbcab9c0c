// The video part of the boot (sim/platform/callers/video_consumer): after the DXE drivers have started, the
// video driver outside this system calls PRIMARY_VGA_PROTOCOL's two members, one after the other.
// The record keeps each call with what it read and wrote, what it answered, each socket's routing
// registers before the calls and after each one (read from the device model), and what the boot
// left: "SysBuses" as slot ranges, the published inventory and "Setup" byte 336.
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

extern "C" {
#include <efivar/efivar.h>  // with efivar-dp.h: device paths in the UEFI text form
}

#include "guid/video_variables.h"
#include "hw/uncore.h"
#include "protocol/primary_vga.h"
#include "sim/devices/pci_topology.h"
#include "sim/devices/processor.h"
#include "sim/platform/callers/video_consumer.h"
#include "wsim/boot.h"

namespace wsim {

namespace {

// The GUIDs the variables below are looked up under: the inventory variables under the global
// GUID, plus "Setup" and "SysBuses".
const EFI_GUID kGlobalGuid = EFI_GLOBAL_VARIABLE_GUID;
const EFI_GUID kSetupGuid = SETUP_VARIABLE_GUID;
const EFI_GUID kSysBusesGuid = SYS_BUSES_VARIABLE_GUID;

// ---- The record -----------------------------------------------------------------------------------

struct UncoreRegisters {
  // Four uncore registers of one socket. presence is read 2 bytes wide, and the other three are
  // read 4 bytes wide.
  uint32_t presence = 0, socket_vga = 0, target22 = 0, target13 = 0;
};

// One socket as the topology describes it, where its uncore registers sit, and their values before
// the calls.
struct SocketRecord {
  size_t socket = 0;
  bool present = false;
  uint8_t first_bus = 0, last_bus = 0;
  sim::UncoreLocations at;
  UncoreRegisters before;
  std::vector<UncoreRegisters> after_call;  // after each call, in call order
};

// What the video driver got back from one call. controller and count apply to the handles call,
// and device_path to the device-path call. written false means the call's outputs were left
// unchanged.
struct AnswerRecord {
  bool written = false;
  std::string controller;  // the PCI function of the handle answered
  uint64_t count = 0;
  std::vector<uint8_t> device_path;
};

struct InventoryEntry {
  // One VgaDeviceInfo entry, copied verbatim, with the PCI function its handle maps to.
  VGA_DEVICE_INFO record{};
  std::string controller;
};

// The whole video stage. platform is true only when the machine has both a PCI topology and board
// firmware.
struct VideoInventoryRecord {
  bool platform = false, protocol_found = false;
  uint32_t processor_signature = 0;
  std::vector<CallRecord> calls;
  std::vector<AnswerRecord> answers;  // one per call
  // Present only when "SysBuses" exists. It is cut into whole 64-bit entries.
  std::optional<std::vector<uint64_t>> sys_buses;
  std::optional<uint64_t> vga_device_count;
  std::vector<InventoryEntry> inventory;
  // The byte at SETUP_VGA_COUNT_OFFSET in "Setup", before and after the calls. It is empty when
  // the variable is missing or too short.
  std::optional<uint8_t> setup336_before, setup336_after;
  std::vector<SocketRecord> sockets;
};

// bus:device.function in hex. For example, bus 0x80, device 5 and function 2 give "80:05.2".
std::string Location(const sim::PciLocation &at) {
  char text[16];
  std::snprintf(text, sizeof text, "%02X:%02X.%X", at.bus, at.device, at.function);
  return text;
}

// A device path in the UEFI text form, read no further than `size` bytes.
std::string PathText(const uint8_t *bytes, size_t size) {
  // Fewer bytes than an end node cannot form a path. Otherwise libefivar formats the path,
  // stopping at size, into 512 characters.
  if (size < END_DEVICE_PATH_LENGTH) return "(none)";
  char text[512];
  ssize_t n =
      efidp_format_device_path(text, sizeof text, reinterpret_cast<const_efidp>(bytes), static_cast<ssize_t>(size));
  return n < 0 ? "(not readable as a device path)" : std::string(text);
}

// The bytes of the path in a record's field up to and including its end node.
size_t FieldPathSize(const uint8_t *field) {
  size_t at = 0;
  while (at + END_DEVICE_PATH_LENGTH <= VGA_DEVICE_PATH_FIELD_SIZE) {
    const auto *node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(field + at);
    if (IsDevicePathEnd(node)) return at + END_DEVICE_PATH_LENGTH;
    const size_t length = DevicePathNodeLength(node);
    // A node shorter than an end node would never advance the walk, and one crossing the field's
    // end would be read out of bounds; either ends the walk with 0.
    if (length < END_DEVICE_PATH_LENGTH || at + length > VGA_DEVICE_PATH_FIELD_SIZE) break;
    at += length;
  }
  return 0;
}

// Reads each register at its own location in the socket's uncore. Both VGA target reads use the
// same register offset, at two different devices.
UncoreRegisters Inspect(const sim::PciTopology &t, const sim::UncoreLocations &at) {
  return {t.Inspect(at.presence, hw::UncorePresence::Get().Offset(), 2),
          t.Inspect(at.socket_vga, hw::UncoreSocketVga::Get().Offset(), 4),
          t.Inspect(at.vga_target_device22, hw::UncoreVgaTarget::Get().Offset(), 4),
          t.Inspect(at.vga_target_device13, hw::UncoreVgaTarget::Get().Offset(), 4)};
}

// The PCI function a handle belongs to, as the bus driver published it.
std::string ControllerOf(const BootContext &ctx, EFI_HANDLE handle) {
  const sim::PciTopology *topology = ctx.machine.Find<sim::PciTopology>();
  const auto *instance = ctx.board ? ctx.board->pci().InstanceOf(handle) : nullptr;
  if (instance == nullptr || topology == nullptr) return "a handle of no PCI function";
  for (const auto &f : topology->config().functions) {
    if (f.bus == instance->at.bus && f.device == instance->at.device && f.function == instance->at.function) {
      return Location(instance->at) + " " + f.name;
    }
  }
  return Location(instance->at);
}

// Points into the machine's variable store, or is null when the variable does not exist.
const std::vector<uint8_t> *VariableData(const sim::Machine &m, const std::u16string &name, const EFI_GUID &guid) {
  const sim::Variable *v = m.variables.Find(name, guid);
  return v ? &v->data : nullptr;
}

std::optional<uint8_t> Setup336(const sim::Machine &m) {
  const auto *setup = VariableData(m, u"Setup", kSetupGuid);
  if (setup == nullptr || setup->size() <= SETUP_VGA_COUNT_OFFSET) return std::nullopt;
  return (*setup)[SETUP_VGA_COUNT_OFFSET];
}

void Run(BootContext &ctx, VideoInventoryRecord &r) {
  // Without a DXE context nothing is recorded.
  if (!ctx.dxe) return;
  sim::PciTopology *topology = ctx.machine.Find<sim::PciTopology>();
  r.platform = topology != nullptr && ctx.board != nullptr;
  if (const auto *p = ctx.machine.Find<sim::Processor>()) r.processor_signature = p->signature();
  if (topology) {
    const auto &sockets = topology->config().sockets;
    for (size_t i = 0; i < sockets.size(); i++) {
      // Aggregate order: index, presence, bus range and uncore locations; before and after_call
      // are filled afterwards.
      SocketRecord s{i, sockets[i].present, sockets[i].first_bus, sockets[i].last_bus, sim::UncoreOf(sockets[i])};
      // Every socket's registers are read before either call, including sockets that are not
      // present.
      s.before = Inspect(*topology, s.at);
      r.sockets.push_back(s);
    }
  }
  r.setup336_before = Setup336(ctx.machine);

  // Kept in the context's stand_ins so it outlives Run; the hook below reads its latest answer
  // after each call.
  auto consumer = std::make_shared<sim::VideoConsumer>();
  ctx.stand_ins.push_back(consumer);
  CallRecorder recorder(ctx, r.calls);
  // Each time the hook runs, it appends one AnswerRecord and one register snapshot per socket.
  // That keeps answers and after_call aligned by index with calls, as to_json and PrintVideo
  // expect.
  recorder.after = [&](const sim::ModuleCall &call, CallRecord &) {
    const auto &a = consumer->answer();
    AnswerRecord answer;
    // The handles call reports a handle and a count; any other call is treated as the device-path
    // call.
    if (call.service == sim::VideoConsumer::kHandles) {
      answer.written = a.handle_written;
      if (a.handle_written) answer.controller = ControllerOf(ctx, a.handle);
      answer.count = a.count;
    } else {
      answer.written = a.path_written;
      answer.device_path = a.path_bytes;
    }
    r.answers.push_back(answer);
    // sockets is non-empty only when topology was found, so topology is never dereferenced when
    // null.
    for (auto &s : r.sockets) s.after_call.push_back(Inspect(*topology, s.at));
  };
  r.protocol_found = consumer->Run(*ctx.dxe, &recorder);

  if (const auto *data = VariableData(ctx.machine, u"SysBuses", kSysBusesGuid)) {
    // Only whole 64-bit entries are kept: for example, 20 bytes give 2 entries, and the last 4
    // bytes are dropped.
    std::vector<uint64_t> entries(data->size() / sizeof(uint64_t));
    std::memcpy(entries.data(), data->data(), entries.size() * sizeof(uint64_t));
    r.sys_buses = entries;
  }
  const auto *count = VariableData(ctx.machine, VGA_DEVICE_COUNT_VARIABLE_NAME, kGlobalGuid);
  const auto *info = VariableData(ctx.machine, VGA_DEVICE_INFO_VARIABLE_NAME, kGlobalGuid);
  // The count is used only when it is exactly 8 bytes; otherwise both the count and the inventory
  // stay empty.
  if (count && count->size() == sizeof(uint64_t)) {
    uint64_t n;
    std::memcpy(&n, count->data(), sizeof n);
    r.vga_device_count = n;
    // Bounded by both the count and the number of whole records "VgaDeviceInfo" holds. A count of
    // 3 with room for only 2 records gives 2 entries, and a missing "VgaDeviceInfo" gives none.
    for (uint64_t i = 0; info && i < n && (i + 1) * sizeof(VGA_DEVICE_INFO) <= info->size(); i++) {
      InventoryEntry e;
      std::memcpy(&e.record, info->data() + i * sizeof(VGA_DEVICE_INFO), sizeof(VGA_DEVICE_INFO));
      e.controller = ControllerOf(ctx, e.record.Handle);
      r.inventory.push_back(e);
    }
  }
  // Read after both calls, so the byte's value before and after can be compared.
  r.setup336_after = Setup336(ctx.machine);
}

// ---- JSON -----------------------------------------------------------------------------------------

json Registers(const UncoreRegisters &u) {
  // Keeps the raw values and adds the decoded fields: the "VGA elsewhere" bit as a bool, and the
  // target socket of each VGA target register.
  return {{"presence", u.presence},
          {"socket_vga", u.socket_vga},
          {"vga_elsewhere", hw::UncoreSocketVga::FromValue(u.socket_vga).VgaElsewhere() != 0},
          {"target_device22", u.target22},
          {"target_device22_socket", hw::UncoreVgaTarget::FromValue(u.target22).TargetSocket()},
          {"target_device13", u.target13},
          {"target_device13_socket", hw::UncoreVgaTarget::FromValue(u.target13).TargetSocket()}};
}

// Adds the PCI traffic and the answer to a call's JSON. Reads are only counted. Writes are decoded
// from their ECAM address: bus from bit 20 up, device from bits 15..19, function from bits 12..14,
// and offset from the low 12 bits.
json CallToJson(const CallRecord &call, const AnswerRecord *a) {
  json c = call;
  json writes = json::array();
  size_t pci_reads = 0;
  for (const auto &reg : call.effects.registers) {
    if (reg.device != "PCI") continue;
    if (!reg.write) {
      pci_reads++;
      continue;
    }
    uint64_t relative = reg.address - hw::kPciExpressBase;
    // Example: a relative address of 0x7F821C0 gives 7F:10.2 at offset 0x1C0. The uint8_t casts
    // keep only the low 8 bits of each part.
    sim::PciLocation at{static_cast<uint8_t>(relative >> 20), static_cast<uint8_t>((relative >> 15) & 0x1F),
                        static_cast<uint8_t>((relative >> 12) & 7)};
    writes.push_back({{"at", Location(at)}, {"offset", relative & 0xFFF}, {"width", reg.width}, {"value", reg.value}});
  }
  c["pci_reads"] = pci_reads;
  c["pci_writes"] = writes;
  // answered is false, and the answer fields stay null, when no answer was recorded for the call
  // or nothing was written.
  c["answered"] = a != nullptr && a->written;
  c["handle"] = nullptr;
  c["count"] = nullptr;
  c["device_path"] = nullptr;
  c["device_path_bytes"] = nullptr;
  if (a && a->written && call.call.service == sim::VideoConsumer::kHandles) {
    c["handle"] = a->controller;
    c["count"] = a->count;
  }
  if (a && a->written && call.call.service == sim::VideoConsumer::kDevicePath) {
    c["device_path"] = PathText(a->device_path.data(), a->device_path.size());
    c["device_path_bytes"] = HexBytes(a->device_path);
  }
  return c;
}

void to_json(json &j, const VideoInventoryRecord &r) {
  j = {{"platform", r.platform},
       {"processor_signature", r.processor_signature},
       {"protocol_found", r.protocol_found},
       {"calls", json::array()},
       {"sys_buses", OrNull(r.sys_buses)},
       {"vga_device_count", OrNull(r.vga_device_count)},
       {"inventory", json::array()},
       {"setup_byte_336", {{"before", OrNull(r.setup336_before)}, {"after", OrNull(r.setup336_after)}}},
       {"sockets", json::array()}};
  for (size_t i = 0; i < r.calls.size(); i++) {
    // Answers are matched to calls by index; a call without one is shown as unanswered.
    j["calls"].push_back(CallToJson(r.calls[i], i < r.answers.size() ? &r.answers[i] : nullptr));
  }
  for (const auto &e : r.inventory) {
    std::u16string vendor;
    // VendorName is taken up to its first NUL, or the whole array when there is none, then
    // converted to UTF-8.
    for (CHAR16 c : e.record.VendorName) {
      if (c == 0) break;
      vendor.push_back(c);
    }
    j["inventory"].push_back({{"slot", e.record.Slot},
                              {"bus", e.record.Bus},
                              {"vendor", sim::Utf8(vendor)},
                              {"primary", e.record.Primary != 0},
                              {"controller", e.controller},
                              {"device_path", PathText(e.record.DevicePath, FieldPathSize(e.record.DevicePath))}});
  }
  for (const auto &s : r.sockets) {
    json after = json::array();
    for (const auto &u : s.after_call) after.push_back(Registers(u));
    j["sockets"].push_back({{"socket", s.socket},
                            {"present", s.present},
                            {"first_bus", s.first_bus},
                            {"last_bus", s.last_bus},
                            {"presence_at", Location(s.at.presence)},
                            {"socket_vga_at", Location(s.at.socket_vga)},
                            {"target_device22_at", Location(s.at.vga_target_device22)},
                            {"target_device13_at", Location(s.at.vga_target_device13)},
                            {"before", Registers(s.before)},
                            {"after_call", after}});
  }
}

// ---- Text -------------------------------------------------------------------------------------------

std::string Member(const json &call) {
  // The text after the first '.'. With no '.', find returns npos, npos + 1 wraps to 0, and the
  // whole name is kept.
  const std::string service = call["service"].get<std::string>();
  return service.substr(service.find('.') + 1);
}

// Prints the stage from its JSON alone. When the protocol was not found, it stops before the
// calls, variables and sockets.
void PrintVideo(const json &r, std::ostream &os) {
  os << "processor signature " << sim::Hex(r["processor_signature"].get<uint32_t>(), 5) << "\n";
  if (!r["platform"].get<bool>()) os << "the machine describes no PCI devices and no board firmware\n";
  if (!r["protocol_found"].get<bool>()) {
    os << Paint(Tone::kWarning, "PRIMARY_VGA_PROTOCOL is not installed: the video driver asked nothing") << "\n";
    return;
  }
  for (const auto &c : r["calls"]) {
    os << "video driver -> " << Member(c) << ": ";
    if (!c["answered"].get<bool>()) {
      os << "no answer (outputs unchanged)\n";
    } else if (!c["handle"].is_null()) {
      os << "handle of " << c["handle"].get<std::string>() << ", count " << c["count"].get<uint64_t>() << "\n";
    } else {
      os << c["device_path"].get<std::string>() << "\n";
    }
    os << "  read " << c["effects"]["variables"].size() << " variables and " << c["pci_reads"].get<size_t>()
       << " PCI configuration registers\n";
    for (const auto &v : c["effects"]["variables"]) {
      os << "    variable \"" << v["name"].get<std::string>() << "\" (" << v["size_asked"].get<uint64_t>()
         << " bytes asked): " << v["status"].get<std::string>();
      // A size is printed only for these two statuses, where the size field carries a length the
      // call returned.
      if (v["status"] == "EFI_SUCCESS" || v["status"] == "EFI_BUFFER_TOO_SMALL") {
        os << ", " << v["size"].get<uint64_t>() << " bytes";
      }
      os << "\n";
    }
    for (const auto &v : c["effects"]["variables_written"]) {
      os << "  wrote variable " << v.get<std::string>() << "\n";
    }
    for (const auto &w : c["pci_writes"]) {
      char offset[8];
      std::snprintf(offset, sizeof offset, "+%03X", w["offset"].get<unsigned>());
      // The value is printed with two hex digits per byte of the write's width.
      os << "  wrote " << w["at"].get<std::string>() << offset << " <- "
         << sim::Hex(w["value"].get<uint64_t>(), 2 * w["width"].get<int>()) << "\n";
    }
  }
  if (!r["sys_buses"].is_null()) {
    const json &e = r["sys_buses"];
    os << "slot bus ranges (\"SysBuses\"):";
    // Each slot entry holds the first bus in bits 8 and up and the last bus in the low byte. Slots
    // are numbered from 1, so 0x0A0F as the first entry prints " 1:0A-0F".
    for (size_t i = 0; i < SYS_BUSES_SLOT_ENTRIES && i < e.size(); i++) {
      const uint64_t v = e[i].get<uint64_t>();
      char text[32];
      std::snprintf(text, sizeof text, " %zu:%02llX-%02llX", i + 1, static_cast<unsigned long long>(v >> 8),
                    static_cast<unsigned long long>(v & 0xFF));
      os << text;
    }
    os << "\n  onboard locations (bus << 8 | device << 3 | function):";
    // Entries past the slot entries are printed as raw 4-digit hex values.
    for (size_t i = SYS_BUSES_SLOT_ENTRIES; i < e.size(); i++) os << " " << sim::Hex(e[i].get<uint64_t>(), 4);
    os << "\n";
  }
  if (!r["vga_device_count"].is_null()) {
    os << "inventory (\"VgaDeviceCount\" " << r["vga_device_count"].get<uint64_t>() << ", \"VgaDeviceInfo\" order):\n";
    for (const auto &d : r["inventory"]) {
      char line[128];
      // Fixed-width columns; a line longer than 128 bytes is truncated by snprintf.
      std::snprintf(line, sizeof line, "  slot %u  bus %s  %-15s %-8s", d["slot"].get<unsigned>(),
                    sim::Hex(d["bus"].get<unsigned>(), 2).c_str(), d["vendor"].get<std::string>().c_str(),
                    d["primary"].get<bool>() ? "primary" : "");
      os << line << d["controller"].get<std::string>() << "\n      " << d["device_path"].get<std::string>() << "\n";
    }
  }
  {
    const json &s = r["setup_byte_336"];
    // Printed only when at least one side is known; a missing side shows as "-".
    if (!s["before"].is_null() || !s["after"].is_null()) {
      os << "\"Setup\" byte 336: " << (!s["before"].is_null() ? std::to_string(s["before"].get<int>()) : "-") << " -> "
         << (!s["after"].is_null() ? std::to_string(s["after"].get<int>()) : "-") << "\n";
    }
  }
  for (const auto &s : r["sockets"]) {
    os << "socket " << s["socket"].get<int>() << " (buses " << sim::Hex(s["first_bus"].get<unsigned>(), 2) << "-"
       << sim::Hex(s["last_bus"].get<unsigned>(), 2) << ")";
    // A socket that is not present gets only its header line, because its registers were never
    // meant to hold the socket's values.
    if (!s["present"].get<bool>()) {
      os << ": not present\n";
      continue;
    }
    const json &b = s["before"];
    os << ": uncore presence " << s["presence_at"].get<std::string>() << " reads "
       << sim::Hex(b["presence"].get<uint32_t>(), 4) << "\n";
    // Prints one register: its value before the calls, then its value after each call, each
    // followed by its decoded meaning.
    auto line = [&](const char *what, const std::string &at, const char *key, auto describe) {
      os << "  " << what << " " << at << ": " << sim::Hex(b[key].get<uint32_t>(), 8) << " before (" << describe(b)
         << ")";
      for (size_t i = 0; i < s["after_call"].size(); i++) {
        const json &a = s["after_call"][i];
        os << ", " << sim::Hex(a[key].get<uint32_t>(), 8) << " after call " << i + 1 << " (" << describe(a) << ")";
      }
      os << "\n";
    };
    line("socket VGA", s["socket_vga_at"].get<std::string>() + "+1C0", "socket_vga",
         [](const json &v) { return std::string(v["vga_elsewhere"].get<bool>() ? "bit 19 set" : "bit 19 clear"); });
    line("VGA target", s["target_device22_at"].get<std::string>() + "+0F0", "target_device22",
         [](const json &v) { return "socket " + std::to_string(v["target_device22_socket"].get<unsigned>()); });
    line("VGA target", s["target_device13_at"].get<std::string>() + "+0F0", "target_device13",
         [](const json &v) { return "socket " + std::to_string(v["target_device13_socket"].get<unsigned>()); });
  }
}

}  // namespace

Stage VideoInventoryStage() { return RecordedStage<VideoInventoryRecord>("Video inventory", Run, PrintVideo); }

}  // namespace wsim
