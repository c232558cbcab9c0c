// The test platform of VideoInventoryDxe.
#include "video_fixture.h"

#include <cstring>

#include "guid/video_variables.h"

namespace video_test {

// Secondary and subordinate give the range of buses behind the bridge; Workstation's root port 2,
// for example, owns buses 2 to 6, which takes in the switch ports and their slot buses 4 to 6.
sim::PciFunctionDescription Bridge(std::string name, uint8_t bus, uint8_t device, uint8_t function, uint8_t secondary,
                                   uint8_t subordinate) {
  sim::PciFunctionDescription f;
  f.name = std::move(name);
  f.bus = bus;
  f.device = device;
  f.function = function;
  f.device_id = 0x3C04;
  f.base_class = 0x06;
  f.sub_class = 0x04;
  f.secondary_bus = secondary;
  f.subordinate_bus = subordinate;
  return f;
}

// Base class 0x03 is the PCI display class; device and function keep the struct's defaults, so
// callers that put several displays on one bus set the device themselves, as the selection tests
// do.
sim::PciFunctionDescription Display(std::string name, uint8_t bus, uint16_t vendor, uint16_t device_id,
                                    uint8_t sub_class, uint8_t prog_if) {
  sim::PciFunctionDescription f;
  f.name = std::move(name);
  f.bus = bus;
  f.vendor_id = vendor;
  f.device_id = device_id;
  f.base_class = 0x03;
  f.sub_class = sub_class;
  f.prog_if = prog_if;
  return f;
}

sim::PciFunctionDescription Endpoint(std::string name, uint8_t bus, uint8_t device, uint8_t function,
                                     uint8_t base_class, uint8_t sub_class) {
  sim::PciFunctionDescription f;
  f.name = std::move(name);
  f.bus = bus;
  f.device = device;
  f.function = function;
  f.device_id = 0x1D00;
  f.base_class = base_class;
  f.sub_class = sub_class;
  return f;
}

// Two root buses, 0x00 and 0x80, each socket owning one half of the bus numbers, so the slot 6 and
// slot 7 controllers sit under the second root.
Platform Workstation() {
  Platform p;
  p.pci.roots = {{0x00, 0}, {0x80, 1}};
  p.pci.sockets = {{true, 0x00, 0x7F}, {true, 0x80, 0xFF}};
  p.pci.functions = {
      Endpoint("host bridge", 0, 0, 0, 0x06, 0x00),
      Bridge("root port 1 (slot 1)", 0, 1, 0, 0x01, 0x01),
      Bridge("root port 2 (switch)", 0, 2, 0, 0x02, 0x06),
      Bridge("root port 3 (slot 5)", 0, 3, 0, 0x07, 0x07),
      Bridge("root port 17 (onboard)", 0, 17, 0, 0x0A, 0x0A),
      Endpoint("device 25", 0, 25, 0, 0x02, 0x00),
      Bridge("root port 28.0 (onboard display)", 0, 28, 0, 0x08, 0x08),
      Bridge("root port 28.4 (onboard)", 0, 28, 4, 0x09, 0x09),
      Endpoint("device 31.2", 0, 31, 2, 0x01, 0x06),
      Bridge("switch upstream", 0x02, 0, 0, 0x03, 0x06),
      Bridge("switch port (slot 2)", 0x03, 0, 0, 0x04, 0x04),
      Bridge("switch port (slot 3)", 0x03, 1, 0, 0x05, 0x05),
      Bridge("switch port (slot 4)", 0x03, 2, 0, 0x06, 0x06),
      Display("slot 2 display", kSlot2Bus, 0x10DE, 0x1C30),
      Display("slot 3 excluded display", kSlot3Bus, 0x10DE, 0x1096),
      Display("slot 4 other display", kSlot4Bus, 0x1002, 0x66A1, 0x80),
      Display("slot 5 display", kSlot5Bus, 0x1A03, 0x2000),
      Display("onboard display", kOnboardBus, 0x102B, 0x0522),
      Endpoint("onboard network", 0x09, 0, 0, 0x02, 0x00),
      Bridge("socket 1 root port (slot 6)", 0x80, 2, 0, 0x81, 0x81),
      Bridge("socket 1 root port (slot 7)", 0x80, 3, 0, 0x82, 0x82),
      Display("slot 6 display", kSlot6Bus, 0x1002, 0x6798),
  };
  // Each entry ties a bus and device to a slot number; entries with slot 0 mark onboard positions,
  // which the inventory records as slot 0 and publishes after every numbered slot.
  p.board.slots = {{0x01, 0, 1}, {0x04, 0, 2}, {0x05, 0, 3}, {0x06, 0, 4}, {0x07, 0, 5},
                   {0x81, 0, 6}, {0x82, 0, 7}, {0x08, 0, 0}, {0x09, 0, 0}, {0x00, 25, 0}};
  p.board.tokens = sim::PlatformTokens::Board(2, 4);
  return p;
}

std::vector<uint8_t> Slot6Path() {
  return {0x02, 0x01, 0x0C, 0x00, 0xD0, 0x41, 0x03, 0x0A, 0x01, 0x00, 0x00, 0x00,  // PciRoot(1)
          0x01, 0x01, 0x06, 0x00, 0x00, 0x02,                                      // Pci(2,0)
          0x01, 0x01, 0x06, 0x00, 0x00, 0x00,                                      // Pci(0,0)
          0x7F, 0xFF, 0x04, 0x00};
}

// Every byte gets a position-derived value (byte 10 holds 73) so a test comparing the whole
// variable notices any byte other than the two set here changing.
std::vector<uint8_t> SetupBytes(uint8_t byte301, uint8_t byte336) {
  std::vector<uint8_t> setup(SETUP_VARIABLE_SIZE);
  for (size_t i = 0; i < setup.size(); i++) setup[i] = static_cast<uint8_t>(i * 7 + 3);
  setup[SETUP_SLOT1_BRIDGE_OFFSET] = byte301;
  setup[SETUP_VGA_COUNT_OFFSET] = byte336;
  return setup;
}

// Root port s, at device 8 + s, owns only bus s, so slot s is bus s; the onboard port's bus 0x20
// has no slot entry, so a display there is outside every slot.
Platform Simple(std::vector<uint8_t> displays) {
  Platform p;
  p.pci.roots = {{0x00, 0}};
  p.pci.sockets = {{true, 0x00, 0xFF}};
  p.pci.functions.push_back(Endpoint("host bridge", 0, 0, 0, 0x06, 0x00));
  for (uint8_t slot = 1; slot <= 7; slot++) {
    p.pci.functions.push_back(
        Bridge("root port " + std::to_string(slot), 0, static_cast<uint8_t>(8 + slot), 0, slot, slot));
    p.board.slots.push_back({slot, 0, slot});
  }
  p.pci.functions.push_back(Bridge("onboard port", 0, 16, 0, 0x20, 0x20));
  for (uint8_t bus : displays) {
    p.pci.functions.push_back(Display("display on bus " + std::to_string(bus), bus, 0x10DE, 0x1C30));
  }
  p.board.tokens = sim::PlatformTokens::Board(0, std::nullopt);
  return p;
}

// Only the first Boot adds the topology and processor, so later boots keep the first platform's
// PCI layout and take just the new board and faults; the mark at the end makes later checks start
// from a booted machine.
void VideoBench::Boot(const Platform &platform, sim::DxeFaults faults) {
  if (dxe_) {
    ShutDown();
    machine_.Reset();
  }
  if (topology_ == nullptr) {
    topology_ = &machine_.Add<sim::PciTopology>(platform.pci);
    machine_.Add<sim::Processor>(platform.signature);
  }
  dxe_.emplace(machine_, sim::DxeOptions{}, std::move(faults));
  board_.emplace(*dxe_, *topology_, platform.board);
  // pci_ points into board_, which is why ShutDown clears it before resetting board_.
  pci_ = &board_->pci();
  Mark();
}

EFI_STATUS VideoBench::StartDriver(EFI_HANDLE *image) {
  EFI_STATUS status = dxe_->RunDriver("VideoInventoryDxe", image);
  // Marking again means TraceSinceMark and ExpectPoolBalanced see only what happens after the
  // entry point returns, such as the variable reads made while answering Ask.
  Mark();
  return status;
}

PRIMARY_VGA_PROTOCOL *VideoBench::Protocol() {
  const EFI_GUID guid = PRIMARY_VGA_PROTOCOL_GUID;
  return static_cast<PRIMARY_VGA_PROTOCOL *>(dxe_->FindProtocol(guid));
}

// Four baselines are taken together: pool, trace length, PCI call count, and the topology's write
// log, which is emptied rather than recorded.
void VideoBench::Mark() {
  pool_mark_ = dxe_->PoolMark();
  trace_mark_ = machine_.trace.Events().size();
  pci_calls_mark_ = pci_->Calls();
  topology_->ClearWrites();
}

std::vector<sim::TraceEvent> VideoBench::TraceSinceMark(const std::string &kind) const {
  std::vector<sim::TraceEvent> out;
  const auto &events = machine_.trace.Events();
  for (size_t i = trace_mark_; i < events.size(); i++) {
    if (events[i].kind == kind) out.push_back(events[i]);
  }
  return out;
}

void VideoBench::ExpectPoolBalanced() {
  // Before the first Boot or after ShutDown there is no pool to check.
  if (!dxe_) return;
  EXPECT_TRUE(dxe_->OutstandingPoolSince(pool_mark_).empty()) << "pool left allocated";
  EXPECT_TRUE(dxe_->PoolErrors().empty());
}

void VideoBench::ShutDown() {
  pci_ = nullptr;
  // board_ was built on *dxe_, so it goes first.
  board_.reset();
  dxe_.reset();
}

std::vector<uint8_t> VideoBench::Variable(const std::u16string &name, const EFI_GUID &guid) const {
  const sim::Variable *v = machine_.variables.Find(name, guid);
  // A missing variable and an empty one both give an empty vector; HasVariable tells them apart.
  return v ? v->data : std::vector<uint8_t>{};
}

bool VideoBench::HasVariable(const std::u16string &name, const EFI_GUID &guid) const {
  return machine_.variables.Find(name, guid) != nullptr;
}

void VideoBench::SetVariable(const std::u16string &name, const EFI_GUID &guid, uint32_t attributes,
                             std::vector<uint8_t> data) {
  machine_.variables.Set(name, guid, attributes, std::move(data));
}

std::vector<uint64_t> VideoBench::SysBuses() const {
  const EFI_GUID guid = SYS_BUSES_VARIABLE_GUID;
  std::vector<uint8_t> bytes = Variable(u"SysBuses", guid);
  // Whole 8-byte entries only: 20 bytes give two entries and the last four bytes are dropped.
  std::vector<uint64_t> entries(bytes.size() / 8);
  std::memcpy(entries.data(), bytes.data(), entries.size() * 8);
  return entries;
}

}  // namespace video_test
