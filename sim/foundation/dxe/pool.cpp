// Boot-services pool and pages with an ownership ledger: every buffer is tracked from allocation to
// FreePool, freed buffers stay poisoned until the boot ends, and bad frees are recorded.
#include <algorithm>
#include <cstring>

#include "sim/foundation/dxe/dxe_internal.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
// Under AddressSanitizer, poisoning marks a region so that any load or store into it is reported.
// Without the sanitizer, both macros do nothing except use their arguments.
#define SIM_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define SIM_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define SIM_POISON(p, n) ((void)(p), (void)(n))
#define SIM_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace sim {

namespace {
constexpr size_t kMaxPool = size_t{256} << 20;  // a larger request is surely a fault
}  // namespace

// A zero-byte request still gets one byte, so each allocation has its own address, which the
// ledger uses as its key. The block is filled with kPoolFill and given the next serial, starting
// at 1.
void *DxeBoot::AllocateTracked(size_t size, EFI_MEMORY_TYPE type) {
  auto *p = new uint8_t[size ? size : 1];
  std::memset(p, kPoolFill, size ? size : 1);
  pool_[p] = {p, size, type, ++pool_serial_};
  return p;
}

// Fires once the configured number of successes is reached. A refused call does not count as a
// success, so every later call is refused too: with allocate_pool_after 1, the first allocation
// succeeds and the second and all later ones fail.
bool DxeBoot::PoolFaultDue() const { return faults.allocate_pool && pool_successes_ >= faults.allocate_pool_after; }

// Deletes both the live blocks and the freed ones; the freed ones are unpoisoned first because
// FreePool poisoned them.
void DxeBoot::ReleasePool() {
  for (auto &[address, block] : freed_) {
    SIM_UNPOISON(address, block.size ? block.size : 1);
    delete[] static_cast<uint8_t *>(address);
  }
  freed_.clear();
  for (auto &[address, block] : pool_) delete[] static_cast<uint8_t *>(address);
  pool_.clear();
}

std::vector<DxeBoot::PoolBlock> DxeBoot::OutstandingPool() const { return OutstandingPoolSince(0); }

// Returns blocks with a serial above mark, in allocation order. The sort is needed because pool_
// is keyed by address. A mark of 0 returns every live block.
std::vector<DxeBoot::PoolBlock> DxeBoot::OutstandingPoolSince(uint64_t mark) const {
  std::vector<PoolBlock> out;
  for (const auto &[address, block] : pool_) {
    if (block.serial > mark) out.push_back(block);
  }
  std::sort(out.begin(), out.end(), [](const PoolBlock &a, const PoolBlock &b) { return a.serial < b.serial; });
  return out;
}

struct PoolServices {
  // Checks run in this order: null buffer, memory type, injected fault, size cap. Types from
  // 0x70000000 up (the OEM and OS ranges) pass the type check. On any refusal, *buffer is left as
  // it was.
  static EFI_STATUS EFIAPI AllocatePool(EFI_MEMORY_TYPE type, UINTN size, VOID **buffer) {
    DxeBoot &self = DxeBoot::Self();
    if (buffer == nullptr) return EFI_INVALID_PARAMETER;
    if (static_cast<uint32_t>(type) >= EfiMaxMemoryType && static_cast<uint32_t>(type) < 0x70000000u) {
      return EFI_INVALID_PARAMETER;
    }
    if (self.PoolFaultDue()) {
      self.machine_.trace.Add("pool",
                              "allocate " + std::to_string(size) + " -> injected " + Hex(*self.faults.allocate_pool));
      return *self.faults.allocate_pool;
    }
    if (size > kMaxPool) return EFI_OUT_OF_RESOURCES;
    *buffer = self.AllocateTracked(size, type);
    self.pool_successes_++;
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI FreePool(VOID *buffer) {
    DxeBoot &self = DxeBoot::Self();
    // A block found here is live. Otherwise the reason is recorded in the pool errors and the
    // trace, and the call fails.
    auto it = self.pool_.find(buffer);
    if (it == self.pool_.end()) {
      std::string why = buffer == nullptr ? "FreePool(NULL)"
                        : self.freed_.count(buffer) != 0
                            ? "FreePool of " + Hex(reinterpret_cast<uintptr_t>(buffer)) + " (allocation " +
                                  std::to_string(self.freed_[buffer].serial) + ") freed a second time"
                            : "FreePool of " + Hex(reinterpret_cast<uintptr_t>(buffer)) + ", which was never allocated";
      self.pool_errors_.push_back(why);
      self.machine_.trace.Add("pool-error", why);
      return EFI_INVALID_PARAMETER;
    }
    DxeBoot::PoolBlock block = it->second;
    self.pool_.erase(it);
    // The memory is kept until the foundation goes away and poisoned meanwhile, so a use after free
    // is caught and a second free is told apart from a stray pointer.
    std::memset(buffer, 0xDF, block.size ? block.size : 1);
    SIM_POISON(buffer, block.size ? block.size : 1);
    // Freed memory is not returned to the allocator until ReleasePool, so no later allocation can
    // reuse this address, and no key is ever in pool_ and freed_ at once.
    self.freed_[buffer] = block;
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI AllocatePages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, UINTN pages,
                                         EFI_PHYSICAL_ADDRESS *memory) {
    // Pages come from the same ledger; only "any pages" is offered.
    if (memory == nullptr) return EFI_INVALID_PARAMETER;
    if (type != AllocateAnyPages) return EFI_UNSUPPORTED;
    VOID *p = nullptr;
    // Each page is EFI_PAGE_SIZE bytes of pool, so fault injection and the size cap apply too;
    // with 4 KiB pages, the 256 MiB cap allows up to 65536 pages.
    EFI_STATUS status = AllocatePool(memory_type, pages * EFI_PAGE_SIZE, &p);
    if (!EFI_ERROR(status)) *memory = reinterpret_cast<uintptr_t>(p);
    return status;
  }

  // The page count is ignored: the address alone finds the block, so a bad address is reported as
  // a bad FreePool would be.
  static EFI_STATUS EFIAPI FreePages(EFI_PHYSICAL_ADDRESS memory, UINTN) {
    return FreePool(reinterpret_cast<VOID *>(static_cast<uintptr_t>(memory)));
  }

  static EFI_STATUS EFIAPI GetMemoryMap(UINTN *, EFI_MEMORY_DESCRIPTOR *, UINTN *, UINTN *, UINT32 *) {
    return EFI_UNSUPPORTED;
  }
};

void DxeBoot::InstallPoolServices() {
  auto &bs = boot_services_;
  bs.AllocatePool = PoolServices::AllocatePool;
  bs.FreePool = PoolServices::FreePool;
  bs.AllocatePages = PoolServices::AllocatePages;
  bs.FreePages = PoolServices::FreePages;
  bs.GetMemoryMap = PoolServices::GetMemoryMap;
}

}  // namespace sim
