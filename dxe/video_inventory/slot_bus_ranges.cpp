// The PCI bus range behind each of the seven slots and the locations of six onboard devices,
// computed once per boot and kept in "SysBuses" for other components.
#include "dxe_support_lib.h"
#include "efi/pci_io.h"
#include "hw/pci.h"
#include "protocol/board_irq_routing.h"
#include "protocol/platform_token.h"
#include "video_inventory.h"

UINT64 mSysBusesTable[SYS_BUSES_ENTRIES];
BOOLEAN mSlotBusRangesDone;

namespace {

EFI_GUID mPciIoGuid = EFI_PCI_IO_PROTOCOL_GUID;
EFI_GUID mPlatformTokenGuid = PLATFORM_TOKEN_PROTOCOL_GUID;
EFI_GUID mPlatformTokenSpace = PLATFORM_TOKEN_SPACE_GUID;
EFI_GUID mBoardIrqRoutingGuid = BOARD_IRQ_ROUTING_PROTOCOL_GUID;
EFI_GUID mSetupGuid = SETUP_VARIABLE_GUID;
EFI_GUID mSysBusesGuid = SYS_BUSES_VARIABLE_GUID;

// Root ports and bridges on bus 0 whose secondary bus the table records.
constexpr UINTN kDevice1 = 1;
constexpr UINTN kDevice17 = 17;
constexpr UINTN kDevice28 = 28;
constexpr UINTN kHighestFunction = 7;

UINT64 RangeOf(UINT8 Secondary, UINT8 Subordinate) { return (UINT64)Secondary << 8 | Subordinate; }

// The board variant (0 when unknown) and, from token 16, entry 9.
UINT8 ReadPlatformTokens(VOID) {
  UINT8 Variant = 0;
  PLATFORM_TOKEN_PROTOCOL *Tokens = NULL;
  if (EFI_ERROR(gBS->LocateProtocol(&mPlatformTokenGuid, NULL, (VOID **)&Tokens)) || Tokens == NULL) {
    return Variant;
  }
  UINT8 Value = 0;
  if (!EFI_ERROR(Tokens->Get8(&mPlatformTokenSpace, PLATFORM_TOKEN_BOARD_VARIANT, &Value))) {
    Variant = Value;
  }
  UINT32 Function = 0;
  // A function number past 7 names no function of device 28; its address would lie outside the
  // device's configuration space, so nothing is read then.
  if (Tokens->Get32(&mPlatformTokenSpace, PLATFORM_TOKEN_ONBOARD_PORT_FUNCTION, &Function) == EFI_SUCCESS &&
      Function <= kHighestFunction) {
    UINT8 Secondary =
        hw::PciSecondaryBus::Get().ReadFrom(hw::PciConfigSpace(0, (UINT8)kDevice28, (UINT8)Function)).RegValue();
    mSysBusesTable[SYS_BUSES_ONBOARD_PORT] = RangeOf(Secondary, 0);
  }
  return Variant;
}

// One byte of a bridge's header; FALSE when it cannot be read. UEFI 2.10, 14.4 does not say what a
// failed Pci.Read leaves in its buffer, so a failed read yields no value, and the entries it would
// have set keep their values from before the scan.
BOOLEAN ReadConfig8(EFI_PCI_IO_PROTOCOL *PciIo, UINTN Offset, UINT8 *Value) {
  return !EFI_ERROR(PciIo->Pci.Read(PciIo, EfiPciIoWidthUint8, (UINT32)Offset, 1, Value));
}

// Gives every slot whose routing entry's bus lies behind the bridge the bridge's bus range. A
// later bridge in handle order overwrites an earlier one.
VOID MatchSlotEntries(UINT8 Secondary, UINT8 Subordinate, CONST PCI_IRQ_ROUTING_SLOT_ENTRY *Entries, UINTN Count) {
  for (UINTN Index = 0; Index < Count; Index++) {
    UINT8 Slot = Entries[Index].Slot;
    UINT8 Bus = Entries[Index].Bus;
    if (Slot >= 1 && Slot <= SYS_BUSES_SLOT_ENTRIES && Bus >= Secondary && Bus <= Subordinate) {
      mSysBusesTable[Slot - 1] = RangeOf(Secondary, Subordinate);
    }
  }
}

// Writes "SysBuses" unless it already holds exactly this table.
VOID StoreSysBuses(VOID) {
  UINT64 Stored[SYS_BUSES_ENTRIES];
  UINTN Size = sizeof(Stored);
  EFI_STATUS Status = gRT->GetVariable(SYS_BUSES_VARIABLE_NAME, &mSysBusesGuid, NULL, &Size, Stored);
  if (Status == EFI_SUCCESS && Size == sizeof(mSysBusesTable) &&
      MemCompare(Stored, mSysBusesTable, sizeof(mSysBusesTable)) == 0) {
    return;
  }
  (VOID) gRT->SetVariable(SYS_BUSES_VARIABLE_NAME, &mSysBusesGuid, SYS_BUSES_VARIABLE_ATTRIBUTES,
                          sizeof(mSysBusesTable), mSysBusesTable);
}

}  // namespace

