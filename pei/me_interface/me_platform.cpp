// The chipset side of the ME interface: the ME firmware status, the function-disable register (FD2)
// and the dispatch of other requests to a list of handler objects.
#include "hw/chipset.h"
#include "hw/heci.h"
#include "me_interface.h"

namespace {

VOID WriteU32(VOID *Address, UINT32 Value) {
  UINT8 *Bytes = (UINT8 *)Address;
  for (UINTN Index = 0; Index < 4; Index++) {
    Bytes[Index] = (UINT8)(Value >> (8 * Index));
  }
}

// Codes 0x00000002 to 0x00000702: the second byte's bits 2:1 select the function of the ME's device
// (FD2 bit 1-4), its bit 0 says set (disable the function) or clear (enable it).
BOOLEAN IsFunctionDisableCode(UINT32 Code) { return (BOOLEAN)((Code & 0xFFFFF8FFu) == 0x00000002u); }

EFI_STATUS DispatchToHandlers(ME_HANDLER_LIST *List, UINT32 Code, VOID *Data) {
  ME_REQUEST_CONTEXT Request;
  ME_REQUEST_CONTEXT *Context = NULL;
  if (Data != NULL) {
    Request.Signature = ME_REQUEST_CONTEXT_SIGNATURE;
    Request.Reserved = 0;
    Request.DataSize = 4;
    Request.Data = Data;
    Context = &Request;
  }

  if (Code == ME_REQUEST_APPEND_HANDLER) {
    // A null handler would be called through on the next request that walks the list: refused.
    if (Data == NULL) {
      return EFI_INVALID_PARAMETER;
    }
    return List->Append(List, &Data) != 0 ? EFI_NOT_READY : EFI_SUCCESS;
  }

  // A request that calls no handler (an empty list, or no handler with the addressed Id) finds
  // nobody to carry it out: EFI_NOT_FOUND.
  EFI_STATUS Result = EFI_NOT_FOUND;
  UINT8 Target = (UINT8)(Code >> 24);
  VOID **Position = List->GetFirst(List);
  while (Position != List->GetEnd(List)) {
    ME_HANDLER *Handler = (ME_HANDLER *)*Position;
    if (Target == 0) {
      switch (Code) {
        case ME_REQUEST_BROADCAST0:
          Result = Handler->Operations->Broadcast0(Handler, Context);
          break;
        case ME_REQUEST_BROADCAST1:
          Result = Handler->Operations->Broadcast1(Handler);
          break;
        case ME_REQUEST_BROADCAST2:
          Result = Handler->Operations->Broadcast2(Handler);
          break;
        case ME_REQUEST_BROADCAST3:
          Result = Handler->Operations->Broadcast3(Handler);
          break;
        default:
          Result = EFI_UNSUPPORTED;  // visited, nothing called
          break;
      }
    } else if (Handler->Id == Target) {
      Result = Handler->Operations->Dispatch(Handler, Code, Context);
    }
    List->GetNext(List, &Position);
  }
  return Result;
}

}  // namespace

EFI_STATUS EFIAPI MeGetFirmwareStatus(UINT32 *Status) {
  CONST hw::MmioSpace Config = hw::HeciConfigSpace();
  if (hw::PciVendorDeviceId::Get().ReadFrom(Config).RegValue() == hw::kPciAbsentDword) {
    return EFI_DEVICE_ERROR;  // absent or hidden
  }
  *Status = hw::HeciFirmwareStatus::Get().ReadFrom(Config).RegValue();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI MePlatformReserved(VOID) { return EFI_UNSUPPORTED; }

EFI_STATUS EFIAPI MeDeviceControl(ME_PLATFORM_OPS *This, UINT32 Code, VOID *Data) {
  if (Code == ME_REQUEST_FIRMWARE_STATUS) {
    if (Data == NULL) {
      return EFI_INVALID_PARAMETER;
    }
    UINT32 Value = 0;
    EFI_STATUS Status = This->GetFirmwareStatus(&Value);
    if (EFI_ERROR(Status) || Value == 0) {
      return EFI_DEVICE_ERROR;
    }
    WriteU32(Data, Value);
    return EFI_SUCCESS;
  }

  if (IsFunctionDisableCode(Code)) {
    UINT32 Operation = (Code >> 8) & 0x7u;
    UINT32 Bit = hw::FunctionDisable2::DisableMaskOf(Operation >> 1);
    hw::FunctionDisable2 Fd2 = hw::FunctionDisable2::Get().ReadFrom(hw::RcrbSpace());
    Fd2.SetRegValue((Operation & 1u) != 0 ? (Fd2.RegValue() | Bit) : (Fd2.RegValue() & ~Bit)).WriteTo(hw::RcrbSpace());
    return EFI_SUCCESS;
  }

  if (This->HandlerList == NULL) {
    return EFI_UNSUPPORTED;
  }
  return DispatchToHandlers(This->HandlerList, Code, Data);
}
