// The inventory of display controllers: one VGA_DEVICE_INFO per VGA controller, the choice of the
// primary one, the order by slot, and the variables other components read it from.
#include "dxe_support_lib.h"
#include "efi/pci_io.h"
#include "hw/pci.h"
#include "video_inventory.h"

VGA_DEVICE_INFO mVgaDeviceInfo[VGA_INVENTORY_MAX_RECORDS];
UINTN mVgaDeviceCount;
BOOLEAN mVgaInventoryDone;

namespace {

EFI_GUID mPciIoGuid = EFI_PCI_IO_PROTOCOL_GUID;
EFI_GUID mDevicePathGuid = EFI_DEVICE_PATH_PROTOCOL_GUID;
EFI_GUID mGlobalVariableGuid = EFI_GLOBAL_VARIABLE_GUID;
EFI_GUID mSetupGuid = SETUP_VARIABLE_GUID;

typedef struct {
  UINT32 VendorId;
  CONST CHAR16 *Name;
} VGA_VENDOR_NAME;

// Searched from the top; the last row's identifier is no 16-bit vendor ID, so it names every
// vendor the rows above do not.
CONST VGA_VENDOR_NAME VgaVendorNames[] = {
    {0x10DE, u"Nvidia"}, {0x1002, u"ATI"},    {0x8086, u"Intel"},
    {0x1022, u"AMD"},    {0x102B, u"Matrox"}, {0xFFFFFFFF, u"Unknown Vendor"},
};
constexpr UINTN kVendorRows = sizeof(VgaVendorNames) / sizeof(VgaVendorNames[0]);

// The slots tried, in order, when no controller is named primary.
CONST UINT8 VgaSlotPriority[] = {2, 6, 4, 3, 1, 5, 7};

// Controllers that never enter the inventory, as the identifier dword (device << 16 | vendor).
CONST UINT32 mExcludedControllers[] = {0x109610DE, 0x102210DE};

constexpr UINT8 kLowestSlot = 1;
constexpr UINT8 kHighestSlot = 7;

BOOLEAN IsExcluded(UINT32 Identifier) {
  for (UINT32 Excluded : mExcludedControllers) {
    if (Identifier == Excluded) {
      return TRUE;
    }
  }
  return FALSE;
}

CONST CHAR16 *VendorNameOf(UINT16 VendorId) {
  for (UINTN Row = 0; Row + 1 < kVendorRows; Row++) {
    if (VgaVendorNames[Row].VendorId == VendorId) {
      return VgaVendorNames[Row].Name;
    }
  }
  return VgaVendorNames[kVendorRows - 1].Name;
}

// "PrimaryVgaDevicePath" names this record's controller. The variable is read afresh for every
// record. It comes from outside, so it is compared only when whole nodes lead to an end node within
// its size: a value without one matches nothing, and nothing past its size is read.
BOOLEAN IsPrimaryVga(CONST VGA_DEVICE_INFO *Record) {
  VOID *Stored = NULL;
  UINTN StoredSize = 0;
  EFI_STATUS Status =
      GetVariableBuffer(PRIMARY_VGA_DEVICE_PATH_VARIABLE_NAME, &mGlobalVariableGuid, NULL, &StoredSize, &Stored);
  BOOLEAN Primary = !EFI_ERROR(Status) && Stored != NULL && DevicePathEndsWithin(Stored, StoredSize) &&
                    CompareDevicePath((CONST EFI_DEVICE_PATH_PROTOCOL *)Stored,
                                      (CONST EFI_DEVICE_PATH_PROTOCOL *)Record->DevicePath) == 0;
  if (Stored != NULL) {
    gBS->FreePool(Stored);
  }
  return Primary;
}

// Adds the handle's controller as the next record; FALSE when it is no VGA controller to record or
// the list is full.
BOOLEAN RecordController(EFI_HANDLE Handle) {
  EFI_PCI_IO_PROTOCOL *PciIo = NULL;
  if (EFI_ERROR(gBS->HandleProtocol(Handle, &mPciIoGuid, (VOID **)&PciIo)) || PciIo == NULL) {
    return FALSE;
  }
  // Identifier, command/status, class code and revision.
  UINT32 Header[3] = {0, 0, 0};
  if (EFI_ERROR(PciIo->Pci.Read(PciIo, EfiPciIoWidthUint32, 0, 3, Header))) {
    return FALSE;
  }
  auto Identifier = hw::PciVendorDeviceId::FromValue(Header[0]);
  auto Class = hw::PciClassRevision::FromValue(Header[2]);
  if (Class.BaseClass() != hw::kPciClassDisplay || Class.SubClass() != hw::kPciSubclassVga) {
    return FALSE;
  }
  if (IsExcluded(Identifier.RegValue()) || mVgaDeviceCount >= VGA_INVENTORY_MAX_RECORDS) {
    return FALSE;
  }

  // A controller whose bus is unknown is left out: UEFI 2.10, 14.4 does not say what a failed
  // GetLocation leaves in its outputs, and a guessed bus would give it a slot and, were it primary,
  // route legacy VGA to a socket that does not hold it.
  UINTN Segment = 0, Bus = 0, Device = 0, Function = 0;
  if (EFI_ERROR(PciIo->GetLocation(PciIo, &Segment, &Bus, &Device, &Function))) {
    return FALSE;
  }
  VGA_DEVICE_INFO *Record = &mVgaDeviceInfo[mVgaDeviceCount];
  MemFill(Record, sizeof(*Record), 0);
  Record->Bus = Bus;
  Record->Slot = SlotOfBus(Record->Bus);
  Record->Handle = Handle;

  EFI_DEVICE_PATH_PROTOCOL *Path = NULL;
  if (!EFI_ERROR(gBS->HandleProtocol(Handle, &mDevicePathGuid, (VOID **)&Path)) && Path != NULL) {
    CopyDevicePathField(Record->DevicePath, Path, DevicePathSize(Path));
  }
  StrCopy(Record->VendorName, VendorNameOf((UINT16)Identifier.VendorId()));
  Record->Primary = IsPrimaryVga(Record) ? 1 : 0;
  mVgaDeviceCount++;
  return TRUE;
}

// No controller is named primary: the first found in the first slot of VgaSlotPriority that holds
// any controller becomes primary.
VOID ApplyDefaultPrimary(VOID) {
  for (UINT8 Slot : VgaSlotPriority) {
    for (UINTN Index = 0; Index < mVgaDeviceCount; Index++) {
      if (mVgaDeviceInfo[Index].Slot == Slot) {
        mVgaDeviceInfo[Index].Primary = 1;
        return;
      }
    }
  }
}

// Slot 1 first, up to slot 7, then the records outside every slot.
VOID SortBySlot(VOID) {
  UINTN Position = 0;
  for (UINT8 Slot = kLowestSlot; Slot <= kHighestSlot; Slot++) {
    for (UINTN Index = Position; Index < mVgaDeviceCount; Index++) {
      if (mVgaDeviceInfo[Index].Slot != Slot) {
        continue;
      }
      if (Index != Position) {
        VGA_DEVICE_INFO Swap;
        MemCopy(&Swap, &mVgaDeviceInfo[Position], sizeof(Swap));
        MemCopy(&mVgaDeviceInfo[Position], &mVgaDeviceInfo[Index], sizeof(Swap));
        MemCopy(&mVgaDeviceInfo[Index], &Swap, sizeof(Swap));
      }
      Position++;
    }
  }
}

// "Setup" byte 336 holds the controller count; the variable is written only when that changes it.
VOID RecordCountInSetup(VOID) {
  UINT8 Setup[SETUP_VARIABLE_SIZE];
  UINTN Size = sizeof(Setup);
  UINT32 Attributes = 0;
  if (EFI_ERROR(gRT->GetVariable(SETUP_VARIABLE_NAME, &mSetupGuid, &Attributes, &Size, Setup))) {
    return;
  }
  // A shorter "Setup" has no byte 336 to update. Nothing promises that GetVariable
  // returns the attributes, and written back with attributes 0 "Setup" would be deleted (UEFI
  // 2.10, 8.2 SetVariable): without boot-service access among them nothing is written.
  if (Size <= SETUP_VGA_COUNT_OFFSET || Setup[SETUP_VGA_COUNT_OFFSET] == (UINT8)mVgaDeviceCount ||
      (Attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS) == 0) {
    return;
  }
  Setup[SETUP_VGA_COUNT_OFFSET] = (UINT8)mVgaDeviceCount;
  (VOID) gRT->SetVariable(SETUP_VARIABLE_NAME, &mSetupGuid, Attributes, Size, Setup);
}

}  // namespace

