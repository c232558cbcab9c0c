// The "video" part of a machine description: the processor, the PCI hierarchy with each socket's
// uncore, and the board firmware's protocols that VideoInventoryDxe meets. Without it the machine
// has no PCI devices and the board offers none of these protocols. "peers" chooses how each outside
// service behaves where its contract leaves room. Fields, ranges and defaults:
// tools/machines/machine.schema.json.
#include <cstdio>
#include <map>
#include <set>
#include <stdexcept>

#include "hw/pci.h"
#include "sim/devices/processor.h"
#include "wsim/machine_config_parts.h"

namespace wsim {

namespace {

// Used as the item limit for the "sockets" list.
constexpr size_t kMaxSockets = 2;

// "BB:DD.F" in hexadecimal, as lspci writes a location.
sim::PciLocation Location(const MachineReader &r) {
  const std::string text = r.String(16);
  unsigned bus, device, function;
  char tail;
  // A clean parse gives exactly three conversions. Any text after the function fills `tail` and
  // makes four, so "00:1f.3" passes while "00:1f.3x" is refused. The bounds also reject device
  // 0x20 and function 8.
  if (std::sscanf(text.c_str(), "%x:%x.%x%c", &bus, &device, &function, &tail) != 3 || bus > 0xFF || device > 31 ||
      function > 7) {
    r.Fail("\"" + text + "\" is no PCI location (BB:DD.F, device 0-1F, function 0-7)");
  }
  return {static_cast<uint8_t>(bus), static_cast<uint8_t>(device), static_cast<uint8_t>(function)};
}

// "SS-EE": a bus range in hexadecimal.
std::pair<uint8_t, uint8_t> BusRange(const MachineReader &r) {
  const std::string text = r.String(16);
  unsigned first, last;
  char tail;
  // Only the width of each end is checked here. The order of the two ends is checked in ReadVideo,
  // and only for sockets.
  if (std::sscanf(text.c_str(), "%x-%x%c", &first, &last, &tail) != 2 || first > 0xFF || last > 0xFF) {
    r.Fail("\"" + text + "\" is no bus range (SS-EE in hexadecimal)");
  }
  return {static_cast<uint8_t>(first), static_cast<uint8_t>(last)};
}

// Reads one entry of the "pci" list. "at" is required, and "name" defaults to the "at" text
// exactly as written.
sim::PciFunctionDescription Function(MachineReader f) {
  f.ExpectObject(
      {"at", "name", "id", "class", "bridge", "prog_if", "revision", "device_path", "no_device_path", "hidden"});
  sim::PciFunctionDescription s;
  const sim::PciLocation at = Location(f.Field("at"));
  s.bus = at.bus;
  s.device = at.device;
  s.function = at.function;
  s.name = f.String("name", f.Field("at").String(), 200);
  if (const auto id = f.Optional("id")) {
    const std::string text = id->String(16);
    unsigned vendor, device;
    char tail;
    // The identifier is vendor then device, for example "8086:1234", with the same trailing-text
    // test as Location.
    if (std::sscanf(text.c_str(), "%x:%x%c", &vendor, &device, &tail) != 2 || vendor > 0xFFFF || device > 0xFFFF) {
      id->Fail("\"" + text + "\" is no PCI identifier (VVVV:DDDD)");
    }
    s.vendor_id = static_cast<uint16_t>(vendor);
    s.device_id = static_cast<uint16_t>(device);
  }
  const auto klass = f.Optional("class");
  const auto bridge = f.Optional("bridge");
  if (klass && bridge) bridge->Fail("a function has a \"class\" or is a \"bridge\", not both");
  if (klass) {
    // Two bytes set the base class and subclass. An optional third byte sets the programming
    // interface.
    const auto bytes = klass->Hex(3);
    if (bytes.size() < 2) klass->Fail("expected base class, subclass [, programming interface]");
    s.base_class = bytes[0];
    s.sub_class = bytes[1];
    if (bytes.size() == 3) s.prog_if = bytes[2];
  }
  if (bridge) {
    std::tie(s.secondary_bus, s.subordinate_bus) = BusRange(*bridge);
    s.base_class = 0x06;  // PCI-to-PCI bridge (PCI Code and ID Assignment 1.11, 1.7)
    s.sub_class = 0x04;
  }
  // "prog_if" is read after "class", so an explicit key overrides the class's third byte. Without
  // the key, the value from "class" (or the struct default) stays.
  s.prog_if = static_cast<uint8_t>(f.Unsigned("prog_if", 0, 0xFF, s.prog_if));
  s.revision = static_cast<uint8_t>(f.Unsigned("revision", 0, 0xFF, 0));
  if (const auto path = f.Optional("device_path")) s.device_path = path->DevicePath();
  s.no_device_path = f.Bool("no_device_path", false);
  // Functions are enumerated by default; "hidden": true clears the flag.
  s.enumerated = !f.Bool("hidden", false);
  f.Done();
  return s;
}

// "buses" is required; the other keys fall back to the struct default or to 0.
sim::UncoreSocketDescription Socket(MachineReader s) {
  s.ExpectObject({"buses", "present", "uncore_presence", "socket_vga", "vga_target"});
  sim::UncoreSocketDescription socket;
  std::tie(socket.first_bus, socket.last_bus) = BusRange(s.Field("buses"));
  socket.present = s.Bool("present", true);
  socket.presence = static_cast<uint16_t>(s.Unsigned("uncore_presence", 0, 0xFFFF, socket.presence));
  socket.socket_vga = static_cast<uint32_t>(s.Unsigned("socket_vga", 0, UINT32_MAX, 0));
  socket.vga_target = static_cast<uint32_t>(s.Unsigned("vga_target", 0, UINT32_MAX, 0));
  s.Done();
  return socket;
}

// A status a service answers in place of EFI_SUCCESS: success itself or a warning.
EFI_STATUS SuccessStatus(MachineReader &r, std::string_view key) {
  const auto field = r.Optional(key);
  if (!field) return EFI_SUCCESS;
  const EFI_STATUS status = field->Status();
  if (EFI_ERROR(status)) field->Fail("a successful call answers EFI_SUCCESS or a warning, not an error");
  return status;
}

// Absent means EFI_DEVICE_ERROR, and any non-error status, including EFI_SUCCESS, is refused.
EFI_STATUS ErrorStatus(MachineReader &r, std::string_view key) {
  const auto field = r.Optional(key);
  if (!field) return EFI_DEVICE_ERROR;
  const EFI_STATUS status = field->Status();
  if (!EFI_ERROR(status)) field->Fail("a failing call answers an error status");
  return status;
}

sim::PciIoReadings PciIo(MachineReader r) {
  r.ExpectObject({"order", "seed", "device_paths", "read_status", "location_status", "failures", "outputs_on_error"});
  using R = sim::PciIoReadings;
  R p;
  if (const auto order = r.Optional("order")) {
    p.order = order->Enum<R::Order>(
        {{"listed", R::Order::kListed}, {"reversed", R::Order::kReversed}, {"shuffled", R::Order::kShuffled}});
  }
  p.seed = static_cast<uint32_t>(r.Unsigned("seed", 0, UINT32_MAX, p.seed));
  p.device_paths = r.Bool("device_paths", true);
  p.read_status = SuccessStatus(r, "read_status");
  p.location_status = SuccessStatus(r, "location_status");
  if (const auto failures = r.Optional("failures")) {
    // At most 256 entries. Each entry names a location, which member fails, and the status it
    // returns.
    for (MachineReader f : failures->Items(256)) {
      f.ExpectObject({"at", "member", "offset", "status"});
      R::Failure failure;
      failure.at = Location(f.Field("at"));
      failure.member = f.Field("member").Enum<R::Failure::Member>(
          {{"pci_read", R::Failure::Member::kPciRead}, {"get_location", R::Failure::Member::kGetLocation}});
      if (const auto offset = f.Optional("offset")) {
        // An offset (0 to 0xFFF, the size of PCI Express configuration space) makes sense only for
        // a configuration read, so it is refused for "get_location".
        if (failure.member != R::Failure::Member::kPciRead) offset->Fail("only a \"pci_read\" failure has an offset");
        failure.offset = static_cast<uint16_t>(offset->Unsigned(0, 0xFFF));
      }
      // With no "status", the failure returns EFI_DEVICE_ERROR.
      failure.status = ErrorStatus(f, "status");
      f.Done();
      p.failures.push_back(failure);
    }
  }
  if (const auto on_error = r.Optional("outputs_on_error")) {
    p.outputs_on_error = on_error->Enum<R::OnError>(
        {{"left", R::OnError::kLeft}, {"zeros", R::OnError::kZeros}, {"ones", R::OnError::kOnes}});
  }
  r.Done();
  return p;
}

sim::DxeVariableReadings Variables(MachineReader r) {
  r.ExpectObject(
      {"success_status", "size_on_too_small", "buffer_on_error", "size_on_not_found", "attributes", "set_status"});
  using R = sim::DxeVariableReadings;
  R v;
  v.success_status = SuccessStatus(r, "success_status");
  if (const auto size = r.Optional("size_on_too_small")) {
    v.too_small_size = size->Enum<R::TooSmallSize>({{"needed", R::TooSmallSize::kNeeded},
                                                    {"unchanged", R::TooSmallSize::kUnchanged},
                                                    {"short", R::TooSmallSize::kShort}});
  }
  if (const auto buffer = r.Optional("buffer_on_error")) {
    v.buffer_on_error = buffer->Enum<R::BufferOnError>({{"left", R::BufferOnError::kLeft},
                                                        {"zeros", R::BufferOnError::kZeros},
                                                        {"partial", R::BufferOnError::kPartial}});
  }
  if (const auto size = r.Optional("size_on_not_found")) {
    // "zero" stores true, so a not-found lookup writes a size of 0.
    v.zero_size_on_not_found = size->Enum<bool>({{"left", false}, {"zero", true}});
  }
  if (const auto attributes = r.Optional("attributes")) {
    v.attributes = attributes->Enum<R::AttributesOut>({{"on_success", R::AttributesOut::kOnSuccess},
                                                       {"always", R::AttributesOut::kAlways},
                                                       {"never", R::AttributesOut::kNever}});
  }
  v.set_status = SuccessStatus(r, "set_status");
  r.Done();
  return v;
}

// What the Parts leave open about each outside service, as this machine's firmware reads it.
sim::BoardPeerReadings Peers(MachineReader r) {
  r.ExpectObject({"pci_io", "variables", "tokens", "irq_routing", "socket_topology"});
  sim::BoardPeerReadings p;
  if (const auto pci = r.Optional("pci_io")) p.pci_io = PciIo(*pci);
  if (const auto variables = r.Optional("variables")) p.variables = Variables(*variables);
  if (auto tokens = r.Optional("tokens")) {
    tokens->ExpectObject({"status", "value_on_error"});
    p.tokens.status = SuccessStatus(*tokens, "status");
    if (const auto value = tokens->Optional("value_on_error")) {
      // A null "value_on_error" keeps the default, while a number replaces it.
      if (!value->IsNull()) p.tokens.value_on_error = value->Unsigned(0, UINT64_MAX);
    }
    tokens->Done();
  }
  if (auto routing = r.Optional("irq_routing")) {
    routing->ExpectObject({"entry_order", "empty_table"});
    if (const auto order = routing->Optional("entry_order")) {
      p.irq_routing.reversed = order->Enum<bool>({{"table", false}, {"reversed", true}});
    }
    if (const auto empty = routing->Optional("empty_table")) {
      // "zero_length" stores true and "null_address" stores false.
      p.irq_routing.empty_at_address = empty->Enum<bool>({{"null_address", false}, {"zero_length", true}});
    }
    routing->Done();
  }
  if (auto topology = r.Optional("socket_topology")) {
    topology->ExpectObject({"present_value", "fill"});
    // The present value runs from 1 to 255, never 0, while "fill" may be 0.
    p.socket_topology.present_value = static_cast<uint8_t>(topology->Unsigned("present_value", 1, 0xFF, 1));
    p.socket_topology.fill = static_cast<uint8_t>(topology->Unsigned("fill", 0, 0xFF, 0));
    topology->Done();
  }
  r.Done();
  return p;
}

}  // namespace

// Builds `video` and `board` locally and writes them into `d` only after the whole section has
// been read, in the last two lines.
void ReadVideo(MachineReader &root, MachineDescription &d) {
  auto section = root.Optional("video");
  if (!section) return;
  MachineReader &v = *section;
  v.ExpectObject({"processor_signature", "roots", "sockets", "pci", "slots", "routing_protocol", "socket_topology",
                  "tokens", "peers"});
  MachineDescription::Video video;
  sim::BoardFirmwareConfig board;
  // "processor_signature" is required; it is read with Field rather than a default.
  video.processor_signature = static_cast<uint32_t>(v.Field("processor_signature").Unsigned(0, UINT32_MAX));
  if (const auto roots = v.Optional("roots")) {
    for (MachineReader r : roots->Items(256)) {
      r.ExpectObject({"bus", "uid"});
      video.pci.roots.push_back({static_cast<uint8_t>(r.Field("bus").Unsigned(0, 0xFF)),
                                 static_cast<uint32_t>(r.Field("uid").Unsigned(0, UINT32_MAX))});
      r.Done();
    }
  }
  // Each present socket's uncore functions take fixed places on its buses, which no other socket
  // and no function of the "pci" list may share.
  std::map<uint32_t, std::string> uncore;  // location -> "socket N's uncore"
  // Packs a location into 16 bits: 8 for the bus, 5 for the device, 3 for the function. For
  // example, 00:1F.3 gives 0x1F << 3 | 3 = 0x00FB, and 80:02.0 gives 0x8010. Distinct locations
  // give distinct keys because device is at most 31 and function at most 7.
  auto key = [](uint8_t bus, uint8_t device, uint8_t function) { return uint32_t(bus) << 8 | device << 3 | function; };
  if (const auto sockets = v.Optional("sockets")) {
    for (const MachineReader &s : sockets->Items(kMaxSockets)) {
      video.pci.sockets.push_back(Socket(s));
      const sim::UncoreSocketDescription &socket = video.pci.sockets.back();
      const std::string name = "socket " + s.Key();
      // Checked for absent sockets too, before the presence test.
      if (socket.first_bus > socket.last_bus) s.Fail("buses: the first bus is above the last");
      // An absent socket claims neither buses nor uncore places.
      if (!socket.present) continue;
      for (size_t other = 0; other + 1 < video.pci.sockets.size(); other++) {
        const sim::UncoreSocketDescription &o = video.pci.sockets[other];
        // Each socket is compared only with the earlier present sockets, and two ranges overlap
        // when each starts at or before the other's end. For example, 00-7F and 7F-FF share bus 7F
        // and are refused.
        if (o.present && socket.first_bus <= o.last_bus && o.first_bus <= socket.last_bus) {
          s.Fail("buses: shared with socket " + std::to_string(other) + "; each socket has buses of its own");
        }
      }
      const sim::UncoreLocations at = sim::UncoreOf(socket);
      // A presence word of FFFF: the presence function does not answer, its place is free.
      std::vector<sim::PciLocation> places = {at.socket_vga, at.vga_target_device22, at.vga_target_device13};
      if (socket.presence != hw::kPciVendorIdNone) places.push_back(at.presence);
      // emplace keeps the first name stored for a key.
      for (const sim::PciLocation &l : places) uncore.emplace(key(l.bus, l.device, l.function), name + "'s uncore");
    }
  }
  // "sockets" is read before "pci" whatever their order in the file, so every uncore place is
  // already in `uncore` when each function is checked.
  if (const auto pci = v.Optional("pci")) {
    std::set<uint32_t> taken;
    for (const MachineReader &f : pci->Items()) {
      video.pci.functions.push_back(Function(f));
      const auto &s = video.pci.functions.back();
      const uint32_t at = key(s.bus, s.device, s.function);
      // `taken` refuses a second function at the same location. The message quotes the "at" text
      // as written.
      if (!taken.insert(at).second) f.Fail("a second function at " + f.Json().value("at", std::string()));
      if (const auto u = uncore.find(at); u != uncore.end()) {
        f.Fail("at " + f.Json().value("at", std::string()) + ", where " + u->second + " function is");
      }
    }
  }
  if (const auto slots = v.Optional("slots")) {
    for (MachineReader s : slots->Items(256)) {
      s.ExpectObject({"bus", "device", "slot"});
      // "bus" and "slot" are required, and "device" defaults to 0.
      board.slots.push_back({static_cast<uint8_t>(s.Field("bus").Unsigned(0, 0xFF)),
                             static_cast<uint8_t>(s.Unsigned("device", 0, 31, 0)),
                             static_cast<uint8_t>(s.Field("slot").Unsigned(0, 0xFF))});
      s.Done();
    }
  }
  board.routing_protocol = v.Bool("routing_protocol", true);
  board.socket_topology = v.Bool("socket_topology", true);
  // By default the board offers tokens with board variant 0 and no onboard port function. A null
  // "tokens" removes them, and an object replaces them.
  board.tokens = sim::PlatformTokens::Board(0, std::nullopt);
  if (auto tokens = v.Optional("tokens")) {
    if (tokens->IsNull()) {
      board.tokens.reset();
    } else {
      tokens->ExpectObject({"board_variant", "onboard_port_function"});
      std::optional<uint32_t> function;
      if (const auto f = tokens->Optional("onboard_port_function")) {
        function = static_cast<uint32_t>(f->Unsigned(0, UINT32_MAX));
      }
      board.tokens =
          sim::PlatformTokens::Board(static_cast<uint8_t>(tokens->Unsigned("board_variant", 0, 0xFF, 0)), function);
      tokens->Done();
    }
  }
  if (const auto peers = v.Optional("peers")) board.readings = Peers(*peers);
  v.Done();
  d.video = std::move(video);
  d.platform.board_firmware = std::move(board);
}

// A machine without a "video" section gets neither a processor nor a PCI topology.
void ApplyVideo(const MachineDescription &d, sim::Machine &machine) {
  if (!d.video) return;
  machine.Add<sim::Processor>(d.video->processor_signature);
  machine.Add<sim::PciTopology>(d.video->pci);
}

}  // namespace wsim
