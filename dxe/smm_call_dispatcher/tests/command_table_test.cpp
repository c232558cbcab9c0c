// Every row of the command table: which service position is called, with which arguments in which
// order; 32-bit fields zero-extended; bare numbers; the status stored and the carry flag; the
// failure table of a dispatched call.
#include <initializer_list>

#include "dispatcher_fixture.h"

namespace ucal_test {
namespace {

// Field values with the top bit of every 32-bit field set, beside reserved dwords of 0xEE bytes:
// a dispatcher that sign-extends a 32-bit field, or reads 8 bytes where there are 4, passes a
// value other than the zero-extended field.
sim::UcalCaller::Fields DistinctFields() {
  sim::UcalCaller::Fields f;
  f.arg08 = 0x8877665544332211ULL;
  f.arg10 = 0x99AABBCCu;
  f.arg14 = 0xF1E2D3C4u;
  f.arg18 = 0x8899AABBu;
  f.arg20 = 0x0102030405060708ULL;
  f.arg28 = 0xCAFEBABEu;
  f.arg30 = 0x1020304050607080ULL;
  f.arg38 = 0xDEADBEEFu;
  return f;
}

// One argument as the row passes it.
struct Arg {
  enum Kind { kField, kArea, kNumber } kind;
  uint64_t value;  // the field's offset, the area's offset, or the number
};
constexpr Arg F(uint64_t offset) { return {Arg::kField, offset}; }
constexpr Arg A(uint64_t offset) { return {Arg::kArea, offset}; }
constexpr Arg N(uint64_t number) { return {Arg::kNumber, number}; }

struct Row {
  uint8_t command;
  unsigned position;
  std::vector<Arg> args;
};

// The command table, written out independently of the driver's switch.
const std::vector<Row> kTable = {
    {0, 11, {F(0x08)}},
    {1, 12, {F(0x08)}},
    {2, 8, {F(0x08), A(0x10)}},
    {3, 2, {F(0x08), A(0x10)}},
    {4, 5, {F(0x08), F(0x18), F(0x20), F(0x28)}},
    {5, 13, {F(0x08), F(0x14)}},
    {6, 6, {F(0x08), F(0x18), F(0x20), F(0x28)}},
    {7, 7, {N(0)}},
    {8, 9, {A(0x14)}},
    {9, 4, {F(0x08), A(0x18)}},
    {10, 14, {F(0x08), F(0x18), F(0x20), F(0x28)}},
    {11, 15, {F(0x08), F(0x18)}},
    {12, 10, {F(0x08), F(0x18), F(0x20), F(0x28), F(0x30), F(0x38)}},
    {13, 1, {F(0x08), A(0x10)}},
    {14, 3, {F(0x08), A(0x18)}},
    {16, 0, {F(0x08), A(0x14)}},
    {17, 16, {N(0)}},
    {18, 17, {N(0)}},
    {19, 18, {N(1)}},
};

// The value a field holds, zero-extended, from the caller's own description of the buffer.
uint64_t FieldValue(const sim::UcalCaller::Fields &f, uint64_t offset) {
  switch (offset) {
    case 0x08:
      return f.arg08;
    case 0x14:
      return f.arg14;
    case 0x18:
      return f.arg18;
    case 0x20:
      return f.arg20;
    case 0x28:
      return f.arg28;
    case 0x30:
      return f.arg30;
    case 0x38:
      return f.arg38;
  }
  ADD_FAILURE() << "no field at " << offset;
  return 0;
}

using CommandTable = DispatcherTest;

TEST_F(CommandTable, EveryRowCallsItsPositionWithItsArgumentsInOrder) {
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  const auto fields = DistinctFields();
  const auto buffer = sim::UcalCaller::Compose(fields);
  const uint64_t host = reinterpret_cast<uintptr_t>(Host(kOsBuffer));
  for (const Row &row : kTable) {
    SCOPED_TRACE("command " + std::to_string(row.command));
    std::vector<uint64_t> expected;
    for (const Arg &a : row.args) {
      expected.push_back(a.kind == Arg::kField  ? FieldValue(fields, a.value)
                         : a.kind == Arg::kArea ? host + a.value
                                                : a.value);
    }
    // The caller comes in with the carry set: success must clear it.
    auto o = caller->Call(row.command, kOsBuffer, buffer, 0, sim::UcalCaller::kDefaultEflags | kCarry);
    ASSERT_EQ(o.service_calls.size(), 1u);
    EXPECT_EQ(o.service_calls[0].position, row.position);
    EXPECT_EQ(o.service_calls[0].arguments, expected);
    ASSERT_TRUE(o.status.has_value());
    EXPECT_EQ(*o.status, EFI_SUCCESS);
    EXPECT_FALSE(o.carry_after());
    EXPECT_EQ(o.eflags_after, sim::UcalCaller::kDefaultEflags) << "only the carry flag changes";
    // Nothing but the status field of the buffer changes.
    std::vector<uint8_t> expected_after(buffer.begin(), buffer.end());
    std::memset(expected_after.data() + offsetof(UCAL_CALL_BUFFER, Status), 0, 8);
    EXPECT_EQ(o.buffer_after, expected_after);
  }
}

// Each position answers with its own status, which the driver stores unchanged.
TEST_F(CommandTable, TheOperationsStatusIsStoredUnchanged) {
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  for (unsigned p = 0; p < UCAL_SERVICE_OPERATIONS; p++) service->results[p] = ENCODE_ERROR(0x100 + p);
  const auto buffer = sim::UcalCaller::Compose(DistinctFields());
  for (const Row &row : kTable) {
    SCOPED_TRACE("command " + std::to_string(row.command));
    auto o = caller->Call(row.command, kOsBuffer, buffer);
    ASSERT_TRUE(o.status.has_value());
    EXPECT_EQ(*o.status, ENCODE_ERROR(0x100 + row.position));
    EXPECT_TRUE(o.carry_after());
  }
}

struct Failure {
  const char *name;
  uint8_t command;
  uint32_t signature;
  EFI_STATUS operation_result;  // what position 11 (command 0) answers
  EFI_STATUS stored;
  bool service_called;
};

TEST_F(CommandTable, FailureTable) {
  const Failure cases[] = {
      {"operation error", 0, UCAL_CALL_BUFFER_SIGNATURE, EFI_DEVICE_ERROR, EFI_DEVICE_ERROR, true},
      // A warning is not EFI_SUCCESS: the carry is set although the status is no error.
      {"operation warning", 0, UCAL_CALL_BUFFER_SIGNATURE, ENCODE_WARNING(1), ENCODE_WARNING(1), true},
      {"bad signature", 0, 0x6C616376u, EFI_SUCCESS, EFI_INVALID_PARAMETER, false},
      {"signature zero", 0, 0, EFI_SUCCESS, EFI_INVALID_PARAMETER, false},
      {"command 20", 20, UCAL_CALL_BUFFER_SIGNATURE, EFI_SUCCESS, EFI_ABORTED, false},
      {"command 0x80", 0x80, UCAL_CALL_BUFFER_SIGNATURE, EFI_SUCCESS, EFI_ABORTED, false},
      {"command 255", 255, UCAL_CALL_BUFFER_SIGNATURE, EFI_SUCCESS, EFI_ABORTED, false},
  };
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  for (const Failure &c : cases) {
    SCOPED_TRACE(c.name);
    service->results[11] = c.operation_result;
    auto fields = DistinctFields();
    fields.signature = c.signature;
    auto o = caller->Call(c.command, kOsBuffer, sim::UcalCaller::Compose(fields));
    EXPECT_EQ(o.service_calls.size(), c.service_called ? 1u : 0u);
    ASSERT_TRUE(o.status.has_value());
    EXPECT_EQ(*o.status, c.stored);
    EXPECT_TRUE(o.carry_after());
  }
}

// Only AH selects the command: AL and the upper half of EAX are not part of it.
TEST_F(CommandTable, OnlyAhSelectsTheCommand) {
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  auto buffer = sim::UcalCaller::Compose(DistinctFields());
  std::memcpy(Host(kOsBuffer), buffer.data(), buffer.size());
  for (uint32_t eax : {0xFFFF00FFu, 0x12340C56u, 0x00000C00u}) {
    SCOPED_TRACE(sim::Hex(eax, 8));
    auto o = caller->Raise(UCAL_SW_SMI_VALUE, eax, kOsBuffer);
    ASSERT_EQ(o.service_calls.size(), 1u);
    EXPECT_EQ(o.service_calls[0].position, (eax & 0xFF00) == 0 ? 11u : 10u);
  }
}

// A letter-case variant of "ucal" is a different signature.
TEST_F(CommandTable, SignatureDifferingOnlyInLetterCaseIsRefused) {
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  for (unsigned mask = 1; mask < 16; mask++) {
    auto fields = DistinctFields();
    fields.signature = UCAL_CALL_BUFFER_SIGNATURE;
    for (unsigned i = 0; i < 4; i++) {
      if (mask & (1u << i)) fields.signature ^= 0x20u << (8 * i);  // flips the letter's case
    }
    SCOPED_TRACE(sim::Hex(fields.signature, 8));
    auto o = caller->Call(0, kOsBuffer, sim::UcalCaller::Compose(fields));
    EXPECT_TRUE(o.service_calls.empty());
    ASSERT_TRUE(o.status.has_value());
    EXPECT_EQ(*o.status, EFI_INVALID_PARAMETER);
    EXPECT_TRUE(o.carry_after());
  }
}

}  // namespace
}  // namespace ucal_test
