// PCI configuration space through the memory-mapped window (PCI Express Base 3.0, 7.2.2): register
// (bus, device, function, offset) at 0xF0000000 + (bus << 20) + (device << 15) + (function << 12)
// + offset. The common header registers every function has (PCI Local Bus 3.0, 6.1).
#pragma once

#include "hw/register.h"

namespace hw {

constexpr UINTN kPciExpressBase = 0xF0000000;
constexpr UINTN kPciExpressSize = 0x10000000;  // 256 buses

// Where each part of a location sits in a window address, and how wide it is.
constexpr unsigned kPciExpressBusShift = 20;
constexpr unsigned kPciExpressDeviceShift = 15;
constexpr unsigned kPciExpressFunctionShift = 12;
constexpr UINT8 kPciMaxDevice = 0x1F;
constexpr UINT8 kPciMaxFunction = 0x7;
constexpr UINT16 kPciConfigSpaceSize = 0x1000;  // one function's registers (PCI Express extended space)
constexpr UINT16 kPciCommonHeaderSize = 0x40;   // the common header; device-specific registers follow

constexpr UINTN PciConfigAddress(UINT8 Bus, UINT8 Device, UINT8 Function, UINT16 Offset) {
  return kPciExpressBase + ((UINTN)Bus << kPciExpressBusShift) +
         ((UINTN)(Device & kPciMaxDevice) << kPciExpressDeviceShift) +
         ((UINTN)(Function & kPciMaxFunction) << kPciExpressFunctionShift) + (Offset & (kPciConfigSpaceSize - 1));
}

// A window address taken apart: the function it reaches and the register's offset in it.
struct PciConfigLocation {
  UINT8 Bus;
  UINT8 Device;
  UINT8 Function;
  UINT16 Offset;
};

// The location of Address, which the caller has checked lies in
// [kPciExpressBase, kPciExpressBase + kPciExpressSize).
constexpr PciConfigLocation PciConfigDecode(UINTN Address) {
  const UINTN Relative = Address - kPciExpressBase;
  return {(UINT8)(Relative >> kPciExpressBusShift), (UINT8)((Relative >> kPciExpressDeviceShift) & kPciMaxDevice),
          (UINT8)((Relative >> kPciExpressFunctionShift) & kPciMaxFunction),
          (UINT16)(Relative & (kPciConfigSpaceSize - 1))};
}

static_assert(PciConfigAddress(0xFF, 0x1F, 7, 0xFFF) == kPciExpressBase + kPciExpressSize - 1,
              "the window ends where bus 255's last register does");
static_assert(PciConfigDecode(PciConfigAddress(0x7F, 0x0B, 3, 0x1C0)).Bus == 0x7F &&
                  PciConfigDecode(PciConfigAddress(0x7F, 0x0B, 3, 0x1C0)).Device == 0x0B &&
                  PciConfigDecode(PciConfigAddress(0x7F, 0x0B, 3, 0x1C0)).Function == 3 &&
                  PciConfigDecode(PciConfigAddress(0x7F, 0x0B, 3, 0x1C0)).Offset == 0x1C0,
              "decoding undoes PciConfigAddress");

// The space of one function's configuration registers.
constexpr MmioSpace PciConfigSpace(UINT8 Bus, UINT8 Device, UINT8 Function) {
  return MmioSpace(PciConfigAddress(Bus, Device, Function, 0));
}

struct PciVendorDeviceId : RegisterBase<PciVendorDeviceId, UINT32> {
  HW_REG_FIELD(31, 16, DeviceId);
  HW_REG_FIELD(15, 0, VendorId);
  static constexpr RegisterAddr<PciVendorDeviceId> Get() { return RegisterAddr<PciVendorDeviceId>(0x00); }
};

struct PciCommand : RegisterBase<PciCommand, UINT16> {
  HW_REG_BIT(2, BusMaster);
  HW_REG_BIT(1, MemorySpace);
  HW_REG_BIT(0, IoSpace);
  static constexpr RegisterAddr<PciCommand> Get() { return RegisterAddr<PciCommand>(0x04); }
};

// The status register: bit 4 says the function has a capabilities list (PCI Local Bus 3.0, 6.2.3).
struct PciStatus : RegisterBase<PciStatus, UINT16> {
  HW_REG_BIT(4, CapabilitiesList);
  static constexpr RegisterAddr<PciStatus> Get() { return RegisterAddr<PciStatus>(0x06); }
};

// Class code (base class, subclass, programming interface) and revision.
struct PciClassRevision : RegisterBase<PciClassRevision, UINT32> {
  HW_REG_FIELD(31, 24, BaseClass);
  HW_REG_FIELD(23, 16, SubClass);
  HW_REG_FIELD(15, 8, ProgIf);
  HW_REG_FIELD(7, 0, RevisionId);
  static constexpr RegisterAddr<PciClassRevision> Get() { return RegisterAddr<PciClassRevision>(0x08); }
};

struct PciBar0 : RegisterBase<PciBar0, UINT32> {
  static constexpr RegisterAddr<PciBar0> Get() { return RegisterAddr<PciBar0>(0x10); }
};

// Type 1 (PCI-to-PCI bridge) bus numbers.
struct PciBridgeBusNumbers : RegisterBase<PciBridgeBusNumbers, UINT32> {
  HW_REG_FIELD(23, 16, SubordinateBus);
  HW_REG_FIELD(15, 8, SecondaryBus);
  HW_REG_FIELD(7, 0, PrimaryBus);
  static constexpr RegisterAddr<PciBridgeBusNumbers> Get() { return RegisterAddr<PciBridgeBusNumbers>(0x18); }
};

// The class code's upper word: base class and subclass (the word at offset 0x0A).
struct PciClassWord : RegisterBase<PciClassWord, UINT16> {
  HW_REG_FIELD(15, 8, BaseClass);
  HW_REG_FIELD(7, 0, SubClass);
  static constexpr RegisterAddr<PciClassWord> Get() { return RegisterAddr<PciClassWord>(0x0A); }
};

// Header type: bits 6:0 the layout (0 device, 1 PCI-to-PCI bridge), bit 7 a multi-function device.
struct PciHeaderType : RegisterBase<PciHeaderType, UINT8> {
  HW_REG_BIT(7, MultiFunction);
  HW_REG_FIELD(6, 0, Layout);
  static constexpr RegisterAddr<PciHeaderType> Get() { return RegisterAddr<PciHeaderType>(0x0E); }
};
constexpr UINT8 kPciHeaderLayoutDevice = 0;
constexpr UINT8 kPciHeaderLayoutBridge = 1;

// The bridge bus numbers one byte at a time, as firmware commonly reads them.
struct PciSecondaryBus : RegisterBase<PciSecondaryBus, UINT8> {
  static constexpr RegisterAddr<PciSecondaryBus> Get() { return RegisterAddr<PciSecondaryBus>(0x19); }
};
struct PciSubordinateBus : RegisterBase<PciSubordinateBus, UINT8> {
  static constexpr RegisterAddr<PciSubordinateBus> Get() { return RegisterAddr<PciSubordinateBus>(0x1A); }
};

// Class codes (PCI Code and ID Assignment 1.11, 1.4 and 1.7).
constexpr UINT8 kPciClassDisplay = 0x03;
constexpr UINT8 kPciSubclassVga = 0x00;  // VGA-compatible controller
constexpr UINT8 kPciSubclassOtherDisplay = 0x80;
constexpr UINT8 kPciClassBridge = 0x06;
constexpr UINT8 kPciSubclassPciToPci = 0x04;
constexpr UINT8 kPciClassCommunication = 0x07;
constexpr UINT8 kPciSubclassOtherCommunication = 0x80;
constexpr UINT8 kPciClassSystemPeripheral = 0x08;
constexpr UINT8 kPciSubclassOtherSystemPeripheral = 0x80;
constexpr UINT16 kPciClassWordPciToPciBridge = (UINT16)(kPciClassBridge << 8 | kPciSubclassPciToPci);
constexpr UINT16 kPciVendorIdNone = 0xFFFF;  // what an absent function's identifier reads

}  // namespace hw
