// A platform module outside this system that uses MeInterfacePei's service once it is installed, as
// any PEI module would: it reads the ME firmware status through ME_HOST_INTERFACE_PPI and through
// DeviceControl, and exchanges one message with SendAndReceive. It records every call it made,
// with its arguments and what came back.
#pragma once

#include <cstdint>
#include <vector>

#include "ppi/me_interface.h"
#include "sim/foundation/pei/pei_foundation.h"

namespace sim {

// The message the platform sends, in the signature form.
struct MeSampleRequest {
  uint32_t host_address = 0;
  uint32_t me_address = 7;
  std::vector<uint8_t> body = {0xFF, 0x02, 0x00, 0x00};
};

struct MeExchangeRecord {
  bool located = false;  // LocatePpi found ME_HOST_INTERFACE_PPI; nothing below was called otherwise

  // GetFirmwareStatus(&value) through the service.
  struct FirmwareStatusCall {
    EFI_STATUS status = 0;
    uint32_t value = 0;  // *Status after the call (0 beforehand)
  } firmware_status;

  // Platform->DeviceControl(Platform, code, &data).
  struct DeviceControlCall {
    uint32_t code = ME_REQUEST_FIRMWARE_STATUS;
    EFI_STATUS status = 0;
    uint32_t data = 0;  // the word at Data after the call (0 beforehand)
  } device_control;

  // SendAndReceive(ppi, buffer, &length): the prefix and the body, then room for the longest reply.
  struct ExchangeCall {
    MeSampleRequest request;
    bool called = false;  // false when the body is longer than the reply buffer: not sent
    EFI_STATUS status = 0;
    uint32_t length = 0;              // *Length after the call
    HECI_MESSAGE_PREFIX prefix{};     // the buffer's prefix after the call
    std::vector<uint8_t> reply_body;  // the *Length bytes behind the prefix, after success
  } exchange;
};

// Locates ME_HOST_INTERFACE_PPI in the boot and, when it is there, makes the three calls in order.
MeExchangeRecord RunMeSampleExchange(PeiBoot &boot, const MeSampleRequest &request);

}  // namespace sim
