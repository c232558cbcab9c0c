// The CMOS bank behind ports 0x70 (index) and 0x71 (data), and the registers this firmware keeps in it.
#pragma once

#include "hw/register.h"

namespace hw {

// The index port: bits 0-6 choose one of 128 registers; bit 7 masks NMI and is not part of the index.
struct CmosIndex : RegisterBase<CmosIndex, UINT8> {
  HW_REG_BIT(7, NmiDisable);
  HW_REG_FIELD(6, 0, Index);
  static constexpr RegisterAddr<CmosIndex> Get() { return RegisterAddr<CmosIndex>(0x70); }
};

// The data port: the register the index port chose.
struct CmosData : RegisterBase<CmosData, UINT8> {
  static constexpr RegisterAddr<CmosData> Get() { return RegisterAddr<CmosData>(0x71); }
};

constexpr UINT16 kCmosPortBase = 0x70;
constexpr UINT16 kCmosPortCount = 2;
constexpr UINTN kCmosBankSize = 128;

// PpStageRegister: the physical-presence stage, bits 0-6 (0 = nothing armed, 1-3), bit 7 not used.
constexpr UINT8 kCmosPpStageRegister = 0x6F;

// The value held in PpStageRegister. Bit 7 has no meaning to this firmware: it is reported as read
// and every write leaves it 0.
struct CmosPpStage : RegisterBase<CmosPpStage, UINT8> {
  HW_REG_BIT(7, HighBit);
  HW_REG_FIELD(6, 0, Stage);
};

}  // namespace hw
