// A simulated workstation: what survives a reset or power cycle (variables, CMOS, flash, device
// state) and the device models on its bus. One boot's state lives in PeiBoot and its DXE peers.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "efi/types.h"
#include "hw/cmos.h"
#include "sim/core/bus.h"
#include "sim/core/trace.h"

namespace sim {

// Thrown by the reset device when the machine is reset; the boot loop catches it. Module code is
// unwound, not returned through: a reset does not come back.
struct MachineReset {
  uint8_t value;  // what was written to the reset control register
};

// A device model that belongs to a machine. It maps itself on the bus and may keep state across
// resets (as the CMOS bank or a TPM's non-volatile memory do).
class Device {
 public:
  virtual ~Device() = default;
  virtual void Attach(Bus &bus) = 0;
  // Called at every reset (warm or cold); per-boot state is cleared here.
  virtual void OnReset() {}
};

struct Variable {
  std::u16string name;
  EFI_GUID guid;
  uint32_t attributes;
  std::vector<uint8_t> data;
};

// UEFI variables of the machine. Non-volatile ones survive resets, volatile ones do not.
class VariableStore {
 public:
  Variable *Find(const std::u16string &name, const EFI_GUID &guid);
  const Variable *Find(const std::u16string &name, const EFI_GUID &guid) const;
  void Set(const std::u16string &name, const EFI_GUID &guid, uint32_t attributes, std::vector<uint8_t> data);
  bool Delete(const std::u16string &name, const EFI_GUID &guid);
  void DropVolatile();
  const std::vector<Variable> &All() const { return vars_; }

  // GetVariable as both foundations serve it: a missing variable gives EFI_NOT_FOUND, one larger
  // than *data_size gives EFI_BUFFER_TOO_SMALL with the size needed; in both cases the caller's
  // buffer is left unwritten. An injected status (nullptr for none) wins. Each read is traced.
  EFI_STATUS Read(const CHAR16 *name, const EFI_GUID &guid, uint32_t *attributes, UINTN *data_size, void *data,
                  const EFI_STATUS *injected, Trace &trace) const;

 private:
  std::vector<Variable> vars_;
};

class Machine {
 public:
  Machine();
  ~Machine();
  Machine(const Machine &) = delete;
  Machine &operator=(const Machine &) = delete;

  Trace trace;
  Bus bus{trace};
  VariableStore variables;
  std::array<uint8_t, hw::kCmosBankSize> cmos{};  // the CMOS bank behind sim::CmosDevice
  std::vector<uint8_t> post_codes;                // values written to the POST-code ports, in order
  unsigned resets = 0;

  // Adds a device model; the machine owns it and maps it on the bus.
  template <class T, class... Args>
  T &Add(Args &&...args) {
    auto device = std::make_unique<T>(std::forward<Args>(args)...);
    T &ref = *device;
    device->Attach(bus);
    devices_.push_back(std::move(device));
    return ref;
  }
  // The first device of a type, or nullptr.
  template <class T>
  T *Find() {
    for (auto &d : devices_) {
      if (auto *t = dynamic_cast<T *>(d.get())) return t;
    }
    return nullptr;
  }
  // Physical memory the machine owns (flash contents, RAM buffers), mapped at base.
  std::vector<uint8_t> &AddMemory(uint64_t base, size_t size, uint8_t fill = 0);
  std::vector<uint8_t> *FindMemory(uint64_t base);

  // Carries out a reset: volatile variables vanish, every device sees OnReset.
  void Reset();

 private:
  std::vector<std::unique_ptr<Device>> devices_;
  std::vector<std::pair<uint64_t, std::unique_ptr<std::vector<uint8_t>>>> memory_;
};

}  // namespace sim
