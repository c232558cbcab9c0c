// The platform's two TPM services over the simulated chip, as firmware outside this system
// provides them: TPM_DEVICE_PPI (Init, Close, Transmit) and TCG_SERVICE_PPI (HashLogExtendEvent,
// PassThroughToTpm). They take the readings kept with the chip (Tpm12::readings: what their
// contract leaves open), follow its fault settings (Tpm12::faults), note each call in
// Tpm12::calls and log the events HashLogExtendEvent extends in Tpm12::events.
#pragma once

#include <string>
#include <vector>

#include "efi/pei.h"
#include "ppi/tcg_service.h"
#include "ppi/tpm_device.h"
#include "sim/devices/tpm12.h"

namespace sim {

class PeiBoot;

// One way of reading the services' contract, named for test names and the report.
struct NamedTpmReadings {
  std::string name;  // e.g. "SizeKept_TailCleared": the defaults are not named
  TpmServiceReadings readings;
};
// Every combination of the readings in TpmServiceReadings (the first is all defaults, named
// "Defaults"), with EFI_WARN_BUFFER_TOO_SMALL as the warning status.
std::vector<NamedTpmReadings> AllTpmServiceReadings();

class TpmPpis {
 public:
  explicit TpmPpis(Tpm12 &tpm);
  TpmPpis(const TpmPpis &) = delete;
  TpmPpis &operator=(const TpmPpis &) = delete;

  // Powers the chip on (TPM_Startup(ST_CLEAR) when it was off) and installs both PPIs into the
  // boot, except those the faults hide. This object must outlive the boot's use of them (the
  // foundation keeps pointers to its descriptors).
  void Install(PeiBoot &boot);

 private:
  struct DevicePpi {
    TPM_DEVICE_PPI ppi;  // first: This points here
    TpmPpis *owner;
  };
  struct ServicePpi {
    TCG_SERVICE_PPI ppi;
    TpmPpis *owner;
  };
  static EFI_STATUS EFIAPI InitImpl(TPM_DEVICE_PPI *, const EFI_PEI_SERVICES **);
  static EFI_STATUS EFIAPI CloseImpl(TPM_DEVICE_PPI *, const EFI_PEI_SERVICES **);
  static EFI_STATUS EFIAPI TransmitImpl(TPM_DEVICE_PPI *, const EFI_PEI_SERVICES **, UINT32, TPM_BUFFER_DESCRIPTOR *,
                                        UINT32, TPM_BUFFER_DESCRIPTOR *);
  static EFI_STATUS EFIAPI HashLogExtendEventImpl(TCG_SERVICE_PPI *, const EFI_PEI_SERVICES **, VOID *, UINT32,
                                                  TCG_PCR_EVENT *, UINT32 *);
  static EFI_STATUS EFIAPI PassThroughImpl(TCG_SERVICE_PPI *, const EFI_PEI_SERVICES **, UINT32, VOID *, UINT32,
                                           VOID *);

  Tpm12 &tpm_;
  DevicePpi device_ppi_{};
  ServicePpi service_ppi_{};
  EFI_GUID device_guid_ = TPM_DEVICE_PPI_GUID;
  EFI_GUID service_guid_ = TCG_SERVICE_PPI_GUID;
  EFI_PEI_PPI_DESCRIPTOR device_desc_{}, service_desc_{};
};

}  // namespace sim
