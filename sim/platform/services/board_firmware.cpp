// The board firmware's services around the video inventory, on one DXE boot.
#include "sim/platform/services/board_firmware.h"

namespace sim {

// The PCI bus driver is always installed. Tokens, IRQ routing and socket topology are installed
// only when the config asks for them, and the boot's variable readings are replaced only when some
// are given.
BoardFirmware::BoardFirmware(DxeBoot &dxe, PciTopology &topology, const BoardFirmwareConfig &config)
    : pci_(dxe, topology, config.readings.pci_io) {
  if (config.readings.variables) dxe.variable_readings = *config.readings.variables;
  if (config.tokens) tokens_.emplace(dxe, *config.tokens, config.readings.tokens);
  if (config.routing_protocol) {
    std::vector<PCI_IRQ_ROUTING_SLOT_ENTRY> entries;
    // Slots become routing entries in config order; any reversal is left to BoardIrqRouting's
    // readings.
    for (const auto &s : config.slots) entries.push_back(BoardIrqRouting::Entry(s));
    routing_.emplace(dxe, std::move(entries), config.readings.irq_routing);
  }
  if (config.socket_topology) sockets_.emplace(dxe, topology.config().sockets, config.readings.socket_topology);
}

}  // namespace sim
