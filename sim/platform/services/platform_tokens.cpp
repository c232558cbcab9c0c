// The simulated board's platform tokens.
#include "sim/platform/services/platform_tokens.h"

#include <cstring>

namespace sim {

namespace {
// The newest live instance. The constructor pushes it and the destructor restores previous_, since
// the protocol's functions take no interface pointer.
PlatformTokens *g_current_tokens = nullptr;
const EFI_GUID kTokenSpace = PLATFORM_TOKEN_SPACE_GUID;
const EFI_GUID kTokenProtocol = PLATFORM_TOKEN_PROTOCOL_GUID;
}  // namespace

// The variant token is always present at 1 byte. The port function token is present only when
// given. For example, Board(2, std::nullopt) holds one token, so asking for the port function
// answers EFI_NOT_FOUND.
PlatformTokens::Config PlatformTokens::Board(uint8_t variant, std::optional<uint32_t> onboard_port_function) {
  Config c;
  c.tokens[PLATFORM_TOKEN_BOARD_VARIANT] = {1, variant};
  if (onboard_port_function) c.tokens[PLATFORM_TOKEN_ONBOARD_PORT_FUNCTION] = {4, *onboard_port_function};
  return c;
}

PlatformTokens::PlatformTokens(DxeBoot &dxe, Config config, PlatformTokenReadings readings)
    : config_(std::move(config)), readings_(readings), previous_(g_current_tokens) {
  protocol_.GetSize = GetSize;
  protocol_.Get8 = Get8;
  protocol_.Get16 = Get16;
  protocol_.Get32 = Get32;
  protocol_.Get64 = Get64;
  dxe.InstallProtocol(&handle_, kTokenProtocol, &protocol_);
  g_current_tokens = this;
}

PlatformTokens::~PlatformTokens() { g_current_tokens = previous_; }

template <class T>
EFI_STATUS PlatformTokens::Get(CONST EFI_GUID *space, UINTN token, T *value) {
  PlatformTokens *self = g_current_tokens;
  // With no live instance, the request goes unrecorded.
  if (self == nullptr) return EFI_NOT_READY;
  EFI_STATUS status = EFI_SUCCESS;
  auto it = self->config_.tokens.find(token);
  // The checks run in a fixed order: null pointers, then the token space and whether the token is
  // present, then size. For example, Get32 on token 1 (size 1) fails the size check, because 4
  // differs from 1, and answers EFI_INVALID_PARAMETER.
  if (space == nullptr || value == nullptr) {
    status = EFI_INVALID_PARAMETER;
  } else if (std::memcmp(space, &kTokenSpace, sizeof(EFI_GUID)) != 0 || it == self->config_.tokens.end()) {
    status = EFI_NOT_FOUND;
  } else if (it->second.size != sizeof(T)) {
    status = EFI_INVALID_PARAMETER;
  } else {
    *value = static_cast<T>(it->second.value);
    status = self->readings_.status;
  }
  // Any error, including an error set as readings_.status, overwrites *value with value_on_error
  // cast to the width. Without it, *value is left as it was.
  if (EFI_ERROR(status) && value != nullptr && self->readings_.value_on_error) {
    *value = static_cast<T>(*self->readings_.value_on_error);
  }
  // Every request that gets past the readiness check is recorded, invalid ones included.
  self->requests_.emplace_back(token, status);
  return status;
}

// GetSize is neither recorded in Requests nor affected by the readings.
EFI_STATUS EFIAPI PlatformTokens::GetSize(CONST EFI_GUID *space, UINTN token, UINTN *size) {
  PlatformTokens *self = g_current_tokens;
  if (self == nullptr) return EFI_NOT_READY;
  if (space == nullptr || size == nullptr) return EFI_INVALID_PARAMETER;
  auto it = self->config_.tokens.find(token);
  if (std::memcmp(space, &kTokenSpace, sizeof(EFI_GUID)) != 0 || it == self->config_.tokens.end()) {
    return EFI_NOT_FOUND;
  }
  *size = it->second.size;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI PlatformTokens::Get8(CONST EFI_GUID *space, UINTN token, UINT8 *value) {
  return Get(space, token, value);
}
EFI_STATUS EFIAPI PlatformTokens::Get16(CONST EFI_GUID *space, UINTN token, UINT16 *value) {
  return Get(space, token, value);
}
EFI_STATUS EFIAPI PlatformTokens::Get32(CONST EFI_GUID *space, UINTN token, UINT32 *value) {
  return Get(space, token, value);
}
EFI_STATUS EFIAPI PlatformTokens::Get64(CONST EFI_GUID *space, UINTN token, UINT64 *value) {
  return Get(space, token, value);
}

}  // namespace sim
