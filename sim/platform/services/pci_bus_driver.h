// Stand-in for the PCI bus driver (firmware outside this system): one handle per enumerated
// function of the PCI topology, carrying EFI_PCI_IO_PROTOCOL and the function's device path.
// GetLocation and configuration reads and writes (8, 16 and 32 bits) reach the topology's
// registers; the other members answer EFI_UNSUPPORTED. Where UEFI 2.10, 14.4 leaves a PCI bus
// driver room (handle order, device paths, warnings, outputs of a failed call), PciIoReadings
// chooses.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "efi/pci_io.h"
#include "sim/devices/pci_topology.h"
#include "sim/foundation/dxe/dxe_foundation.h"

namespace sim {

// The readings a PCI bus driver may take; the defaults are the first one.
struct PciIoReadings {
  // The order in which the handles are made, and so listed by LocateHandleBuffer: the topology's
  // (a parent bridge before what lies behind it), the reverse, or a fixed shuffle chosen by seed.
  enum class Order { kListed, kReversed, kShuffled } order = Order::kListed;
  uint32_t seed = 1;
  bool device_paths = true;                  // false: no handle carries EFI_DEVICE_PATH_PROTOCOL
  EFI_STATUS read_status = EFI_SUCCESS;      // Pci.Read's and Pci.Write's status when they succeed
  EFI_STATUS location_status = EFI_SUCCESS;  // GetLocation's status when it succeeds
  // Calls that fail: Pci.Read of one function (at one offset, or at any), or its GetLocation.
  struct Failure {
    enum class Member { kPciRead, kGetLocation } member = Member::kPciRead;
    PciLocation at;
    std::optional<uint16_t> offset;
    EFI_STATUS status = EFI_DEVICE_ERROR;
  };
  std::vector<Failure> failures;
  // What a failed call leaves in its outputs: nothing written, zeros, or all ones.
  enum class OnError { kLeft, kZeros, kOnes } outputs_on_error = OnError::kLeft;
};

class PciBusDriver {
 public:
  // Installs the handles in the order the readings say. Lives as long as the DXE boot uses the
  // handles.
  PciBusDriver(DxeBoot &dxe, PciTopology &topology, PciIoReadings readings = {});
  PciBusDriver(const PciBusDriver &) = delete;
  PciBusDriver &operator=(const PciBusDriver &) = delete;

  struct Instance {
    EFI_PCI_IO_PROTOCOL protocol;  // first member: the interface pointer is the instance
    PciBusDriver *owner;
    PciLocation at;
    EFI_HANDLE handle = nullptr;
    std::vector<uint8_t> device_path;  // empty: no device path on the handle
  };
  const std::vector<std::unique_ptr<Instance>> &Instances() const { return instances_; }
  const Instance *InstanceOf(EFI_HANDLE handle) const;
  EFI_HANDLE HandleOf(PciLocation at) const;

  // Calls of GetLocation and Pci.Read / Pci.Write through every instance, so tests can tell
  // whether a driver walked the handles.
  unsigned Calls() const { return calls_; }

 private:
  static EFI_STATUS EFIAPI GetLocation(EFI_PCI_IO_PROTOCOL *, UINTN *, UINTN *, UINTN *, UINTN *);
  static EFI_STATUS EFIAPI ConfigRead(EFI_PCI_IO_PROTOCOL *, EFI_PCI_IO_PROTOCOL_WIDTH, UINT32, UINTN, VOID *);
  static EFI_STATUS EFIAPI ConfigWrite(EFI_PCI_IO_PROTOCOL *, EFI_PCI_IO_PROTOCOL_WIDTH, UINT32, UINTN, VOID *);
  static Instance *From(EFI_PCI_IO_PROTOCOL *protocol);
  static EFI_STATUS EFIAPI PollUnsupported(EFI_PCI_IO_PROTOCOL *, EFI_PCI_IO_PROTOCOL_WIDTH, UINT8, UINT64, UINT64,
                                           UINT64, UINT64, UINT64 *);
  static EFI_STATUS EFIAPI IoMemUnsupported(EFI_PCI_IO_PROTOCOL *, EFI_PCI_IO_PROTOCOL_WIDTH, UINT8, UINT64, UINTN,
                                            VOID *);
  static EFI_STATUS EFIAPI CopyMemUnsupported(EFI_PCI_IO_PROTOCOL *, EFI_PCI_IO_PROTOCOL_WIDTH, UINT8, UINT64, UINT8,
                                              UINT64, UINTN);
  static EFI_STATUS EFIAPI MapUnsupported(EFI_PCI_IO_PROTOCOL *, EFI_PCI_IO_PROTOCOL_OPERATION, VOID *, UINTN *,
                                          EFI_PHYSICAL_ADDRESS *, VOID **);
  static EFI_STATUS EFIAPI UnmapUnsupported(EFI_PCI_IO_PROTOCOL *, VOID *);
  static EFI_STATUS EFIAPI AllocateBufferUnsupported(EFI_PCI_IO_PROTOCOL *, EFI_ALLOCATE_TYPE, EFI_MEMORY_TYPE, UINTN,
                                                     VOID **, UINT64);
  static EFI_STATUS EFIAPI FreeBufferUnsupported(EFI_PCI_IO_PROTOCOL *, UINTN, VOID *);
  static EFI_STATUS EFIAPI FlushUnsupported(EFI_PCI_IO_PROTOCOL *);
  static EFI_STATUS EFIAPI AttributesUnsupported(EFI_PCI_IO_PROTOCOL *, EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION, UINT64,
                                                 UINT64 *);
  static EFI_STATUS EFIAPI GetBarAttributesUnsupported(EFI_PCI_IO_PROTOCOL *, UINT8, UINT64 *, VOID **);
  static EFI_STATUS EFIAPI SetBarAttributesUnsupported(EFI_PCI_IO_PROTOCOL *, UINT64, UINT8, UINT64 *, UINT64 *);

  // The status of a call of `member` at `offset`: a failure's, or the reading's success status.
  EFI_STATUS Answer(const Instance &i, PciIoReadings::Failure::Member member, uint32_t offset) const;
  void FillFailed(void *output, size_t bytes) const;

  PciTopology &topology_;
  PciIoReadings readings_;
  std::vector<std::unique_ptr<Instance>> instances_;
  unsigned calls_ = 0;
};

}  // namespace sim
