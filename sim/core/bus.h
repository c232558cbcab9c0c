// The simulated machine's address spaces: I/O ports, MMIO ranges and physical memory. The
// simulation backend of the hardware-access layer sends every module access here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <vector>

#include "sim/core/trace.h"

namespace sim {

// A device model answering port I/O. Width is 1, 2 or 4 bytes.
class IoDevice {
 public:
  virtual ~IoDevice() = default;
  virtual uint32_t IoRead(uint16_t port, unsigned width) = 0;
  virtual void IoWrite(uint16_t port, unsigned width, uint32_t value) = 0;
};

// A device model answering memory-mapped register accesses. Width is 1, 2 or 4 bytes.
class MmioDevice {
 public:
  virtual ~MmioDevice() = default;
  virtual uint32_t MmioRead(uint64_t address, unsigned width) = 0;
  virtual void MmioWrite(uint64_t address, unsigned width, uint32_t value) = 0;
};

struct CpuidResult {
  uint32_t eax = 0, ebx = 0, ecx = 0, edx = 0;
};

class Bus {
 public:
  explicit Bus(Trace &trace) : trace_(trace) {}

  // Maps ports [first, first + count) to a device; later mappings win over earlier ones.
  void MapIo(uint16_t first, uint32_t count, IoDevice *device);
  // Maps [base, base + size) to a register device.
  void MapMmio(uint64_t base, uint64_t size, MmioDevice *device);
  // Backs [base, base + size) with memory owned by the caller; readable (and writable) in place.
  void MapMemory(uint64_t base, uint8_t *data, size_t size);
  // Removes every mapping of a device or memory block.
  void Unmap(const void *device_or_memory);

  uint32_t IoRead(uint16_t port, unsigned width);
  void IoWrite(uint16_t port, unsigned width, uint32_t value);
  uint32_t MmioRead(uint64_t address, unsigned width);
  void MmioWrite(uint64_t address, unsigned width, uint32_t value);
  void *PhysToPtr(uint64_t address, size_t length);

  // Processor state a module may read: CPUID leaves, MSRs, the time-stamp counter.
  std::map<std::pair<uint32_t, uint32_t>, CpuidResult> cpuid;
  std::map<uint32_t, uint64_t> msrs;
  uint64_t tsc = 0;
  uint64_t tsc_step = 1000;  // the TSC advances this much at every read
  uint64_t pause_count = 0;

  Trace &trace() { return trace_; }

 private:
  struct IoRange {
    uint16_t first;
    uint32_t count;
    IoDevice *device;
  };
  struct MmioRange {
    uint64_t base, size;
    MmioDevice *device;
  };
  struct MemRange {
    uint64_t base;
    uint8_t *data;
    size_t size;
  };
  IoDevice *FindIo(uint16_t port);
  MmioDevice *FindMmio(uint64_t address);
  std::vector<IoRange> io_;
  std::vector<MmioRange> mmio_;
  std::vector<MemRange> mem_;
  Trace &trace_;
};

// The bus the hardware-access layer's simulation backend uses. Set by a Machine while it runs a
// boot (and by tests); nullptr means no machine: every access is then a fault.
Bus *CurrentBus();
void SetCurrentBus(Bus *bus);

// Sets the current bus for one scope.
class BusScope {
 public:
  explicit BusScope(Bus &bus) : previous_(CurrentBus()) { SetCurrentBus(&bus); }
  ~BusScope() { SetCurrentBus(previous_); }
  BusScope(const BusScope &) = delete;
  BusScope &operator=(const BusScope &) = delete;

 private:
  Bus *previous_;
};

}  // namespace sim
