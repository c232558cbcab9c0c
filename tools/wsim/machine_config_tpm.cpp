// The "tpm" part of a machine description: the TPM 1.2 part (sim/devices/tpm12), its permanent
// state before the first boot, and what goes wrong between the modules and it (the platform's TPM
// services, sim/platform/tpm_ppis, follow the same faults). Every key is optional; a workstation
// has a TPM unless told otherwise.
//
//   "tpm": {
//     "present": true,
//     "vendor_id": "0x1014", "device_id": "0x0001",      the TIS identifier register
//     "state": {"disabled": true, "deactivated": true},  permanent flags set before the first boot
//     "faults": {
//       "no_device_ppi": false, "no_service_ppi": false,
//       "init": "EFI_DEVICE_ERROR", "close": ..., "transmit": ..., "pass_through": ...,
//       "answer": {"0x5D": "0x7"}                        ordinal -> return code, bare 10-byte answer
//     }
//   }
#include <stdexcept>

#include "sim/devices/tpm12.h"
#include "wsim/machine_config.h"

namespace wsim {

using nlohmann::json;

namespace {

void ApplyState(const json &state, sim::Tpm12 &tpm) {
  std::vector<std::vector<uint8_t>> commands;
  if (state.contains("deactivated")) {
    commands.push_back(
        sim::Tpm12::Command(TPM_ORD_PhysicalSetDeactivated, {uint8_t(state["deactivated"].get<bool>())}));
  }
  if (state.contains("disabled")) {
    commands.push_back(
        sim::Tpm12::Command(state["disabled"].get<bool>() ? TPM_ORD_PhysicalDisable : TPM_ORD_PhysicalEnable));
  }
  if (uint32_t code = tpm.SetupWithPresence(commands); code != TPM_SUCCESS) {
    throw std::runtime_error("tpm.state: the TPM refused (" + sim::Tpm12::ReturnCodeName(code) + ")");
  }
  tpm.OnReset();  // the first boot powers the TPM on afresh
}

void ApplyFaults(const json &faults, sim::Tpm12 &tpm) {
  tpm.faults.no_device_ppi = faults.value("no_device_ppi", false);
  tpm.faults.no_service_ppi = faults.value("no_service_ppi", false);
  if (faults.contains("init")) tpm.faults.init = ParseStatus(faults["init"]);
  if (faults.contains("close")) tpm.faults.close = ParseStatus(faults["close"]);
  if (faults.contains("transmit")) tpm.faults.transmit = ParseStatus(faults["transmit"]);
  if (faults.contains("pass_through")) tpm.faults.pass_through = ParseStatus(faults["pass_through"]);
  const json answers = faults.value("answer", json::object());
  for (const auto &[ordinal, code] : answers.items()) {
    tpm.faults.answer[static_cast<uint32_t>(ParseNumber(json(ordinal)))] = static_cast<uint32_t>(ParseNumber(code));
  }
}

}  // namespace

void ApplyTpmConfig(const json &config, sim::Machine &machine) {
  try {
    const json tpm_config = config.value("tpm", json::object());
    if (!tpm_config.value("present", true)) return;
    auto &tpm = machine.Add<sim::Tpm12>(
        static_cast<uint16_t>(ParseNumber(tpm_config.value("vendor_id", json(sim::Tpm12::kDefaultVendorId)))),
        static_cast<uint16_t>(ParseNumber(tpm_config.value("device_id", json(sim::Tpm12::kDefaultDeviceId)))));
    if (tpm_config.contains("state")) ApplyState(tpm_config["state"], tpm);
    ApplyFaults(tpm_config.value("faults", json::object()), tpm);
  } catch (const json::exception &e) {
    throw std::runtime_error(std::string("tpm: ") + e.what());
  }
}

}  // namespace wsim
