// A simulated workstation: what survives a reset or power cycle (variables, CMOS, flash, device
// state) and the device models on its bus. One boot's state lives in PeiBoot and its DXE peers.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "efi/types.h"
#include "sim/core/bus.h"
#include "sim/core/trace.h"

namespace sim {

class CmosDevice;

// Thrown by the reset device when the machine is reset; the boot loop catches it. Module code is
// unwound, not returned through: a reset does not come back.
struct MachineReset {
  uint8_t value;  // what was written to the reset control register
};

// How a machine comes back for its next boot. A warm reset is what a module's reset request (the
// reset control register) or the operating system's restart does; a power cycle switches the
// machine off and on. Both keep what is battery-backed or non-volatile (the CMOS bank, non-volatile
// variables, flash, the TPM's permanent state) and both lose the rest: volatile variables, RAM,
// the TPM's volatile state (the platform reset line gives the TPM its _TPM_Init either way, and the
// platform sends TPM_Startup again) and the device models' registers. They differ only for a
// device that keeps power across a warm reset and says so by overriding Device::OnPowerCycle.
enum class RestartKind { kWarmReset, kPowerCycle };

// A device model that belongs to a machine. It maps itself on the bus and may keep state across
// resets (as the CMOS bank or a TPM's non-volatile memory do).
class Device {
 public:
  virtual ~Device() = default;
  virtual void Attach(Bus &bus) = 0;
  // Called at every warm reset and, unless OnPowerCycle says otherwise, at every power cycle;
  // per-boot state is cleared here.
  virtual void OnReset() {}
  virtual void OnPowerCycle() { OnReset(); }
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
  // What the store holds at most, as a flash store is bounded: its variables' names (UTF-16 with
  // the terminator) and data together.
  static constexpr size_t kCapacity = size_t{1} << 20;
  // One variable's share of the capacity.
  static size_t Footprint(const std::u16string &name, size_t data_size) { return 2 * (name.size() + 1) + data_size; }
  size_t Used() const;
  // Whether setting the variable to `data_size` bytes keeps the store within its capacity.
  bool Fits(const std::u16string &name, const EFI_GUID &guid, size_t data_size) const;

  Variable *Find(const std::u16string &name, const EFI_GUID &guid);
  const Variable *Find(const std::u16string &name, const EFI_GUID &guid) const;
  // Sets (adds or replaces) a variable; false, and the store unchanged, when it would not fit.
  bool Set(const std::u16string &name, const EFI_GUID &guid, uint32_t attributes, std::vector<uint8_t> data);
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
  std::vector<uint8_t> post_codes;  // values written to the POST-code ports, in order
  unsigned resets = 0;              // warm resets so far
  unsigned power_cycles = 0;

  // The CMOS device every machine has; its bank is reached only through it (sim/devices/cmos.h).
  CmosDevice &cmos() { return *cmos_; }
  const CmosDevice &cmos() const { return *cmos_; }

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
  // Physical memory the machine owns, mapped at base. Memory added with AddMemory keeps its
  // contents across restarts (flash, or a buffer whose owner fills it every boot); RAM added with
  // AddRam is filled with `fill` again at every restart.
  std::vector<uint8_t> &AddMemory(uint64_t base, size_t size, uint8_t fill = 0);
  std::vector<uint8_t> &AddRam(uint64_t base, size_t size, uint8_t fill = 0);
  std::vector<uint8_t> *FindMemory(uint64_t base);

  // Carries out a warm reset: volatile variables vanish, RAM is refilled, every device sees OnReset.
  void Reset();
  // Switches the machine off and on: as a warm reset, but every device sees OnPowerCycle.
  void PowerCycle();
  void Restart(RestartKind how) { how == RestartKind::kPowerCycle ? PowerCycle() : Reset(); }

 private:
  std::vector<std::unique_ptr<Device>> devices_;
  CmosDevice *cmos_ = nullptr;  // owned in devices_
  struct MemoryBlock {
    uint64_t base;
    std::unique_ptr<std::vector<uint8_t>> bytes;
    std::optional<uint8_t> ram_fill;  // set for RAM: what a restart fills it with
  };
  std::vector<uint8_t> &Map(uint64_t base, size_t size, uint8_t fill, bool ram);
  void LoseVolatileState();
  std::vector<MemoryBlock> memory_;
};

}  // namespace sim
