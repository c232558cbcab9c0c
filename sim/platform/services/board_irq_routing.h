// Stand-in for the board firmware's BOARD_IRQ_ROUTING_PROTOCOL: the board's PCI IRQ routing slot
// entries, one per slot or onboard device.
#pragma once

#include <cstdint>
#include <vector>

#include "protocol/board_irq_routing.h"
#include "sim/foundation/dxe/dxe_foundation.h"

namespace sim {

// What the driver's contract leaves open about the slot entries; the defaults are the first reading.
struct IrqRoutingReadings {
  bool reversed = false;  // the entries in the reverse of the board's table order
  // A board without entries gives their address as 0 (false) or as a valid address with length 0
  // (true).
  bool empty_at_address = false;
};

class BoardIrqRouting {
 public:
  // What a machine description says of one entry; the interrupt links are the board's own.
  struct Slot {
    uint8_t bus = 0;
    uint8_t device = 0;
    uint8_t slot = 0;  // 0: a device on the board
  };
  static PCI_IRQ_ROUTING_SLOT_ENTRY Entry(const Slot &slot);

  BoardIrqRouting(DxeBoot &dxe, std::vector<PCI_IRQ_ROUTING_SLOT_ENTRY> entries, IrqRoutingReadings readings = {});
  BoardIrqRouting(const BoardIrqRouting &) = delete;
  BoardIrqRouting &operator=(const BoardIrqRouting &) = delete;

  BOARD_IRQ_ROUTING_PROTOCOL *Protocol() { return &protocol_; }
  const std::vector<PCI_IRQ_ROUTING_SLOT_ENTRY> &Entries() const { return entries_; }

 private:
  std::vector<PCI_IRQ_ROUTING_SLOT_ENTRY> entries_;
  PCI_IRQ_ROUTING_SLOT_ENTRY none_{};  // where an empty table lies when it is given an address
  BOARD_IRQ_ROUTING_PROTOCOL protocol_{};
  EFI_HANDLE handle_ = nullptr;
};

}  // namespace sim
