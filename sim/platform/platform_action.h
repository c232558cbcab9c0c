// PLATFORM_ACTION_PROTOCOL as the platform provides it: records every RequestAction and answers
// QueryState as the machine says. Members take no interface pointer, so the newest service answers.
#pragma once

#include <cstdint>
#include <vector>

#include "protocol/platform_action.h"
#include "sim/foundation/dxe/dxe_foundation.h"

namespace sim {

class PlatformActionService {
 public:
  PlatformActionService(DxeBoot &boot, bool query_answer = false);
  ~PlatformActionService();
  PlatformActionService(const PlatformActionService &) = delete;
  PlatformActionService &operator=(const PlatformActionService &) = delete;

  struct Request {
    uint32_t action;
    bool now;
  };
  struct Query {
    uint32_t selector;
    bool answer;
  };
  const std::vector<Request> &Requests() const { return requests_; }
  const std::vector<Query> &Queries() const { return queries_; }
  bool query_answer;

 private:
  static EFI_STATUS EFIAPI RequestAction(UINT32 ActionCode, BOOLEAN Now);
  static EFI_STATUS EFIAPI QueryState(UINT32 Selector, BOOLEAN *Answer);
  PLATFORM_ACTION_PROTOCOL protocol_{};
  PlatformActionService *previous_;
  std::vector<Request> requests_;
  std::vector<Query> queries_;
};

}  // namespace sim
