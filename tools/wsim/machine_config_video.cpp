// The "video" part of a machine description: the processor, the PCI hierarchy with each socket's
// uncore, and the board firmware's protocols that VideoInventoryDxe meets. Without it the machine
// has no PCI devices and the board offers none of these protocols. Fields, ranges and defaults:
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

constexpr size_t kMaxSockets = 2;

// "BB:DD.F" in hexadecimal, as lspci writes a location.
sim::PciLocation Location(const MachineReader &r) {
  const std::string text = r.String(16);
  unsigned bus, device, function;
  char tail;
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
  if (std::sscanf(text.c_str(), "%x-%x%c", &first, &last, &tail) != 2 || first > 0xFF || last > 0xFF) {
    r.Fail("\"" + text + "\" is no bus range (SS-EE in hexadecimal)");
  }
  return {static_cast<uint8_t>(first), static_cast<uint8_t>(last)};
}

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
  s.prog_if = static_cast<uint8_t>(f.Unsigned("prog_if", 0, 0xFF, s.prog_if));
  s.revision = static_cast<uint8_t>(f.Unsigned("revision", 0, 0xFF, 0));
  if (const auto path = f.Optional("device_path")) s.device_path = path->DevicePath();
  s.no_device_path = f.Bool("no_device_path", false);
  s.enumerated = !f.Bool("hidden", false);
  f.Done();
  return s;
}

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

}  // namespace

void ReadVideo(MachineReader &root, MachineDescription &d) {
  auto section = root.Optional("video");
  if (!section) return;
  MachineReader &v = *section;
  v.ExpectObject(
      {"processor_signature", "roots", "sockets", "pci", "slots", "routing_protocol", "socket_topology", "tokens"});
  MachineDescription::Video video;
  sim::BoardFirmwareConfig board;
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
  auto key = [](uint8_t bus, uint8_t device, uint8_t function) { return uint32_t(bus) << 8 | device << 3 | function; };
  if (const auto sockets = v.Optional("sockets")) {
    for (const MachineReader &s : sockets->Items(kMaxSockets)) {
      video.pci.sockets.push_back(Socket(s));
      const sim::UncoreSocketDescription &socket = video.pci.sockets.back();
      const std::string name = "socket " + s.Key();
      if (socket.first_bus > socket.last_bus) s.Fail("buses: the first bus is above the last");
      if (!socket.present) continue;
      for (size_t other = 0; other + 1 < video.pci.sockets.size(); other++) {
        const sim::UncoreSocketDescription &o = video.pci.sockets[other];
        if (o.present && socket.first_bus <= o.last_bus && o.first_bus <= socket.last_bus) {
          s.Fail("buses: shared with socket " + std::to_string(other) + "; each socket has buses of its own");
        }
      }
      const sim::UncoreLocations at = sim::UncoreOf(socket);
      // A presence word of FFFF: the presence function does not answer, its place is free.
      std::vector<sim::PciLocation> places = {at.socket_vga, at.vga_target_device22, at.vga_target_device13};
      if (socket.presence != hw::kPciVendorIdNone) places.push_back(at.presence);
      for (const sim::PciLocation &l : places) uncore.emplace(key(l.bus, l.device, l.function), name + "'s uncore");
    }
  }
  if (const auto pci = v.Optional("pci")) {
    std::set<uint32_t> taken;
    for (const MachineReader &f : pci->Items()) {
      video.pci.functions.push_back(Function(f));
      const auto &s = video.pci.functions.back();
      const uint32_t at = key(s.bus, s.device, s.function);
      if (!taken.insert(at).second) f.Fail("a second function at " + f.Json().value("at", std::string()));
      if (const auto u = uncore.find(at); u != uncore.end()) {
        f.Fail("at " + f.Json().value("at", std::string()) + ", where " + u->second + " function is");
      }
    }
  }
  if (const auto slots = v.Optional("slots")) {
    for (MachineReader s : slots->Items(256)) {
      s.ExpectObject({"bus", "device", "slot"});
      board.slots.push_back({static_cast<uint8_t>(s.Field("bus").Unsigned(0, 0xFF)),
                             static_cast<uint8_t>(s.Unsigned("device", 0, 31, 0)),
                             static_cast<uint8_t>(s.Field("slot").Unsigned(0, 0xFF))});
      s.Done();
    }
  }
  board.routing_protocol = v.Bool("routing_protocol", true);
  board.socket_topology = v.Bool("socket_topology", true);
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
  v.Done();
  d.video = std::move(video);
  d.platform.board_firmware = std::move(board);
}

void ApplyVideo(const MachineDescription &d, sim::Machine &machine) {
  if (!d.video) return;
  machine.Add<sim::Processor>(d.video->processor_signature);
  machine.Add<sim::PciTopology>(d.video->pci);
}

}  // namespace wsim
