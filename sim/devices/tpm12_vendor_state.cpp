// The vendor-defined state query of the 0x1050 part: ordinal 0x20000021, no parameters, answered
// with the TPM's real disable, deactivated and ownership state in response bytes 10, 11 and 13
// (byte 12 and any later byte are 0). Other parts do not know the ordinal (libtpms answers
// TPM_BAD_ORDINAL).
#include <cstring>

#include "sim/devices/tpm12.h"
#include "tcg/tpm12.h"

namespace sim {

namespace {
constexpr uint16_t kVendorStatePart = 0x1050;
constexpr uint32_t kOrdVendorStateQuery = 0x20000021;
constexpr uint32_t kBadParamSize = 0x19;  // TPM_BAD_PARAM_SIZE

std::vector<uint8_t> Response(uint32_t code, size_t size) {
  std::vector<uint8_t> r(size, 0);
  r[1] = 0xC4;
  r[2] = uint8_t(size >> 24), r[3] = uint8_t(size >> 16), r[4] = uint8_t(size >> 8), r[5] = uint8_t(size);
  r[6] = uint8_t(code >> 24), r[7] = uint8_t(code >> 16), r[8] = uint8_t(code >> 8), r[9] = uint8_t(code);
  return r;
}
}  // namespace

std::optional<std::vector<uint8_t>> Tpm12::VendorCommand(const std::vector<uint8_t> &command) {
  if (vendor_id != kVendorStatePart || command.size() < 10) return std::nullopt;
  const uint32_t ordinal = (uint32_t(command[6]) << 24) | (uint32_t(command[7]) << 16) | (uint32_t(command[8]) << 8) |
                           uint32_t(command[9]);
  if (ordinal != kOrdVendorStateQuery) return std::nullopt;
  if (command.size() != 10) return Response(kBadParamSize, 10);
  // The state comes from the TPM itself, as GetCapability of its permanent flags reports it.
  const auto flags = Process(Command(TPM_ORD_GetCapability, {0, 0, 0, 4, 0, 0, 0, 4, 0, 0, 1, 8}));
  if (flags.size() < 10 || flags[6] || flags[7] || flags[8] || flags[9]) {
    return Response(flags.size() >= 10 ? (uint32_t(flags[8]) << 8 | flags[9]) : TPM_FAIL, 10);
  }
  if (flags.size() < 19) return Response(TPM_FAIL, 10);
  auto r = Response(TPM_SUCCESS, 14);
  r[10] = flags[16];  // disable
  r[11] = flags[18];  // deactivated
  r[13] = flags[17];  // ownership
  return r;
}

}  // namespace sim
