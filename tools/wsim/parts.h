// Typed parts kept by type: each subsystem keeps its own machine-file section in the machine's
// description, and its own stand-ins in a boot's context, without the holder knowing their types.
#pragma once

#include <map>
#include <memory>

namespace wsim {

class Parts {
 public:
  Parts() = default;
  Parts(const Parts &other) { *this = other; }
  Parts &operator=(const Parts &other) {
    if (this == &other) return *this;
    slots_.clear();
    for (const auto &[key, slot] : other.slots_) slots_[key] = {slot.clone(slot.value.get()), slot.clone};
    return *this;
  }
  Parts(Parts &&) = default;
  Parts &operator=(Parts &&) = default;

  // The part of type T, made default when there is none yet.
  template <class T>
  T &Make() {
    Slot &slot = slots_[Key<T>()];
    if (!slot.value) {
      slot.value = std::make_shared<T>();
      slot.clone = [](const void *p) -> std::shared_ptr<void> { return std::make_shared<T>(*static_cast<const T *>(p)); };
    }
    return *static_cast<T *>(slot.value.get());
  }
  // The part of type T, or null when none was made.
  template <class T>
  T *Find() const {
    const auto it = slots_.find(Key<T>());
    return it == slots_.end() ? nullptr : static_cast<T *>(it->second.value.get());
  }
  // The part of type T, or a default one when none was made.
  template <class T>
  const T &Get() const {
    static const T fallback{};
    const T *p = Find<T>();
    return p ? *p : fallback;
  }

 private:
  struct Slot {
    std::shared_ptr<void> value;
    std::shared_ptr<void> (*clone)(const void *) = nullptr;
  };
  template <class T>
  static const void *Key() {
    static const char key = 0;
    return &key;
  }
  std::map<const void *, Slot> slots_;
};

}  // namespace wsim
