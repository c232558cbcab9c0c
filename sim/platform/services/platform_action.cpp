// The platform action service stand-in.
#include "sim/platform/services/platform_action.h"

namespace sim {

namespace {

// The GUID under which the constructor installs the protocol.
const EFI_GUID kPlatformActionGuid = PLATFORM_ACTION_PROTOCOL_GUID;
// The newest live service. RequestAction and QueryState take no interface pointer, so they reach
// their object only through this. Each constructor pushes itself, and each destructor puts back
// the one before it.
PlatformActionService *g_service = nullptr;

}  // namespace

PlatformActionService::PlatformActionService(DxeBoot &boot, bool answer, PlatformActionReadings r)
    : query_answer(answer), readings(r), previous_(g_service) {
  protocol_.RequestAction = RequestAction;
  protocol_.QueryState = QueryState;
  // The handle carries &protocol_, so this object must stay at its address while the boot can call
  // it.
  boot.NewHandle(kPlatformActionGuid, &protocol_);
  g_service = this;
}

PlatformActionService::~PlatformActionService() { g_service = previous_; }

EFI_STATUS EFIAPI PlatformActionService::RequestAction(UINT32 ActionCode, BOOLEAN Now) {
  // With no live service, the call records nothing.
  if (g_service == nullptr) return EFI_NOT_READY;
  // The request is recorded before the status is chosen, so a failing RequestAction still shows in
  // Requests(). Any non-zero Now counts as true.
  g_service->requests_.push_back(Request{ActionCode, Now != FALSE});
  return g_service->readings.request_action_fails ? EFI_UNSUPPORTED : EFI_SUCCESS;
}

EFI_STATUS EFIAPI PlatformActionService::QueryState(UINT32 Selector, BOOLEAN *Answer) {
  if (g_service == nullptr || Answer == nullptr) return EFI_INVALID_PARAMETER;
  const bool answer = g_service->query_answer;
  // The query is recorded with the intended answer even under kFailsWithoutAnswer, which writes
  // nothing.
  g_service->queries_.push_back(Query{Selector, answer});
  switch (g_service->readings.query) {
    case PlatformActionReadings::Query::kAnswers:
      *Answer = answer ? TRUE : FALSE;
      return EFI_SUCCESS;
    case PlatformActionReadings::Query::kAnswersWithError:
      *Answer = answer ? TRUE : FALSE;
      return EFI_DEVICE_ERROR;
    case PlatformActionReadings::Query::kFailsWithoutAnswer:
      return EFI_UNSUPPORTED;
    case PlatformActionReadings::Query::kAnswersNonCanonical:
      *Answer = answer ? 0xFF : FALSE;
      return EFI_SUCCESS;
  }
  // Reached only if readings.query holds a value outside the enumerators.
  return EFI_SUCCESS;
}

}  // namespace sim
