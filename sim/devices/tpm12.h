// A TPM 1.2 chip for the simulated machine, run in-process by libtpms, behind its TIS register
// block (the identifier register the firmware reads, and the FIFO interface). The platform's TPM services over it
// (TPM_DEVICE_PPI and TCG_SERVICE_PPI) are a stand-in for firmware outside this system:
// sim/platform/services/tpm_ppis.h.
//
// libtpms keeps one TPM in global state, so one Tpm12 at a time is powered: powering one on
// powers off any other. The TPM's permanent state lives in the Tpm12 object (libtpms' NVRAM
// callbacks load and store it there), so it survives resets of its machine; a warm reset or a
// power cycle (sim::Machine::Restart) powers the chip off, which is its _TPM_Init: PCRs and the
// other volatile state are gone, and the next boot's PowerOn starts it again with
// TPM_Startup(ST_CLEAR), as the platform does on every boot.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "efi/types.h"
#include "sim/core/machine.h"
#include "tcg/tpm12.h"
#include "tcg/tpm12_codes.h"

namespace sim {

class PeiBoot;
class TisRegisters;
class TpmPpis;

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

// What can go wrong between the modules and the TPM: the first six are honoured by the platform's
// TPM services (sim/platform/services/tpm_ppis), the last two by the chip itself (Tpm12::Receive).
struct TpmFaults {
  bool no_device_ppi = false;              // TPM_DEVICE_PPI is not installed
  bool no_service_ppi = false;             // TCG_SERVICE_PPI is not installed
  std::optional<EFI_STATUS> init;          // Init fails with this status
  std::optional<EFI_STATUS> close;         // Close fails with this status
  std::optional<EFI_STATUS> transmit;      // Transmit fails with this status, writing nothing
  std::optional<EFI_STATUS> pass_through;  // PassThroughToTpm fails with this status, writing nothing
  // Commands of these ordinals are answered by the part with a bare 10-byte error response
  // carrying the given return code (the form every TPM 1.2 error takes).
  std::map<uint32_t, uint32_t> answer;
  // Answers a command itself when it returns a response (vendor ordinals the TPM does not know).
  std::function<std::optional<std::vector<uint8_t>>(const std::vector<uint8_t> &command)> responder;
};

// How the platform's TPM services (sim/platform/services/tpm_ppis) behave where their contract with the
// modules leaves a choice; each default is the plainest reading. Not faults: a module must work
// with every one.
struct TpmServiceReadings {
  // TPM_DEVICE_PPI.Transmit: the output descriptor's Size becomes the bytes placed (true), or is
  // left as the caller gave it (false).
  bool transmit_reports_size = true;
  // Transmit and PassThroughToTpm: the bytes of the output buffer past the response are set to 0
  // (true), or left as they were (false).
  bool transmit_clears_tail = false;
  bool pass_through_clears_tail = false;
  // HashLogExtendEvent: *EventNumber is written (true), or left (false).
  bool event_number_reported = true;
  // What every member of both services returns for a call that succeeded: EFI_SUCCESS or a
  // warning (a status with the error bit clear).
  EFI_STATUS success_status = 0;
};

// The TPM's permanent flags, decoded from GetCapability(TPM_CAP_FLAG_PERMANENT).
struct TpmPermanentFlags {
  uint32_t return_code = 0;
  std::vector<uint8_t> raw;  // the whole response
  bool disable = false, ownership = false, deactivated = false, read_pubek = false, disable_owner_clear = false,
       allow_maintenance = false, physical_presence_lifetime_lock = false, physical_presence_hw_enable = false,
       physical_presence_cmd_enable = false;
};

// The TPM's STCLEAR flags that say whether physical presence is asserted or locked this boot.
struct TpmVolatileFlags {
  uint32_t return_code = 0;
  bool deactivated = false, physical_presence = false, physical_presence_lock = false;
};

// An event that HashLogExtendEvent logged.
struct TpmLoggedEvent {
  uint32_t pcr_index = 0, event_type = 0;
  std::array<uint8_t, 20> digest{};
  std::vector<uint8_t> data;
};

class Tpm12 : public Device {
 public:
  // The part a machine has unless its description chooses another (DID_VID: device << 16 | vendor).
  static constexpr uint16_t kDefaultVendorId = 0x1014;
  static constexpr uint16_t kDefaultDeviceId = 0x0001;

  explicit Tpm12(uint16_t vendor_id = kDefaultVendorId, uint16_t device_id = kDefaultDeviceId);
  ~Tpm12() override;
  Tpm12(const Tpm12 &) = delete;
  Tpm12 &operator=(const Tpm12 &) = delete;

  // Maps the TIS register block (sim/devices/tpm12_tis.h); its accesses are traced ("tis-read",
  // "tis-write"), and a command written to its FIFO reaches Receive with `via` "TIS".
  void Attach(Bus &bus) override;
  const TisRegisters &tis() const { return *tis_; }
  void OnReset() override;         // powers off (warm reset and power cycle alike); this boot's logs are cleared
  // Clears this boot's logs (commands, calls, events) without a reset.
  void ClearLogs();

