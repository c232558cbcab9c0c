// MeInterfacePei: brings up the ME host interface at entry and, only when that succeeds, installs
// ME_HOST_INTERFACE_PPI and ME_INTERFACE_READY_PPI in one call. Both records are static data.
#include "me_interface.h"

namespace {

EFI_GUID mMeHostInterfacePpiGuid = ME_HOST_INTERFACE_PPI_GUID;
EFI_GUID mMeInterfaceReadyPpiGuid = ME_INTERFACE_READY_PPI_GUID;

EFI_PEI_PPI_DESCRIPTOR mMeInterfacePpiList[] = {
    {EFI_PEI_PPI_DESCRIPTOR_PPI, &mMeHostInterfacePpiGuid, &mMeHostInterfacePpi},
    {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &mMeInterfaceReadyPpiGuid,
     &mMeInterfaceReadyPpi},
};

}  // namespace

ME_PLATFORM_OPS mMePlatformOps = {
    1,     // Revision
    NULL,  // HandlerList: nothing stores a list here
    HeciGetBar,
    MeGetFirmwareStatus,
    HpetStartTimer,
    HpetStopTimer,
    HpetSetDeadline,
    HpetDeadlinePassed,
    MePlatformReserved,
    MePlatformReserved,
    MeDeviceControl,
};

ME_HOST_INTERFACE_PPI mMeHostInterfacePpi = {
    HeciInitialize, HeciServiceGetFirmwareStatus, HeciEnsureReady, HeciSendAndReceive, HeciSend, HeciReceive,
    &mMePlatformOps,
};

ME_INTERFACE_READY_PPI mMeInterfaceReadyPpi = {1, 0, 0};

// The service's GetFirmwareStatus has no This: it forwards to the platform record's member as it
// stands at the time of the call.
EFI_STATUS EFIAPI HeciServiceGetFirmwareStatus(UINT32 *Status) { return mMePlatformOps.GetFirmwareStatus(Status); }

extern "C" EFI_STATUS EFIAPI MeInterfacePeiEntry(VOID *FfsHeader, CONST EFI_PEI_SERVICES **PeiServices) {
  (void)FfsHeader;
  // Only an exact EFI_SUCCESS installs; the install's own result is of no further use here.
  if (mMeHostInterfacePpi.Initialize(&mMeHostInterfacePpi) == EFI_SUCCESS) {
    (*PeiServices)->InstallPpi(PeiServices, mMeInterfacePpiList);
  }
  return EFI_SUCCESS;
}
