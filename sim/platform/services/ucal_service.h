// Stand-in for the SMM-resident driver that produces UCAL_SERVICE_PROTOCOL: its 19 operations
// record the arguments they receive and answer with statuses the test or machine chooses.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "protocol/ucal_service.h"
#include "sim/foundation/smm/smm_foundation.h"

namespace sim {

class UcalService {
 public:
  // One call of an operation: its position and the arguments as 64-bit register values (an
  // argument area arrives as a host pointer in the simulation).
  struct Call {
    unsigned position;
    std::vector<uint64_t> arguments;
  };

  explicit UcalService(SmmBoot &smm);
  ~UcalService();
  UcalService(const UcalService &) = delete;
  UcalService &operator=(const UcalService &) = delete;

  // The service whose operations run now (the newest one constructed).
  static UcalService *Current();

  // Installs the interface in the SMM core's protocol database, as the producing driver does.
  EFI_STATUS Install();
  UCAL_SERVICE_PROTOCOL *Protocol() { return &protocol_; }

  // The status each position answers; EFI_SUCCESS until changed.
  std::array<EFI_STATUS, UCAL_SERVICE_OPERATIONS> results{};

  // Bytes an operation with an argument area writes into it as its output (the area's layout and
  // length are the operation's own). At most kMaxAreaOutput: from the buffer's offset 0x18 that
  // reaches the end of the 72-byte call buffer, over its status field.
  static constexpr unsigned kMaxAreaOutput = 0x30;
  static constexpr uint8_t kAreaOutputFill = 0xA5;  // XORed with the position, so each is told apart
  unsigned area_output = 0;

  const std::vector<Call> &Calls() const { return calls_; }
  void ClearCalls() { calls_.clear(); }

  // How many arguments the operation at a position takes, and whether argument `index` of it is
  // an argument area passed by address.
  static unsigned Arity(unsigned position);
  static bool IsArea(unsigned position, unsigned index);

 private:
  template <unsigned Position, class... Args>
  static EFI_STATUS EFIAPI Operation(Args... args);
  EFI_STATUS Record(unsigned position, std::vector<uint64_t> arguments);

  SmmBoot &smm_;
  UcalService *previous_;
  UCAL_SERVICE_PROTOCOL protocol_{};
  std::vector<Call> calls_;
};

}  // namespace sim
