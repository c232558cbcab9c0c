// The processor uncore registers that steer legacy VGA cycles between the sockets. Each socket's
// uncore functions sit in PCI configuration space on the socket's own buses (see hw/pci.h for the
// memory-mapped window); the registers are reached with PciConfigSpace(bus, device, function).
#pragma once

#include "hw/pci.h"

namespace hw {

// Identifier word of the uncore function on a socket's last bus: it reads kUncoreVendorId when the
// socket's uncore answers (an absent one reads all ones).
struct UncorePresence : RegisterBase<UncorePresence, UINT16> {
  static constexpr RegisterAddr<UncorePresence> Get() { return RegisterAddr<UncorePresence>(0x00); }
};
constexpr UINT8 kUncorePresenceDevice = 11;
constexpr UINT8 kUncorePresenceFunction = 3;
constexpr UINT16 kUncoreVendorId = 0x8086;

// Legacy VGA decode of one socket, on the socket's first bus. Set: legacy VGA cycles lie behind
// another socket; clear: this socket's buses hold the VGA device.
struct UncoreSocketVga : RegisterBase<UncoreSocketVga, UINT32> {
  HW_REG_BIT(19, VgaElsewhere);
  static constexpr RegisterAddr<UncoreSocketVga> Get() { return RegisterAddr<UncoreSocketVga>(0x1C0); }
};
constexpr UINT8 kUncoreSocketVgaDevice = 5;
constexpr UINT8 kUncoreSocketVgaFunction = 0;

// The socket legacy VGA cycles are sent to, on the socket's last bus. Its function differs by
// processor generation (kVgaTarget... below).
struct UncoreVgaTarget : RegisterBase<UncoreVgaTarget, UINT32> {
  HW_REG_FIELD(8, 6, TargetSocket);
  static constexpr RegisterAddr<UncoreVgaTarget> Get() { return RegisterAddr<UncoreVgaTarget>(0xF0); }
};
// Processors whose signature (CPUID leaf 1 EAX) without its stepping equals this keep the target
// register at device 22 function 1; every other processor at device 13 function 6.
constexpr UINT32 kProcessorSignatureSteppingMask = 0xF;
constexpr UINT32 kProcessorSignatureVgaTargetAtDevice22 = 0x306E0;
constexpr UINT8 kVgaTargetDevice22 = 22;
constexpr UINT8 kVgaTargetFunction22 = 1;
constexpr UINT8 kVgaTargetDevice13 = 13;
constexpr UINT8 kVgaTargetFunction13 = 6;

}  // namespace hw
