// Runs x64 firmware images natively in this process: memory they reach by physical address is
// placed at that address, and the port, MMIO, CPUID and MSR instructions they execute are trapped
// (SIGSEGV; CPUID through SIGILL, see AddCpuidSite) and carried out on the simulated bus through
// the simulation backend.
#pragma once

#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sim/core/bus.h"

namespace sim {

// False, with the reason, where fixed mappings cannot be made (AddressSanitizer's shadow memory
// covers the addresses firmware uses).
bool NativeImagesAvailable(std::string *why);

class NativeHardware {
 public:
  // Installs the trap handler for `bus` (one NativeHardware at a time); nullptr with *error when
  // native images cannot run here.
  static std::unique_ptr<NativeHardware> Create(Bus &bus, std::string *error);
  ~NativeHardware();
  NativeHardware(const NativeHardware &) = delete;
  NativeHardware &operator=(const NativeHardware &) = delete;

  // Maps [base, base + size) at that address with no access: image loads and stores there become
  // MMIO on the bus. Refuses (false, *error) when the range is taken.
  bool TrapWindow(uint64_t base, uint64_t size, std::string *error);
  // Places the bus's memory [base, base + size) at that address: a copy the bus then uses in place of
  // the original, copied back when this object goes away.
  bool PlaceMemory(uint64_t base, uint64_t size, std::string *error);
  // Trapped instructions carried out so far, by name ("inb", "movl load", "cpuid" ...).
  std::map<std::string, uint64_t> Counts() const;

  // Code whose trapped instructions are carried out: the mapped images. Faults elsewhere are not
  // handled here.
  static void AddCode(const void *begin, size_t size);
  static void RemoveCode(const void *begin);
  // An image's CPUID that its loader replaced with UD2: the SIGILL there is carried out as CPUID on
  // the simulated processor. (The kernel's CPUID faulting would serve too, but many machines and
  // virtual machines lack it; the patch works everywhere and only where the image asks.)
  static void AddCpuidSite(uintptr_t address);
  // Receives an error a device model raised during a trapped access (a machine reset ...); it must
  // not return (the DXE foundation returns it through the running image's StartImage).
  using Escape = void (*)(std::exception_ptr);
  static void SetEscape(Escape escape);

  // A host signal that no trap explains (a wild access, an illegal instruction, a division by
  // zero), inside an image or in simulator code an image called with a wild pointer.
  struct Fault {
    int signal = 0;
    uintptr_t instruction = 0, address = 0;
    bool in_image = false;  // the instruction is in a mapped image's code
  };
  // While `recovery` is set (sigsetjmp with the signal mask saved), such a fault is recorded and the
  // handler jumps there instead of ending the process; each jump clears it. nullptr clears it.
  static void SetRecovery(sigjmp_buf *recovery);
  // The fault recorded by the last jump to a recovery point.
  static Fault LastFault();

 private:
  explicit NativeHardware(Bus &bus) : bus_(bus) {}
  struct Placed {
    uint64_t base, size;
    uint8_t *original;
  };
  Bus &bus_;
  std::vector<std::pair<uint64_t, uint64_t>> windows_;
  std::vector<Placed> placed_;
};

}  // namespace sim
