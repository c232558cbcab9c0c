// The "tpm" part of a machine description: the TPM 1.2 part (sim/devices/tpm12), its permanent
// state before the first boot, what goes wrong between the modules and it (the platform's TPM
// services, sim/platform/services/tpm_ppis, follow the same faults), and how those services read what their
// contract leaves open (Transmit's reported size, buffers past the answer, event numbers,
// warnings). Fields, ranges and defaults: tools/machines/machine.schema.json.
#include <stdexcept>

#include "wsim/machine_config_parts.h"

namespace wsim {

namespace {

void ReadFaults(MachineReader r, sim::TpmFaults &faults) {
  r.ExpectObject({"no_device_ppi", "no_service_ppi", "init", "close", "transmit", "pass_through", "answer"});
  faults.no_device_ppi = r.Bool("no_device_ppi", false);
  faults.no_service_ppi = r.Bool("no_service_ppi", false);
  if (const auto s = r.Optional("init")) faults.init = s->Status();
  if (const auto s = r.Optional("close")) faults.close = s->Status();
  if (const auto s = r.Optional("transmit")) faults.transmit = s->Status();
  if (const auto s = r.Optional("pass_through")) faults.pass_through = s->Status();
  if (const auto answers = r.Optional("answer")) {
    for (const MachineReader &a : answers->Entries()) {
      faults.answer[static_cast<uint32_t>(a.KeyUnsigned(0, UINT32_MAX))] =
          static_cast<uint32_t>(a.Unsigned(0, UINT32_MAX));
    }
  }
  r.Done();
}

}  // namespace

void ReadTpm(MachineReader &root, MachineDescription &d) {
  MachineDescription::Tpm &tpm = d.tpm;
  tpm.vendor_id = sim::Tpm12::kDefaultVendorId;
  tpm.device_id = sim::Tpm12::kDefaultDeviceId;
  const auto section = root.Optional("tpm");
  if (!section) return;
  MachineReader r = *section;
  r.ExpectObject({"present", "vendor_id", "device_id", "state", "faults", "transmit_reports_size",
                  "transmit_clears_tail", "pass_through_clears_tail", "event_number_reported", "success_status"});
  tpm.present = r.Bool("present", true);
  tpm.vendor_id = static_cast<uint16_t>(r.Unsigned("vendor_id", 0, 0xFFFF, tpm.vendor_id));
  tpm.device_id = static_cast<uint16_t>(r.Unsigned("device_id", 0, 0xFFFF, tpm.device_id));
  if (auto state = r.Optional("state")) {
    state->ExpectObject({"disabled", "deactivated"});
    if (const auto v = state->Optional("disabled")) tpm.disabled = v->Bool();
    if (const auto v = state->Optional("deactivated")) tpm.deactivated = v->Bool();
    state->Done();
  }
  if (const auto faults = r.Optional("faults")) ReadFaults(*faults, tpm.faults);
  // How the platform's TPM services read what their contract leaves open.
  sim::TpmServiceReadings &readings = tpm.readings;
  readings.transmit_reports_size = r.Bool("transmit_reports_size", true);
  readings.transmit_clears_tail = r.Bool("transmit_clears_tail", false);
  readings.pass_through_clears_tail = r.Bool("pass_through_clears_tail", false);
  readings.event_number_reported = r.Bool("event_number_reported", true);
  if (const auto s = r.Optional("success_status")) {
    readings.success_status = s->Status();
    if (EFI_ERROR(readings.success_status)) {
      s->Fail("a call that succeeds returns EFI_SUCCESS or a warning, not an error");
    }
  }
  r.Done();
}

void ApplyTpm(const MachineDescription &d, sim::Machine &machine) {
  if (!d.tpm.present) return;
  auto &tpm = machine.Add<sim::Tpm12>(d.tpm.vendor_id, d.tpm.device_id);
  if (d.tpm.disabled || d.tpm.deactivated) {
    std::vector<std::vector<uint8_t>> commands;
    if (d.tpm.deactivated) {
      commands.push_back(sim::Tpm12::Command(TPM_ORD_PhysicalSetDeactivated, {uint8_t(*d.tpm.deactivated)}));
    }
    if (d.tpm.disabled) {
      commands.push_back(sim::Tpm12::Command(*d.tpm.disabled ? TPM_ORD_PhysicalDisable : TPM_ORD_PhysicalEnable));
    }
    // A simulator fault, not the file's: the two commands always succeed on a fresh part.
    if (uint32_t code = tpm.SetupWithPresence(commands); code != TPM_SUCCESS) {
      throw std::runtime_error("tpm.state: the TPM refused (" + sim::Tpm12::ReturnCodeName(code) + ")");
    }
    tpm.OnReset();  // the first boot powers the TPM on afresh
  }
  auto responder = std::move(tpm.faults.responder);  // the part's own, if it has one
  tpm.faults = d.tpm.faults;
  tpm.readings = d.tpm.readings;
  tpm.faults.responder = std::move(responder);
}

}  // namespace wsim
