// PLATFORM_ACTION_PROTOCOL as the platform provides it: records every RequestAction and answers
// QueryState as the machine says. Members take no interface pointer, so the newest service answers.
#pragma once

#include <cstdint>
#include <vector>

#include "protocol/platform_action.h"
#include "sim/foundation/dxe/dxe_foundation.h"

namespace sim {

// How the service behaves where the launcher's contract leaves it free: the launcher ignores both
// members' statuses and relies only on the BOOLEAN QueryState writes.
struct PlatformActionReadings {
  // RequestAction returns EFI_SUCCESS, or fails with EFI_UNSUPPORTED (an action the platform lacks).
  bool request_action_fails = false;
  enum class Query {
    kAnswers,             // writes the answer, returns EFI_SUCCESS
    kAnswersWithError,    // writes the answer, returns EFI_DEVICE_ERROR
    kFailsWithoutAnswer,  // writes nothing, returns EFI_UNSUPPORTED
    kAnswersNonCanonical, // writes TRUE as 0xFF (any non-zero BOOLEAN is TRUE), FALSE as 0
  };
  Query query = Query::kAnswers;
};

class PlatformActionService {
 public:
  PlatformActionService(DxeBoot &boot, bool query_answer = false, PlatformActionReadings readings = {});
  ~PlatformActionService();
  PlatformActionService(const PlatformActionService &) = delete;
  PlatformActionService &operator=(const PlatformActionService &) = delete;

  struct Request {
    uint32_t action;
    bool now;
  };
  struct Query {
    uint32_t selector;
    bool answer;  // what the service meant to answer (written or not, as its reading says)
  };
  const std::vector<Request> &Requests() const { return requests_; }
  const std::vector<Query> &Queries() const { return queries_; }
  bool query_answer;
  PlatformActionReadings readings;

 private:
  static EFI_STATUS EFIAPI RequestAction(UINT32 ActionCode, BOOLEAN Now);
  static EFI_STATUS EFIAPI QueryState(UINT32 Selector, BOOLEAN *Answer);
  PLATFORM_ACTION_PROTOCOL protocol_{};
  PlatformActionService *previous_;
  std::vector<Request> requests_;
  std::vector<Query> queries_;
};

}  // namespace sim