  // Starts the TPM if it is not running (libtpms loads its permanent state or manufactures a new
  // TPM) and sends TPM_Startup(ST_CLEAR). Returns Startup's return code (or TPM_FAIL when libtpms
  // could not start). Powers off any other Tpm12 first.
  uint32_t PowerOn();
  void PowerOff();
  bool powered() const;
  // Whether libtpms starts from this chip's permanent state (nvram), checked by starting it without
  // TPM_Startup and powering it off again; nothing is recorded. The chip is left powered off.
  bool StartsFromNvram();

  // A command that reaches the part from the platform's TPM services (`via` names the service):
  // the part's own fault answers first (faults.answer, faults.responder), then the TPM. Recorded.
  std::vector<uint8_t> Receive(const std::vector<uint8_t> &command, const std::string &via);
  // Runs one command as the platform (fault injection does not apply); recorded when `record`.
  std::vector<uint8_t> Execute(const std::vector<uint8_t> &command, bool record = true,
                               const std::string &via = "platform");
  // Direct reads of the chip's state for tests and the report (not recorded, no bus access).
  TpmPermanentFlags ReadPermanentFlags();
  TpmVolatileFlags ReadVolatileFlags();
  // Whether an owner is installed (GetCapability TPM_CAP_PROPERTY, TPM_CAP_PROP_OWNER); nullopt
  // when the TPM does not answer it.
  std::optional<bool> ReadOwnerInstalled();
  std::array<uint8_t, 20> ReadPcr(uint32_t index);
  // Carries out physical-presence commands as the platform, unrecorded, to set up a TPM's state
  // (e.g. a machine that ships disabled and deactivated). Returns the first failing return code.
  uint32_t SetupWithPresence(const std::vector<std::vector<uint8_t>> &commands);
  // SetupWithPresence, then, when it succeeded, OnReset: the chip left powered off with its new
  // permanent state, as a machine's description sets a TPM up before the first boot. The outcome
  // of a set-up is kept for the process, found by the part, its permanent state before and the
  // commands: another chip set up alike takes that state and the same trace (events, spans, clock)
  // instead of starting libtpms, which costs a start-up self-test of milliseconds.
  uint32_t SetupWithPresenceThenReset(const std::vector<std::vector<uint8_t>> &commands);

  // Installs the platform's TPM services over this chip into a boot, powering the chip on first:
  // a sim::TpmPpis that this object keeps (defined with it in sim/platform/services/tpm_ppis.cpp).
  void InstallPpis(PeiBoot &boot);

  TpmFaults faults;
  TpmServiceReadings readings;
  std::vector<TpmCommandRecord> commands;  // this boot's commands, in order
  // Kept here for the platform's TPM services over the chip (sim/platform/services/tpm_ppis), so that one
  // object stands for a machine's TPM: their calls ("Init", "Transmit", "Close", ...) and the
  // events HashLogExtendEvent logged, this boot.
  std::vector<std::string> calls;
  std::vector<TpmLoggedEvent> events;
  std::map<std::string, std::vector<uint8_t>> nvram;  // libtpms' persistent state, by name
  uint16_t vendor_id, device_id;

  // Decoding helpers (also used by the simulator's report).
  static std::string OrdinalName(uint32_t ordinal);
  static std::string ReturnCodeName(uint32_t code);
  static std::string DecodeParams(const std::vector<uint8_t> &command);
  static std::vector<uint8_t> Command(uint32_t ordinal, const std::vector<uint8_t> &params = {});
  static std::vector<uint8_t> GetCapabilityCommand(uint32_t cap_area, uint32_t sub_cap);
  // The returnCode of a response, or TPM_FAIL for one shorter than a header.
  static uint32_t ReturnCode(const std::vector<uint8_t> &response);

 private:
  std::vector<uint8_t> Process(const std::vector<uint8_t> &command);
  // Ordinals of the part's vendor that libtpms does not know (tpm12_vendor_state.cpp); nullopt for
  // every other command.
  std::optional<std::vector<uint8_t>> VendorCommand(const std::vector<uint8_t> &command);
  TpmCommandRecord Record(const std::vector<uint8_t> &command, const std::vector<uint8_t> &response,
                          const std::string &via, bool injected);

  friend class TisRegisters;
  std::unique_ptr<TisRegisters> tis_;
  Trace *trace_ = nullptr;
  std::shared_ptr<TpmPpis> ppis_;  // made by InstallPpis
};

// The TPM as it left the factory, manufactured once (sim/devices/tpm12_factory, reproducible with
// its tool): libtpms' permanent-state blob ("permall"), which every new Tpm12 starts from, and the
// RSA-2048 key pair (PKCS #1 DER) that libtpms' start-up self-test is handed.
std::span<const uint8_t> FactoryPermanentState();
std::span<const uint8_t> FactoryStartupKey();

// While one lives, libtpms' start-up is handed the factory's key pair, or for another size the
// first pair the process made at a start-up, instead of making one more (tpm12_startup_key.cpp):
// the self-test's pair is never seen outside.
struct StartupKeyReuse {
  StartupKeyReuse();
  ~StartupKeyReuse();
};

}  // namespace sim
