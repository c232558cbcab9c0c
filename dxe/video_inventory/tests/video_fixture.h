// The platform around VideoInventoryDxe for its tests: a machine with a PCI hierarchy, the sockets'
// uncore and a processor, the DXE foundation, and the board firmware's protocols. A test describes
// the platform, boots it, and talks to the driver image (a fresh copy per boot, as firmware loads
// it) or to the module code linked into the test.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol/primary_vga.h"
#include "sim/devices/pci_topology.h"
#include "sim/devices/processor.h"
#include "sim/foundation/dxe/dxe_foundation.h"
#include "sim/platform/services/board_firmware.h"
#include "sim/platform/callers/video_consumer.h"

namespace video_test {

constexpr uint32_t kSignatureDevice22 = 0x306E4;  // target register at device 22 function 1
constexpr uint32_t kSignatureDevice13 = 0x206D7;  // any other processor: device 13 function 6

// Everything the platform offers the driver: the hardware and the board firmware.
struct Platform {
  sim::PciTopologyConfig pci;
  sim::BoardFirmwareConfig board;
  uint32_t signature = kSignatureDevice22;
};

// Builders for platform descriptions.
sim::PciFunctionDescription Bridge(std::string name, uint8_t bus, uint8_t device, uint8_t function, uint8_t secondary,
                                   uint8_t subordinate);
sim::PciFunctionDescription Display(std::string name, uint8_t bus, uint16_t vendor, uint16_t device_id,
                                    uint8_t sub_class = 0x00, uint8_t prog_if = 0x00);
sim::PciFunctionDescription Endpoint(std::string name, uint8_t bus, uint8_t device, uint8_t function,
                                     uint8_t base_class, uint8_t sub_class);

// The workstation: two sockets (buses 00-7F and 80-FF), seven slots behind root ports and a
// switch, board variant 2 with the onboard root port at function 4 of device 28, and display
// controllers in slots 2 (NVIDIA), 3 (an excluded NVIDIA), 4 (a non-VGA display controller),
// 5 (a vendor without a name) and 6 (ATI), and a Matrox controller on the board.
Platform Workstation();
// Its display controllers' locations.
constexpr uint8_t kSlot2Bus = 0x04, kSlot3Bus = 0x05, kSlot4Bus = 0x06, kSlot5Bus = 0x07, kOnboardBus = 0x08,
                  kSlot6Bus = 0x81, kSlot7Bus = 0x82;

// The slot-6 controller's device path: PciRoot(1)/Pci(2,0)/Pci(0,0).
std::vector<uint8_t> Slot6Path();

std::vector<uint8_t> SetupBytes(uint8_t byte301, uint8_t byte336);

// A platform with one socket and just a root port per listed slot bus (slot s at bus s), with a
// display controller on each bus in `displays`.
Platform Simple(std::vector<uint8_t> displays);

// One machine with the platform around the driver. A test fixture is one; a test that compares
// two machines (the same platform under two readings of its services) makes a second.
class VideoBench {
 public:
  // Brings the platform up (on the same machine each time: its variables and devices persist; a
  // second Boot is the next boot after a reset).
  void Boot(const Platform &platform, sim::DxeFaults faults = {});
  // Loads and starts the driver image; returns its entry status.
  EFI_STATUS StartDriver(EFI_HANDLE *image = nullptr);
  // The driver's protocol as another driver finds it (nullptr when not installed).
  PRIMARY_VGA_PROTOCOL *Protocol();
  sim::VideoConsumer::Answer Ask() { return sim::VideoConsumer::Ask(*dxe_); }

  void ExpectPoolBalanced();
  void ShutDown();
  // Marks the pool, the trace and the PCI call count, so the next checks see only what follows.
  void Mark();
  uint64_t PoolAllocationsSinceMark() const { return dxe_->PoolAllocations() - pool_mark_; }
  std::vector<sim::TraceEvent> TraceSinceMark(const std::string &kind) const;
  unsigned PciCallsSinceMark() const { return pci_->Calls() - pci_calls_mark_; }

  std::vector<uint8_t> Variable(const std::u16string &name, const EFI_GUID &guid) const;
  bool HasVariable(const std::u16string &name, const EFI_GUID &guid) const;
  void SetVariable(const std::u16string &name, const EFI_GUID &guid, uint32_t attributes, std::vector<uint8_t> data);
  std::vector<uint64_t> SysBuses() const;

  uint32_t Register(sim::PciLocation at, uint16_t offset) const { return topology_->Inspect(at, offset, 4); }

  sim::Machine machine_;
  sim::PciTopology *topology_ = nullptr;
  std::optional<sim::DxeBoot> dxe_;
  std::optional<sim::BoardFirmware> board_;
  sim::PciBusDriver *pci_ = nullptr;

 private:
  uint64_t pool_mark_ = 0;
  size_t trace_mark_ = 0;
  unsigned pci_calls_mark_ = 0;
};

class VideoFixture : public ::testing::Test, public VideoBench {
 protected:
  void TearDown() override {
    ExpectPoolBalanced();
    ShutDown();
  }
};

}  // namespace video_test
