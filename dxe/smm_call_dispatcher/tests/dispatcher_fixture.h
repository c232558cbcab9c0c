// A simulated platform for SmmCallDispatcher: the DXE and SMM foundations with a small SMRAM in
// the middle of the operating system's RAM, RAM at address 0 and at the top of the 4 GiB space,
// the UCAL service stand-in and the operating-system caller. The driver image is started as the
// firmware starts it: its first copy registers the second into SMRAM.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "sim/foundation/smm/smm_foundation.h"
#include "sim/platform/callers/ucal_caller.h"
#include "sim/platform/services/ucal_service.h"

namespace ucal_test {

inline const EFI_GUID kUcalServiceGuid = UCAL_SERVICE_PROTOCOL_GUID;

// SMRAM away from the foundation's default, so that a dispatcher that assumed an extent instead
// of asking the SMM access protocol refuses the wrong buffers.
constexpr uint64_t kSmramBase = 0x10000000;
constexpr size_t kSmramSize = 0x4000;
constexpr uint64_t kSmramEnd = kSmramBase + kSmramSize;
constexpr size_t kMargin = 0x1000;                  // operating-system RAM on each side of SMRAM
constexpr uint32_t kOsBuffer = kSmramBase - 0x800;  // where the caller keeps its call buffer
constexpr uint64_t kTopRam = 0xFFFFF000;            // RAM below 4 GiB, and one page beyond it
constexpr size_t kTopRamSize = 0x2000;
constexpr size_t kLowRamSize = 0x1000;  // RAM at address 0
constexpr uint32_t kCarry = UCAL_EFLAGS_CARRY;

struct Platform {
  sim::DxeFaults dxe_faults;
  sim::SmmFaults smm_faults;
  bool trigger_record = true;
  bool install_service = true;  // the service is in the SMM protocol database before the driver starts
  sim::SmmPeerReadings peers;   // how the SMM services behave where their contracts leave a choice
  unsigned area_output = 0;     // sim::UcalService::area_output
};

// One stretch of simulated memory with its contents at a moment.
struct MemoryImage {
  struct Block {
    uint64_t base;
    std::vector<uint8_t> bytes;
  };
  std::vector<Block> blocks;
};

class DispatcherTest : public ::testing::Test {
 protected:
  void TearDown() override { Shutdown(); }

  // Ends the boot; the next Boot() builds a fresh machine.
  void Shutdown() {
    if (dxe) EXPECT_TRUE(dxe->PoolErrors().empty());
    caller.reset();
    service.reset();
    smm.reset();
    dxe.reset();
  }

  // Builds the platform and starts SmmCallDispatcher; returns the first copy's entry status.
  EFI_STATUS Boot(const Platform &p = {}) {
    Shutdown();
    machine_ = std::make_unique<sim::Machine>();
    sim::Machine &machine = *machine_;
    sim::SmmOptions options;
    options.smram_base = kSmramBase;
    options.smram_size = kSmramSize;
    options.trigger_record = p.trigger_record;
    options.peers = p.peers;
    around = &sim::MapRamAroundSmram(machine, options, kMargin);
    low = &machine.AddMemory(0, kLowRamSize);
    top = &machine.AddMemory(kTopRam, kTopRamSize);
    dxe = std::make_unique<sim::DxeBoot>(machine, sim::DxeOptions{}, p.dxe_faults);
    smm = std::make_unique<sim::SmmBoot>(*dxe, options, p.smm_faults);
    smram = static_cast<uint8_t *>(machine.bus.PhysToPtr(kSmramBase, kSmramSize));
    service = std::make_unique<sim::UcalService>(*smm);
    service->area_output = p.area_output;
    if (p.install_service) EXPECT_EQ(service->Install(), EFI_SUCCESS);
    caller = std::make_unique<sim::UcalCaller>(*smm, service.get());
    return dxe->RunDriver("SmmCallDispatcher", &image);
  }

  // The host address through which the driver sees physical address `address`.
  uint8_t *Host(uint64_t address, size_t length = sizeof(UCAL_CALL_BUFFER)) {
    return static_cast<uint8_t *>(machine_->bus.PhysToPtr(address, length));
  }

  // Writes bytes at a physical address as memory holds them, wherever that is (RAM or SMRAM):
  // a test may plant a well-formed buffer where the operating system could not.
  void Plant(uint64_t address, const uint8_t *bytes, size_t length) {
    for (size_t i = 0; i < length; i++) {
      const uint64_t a = address + i;
      if (a >= kSmramBase && a < kSmramEnd) smram[a - kSmramBase] = bytes[i];
      if (a >= kSmramBase - kMargin && a < kSmramEnd + kMargin) (*around)[a - (kSmramBase - kMargin)] = bytes[i];
      if (a < kLowRamSize) (*low)[a] = bytes[i];
      if (a >= kTopRam && a < kTopRam + kTopRamSize) (*top)[a - kTopRam] = bytes[i];
    }
  }

  MemoryImage Snapshot() const {
    MemoryImage m;
    m.blocks.push_back({kSmramBase - kMargin, *around});
    m.blocks.push_back({kSmramBase, std::vector<uint8_t>(smram, smram + kSmramSize)});
    m.blocks.push_back({0, *low});
    m.blocks.push_back({kTopRam, *top});
    return m;
  }

  // Every byte that differs between two images, as "address: before -> after", leaving out the
  // registers that raising the SMI itself loads into processor `cpu`'s save state and the bytes
  // in [allowed, allowed_end).
  std::vector<std::string> Changes(const MemoryImage &before, const MemoryImage &after, unsigned cpu,
                                   uint64_t allowed = 0, uint64_t allowed_end = 0) const {
    const uint64_t state = kSmramBase + (reinterpret_cast<uint8_t *>(&smm->Smst()->CpuSaveState[cpu]) - smram);
    const uint64_t registers = state + offsetof(EFI_SMI_CPU_SAVE_STATE, EAX);
    const uint64_t registers_end = state + offsetof(EFI_SMI_CPU_SAVE_STATE, CR3);
    std::vector<std::string> changes;
    for (size_t b = 0; b < before.blocks.size(); b++) {
      const auto &x = before.blocks[b].bytes;
      const auto &y = after.blocks[b].bytes;
      if (std::memcmp(x.data(), y.data(), x.size()) == 0) continue;
      for (size_t i = 0; i < x.size(); i++) {
        const uint64_t a = before.blocks[b].base + i;
        if (x[i] == y[i] || (a >= registers && a < registers_end) || (a >= allowed && a < allowed_end)) continue;
        changes.push_back(sim::Hex(a, 8) + ": " + sim::Hex(x[i], 2) + " -> " + sim::Hex(y[i], 2));
      }
    }
    return changes;
  }

  // The status field of a buffer as the caller reads it back.
  static uint64_t StoredStatus(const std::vector<uint8_t> &buffer) {
    uint64_t v = 0;
    std::memcpy(&v, buffer.data() + offsetof(UCAL_CALL_BUFFER, Status), sizeof v);
    return v;
  }

  std::unique_ptr<sim::Machine> machine_;
  std::vector<uint8_t> *around = nullptr, *low = nullptr, *top = nullptr;
  uint8_t *smram = nullptr;
  std::unique_ptr<sim::DxeBoot> dxe;
  std::unique_ptr<sim::SmmBoot> smm;
  std::unique_ptr<sim::UcalService> service;
  std::unique_ptr<sim::UcalCaller> caller;
  EFI_HANDLE image = nullptr;
};

}  // namespace ucal_test
