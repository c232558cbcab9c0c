// A simulated workstation: what survives a reset or power cycle (variables, CMOS, flash, device
// state) and the device models on its bus. One boot's state lives in PeiBoot and its DXE peers.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "efi/types.h"
#include "sim/core/bus.h"
#include "sim/core/trace.h"

namespace sim {

// Thrown by the reset device when the machine is reset; the boot loop catches it. Module code is
// unwound, not returned through: a reset does not come back.
struct MachineReset {
  uint8_t value;  // what was written to port 0xCF9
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
  std::array<uint8_t, 128> cmos{};
  std::vector<uint8_t> post_codes;  // values written to ports 0x80 and 0x84, in order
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

// CMOS through ports 0x70 (index; bit 7 is the NMI mask) and 0x71 (data): the machine's 128-byte bank.
class CmosDevice : public Device, public IoDevice {
 public:
  explicit CmosDevice(std::array<uint8_t, 128> &bank) : bank_(bank) {}
  void Attach(Bus &bus) override { bus.MapIo(0x70, 2, this); }
  uint32_t IoRead(uint16_t port, unsigned width) override;
  void IoWrite(uint16_t port, unsigned width, uint32_t value) override;

 private:
  std::array<uint8_t, 128> &bank_;
  uint8_t index_ = 0;
};

// The reset control register at port 0xCF9: a write with the reset bit (bit 2) set resets the machine.
class ResetDevice : public Device, public IoDevice {
 public:
  explicit ResetDevice(Machine &machine) : machine_(machine) {}
  void Attach(Bus &bus) override { bus.MapIo(0xCF9, 1, this); }
  uint32_t IoRead(uint16_t, unsigned) override { return last_; }
  void IoWrite(uint16_t port, unsigned width, uint32_t value) override;

 private:
  Machine &machine_;
  uint8_t last_ = 0;
};

// POST code ports 0x80 and 0x84: every value written is kept in the machine.
class PostCodeDevice : public Device, public IoDevice {
 public:
  explicit PostCodeDevice(std::vector<uint8_t> &codes) : codes_(codes) {}
  void Attach(Bus &bus) override {
    bus.MapIo(0x80, 1, this);
    bus.MapIo(0x84, 1, this);
  }
  uint32_t IoRead(uint16_t, unsigned) override { return codes_.empty() ? 0xFF : codes_.back(); }
  void IoWrite(uint16_t, unsigned, uint32_t value) override { codes_.push_back(static_cast<uint8_t>(value)); }

 private:
  std::vector<uint8_t> &codes_;
};

}  // namespace sim
