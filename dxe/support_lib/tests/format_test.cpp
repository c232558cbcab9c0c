// The formatter and its conversions: one table of (format, arguments, buffer size) -> (text, count),
// the status-name table, TextToInt and the digit conversions.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "dxe_support_lib.h"

namespace {

std::u16string Text16(const CHAR16 *s) { return std::u16string(s); }

constexpr EFI_GUID kGuid = {0x8EA278A7, 0x90B8, 0x455F, {0xBE, 0x18, 0x23, 0x17, 0x2E, 0xAC, 0x60, 0x68}};
constexpr EFI_GUID kZeroGuid = {};
constexpr EFI_STATUS kBit62 = MAX_BIT >> 1;
constexpr EFI_STATUS kBit61 = MAX_BIT >> 2;

// One formatter case: Call formats into (buffer, size) with the case's own format and arguments.
struct FormatCase {
  const char *name;
  UINTN size;
  const char16_t *text;
  UINTN count;
  UINTN (*call)(CHAR16 *, UINTN);
};

#define FMT(NAME, SIZE, TEXT, COUNT, ...) \
  FormatCase { NAME, SIZE, TEXT, COUNT, [](CHAR16 *B, UINTN S) { return FormatText(B, S, __VA_ARGS__); } }

const FormatCase kFormatCases[] = {
    // Ordinary text and the room rules.
    FMT("plain", 0, u"hello", 5, u"hello"),
    FMT("size 1 gives an empty string", 1, u"", 0, u"abc"),
    FMT("size 5 keeps four", 5, u"abcd", 4, u"abcdef"),
    FMT("exact fit", 7, u"abcdef", 6, u"abcdef"),
    FMT("size 2 keeps one", 2, u"a", 1, u"abc"),
    FMT("empty format", 8, u"", 0, u""),
    FMT("percent", 0, u"100%", 4, u"100%%"),
    FMT("lone percent at the end", 0, u"ab", 2, u"ab%"),
    FMT("flag and width at the end", 0, u"ab", 2, u"ab%05"),
    FMT("l at the end", 0, u"ab", 2, u"ab%l"),
    FMT("unknown conversion prints itself", 0, u"[q]", 3, u"[%q]"),
    FMT("lu prints u", 0, u"u", 1, u"%lu", 5),
    FMT("ls is no conversion", 0, u"s", 1, u"%ls"),
    // Strings and characters.
    FMT("s", 0, u"<wide>", 6, u"<%s>", u"wide"),
    FMT("s ignores width", 0, u"hi", 2, u"%5s", u"hi"),
    FMT("S widens CHAR8", 0, u"narrow", 6, u"%S", "narrow"),
    FMT("a widens CHAR8", 0, u"ascii!", 6, u"%a!", "ascii"),
    FMT("empty strings", 0, u"[]", 2, u"[%s%a]", u"", ""),
    FMT("c", 0, u"ok", 2, u"%c%c", u'o', u'k'),
    FMT("c ignores width", 0, u"x", 1, u"%5c", u'x'),
    FMT("c counts against the room", 3, u"ab", 2, u"%c%c%c", u'a', u'b', u'c'),
    FMT("s is cut by the room", 4, u"=lo", 3, u"=%s", u"long"),
    FMT("S is cut by the room", 3, u"na", 2, u"%S", "narrow"),
    // Signed decimal.
    FMT("d", 0, u"42", 2, u"%d", 42),
    FMT("i", 0, u"-7", 2, u"%i", -7),
    FMT("d zero", 0, u"0", 1, u"%d", 0),
    FMT("d smallest 32-bit", 0, u"-2147483648", 11, u"%d", INT32_MIN),
    FMT("d largest 32-bit", 0, u"2147483647", 10, u"%d", INT32_MAX),
    FMT("ld smallest 64-bit", 0, u"-9223372036854775808", 20, u"%ld", (INT64)INT64_MIN),
    FMT("ld largest 64-bit", 0, u"9223372036854775807", 19, u"%ld", (INT64)INT64_MAX),
    FMT("li", 0, u"-1", 2, u"%li", (INT64)-1),
    // Hexadecimal.
    FMT("x of -1", 0, u"ffffffff", 8, u"%x", -1),
    FMT("x top bit", 0, u"80000000", 8, u"%x", 0x80000000u),
    FMT("X", 0, u"ABC", 3, u"%X", 0xabcu),
    FMT("lX of -1", 0, u"FFFFFFFFFFFFFFFF", 16, u"%lX", (UINT64)-1),
    FMT("lx", 0, u"123456789abcdef", 15, u"%lx", 0x0123456789ABCDEFull),
    FMT("x zero", 0, u"0", 1, u"%x", 0),
    // Widths and fills.
    FMT("zero fill", 0, u"0000001f", 8, u"%08x", 31),
    FMT("star width", 0, u"     7", 6, u"%*d", 6, 7),
    FMT("star width with zero fill", 0, u"007", 3, u"%0*d", 3, 7),
    FMT("fill goes before the sign", 0, u"00-42", 5, u"%05d", -42),
    FMT("space fill", 0, u"  ff", 4, u"%4x", 255),
    FMT("width below the length", 0, u"12345", 5, u"%3d", 12345),
    FMT("16-digit zero fill", 0, u"00000000000000ff", 16, u"%016lx", (UINT64)0xFF),
    FMT("signed width ignored", 0, u"3|", 2, u"%-5d|", 3),
    FMT("spaces before the width", 0, u"    3", 5, u"% 5d", 3),
    FMT("fill cut by the room", 4, u"000", 3, u"%05d", 7),
    FMT("digits cut by the room", 4, u"123", 3, u"%d", 123456),
    FMT("number cut after text", 4, u"ab2", 3, u"ab%d", 234),
    // GUIDs, nested with the room left.
    FMT("g", 0, u"8ea278a7-90b8-455f-be18-23172eac6068", 36, u"%g", &kGuid),
    FMT("G", 0, u"8EA278A7-90B8-455F-BE18-23172EAC6068", 36, u"%G", &kGuid),
    FMT("g in text", 0, u"{8ea278a7-90b8-455f-be18-23172eac6068}", 38, u"{%g}", &kGuid),
    FMT("g exact fit", 37, u"8ea278a7-90b8-455f-be18-23172eac6068", 36, u"%g", &kGuid),
    FMT("g cut, rest of format unread", 10, u"ab8ea278a", 9, u"ab%gXY%d", &kGuid, 5),
    FMT("G cut", 6, u"8EA27", 5, u"%G", &kGuid),
    FMT("g after a cut number is not reached", 3, u"12", 2, u"%d%g", 123, &kGuid),
    FMT("g then more", 0, u"00000000-0000-0000-0000-000000000000 #1", 39, u"%g #%d", &kZeroGuid, 1),
    // Status codes, nested with the room left.
    FMT("r success", 0, u"EFI_SUCCESS", 11, u"%r", EFI_SUCCESS),
    FMT("r error 14", 0, u"EFI_NOT_FOUND", 13, u"%r", EFI_NOT_FOUND),
    FMT("r warning", 0, u"EFI_WARN_BUFFER_TOO_SMALL", 25, u"%r", EFI_WARN_BUFFER_TOO_SMALL),
    FMT("r PI error", 0, u"EFI_REQUEST_UNLOAD_IMAGE", 24, u"%r", EFI_REQUEST_UNLOAD_IMAGE),
    FMT("r unnamed error", 0, u"Status Code(64)", 15, u"%r", ENCODE_ERROR(100)),
    FMT("r unnamed warning", 0, u"Status Code(5)", 14, u"%r", (EFI_STATUS)5),
    FMT("r unnamed uses the low 32 bits", 0, u"Status Code(DEADBEEF)", 21, u"%r", MAX_BIT | 0xDEADBEEFull),
    FMT("r in text", 0, u"Load: EFI_LOAD_ERROR.", 21, u"Load: %r.", EFI_LOAD_ERROR),
    FMT("r name cut", 6, u"EFI_N", 5, u"%r", EFI_NOT_FOUND),
    FMT("r unnamed cut", 8, u"Status ", 7, u"%r", ENCODE_ERROR(100)),
    FMT("r unnamed cut in the number", 15, u"Status Code(64", 14, u"%r", ENCODE_ERROR(100)),
    FMT("r ignores width", 0, u"EFI_ABORTED", 11, u"%20r", EFI_ABORTED),
    // A mixed line, as the launcher prints them.
    FMT("mixed", 0, u"Image 3 at 0x00001000: EFI_SECURITY_VIOLATION (WmsInit64.efi)", 61,
        u"Image %d at 0x%08x: %r (%s)", 3, 0x1000, EFI_SECURITY_VIOLATION, u"WmsInit64.efi"),
};

void PrintTo(const FormatCase &c, std::ostream *os) { *os << c.name; }

class FormatTable : public ::testing::TestWithParam<FormatCase> {};

TEST_P(FormatTable, TextAndCount) {
  const FormatCase &c = GetParam();
  constexpr UINTN kCapacity = 128;
  constexpr CHAR16 kUntouched = 0xCCCC;
  std::vector<CHAR16> buffer(kCapacity, kUntouched);
  UINTN count = c.call(buffer.data(), c.size);
  EXPECT_EQ(count, c.count);
  EXPECT_EQ(Text16(buffer.data()), std::u16string(c.text));
  // Nothing beyond the NUL (and nothing beyond the stated size) is written.
  for (UINTN i = count + 1; i < kCapacity; i++) {
    ASSERT_EQ(buffer[i], kUntouched) << "written at " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, FormatTable, ::testing::ValuesIn(kFormatCases),
                         [](const ::testing::TestParamInfo<FormatCase> &info) {
                           std::string name;
                           for (const char *p = info.param.name; *p; p++) {
                             name += isalnum((unsigned char)*p) ? *p : '_';
                           }
                           return name + "_" + std::to_string(info.index);
                         });

TEST(FormatText, NullBufferOrFormatReturnsAllBitsAndWritesNothing) {
  CHAR16 buffer[4] = {u'x', u'x', u'x', u'x'};
  EXPECT_EQ(FormatText(nullptr, 4, u"abc"), (UINTN)-1);
  EXPECT_EQ(FormatText(buffer, 4, nullptr), (UINTN)-1);
  EXPECT_EQ(FormatTextUnbounded(buffer, nullptr), (UINTN)-1);
  EXPECT_EQ(buffer[0], u'x');
}

TEST(FormatText, UnboundedVariantHasNoLimit) {
  CHAR16 buffer[64];
  EXPECT_EQ(FormatTextUnbounded(buffer, u"%s=%d, %G", u"x", 5, &kGuid), 41u);
  EXPECT_EQ(Text16(buffer), u"x=5, 8EA278A7-90B8-455F-BE18-23172EAC6068");
}

UINTN FormatThroughV(CHAR16 *buffer, UINTN size, const CHAR16 *format, ...) {
  va_list args;
  va_start(args, format);
  UINTN count = FormatTextV(buffer, size, format, args);
  va_end(args);
  return count;
}

TEST(FormatText, ArgumentListFromACaller) {
  CHAR16 buffer[32];
  EXPECT_EQ(FormatThroughV(buffer, 32, u"%a:%lx:%r", "v", (UINT64)0xABCDEF0123ull, EFI_TIMEOUT), 24u);
  EXPECT_EQ(Text16(buffer), u"v:abcdef0123:EFI_TIMEOUT");
}

// ---------------------------------------------------------------------------------------------
// Status names. NAMED rows take the spelling from the status constant itself.

struct StatusCase {
  EFI_STATUS status;
  const char *name;  // nullptr: no name
};
#define NAMED(S) StatusCase{S, #S}

const StatusCase kStatusCases[] = {
    NAMED(EFI_SUCCESS),
    NAMED(EFI_WARN_UNKNOWN_GLYPH),
    NAMED(EFI_WARN_DELETE_FAILURE),
    NAMED(EFI_WARN_WRITE_FAILURE),
    NAMED(EFI_WARN_BUFFER_TOO_SMALL),
    {5, nullptr},
    {kBit62 | 1, nullptr},  // a warning with bit 62 is outside the UEFI warnings
    {kBit61 | 0, "EFI_WARN_INTERRUPT_SOURCE_PENDING"},
    {kBit61 | 1, "EFI_WARN_INTERRUPT_SOURCE_QUIESCED"},
    {kBit62 | kBit61 | 1, "EFI_WARN_INTERRUPT_SOURCE_QUIESCED"},
    {kBit61 | 2, nullptr},
    {MAX_BIT | 0, nullptr},
    NAMED(EFI_LOAD_ERROR),
    NAMED(EFI_INVALID_PARAMETER),
    NAMED(EFI_UNSUPPORTED),
    NAMED(EFI_BAD_BUFFER_SIZE),
    NAMED(EFI_BUFFER_TOO_SMALL),
    NAMED(EFI_NOT_READY),
    NAMED(EFI_DEVICE_ERROR),
    NAMED(EFI_WRITE_PROTECTED),
    NAMED(EFI_OUT_OF_RESOURCES),
    NAMED(EFI_VOLUME_CORRUPTED),
    NAMED(EFI_VOLUME_FULL),
    NAMED(EFI_NO_MEDIA),
    NAMED(EFI_MEDIA_CHANGED),
    NAMED(EFI_NOT_FOUND),
    NAMED(EFI_ACCESS_DENIED),
    NAMED(EFI_NO_RESPONSE),
    NAMED(EFI_NO_MAPPING),
    NAMED(EFI_TIMEOUT),
    NAMED(EFI_NOT_STARTED),
    NAMED(EFI_ALREADY_STARTED),
    NAMED(EFI_ABORTED),
    NAMED(EFI_ICMP_ERROR),
    NAMED(EFI_TFTP_ERROR),
    NAMED(EFI_PROTOCOL_ERROR),
    NAMED(EFI_INCOMPATIBLE_VERSION),
    NAMED(EFI_SECURITY_VIOLATION),
    NAMED(EFI_CRC_ERROR),
    NAMED(EFI_END_OF_MEDIA),
    {ENCODE_ERROR(29), "EFI_UNDEFINED_29"},
    {ENCODE_ERROR(30), "EFI_UNDEFINED_30"},
    NAMED(EFI_END_OF_FILE),
    NAMED(EFI_INVALID_LANGUAGE),
    NAMED(EFI_COMPROMISED_DATA),
    {ENCODE_ERROR(34), nullptr},
    {MAX_BIT | kBit61 | 0, "EFI_INTERRUPT_PENDING"},
    NAMED(EFI_REQUEST_UNLOAD_IMAGE),
    NAMED(EFI_NOT_AVAILABLE_YET),
    {MAX_BIT | kBit62 | kBit61 | 2, "EFI_NOT_AVAILABLE_YET"},
    {MAX_BIT | kBit61 | 3, nullptr},
    {MAX_BIT | kBit62 | 0, nullptr},
    {MAX_BIT | kBit62 | 1, "EFI_DBE_EOF"},
    {MAX_BIT | kBit62 | 2, "EFI_DBE_BOF"},
    {MAX_BIT | kBit62 | 3, nullptr},
    {(EFI_STATUS)-1, nullptr},
};

void PrintTo(const StatusCase &c, std::ostream *os) { *os << std::hex << c.status; }

class StatusNames : public ::testing::TestWithParam<StatusCase> {};

TEST_P(StatusNames, Name) {
  const StatusCase &c = GetParam();
  const CHAR8 *name = StatusToName(c.status);
  if (c.name == nullptr) {
    EXPECT_EQ(name, nullptr) << name;
  } else {
    ASSERT_NE(name, nullptr);
    EXPECT_STREQ(name, c.name);
  }
}

INSTANTIATE_TEST_SUITE_P(Codes, StatusNames, ::testing::ValuesIn(kStatusCases));

// ---------------------------------------------------------------------------------------------
// TextToInt, each case read as CHAR8 and as CHAR16 text.

struct IntCase {
  const char *text;
  INT32 base;
  INT32 value;
  size_t consumed;  // characters before End
};

const IntCase kIntCases[] = {
    {"  -0x1A", 0, -26, 7},
    {"017", 0, 15, 3},
    {"0x7fffffff", 0, INT32_MAX, 10},
    {"0XfF", 0, 255, 4},
    {"42", 0, 42, 2},
    {"08", 0, 0, 1},         // octal: 8 is no digit
    {"0", 0, 0, 1},
    {"0x", 0, 0, 2},         // End after the prefix although no digit followed
    {"0xg", 0, 0, 2},
    {"99999999999", 10, INT32_MAX, 11},  // the exact value counts, not a wrapped one
    {"4294967297", 10, INT32_MAX, 10},   // 2^32 + 1 would wrap to 1
    {"2147483647", 10, INT32_MAX, 10},
    {"2147483648", 10, INT32_MAX, 10},
    {"-2147483648", 10, INT32_MIN, 11},
    {"-2147483649", 10, INT32_MIN, 11},
    {"-99999999999999999999", 10, INT32_MIN, 21},
    {"12abc", 10, 12, 2},
    {"ff", 16, 255, 2},
    {"FFFFFFFFFFFFFFFFFFFF", 16, INT32_MAX, 20},
    {"-80000000", 16, INT32_MIN, 9},
    {"0x10", 16, 0, 1},      // a given base skips no prefix
    {"zZ", 36, 35 * 36 + 35, 2},
    {"1010102", 2, 42, 6},
    {"", 0, 0, 0},
    {"   ", 10, 0, 3},       // End at the terminator
    {" \t 5", 10, 5, 4},
    {"+5", 10, 5, 2},
    {"-+5", 10, -5, 3},
    {"+-5", 10, 0, 1},       // one "+" is skipped; "-" is then no digit
    {"-", 10, 0, 1},
    {"-0", 10, 0, 2},
    {"abc", 10, 0, 0},
    {"1 2", 10, 1, 1},
};

void PrintTo(const IntCase &c, std::ostream *os) { *os << '"' << c.text << "\" base " << c.base; }

class TextToIntTable : public ::testing::TestWithParam<IntCase> {};

TEST_P(TextToIntTable, Char8) {
  const IntCase &c = GetParam();
  VOID *end = nullptr;
  EXPECT_EQ(TextToInt(c.text, &end, c.base, 1), c.value);
  EXPECT_EQ((const char *)end - c.text, (ptrdiff_t)c.consumed);
}

TEST_P(TextToIntTable, Char16) {
  const IntCase &c = GetParam();
  std::u16string wide(c.text, c.text + strlen(c.text));
  VOID *end = nullptr;
  EXPECT_EQ(TextToInt(wide.c_str(), &end, c.base, 2), c.value);
  EXPECT_EQ((const char16_t *)end - wide.c_str(), (ptrdiff_t)c.consumed);
}

INSTANTIATE_TEST_SUITE_P(Texts, TextToIntTable, ::testing::ValuesIn(kIntCases));

TEST(TextToInt, EndMayBeNull) { EXPECT_EQ(TextToInt("123", nullptr, 10, 1), 123); }

// ---------------------------------------------------------------------------------------------
// Digits.

TEST(ValueToDigits, LeastSignificantFirstAndReturnsTheLastCharacter) {
  CHAR8 buffer[32];
  CHAR8 *last = ValueToDigits((UINT64)(INT64)-120, buffer, 10, FALSE);
  EXPECT_STREQ(buffer, "021-");
  EXPECT_EQ(last, buffer + 3);
  last = ValueToDigits(0, buffer, 16, TRUE);
  EXPECT_STREQ(buffer, "0");
  EXPECT_EQ(last, buffer);
}

struct DigitsCase {
  UINT64 value;
  INT32 base;
  BOOLEAN is64;
  const char16_t *text;
};

const DigitsCase kDigitsCases[] = {
    {0, 10, FALSE, u"0"},
    {(UINT64)(INT64)-1, 10, TRUE, u"-1"},
    {(UINT64)(INT64)-1, 16, FALSE, u"ffffffff"},           // low 32 bits
    {(UINT64)(INT64)-1, 16, TRUE, u"ffffffffffffffff"},
    {(UINT64)INT64_MIN, 10, TRUE, u"-9223372036854775808"},  // 20 digits and the sign
    {UINT64_MAX / 2, 10, TRUE, u"9223372036854775807"},
    {42, 2, FALSE, u"101010"},
    {35, 36, FALSE, u"z"},
    {0x1234, 16, FALSE, u"1234"},
};

class DigitsTable : public ::testing::TestWithParam<DigitsCase> {};

TEST_P(DigitsTable, ReadingOrder) {
  const DigitsCase &c = GetParam();
  CHAR16 buffer[24];
  EXPECT_EQ(ValueToText16(c.value, buffer, c.base, c.is64), buffer);
  EXPECT_EQ(Text16(buffer), std::u16string(c.text));
}

INSTANTIATE_TEST_SUITE_P(Values, DigitsTable, ::testing::ValuesIn(kDigitsCases));

TEST(StrToUpper, OnlyLowerCaseLettersChange) {
  CHAR16 text[] = u"az AZ 09 {`@[ \u00e9z";
  EXPECT_EQ(StrToUpper(text), text);
  EXPECT_EQ(Text16(text), u"AZ AZ 09 {`@[ \u00e9Z");
}

}  // namespace
