// Declared fields: the number patterns the schemas give, and the strict reading a declaration makes,
// each against a table of cases.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <regex>

#include "wsim/fields.h"

namespace {

using nlohmann::json;
using wsim::FieldOptions;
using wsim::Form;

// Decimal and HexText spell one value in the forms a number pattern must accept. HexText uses
// either "0x" or "0X" as the prefix, with digits of the matching case.
std::string Decimal(uint64_t v) { return std::to_string(v); }
std::string HexText(uint64_t v, bool upper) {
  char buf[32];
  std::snprintf(buf, sizeof buf, upper ? "0X%" PRIX64 : "0x%" PRIx64, v);
  return buf;
}

// For each range, the regex from NumberPattern must match a value in each of four spellings
// exactly when the value is in range. The spellings are decimal, lower-case hex, upper-case hex
// and decimal with two leading zeros.
TEST(Fields, NumberPatternTakesExactlyTheRange) {
  const std::pair<uint64_t, uint64_t> ranges[] = {
      {0, 255}, {1, 7}, {0x10, 0x1F0}, {100, 1000}, {0x7F, 0x80}, {0, 0xFFFF}, {0, UINT64_MAX}, {42, 42}, {9, 10}};
  for (const auto &[min, max] : ranges) {
    SCOPED_TRACE(std::to_string(min) + ".." + std::to_string(max));
    const std::regex pattern(wsim::NumberPattern(min, max));
    // The probes are both bounds, the midpoint, the bounds' neighbours and fixed values at
    // digit-count edges (9/10, 15/16, 255/256). The midpoint is taken as min + (max - min) / 2 so
    // that {0, UINT64_MAX} cannot overflow; for {42, 42}, min + 1 and max - 1 become out-of-range
    // probes.
    std::vector<uint64_t> probes = {min, max, min + (max - min) / 2, min + 1, max - 1, 0, 1, 9, 10, 15, 16, 255, 256};
    // The guards keep the unsigned arithmetic from wrapping: with min 0, min - 1 would be
    // UINT64_MAX, which lies inside the range {0, UINT64_MAX}.
    if (min > 0) probes.push_back(min - 1);
    if (max < UINT64_MAX) probes.push_back(max + 1);
    for (uint64_t v : probes) {
      const bool in = v >= min && v <= max;
      for (const std::string &text : {Decimal(v), HexText(v, false), HexText(v, true), "00" + Decimal(v)}) {
        EXPECT_EQ(std::regex_match(text, pattern), in) << text;
      }
    }
    // These strings must fail for every range: empty, a bare prefix, a sign, a fraction, leading
    // whitespace, a space after the prefix, a trailing letter and a leading letter.
    for (const char *never : {"", "0x", "-1", "1.0", " 1", "0x 1", "1a", "x1"}) {
      EXPECT_FALSE(std::regex_match(std::string(never), pattern)) << never;
    }
  }
}

enum class Colour { kRed, kGreen };

}  // namespace

// The names in the order listed here are the ones the schema's "enum" gives ("red", "green"), and
// the ones a refused value is told to choose from.
template <>
struct wsim::EnumNames<Colour> {
  static constexpr std::pair<std::string_view, Colour> kNames[] = {{"red", Colour::kRed}, {"green", Colour::kGreen}};
};

