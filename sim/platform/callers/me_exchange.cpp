// The platform module that calls ME_HOST_INTERFACE_PPI once the interface is up.
#include "sim/platform/callers/me_exchange.h"

#include <algorithm>
#include <cstring>

namespace sim {

// Returns with located false, and no call made, when LocatePpi fails or yields null.
MeExchangeRecord RunMeSampleExchange(PeiBoot &boot, const MeSampleRequest &request) {
  MeExchangeRecord record;
  record.exchange.request = request;
  EFI_GUID guid = ME_HOST_INTERFACE_PPI_GUID;
  VOID *found = nullptr;
  const EFI_PEI_SERVICES **services = boot.Services();
  if (EFI_ERROR((*services)->LocatePpi(services, &guid, 0, nullptr, &found)) || found == nullptr) return record;
  record.located = true;
  auto *ppi = static_cast<ME_HOST_INTERFACE_PPI *>(found);

  UINT32 value = 0;
  record.firmware_status.status = ppi->GetFirmwareStatus(&value);
  record.firmware_status.value = value;

  UINT32 data = 0;
  // Uses the record's default code and zero-initialised data, so the record shows exactly what
  // DeviceControl wrote.
  record.device_control.status = ppi->Platform->DeviceControl(ppi->Platform, record.device_control.code, &data);
  record.device_control.data = data;

  // The caller's buffer: the 16-byte prefix and room for the longest reply the interface returns.
  if (request.body.size() > ME_MAX_MESSAGE_LENGTH) return record;
  // The buffer holds the prefix plus the longest reply. A body longer than that returns earlier,
  // leaving called false.
  std::vector<uint8_t> buffer(sizeof(HECI_MESSAGE_PREFIX) + ME_MAX_MESSAGE_LENGTH, 0);
  // Signature, host and ME addresses, and the body length in bytes.
  HECI_MESSAGE_PREFIX prefix = {HECI_MESSAGE_SIGNATURE, request.host_address, request.me_address,
                                static_cast<UINT32>(request.body.size())};
  std::memcpy(buffer.data(), &prefix, sizeof prefix);
  if (!request.body.empty()) std::memcpy(buffer.data() + sizeof prefix, request.body.data(), request.body.size());
  UINT32 length = 0;
  record.exchange.called = true;
  record.exchange.status = ppi->SendAndReceive(ppi, buffer.data(), &length);
  record.exchange.length = length;
  // Copies the prefix back after the call, as SendAndReceive left it.
  std::memcpy(&record.exchange.prefix, buffer.data(), sizeof prefix);
  if (!EFI_ERROR(record.exchange.status)) {
    // Clamps to the buffer's room, so a reported length above ME_MAX_MESSAGE_LENGTH still copies
    // only that many bytes.
    const size_t n = std::min<size_t>(length, ME_MAX_MESSAGE_LENGTH);
    record.exchange.reply_body.assign(buffer.begin() + sizeof prefix, buffer.begin() + sizeof prefix + n);
  }
  return record;
}

}  // namespace sim
