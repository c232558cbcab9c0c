// PeiBaseLib: CMOS registers through the index and data ports of hw/cmos.h.
#include "hw/cmos.h"

#include "pei_base_lib.h"

namespace {

VOID SelectCmosRegister(UINT8 Register) {
  hw::CmosIndex::Get().FromValue(0).SetIndex(Register).WriteTo(hw::PortSpace());
}

}  // namespace

UINT8 CmosRead(UINT8 Register) {
  SelectCmosRegister(Register);
  return hw::CmosData::Get().ReadFrom(hw::PortSpace()).RegValue();
}

VOID CmosWrite(UINT8 Register, UINT8 Value) {
  SelectCmosRegister(Register);
  hw::CmosData::Get().FromValue(Value).WriteTo(hw::PortSpace());
}
