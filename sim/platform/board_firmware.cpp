// The board firmware's services around the video inventory, on one DXE boot.
#include "sim/platform/board_firmware.h"

namespace sim {

BoardFirmware::BoardFirmware(DxeBoot &dxe, PciTopology &topology, const BoardFirmwareConfig &config)
    : pci_(dxe, topology) {
  if (config.tokens) tokens_.emplace(dxe, *config.tokens);
  if (config.routing_protocol) {
    std::vector<PCI_IRQ_ROUTING_SLOT_ENTRY> entries;
    for (const auto &s : config.slots) entries.push_back(BoardIrqRouting::Entry(s));
    routing_.emplace(dxe, std::move(entries));
  }
  if (config.socket_topology) sockets_.emplace(dxe, topology.config().sockets);
}

}  // namespace sim
