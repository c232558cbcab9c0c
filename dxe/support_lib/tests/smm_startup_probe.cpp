// A small driver image for the SMM start-up tests (host builds only, never a firmware image). It
// starts through StartSmmDriver; each of its two copies then installs a report of what its own
// globals hold, so a test can see that the copies really are separate.
#include "smm_startup.h"
#include "smm_startup_probe.h"

static SMM_STARTUP_PROBE_REPORT mReport;  // one per copy
static CONST EFI_GUID mProbeGuid = SMM_STARTUP_PROBE_GUID;

static EFI_STATUS ProbeInSmmEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *) {
  mReport.InSmmEntryCalls++;
  mReport.InSmmEntryImage = ImageHandle;
  return EFI_SUCCESS;
}

static EFI_STATUS ProbeOutsideSmmEntry(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  mReport.OutsideSmmEntryCalls++;
  return EFI_SUCCESS;
}

extern "C" __attribute__((visibility("default"))) EFI_STATUS EFIAPI _ModuleEntryPoint(EFI_HANDLE ImageHandle,
                                                                                      EFI_SYSTEM_TABLE *SystemTable) {
  EFI_STATUS Status = StartSmmDriver(ImageHandle, SystemTable, ProbeInSmmEntry, ProbeOutsideSmmEntry);
  mReport.Status = Status;
  mReport.ImageHandle = gImageHandle;
  mReport.InSmm = gInSmm;
  mReport.Smst = gSmst;
  mReport.SmmBase = gSmmBase;
  mReport.RuntimeServices = gRT;
  EFI_HANDLE Handle = NULL;
  gBS->InstallProtocolInterface(&Handle, &mProbeGuid, EFI_NATIVE_INTERFACE, &mReport);
  return Status;
}
