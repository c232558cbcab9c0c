// The simulated processor sockets as the topology data block describes them.
#include "sim/platform/services/socket_topology.h"

namespace sim {

namespace {
const EFI_GUID kTopologyGuid = SOCKET_TOPOLOGY_PROTOCOL_GUID;
// The producer's block is larger than the bytes read from it; the rest stays zero.
constexpr size_t kBlockSize = 0x200;
static_assert(kBlockSize >= SOCKET_TOPOLOGY_DATA_SIZE);
}  // namespace

std::vector<uint8_t> SocketTopology::DataBlock(const std::vector<UncoreSocketDescription> &sockets,
                                               SocketTopologyReadings readings) {
  std::vector<uint8_t> block(kBlockSize, readings.fill);
  for (size_t i = 0; i < SOCKET_TOPOLOGY_SOCKETS; i++) block[SOCKET_TOPOLOGY_PRESENT_OFFSET(i)] = 0;
  for (size_t i = 0; i < sockets.size() && i < SOCKET_TOPOLOGY_SOCKETS; i++) {
    block[SOCKET_TOPOLOGY_PRESENT_OFFSET(i)] = sockets[i].present ? readings.present_value : 0;
    block[SOCKET_TOPOLOGY_FIRST_BUS_OFFSET(i)] = sockets[i].first_bus;
    block[SOCKET_TOPOLOGY_LAST_BUS_OFFSET(i)] = sockets[i].last_bus;
  }
  return block;
}

SocketTopology::SocketTopology(DxeBoot &dxe, const std::vector<UncoreSocketDescription> &sockets,
                               SocketTopologyReadings readings)
    : data_(DataBlock(sockets, readings)) {
  protocol_.Data = data_.data();
  dxe.InstallProtocol(&handle_, kTopologyGuid, &protocol_);
}

}  // namespace sim
