// The simulated board's PCI IRQ routing slot entries.
#include "sim/platform/services/board_irq_routing.h"

#include <algorithm>

namespace sim {

namespace {
const EFI_GUID kRoutingGuid = BOARD_IRQ_ROUTING_PROTOCOL_GUID;
}

PCI_IRQ_ROUTING_SLOT_ENTRY BoardIrqRouting::Entry(const Slot &s) {
  PCI_IRQ_ROUTING_SLOT_ENTRY e{};
  e.Bus = s.bus;
  // The function bits stay 0: device 2 gives DevFunc 0x10, and device 0x1F gives 0xF8.
  e.DevFunc = static_cast<uint8_t>(s.device << 3);
  // Pins A-D on links 1-4, each routable to IRQs 3-7, 9-12, 14, 15 (a common board choice).
  for (uint8_t pin = 0; pin < 4; pin++) {
    e.Pin[pin].Link = static_cast<uint8_t>(pin + 1);
    e.Pin[pin].Bitmap = 0xDEF8;
  }
  e.Slot = s.slot;
  return e;
}

BoardIrqRouting::BoardIrqRouting(DxeBoot &dxe, std::vector<PCI_IRQ_ROUTING_SLOT_ENTRY> entries,
                                 IrqRoutingReadings readings)
    : entries_(std::move(entries)) {
  // The reversal happens before the address is taken, and entries_ is not changed afterwards, so
  // SlotEntries keeps pointing at live data.
  if (readings.reversed) std::reverse(entries_.begin(), entries_.end());
  if (!entries_.empty()) {
    protocol_.SlotEntries = reinterpret_cast<uintptr_t>(entries_.data());
  } else if (readings.empty_at_address) {
    // An empty table gets the address of the zeroed none_ entry. Without empty_at_address,
    // SlotEntries keeps its value-initialized 0. Either way the length set below is 0.
    protocol_.SlotEntries = reinterpret_cast<uintptr_t>(&none_);
  }
  protocol_.SlotEntriesLength = entries_.size() * sizeof(PCI_IRQ_ROUTING_SLOT_ENTRY);
  dxe.InstallProtocol(&handle_, kRoutingGuid, &protocol_);
}

}  // namespace sim
