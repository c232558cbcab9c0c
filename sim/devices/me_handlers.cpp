// The handler and handler-list stand-ins.
#include "sim/devices/me_handlers.h"

#include <cstddef>

namespace sim {

namespace {

// The cast holds only because handler is the first member, as the static_assert checks, and only
// for handlers built as RecordingMeHandler.
RecordingMeHandler *Self(ME_HANDLER *h) { return reinterpret_cast<RecordingMeHandler *>(h); }

// The context is copied into the record, so later changes by the caller leave the log as it was.
// Every operation returns the handler's configured result.
EFI_STATUS Record(ME_HANDLER *h, const char *op, UINT32 code, ME_REQUEST_CONTEXT *context) {
  RecordingMeHandler *self = Self(h);
  MeHandlerCall call{self->index, op, code, context != nullptr, {}};
  if (context) call.seen = *context;
  self->log->push_back(call);
  return self->result;
}

EFI_STATUS ME_HANDLER_CALL Dispatch(ME_HANDLER *h, UINT32 code, ME_REQUEST_CONTEXT *context) {
  return Record(h, "Dispatch", code, context);
}
EFI_STATUS ME_HANDLER_CALL Broadcast0(ME_HANDLER *h, ME_REQUEST_CONTEXT *context) {
  return Record(h, "Broadcast0", 0, context);
}
EFI_STATUS ME_HANDLER_CALL Broadcast1(ME_HANDLER *h) { return Record(h, "Broadcast1", 0, nullptr); }
EFI_STATUS ME_HANDLER_CALL Broadcast2(ME_HANDLER *h) { return Record(h, "Broadcast2", 0, nullptr); }
EFI_STATUS ME_HANDLER_CALL Broadcast3(ME_HANDLER *h) { return Record(h, "Broadcast3", 0, nullptr); }

// All handlers share this one table; its two null entries are never filled.
const ME_HANDLER_OPERATIONS kOperations = {Dispatch, nullptr, nullptr, Broadcast0, Broadcast1, Broadcast2, Broadcast3};

// The same cast assumes list is FakeMeHandlerList's first member.
FakeMeHandlerList *Self(ME_HANDLER_LIST *l) { return reinterpret_cast<FakeMeHandlerList *>(l); }

// Positions point into the vector's storage, so a push_back in Append can leave earlier positions
// dangling.
VOID **EFIAPI GetFirst(ME_HANDLER_LIST *l) { return Self(l)->elements.data(); }
VOID **EFIAPI GetEnd(ME_HANDLER_LIST *l) {
  Self(l)->get_end_calls++;
  return Self(l)->elements.data() + Self(l)->elements.size();
}
// element_address is the address of a handler pointer, and the pointer itself is stored. Append
// returns 0 when stored and 1 when refuse_append is set.
UINTN EFIAPI Append(ME_HANDLER_LIST *l, VOID *element_address) {
  if (Self(l)->refuse_append) return 1;
  Self(l)->elements.push_back(*static_cast<VOID **>(element_address));
  return 0;
}
VOID EFIAPI GetNext(ME_HANDLER_LIST *, VOID ***position) { ++*position; }

}  // namespace

static_assert(offsetof(RecordingMeHandler, handler) == 0, "the handler object comes first");

RecordingMeHandler::RecordingMeHandler(int i, UINT8 id, std::vector<MeHandlerCall> *l, EFI_STATUS r)
    : handler{&kOperations, id}, index(i), log(l), result(r) {}

// The list is value-initialized first, so any member not assigned here stays zero.
FakeMeHandlerList::FakeMeHandlerList() : list{} {
  list.GetFirst = GetFirst;
  list.GetEnd = GetEnd;
  list.Append = Append;
  list.GetNext = GetNext;
}

}  // namespace sim
