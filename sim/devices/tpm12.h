// A TPM 1.2 chip for the simulated machine, run in-process by libtpms, and the platform's two TPM
// services over it (TPM_DEVICE_PPI, TCG_SERVICE_PPI) as a PEI boot sees them.
//
// libtpms keeps one TPM in global state, so one Tpm12 at a time is powered: powering one on
// powers off any other. The TPM's permanent state lives in the Tpm12 object (libtpms' NVRAM
// callbacks load and store it there), so it survives resets of its machine; a reset powers the
// chip off, and the next boot's PowerOn starts it again with TPM_Startup(ST_CLEAR), as the
// platform does on every boot.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "efi/types.h"
#include "ppi/tcg_service.h"
#include "ppi/tpm_device.h"
#include "sim/core/machine.h"

namespace sim {

class PeiBoot;

// One command the TPM received, decoded for tests and the report.
struct TpmCommandRecord {
  std::string via;  // "Transmit", "PassThroughToTpm", "HashLogExtendEvent" or "platform"
  uint32_t ordinal = 0;
  std::string name;    // "TPM_ORD_PhysicalEnable", "TSC_ORD_PhysicalPresence", ...
  std::string params;  // decoded parameters, e.g. "TPM_PHYSICAL_PRESENCE_CMD_ENABLE" or "FALSE"
  std::vector<uint8_t> command, response;
  uint32_t return_code = 0;
  std::string return_name;  // "TPM_SUCCESS", "TPM_DEACTIVATED", ...
  bool injected = false;    // answered by fault injection, not by the TPM
};

// What can go wrong between the modules and the TPM.
struct TpmFaults {
  bool no_device_ppi = false;              // TPM_DEVICE_PPI is not installed
  bool no_service_ppi = false;             // TCG_SERVICE_PPI is not installed
  std::optional<EFI_STATUS> init;          // Init fails with this status
  std::optional<EFI_STATUS> close;         // Close fails with this status
  std::optional<EFI_STATUS> transmit;      // Transmit fails with this status, writing nothing
  std::optional<EFI_STATUS> pass_through;  // PassThroughToTpm fails with this status, writing nothing
  // Commands of these ordinals do not reach the TPM; they are answered with a bare 10-byte error
  // response carrying the given return code (the form every TPM 1.2 error takes).
  std::map<uint32_t, uint32_t> answer;
  // Answers a command itself when it returns a response (vendor ordinals the TPM does not know).
  std::function<std::optional<std::vector<uint8_t>>(const std::vector<uint8_t> &command)> responder;
};

// The TPM's permanent flags, decoded from GetCapability(TPM_CAP_FLAG_PERMANENT).
struct TpmPermanentFlags {
  uint32_t return_code = 0;
  std::vector<uint8_t> raw;  // the whole response
  bool disable = false, ownership = false, deactivated = false, read_pubek = false, disable_owner_clear = false,
       allow_maintenance = false, physical_presence_lifetime_lock = false, physical_presence_hw_enable = false,
       physical_presence_cmd_enable = false;
};

// An event that HashLogExtendEvent logged.
struct TpmLoggedEvent {
  uint32_t pcr_index = 0, event_type = 0;
  std::array<uint8_t, 20> digest{};
  std::vector<uint8_t> data;
};

class Tpm12 : public Device {
 public:
  // TIS vendor and device identifiers read at 0xFED40F00 (DID_VID: device << 16 | vendor).
  explicit Tpm12(uint16_t vendor_id = 0x1014, uint16_t device_id = 0x0001);
  ~Tpm12() override;
  Tpm12(const Tpm12 &) = delete;
  Tpm12 &operator=(const Tpm12 &) = delete;

  void Attach(Bus &bus) override;  // maps the TIS identifier registers
  void OnReset() override;         // powers off; this boot's logs are cleared
  // Clears this boot's logs (commands, calls, events) without a reset.
  void ClearLogs();

  // Starts the TPM if it is not running (libtpms loads its permanent state or manufactures a new
  // TPM) and sends TPM_Startup(ST_CLEAR). Returns Startup's return code (or TPM_FAIL when libtpms
  // could not start). Powers off any other Tpm12 first.
  uint32_t PowerOn();
  void PowerOff();
  bool powered() const;

