// Stand-in for the board firmware's PLATFORM_TOKEN_PROTOCOL: typed values by namespace GUID and
// token number. The protocol's functions take no interface pointer, so the newest instance answers.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "protocol/platform_token.h"
#include "sim/foundation/dxe/dxe_foundation.h"

namespace sim {

// What the driver's contract leaves open about the members it calls; the defaults are the first reading.
struct PlatformTokenReadings {
  EFI_STATUS status = EFI_SUCCESS;         // the status of an answered request: success or a warning
  std::optional<uint64_t> value_on_error;  // written into *Value (at the asked width) by a failed one
};

class PlatformTokens {
 public:
  struct Token {
    unsigned size;  // bytes: 1, 2, 4 or 8
    uint64_t value;
  };
  // Tokens of PlatformTokenSpace. A token that is absent, or asked for at another size, answers
  // EFI_NOT_FOUND / EFI_INVALID_PARAMETER.
  struct Config {
    std::map<UINTN, Token> tokens;
  };
  // The board's values: variant (token 1, 8-bit) and the root port function (token 16, 32-bit).
  static Config Board(uint8_t variant, std::optional<uint32_t> onboard_port_function);

  PlatformTokens(DxeBoot &dxe, Config config, PlatformTokenReadings readings = {});
  ~PlatformTokens();
  PlatformTokens(const PlatformTokens &) = delete;
  PlatformTokens &operator=(const PlatformTokens &) = delete;

  PLATFORM_TOKEN_PROTOCOL *Protocol() { return &protocol_; }
  EFI_HANDLE Handle() const { return handle_; }
  // Every request: token number and the status answered.
  const std::vector<std::pair<UINTN, EFI_STATUS>> &Requests() const { return requests_; }

 private:
  template <class T>
  static EFI_STATUS Get(CONST EFI_GUID *space, UINTN token, T *value);
  static EFI_STATUS EFIAPI GetSize(CONST EFI_GUID *space, UINTN token, UINTN *size);
  static EFI_STATUS EFIAPI Get8(CONST EFI_GUID *space, UINTN token, UINT8 *value);
  static EFI_STATUS EFIAPI Get16(CONST EFI_GUID *space, UINTN token, UINT16 *value);
  static EFI_STATUS EFIAPI Get32(CONST EFI_GUID *space, UINTN token, UINT32 *value);
  static EFI_STATUS EFIAPI Get64(CONST EFI_GUID *space, UINTN token, UINT64 *value);

  Config config_;
  PlatformTokenReadings readings_;
  PLATFORM_TOKEN_PROTOCOL protocol_{};
  EFI_HANDLE handle_ = nullptr;
  std::vector<std::pair<UINTN, EFI_STATUS>> requests_;
  PlatformTokens *previous_;
};

}  // namespace sim