VOID CopyDevicePathField(UINT8 *Field, CONST EFI_DEVICE_PATH_PROTOCOL *Path, UINTN PathSize) {
  MemFill(Field, VGA_DEVICE_PATH_FIELD_SIZE, 0);
  CONST UINT8 *Bytes = (CONST UINT8 *)Path;
  UINTN Limit = PathSize < VGA_DEVICE_PATH_COPY_MAX ? PathSize : VGA_DEVICE_PATH_COPY_MAX;
  UINTN Kept = 0;
  while (Kept + END_DEVICE_PATH_LENGTH <= Limit) {
    CONST EFI_DEVICE_PATH_PROTOCOL *Node = (CONST EFI_DEVICE_PATH_PROTOCOL *)(Bytes + Kept);
    if (IsDevicePathEnd(Node)) {
      // The whole path fits: it is kept as it stands, end node included.
      MemCopy(Field, Bytes, Kept + END_DEVICE_PATH_LENGTH);
      return;
    }
    UINTN Length = DevicePathNodeLength(Node);
    if (DevicePathType(Node) == 0 || Length < sizeof(EFI_DEVICE_PATH_PROTOCOL) || Length > Limit - Kept) {
      break;
    }
    Kept += Length;
  }
  // Too long for the field (or malformed): the nodes that fit whole, then an end node. The path
  // then names the controller's parent rather than a part of a node.
  MemCopy(Field, Bytes, Kept);
  MemCopy(Field + Kept, &EndDevicePath, END_DEVICE_PATH_LENGTH);
}