  // Installs TPM_DEVICE_PPI and TCG_SERVICE_PPI into a boot (except those faults hide), powering
  // the TPM on first. The interfaces live in this object.
  void InstallPpis(PeiBoot &boot);

  // Runs one command as the platform (fault injection does not apply); recorded when `record`.
  std::vector<uint8_t> Execute(const std::vector<uint8_t> &command, bool record = true,
                               const std::string &via = "platform");
  // Direct reads for tests and the report (not recorded).
  TpmPermanentFlags ReadPermanentFlags();
  std::array<uint8_t, 20> ReadPcr(uint32_t index);
  // Carries out physical-presence commands as the platform, unrecorded, to set up a TPM's state
  // (e.g. a machine that ships disabled and deactivated). Returns the first failing return code.
  uint32_t SetupWithPresence(const std::vector<std::vector<uint8_t>> &commands);

  TpmFaults faults;
  std::vector<TpmCommandRecord> commands;             // this boot's commands, in order
  std::vector<std::string> calls;                     // this boot's PPI calls: "Init", "Transmit", "Close", ...
  std::vector<TpmLoggedEvent> events;                 // this boot's HashLogExtendEvent log
  std::map<std::string, std::vector<uint8_t>> nvram;  // libtpms' persistent state, by name
  uint16_t vendor_id, device_id;

  // Decoding helpers (also used by the simulator's report).
  static std::string OrdinalName(uint32_t ordinal);
  static std::string ReturnCodeName(uint32_t code);
  static std::string DecodeParams(const std::vector<uint8_t> &command);
  static std::vector<uint8_t> Command(uint32_t ordinal, const std::vector<uint8_t> &params = {});

 private:
  struct DevicePpi {
    TPM_DEVICE_PPI ppi;  // first: This points here
    Tpm12 *owner;
  };
  struct ServicePpi {
    TCG_SERVICE_PPI ppi;
    Tpm12 *owner;
  };
  static EFI_STATUS EFIAPI InitImpl(TPM_DEVICE_PPI *, const EFI_PEI_SERVICES **);
  static EFI_STATUS EFIAPI CloseImpl(TPM_DEVICE_PPI *, const EFI_PEI_SERVICES **);
  static EFI_STATUS EFIAPI TransmitImpl(TPM_DEVICE_PPI *, const EFI_PEI_SERVICES **, UINT32, TPM_BUFFER_DESCRIPTOR *,
                                        UINT32, TPM_BUFFER_DESCRIPTOR *);
  static EFI_STATUS EFIAPI HashLogExtendEventImpl(TCG_SERVICE_PPI *, const EFI_PEI_SERVICES **, VOID *, UINT32,
                                                  TCG_PCR_EVENT *, UINT32 *);
  static EFI_STATUS EFIAPI PassThroughImpl(TCG_SERVICE_PPI *, const EFI_PEI_SERVICES **, UINT32, VOID *, UINT32,
                                           VOID *);
  // A module's command: fault injection first, then the TPM.
  std::vector<uint8_t> Dispatch(const std::vector<uint8_t> &command, const std::string &via);
  std::vector<uint8_t> Process(const std::vector<uint8_t> &command);
  // Ordinals of the part's vendor that libtpms does not know (tpm12_vendor_state.cpp); nullopt for
  // every other command.
  std::optional<std::vector<uint8_t>> VendorCommand(const std::vector<uint8_t> &command);
  void Note(const std::string &call);

  class TisRegisters;
  std::unique_ptr<TisRegisters> tis_;
  Trace *trace_ = nullptr;
  DevicePpi device_ppi_{};
  ServicePpi service_ppi_{};
  EFI_GUID device_guid_ = TPM_DEVICE_PPI_GUID;
  EFI_GUID service_guid_ = TCG_SERVICE_PPI_GUID;
  EFI_PEI_PPI_DESCRIPTOR device_desc_{}, service_desc_{};
};

}  // namespace sim
