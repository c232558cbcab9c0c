// Fixture for the library operations that need boot services: the simulated DXE foundation of one
// boot, with the library context pointing at it. Every test ends with the pool balanced: each
// buffer the library handed out freed exactly once, and no bad FreePool.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dxe_support_lib.h"
#include "sim/foundation/dxe/dxe_foundation.h"
#include "sim/core/machine.h"

class LibraryFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    gImageHandle = nullptr;
    gST = nullptr;
    gBS = nullptr;
    gRT = nullptr;
    LibInitialize(kImageHandle, dxe_.SystemTable());
  }

  void TearDown() override {
    for (const auto &block : dxe_.OutstandingPool()) {
      ADD_FAILURE() << "pool buffer of " << block.size << " bytes (allocation " << block.serial << ") not freed";
    }
    for (const std::string &error : dxe_.PoolErrors()) ADD_FAILURE() << error;
    gImageHandle = nullptr;
    gST = nullptr;
    gBS = nullptr;
    gRT = nullptr;
  }

  // Every allocation from now on fails.
  void FailAllocations() {
    dxe_.faults.allocate_pool = EFI_OUT_OF_RESOURCES;
    dxe_.faults.allocate_pool_after = 0;
  }
  // Frees a buffer the library handed to the test, through the boot service as a caller would.
  void Free(VOID *buffer) { gBS->FreePool(buffer); }
  bool IsLive(VOID *buffer) const { return dxe_.IsPool(buffer); }
  size_t SizeOf(VOID *buffer) const {
    for (const auto &block : dxe_.OutstandingPool()) {
      if (block.address == buffer) return block.size;
    }
    ADD_FAILURE() << "not a live pool buffer";
    return 0;
  }

  static inline const EFI_HANDLE kImageHandle = (EFI_HANDLE)0x1000;
  sim::Machine machine_;
  sim::DxeBoot dxe_{machine_};
};