BOOLEAN DevicePathEndsWithin(CONST VOID *Path, UINTN Size) {
  CONST UINT8 *Bytes = (CONST UINT8 *)Path;
  UINTN At = 0;
  // Every step moves on by at least one header, so the walk ends within Size / 4 nodes.
  while (Size - At >= sizeof(EFI_DEVICE_PATH_PROTOCOL)) {
    CONST EFI_DEVICE_PATH_PROTOCOL *Node = (CONST EFI_DEVICE_PATH_PROTOCOL *)(Bytes + At);
    if (IsDevicePathEnd(Node)) {
      return TRUE;
    }
    UINTN Length = DevicePathNodeLength(Node);
    // DevicePathSize stops at a type-0 or zero-length node without an end node: no match then.
    if (DevicePathType(Node) == 0 || Length < sizeof(EFI_DEVICE_PATH_PROTOCOL) || Length > Size - At) {
      return FALSE;
    }
    At += Length;
  }
  return FALSE;
}

VOID BuildVgaInventory(VOID) {
  if (mVgaInventoryDone) {
    return;
  }
  UINTN HandleCount = 0;
  EFI_HANDLE *Handles = NULL;
  if (EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol, &mPciIoGuid, NULL, &HandleCount, &Handles))) {
    HandleCount = 0;
    Handles = NULL;
  }
  mVgaDeviceCount = 0;
  BOOLEAN AnyPrimary = FALSE;
  // Once the list is full the remaining handles are still walked, and all skipped.
  for (UINTN Index = 0; Index < HandleCount; Index++) {
    if (RecordController(Handles[Index])) {
      AnyPrimary = AnyPrimary || mVgaDeviceInfo[mVgaDeviceCount - 1].Primary != 0;
    }
  }
  if (Handles != NULL) {
    gBS->FreePool(Handles);
  }
  if (!AnyPrimary) {
    ApplyDefaultPrimary();
  }

  UINT64 Count = mVgaDeviceCount;
  EFI_STATUS Status = gRT->SetVariable(VGA_DEVICE_COUNT_VARIABLE_NAME, &mGlobalVariableGuid,
                                       VGA_INVENTORY_VARIABLE_ATTRIBUTES, sizeof(Count), &Count);
  SortBySlot();
  if (!EFI_ERROR(Status)) {
    (VOID) gRT->SetVariable(VGA_DEVICE_INFO_VARIABLE_NAME, &mGlobalVariableGuid, VGA_INVENTORY_VARIABLE_ATTRIBUTES,
                            sizeof(mVgaDeviceInfo), mVgaDeviceInfo);
  }
  RecordCountInSetup();
  mVgaInventoryDone = TRUE;
}
