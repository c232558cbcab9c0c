// The video platform: the processor and the PCI hierarchy with each socket's uncore (devices), the
// board firmware's PCI handles and protocols that VideoInventoryDxe meets (a stand-in), and the
// stage "Video inventory" (sim/platform/callers/video_consumer): after the DXE drivers have
// started, the video driver outside this system calls PRIMARY_VGA_PROTOCOL's two members, one after
// the other. The record keeps each call with what it read and wrote, what it answered, each
// socket's routing registers before the calls and after each one (read from the device model), and
// what the boot left: "SysBuses" as slot ranges, the published inventory and "Setup" byte 336.
// Machine file: "video" (video_section.h).
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "guid/video_variables.h"
#include "hw/pci.h"
#include "hw/uncore.h"
#include "protocol/primary_vga.h"
#include "sim/devices/pci_topology.h"
#include "sim/devices/processor.h"
#include "sim/platform/callers/video_consumer.h"
#include "sim/platform/services/board_firmware.h"
#include "wsim/subsystem.h"
#include "wsim/subsystems/video/video_section.h"

// After the project's headers, whose UEFI definitions efivar's would otherwise redefine.
extern "C" {
#include <efivar/efivar.h>  // with efivar-dp.h: device paths in the UEFI text form
}

namespace wsim {

// ---- The machine-file section ----------------------------------------------------------------------

namespace {

// "BB:DD.F" in hexadecimal, as lspci writes a location.
sim::PciLocation Location(const MachineReader &r, const std::string &text) {
  // The %c after the three numbers catches trailing text, so only an exact "BB:DD.F" makes sscanf
  // answer 3. For example, "3A:05.0" gives bus 0x3A, device 5, function 0, while "00:20.0" fails
  // because device 0x20 is above 31.
  unsigned bus, device, function;
  char tail;
  if (std::sscanf(text.c_str(), "%x:%x.%x%c", &bus, &device, &function, &tail) != 3 || bus > 0xFF || device > 31 ||
      function > 7) {
    r.Fail("\"" + text + "\" is no PCI location (BB:DD.F, device 0-1F, function 0-7)");
  }
  return {static_cast<uint8_t>(bus), static_cast<uint8_t>(device), static_cast<uint8_t>(function)};
}

// "SS-EE": a bus range in hexadecimal.
std::pair<uint8_t, uint8_t> BusRange(const MachineReader &r, const std::string &text) {
  unsigned first, last;
  char tail;
  // Only the form and the 0-FF range are checked here, so "40-3F" parses; each caller decides
  // whether the first bus may exceed the last. For example, "10-1F" gives {0x10, 0x1F}, and "10-1F
  // x" fails because of the trailing text.
  if (std::sscanf(text.c_str(), "%x-%x%c", &first, &last, &tail) != 2 || first > 0xFF || last > 0xFF) {
    r.Fail("\"" + text + "\" is no bus range (SS-EE in hexadecimal)");
  }
  return {static_cast<uint8_t>(first), static_cast<uint8_t>(last)};
}

// A status a service answers in place of EFI_SUCCESS: success itself or a warning.
void CheckSuccess(const MachineReader &object, std::string_view key, uint64_t status) {
  // Only a key actually given in the machine file is checked. EFI_ERROR is true only for error
  // codes, so a warning status passes as a successful answer.
  if (object.Has(key) && EFI_ERROR(status)) {
    object.At(key).Fail("a successful call answers EFI_SUCCESS or a warning, not an error");
  }
}

}  // namespace

// Copies the read fields into the description the PCI model uses, and only then rejects a range
// such as "40-3F" whose first bus is above its last.
void VideoSocket::Check(const MachineReader &object, VideoSocket &s) {
  s.described.present = s.present;
  std::tie(s.described.first_bus, s.described.last_bus) = BusRange(object.At("buses"), s.buses);
  s.described.presence = s.uncore_presence;
  s.described.socket_vga = s.socket_vga;
  s.described.vga_target = s.vga_target;
  if (s.described.first_bus > s.described.last_bus) object.Fail("buses: the first bus is above the last");
}

void VideoFunction::Check(const MachineReader &object, VideoFunction &f) {
  sim::PciFunctionDescription &d = f.described;
  const sim::PciLocation at = Location(object.At("at"), f.at);
  d.bus = at.bus;
  d.device = at.device;
  d.function = at.function;
  // Without a "name", the function is named by its location text as written, e.g. "3A:05.0".
  d.name = f.name.value_or(f.at);
  if (f.id) {
    unsigned vendor, device;
    char tail;
    // As in Location, the trailing %c rejects extra text, so "8086:0412" parses and "8086:0412x"
    // does not.
    if (std::sscanf(f.id->c_str(), "%x:%x%c", &vendor, &device, &tail) != 2 || vendor > 0xFFFF || device > 0xFFFF) {
      object.At("id").Fail("\"" + *f.id + "\" is no PCI identifier (VVVV:DDDD)");
    }
    d.vendor_id = static_cast<uint16_t>(vendor);
    d.device_id = static_cast<uint16_t>(device);
  }
  // A bridge's class is fixed below, so a "class" given alongside it would have conflicting
  // meanings.
  if (f.klass && f.bridge) object.At("bridge").Fail("a function has a \"class\" or is a \"bridge\", not both");
  if (f.klass) {
    // Only the first two elements are required. A third element sets the programming interface,
    // and the separate "prog_if" field below overrides it because it is applied later.
    if (f.klass->size() < 2) object.At("class").Fail("expected base class, subclass [, programming interface]");
    d.base_class = (*f.klass)[0];
    d.sub_class = (*f.klass)[1];
    if (f.klass->size() == 3) d.prog_if = (*f.klass)[2];
  }
  if (f.bridge) {
    std::tie(d.secondary_bus, d.subordinate_bus) = BusRange(object.At("bridge"), *f.bridge);
    // The class is forced to 06/04 so that the model treats the function as a PCI-to-PCI bridge
    // with the secondary and subordinate buses just read.
    d.base_class = 0x06;  // PCI-to-PCI bridge (PCI Code and ID Assignment 1.11, 1.7)
    d.sub_class = 0x04;
  }
  if (f.prog_if) d.prog_if = *f.prog_if;
  d.revision = f.revision;
  if (f.device_path) d.device_path = *f.device_path;
  d.no_device_path = f.no_device_path;
  // A "hidden" function is still placed in the topology but is marked as not enumerated.
  d.enumerated = !f.hidden;
}

void VideoPciFailure::Check(const MachineReader &object, VideoPciFailure &f) {
  // The result is discarded here; this call only rejects a bad "at" at read time, and
  // VideoSection::Check parses it again when it builds the failure list.
  Location(object.At("at"), f.at);
  if (f.offset && f.member != sim::PciIoReadings::Failure::Member::kPciRead) {
    object.At("offset").Fail("only a \"pci_read\" failure has an offset");
  }
  // A failure entry that answers EFI_SUCCESS or a warning would not fail, so only an error status
  // is accepted.
  if (object.Has("status") && !EFI_ERROR(f.status)) object.At("status").Fail("a failing call answers an error status");
}

void VideoPciIo::Check(const MachineReader &object, VideoPciIo &p) {
  CheckSuccess(object, "read_status", p.read_status);
  CheckSuccess(object, "location_status", p.location_status);
}

void VideoVariables::Check(const MachineReader &object, VideoVariables &v) {
  CheckSuccess(object, "success_status", v.success_status);
  CheckSuccess(object, "set_status", v.set_status);
}

void VideoTokenReadings::Check(const MachineReader &object, VideoTokenReadings &t) {
  CheckSuccess(object, "status", t.status);
}

void CustomField<VideoTokensOrNull>::Read(const MachineReader &r, VideoTokensOrNull &value, const FieldOptions &) {
  // A JSON null means "no tokens", and VideoSection::Check then leaves the board's tokens at their
  // defaults.
  if (r.IsNull()) {
    value.tokens.reset();
    return;
  }
  MachineReader object = r;
  // emplace default-constructs the tokens first, so any field missing from the object keeps its
  // VideoTokens default.
  value.tokens.emplace();
  ReadFields(object, *value.tokens);
}

json CustomField<VideoTokensOrNull>::Write(const VideoTokensOrNull &value) {
  return value.tokens ? ToJson(*value.tokens) : json(nullptr);
}

json CustomField<VideoTokensOrNull>::Schema(const FieldOptions &) {
  // The schema's default is a full default token set rather than null, so omitting the key and
  // writing null are different things.
  return {{"default", ToJson(VideoTokens{})},
          {"oneOf", json::array({{{"type", "null"}}, SchemaOf<VideoTokens>(SchemaFor::kMachine)})}};
}

void CustomField<NumberOrNull>::Read(const MachineReader &r, NumberOrNull &value, const FieldOptions &) {
  // The value is reset before reading, so null always leaves it empty. Otherwise any unsigned
  // 64-bit value is accepted.
  value.value.reset();
  if (!r.IsNull()) value.value = r.Unsigned(0, UINT64_MAX);
}

json CustomField<NumberOrNull>::Write(const NumberOrNull &value) {
  return value.value ? json(*value.value) : json(nullptr);
}

json CustomField<NumberOrNull>::Schema(const FieldOptions &) {
  return {{"default", nullptr},
          {"oneOf", json::array({{{"type", "null"}}, NumberSchema(0, UINT64_MAX, SchemaFor::kMachine)})}};
}

void VideoSection::Check(const MachineReader &object, VideoSection &s) {
  // Topology and board are rebuilt from scratch on every check, so running the check again does
  // not append duplicate roots, sockets or functions.
  s.topology = {};
  s.board = {};
  s.topology.roots.clear();
  for (const VideoRoot &r : s.roots) s.topology.roots.push_back({r.bus, r.uid});
  // Each present socket's uncore functions take fixed places on its buses, which no other socket
  // and no function of the "pci" list may share.
  std::map<uint32_t, std::string> uncore;  // location -> "socket N's uncore"
  // Packs a location into one number: bus << 8 | device << 3 | function. For example, 01:1F.3
  // becomes 0x100 | 0xF8 | 3 = 0x1FB. This is unique because device fits 5 bits and function fits
  // 3.
  auto key = [](uint8_t bus, uint8_t device, uint8_t function) { return uint32_t(bus) << 8 | device << 3 | function; };
  if (object.Has("sockets")) {
    // items[i] is the i-th socket's own node in the file, so each error points at the socket that
    // caused it; the loop indexes it in step with s.sockets.
    const std::vector<MachineReader> items = object.At("sockets").Items(2);
    for (size_t i = 0; i < s.sockets.size(); i++) {
      const sim::UncoreSocketDescription &socket = s.sockets[i].described;
      s.topology.sockets.push_back(socket);
      // An absent socket still goes into the topology but claims no buses and no uncore places.
      if (!socket.present) continue;
      for (size_t other = 0; other < i; other++) {
        const sim::UncoreSocketDescription &o = s.sockets[other].described;
        // Two closed ranges overlap when each one starts at or before the other's end. For
        // example, 00-3F and 40-7F are disjoint, while 00-40 and 40-7F share bus 40.
        if (o.present && socket.first_bus <= o.last_bus && o.first_bus <= socket.last_bus) {
          items[i].Fail("buses: shared with socket " + std::to_string(other) + "; each socket has buses of its own");
        }
      }
      const sim::UncoreLocations at = sim::UncoreOf(socket);
      // A presence word of FFFF: the presence function does not answer, its place is free.
      std::vector<sim::PciLocation> places = {at.socket_vga, at.vga_target_device22, at.vga_target_device13};
      // The socket VGA register and both VGA targets are always reserved; the presence function is
      // reserved only when it answers.
      if (socket.presence != hw::kPciVendorIdNone) places.push_back(at.presence);
      for (const sim::PciLocation &l : places) {
        // emplace keeps the first name given to a place, so an error names the lowest-numbered
        // socket that claims it.
        uncore.emplace(key(l.bus, l.device, l.function), "socket " + std::to_string(i) + "'s uncore");
      }
    }
  }
  if (object.Has("pci")) {
    const std::vector<MachineReader> items = object.At("pci").Items();
    std::set<uint32_t> taken;
    for (size_t i = 0; i < s.pci.size(); i++) {
      const sim::PciFunctionDescription &f = s.pci[i].described;
      s.topology.functions.push_back(f);
      const uint32_t at = key(f.bus, f.device, f.function);
      // The set records every location of the "pci" list seen so far, so the second function at
      // the same place is the one reported.
      if (!taken.insert(at).second) items[i].Fail("a second function at " + s.pci[i].at);
      // A listed function may not sit where a present socket's uncore register lives, since both
      // would answer at the same configuration address.
      if (const auto u = uncore.find(at); u != uncore.end()) {
        items[i].Fail("at " + s.pci[i].at + ", where " + u->second + " function is");
      }
    }
  }
  for (const VideoSlot &slot : s.slots) s.board.slots.push_back({slot.bus, slot.device, slot.slot});
  s.board.routing_protocol = s.routing_protocol;
  s.board.socket_topology = s.socket_topology;
  // Without tokens, board.tokens keeps the default it received from the reset at the top of this
  // check.
  if (s.tokens.tokens) {
    s.board.tokens = sim::PlatformTokens::Board(s.tokens.tokens->board_variant, s.tokens.tokens->onboard_port_function);
  }
  sim::BoardPeerReadings &p = s.board.readings;
  const VideoPeers &peers = s.peers;
  p.pci_io.order = peers.pci_io.order;
  p.pci_io.seed = peers.pci_io.seed;
  p.pci_io.device_paths = peers.pci_io.device_paths;
  p.pci_io.read_status = peers.pci_io.read_status;
  p.pci_io.location_status = peers.pci_io.location_status;
  for (const VideoPciFailure &f : peers.pci_io.failures) {
    sim::PciIoReadings::Failure failure;
    // The text was already validated by VideoPciFailure::Check; object is passed only so that a
    // failure would be reported somewhere.
    failure.at = Location(object, f.at);  // checked as it was read
    failure.member = f.member;
    failure.offset = f.offset;
    failure.status = f.status;
    p.pci_io.failures.push_back(failure);
  }
  p.pci_io.outputs_on_error = peers.pci_io.outputs_on_error;
  if (peers.variables) {
    sim::DxeVariableReadings v;
    v.success_status = peers.variables->success_status;
    v.too_small_size = peers.variables->size_on_too_small;
    v.buffer_on_error = peers.variables->buffer_on_error;
    // The file's enum is reduced to the single boolean the board model takes: true only for kZero.
    v.zero_size_on_not_found = peers.variables->size_on_not_found == VideoNotFoundSize::kZero;
    v.attributes = peers.variables->attributes;
    v.set_status = peers.variables->set_status;
    p.variables = v;
  }
  p.tokens.status = peers.tokens.status;
  p.tokens.value_on_error = peers.tokens.value_on_error.value;
  // As with the line above, each enum becomes a boolean that is true only for the one named
  // choice.
  p.irq_routing.reversed = peers.irq_routing.entry_order == VideoEntryOrder::kReversed;
  p.irq_routing.empty_at_address = peers.irq_routing.empty_table == VideoEmptyTable::kZeroLength;
  p.socket_topology.present_value = peers.socket_topology.present_value;
  p.socket_topology.fill = peers.socket_topology.fill;
}

namespace {

// ---- The board firmware around VideoInventoryDxe -------------------------------------------------

// The board firmware of this boot: its PCI handles and protocols (a stand-in).
struct BoardPart {
  // The BoardFirmware is owned by the shared pointer in ctx.stand_ins; this plain pointer lets
  // later code in this boot find it through ctx.parts.
  sim::BoardFirmware *board = nullptr;
};

void SetUpBoardFirmware(BootContext &ctx) {
  // Nothing is set up without a video section or without the PciTopology that the subsystem's
  // apply adds from that section. In that case BoardPart is missing, and Run reports that the
  // machine has no platform.
  const VideoSection *video = ctx.description ? ctx.description->parts.Find<VideoSection>() : nullptr;
  sim::PciTopology *topology = ctx.machine.Find<sim::PciTopology>();
  if (video == nullptr || topology == nullptr) return;
  auto board = std::make_shared<sim::BoardFirmware>(*ctx.dxe, *topology, video->board);
  // The board is registered in ctx.parts so that ControllerOf and Run can later map handles to PCI
  // functions; pushing the shared pointer into ctx.stand_ins keeps the object alive for as long as
  // that list holds it.
  ctx.parts.Make<BoardPart>().board = board.get();
  ctx.stand_ins.push_back(board);
}

// ---- The record -----------------------------------------------------------------------------------

const EFI_GUID kGlobalGuid = EFI_GLOBAL_VARIABLE_GUID;
const EFI_GUID kSetupGuid = SETUP_VARIABLE_GUID;
const EFI_GUID kSysBusesGuid = SYS_BUSES_VARIABLE_GUID;

// Holds the raw register values. The derived fields are computed from them at write time and have
// no storage of their own, so they always agree with the raw words.
struct UncoreRegisters {
  static constexpr std::string_view kDoc = "one socket's VGA routing registers, as the PCI model holds them";
  static constexpr std::string_view kSchemaName = "uncore";
  // The presence register is read as 2 bytes and the other three as 4 bytes (see Inspect).
  uint32_t presence = 0, socket_vga = 0, target22 = 0, target13 = 0;
  template <class V, class Self>
  static void Fields(V &v, Self &s) {
    v("presence", s.presence, {.doc = "the uncore presence register (vendor identifier when present)"});
    v("socket_vga", s.socket_vga, {.doc = "the socket VGA register"});
    v("vga_elsewhere",
      Derived{[&s] { return hw::UncoreSocketVga::FromValue(s.socket_vga).VgaElsewhere() != 0; }},
      {.doc = "its VGA-elsewhere bit (bit 19) is set"});
    v("target_device22", s.target22, {.doc = "the VGA target register at device 22"});
    v("target_device22_socket",
      Derived{[&s] { return static_cast<uint32_t>(hw::UncoreVgaTarget::FromValue(s.target22).TargetSocket()); }},
      {.doc = "the socket that register targets"});
    v("target_device13", s.target13, {.doc = "the VGA target register at device 13"});
    v("target_device13_socket",
      Derived{[&s] { return static_cast<uint32_t>(hw::UncoreVgaTarget::FromValue(s.target13).TargetSocket()); }},
      {.doc = "the socket that register targets"});
  }
};

struct SocketRecord {
  static constexpr std::string_view kDoc = "one socket";
  size_t socket = 0;
  bool present = false;
  uint8_t first_bus = 0, last_bus = 0;
  std::string presence_at, socket_vga_at, target_device22_at, target_device13_at;
  UncoreRegisters before;
  // Has exactly one entry per call of the video driver, filled by Run's after hook in step with
  // the calls list.
  std::vector<UncoreRegisters> after_call;  // after each call, in call order
  template <class V, class Self>
  static void Fields(V &v, Self &s) {
    v("socket", s.socket, {.doc = "its number"});
    v("present", s.present, {.doc = "present"});
    v("first_bus", s.first_bus, {.doc = "first bus"});
    v("last_bus", s.last_bus, {.doc = "last bus"});
    v("presence_at", s.presence_at, {.doc = "the uncore presence function (PCI bus:device.function, hexadecimal)"});
    v("socket_vga_at", s.socket_vga_at,
      {.doc = "the socket VGA register's function (PCI bus:device.function, hexadecimal)"});
    v("target_device22_at", s.target_device22_at,
      {.doc = "the device-22 VGA target's function (PCI bus:device.function, hexadecimal)"});
    v("target_device13_at", s.target_device13_at,
      {.doc = "the device-13 VGA target's function (PCI bus:device.function, hexadecimal)"});
    v("before", s.before, {.doc = "before the calls"});
    v("after_call", s.after_call, {.doc = "after each call"});
  }
};

struct PciWrite {
  static constexpr std::string_view kDoc = "one write";
  std::string at;
  uint64_t offset = 0;
  unsigned width = 0;
  uint64_t value = 0;
  template <class V, class Self>
  static void Fields(V &v, Self &s) {
    v("at", s.at, {.doc = "the function (PCI bus:device.function, hexadecimal)"});
    v("offset", s.offset, {.doc = "the register offset"});
    v("width", s.width, {.doc = "bytes"});
    v("value", s.value, {.doc = "the value"});
  }
};

// Which optional fields are filled depends on the member called: handle and count only for a
// written GetPrimaryVgaHandles answer, and the path fields only for a written
// GetPrimaryVgaDevicePath answer.
struct VideoCall {
  static constexpr std::string_view kDoc = "one call";
  CallRecord call;
  size_t pci_reads = 0;
  std::vector<PciWrite> pci_writes;
  bool answered = false;
  std::optional<std::string> handle;
  std::optional<uint64_t> count;
  std::optional<std::string> device_path, device_path_bytes;
  template <class V, class Self>
  static void Fields(V &v, Self &s) {
    CallRecord::Fields(v, s.call);
    v("pci_reads", s.pci_reads, {.doc = "PCI configuration reads during the call"});
    v("pci_writes", s.pci_writes, {.doc = "PCI configuration writes during the call"});
    v("answered", s.answered, {.doc = "the output parameters were written"});
    v("handle", s.handle, {.doc = "GetPrimaryVgaHandles: the PCI function of the handle answered"});
    v("count", s.count, {.doc = "GetPrimaryVgaHandles: the count answered"});
    v("device_path", s.device_path, {.doc = "GetPrimaryVgaDevicePath: the path in the UEFI text form"});
    v("device_path_bytes", s.device_path_bytes, {.doc = "GetPrimaryVgaDevicePath: the path's bytes"});
  }
};

struct InventoryEntry {
  static constexpr std::string_view kDoc = "one record";
  unsigned slot = 0;
  uint64_t bus = 0;
  std::string vendor;
  bool primary = false;
  std::string controller, device_path;
  template <class V, class Self>
  static void Fields(V &v, Self &s) {
    v("slot", s.slot, {.doc = "slot (0 onboard)"});
    v("bus", s.bus, {.doc = "bus"});
    v("vendor", s.vendor, {.doc = "vendor name"});
    v("primary", s.primary, {.doc = "the primary controller"});
    v("controller", s.controller, {.doc = "the PCI function and its name"});
    v("device_path", s.device_path, {.doc = "the device path in the UEFI text form"});
  }
};

struct SetupByte {
  static constexpr std::string_view kDoc = "\"Setup\" byte 336 before and after";
  // Each side is empty when "Setup" is missing or too short to contain the byte.
  std::optional<uint8_t> before, after;
  template <class V, class Self>
  static void Fields(V &v, Self &s) {
    v("before", s.before, {.doc = "before"});
    v("after", s.after, {.doc = "after"});
  }
};

struct VideoInventoryRecord {
  static constexpr std::string_view kDoc = "the video driver's calls of PRIMARY_VGA_PROTOCOL and what they left";
  bool platform = false, protocol_found = false;
  uint32_t processor_signature = 0;
  std::vector<VideoCall> calls;
  // Empty when "SysBuses" does not exist after the calls; vga_device_count is empty when
  // "VgaDeviceCount" is missing or is not exactly 8 bytes.
  std::optional<std::vector<uint64_t>> sys_buses;
  std::optional<uint64_t> vga_device_count;
  std::vector<InventoryEntry> inventory;
  SetupByte setup_byte_336;
  std::vector<SocketRecord> sockets;
  template <class V, class Self>
  static void Fields(V &v, Self &s) {
    v("platform", s.platform, {.doc = "the machine describes PCI devices and board firmware"});
    v("processor_signature", s.processor_signature, {.doc = "the processor signature (CPUID 1 EAX)"});
    v("protocol_found", s.protocol_found, {.doc = "PRIMARY_VGA_PROTOCOL was found"});
    v("calls", s.calls, {.doc = "the two calls in order"});
    v("sys_buses", s.sys_buses,
      {.doc = "\"SysBuses\": slot bus ranges (first << 8 | last), then onboard locations"});
    v("vga_device_count", s.vga_device_count, {.doc = "\"VgaDeviceCount\""});
    v("inventory", s.inventory, {.doc = "\"VgaDeviceInfo\" decoded"});
    v("setup_byte_336", s.setup_byte_336, {.doc = "\"Setup\" byte 336 before and after"});
    v("sockets", s.sockets, {.doc = "each socket's routing registers"});
  }
};

std::string LocationText(const sim::PciLocation &at) {
  char text[16];
  // Formats the location in the same style Location parses. For example, {0x3A, 5, 0} becomes
  // "3A:05.0". The longest result, "FF:FF.F", fits in the 16-byte buffer.
  std::snprintf(text, sizeof text, "%02X:%02X.%X", at.bus, at.device, at.function);
  return text;
}

// A device path in the UEFI text form, read no further than `size` bytes.
std::string PathText(const uint8_t *bytes, size_t size) {
  // Anything shorter than an end node cannot be a path; this includes the 0 that FieldPathSize
  // answers when it finds no end node.
  if (size < END_DEVICE_PATH_LENGTH) return "(none)";
  char text[512];
  ssize_t n =
      efidp_format_device_path(text, sizeof text, reinterpret_cast<const_efidp>(bytes), static_cast<ssize_t>(size));
  return n < 0 ? "(not readable as a device path)" : std::string(text);
}

// The bytes of the path in a record's field up to and including its end node.
size_t FieldPathSize(const uint8_t *field) {
  size_t at = 0;
  // Walks the nodes inside the fixed-size field. For example, a 6-byte node followed by the end
  // node moves at from 0 to 6 and then answers 6 + END_DEVICE_PATH_LENGTH.
  while (at + END_DEVICE_PATH_LENGTH <= VGA_DEVICE_PATH_FIELD_SIZE) {
    const auto *node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(field + at);
    if (IsDevicePathEnd(node)) return at + END_DEVICE_PATH_LENGTH;
    const size_t length = DevicePathNodeLength(node);
    // A node length below the end node's size (including 0) would stall or corrupt the walk, and a
    // node running past the field end cannot be read, so both stop the walk with 0.
    if (length < END_DEVICE_PATH_LENGTH || at + length > VGA_DEVICE_PATH_FIELD_SIZE) break;
    at += length;
  }
  return 0;
}

UncoreRegisters Inspect(const sim::PciTopology &t, const sim::UncoreLocations &at) {
  // The aggregate's field order is presence, socket_vga, target22, target13, and the four reads
  // are listed in that same order.
  return {t.Inspect(at.presence, hw::UncorePresence::Get().Offset(), 2),
          t.Inspect(at.socket_vga, hw::UncoreSocketVga::Get().Offset(), 4),
          t.Inspect(at.vga_target_device22, hw::UncoreVgaTarget::Get().Offset(), 4),
          t.Inspect(at.vga_target_device13, hw::UncoreVgaTarget::Get().Offset(), 4)};
}

// The PCI function a handle belongs to, as the bus driver published it.
std::string ControllerOf(const BootContext &ctx, EFI_HANDLE handle) {
  const sim::PciTopology *topology = ctx.machine.Find<sim::PciTopology>();
  const BoardPart *board = ctx.parts.Find<BoardPart>();
  // The handle is mapped to its PCI instance through the board firmware's PCI handles. Without a
  // board, or for a handle it did not publish, the fallback text is answered.
  const auto *instance = board ? board->board->pci().InstanceOf(handle) : nullptr;
  if (instance == nullptr || topology == nullptr) return "a handle of no PCI function";
  // A name is added only when the instance's location matches a function of the configuration, so
  // uncore places and unlisted functions show only their location.
  for (const auto &f : topology->config().functions) {
    if (f.bus == instance->at.bus && f.device == instance->at.device && f.function == instance->at.function) {
      return LocationText(instance->at) + " " + f.name;
    }
  }
  return LocationText(instance->at);
}

const std::vector<uint8_t> *VariableData(const sim::Machine &m, const std::u16string &name, const EFI_GUID &guid) {
  const sim::Variable *v = m.variables.Find(name, guid);
  return v ? &v->data : nullptr;
}

std::optional<uint8_t> Setup336(const sim::Machine &m) {
  const auto *setup = VariableData(m, u"Setup", kSetupGuid);
  // The size must exceed SETUP_VGA_COUNT_OFFSET for that byte to exist.
  if (setup == nullptr || setup->size() <= SETUP_VGA_COUNT_OFFSET) return std::nullopt;
  return (*setup)[SETUP_VGA_COUNT_OFFSET];
}

// The PCI configuration accesses of a call: reads counted, writes decoded.
void PciAccesses(VideoCall &c) {
  for (const auto &reg : c.call.effects.registers) {
    if (reg.device != "PCI") continue;
    if (!reg.write) {
      c.pci_reads++;
      continue;
    }
    // Decodes the enhanced configuration address relative to its base: bus from bit 20, device
    // from bits 15-19, function from bits 12-14, register from the low 12 bits. For example,
    // 0x3A281C0 decodes to 3A:05.0 at offset 0x1C0.
    const uint64_t relative = reg.address - hw::kPciExpressBase;
    const sim::PciLocation at{static_cast<uint8_t>(relative >> 20), static_cast<uint8_t>((relative >> 15) & 0x1F),
                              static_cast<uint8_t>((relative >> 12) & 7)};
    c.pci_writes.push_back({LocationText(at), relative & 0xFFF, reg.width, reg.value});
  }
}

void Run(BootContext &ctx, VideoInventoryRecord &r) {
  // Without DXE, the record stays at its defaults and no call is made.
  if (!ctx.dxe) return;
  sim::PciTopology *topology = ctx.machine.Find<sim::PciTopology>();
  r.platform = topology != nullptr && ctx.parts.Find<BoardPart>() != nullptr;
  if (const auto *p = ctx.machine.Find<sim::Processor>()) r.processor_signature = p->signature();
  std::vector<sim::UncoreLocations> places;
  if (topology) {
    const auto &sockets = topology->config().sockets;
    // Every configured socket gets a record and register snapshots, present or not; Print later
    // skips the registers of absent sockets.
    for (size_t i = 0; i < sockets.size(); i++) {
      const sim::UncoreLocations at = sim::UncoreOf(sockets[i]);
      places.push_back(at);
      SocketRecord s;
      s.socket = i;
      s.present = sockets[i].present;
      s.first_bus = sockets[i].first_bus;
      s.last_bus = sockets[i].last_bus;
      s.presence_at = LocationText(at.presence);
      s.socket_vga_at = LocationText(at.socket_vga);
      s.target_device22_at = LocationText(at.vga_target_device22);
      s.target_device13_at = LocationText(at.vga_target_device13);
      // This snapshot is taken before the consumer runs, so it shows the routing the DXE drivers
      // left.
      s.before = Inspect(*topology, at);
      r.sockets.push_back(s);
    }
  }
  r.setup_byte_336.before = Setup336(ctx.machine);

  auto consumer = std::make_shared<sim::VideoConsumer>();
  // The list in the context shares ownership of the consumer, keeping it alive with the other
  // objects of this boot.
  ctx.stand_ins.push_back(consumer);
  std::vector<CallRecord> calls;
  CallRecorder recorder(ctx, calls);
  // Runs after each recorded call, so consumer->answer() holds that call's outputs. The socket
  // registers are read again at that point, one entry per call. places and r.sockets were filled
  // together, so index i refers to the same socket in both.
  recorder.after = [&](const sim::ModuleCall &call, CallRecord &record) {
    const auto &a = consumer->answer();
    VideoCall c;
    c.call = record;
    PciAccesses(c);
    if (call.service == sim::VideoConsumer::kHandles) {
      c.answered = a.handle_written;
      if (a.handle_written) {
        c.handle = ControllerOf(ctx, a.handle);
        c.count = a.count;
      }
    } else {
      c.answered = a.path_written;
      // A path is decoded only for the device-path member; any other member records just whether
      // it wrote its outputs.
      if (a.path_written && call.service == sim::VideoConsumer::kDevicePath) {
        c.device_path = PathText(a.path_bytes.data(), a.path_bytes.size());
        c.device_path_bytes = HexBytes(a.path_bytes);
      }
    }
    r.calls.push_back(std::move(c));
    for (size_t i = 0; i < r.sockets.size(); i++) r.sockets[i].after_call.push_back(Inspect(*topology, places[i]));
  };
  // When the protocol is not found, no call is made and calls stays empty.
  r.protocol_found = consumer->Run(*ctx.dxe, &recorder);

  if (const auto *data = VariableData(ctx.machine, u"SysBuses", kSysBusesGuid)) {
    // Only whole 8-byte entries are kept. For example, 20 bytes of data give 2 entries, and the
    // last 4 bytes are dropped.
    std::vector<uint64_t> entries(data->size() / sizeof(uint64_t));
    std::memcpy(entries.data(), data->data(), entries.size() * sizeof(uint64_t));
    r.sys_buses = entries;
  }
  const auto *count = VariableData(ctx.machine, VGA_DEVICE_COUNT_VARIABLE_NAME, kGlobalGuid);
  const auto *info = VariableData(ctx.machine, VGA_DEVICE_INFO_VARIABLE_NAME, kGlobalGuid);
  if (count && count->size() == sizeof(uint64_t)) {
    uint64_t n;
    std::memcpy(&n, count->data(), sizeof n);
    r.vga_device_count = n;
    // At most the announced count is decoded, and only records that fit completely. For example, a
    // count of 3 with data for 2.5 records yields 2 entries.
    for (uint64_t i = 0; info && i < n && (i + 1) * sizeof(VGA_DEVICE_INFO) <= info->size(); i++) {
      VGA_DEVICE_INFO record;
      std::memcpy(&record, info->data() + i * sizeof(VGA_DEVICE_INFO), sizeof(VGA_DEVICE_INFO));
      std::u16string vendor;
      // The vendor name ends at the first NUL or at the end of the array, whichever comes first.
      for (CHAR16 c : record.VendorName) {
        if (c == 0) break;
        vendor.push_back(c);
      }
      r.inventory.push_back({record.Slot, record.Bus, sim::Utf8(vendor), record.Primary != 0,
                             ControllerOf(ctx, record.Handle),
                             PathText(record.DevicePath, FieldPathSize(record.DevicePath))});
    }
  }
  // Read after the calls, so the before and after values show what the boot and the calls changed
  // in this byte.
  r.setup_byte_336.after = Setup336(ctx.machine);
}

// ---- Text -------------------------------------------------------------------------------------------

std::string Member(const VideoCall &call) {
  const std::string &service = call.call.call.service;
  // Drops everything up to the first '.'. When there is no '.', find answers npos, npos + 1 wraps
  // to 0, and the whole name is kept.
  return service.substr(service.find('.') + 1);
}

void Print(const VideoInventoryRecord &r, std::ostream &os) {
  os << "processor signature " << sim::Hex(r.processor_signature, 5) << "\n";
  if (!r.platform) os << "the machine describes no PCI devices and no board firmware\n";
  // With no protocol there were no calls, and everything below (variables, inventory and sockets)
  // is left out of the text.
  if (!r.protocol_found) {
    os << Paint(Tone::kWarning, "PRIMARY_VGA_PROTOCOL is not installed: the video driver asked nothing") << "\n";
    return;
  }
  for (const VideoCall &c : r.calls) {
    os << "video driver -> " << Member(c) << ": ";
    if (!c.answered) {
      os << "no answer (outputs unchanged)\n";
    } else if (c.handle) {
      os << "handle of " << *c.handle << ", count " << *c.count << "\n";
    } else {
      os << c.device_path.value_or("null") << "\n";
    }
    const Effects &effects = c.call.effects;
    os << "  read " << effects.variables.size() << " variables and " << c.pci_reads
       << " PCI configuration registers\n";
    for (const VariableRead &v : effects.variables) {
      os << "    variable \"" << v.name << "\" (" << v.size_asked << " bytes asked): " << StatusName(v.status);
      // Only success and EFI_BUFFER_TOO_SMALL report a size that means something.
      if (v.status == EFI_SUCCESS || v.status == EFI_BUFFER_TOO_SMALL) os << ", " << v.size << " bytes";
      os << "\n";
    }
    for (const std::string &v : effects.variables_written) os << "  wrote variable " << v << "\n";
    for (const PciWrite &w : c.pci_writes) {
      char offset[8];
      std::snprintf(offset, sizeof offset, "+%03X", static_cast<unsigned>(w.offset));
      // Two hex digits per byte of width. For example, a 4-byte write prints "wrote 3A:05.0+1C0 <-
      // " followed by eight digits.
      os << "  wrote " << w.at << offset << " <- " << sim::Hex(w.value, 2 * static_cast<int>(w.width)) << "\n";
    }
  }
  if (r.sys_buses) {
    const std::vector<uint64_t> &e = *r.sys_buses;
    os << "slot bus ranges (\"SysBuses\"):";
    // The first SYS_BUSES_SLOT_ENTRIES entries are slot ranges, numbered from 1. For example,
    // 0x101F prints as "1:10-1F".
    for (size_t i = 0; i < SYS_BUSES_SLOT_ENTRIES && i < e.size(); i++) {
      char text[32];
      std::snprintf(text, sizeof text, " %zu:%02llX-%02llX", i + 1, static_cast<unsigned long long>(e[i] >> 8),
                    static_cast<unsigned long long>(e[i] & 0xFF));
      os << text;
    }
    os << "\n  onboard locations (bus << 8 | device << 3 | function):";
    // Every entry after the slot ranges is an onboard location, printed as four hex digits.
    for (size_t i = SYS_BUSES_SLOT_ENTRIES; i < e.size(); i++) os << " " << sim::Hex(e[i], 4);
    os << "\n";
  }
  if (r.vga_device_count) {
    os << "inventory (\"VgaDeviceCount\" " << *r.vga_device_count << ", \"VgaDeviceInfo\" order):\n";
    for (const InventoryEntry &d : r.inventory) {
      char line[128];
      std::snprintf(line, sizeof line, "  slot %u  bus %s  %-15s %-8s", d.slot,
                    sim::Hex(static_cast<unsigned>(d.bus), 2).c_str(), d.vendor.c_str(), d.primary ? "primary" : "");
      os << line << d.controller << "\n      " << d.device_path << "\n";
    }
  }
  const SetupByte &b336 = r.setup_byte_336;
  // The line appears if either side exists, and a missing side prints as "-".
  if (b336.before || b336.after) {
    os << "\"Setup\" byte 336: " << (b336.before ? std::to_string(*b336.before) : "-") << " -> "
       << (b336.after ? std::to_string(*b336.after) : "-") << "\n";
  }
  for (const SocketRecord &s : r.sockets) {
    os << "socket " << s.socket << " (buses " << sim::Hex(s.first_bus, 2) << "-" << sim::Hex(s.last_bus, 2) << ")";
    if (!s.present) {
      os << ": not present\n";
      continue;
    }
    os << ": uncore presence " << s.presence_at << " reads " << sim::Hex(s.before.presence, 4) << "\n";
    // The member pointer selects which register a line shows, and describe turns one snapshot into
    // its short reading, so all three registers print in the same before-and-after shape.
    auto line = [&](const char *what, const std::string &at, uint32_t UncoreRegisters::*value, auto describe) {
      os << "  " << what << " " << at << ": " << sim::Hex(s.before.*value, 8) << " before (" << describe(s.before)
         << ")";
      for (size_t i = 0; i < s.after_call.size(); i++) {
        const UncoreRegisters &a = s.after_call[i];
        os << ", " << sim::Hex(a.*value, 8) << " after call " << i + 1 << " (" << describe(a) << ")";
      }
      os << "\n";
    };
    // The "+1C0" and "+0F0" offsets here are only labels in the text; the registers themselves are
    // read at the offsets Inspect takes from hw.
    line("socket VGA", s.socket_vga_at + "+1C0", &UncoreRegisters::socket_vga, [](const UncoreRegisters &u) {
      return std::string(hw::UncoreSocketVga::FromValue(u.socket_vga).VgaElsewhere() != 0 ? "bit 19 set"
                                                                                          : "bit 19 clear");
    });
    line("VGA target", s.target_device22_at + "+0F0", &UncoreRegisters::target22, [](const UncoreRegisters &u) {
      return "socket " + std::to_string(hw::UncoreVgaTarget::FromValue(u.target22).TargetSocket());
    });
    line("VGA target", s.target_device13_at + "+0F0", &UncoreRegisters::target13, [](const UncoreRegisters &u) {
      return "socket " + std::to_string(hw::UncoreVgaTarget::FromValue(u.target13).TargetSocket());
    });
  }
}

}  // namespace

Subsystem VideoSubsystem() {
  Subsystem s;
  s.name = "video";
  s.sections = {SectionOf<VideoSection>("video")};
  // The processor and PCI topology are added only when the machine has a video section.
  // SetUpBoardFirmware depends on this topology, so without it the stage reports that there is no
  // platform.
  s.apply = [](const MachineDescription &d, sim::Machine &machine) {
    const VideoSection *video = d.parts.Find<VideoSection>();
    if (video == nullptr) return;
    machine.Add<sim::Processor>(video->processor_signature);
    machine.Add<sim::PciTopology>(video->topology);
  };
  s.dxe_modules = {"VideoInventoryDxe"};
  s.dxe_setup = SetUpBoardFirmware;
  // Run fills the record and Print renders it as text under the stage "Video inventory".
  s.stages = {TypedStage<VideoInventoryRecord>("Video inventory", kStageVideo, Run, Print)};
  return s;
}

}  // namespace wsim
