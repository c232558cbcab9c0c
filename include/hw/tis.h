// The TPM's TIS registers (TCG PC Client TPM Interface (TIS) 1.21): the
// identifier this firmware reads directly at locality 0, the access, status and FIFO registers of
// every locality through which a TPM 1.2 takes commands, and the TPM parts the firmware tells apart
// by vendor.
#pragma once

#include "hw/register.h"

namespace hw {

constexpr UINTN kTisLocality0Base = 0xFED40000;
// Localities 0 to 4, each a 4 KiB register block above the one before.
constexpr UINTN kTisLocalityStride = 0x1000;
constexpr UINTN kTisLocalityCount = 5;
constexpr UINTN TisLocalityBase(UINTN Locality) { return kTisLocality0Base + Locality * kTisLocalityStride; }

// Offsets of the registers in each locality's block.
constexpr UINTN kTisAccessOffset = 0x000;
constexpr UINTN kTisStatusOffset = 0x018;
constexpr UINTN kTisDataFifoOffset = 0x024;
constexpr UINTN kTisDidVidOffset = 0xF00;
constexpr UINTN kTisDidVidAddress = kTisLocality0Base + kTisDidVidOffset;

// TPM_ACCESS_x: a locality asks for the TPM, gives it up, and sees whether it holds it.
struct TisAccess : RegisterBase<TisAccess, UINT8> {
  HW_REG_BIT(7, RegValid);        // tpmRegValidSts: the other bits are valid
  HW_REG_BIT(5, ActiveLocality);  // read: this locality holds the TPM; write 1: give it up
  HW_REG_BIT(4, BeenSeized);
  HW_REG_BIT(3, Seize);
  HW_REG_BIT(2, PendingRequest);  // another locality waits for the TPM
  HW_REG_BIT(1, RequestUse);      // write 1: ask for the TPM
  HW_REG_BIT(0, Establishment);   // tpmEstablishment (1: no dynamic OS was established)
  static constexpr RegisterAddr<TisAccess> Get(UINTN Locality = 0) {
    return RegisterAddr<TisAccess>(TisLocalityBase(Locality) + kTisAccessOffset);
  }
};

// TPM_STS_x: the command state bits in the low byte and the burst count (bytes the FIFO takes or
// gives without waiting) in the two bytes above.
struct TisStatus : RegisterBase<TisStatus, UINT32> {
  HW_REG_FIELD(23, 8, BurstCount);
  HW_REG_BIT(7, Valid);          // stsValid: Expect and DataAvailable are valid
  HW_REG_BIT(6, CommandReady);   // read: ready for a command; write 1: abort and get ready
  HW_REG_BIT(5, Go);             // write 1: execute the command in the FIFO
  HW_REG_BIT(4, DataAvailable);  // response bytes wait in the FIFO
  HW_REG_BIT(3, Expect);         // the command in the FIFO is not complete
  HW_REG_BIT(1, ResponseRetry);  // write 1: send the response again from its first byte
  static constexpr RegisterAddr<TisStatus> Get(UINTN Locality = 0) {
    return RegisterAddr<TisStatus>(TisLocalityBase(Locality) + kTisStatusOffset);
  }
};

// TPM_DATA_FIFO_x: command bytes are written and response bytes read here, one per byte accessed.
struct TisDataFifo : RegisterBase<TisDataFifo, UINT8> {
  static constexpr RegisterAddr<TisDataFifo> Get(UINTN Locality = 0) {
    return RegisterAddr<TisDataFifo>(TisLocalityBase(Locality) + kTisDataFifoOffset);
  }
};

// TPM_DID_VID_0: device identifier in the high half, vendor identifier in the low half.
struct TisDidVid : RegisterBase<TisDidVid, UINT32> {
  HW_REG_FIELD(31, 16, DeviceId);
  HW_REG_FIELD(15, 0, VendorId);
  static constexpr RegisterAddr<TisDidVid> Get() { return RegisterAddr<TisDidVid>(kTisDidVidAddress); }
};

static_assert(TisStatus::Get(4).Offset() == 0xFED44018, "locality 4's status register");
static_assert(kTisDidVidAddress == 0xFED40F00, "the vendor identifier the firmware reads");

// The low half alone, as the firmware reads it (16 bits at the same address).
struct TisVendorId : RegisterBase<TisVendorId, UINT16> {
  static constexpr RegisterAddr<TisVendorId> Get() { return RegisterAddr<TisVendorId>(kTisDidVidAddress); }
};

// TPM parts with their own handling.
constexpr UINT16 kTpmVendorStatePart = 0x1050;  // answers the vendor state query (TPM_ORD_VendorStateQuery)
constexpr UINT16 kTpmSelfTestPart = 0x15D1;     // must finish its self-test before presence is asserted

}  // namespace hw
