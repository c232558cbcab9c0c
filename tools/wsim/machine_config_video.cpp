// The video part of a machine description: the processor, the PCI hierarchy with each socket's
// uncore, and the board firmware's protocols that VideoInventoryDxe meets. Without a "video"
// section the machine has no PCI devices and the board offers none of these protocols.
//
//   "video": {
//     "processor_signature": "0x306E4",             CPUID leaf 1 EAX
//     "roots": [{"bus": "0x00", "uid": 0}, ...],    host bridges (ACPI PciRoot UIDs in device paths)
//     "sockets": [                                  socket 0, socket 1
//       {"buses": "00-7F",                          first and last bus (hex)
//        "present": true, "uncore_presence": "0x8086", "socket_vga": "0x0", "vga_target": "0x0"}
//     ],
//     "pci": [                                      functions in the PCI bus driver's handle order
//       {"at": "00:01.0", "bridge": "01-01", "name": "root port (slot 1)"},   class 06 04
//       {"at": "04:00.0", "id": "10DE:1C30", "class": "03 00", "name": "..."},
//       optional: "prog_if", "revision", "device_path" (hex), "no_device_path", "hidden"
//     ],
//     "slots": [{"bus": "0x01", "device": 0, "slot": 1}, ...],   IRQ routing slot entries
//     "routing_protocol": true, "socket_topology": true,
//     "tokens": {"board_variant": 2, "onboard_port_function": 4}  or null for no token protocol
//   }
#include <cstdio>
#include <stdexcept>

#include "sim/devices/pci_topology.h"
#include "sim/devices/processor.h"
#include "wsim/machine_config.h"

