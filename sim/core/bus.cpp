// Address decoding for the simulated machine, and the record of accesses that reach nothing.
#include "sim/core/bus.h"

#include <algorithm>

namespace sim {

namespace {
// The bus that CurrentBus returns. It stays nullptr until SetCurrentBus is called, and the
// hardware-access backend then treats every access as having no machine.
Bus *mCurrentBus = nullptr;
// A width of 4 or more takes the fixed branch, because shifting 1u by 32 is undefined. Width 1
// gives 0xFF and width 2 gives 0xFFFF, which is what an unmapped access reads.
uint32_t AllOnes(unsigned width) { return width >= 4 ? 0xFFFFFFFFu : ((1u << (8 * width)) - 1); }
}  // namespace

Bus *CurrentBus() { return mCurrentBus; }
void SetCurrentBus(Bus *bus) { mCurrentBus = bus; }

// Ranges are only ever appended, and the Find helpers search from the back, so the most recent
// mapping that covers an address wins.
void Bus::MapIo(uint16_t first, uint32_t count, IoDevice *device) { io_.push_back({first, count, device}); }
void Bus::MapMmio(uint64_t base, uint64_t size, MmioDevice *device) { mmio_.push_back({base, size, device}); }
void Bus::MapMemory(uint64_t base, uint8_t *data, size_t size) { mem_.push_back({base, data, size}); }

// Device ranges are matched by device pointer and memory ranges by data pointer. Every matching
// range is removed, and the remaining ranges keep their order.
void Bus::Unmap(const void *p) {
  io_.erase(std::remove_if(io_.begin(), io_.end(), [p](const IoRange &r) { return r.device == p; }), io_.end());
  mmio_.erase(std::remove_if(mmio_.begin(), mmio_.end(), [p](const MmioRange &r) { return r.device == p; }),
              mmio_.end());
  mem_.erase(std::remove_if(mem_.begin(), mem_.end(), [p](const MemRange &r) { return r.data == p; }), mem_.end());
}

IoDevice *Bus::FindIo(uint16_t port) {
  for (auto it = io_.rbegin(); it != io_.rend(); ++it) {
    // The test is written as a subtraction, so first plus count can never overflow. For example,
    // with first 0x70 and count 2, port 0x71 matches and port 0x72 does not.
    if (port >= it->first && port - it->first < it->count) return it->device;
  }
  return nullptr;
}

MmioDevice *Bus::FindMmio(uint64_t address) {
  for (auto it = mmio_.rbegin(); it != mmio_.rend(); ++it) {
    if (address >= it->base && address - it->base < it->size) return it->device;
  }
  return nullptr;
}

uint32_t Bus::IoRead(uint16_t port, unsigned width) {
  if (IoDevice *d = FindIo(port)) return d->IoRead(port, width);
  trace_.Add("unmapped", "io read " + Hex(port, 4) + " width " + std::to_string(width));
  return AllOnes(width);
}

void Bus::IoWrite(uint16_t port, unsigned width, uint32_t value) {
  IoDevice *d = FindIo(port);
  // Writes that reach a device are traced only when record_io is set. Unmapped writes are always
  // traced, under the "unmapped" tag and with an "io write " prefix.
  if (trace_.record_io || d == nullptr) {
    trace_.Add(d ? "io-write" : "unmapped",
               (d ? "" : "io write ") + Hex(port, 4) + " <- " + Hex(value, 2 * width));
  }
  if (d) d->IoWrite(port, width, value);
}

uint32_t Bus::MmioRead(uint64_t address, unsigned width) {
  // The lookup order is a register device first, then plain memory, then unmapped.
  if (MmioDevice *d = FindMmio(address)) return d->MmioRead(address, width);
  // Plain memory answers register-style reads too (little-endian).
  if (void *p = PhysToPtr(address, width)) {
    uint32_t v = 0;
    // The value is assembled little-endian, so bytes 78 56 34 12 read at width 4 give 0x12345678.
    for (unsigned i = 0; i < width; i++) v |= static_cast<uint32_t>(static_cast<uint8_t *>(p)[i]) << (8 * i);
    return v;
  }
  trace_.Add("unmapped", "mmio read " + Hex(address, 8) + " width " + std::to_string(width));
  return AllOnes(width);
}

void Bus::MmioWrite(uint64_t address, unsigned width, uint32_t value) {
  MmioDevice *d = FindMmio(address);
  // Memory is consulted only when no device claims the address, so a register device covers any
  // memory that lies under it.
  void *p = d ? nullptr : PhysToPtr(address, width);
  if (trace_.record_io || (d == nullptr && p == nullptr)) {
    trace_.Add(d || p ? "mmio-write" : "unmapped",
               (d || p ? "" : "mmio write ") + Hex(address, 8) + " <- " + Hex(value, 2 * width));
  }
  if (d) {
    d->MmioWrite(address, width, value);
  } else if (p) {
    // The low byte is stored first, and only width bytes of value are written.
    for (unsigned i = 0; i < width; i++) static_cast<uint8_t *>(p)[i] = static_cast<uint8_t>(value >> (8 * i));
  }
}

void *Bus::PhysToPtr(uint64_t address, size_t length) {
  for (auto it = mem_.rbegin(); it != mem_.rend(); ++it) {
    // The test uses subtractions so that base plus size cannot overflow. With base 0x1000 and size
    // 0x100, address 0x10F8 with length 8 fits, but length 9 returns nullptr. An access that spans
    // two blocks also returns nullptr.
    if (address >= it->base && address - it->base <= it->size && length <= it->size - (address - it->base)) {
      return it->data + (address - it->base);
    }
  }
  return nullptr;
}

}  // namespace sim
