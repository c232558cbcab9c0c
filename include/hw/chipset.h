// The chipset registers in the root-complex register block (RCRB) that the ME interface uses: the
// HPET decode register, the function-disable register FD2 of the ME's PCI device, and the
// flash-descriptor observability pair FDOC/FDOD through which the descriptor's soft straps are read.
#pragma once

#include "hw/register.h"

namespace hw {

constexpr UINTN kRcrbBase = 0xFED1C000;
constexpr UINTN kRcrbSize = 0x4000;
constexpr MmioSpace RcrbSpace() { return MmioSpace(kRcrbBase); }

// HPTC: whether and where the HPET's registers are decoded.
struct HpetDecode : RegisterBase<HpetDecode, UINT32> {
  HW_REG_BIT(7, AddressEnable);
  HW_REG_FIELD(1, 0, AddressSelect);
  static constexpr RegisterAddr<HpetDecode> Get() { return RegisterAddr<HpetDecode>(0x3404); }
  // The select value that decodes the HPET at kHpetBase (hw/hpet.h).
  static constexpr UINT32 kSelectHpetBase = 0;
};

// FD2: a set bit hides one function of the ME's PCI device (hw/heci.h), bit 1 + the function number.
struct FunctionDisable2 : RegisterBase<FunctionDisable2, UINT32> {
  HW_REG_BIT(4, KtDisable);            // function 3: keyboard-and-text redirection
  HW_REG_BIT(3, IderDisable);          // function 2: IDE redirection
  HW_REG_BIT(2, MeInterface2Disable);  // function 1
  HW_REG_BIT(1, MeInterface1Disable);  // function 0: the HECI function
  static constexpr RegisterAddr<FunctionDisable2> Get() { return RegisterAddr<FunctionDisable2>(0x3428); }
  // The bit that hides Function (0-3) of the ME's device.
  static constexpr UINT32 DisableMaskOf(UINT32 Function) { return MeInterface1DisableMask << Function; }
};

// FDOC: chooses the flash-descriptor dword that FDOD returns.
struct FlashDescriptorControl : RegisterBase<FlashDescriptorControl, UINT32> {
  HW_REG_FIELD(14, 12, Section);
  HW_REG_FIELD(11, 2, DwordIndex);
  static constexpr RegisterAddr<FlashDescriptorControl> Get() { return RegisterAddr<FlashDescriptorControl>(0x38B0); }
};

// FDOD: the descriptor dword FDOC chose (read-only).
struct FlashDescriptorData : RegisterBase<FlashDescriptorData, UINT32> {
  static constexpr RegisterAddr<FlashDescriptorData> Get() { return RegisterAddr<FlashDescriptorData>(0x38B4); }
};

// The descriptor section holding the PCH soft straps.
constexpr UINT32 kFlashDescriptorPchStraps = 4;

// PCH soft strap 10, read through FDOC/FDOD.
struct PchSoftStrap10 : RegisterBase<PchSoftStrap10, UINT32> {
  HW_REG_BIT(7, MeDisable);  // the ME is disabled: its host interface is not to be brought up
  static constexpr UINT32 kDwordIndex = 10;
};

}  // namespace hw
