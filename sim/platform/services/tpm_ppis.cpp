// TPM_DEVICE_PPI and TCG_SERVICE_PPI over the simulated TPM 1.2.
#include "sim/platform/services/tpm_ppis.h"

#include <algorithm>
#include <cstring>

#include "sim/core/sha1_kept.h"
#include "sim/foundation/pei/pei_foundation.h"

namespace sim {

std::vector<NamedTpmReadings> AllTpmServiceReadings() {
  std::vector<NamedTpmReadings> out;
  // The 32 values of bits give every combination. Bits 0 and 3 turn off defaults that are true,
  // bits 1 and 2 turn on tail clearing, and bit 4 turns successes into the warning. bits 0 is all
  // defaults.
  for (unsigned bits = 0; bits < 32; bits++) {
    NamedTpmReadings n;
    TpmServiceReadings &r = n.readings;
    r.transmit_reports_size = !(bits & 1);
    r.transmit_clears_tail = bits & 2;
    r.pass_through_clears_tail = bits & 4;
    r.event_number_reported = !(bits & 8);
    r.success_status = (bits & 16) ? EFI_WARN_BUFFER_TOO_SMALL : EFI_SUCCESS;
    const std::pair<unsigned, const char *> names[] = {{1, "SizeKept"},
                                                       {2, "TransmitTailCleared"},
                                                       {4, "PassThroughTailCleared"},
                                                       {8, "EventNumberKept"},
                                                       {16, "Warnings"}};
    for (auto [bit, name] : names) {
      // The names of set bits are joined with "_" in bit order: bits 5 gives
      // "SizeKept_PassThroughTailCleared".
      if (bits & bit) n.name += (n.name.empty() ? "" : "_") + std::string(name);
    }
    if (n.name.empty()) n.name = "Defaults";
    out.push_back(std::move(n));
  }
  return out;
}

TpmPpis::TpmPpis(Tpm12 &tpm) : tpm_(tpm) {
  // owner lets the static callbacks reach this object from the PPI pointer they receive.
  device_ppi_.ppi = {InitImpl, CloseImpl, nullptr, TransmitImpl};
  device_ppi_.owner = this;
  service_ppi_.ppi = {HashLogExtendEventImpl, nullptr, PassThroughImpl};
  service_ppi_.owner = this;
  // Each descriptor ends its own list, so each InstallPpi installs exactly one PPI.
  device_desc_ = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &device_guid_, &device_ppi_};
  service_desc_ = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &service_guid_, &service_ppi_};
}

void TpmPpis::Install(PeiBoot &boot) {
  // The chip is powered on before installing, so a later Init can see it powered.
  tpm_.PowerOn();
  if (!tpm_.faults.no_device_ppi) (*boot.Services())->InstallPpi(boot.Services(), &device_desc_);
  if (!tpm_.faults.no_service_ppi) (*boot.Services())->InstallPpi(boot.Services(), &service_desc_);
}

void Tpm12::InstallPpis(PeiBoot &boot) {
  // The object is created once and reused, so a repeated install passes the same descriptors
  // again.
  if (!ppis_) ppis_ = std::make_shared<TpmPpis>(*this);
  ppis_->Install(boot);
}

EFI_STATUS EFIAPI TpmPpis::InitImpl(TPM_DEVICE_PPI *This, const EFI_PEI_SERVICES **) {
  Tpm12 &tpm = reinterpret_cast<DevicePpi *>(This)->owner->tpm_;
  tpm.calls.push_back("Init");
  // A forced fault wins. Otherwise an unpowered chip gives EFI_NOT_READY.
  if (tpm.faults.init) return *tpm.faults.init;
  return tpm.powered() ? tpm.readings.success_status : EFI_NOT_READY;
}

EFI_STATUS EFIAPI TpmPpis::CloseImpl(TPM_DEVICE_PPI *This, const EFI_PEI_SERVICES **) {
  Tpm12 &tpm = reinterpret_cast<DevicePpi *>(This)->owner->tpm_;
  tpm.calls.push_back("Close");
  return tpm.faults.close ? *tpm.faults.close : tpm.readings.success_status;
}

