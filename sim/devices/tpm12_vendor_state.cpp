// The vendor state query of the 0x1050 part (hw::kTpmVendorStatePart): TPM_ORD_VendorStateQuery,
// no parameters, answered with the TPM's real disable, deactivated and ownership state in the
// response bytes tcg/tpm12.h names (the bytes between and after them are 0). Other parts do not
// know the ordinal (libtpms answers TPM_BAD_ORDINAL).
#include <algorithm>

#include "hw/tis.h"
#include "sim/devices/tpm12.h"
#include "tcg/tpm12_command.h"

namespace sim {

namespace {

constexpr size_t kResponseSize =
    std::max({TPM_VENDOR_STATE_DISABLED_BYTE, TPM_VENDOR_STATE_DEACTIVATED_BYTE, TPM_VENDOR_STATE_OWNED_BYTE}) + 1;

std::vector<uint8_t> Response(uint32_t code, size_t size) {
  std::vector<uint8_t> r(size, 0);
  tcg::WriteResponseHeader(r.data(), static_cast<uint32_t>(size), code);
  return r;
}

}  // namespace

std::optional<std::vector<uint8_t>> Tpm12::VendorCommand(const std::vector<uint8_t> &command) {
  if (vendor_id != hw::kTpmVendorStatePart || command.size() < TPM_HEADER_SIZE) return std::nullopt;
  const uint32_t ordinal = tcg::ReadBe32(command.data() + TPM_COMMAND_ORDINAL_OFFSET);
  if (ordinal != TPM_ORD_VendorStateQuery) return std::nullopt;
  if (command.size() != TPM_HEADER_SIZE) return Response(TPM_BAD_PARAM_SIZE, TPM_HEADER_SIZE);
  // The state comes from the TPM itself, as GetCapability of its permanent flags reports it.
  const auto flags = Process(GetCapabilityCommand(TPM_CAP_FLAG, TPM_CAP_FLAG_PERMANENT));
  const uint32_t code = ReturnCode(flags);
  if (code != TPM_SUCCESS) return Response(code, TPM_HEADER_SIZE);
  if (flags.size() <= TPM_CAP_FLAG_BYTE(TPM_PERMANENT_FLAG_DEACTIVATED)) return Response(TPM_FAIL, TPM_HEADER_SIZE);
  auto r = Response(TPM_SUCCESS, kResponseSize);
  r[TPM_VENDOR_STATE_DISABLED_BYTE] = flags[TPM_CAP_FLAG_BYTE(TPM_PERMANENT_FLAG_DISABLE)];
  r[TPM_VENDOR_STATE_DEACTIVATED_BYTE] = flags[TPM_CAP_FLAG_BYTE(TPM_PERMANENT_FLAG_DEACTIVATED)];
  r[TPM_VENDOR_STATE_OWNED_BYTE] = flags[TPM_CAP_FLAG_BYTE(TPM_PERMANENT_FLAG_OWNERSHIP)];
  return r;
}

}  // namespace sim