VOID ComputeSlotBusRanges(VOID) {
  if (mSlotBusRangesDone) {
    return;
  }
  mSysBusesTable[SYS_BUSES_FIXED_D31F2] = SYS_BUSES_FIXED_D31F2_VALUE;
  mSysBusesTable[SYS_BUSES_FIXED_D25F0] = SYS_BUSES_FIXED_D25F0_VALUE;
  mSysBusesTable[SYS_BUSES_DEVICE1] = SYS_BUSES_ABSENT;

  // An unreadable "Setup" (or one too short to hold byte 301) counts as byte 301 = 0: the bridge
  // at bus 0 / device 1 then leads to the onboard device, the board's state without a setting.
  UINT8 Setup[SETUP_VARIABLE_SIZE];
  MemFill(Setup, sizeof(Setup), 0);
  UINTN SetupSize = sizeof(Setup);
  if (EFI_ERROR(gRT->GetVariable(SETUP_VARIABLE_NAME, &mSetupGuid, NULL, &SetupSize, Setup))) {
    MemFill(Setup, sizeof(Setup), 0);
  }
  BOOLEAN Device1LeadsToSlot1 = Setup[SETUP_SLOT1_BRIDGE_OFFSET] != 0;

  UINT8 BoardVariant = ReadPlatformTokens();

  CONST PCI_IRQ_ROUTING_SLOT_ENTRY *SlotEntries = NULL;
  UINTN SlotEntryCount = 0;
  BOARD_IRQ_ROUTING_PROTOCOL *Routing = NULL;
  if (!EFI_ERROR(gBS->LocateProtocol(&mBoardIrqRoutingGuid, NULL, (VOID **)&Routing)) && Routing != NULL &&
      Routing->SlotEntries != 0) {
    SlotEntries = (CONST PCI_IRQ_ROUTING_SLOT_ENTRY *)(UINTN)Routing->SlotEntries;
    SlotEntryCount = (UINTN)(Routing->SlotEntriesLength / sizeof(PCI_IRQ_ROUTING_SLOT_ENTRY));
  }

  UINTN HandleCount = 0;
  EFI_HANDLE *Handles = NULL;
  if (EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol, &mPciIoGuid, NULL, &HandleCount, &Handles))) {
    HandleCount = 0;
    Handles = NULL;
  }
  for (UINTN Index = 0; Index < HandleCount; Index++) {
    EFI_PCI_IO_PROTOCOL *PciIo = NULL;
    if (EFI_ERROR(gBS->HandleProtocol(Handles[Index], &mPciIoGuid, (VOID **)&PciIo)) || PciIo == NULL) {
      continue;
    }
    UINTN Segment = 0, Bus = 0, Device = 0, Function = 0;
    if (EFI_ERROR(PciIo->GetLocation(PciIo, &Segment, &Bus, &Device, &Function))) {
      continue;
    }
    UINTN SecondaryOffset = hw::PciSecondaryBus::Get().Offset();
    UINTN SubordinateOffset = hw::PciSubordinateBus::Get().Offset();
    UINT8 Secondary = 0, Subordinate = 0;
    if (Bus == 0 && Function == 0) {
      if (Device == kDevice1 && BoardVariant == PLATFORM_BOARD_VARIANT_DEVICE1_BRIDGE) {
        if (ReadConfig8(PciIo, SecondaryOffset, &Secondary) &&
            (!Device1LeadsToSlot1 || ReadConfig8(PciIo, SubordinateOffset, &Subordinate))) {
          if (Device1LeadsToSlot1) {
            mSysBusesTable[0] = RangeOf(Secondary, Subordinate);
          } else {
            mSysBusesTable[SYS_BUSES_DEVICE1] = RangeOf(Secondary, 0);
          }
        }
      } else if (Device == kDevice17 && ReadConfig8(PciIo, SecondaryOffset, &Secondary)) {
        mSysBusesTable[SYS_BUSES_DEVICE17] = RangeOf(Secondary, 0);
      } else if (Device == kDevice28 && ReadConfig8(PciIo, SecondaryOffset, &Secondary)) {
        mSysBusesTable[SYS_BUSES_ROOT_PORT0] = RangeOf(Secondary, 0);
      }
    }
    UINT16 ClassWord = 0;
    if (EFI_ERROR(
            PciIo->Pci.Read(PciIo, EfiPciIoWidthUint16, (UINT32)hw::PciClassWord::Get().Offset(), 1, &ClassWord)) ||
        ClassWord != hw::kPciClassWordPciToPciBridge || !ReadConfig8(PciIo, SecondaryOffset, &Secondary) ||
        !ReadConfig8(PciIo, SubordinateOffset, &Subordinate)) {
      continue;
    }
    MatchSlotEntries(Secondary, Subordinate, SlotEntries, SlotEntryCount);
  }

  StoreSysBuses();
  if (Handles != NULL) {
    gBS->FreePool(Handles);
  }
  mSlotBusRangesDone = TRUE;
}

UINT8 SlotOfBus(UINT64 Bus) {
  for (UINTN Index = 0; Index < SYS_BUSES_SLOT_ENTRIES; Index++) {
    UINT64 Start = mSysBusesTable[Index] >> 8;
    UINT64 End = mSysBusesTable[Index] & 0xFF;
    if (Start <= Bus && Bus <= End) {
      return (UINT8)(Index + 1);
    }
  }
  return 0;
}
