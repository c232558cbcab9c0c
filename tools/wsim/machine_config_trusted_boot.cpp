// The trusted-boot part of a machine description: the TPM 1.2, the flash part with its firmware
// regions, and a pending physical-presence request. Every key is optional; a workstation has a TPM
// and the flash part unless told otherwise.
//
//   "tpm": {
//     "present": true,
//     "vendor_id": "0x1014", "device_id": "0x0001",      TIS DID_VID at 0xFED40F00
//     "state": {"disabled": true, "deactivated": true},  permanent flags set before the first boot
//     "faults": {
//       "no_device_ppi": false, "no_service_ppi": false,
//       "init": "EFI_DEVICE_ERROR", "close": ..., "transmit": ..., "pass_through": ...,
//       "answer": {"0x5D": "0x7"}                        ordinal -> return code, bare 10-byte answer
//     }
//   },
//   "flash": {
//     "present": true, "signature": true,                "FLSH" at 0xFF580000
//     "regions": {"A": {"address": "0xFFF00000", "size": 16}, "B": {...}, "C": {...}},
//     "write": [{"address": "0xFFF00000", "data": "57 53 ..."}]
//   },
//   "pp_request": {"request": 22, "stage": 1}           "ZELTCGPPIVAR" byte 0 and CMOS 0x6F
#include <stdexcept>

#include "guid/variables.h"
#include "sim/devices/firmware_flash.h"
#include "sim/devices/tpm12.h"
#include "wsim/boot.h"
#include "wsim/machine_config.h"

namespace wsim {

using nlohmann::json;

namespace {

EFI_STATUS ParseStatus(const json &value) {
  if (value.is_string()) {
    const std::string name = value.get<std::string>();
    for (UINTN code = 1; code < 64; code++) {
      if (StatusName(ENCODE_ERROR(code)) == name) return ENCODE_ERROR(code);
    }
    if (name.rfind("EFI_", 0) == 0) throw std::runtime_error("unknown status \"" + name + "\"");
  }
  return static_cast<EFI_STATUS>(ParseNumber(value));
}

void ApplyTpm(const json &tpm_config, sim::Machine &machine) {
  if (!tpm_config.value("present", true)) return;
  auto &tpm = machine.Add<sim::Tpm12>(static_cast<uint16_t>(ParseNumber(tpm_config.value("vendor_id", json(0x1014)))),
                                      static_cast<uint16_t>(ParseNumber(tpm_config.value("device_id", json(1)))));
  if (tpm_config.contains("state")) {
    const json &state = tpm_config["state"];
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
  const json faults = tpm_config.value("faults", json::object());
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

void ApplyFlash(const json &flash_config, sim::Machine &machine) {
  if (!flash_config.value("present", true)) return;
  sim::AddFirmwareFlash(machine, flash_config.value("signature", true));
  for (const auto &w : flash_config.value("write", json::array())) {
    try {
      sim::WriteFlash(machine, ParseNumber(w.at("address")), ParseHex(w.at("data").get<std::string>()));
    } catch (const std::out_of_range &) {
      throw std::runtime_error("flash.write: " + w.dump() + " lies outside the flash part");
    }
  }
}

void ApplyPpRequest(const json &request, sim::Machine &machine) {
  const EFI_GUID guid = PP_VARIABLE_GUID;
  std::vector<uint8_t> data(5, 0);
  if (const sim::Variable *v = machine.variables.Find(u"ZELTCGPPIVAR", guid)) data = v->data;
  if (data.empty()) data.resize(5, 0);
  data[0] = static_cast<uint8_t>(ParseNumber(request.at("request")));
  machine.variables.Set(u"ZELTCGPPIVAR", guid,
                        EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS,
                        data);
  machine.cmos[0x6F] = static_cast<uint8_t>(ParseNumber(request.value("stage", json(1))));
}

}  // namespace

FIRMWARE_REGION_HOB_DATA FirmwareRegionsOf(const json &config) {
  FIRMWARE_REGION_HOB_DATA r = sim::DefaultFirmwareRegions();
  const json regions = config.value("flash", json::object()).value("regions", json::object());
  auto read = [&](const char *name, UINT32 &address, UINT32 &size) {
    if (!regions.contains(name)) return;
    address = static_cast<UINT32>(ParseNumber(regions[name].at("address")));
    size = static_cast<UINT32>(ParseNumber(regions[name].at("size")));
  };
  read("A", r.AddressA, r.SizeA);
  read("B", r.AddressB, r.SizeB);
  read("C", r.AddressC, r.SizeC);
  return r;
}

void ApplyTrustedBootConfig(const json &config, sim::Machine &machine) {
  try {
    ApplyTpm(config.value("tpm", json::object()), machine);
    ApplyFlash(config.value("flash", json::object()), machine);
    FirmwareRegionsOf(config);  // malformed regions are refused here, not in the middle of a boot
    if (config.contains("pp_request")) ApplyPpRequest(config["pp_request"], machine);
  } catch (const json::exception &e) {
    throw std::runtime_error(std::string("trusted-boot settings: ") + e.what());
  }
}

}  // namespace wsim
