// Fixture for the library operations that need boot services: a system table whose pool tracks
// every buffer (each one a separate heap block, so AddressSanitizer sees any overrun) and whose
// runtime GetVariable serves a small variable set. Every test ends with the pool balanced: each
// buffer freed exactly once and nothing freed that was not allocated.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "dxe_support_lib.h"

class LibraryFixture : public ::testing::Test {
 protected:
  struct Variable {
    UINT32 attributes;
    std::vector<UINT8> data;
  };

  void SetUp() override {
    current_ = this;
    boot_services_.AllocatePool = AllocatePoolImpl;
    boot_services_.FreePool = FreePoolImpl;
    runtime_services_.GetVariable = GetVariableImpl;
    system_table_.BootServices = &boot_services_;
    system_table_.RuntimeServices = &runtime_services_;
    gImageHandle = nullptr;
    gST = nullptr;
    gBS = nullptr;
    gRT = nullptr;
    LibInitialize(kImageHandle, &system_table_);
  }

  void TearDown() override {
    EXPECT_TRUE(live_.empty()) << live_.size() << " pool buffers not freed";
    EXPECT_EQ(bad_frees_, 0u) << "FreePool of a buffer that was not allocated (or freed twice)";
    for (auto &[pointer, size] : live_) free(pointer);
    gImageHandle = nullptr;
    gST = nullptr;
    gBS = nullptr;
    gRT = nullptr;
    current_ = nullptr;
  }

  // Frees a buffer the library handed to the test, through the boot service as a caller would.
  void Free(VOID *buffer) { gBS->FreePool(buffer); }
  bool IsLive(VOID *buffer) const { return live_.count(buffer) != 0; }
  size_t SizeOf(VOID *buffer) const { return live_.at(buffer); }

  static inline const EFI_HANDLE kImageHandle = (EFI_HANDLE)0x1000;
  EFI_BOOT_SERVICES boot_services_{};
  EFI_RUNTIME_SERVICES runtime_services_{};
  EFI_SYSTEM_TABLE system_table_{};

  // Allocation number N (0-based from now) fails; unset: none fails.
  std::optional<size_t> fail_allocation_;
  size_t allocations_ = 0;
  size_t frees_ = 0;
  size_t bad_frees_ = 0;
  std::map<VOID *, size_t> live_;

  std::map<std::pair<std::u16string, std::string>, Variable> variables_;
  std::optional<EFI_STATUS> get_variable_fault_;  // GetVariable answers this for every call
  size_t get_variable_calls_ = 0;

  static std::string GuidKey(const EFI_GUID *guid) { return std::string((const char *)guid, sizeof(EFI_GUID)); }

 private:
  static inline LibraryFixture *current_ = nullptr;

  static EFI_STATUS EFIAPI AllocatePoolImpl(EFI_MEMORY_TYPE type, UINTN size, VOID **buffer) {
    LibraryFixture &f = *current_;
    EXPECT_EQ(type, EfiBootServicesData);
    size_t number = f.allocations_++;
    if (f.fail_allocation_ && *f.fail_allocation_ == number) {
      return EFI_OUT_OF_RESOURCES;
    }
    *buffer = malloc(size == 0 ? 1 : size);
    memset(*buffer, 0xAF, size);  // stale contents, so code that forgets to write a byte shows it
    f.live_[*buffer] = size;
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI FreePoolImpl(VOID *buffer) {
    LibraryFixture &f = *current_;
    auto it = f.live_.find(buffer);
    if (it == f.live_.end()) {
      f.bad_frees_++;
      return EFI_INVALID_PARAMETER;
    }
    f.live_.erase(it);
    f.frees_++;
    free(buffer);
    return EFI_SUCCESS;
  }

  // GetVariable as the UEFI specification defines it, size query included.
  static EFI_STATUS EFIAPI GetVariableImpl(CONST CHAR16 *name, CONST EFI_GUID *guid, UINT32 *attributes,
                                           UINTN *data_size, VOID *data) {
    LibraryFixture &f = *current_;
    f.get_variable_calls_++;
    if (f.get_variable_fault_) {
      return *f.get_variable_fault_;
    }
    auto it = f.variables_.find({std::u16string(name), GuidKey(guid)});
    if (it == f.variables_.end()) {
      return EFI_NOT_FOUND;
    }
    const Variable &v = it->second;
    if (*data_size < v.data.size()) {
      *data_size = v.data.size();
      return EFI_BUFFER_TOO_SMALL;
    }
    if (data == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    memcpy(data, v.data.data(), v.data.size());
    *data_size = v.data.size();
    if (attributes != nullptr) {
      *attributes = v.attributes;
    }
    return EFI_SUCCESS;
  }
};
