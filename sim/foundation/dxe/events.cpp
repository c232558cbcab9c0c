// Events and timers, with the console's key event (ready whenever the key script holds a key
// stroke). Simulated time runs as fast as needed.
#include "sim/foundation/dxe/dxe_internal.h"

namespace sim {

// An EFI_EVENT is the address of an Event record owned by events_; it is valid only while that
// record is in the list, so a closed event's value is refused.
bool DxeBoot::IsEvent(EFI_EVENT event) const {
  for (const auto &e : events_) {
    if (e.get() == event) return true;
  }
  return false;
}

bool DxeBoot::KeyEventReady() const { return !key_script_.empty(); }

struct EventServices {
  static EFI_STATUS EFIAPI CreateEvent(UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY notify, VOID *context,
                                       EFI_EVENT *event) {
    DxeBoot &self = DxeBoot::Self();
    if (event == nullptr) return EFI_INVALID_PARAMETER;
    bool wait = (type & EVT_NOTIFY_WAIT) != 0, signal = (type & EVT_NOTIFY_SIGNAL) != 0;
    // Wait and signal together are refused, and so is either one without a notify function; a
    // plain event with neither flag may have no notify.
    if ((wait && signal) || ((wait || signal) && notify == nullptr)) return EFI_INVALID_PARAMETER;
    // Each record is allocated separately, so its address, which is the handle given out, stays
    // fixed while events_ grows.
    self.events_.push_back(std::make_unique<DxeBoot::Event>(DxeBoot::Event{type, tpl, notify, context}));
    *event = self.events_.back().get();
    return EFI_SUCCESS;
  }

  // The event group GUID is ignored, and the const is cast away from the context for the shared
  // path.
  static EFI_STATUS EFIAPI CreateEventEx(UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY notify, const VOID *context,
                                         const EFI_GUID *, EFI_EVENT *event) {
    return CreateEvent(type, tpl, notify, const_cast<VOID *>(context), event);
  }

  static EFI_STATUS EFIAPI SetTimer(EFI_EVENT event, EFI_TIMER_DELAY type, UINT64) {
    DxeBoot &self = DxeBoot::Self();
    if (!self.IsEvent(event)) return EFI_INVALID_PARAMETER;
    // Simulated time runs as fast as needed: an armed timer has expired by the next wait.
    static_cast<DxeBoot::Event *>(event)->timer_armed = type != TimerCancel;
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI SignalEvent(EFI_EVENT event) {
    DxeBoot &self = DxeBoot::Self();
    if (!self.IsEvent(event)) return EFI_INVALID_PARAMETER;
    auto *e = static_cast<DxeBoot::Event *>(event);
    e->signaled = true;
    // A signal-type notify runs at once, inside SignalEvent; signaled stays set either way.
    if ((e->type & EVT_NOTIFY_SIGNAL) && e->notify) e->notify(event, e->context);
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI CloseEvent(EFI_EVENT event) {
    DxeBoot &self = DxeBoot::Self();
    if (event == self.key_event_) return EFI_INVALID_PARAMETER;  // the console's own event stays
    for (auto it = self.events_.begin(); it != self.events_.end(); ++it) {
      if (it->get() == event) {
        // Erasing destroys the record, so every later call with that handle gets
        // EFI_INVALID_PARAMETER.
        self.events_.erase(it);
        return EFI_SUCCESS;
      }
    }
    return EFI_INVALID_PARAMETER;
  }

  static EFI_STATUS EFIAPI CheckEvent(EFI_EVENT event) {
    DxeBoot &self = DxeBoot::Self();
    if (!self.IsEvent(event)) return EFI_INVALID_PARAMETER;
    auto *e = static_cast<DxeBoot::Event *>(event);
    if (e->type & EVT_NOTIFY_SIGNAL) return EFI_INVALID_PARAMETER;
    // The key event's readiness comes only from the key script; its signaled flag is neither read
    // nor cleared.
    if (e->is_key_event) return self.KeyEventReady() ? EFI_SUCCESS : EFI_NOT_READY;
    // While a wait-type event is unsignaled, its notify runs on each check so it can signal; a
    // signaled event is then reset and reports success once.
    if (!e->signaled && (e->type & EVT_NOTIFY_WAIT)) e->notify(event, e->context);
    if (e->signaled) {
      e->signaled = false;
      return EFI_SUCCESS;
    }
    return EFI_NOT_READY;
  }

  static EFI_STATUS EFIAPI WaitForEvent(UINTN count, EFI_EVENT *events, UINTN *index) {
    DxeBoot &self = DxeBoot::Self();
    if (count == 0 || events == nullptr || index == nullptr) return EFI_INVALID_PARAMETER;
    bool waits_for_key = false;
    // All events are checked before any is polled; a signal-type event anywhere in the list
    // returns its index with EFI_UNSUPPORTED.
    for (UINTN i = 0; i < count; i++) {
      if (!self.IsEvent(events[i])) return EFI_INVALID_PARAMETER;
      auto *e = static_cast<DxeBoot::Event *>(events[i]);
      if (e->type & EVT_NOTIFY_SIGNAL) {
        *index = i;
        return EFI_UNSUPPORTED;
      }
      waits_for_key |= e->is_key_event;
    }
    if (waits_for_key) self.key_waits_++;
    // Round 0 polls with no time passing; round 1 treats armed timers as expired. Within a round
    // the lowest ready index wins.
    for (int round = 0; round < 2; round++) {
      for (UINTN i = 0; i < count; i++) {
        auto *e = static_cast<DxeBoot::Event *>(events[i]);
        if (e->is_key_event) {
          if (self.KeyEventReady()) {
            *index = i;
            return EFI_SUCCESS;
          }
          continue;
        }
        if (!e->signaled && (e->type & EVT_NOTIFY_WAIT)) e->notify(events[i], e->context);
        if (!e->signaled && e->timer_armed && round == 1) e->signaled = true;
        if (e->signaled) {
          e->signaled = false;
          *index = i;
          return EFI_SUCCESS;
        }
      }
      // Nothing ready in the first round: the simulated user presses the idle key, if any.
      if (round == 0 && waits_for_key && self.options_.idle_key) {
        // The idle key lands in the script between the rounds, so the key event is ready when
        // round 1 reaches it.
        self.key_script_.push_back(*self.options_.idle_key);
        self.machine_.trace.Add("console", "idle key pressed");
      }
    }
    // Neither round found a ready event; the call returns rather than block the simulation.
    self.machine_.trace.Add("console", "WaitForEvent would wait forever");
    return EFI_UNSUPPORTED;
  }
};

void DxeBoot::InstallEventServices() {
  auto &bs = boot_services_;
  bs.CreateEvent = EventServices::CreateEvent;
  bs.CreateEventEx = EventServices::CreateEventEx;
  bs.SetTimer = EventServices::SetTimer;
  bs.SignalEvent = EventServices::SignalEvent;
  bs.CloseEvent = EventServices::CloseEvent;
  bs.CheckEvent = EventServices::CheckEvent;
  bs.WaitForEvent = EventServices::WaitForEvent;
}

}  // namespace sim
