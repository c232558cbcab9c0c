// The TPM's TIS registers (TCG PC Client Specific TPM Interface (TIS) 1.21, locality 0) that this
// firmware reads directly, and the TPM parts it tells apart by vendor.
#pragma once

#include "hw/register.h"

namespace hw {

constexpr UINTN kTisLocality0Base = 0xFED40000;
constexpr UINTN kTisDidVidAddress = kTisLocality0Base + 0xF00;

// TPM_DID_VID_0: device identifier in the high half, vendor identifier in the low half.
struct TisDidVid : RegisterBase<TisDidVid, UINT32> {
  HW_REG_FIELD(31, 16, DeviceId);
  HW_REG_FIELD(15, 0, VendorId);
  static constexpr RegisterAddr<TisDidVid> Get() { return RegisterAddr<TisDidVid>(kTisDidVidAddress); }
};

// The low half alone, as the firmware reads it (16 bits at the same address).
struct TisVendorId : RegisterBase<TisVendorId, UINT16> {
  static constexpr RegisterAddr<TisVendorId> Get() { return RegisterAddr<TisVendorId>(kTisDidVidAddress); }
};

// TPM parts with their own handling.
constexpr UINT16 kTpmVendorStatePart = 0x1050;  // answers the vendor state query (TPM_ORD_VendorStateQuery)
constexpr UINT16 kTpmSelfTestPart = 0x15D1;     // must finish its self-test before presence is asserted

}  // namespace hw