namespace {

// Inner's port defaults to 0x80 and may not exceed 0x3FF, so 1024 is refused at /inner/port.
struct Inner {
  static constexpr std::string_view kDoc = "an inner object";
  uint16_t port = 0x80;
  template <class V, class Self>
  static void Fields(V &v, Self &s) {
    v("port", s.port, {.doc = "a port", .max = 0x3FF});
  }
};

// Sample declares one field of each kind the reader handles. ReadFields, SchemaOf and ToJson are
// all driven from this one Fields list in the tests that follow.
struct Sample {
  static constexpr std::string_view kDoc = "a sample section";
  uint8_t request = 0;
  bool on = true;
  std::string label = "none";
  Colour colour = Colour::kRed;
  std::vector<uint8_t> bytes;
  uint64_t status = 0;
  std::optional<Inner> inner;
  std::vector<std::string> names;
  wsim::Keyed<uint8_t, uint8_t> registers;
  template <class V, class Self>
  static void Fields(V &v, Self &s) {
    // `request` is the only required field and may not exceed 200, so {} is refused naming
    // "request" and 201 is refused at /request.
    v("request", s.request, {.doc = "required", .max = 200, .required = true});
    v("on", s.on);
    // For a string, max_size bounds its length: "abc" is read, while the nine characters of
    // "123456789" are refused.
    v("label", s.label, {.max_size = 8});
    v("colour", s.colour);
    // The hex-bytes form accepts ':' and spaces between bytes, so "01:02 ff" reads as {1, 2,
    // 0xFF}. Five bytes exceed max_size 4, and the single digit "0" is refused.
    v("bytes", s.bytes, {.form = Form::kHexBytes, .max_size = 4});
    // The status form takes a status name and stores its numeric value. The default 0 is written
    // back as "EFI_SUCCESS", and an unknown name is refused at /status.
    v("status", s.status, {.form = Form::kStatus});
    v("inner", s.inner);
    // max_size bounds each string, giving the schema's items.maxLength 3, and max_items bounds how
    // many there are, giving maxItems 2.
    v("names", s.names, {.max_size = 3, .max_items = 2});
    // Here max bounds the keys: "0x80" is refused at /registers, while values may be a number or a
    // hex string, as in {"3": "0x22"}.
    v("registers", s.registers, {.max = 0x7F});
  }
  // Check sees the fields as already read, and its Fail message becomes the refusal; on false with
  // an inner object present is refused.
  static void Check(const wsim::MachineReader &object, Sample &s) {
    if (!s.on && s.inner) object.Fail("\"inner\" needs \"on\"");
  }
};

// The reader is given the name "sample.json", which every refusal message must carry.
Sample Read(const std::string &text) {
  const json j = json::parse(text);
  wsim::MachineReader r(j, "sample.json");
  Sample s;
  wsim::ReadFields(r, s);
  return s;
}

TEST(Fields, ReadsWhatItDeclares) {
  const Sample s = Read(R"({"request": "0x10", "on": false, "label": "abc", "colour": "green", "bytes": "01:02 ff",
                            "status": "EFI_NOT_FOUND", "names": ["a", "bc"], "registers": {"0x6F": 1, "3": "0x22"}})");
  EXPECT_EQ(s.request, 0x10);
  EXPECT_FALSE(s.on);
  EXPECT_EQ(s.label, "abc");
  EXPECT_EQ(s.colour, Colour::kGreen);
  EXPECT_EQ(s.bytes, (std::vector<uint8_t>{1, 2, 0xFF}));
  EXPECT_EQ(s.status, 0x800000000000000Eull);
  EXPECT_FALSE(s.inner.has_value());
  EXPECT_EQ(s.names, (std::vector<std::string>{"a", "bc"}));
  ASSERT_EQ(s.registers.entries.size(), 2u);
  // An absent optional stays empty, while "inner": {} builds an Inner whose port keeps its default
  // of 0x80.
  const Sample defaults = Read(R"({"request": 1, "inner": {}})");
  EXPECT_TRUE(defaults.on);
  EXPECT_EQ(defaults.label, "none");
  ASSERT_TRUE(defaults.inner.has_value());
  EXPECT_EQ(defaults.inner->port, 0x80);
}

// Every case must throw MachineFileError, whose message names the file and includes the offending
// key path or the expected names. A misspelt key such as "colur" brings up "colour", and a bad
// enum value lists "red, green".
TEST(Fields, RefusesWhatItDoesNotDeclareNamingTheKey) {
  const struct {
    const char *text, *message;
  } cases[] = {
      {R"({})", "request"},
      {R"({"request": 201})", "/request"},
      {R"({"request": 1, "colur": "red"})", "colour"},
      {R"({"request": 1, "colour": "blue"})", "red, green"},
      {R"({"request": 1, "label": "123456789"})", "/label"},
      {R"({"request": 1, "bytes": "01 02 03 04 05"})", "/bytes"},
      {R"({"request": 1, "bytes": "0"})", "/bytes"},
      {R"({"request": 1, "on": 1})", "/on"},
      {R"({"request": 1, "names": ["a", "b", "c"]})", "/names"},
      {R"({"request": 1, "names": ["abcd"]})", "/names/0"},
      {R"({"request": 1, "registers": {"0x80": 1}})", "/registers"},
      {R"({"request": 1, "inner": {"port": 1024}})", "/inner/port"},
      {R"({"request": 1, "inner": {"prot": 1}})", "port"},
      {R"({"request": 1, "on": false, "inner": {}})", "\"inner\" needs \"on\""},
      {R"({"request": 1, "status": "EFI_NO_SUCH"})", "/status"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    try {
      Read(c.text);
      ADD_FAILURE() << "accepted";
    } catch (const wsim::MachineFileError &e) {
      EXPECT_NE(std::string(e.what()).find("sample.json"), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

TEST(Fields, SchemaSaysWhatTheReaderTakes) {
  const json s = wsim::SchemaOf<Sample>(wsim::SchemaFor::kMachine);
  // additionalProperties false matches the reader refusing any key it does not declare.
  EXPECT_EQ(s["additionalProperties"], false);
  EXPECT_EQ(s["required"], json::array({"request"}));
  // A number's maximum sits under the first entry of "oneOf", not directly on the property.
  EXPECT_EQ(s["properties"]["request"]["oneOf"][0]["maximum"], 200);
  EXPECT_EQ(s["properties"]["on"]["default"], true);
  EXPECT_EQ(s["properties"]["label"]["maxLength"], 8);
  EXPECT_EQ(s["properties"]["colour"]["enum"], json::array({"red", "green"}));
  EXPECT_EQ(s["properties"]["names"]["maxItems"], 2);
  EXPECT_EQ(s["properties"]["names"]["items"]["maxLength"], 3);
  EXPECT_EQ(s["properties"]["inner"]["properties"]["port"]["oneOf"][0]["maximum"], 0x3FF);
  // A report writes every key, null or empty when there is nothing.
  const json written = wsim::ToJson(Sample{});
  // Every property the schema names must appear in ToJson's output of a default Sample, with an
  // empty optional written as null.
  for (const auto &[key, unused] : s["properties"].items()) EXPECT_TRUE(written.contains(key)) << key;
  EXPECT_TRUE(written["inner"].is_null());
  EXPECT_EQ(written["status"], "EFI_SUCCESS");
}

}  // namespace
