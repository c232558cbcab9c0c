// The board firmware's DXE-phase services that VideoInventoryDxe meets, brought up together on one
// DXE boot: the PCI bus driver's handles, the platform tokens, the IRQ routing slot entries and
// the socket topology block. Each part can be left out, as a board without it would.
#pragma once

#include <optional>
#include <vector>

#include "sim/devices/pci_topology.h"
#include "sim/foundation/dxe/dxe_foundation.h"
#include "sim/platform/services/board_irq_routing.h"
#include "sim/platform/services/pci_bus_driver.h"
#include "sim/platform/services/platform_tokens.h"
#include "sim/platform/services/socket_topology.h"

namespace sim {

// The reading each outside service takes of what its contract leaves open (the defaults: the
// first reading of each). The variable services are the platform's variable driver, which every
// DXE driver meets; nullopt leaves the foundation's as they are.
struct BoardPeerReadings {
  PciIoReadings pci_io;
  std::optional<DxeVariableReadings> variables;
  PlatformTokenReadings tokens;
  IrqRoutingReadings irq_routing;
  SocketTopologyReadings socket_topology;
};

struct BoardFirmwareConfig {
  std::vector<BoardIrqRouting::Slot> slots;      // the routing slot entries, in table order
  bool routing_protocol = true;                  // install BOARD_IRQ_ROUTING_PROTOCOL
  std::optional<PlatformTokens::Config> tokens;  // nullopt: no PLATFORM_TOKEN_PROTOCOL
  bool socket_topology = true;                   // install SOCKET_TOPOLOGY_PROTOCOL
  BoardPeerReadings readings;
};

class BoardFirmware {
 public:
  // Installs the parts on the boot (and sets the variable services' reading, when one is given);
  // the sockets come from the topology's uncore description.
  BoardFirmware(DxeBoot &dxe, PciTopology &topology, const BoardFirmwareConfig &config);
  BoardFirmware(const BoardFirmware &) = delete;
  BoardFirmware &operator=(const BoardFirmware &) = delete;

  PciBusDriver &pci() { return pci_; }
  const PciBusDriver &pci() const { return pci_; }
  const PlatformTokens *tokens() const { return tokens_ ? &*tokens_ : nullptr; }
  const BoardIrqRouting *routing() const { return routing_ ? &*routing_ : nullptr; }
  const SocketTopology *sockets() const { return sockets_ ? &*sockets_ : nullptr; }

 private:
  PciBusDriver pci_;
  std::optional<PlatformTokens> tokens_;
  std::optional<BoardIrqRouting> routing_;
  std::optional<SocketTopology> sockets_;
};

}  // namespace sim