namespace wsim {

using nlohmann::json;

namespace {

[[noreturn]] void Fail(const std::string &what) { throw std::runtime_error("video: " + what); }

uint8_t Byte(const json &value, const std::string &what) {
  uint64_t v = ParseNumber(value);
  if (v > 0xFF) Fail(what + " is more than one byte");
  return static_cast<uint8_t>(v);
}

// "BB:DD.F" in hexadecimal, as lspci writes a location.
sim::PciLocation Location(const std::string &text) {
  unsigned bus, device, function;
  char tail;
  if (std::sscanf(text.c_str(), "%x:%x.%x%c", &bus, &device, &function, &tail) != 3 || bus > 0xFF || device > 31 ||
      function > 7) {
    Fail("\"" + text + "\" is no PCI location (BB:DD.F)");
  }
  return {static_cast<uint8_t>(bus), static_cast<uint8_t>(device), static_cast<uint8_t>(function)};
}

// "SS-EE": a bus range in hexadecimal.
std::pair<uint8_t, uint8_t> BusRange(const std::string &text) {
  unsigned first, last;
  char tail;
  if (std::sscanf(text.c_str(), "%x-%x%c", &first, &last, &tail) != 2 || first > 0xFF || last > 0xFF) {
    Fail("\"" + text + "\" is no bus range (SS-EE)");
  }
  return {static_cast<uint8_t>(first), static_cast<uint8_t>(last)};
}

sim::PciFunctionDescription Function(const json &f) {
  if (!f.is_object() || !f.contains("at")) Fail("a pci entry is an object with \"at\"");
  sim::PciFunctionDescription s;
  sim::PciLocation at = Location(f["at"].get<std::string>());
  s.bus = at.bus;
  s.device = at.device;
  s.function = at.function;
  s.name = f.value("name", f["at"].get<std::string>());
  for (const auto &[key, value] : f.items()) {
    if (key == "at" || key == "name") {
    } else if (key == "id") {
      unsigned vendor, device;
      char tail;
      if (std::sscanf(value.get<std::string>().c_str(), "%x:%x%c", &vendor, &device, &tail) != 2 || vendor > 0xFFFF ||
          device > 0xFFFF) {
        Fail(s.name + ": id is VVVV:DDDD");
      }
      s.vendor_id = static_cast<uint16_t>(vendor);
      s.device_id = static_cast<uint16_t>(device);
    } else if (key == "class") {
      auto bytes = ParseHex(value.get<std::string>());
      if (bytes.size() < 2 || bytes.size() > 3) Fail(s.name + ": class is base class, subclass [, prog-if]");
      s.base_class = bytes[0];
      s.sub_class = bytes[1];
      if (bytes.size() == 3) s.prog_if = bytes[2];
    } else if (key == "bridge") {
      std::tie(s.secondary_bus, s.subordinate_bus) = BusRange(value.get<std::string>());
      s.base_class = 0x06;
      s.sub_class = 0x04;
    } else if (key == "prog_if") {
      s.prog_if = Byte(value, s.name + " prog_if");
    } else if (key == "revision") {
      s.revision = Byte(value, s.name + " revision");
    } else if (key == "device_path") {
      s.device_path = ParseHex(value.get<std::string>());
    } else if (key == "no_device_path") {
      s.no_device_path = value.get<bool>();
    } else if (key == "hidden") {
      s.enumerated = !value.get<bool>();
    } else {
      Fail(s.name + ": unknown key \"" + key + "\"");
    }
  }
  return s;
}

// What the "video" section describes.
struct VideoMachine {
  uint32_t processor_signature = 0;
  sim::PciTopologyConfig pci;
  sim::BoardFirmwareConfig board;
};

VideoMachine VideoMachineOf(const json &v) {
  VideoMachine m;
  if (!v.is_object()) Fail("expected an object");
  if (!v.contains("processor_signature")) Fail("processor_signature is missing");
  m.board.tokens = sim::PlatformTokens::Board(0, std::nullopt);
  try {
    for (const auto &[key, value] : v.items()) {
      if (key == "processor_signature") {
        m.processor_signature = static_cast<uint32_t>(ParseNumber(value));
      } else if (key == "roots") {
        for (const auto &r : value)
          m.pci.roots.push_back({Byte(r.at("bus"), "root bus"), static_cast<uint32_t>(ParseNumber(r.at("uid")))});
      } else if (key == "sockets") {
        if (value.size() > 2) Fail("at most two sockets");
        for (const auto &s : value) {
          sim::UncoreSocketDescription socket;
          std::tie(socket.first_bus, socket.last_bus) = BusRange(s.at("buses").get<std::string>());
          socket.present = s.value("present", true);
          if (s.contains("uncore_presence")) socket.presence = static_cast<uint16_t>(ParseNumber(s["uncore_presence"]));
          if (s.contains("socket_vga")) socket.socket_vga = static_cast<uint32_t>(ParseNumber(s["socket_vga"]));
          if (s.contains("vga_target")) socket.vga_target = static_cast<uint32_t>(ParseNumber(s["vga_target"]));
          m.pci.sockets.push_back(socket);
        }
      } else if (key == "pci") {
        for (const auto &f : value) m.pci.functions.push_back(Function(f));
      } else if (key == "slots") {
        for (const auto &s : value) {
          m.board.slots.push_back({Byte(s.at("bus"), "slot entry bus"),
                                   Byte(s.value("device", json(0)), "slot entry device"),
                                   Byte(s.at("slot"), "slot number")});
        }
      } else if (key == "routing_protocol") {
        m.board.routing_protocol = value.get<bool>();
      } else if (key == "socket_topology") {
        m.board.socket_topology = value.get<bool>();
      } else if (key == "tokens") {
        if (value.is_null()) {
          m.board.tokens.reset();
        } else {
          std::optional<uint32_t> function;
          if (value.contains("onboard_port_function")) {
            function = static_cast<uint32_t>(ParseNumber(value["onboard_port_function"]));
          }
          m.board.tokens =
              sim::PlatformTokens::Board(Byte(value.value("board_variant", json(0)), "board_variant"), function);
        }
      } else {
        Fail("unknown key \"" + key + "\"");
      }
    }
  } catch (const json::exception &e) {
    Fail(e.what());
  }
  return m;
}

}  // namespace

void ApplyVideoConfig(const json &config, sim::Machine &machine, PlatformSettings &platform) {
  if (!config.contains("video")) return;
  VideoMachine m = VideoMachineOf(config["video"]);
  machine.Add<sim::Processor>(m.processor_signature);
  try {
    machine.Add<sim::PciTopology>(m.pci);
  } catch (const std::invalid_argument &e) {
    Fail(e.what());
  }
  platform.board_firmware = m.board;
}

}  // namespace wsim
