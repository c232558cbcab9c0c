// Stand-in for the processor initialisation firmware's SOCKET_TOPOLOGY_PROTOCOL: the data block
// saying which sockets are populated and which buses each owns.
#pragma once

#include <cstdint>
#include <vector>

#include "protocol/socket_topology.h"
#include "sim/devices/pci_topology.h"
#include "sim/foundation/dxe/dxe_foundation.h"

namespace sim {

// What the driver's contract leaves open about the block; the defaults are the first reading.
struct SocketTopologyReadings {
  uint8_t present_value = 1;  // how a populated socket is marked (any non-zero byte)
  uint8_t fill = 0;           // every byte the block does not define, a missing socket's included
};

class SocketTopology {
 public:
  // The block for these sockets (socket 0 first; a missing socket is absent).
  static std::vector<uint8_t> DataBlock(const std::vector<UncoreSocketDescription> &sockets,
                                        SocketTopologyReadings readings = {});

  SocketTopology(DxeBoot &dxe, const std::vector<UncoreSocketDescription> &sockets,
                 SocketTopologyReadings readings = {});
  SocketTopology(const SocketTopology &) = delete;
  SocketTopology &operator=(const SocketTopology &) = delete;

  const std::vector<uint8_t> &Data() const { return data_; }

 private:
  std::vector<uint8_t> data_;
  SOCKET_TOPOLOGY_PROTOCOL protocol_{};
  EFI_HANDLE handle_ = nullptr;
};

}  // namespace sim
