// Library context, pool allocation and the self-sizing variable reader.
#include <gtest/gtest.h>

#include "library_fixture.h"

namespace {

constexpr EFI_GUID kVendor = {0xEC87D643, 0xEBA4, 0x4BB5, {0xA1, 0xE5, 0x3F, 0x3E, 0x36, 0xB2, 0x0D, 0xA9}};
constexpr EFI_GUID kOtherVendor = {0x12345678, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr UINT32 kAttributes = 0x7;  // non-volatile, boot-service and runtime access

class Context : public LibraryFixture {};

TEST_F(Context, InitializeSetsTheGlobalsOnceAndKeepsTheFirstTables) {
  EXPECT_EQ(gImageHandle, kImageHandle);
  EXPECT_EQ(gST, dxe_.SystemTable());
  EXPECT_EQ(gBS, dxe_.BootServices());
  EXPECT_EQ(gRT, dxe_.RuntimeServices());

  EFI_BOOT_SERVICES other_bs{};
  EFI_RUNTIME_SERVICES other_rt{};
  EFI_SYSTEM_TABLE other{};
  other.BootServices = &other_bs;
  other.RuntimeServices = &other_rt;
  LibInitialize((EFI_HANDLE)0x2000, &other);
  EXPECT_EQ(gImageHandle, kImageHandle);
  EXPECT_EQ(gST, dxe_.SystemTable());
  EXPECT_EQ(gBS, dxe_.BootServices());
  EXPECT_EQ(gRT, dxe_.RuntimeServices());
}

TEST_F(Context, AllocatePoolGivesBootServicesDataOrNull) {
  VOID *buffer = LibAllocatePool(24);
  ASSERT_NE(buffer, nullptr);
  EXPECT_EQ(SizeOf(buffer), 24u);
  Free(buffer);
  FailAllocations();
  EXPECT_EQ(LibAllocatePool(24), nullptr);
}

// GetVariableBuffer: one case per row, each starting from no buffer or from a caller pool buffer.
struct VariableCase {
  const char *name;
  const char16_t *variable;   // the name asked for
  size_t caller_buffer;       // 0: *Data NULL; otherwise a caller pool buffer of that size
  bool fail_allocation;       // the library's allocation fails
  std::optional<EFI_STATUS> fault;  // GetVariable answers this
  EFI_STATUS status;
  bool returns_data;          // *Data holds the 20-byte variable afterwards
  bool keeps_caller_buffer;   // *Data is still the caller's buffer afterwards
};

void PrintTo(const VariableCase &c, std::ostream *os) { *os << c.name; }

const VariableCase kVariableCases[] = {
    {"no buffer: sized to fit", u"Setup20", 0, false, {}, EFI_SUCCESS, true, false},
    {"small caller buffer: replaced", u"Setup20", 4, false, {}, EFI_SUCCESS, true, false},
    {"large caller buffer: kept", u"Setup20", 32, false, {}, EFI_SUCCESS, true, true},
    {"exact caller buffer: kept", u"Setup20", 20, false, {}, EFI_SUCCESS, true, true},
    {"missing, no buffer", u"Missing", 0, false, {}, EFI_NOT_FOUND, false, false},
    {"missing, caller buffer untouched", u"Missing", 8, false, {}, EFI_NOT_FOUND, false, true},
    {"no pool for the larger buffer", u"Setup20", 0, true, {}, EFI_OUT_OF_RESOURCES, false, false},
    {"no pool, caller buffer already freed", u"Setup20", 4, true, {}, EFI_OUT_OF_RESOURCES, false, false},
    {"device error passed through", u"Setup20", 8, false, EFI_DEVICE_ERROR, EFI_DEVICE_ERROR, false, true},
};

class GetVariableBufferTable : public LibraryFixture, public ::testing::WithParamInterface<VariableCase> {};

TEST_P(GetVariableBufferTable, Case) {
  const VariableCase &c = GetParam();
  std::vector<UINT8> value(20);
  for (size_t i = 0; i < value.size(); i++) value[i] = (UINT8)(0xC0 + i);
  machine_.variables.Set(u"Setup20", kVendor, kAttributes, value);
  machine_.variables.Set(u"Missing", kOtherVendor, kAttributes, value);  // the name, but another vendor
  if (c.fault) dxe_.faults.get_variable[c.variable] = *c.fault;

  VOID *caller = nullptr;
  UINTN size = 0;
  if (c.caller_buffer != 0) {
    caller = LibAllocatePool(c.caller_buffer);
    size = c.caller_buffer;
  }
  if (c.fail_allocation) FailAllocations();

  VOID *data = caller;
  UINT32 attributes = 0;
  EFI_STATUS status = GetVariableBuffer(c.variable, &kVendor, &attributes, &size, &data);
  EXPECT_EQ(status, c.status);

  if (c.returns_data) {
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(size, 20u);
    EXPECT_EQ(memcmp(data, value.data(), 20), 0);
    EXPECT_EQ(attributes, kAttributes);
    EXPECT_GE(SizeOf(data), 20u);
  }
  if (c.keeps_caller_buffer) {
    EXPECT_EQ(data, caller);
    EXPECT_TRUE(IsLive(caller));
  } else if (caller != nullptr) {
    EXPECT_FALSE(IsLive(caller)) << "the caller's too-small buffer is freed";
  }
  if (c.status == EFI_OUT_OF_RESOURCES) {
    EXPECT_EQ(data, nullptr);
  }
  if (c.status == EFI_NOT_FOUND) {
    EXPECT_EQ(data, caller) << "*Data is left as it was";
  }
  if (data != nullptr) Free(data);
}

INSTANTIATE_TEST_SUITE_P(Cases, GetVariableBufferTable, ::testing::ValuesIn(kVariableCases));

TEST_F(Context, GetVariableBufferIgnoresAStaleSizeWhenItHasNoBuffer) {
  machine_.variables.Set(u"Setup20", kVendor, kAttributes, std::vector<UINT8>(20, 0x11));
  VOID *data = nullptr;
  UINTN size = 4096;  // would let GetVariable write through NULL if it were passed on
  EXPECT_EQ(GetVariableBuffer(u"Setup20", &kVendor, nullptr, &size, &data), EFI_SUCCESS);
  EXPECT_EQ(size, 20u);
  Free(data);
}

}  // namespace
