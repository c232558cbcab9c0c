// Stand-in for the processor initialisation firmware's SOCKET_TOPOLOGY_PROTOCOL: the data block
// saying which sockets are populated and which buses each owns.
#pragma once

#include <cstdint>
#include <vector>

#include "protocol/socket_topology.h"
#include "sim/devices/pci_topology.h"
#include "sim/foundation/dxe/dxe_foundation.h"

namespace sim {

class SocketTopology {
 public:
  // The block for these sockets (socket 0 first; a missing socket is absent).
  static std::vector<uint8_t> DataBlock(const std::vector<UncoreSocketDescription> &sockets);

  SocketTopology(DxeBoot &dxe, const std::vector<UncoreSocketDescription> &sockets);
  SocketTopology(const SocketTopology &) = delete;
  SocketTopology &operator=(const SocketTopology &) = delete;

  const std::vector<uint8_t> &Data() const { return data_; }

 private:
  std::vector<uint8_t> data_;
  SOCKET_TOPOLOGY_PROTOCOL protocol_{};
  EFI_HANDLE handle_ = nullptr;
};

}  // namespace sim
