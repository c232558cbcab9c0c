// An IA-32 processor for the PEI modules' images, emulated with Unicorn: a 32-bit guest address
// space of host-backed memory regions and windows onto the simulated bus, the port, MMIO and CPUID
// instructions carried out on the bus, calls into guest code by the IA-32 C calling convention, and
// trap addresses through which guest code calls host functions.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim/core/bus.h"

namespace sim {

// Whether this build has the emulator; *why says what is missing when not.
bool Ia32EmulatorAvailable(std::string *why);

// A fault inside guest code: an access outside mapped memory, an undefined instruction, a runaway
// loop past the budget, or a host service refusing what the guest passed. Ends the boot.
struct GuestFault {
  std::string module;       // the image whose code ran ("" when the address is in no image)
  uint32_t address = 0;     // EIP of the faulting instruction
  std::string instruction;  // its bytes, as hex ("unreadable" when the address has no memory)
  std::string what;         // "read of unmapped memory at 0x...", "undefined instruction", ...
};

class GuestFaultError : public std::runtime_error {
 public:
  explicit GuestFaultError(GuestFault f);
  GuestFault fault;
};

class Ia32Cpu {
 public:
  // nullptr with *error where the emulator is missing.
  static std::unique_ptr<Ia32Cpu> Create(Bus &bus, std::string *error);
  ~Ia32Cpu();
  Ia32Cpu(const Ia32Cpu &) = delete;
  Ia32Cpu &operator=(const Ia32Cpu &) = delete;

  // Memory: [base, base + size) page-aligned, backed by `host` (owned by the caller) or, for
  // MapRam, by a zeroed block this object owns. Returns the host bytes, or nullptr when the range
  // cannot be mapped.
  uint8_t *MapRam(uint32_t base, uint32_t size, const std::string &name);
  bool MapHost(uint32_t base, uint8_t *host, uint32_t size, const std::string &name);
  // Makes [base, base + size) read-only (or read-execute) for the guest.
  void Protect(uint32_t base, uint32_t size, bool write, bool execute);
  // A window whose loads and stores are MMIO on the bus, at the same addresses.
  bool MapBusWindow(uint32_t base, uint64_t size);

  // The host bytes behind [guest, guest + length), or nullptr when any of it is outside the
  // host-backed regions.
  uint8_t *Host(uint32_t guest, uint64_t length);
  // The guest address of host bytes inside a host-backed region.
  std::optional<uint32_t> Guest(const void *host, uint64_t length = 1);
  bool Read32(uint32_t guest, uint32_t *value);
  bool Write32(uint32_t guest, uint32_t value);

  // A trap: a guest address whose call runs `handler` on the host (arguments read with Arg) and
  // returns its result in EAX. The handler may throw (GuestFaultError, a machine reset ...) and
  // may call into the guest again.
  using TrapHandler = std::function<uint32_t()>;
  uint32_t AddTrap(const std::string &name, TrapHandler handler);
  // The n-th 32-bit stack argument of the trap being handled (0 = the first).
  uint32_t Arg(unsigned n);
  // A fault of the guest code that called the trap being handled (a host service refusing what it
  // was passed): named after the caller's module, at its return address.
  GuestFaultError CallerFault(const std::string &what);

  // Calls the guest function at `function` with 32-bit arguments pushed right to left, returns EAX.
  // Throws GuestFaultError on a guest fault, and passes on what a trap handler or device throws.
  uint32_t Call(uint32_t function, const std::vector<uint32_t> &arguments);
  // Registers [begin, end) as the code of `module`: faults are named after it, and each outermost
  // Call notes the deepest stack it reached against the module that was called.
  void AddModule(uint32_t begin, uint32_t end, const std::string &module);
  std::string ModuleAt(uint32_t address) const;
  // The guest stack: [base, base + size); Call fills the unused part with a pattern first.
  void SetStack(uint32_t base, uint32_t size);
  // The deepest stack use seen per module, in bytes below the stack pointer at the call.
  const std::map<std::string, uint32_t> &StackHighWater() const { return stack_high_water_; }
  // Basic blocks one outermost Call may run before it counts as a runaway loop.
  void SetBlockBudget(uint64_t blocks) { block_budget_ = blocks; }
  uint64_t blocks_run() const { return blocks_total_; }

  struct Impl;  // the emulator's state (ia32_cpu.cpp), which its hooks reach

 private:
  explicit Ia32Cpu(Bus &bus);
  Bus &bus_;
  std::unique_ptr<Impl> impl_;
  std::map<std::string, uint32_t> stack_high_water_;
  uint64_t block_budget_ = 1ull << 28;
  uint64_t blocks_total_ = 0;
};

}  // namespace sim
