// The driver's entry point, PRIMARY_VGA_PROTOCOL, and the routing of legacy VGA to the socket that
// holds the primary controller.
#include "dxe_support_lib.h"
#include "hw/uncore.h"
#include "protocol/socket_topology.h"
#include "video_inventory.h"

namespace {

// The protocol this driver installs, and the one it looks up to route legacy VGA.
EFI_GUID mPrimaryVgaGuid = PRIMARY_VGA_PROTOCOL_GUID;
EFI_GUID mSocketTopologyGuid = SOCKET_TOPOLOGY_PROTOCOL_GUID;

// Builds what the answer needs (once per boot) and returns the primary record, first in slot order.
CONST VGA_DEVICE_INFO *PrimaryRecord(VOID) {
  // Both builders return at once after their first run, so later calls reuse the same records.
  ComputeSlotBusRanges();
  BuildVgaInventory();
  // The first record marked primary wins; with none, or an empty inventory, the result is NULL.
  for (UINTN Index = 0; Index < mVgaDeviceCount; Index++) {
    if (mVgaDeviceInfo[Index].Primary != 0) {
      return &mVgaDeviceInfo[Index];
    }
  }
  return NULL;
}

// Writes the handle only into a buffer the caller supplies, and sets the count to 1; with no
// primary record neither output is touched and nothing is routed.
VOID EFIAPI GetPrimaryVgaHandles(EFI_HANDLE **Handles, UINTN *Count) {
  CONST VGA_DEVICE_INFO *Primary = PrimaryRecord();
  if (Primary == NULL) {
    return;
  }
  if (Handles != NULL && *Handles != NULL) {
    (*Handles)[0] = Primary->Handle;
  }
  if (Count != NULL) {
    *Count = 1;
  }
  // Routing is done on every call, from either method.
  RouteLegacyVga(Primary->Bus);
}

VOID EFIAPI GetPrimaryVgaDevicePath(EFI_DEVICE_PATH_PROTOCOL **DevicePath) {
  CONST VGA_DEVICE_INFO *Primary = PrimaryRecord();
  if (Primary == NULL) {
    return;
  }
  // The answer points into the driver's own record rather than at a copy.
  if (DevicePath != NULL) {
    *DevicePath = (EFI_DEVICE_PATH_PROTOCOL *)Primary->DevicePath;
  }
  RouteLegacyVga(Primary->Bus);
}

}  // namespace

PRIMARY_VGA_PROTOCOL mPrimaryVgaProtocol = {GetPrimaryVgaHandles, GetPrimaryVgaDevicePath};

VOID RouteLegacyVga(UINT64 Bus) {
  // Masking off the stepping lets every stepping of one processor model match.
  UINT32 Signature = GetCpuSignature() & ~hw::kProcessorSignatureSteppingMask;
  BOOLEAN TargetAtDevice22 = Signature == hw::kProcessorSignatureVgaTargetAtDevice22;

  SOCKET_TOPOLOGY_PROTOCOL *Topology = NULL;
  // Without the topology block no socket is routed at all.
  if (EFI_ERROR(gBS->LocateProtocol(&mSocketTopologyGuid, NULL, (VOID **)&Topology)) || Topology == NULL ||
      Topology->Data == NULL) {
    return;
  }
  CONST UINT8 *Data = Topology->Data;
  // Socket 1 is the target when it is present and the bus is at or above its first bus, e.g. first
  // bus 0x80 and bus 0x85 give 1, while bus 0x05 gives 0.
  UINT32 Target =
      (Data[SOCKET_TOPOLOGY_PRESENT_OFFSET(1)] != 0 && Bus >= Data[SOCKET_TOPOLOGY_FIRST_BUS_OFFSET(1)]) ? 1 : 0;

  for (UINTN Socket = 0; Socket < SOCKET_TOPOLOGY_SOCKETS; Socket++) {
    if (Data[SOCKET_TOPOLOGY_PRESENT_OFFSET(Socket)] == 0) {
      continue;
    }
    UINT8 First = Data[SOCKET_TOPOLOGY_FIRST_BUS_OFFSET(Socket)];
    UINT8 Last = Data[SOCKET_TOPOLOGY_LAST_BUS_OFFSET(Socket)];
    // A socket whose uncore at its last bus does not answer with the expected vendor is skipped.
    auto Presence = hw::UncorePresence::Get().ReadFrom(
        hw::PciConfigSpace(Last, hw::kUncorePresenceDevice, hw::kUncorePresenceFunction));
    if (Presence.RegValue() != hw::kUncoreVendorId) {
      continue;
    }

    auto VgaSpace = hw::PciConfigSpace(First, hw::kUncoreSocketVgaDevice, hw::kUncoreSocketVgaFunction);
    auto SocketVga = hw::UncoreSocketVga::Get().ReadFrom(VgaSpace);
    // The bit is cleared on the socket whose bus range holds the primary controller and set on
    // every other socket.
    SocketVga.SetVgaElsewhere((First <= Bus && Bus <= Last) ? 0 : 1).WriteTo(VgaSpace);

    // The field is cleared and then set in two writes, the order the uncore expects.
    auto TargetSpace = TargetAtDevice22 ? hw::PciConfigSpace(Last, hw::kVgaTargetDevice22, hw::kVgaTargetFunction22)
                                        : hw::PciConfigSpace(Last, hw::kVgaTargetDevice13, hw::kVgaTargetFunction13);
    // This first write clears the field.
    hw::UncoreVgaTarget::Get().ReadFrom(TargetSpace).SetTargetSocket(0).WriteTo(TargetSpace);
    auto VgaTarget = hw::UncoreVgaTarget::Get().ReadFrom(TargetSpace);
    // The field was just cleared, so ORing in Target leaves exactly Target there.
    VgaTarget.SetRegValue(VgaTarget.RegValue() | (Target << hw::UncoreVgaTarget::TargetSocketShift))
        .WriteTo(TargetSpace);
  }
}

extern "C" EFI_STATUS EFIAPI VideoInventoryEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  // These are kept for the protocol's later calls, which use the services through these globals.
  gBS = SystemTable->BootServices;
  gRT = SystemTable->RuntimeServices;
  EFI_HANDLE Handle = ImageHandle;
  // The protocol goes on the image's own handle, and the install status is the entry point's
  // result.
  return gBS->InstallMultipleProtocolInterfaces(&Handle, &mPrimaryVgaGuid, &mPrimaryVgaProtocol, NULL);
}
