// Stand-ins for the handler objects and the handler list that ME_PLATFORM_OPS.DeviceControl can
// pass requests on to. Nothing in the firmware provides a list; tests and the simulator use these.
#pragma once

#include <string>
#include <vector>

#include "ppi/me_interface.h"

namespace sim {

// One call a handler received.
struct MeHandlerCall {
  int handler;        // the handler's index given at construction
  std::string op;     // "Dispatch", "Broadcast0" ... "Broadcast3"
  UINT32 code = 0;    // Dispatch only
  bool context = false;  // a context was passed
  ME_REQUEST_CONTEXT seen{};  // its contents when passed
};

// A handler object: ME_HANDLER first (operations table, Id), then what the fake needs.
struct RecordingMeHandler {
  RecordingMeHandler(int index, UINT8 id, std::vector<MeHandlerCall> *log, EFI_STATUS result = EFI_SUCCESS);
  ME_HANDLER handler;
  int index;
  std::vector<MeHandlerCall> *log;
  EFI_STATUS result;  // what every operation returns
};

// A list object with the member layout DeviceControl relies on; its elements are handler pointers.
struct FakeMeHandlerList {
  FakeMeHandlerList();
  ME_HANDLER_LIST list;  // first: the object DeviceControl sees
  std::vector<VOID *> elements;
  bool refuse_append = false;
  unsigned get_end_calls = 0;
  ME_HANDLER_LIST *get() { return &list; }
};

}  // namespace sim
