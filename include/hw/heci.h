// The HECI function, the host's interface to the Management Engine: where it sits in PCI configuration
// space, the configuration registers firmware reads, the registers at its BAR and the header word
// that leads every fragment through its circular buffers.
#pragma once

#include "hw/pci.h"

namespace hw {

// ---- Configuration space -------------------------------------------------------------------------
// The ME's PCI device; FD2 (hw/chipset.h) can hide each of its functions.
constexpr UINT8 kMeBus = 0;
constexpr UINT8 kMeDevice = 22;
constexpr UINT8 kHeciFunction = 0;   // ME interface 1: the HECI function
constexpr UINT8 kHeci2Function = 1;  // ME interface 2
constexpr UINT8 kIderFunction = 2;   // IDE redirection
constexpr UINT8 kKtFunction = 3;     // keyboard-and-text redirection

constexpr UINTN kHeciConfigBase = PciConfigAddress(kMeBus, kMeDevice, kHeciFunction, 0);
constexpr MmioSpace HeciConfigSpace() { return PciConfigSpace(kMeBus, kMeDevice, kHeciFunction); }

// What configuration reads of an absent or hidden function return.
constexpr UINT32 kPciAbsentDword = 0xFFFFFFFF;

// The identifier dword and the command register are the common ones (PciVendorDeviceId, PciCommand).

// BAR0: a memory BAR whose low 4 bits are flags; the register block lies at the rest.
struct HeciBar0 : RegisterBase<HeciBar0, UINT32> {
  HW_REG_FIELD(31, 4, BaseAddress);
  HW_REG_FIELD(3, 0, Flags);
  static constexpr RegisterAddr<HeciBar0> Get() { return RegisterAddr<HeciBar0>(PciBar0::Get().Offset()); }
  // The register block's address: the value with the flag bits cleared.
  constexpr UINT32 Base() const { return RegValue() & BaseAddressMask; }
};

// HFS: the ME firmware status, as the ME firmware reports it.
struct HeciFirmwareStatus : RegisterBase<HeciFirmwareStatus, UINT32> {
  static constexpr RegisterAddr<HeciFirmwareStatus> Get() { return RegisterAddr<HeciFirmwareStatus>(0x40); }
};

// ---- Registers at BAR0 ---------------------------------------------------------------------------

// H_CB_WW: each write puts one 32-bit slot into the host circular buffer.
struct HeciHostBufferWindow : RegisterBase<HeciHostBufferWindow, UINT32> {
  static constexpr RegisterAddr<HeciHostBufferWindow> Get() { return RegisterAddr<HeciHostBufferWindow>(0x00); }
};

// ME_CB_RW: each read takes one 32-bit slot from the ME circular buffer.
struct HeciMeBufferWindow : RegisterBase<HeciMeBufferWindow, UINT32> {
  static constexpr RegisterAddr<HeciMeBufferWindow> Get() { return RegisterAddr<HeciMeBufferWindow>(0x08); }
};

// H_CSR (host control/status) and ME_CSR_HA (ME control/status, read-only to the host) share one
// layout. The pointers are free-running 8-bit counts of slots; the depth is the buffer's size in slots.
struct HeciCsr : RegisterBase<HeciCsr, UINT32> {
  HW_REG_FIELD(31, 24, Depth);         // H_CBD / ME_CBD_HRA
  HW_REG_FIELD(23, 16, WritePointer);  // H_CBWP / ME_CBWP_HRA
  HW_REG_FIELD(15, 8, ReadPointer);    // H_CBRP / ME_CBRP_HRA
  HW_REG_BIT(4, Reset);                // H_RST / ME_RST_HRA
  HW_REG_BIT(3, Ready);                // H_RDY / ME_RDY_HRA
  HW_REG_BIT(2, InterruptGenerate);    // H_IG: a write of 1 signals the ME
  HW_REG_BIT(1, InterruptStatus);      // H_IS: write 1 to clear
  HW_REG_BIT(0, InterruptEnable);      // H_IE
  static constexpr RegisterAddr<HeciCsr> Host() { return RegisterAddr<HeciCsr>(0x04); }  // H_CSR
  static constexpr RegisterAddr<HeciCsr> Me() { return RegisterAddr<HeciCsr>(0x0C); }    // ME_CSR_HA
  // Filled slots of the buffer: the 8-bit pointers' difference, modulo 256.
  constexpr UINT32 FilledSlots() const { return (UINT8)(WritePointer() - ReadPointer()); }
};

// ---- Wire format ---------------------------------------------------------------------------------

// The header word that leads every fragment in both directions (and a plain-form message buffer).
struct HeciMessageHeader : RegisterBase<HeciMessageHeader, UINT32> {
  HW_REG_BIT(31, MessageComplete);   // set on the last fragment of a message
  HW_REG_FIELD(24, 16, Length);      // body bytes in this fragment
  HW_REG_FIELD(15, 8, HostAddress);  // the host-side client
  HW_REG_FIELD(7, 0, MeAddress);     // the ME-side client
};
// The most body bytes the length field can announce.
constexpr UINT32 kHeciMaxFragmentLength = HeciMessageHeader::LengthMask >> HeciMessageHeader::LengthShift;

// POST code written (to kPostCodePortAlternate, hw/reset.h) when the ME leaves a fragment in the host
// buffer.
constexpr UINT8 kMePostCodeNotDrained = 0x76;

}  // namespace hw
