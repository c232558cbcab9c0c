// Strings, memory operations against bytewise references at every alignment, the divide and the
// processor wrappers (over the simulated bus).
#include <gtest/gtest.h>

#include <cstdint>
#include <algorithm>
#include <cstring>
#include <numeric>
#include <vector>

#include "dxe_support_lib.h"
#include "sim/core/bus.h"
#include "sim/core/trace.h"

namespace {

std::vector<UINT8> Pattern(size_t size) {
  std::vector<UINT8> bytes(size);
  for (size_t i = 0; i < size; i++) bytes[i] = (UINT8)(i * 7 + 3);
  return bytes;
}

// Lengths around the word and block edges, and a few longer ones.
const std::vector<size_t> kLengths = [] {
  std::vector<size_t> lengths(41);
  std::iota(lengths.begin(), lengths.end(), 0);
  for (size_t n : {47, 48, 63, 64, 65, 100, 127, 128, 129, 257}) lengths.push_back(n);
  return lengths;
}();

// Every source alignment (to 16 bytes, the widest the operations align to), every destination offset from -17 to +17 bytes of it (overlapping both
// ways, touching, and apart), every length: the result must be memmove's, nothing outside touched.
TEST(MemCopy, MatchesMemmoveForEveryOverlapAndAlignment) {
  constexpr size_t kArena = 400;
  const std::vector<UINT8> initial = Pattern(kArena);
  for (size_t source = 32; source < 48; source++) {
    for (int delta = -17; delta <= 17; delta++) {
      size_t dest = source + delta;
      for (size_t length : kLengths) {
        std::vector<UINT8> actual = initial;
        std::vector<UINT8> expected = initial;
        MemCopy(actual.data() + dest, actual.data() + source, length);
        memmove(expected.data() + dest, expected.data() + source, length);
        ASSERT_EQ(actual, expected) << "source " << source << " dest " << dest << " length " << length;
      }
    }
  }
}

TEST(MemCopy, ShiftsUpAndDownByOneWithoutSmearing) {
  UINT8 bytes[18];
  for (int i = 0; i < 18; i++) bytes[i] = (UINT8)(i + 1);
  MemCopy(bytes + 1, bytes, 16);  // Dest = Source + 1
  const UINT8 up[18] = {1, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 18};
  EXPECT_EQ(memcmp(bytes, up, 18), 0);

  for (int i = 0; i < 18; i++) bytes[i] = (UINT8)(i + 1);
  MemCopy(bytes, bytes + 1, 16);  // Dest = Source - 1
  const UINT8 down[18] = {2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 17, 18};
  EXPECT_EQ(memcmp(bytes, down, 18), 0);
}

TEST(MemCopy, LargeCopiesBetweenSeparateBuffersAtEveryAlignmentPair) {
  const std::vector<UINT8> source = Pattern(8192 + 16);
  for (size_t s = 0; s < 8; s++) {
    for (size_t d = 0; d < 8; d++) {
      std::vector<UINT8> dest(8192 + 16, 0xEE);
      MemCopy(dest.data() + d, source.data() + s, 8192 - 3);
      ASSERT_EQ(memcmp(dest.data() + d, source.data() + s, 8192 - 3), 0) << s << " " << d;
      for (size_t i = 0; i < d; i++) ASSERT_EQ(dest[i], 0xEE);
      for (size_t i = d + 8192 - 3; i < dest.size(); i++) ASSERT_EQ(dest[i], 0xEE);
    }
  }
}

// Lengths around the point where copies and fills switch to the fast string instructions, with
// the buffers overlapping both ways and apart, at odd alignments.
TEST(MemCopy, LongCopiesMatchMemmoveAroundTheFastStringLength) {
  constexpr size_t kArena = 5 * 4096;  // room for the longest copy 4097 bytes above its source
  const std::vector<UINT8> initial = Pattern(kArena);
  for (size_t length : {2047, 2048, 2049, 4093, 6000}) {
    for (long delta : {-4097L, -17L, -1L, 1L, 9L, 4097L}) {
      const size_t source = 4099;
      const size_t dest = source + delta;
      std::vector<UINT8> actual = initial;
      std::vector<UINT8> expected = initial;
      MemCopy(actual.data() + dest, actual.data() + source, length);
      memmove(expected.data() + dest, expected.data() + source, length);
      ASSERT_EQ(actual, expected) << "delta " << delta << " length " << length;
    }
  }
}

TEST(MemFill, LongFillsTouchExactlyTheirRange) {
  for (size_t offset : {0, 1, 7, 13}) {
    for (size_t length : {2047, 2048, 2049, 5001}) {
      std::vector<UINT8> actual = Pattern(5100);
      std::vector<UINT8> expected = actual;
      MemFill(actual.data() + offset, length, 0x3C);
      memset(expected.data() + offset, 0x3C, length);
      ASSERT_EQ(actual, expected) << "offset " << offset << " length " << length;
    }
  }
}

TEST(MemCopy, SameBufferAndZeroLengthChangeNothing) {
  std::vector<UINT8> bytes = Pattern(64);
  const std::vector<UINT8> before = bytes;
  MemCopy(bytes.data() + 3, bytes.data() + 3, 50);
  MemCopy(bytes.data(), bytes.data() + 9, 0);
  EXPECT_EQ(bytes, before);
}

TEST(MemFill, MatchesMemsetAtEveryAlignmentAndLength) {
  for (size_t offset = 0; offset < 16; offset++) {
    for (size_t length : kLengths) {
      std::vector<UINT8> actual = Pattern(300);
      std::vector<UINT8> expected = actual;
      MemFill(actual.data() + offset, length, 0xA5);
      memset(expected.data() + offset, 0xA5, length);
      ASSERT_EQ(actual, expected) << "offset " << offset << " length " << length;
    }
  }
}

// The bytewise rule: first differing byte, both read as signed 8-bit values.
INTN ReferenceCompare(const UINT8 *a, const UINT8 *b, size_t length) {
  for (size_t i = 0; i < length; i++) {
    if (a[i] != b[i]) return (INTN)(INT8)a[i] - (INTN)(INT8)b[i];
  }
  return 0;
}

TEST(MemCompare, SignedBytesEqualAndEmpty) {
  const UINT8 high[] = {0x80};
  const UINT8 low[] = {0x01};
  EXPECT_EQ(MemCompare(high, low, 1), -129);
  EXPECT_EQ(MemCompare(low, high, 1), 129);
  EXPECT_EQ(MemCompare("same bytes here!", "same bytes here!", 16), 0);
  EXPECT_EQ(MemCompare(high, low, 0), 0);
}

// A difference at every position of every length, at every alignment pair; a later difference the
// other way round must not change the result.
TEST(MemCompare, FirstDifferenceWinsAtEveryAlignmentAndPosition) {
  for (size_t oa = 0; oa < 16; oa++) {
    for (size_t ob = 0; ob < 16; ob++) {
      for (size_t length : {1, 7, 8, 9, 16, 17, 31, 33, 70, 150, 300}) {
        std::vector<UINT8> a(320, 0x5A), b(320, 0x5A);
        for (size_t at = 0; at < length; at++) {
          a[oa + at] = 0x80;
          b[ob + at] = 0x01;
          if (at + 1 < length) {
            a[oa + at + 1] = 0x00;
            b[ob + at + 1] = 0x7F;
          }
          ASSERT_EQ(ReferenceCompare(a.data() + oa, b.data() + ob, length), -129);
          ASSERT_EQ(MemCompare(a.data() + oa, b.data() + ob, length), -129)
              << oa << " " << ob << " " << length << " " << at;
          ASSERT_EQ(MemCompare(b.data() + ob, a.data() + oa, length), 129);
          std::fill(a.begin(), a.end(), 0x5A);
          std::fill(b.begin(), b.end(), 0x5A);
        }
        ASSERT_EQ(MemCompare(a.data() + oa, b.data() + ob, length), 0);
      }
    }
  }
}

TEST(Strings, LengthAndCopy) {
  EXPECT_EQ(StrLength(u""), 0u);
  EXPECT_EQ(StrLength(u"WmsInit64.efi"), 13u);
  CHAR16 dest[8] = {u'x', u'x', u'x', u'x', u'x', u'x', u'x', u'x'};
  EXPECT_EQ(StrCopy(dest, u"abc"), dest);
  EXPECT_EQ(std::u16string(dest), u"abc");
  EXPECT_EQ(dest[4], u'x');  // stops after the NUL
}

struct DivCase {
  UINT64 dividend, divisor, quotient, remainder;
};

TEST(Div64WithRemainder, QuotientAndRemainder) {
  const DivCase cases[] = {
      {0, 7, 0, 0},
      {100, 7, 14, 2},
      {UINT64_MAX, 1, UINT64_MAX, 0},
      {UINT64_MAX, 10, 1844674407370955161ull, 5},
      {UINT64_MAX, UINT64_MAX, 1, 0},
      {5, UINT64_MAX, 0, 5},
      {0x123456789ABCDEF0ull, 0x100000000ull, 0x12345678ull, 0x9ABCDEF0ull},
  };
  for (const DivCase &c : cases) {
    UINT64 remainder = 12345;
    EXPECT_EQ(Div64WithRemainder(c.dividend, c.divisor, &remainder), c.quotient);
    EXPECT_EQ(remainder, c.remainder);
    EXPECT_EQ(Div64WithRemainder(c.dividend, c.divisor, nullptr), c.quotient);
  }
}

// The processor wrappers reach the simulated processor state through the hardware-access layer.
class Processor : public ::testing::Test {
 protected:
  sim::Trace trace;
  sim::Bus bus{trace};
  sim::BusScope scope{bus};
};

TEST_F(Processor, CpuIdStoresEachRegisterAndReadsTheSubLeaf) {
  bus.cpuid[{1, 0}] = {0x000A0F11, 0x00100800, 0x7ED8320B, 0x178BFBFF};
  bus.cpuid[{7, 0}] = {0, 0x11, 0x22, 0x33};
  bus.cpuid[{7, 1}] = {0, 0x44, 0x55, 0x66};
  UINT32 a = 0, b = 0, c = 1, d = 0;
  EXPECT_EQ(CpuId(7, &a, &b, &c, &d), 0u);
  EXPECT_EQ(b, 0x44u);
  EXPECT_EQ(c, 0x55u);  // the sub-leaf went in through Ecx, the output came back through it
  EXPECT_EQ(d, 0x66u);
  EXPECT_EQ(CpuId(7, nullptr, &b, nullptr, nullptr), 0u);
  EXPECT_EQ(b, 0x11u);  // a NULL Ecx means sub-leaf 0
  EXPECT_EQ(CpuId(1, nullptr, nullptr, nullptr, nullptr), 0x000A0F11u);
  EXPECT_EQ(GetCpuSignature(), 0x000A0F11u);
}

TEST_F(Processor, MsrTimestampAndPause) {
  EXPECT_EQ(WriteMsr(0x1A0, 0x1122334455667788ull), 0x1122334455667788ull);
  EXPECT_EQ(ReadMsr(0x1A0), 0x1122334455667788ull);
  UINT64 first = ReadTimestamp();
  EXPECT_GT(ReadTimestamp(), first);
  CpuPause();
  EXPECT_EQ(bus.pause_count, 1u);
}

TEST(UpdateDword, AndsThenOrs) {
  UINT32 value = 0xF0F0F0F0;
  EXPECT_EQ(UpdateDword(&value, 0x0000000F, 0xFFFF0000), 0xF0F0000Fu);
  EXPECT_EQ(value, 0xF0F0000Fu);
}

}  // namespace