EFI_STATUS EFIAPI TpmPpis::TransmitImpl(TPM_DEVICE_PPI *This, const EFI_PEI_SERVICES **, UINT32 input_count,
                                        TPM_BUFFER_DESCRIPTOR *input, UINT32 output_count,
                                        TPM_BUFFER_DESCRIPTOR *output) {
  Tpm12 &tpm = reinterpret_cast<DevicePpi *>(This)->owner->tpm_;
  tpm.calls.push_back("Transmit");
  if (tpm.faults.transmit) return *tpm.faults.transmit;
  if ((input_count && !input) || (output_count && !output)) return EFI_INVALID_PARAMETER;
  std::vector<uint8_t> command;
  // The input buffers are joined in order into one command.
  for (UINT32 i = 0; i < input_count; i++) {
    const auto *b = static_cast<const uint8_t *>(input[i].Buffer);
    command.insert(command.end(), b, b + input[i].Size);
  }
  auto response = tpm.Receive(command, "Transmit");
  size_t at = 0;
  for (UINT32 i = 0; i < output_count; i++) {
    // at never exceeds response.size(), so the subtraction cannot wrap. Example: a 14-byte
    // response into two 10-byte buffers fills 10 and then 4; with the options set, the second
    // buffer's size becomes 4 and its last 6 bytes are zeroed.
    size_t n = std::min<size_t>(output[i].Size, response.size() - at);
    if (n) std::memcpy(output[i].Buffer, response.data() + at, n);
    if (tpm.readings.transmit_clears_tail && output[i].Size > n) {
      std::memset(static_cast<uint8_t *>(output[i].Buffer) + n, 0, output[i].Size - n);
    }
    if (tpm.readings.transmit_reports_size) output[i].Size = static_cast<UINT32>(n);
    at += n;
  }
  // If the buffers together hold less than the response, what fits is copied and
  // EFI_BUFFER_TOO_SMALL is returned.
  return at < response.size() ? EFI_BUFFER_TOO_SMALL : tpm.readings.success_status;
}

EFI_STATUS EFIAPI TpmPpis::PassThroughImpl(TCG_SERVICE_PPI *This, const EFI_PEI_SERVICES **, UINT32 input_size,
                                           VOID *input, UINT32 output_size, VOID *output) {
  Tpm12 &tpm = reinterpret_cast<ServicePpi *>(This)->owner->tpm_;
  tpm.calls.push_back("PassThroughToTpm");
  if (tpm.faults.pass_through) return *tpm.faults.pass_through;
  if (input == nullptr || (output_size && output == nullptr)) return EFI_INVALID_PARAMETER;
  const auto *b = static_cast<const uint8_t *>(input);
  auto response = tpm.Receive(std::vector<uint8_t>(b, b + input_size), "PassThroughToTpm");
  // A response longer than output_size is cut short and still reported as success.
  size_t n = std::min<size_t>(output_size, response.size());
  if (n) std::memcpy(output, response.data(), n);
  if (tpm.readings.pass_through_clears_tail && output_size > n) {
    std::memset(static_cast<uint8_t *>(output) + n, 0, output_size - n);
  }
  return tpm.readings.success_status;
}

EFI_STATUS EFIAPI TpmPpis::HashLogExtendEventImpl(TCG_SERVICE_PPI *This, const EFI_PEI_SERVICES **, VOID *data,
                                                  UINT32 length, TCG_PCR_EVENT *event, UINT32 *number) {
  Tpm12 &tpm = reinterpret_cast<ServicePpi *>(This)->owner->tpm_;
  tpm.calls.push_back("HashLogExtendEvent");
  if (event == nullptr || (data == nullptr && length != 0)) return EFI_INVALID_PARAMETER;
  // With no data and length 0, a valid address of a dummy byte is hashed instead, over zero bytes.
  static const uint8_t kEmpty = 0;
  Sha1Digest digest;  // a flash range measured again is compared with the bytes hashed before
  if (!Sha1Kept(data ? data : &kEmpty, length, digest)) return EFI_DEVICE_ERROR;
  std::memcpy(event->Digest, digest.data(), SHA1_DIGEST_SIZE);
  std::vector<uint8_t> params(sizeof(UINT32) + SHA1_DIGEST_SIZE);
  // The PCR index goes into the Extend parameters big-endian, so PCR 4 becomes 00 00 00 04,
  // followed by the digest.
  for (size_t i = 0; i < sizeof(UINT32); i++) params[i] = static_cast<uint8_t>(event->PCRIndex >> (24 - 8 * i));
  std::memcpy(params.data() + sizeof(UINT32), event->Digest, SHA1_DIGEST_SIZE);
  auto response = tpm.Receive(Tpm12::Command(TPM_ORD_Extend, params), "HashLogExtendEvent");
  // The event is logged only after the chip accepts the extend.
  if (Tpm12::ReturnCode(response) != TPM_SUCCESS) return EFI_DEVICE_ERROR;
  TpmLoggedEvent logged;
  logged.pcr_index = event->PCRIndex;
  logged.event_type = event->EventType;
  std::memcpy(logged.digest.data(), event->Digest, SHA1_DIGEST_SIZE);
  logged.data.assign(event->Event, event->Event + event->EventSize);
  tpm.events.push_back(std::move(logged));
  // The number reported is the zero-based index of the event in tpm.events.
  if (number && tpm.readings.event_number_reported) *number = static_cast<UINT32>(tpm.events.size() - 1);
  return tpm.readings.success_status;
}

}  // namespace sim
