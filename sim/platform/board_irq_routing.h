// Stand-in for the board firmware's BOARD_IRQ_ROUTING_PROTOCOL: the board's PCI IRQ routing slot
// entries, one per slot or onboard device.
#pragma once

#include <cstdint>
#include <vector>

#include "protocol/board_irq_routing.h"
#include "sim/foundation/dxe/dxe_foundation.h"

namespace sim {

class BoardIrqRouting {
 public:
  // What a machine description says of one entry; the interrupt links are the board's own.
  struct Slot {
    uint8_t bus = 0;
    uint8_t device = 0;
    uint8_t slot = 0;  // 0: a device on the board
  };
  static PCI_IRQ_ROUTING_SLOT_ENTRY Entry(const Slot &slot);

  BoardIrqRouting(DxeBoot &dxe, std::vector<PCI_IRQ_ROUTING_SLOT_ENTRY> entries);
  BoardIrqRouting(const BoardIrqRouting &) = delete;
  BoardIrqRouting &operator=(const BoardIrqRouting &) = delete;

  BOARD_IRQ_ROUTING_PROTOCOL *Protocol() { return &protocol_; }
  const std::vector<PCI_IRQ_ROUTING_SLOT_ENTRY> &Entries() const { return entries_; }

 private:
  std::vector<PCI_IRQ_ROUTING_SLOT_ENTRY> entries_;
  BOARD_IRQ_ROUTING_PROTOCOL protocol_{};
  EFI_HANDLE handle_ = nullptr;
};

}  // namespace sim
