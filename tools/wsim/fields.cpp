// The shared pieces of declared fields: number patterns and the schemas' common definitions.
#include "wsim/fields.h"

#include <cstdio>

#include "sim/core/trace.h"

namespace wsim {

namespace {

// The digits of `value` in `base`, most significant first.
std::vector<unsigned> Digits(uint64_t value, unsigned base) {
  // The do-while gives zero one digit, {0}, rather than none. For example, 255 in base 16 gives
  // {15, 15}.
  std::vector<unsigned> out;
  do {
    out.insert(out.begin(), static_cast<unsigned>(value % base));
    value /= base;
  } while (value != 0);
  return out;
}

// A character class of the digits lo..hi; hexadecimal letters in both cases.
std::string Class(unsigned lo, unsigned hi) {
  // Values 10 to 15 become 'a' to 'f', or 'A' to 'F' when `upper` is set.
  auto digit = [](unsigned v, bool upper) {
    return static_cast<char>(v < 10 ? '0' + v : (upper ? 'A' : 'a') + (v - 10));
  };
  // A single decimal digit needs no brackets: Class(3, 3) is "3". Class(10, 10) still gives
  // "[aA]", and Class(0, 15) gives "[0-9a-fA-F]".
  if (lo == hi && lo < 10) return std::string(1, digit(lo, false));
  std::string out = "[";
  auto range = [&](unsigned a, unsigned b, bool upper) {
    out += digit(a, upper);
    // Two neighbouring digits are listed without a dash ("89"); three or more form a range
    // ("5-9").
    if (b > a) out += (b > a + 1 ? "-" : "") + std::string(1, digit(b, upper));
  };
  if (lo < 10) range(lo, std::min(hi, 9u), false);
  if (hi >= 10) {
    const unsigned a = std::max(lo, 10u);
    range(a, hi, false);
    range(a, hi, true);
  }
  return out + "]";
}

std::string Repeat(const std::string &cls, size_t n) {
  if (n == 0) return "";
  if (n == 1) return cls;
  return cls + "{" + std::to_string(n) + "}";
}

// The numbers between two digit strings of the same length, as alternatives.
std::string SameLength(const std::vector<unsigned> &a, const std::vector<unsigned> &b, size_t from, unsigned base) {
  // `a` and `b` must have the same length, and `b` must not be below `a`. Otherwise the digit
  // blocks below do not cover the range.
  const size_t n = a.size() - from;
  if (n == 0) return "";
  const std::string any = Class(0, base - 1);
  // A leading digit the two bounds share is written as is, and the recursion continues on the next
  // position.
  if (a[from] == b[from]) return Class(a[from], a[from]) + SameLength(a, b, from + 1, base);
  // A tail of zeros in `a` (or of top digits in `b`) means that bound's whole leading-digit block
  // can join the middle block, with no branch of its own.
  bool rest_zero = true, rest_max = true;
  for (size_t i = from + 1; i < a.size(); i++) {
    rest_zero = rest_zero && a[i] == 0;
    rest_max = rest_max && b[i] == base - 1;
  }
  std::vector<std::string> parts;
  unsigned first = a[from], last = b[from];
  if (!rest_zero) {
    std::vector<unsigned> top(a.size(), base - 1);
    for (size_t i = 0; i <= from; i++) top[i] = a[i];
    parts.push_back(Class(a[from], a[from]) + SameLength(a, top, from + 1, base));
    first++;
  }
  std::string upper;
  if (!rest_max) {
    std::vector<unsigned> bottom(b.size(), 0);
    for (size_t i = 0; i <= from; i++) bottom[i] = b[i];
    upper = Class(b[from], b[from]) + SameLength(bottom, b, from + 1, base);
    last--;
  }
  // For example, 123..456 yields "(1(2[3-9]|[3-9][0-9])|[23][0-9]{2}|4([0-4][0-9]|5[0-6]))".
  if (first <= last && !(first > b[from])) parts.push_back(Class(first, last) + Repeat(any, n - 1));
  if (!upper.empty()) parts.push_back(upper);
  if (parts.size() == 1) return parts[0];
  std::string out = "(";
  for (size_t i = 0; i < parts.size(); i++) out += (i ? "|" : "") + parts[i];
  return out + ")";
}

// The numbers min..max written without leading zeros in `base`, as one alternation.
std::string RangeRegex(uint64_t min, uint64_t max, unsigned base) {
  std::vector<std::string> parts;
  const size_t low_length = Digits(min, base).size(), high_length = Digits(max, base).size();
  // Numbers are grouped by digit count because a regular expression without leading zeros must
  // match each length separately.
  for (size_t length = low_length; length <= high_length; length++) {
    // The numbers of this many digits within the range.
    uint64_t smallest = 0, largest = max;
    // The smallest number with `length` digits is base^(length-1). The one-digit group starts at 0
    // instead, so that zero is included.
    if (length > 1) {
      smallest = 1;
      for (size_t i = 1; i < length; i++) smallest *= base;
    }
    if (length < high_length) {
      largest = smallest * base - 1;
      // With smallest set to 0, the product would wrap around below zero. The one-digit group
      // therefore ends at base-1.
      if (length == 1) largest = base - 1;
    }
    const uint64_t lo = std::max(min, smallest), hi = std::min(max, largest);
    if (lo > hi) continue;
    // For example, 5..300 in base 10 gives "[5-9]|[1-9][0-9]|([12][0-9]{2}|300)".
    parts.push_back(SameLength(Digits(lo, base), Digits(hi, base), 0, base));
  }
  std::string out;
  for (size_t i = 0; i < parts.size(); i++) out += (i ? "|" : "") + parts[i];
  return out;
}

}  // namespace

std::string NumberPattern(uint64_t min, uint64_t max) {
  // The range alternation is wrapped in parentheses so that ^ and $ anchor every alternative. The
  // "0*" prefixes admit leading zeros in both the hex and the decimal spelling.
  return "^(0[xX]0*(" + RangeRegex(min, max, 16) + ")|0*(" + RangeRegex(min, max, 10) + "))$";
}

json NumberSchema(uint64_t min, uint64_t max, SchemaFor mode) {
  json integer = {{"type", "integer"}, {"minimum", min}, {"maximum", max}};
  // A report writes numbers only as integers. A machine file may also give the same value as text
  // matching NumberPattern.
  if (mode == SchemaFor::kReport) return integer;
  return {{"oneOf", json::array({integer,
                                 {{"type", "string"},
                                  {"pattern", NumberPattern(min, max)},
                                  {"description", "the same number in C notation (\"0x1F\" or \"31\")"}}})}};
}

// The "status" definition accepts a name matching ^EFI_[A-Z_]+$, or either form of any 64-bit
// number; the two number forms are taken from NumberSchema's own "oneOf".
json MachineSchemaDefs() {
  return {
      {"hexBytes",
       {{"type", "string"},
        {"description",
         "Bytes in hexadecimal, two digits each; spaces, colons and commas may separate them (\"FF 02 00 00\")."},
        {"pattern", "^[ :,]*([0-9A-Fa-f][ :,]*[0-9A-Fa-f][ :,]*)*$"}}},
      {"guid",
       {{"type", "string"},
        {"description", "A GUID in registry format, 8-4-4-4-12 hexadecimal digits."},
        {"pattern", "^[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}$"}}},
      {"status",
       {{"description",
         "An EFI_STATUS: its name (\"EFI_SUCCESS\", \"EFI_DEVICE_ERROR\", UEFI 2.10 Appendix D) or its number "
         "(\"0x8000000000000007\")."},
        {"oneOf", json::array({{{"type", "string"}, {"pattern", "^EFI_[A-Z_]+$"}},
                               NumberSchema(0, UINT64_MAX, SchemaFor::kMachine)["oneOf"][0],
                               NumberSchema(0, UINT64_MAX, SchemaFor::kMachine)["oneOf"][1]})}}},
      {"devicePath",
       {{"type", "string"},
        {"description",
         "A device path in the UEFI text form (UEFI 2.10, 10.6), e.g. \"PciRoot(0x1)/Pci(0x2,0x0)/Pci(0x0,0x0)\"; "
         "converted to its binary form with libefivar. At most 4096 bytes in binary form."},
        {"maxLength", kMaxDevicePathBytes}}},
  };
}

// Report patterns allow uppercase hex only, matching what is written, whereas the machine
// definitions accept both cases.
json ReportSchemaDefs() {
  return {
      {"status",
       {{"type", "string"},
        {"description",
         "an EFI_STATUS by name (\"EFI_SUCCESS\", \"EFI_NOT_FOUND\"), or \"status 0x...\" for a value with no name"}}},
      {"hex_bytes",
       {{"type", "string"},
        {"pattern", "^([0-9A-F]{2}( [0-9A-F]{2})*)?$"},
        {"description", "bytes as two-digit hexadecimal numbers separated by spaces"}}},
      {"guid",
       {{"type", "string"},
        {"description", "a GUID in registry format"},
        {"pattern", "^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$"}}},
  };
}

namespace fields_detail {

std::string HexNumber(uint64_t value) { return sim::Hex(value); }

std::string GuidString(const EFI_GUID &guid) { return sim::GuidText(&guid); }

}  // namespace fields_detail

}  // namespace wsim
