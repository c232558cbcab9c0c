// Strict reading of a machine description: typed, bounded getters over a JSON cursor that knows
// its path, and the parsing of the text with its nesting and duplicate keys bounded.
#include "wsim/machine_reader.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <optional>

#include "wsim/boot.h"

// After the project's headers: libefivar defines the variable attributes again, as a system header.
extern "C" {
#include <efivar/efivar.h>  // with efivar-dp.h: the UEFI device-path text form
}

namespace wsim {

using nlohmann::json;

namespace {

// A JSON-pointer segment (RFC 6901, 3): "~" and "/" are escaped.
std::string Segment(std::string_view key) {
  // Each byte of the key is copied or escaped on its own, so "a/b~c" becomes "a~1b~0c". Replacing
  // "~" and "/" one character at a time cannot escape a "~" twice.
  std::string out;
  for (char c : key) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Bounds on a refusal's parts: the file's name, and what was wrong (quoted values included).
constexpr size_t kMaxMessageName = 256, kMaxMessageText = 400;

// A value as the refusal quotes it, cut short so that a hostile file cannot flood the message.
std::string Quote(const json &value) {
  // Compact text with no indent. Bytes that are not valid UTF-8 become U+FFFD instead of making
  // dump throw while a refusal is being built.
  std::string text = value.dump(-1, ' ', false, json::error_handler_t::replace);
  // A 100-byte dump keeps its first 57 bytes plus "...", which is 60 bytes in all.
  if (text.size() > 60) text = text.substr(0, 57) + "...";
  return text;
}

// Names the type in the words a refusal uses. Integers and fractions are told apart here because
// nlohmann's type_name calls both "number".
std::string TypeName(const json &value) {
  if (value.is_number_integer()) return "an integer";
  if (value.is_number_float()) return "a fraction";
  if (value.is_boolean()) return "true or false";
  if (value.is_null()) return "null";
  const std::string name = value.type_name();
  // type_name gives "object", "array", "string" and so on; this adds the article, as in "an array"
  // or "a string".
  return (name == "object" || name == "array" ? "an " : "a ") + name;
}

// Formats an inclusive range with an en dash between its ends. For example, Range(0, 255, true)
// gives "0x0–0xFF". The longest hex result is about 39 bytes, which fits the 64-byte buffer.
std::string Range(uint64_t min, uint64_t max, bool hex) {
  char buf[64];
  if (hex) {
    std::snprintf(buf, sizeof buf, "0x%llX\u20130x%llX", static_cast<unsigned long long>(min),
                  static_cast<unsigned long long>(max));
  } else {
    std::snprintf(buf, sizeof buf, "%llu\u2013%llu", static_cast<unsigned long long>(min),
                  static_cast<unsigned long long>(max));
  }
  return buf;
}

// "0x6F", "111": a number in C notation without sign, octal or suffix; nullopt when it is none
// or does not fit 64 bits (`overflow` then tells which).
std::optional<uint64_t> NumberText(std::string_view text, bool *overflow) {
  *overflow = false;
  unsigned base = 10;
  // A bare "0x" has size 2, so it stays base 10 and then fails on the 'x'. A leading "0" without
  // "x" is read as decimal, so "017" gives 17.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  // Nothing left after the prefix, or an empty string, is no number.
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (base == 16 && std::isxdigit(static_cast<unsigned char>(c))) {
      digit = static_cast<unsigned>(std::tolower(static_cast<unsigned char>(c)) - 'a' + 10);
    } else {
      return std::nullopt;
    }
    // This check runs before the multiply so the multiply cannot wrap. In base 10,
    // "18446744073709551615" passes its last step, while "18446744073709551616" trips the check on
    // its final digit and reports overflow.
    if (value > (UINT64_MAX - digit) / base) {
      *overflow = true;
      return std::nullopt;
    }
    value = value * base + digit;
  }
  return value;
}

}  // namespace

std::string Printable(std::string_view text, size_t max_bytes) {
  std::string out;
  size_t i = 0;
  // The output is bounded and the input is not. An escape adds 4 bytes at once, so the result can
  // pass max_bytes by up to 3 bytes before the ellipsis.
  for (; i < text.size() && out.size() < max_bytes; i++) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Both C0 control bytes and DEL are shown as "\xNN". Bytes 0x80 and above pass unchanged, so
    // UTF-8 text stays readable.
    if (c < 0x20 || c == 0x7F) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
      out += escaped;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  // True only when input was left unread, that is, when the text was cut.
  if (i < text.size()) {
    // Back to the start of a UTF-8 sequence, so that the cut leaves no half a character.
    while (!out.empty() && (static_cast<unsigned char>(out.back()) & 0xC0) == 0x80) out.pop_back();
    // After the trailing continuation bytes are dropped, their lead byte (0xC0 and above) is
    // dropped too. The last character therefore goes whole, even if it was complete.
    if (!out.empty() && static_cast<unsigned char>(out.back()) >= 0xC0) out.pop_back();
    out += "\u2026";
  }
  return out;
}

std::string PrintablePointer(std::string_view pointer) {
  constexpr size_t kKeyShown = 40;
  std::string out;
  size_t at = 0;
  while (at < pointer.size()) {
    // The search starts one past `at` because every segment begins with its own '/'. "/disks/0"
    // splits into "/disks" and "/0".
    const size_t slash = pointer.find('/', at + 1);
    const std::string_view segment = pointer.substr(at, slash == std::string_view::npos ? slash : slash - at);
    out += Printable(segment, kKeyShown + 1);  // the segment's '/' and its key
    // This advances by the original segment's length, not by the shortened text that was appended.
    at += segment.size();
  }
  // The root pointer "" is shown as "/".
  return out.empty() ? "/" : Printable(out, SIZE_MAX);
}

// Levenshtein distance kept in one row of |b|+1 counts. It costs |a|·|b| steps and |b| memory.
// "sise" against "size" gives 1.
size_t EditDistance(std::string_view a, std::string_view b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); j++) row[j] = j;
  for (size_t i = 1; i <= a.size(); i++) {
    // `diagonal` holds the previous row's value at j-1, which is the cost of a substitution or a
    // match.
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); j++) {
      const size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// The root's pointer and key stay empty. The file name is shared so that each child cursor can
// carry it cheaply.
MachineReader::MachineReader(const json &root, std::string file)
    : value_(&root), file_(std::make_shared<const std::string>(std::move(file))) {}

// A child extends the parent's pointer with the escaped key. Parent "/disks" with key "a/b" gives
// "/disks/a~1b", while key_ keeps the raw "a/b".
MachineReader::MachineReader(const MachineReader &parent, const json &value, std::string key)
    : value_(&value), pointer_(parent.pointer_ + "/" + Segment(key)), key_(std::move(key)), file_(parent.file_) {}

void MachineReader::Fail(const std::string &what) const {
  // Each part is bounded: the name at 256 bytes, each pointer key at 40 bytes, and the reason at
  // 400 bytes.
  throw MachineFileError(Printable(*file_, kMaxMessageName) + ": " + PrintablePointer(pointer_) + ": " +
                         Printable(what, kMaxMessageText));
}

// ---- Objects ----------------------------------------------------------------------------------------

void MachineReader::ExpectObject(std::initializer_list<std::string_view> known) {
  // Copies the list into a vector so that both overloads share one body.
  ExpectObject(std::vector<std::string_view>(known));
}

void MachineReader::ExpectObject(const std::vector<std::string_view> &known) {
  if (!value_->is_object()) Fail("expected an object, got " + TypeName(*value_));
  // Replaces the known list. Keys that Field or Optional take later are added to it by Take.
  known_.assign(known.begin(), known.end());
}

// Neither takes the key nor refuses a non-object, so it can be asked before ExpectObject.
bool MachineReader::Has(std::string_view key) const { return value_->is_object() && value_->contains(key); }

void MachineReader::Take(std::string_view key) {
  if (!value_->is_object()) Fail("expected an object, got " + TypeName(*value_));
  // Each key is recorded once, however often it is read, so the lists stay short for Done.
  if (std::find(taken_.begin(), taken_.end(), key) == taken_.end()) taken_.emplace_back(key);
  // Any key that is asked for counts as known, even one left out of ExpectObject, so Done's
  // suggestions include it.
  if (std::find(known_.begin(), known_.end(), key) == known_.end()) known_.emplace_back(key);
}

MachineReader MachineReader::Field(std::string_view key) {
  // Take runs first, so a non-object is refused before the lookup and a missing key still becomes
  // known.
  Take(key);
  auto it = value_->find(key);
  // The refusal names this object's pointer, because the missing key has no value to point at.
  if (it == value_->end()) Fail("\"" + std::string(key) + "\" is missing");
  return MachineReader(*this, *it, std::string(key));
}

std::optional<MachineReader> MachineReader::Optional(std::string_view key) {
  Take(key);
  auto it = value_->find(key);
  // An absent key gives nullopt, yet Take has still marked it read, so Done does not count it.
  if (it == value_->end()) return std::nullopt;
  return MachineReader(*this, *it, std::string(key));
}

void MachineReader::Done() const {
  // Arrays and scalar values have no keys to check.
  if (!value_->is_object()) return;
  // Only the first leftover key is reported, in the object's key order, because Fail throws.
  for (const auto &[key, value] : value_->items()) {
    if (std::find(taken_.begin(), taken_.end(), key) != taken_.end()) continue;
    // The refusal points at the leftover key itself, for example "/cmos/sise".
    const MachineReader child(*this, value, key);
    // The key was named by ExpectObject but never taken, so it is valid elsewhere but not with
    // these settings.
    if (std::find(known_.begin(), known_.end(), key) != known_.end()) child.Fail("does not apply here");
    std::string best;
    size_t best_distance = SIZE_MAX;
    for (const std::string &k : known_) {
      // A key far longer than a known one is no misspelling of it (and a long key costs no time).
      if (key.size() > 2 * k.size() + 2) continue;
      const size_t d = EditDistance(key, k);
      // The comparison is strict, so on a tie the known key that comes first in known_ wins.
      if (d < best_distance) best_distance = d, best = k;
    }
    // A suggestion only when the key is plausibly a misspelling of it.
    if (!best.empty() && best_distance <= std::max<size_t>(2, best.size() / 3)) {
      // The bound is max(2, length/3). "memroy" against "memory" has distance 2, so it earns a
      // suggestion. "foo" against "size" has distance 4 and gets the list instead.
      child.Fail("unknown key; did you mean \"" + best + "\"?");
    }
    std::string list;
    for (const std::string &k : known_) list += (list.empty() ? "" : ", ") + k;
    // With no known keys there is nothing to list.
    child.Fail(known_.empty() ? "unknown key" : "unknown key; known here: " + list);
  }
}

std::vector<MachineReader> MachineReader::Entries(size_t max_entries) const {
  if (!value_->is_object()) Fail("expected an object, got " + TypeName(*value_));
  // The count is refused before any child is made.
  if (value_->size() > max_entries) {
    Fail(std::to_string(value_->size()) + " entries, at most " + std::to_string(max_entries));
  }
  std::vector<MachineReader> out;
  // Each child's key is the object's own key, ready for KeyUnsigned.
  for (const auto &[key, value] : value_->items()) out.push_back(MachineReader(*this, value, key));
  return out;
}

// ---- Arrays -----------------------------------------------------------------------------------------

std::vector<MachineReader> MachineReader::Items(size_t max_items) const {
  if (!value_->is_array()) Fail("expected an array, got " + TypeName(*value_));
  if (value_->size() > max_items) Fail(std::to_string(value_->size()) + " items, at most " + std::to_string(max_items));
  std::vector<MachineReader> out;
  // An element's key is its decimal index, so the third item of "/disks" is "/disks/2".
  for (size_t i = 0; i < value_->size(); i++) out.push_back(MachineReader(*this, (*value_)[i], std::to_string(i)));
  return out;
}

// ---- Values -----------------------------------------------------------------------------------------

uint64_t MachineReader::Unsigned(uint64_t min, uint64_t max) const {
  // A value is accepted in one of three forms: an unsigned JSON integer, a non-negative signed
  // one, or a numeric string. Every other form is refused with a reason fitted to it.
  const json &v = *value_;
  // Parsed text gives non-negative integers as unsigned; JSON built in code may hold them signed.
  if (v.is_number_unsigned() || (v.is_number_integer() && v.get<int64_t>() >= 0)) {
    // A non-negative signed integer converts to uint64_t without change.
    const uint64_t n = v.is_number_unsigned() ? v.get<uint64_t>() : static_cast<uint64_t>(v.get<int64_t>());
    if (n < min || n > max) Fail(std::to_string(n) + " is out of range " + Range(min, max, false));
    return n;
  }
  // Only negative integers reach this point. They are quoted as written, for example "-1 is out of
  // range 0–255".
  if (v.is_number_integer()) Fail(Quote(v) + " is out of range " + Range(min, max, false));  // negative
  if (v.is_number_float()) {
    // JSON integers beyond 64 bits arrive as fractions.
    const double d = v.get<double>();
    // An integer with more digits than 64 bits holds, such as 20000000000000000000, is parsed as a
    // double near 2e19. It is reported as out of range, whereas 1.5 is reported as not an integer.
    if (d >= 1.8e19 || d <= -9.2e18) Fail(Quote(v) + " is out of range " + Range(min, max, false));
    Fail("expected an integer, got " + Quote(v));
  }
  if (v.is_string()) {
    const std::string text = v.get<std::string>();
    bool overflow = false;
    const std::optional<uint64_t> n = NumberText(text, &overflow);
    // A range for "0x" text is shown in hex, so "0x100" with max 0xFF gives "0x0–0xFF".
    const bool hex = text.size() > 1 && (text[1] == 'x' || text[1] == 'X');
    // Overflow and a parsed value outside [min, max] give the same refusal.
    if (overflow || (n && (*n < min || *n > max))) {
      // Only the first 40 bytes of the text are quoted.
      Fail("\"" + text.substr(0, 40) + "\" is out of range " + Range(min, max, hex));
    }
    // Text that is no number in C notation, such as "1.5", "-3" or "0x", lands here.
    if (!n) Fail("expected an integer (17 or \"0x11\"), got " + Quote(v));
    return *n;
  }
  // Booleans, null, arrays and objects end here.
  Fail("expected an integer, got " + TypeName(v));
}

uint64_t MachineReader::KeyUnsigned(uint64_t min, uint64_t max) const {
  bool overflow = false;
  // The key, not the value, is read. It comes from Entries (object keys) or Items (decimal
  // indexes).
  const std::optional<uint64_t> n = NumberText(key_, &overflow);
  const bool hex = key_.size() > 1 && (key_[1] == 'x' || key_[1] == 'X');
  if (!n && !overflow) Fail("the key is no number (17 or 0x11)");
  // The || stops evaluation at overflow, so *n is read only when a number was parsed.
  if (overflow || *n < min || *n > max) Fail("the key is out of range " + Range(min, max, hex));
  return *n;
}

bool MachineReader::Bool() const {
  // Only JSON true and false are accepted. A string "true" is refused.
  if (!value_->is_boolean()) Fail("expected true or false, got " + Quote(*value_));
  return value_->get<bool>();
}

std::string MachineReader::String(size_t max_length) const {
  if (!value_->is_string()) Fail("expected a string, got " + TypeName(*value_));
  // The string is referenced in place and copied only when it is returned.
  const std::string &s = value_->get_ref<const std::string &>();
  if (s.size() > max_length) {
    Fail("a string of " + std::to_string(s.size()) + " characters, at most " + std::to_string(max_length));
  }
  return s;
}

std::vector<uint8_t> MachineReader::Hex(size_t max_bytes) const {
  // Separators are skipped anywhere, even between the two digits of one byte. "1F:a0" and "1 Fa 0"
  // both give {0x1F, 0xA0}.
  const std::string text = String();
  std::vector<uint8_t> out;
  // A value of -1 means no high nibble is waiting.
  int high = -1;
  for (char c : text) {
    if (c == ' ' || c == ':' || c == ',') continue;
    if (!std::isxdigit(static_cast<unsigned char>(c))) {
      Fail("expected hexadecimal bytes (\"00 1F\"), found '" + std::string(1, c) + "'");
    }
    const int digit = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(c) - 'a' + 10;
    if (high < 0) {
      high = digit;
      continue;
    }
    // The check comes before the push, so exactly max_bytes bytes are allowed and the next
    // complete byte is refused.
    if (out.size() == max_bytes) Fail("more than " + std::to_string(max_bytes) + " bytes");
    out.push_back(static_cast<uint8_t>(high << 4 | digit));
    high = -1;
  }
  if (high >= 0) Fail("an odd number of hexadecimal digits");
  return out;
}

EFI_GUID MachineReader::Guid() const {
  // The 64-character bound keeps an over-long string short in the refusal; anything but 36
  // characters is refused below.
  const std::string text = String(64);
  unsigned d1, d2, d3, b[8];
  int used = 0;
  // The fixed length of 36 characters, every field at its maximum width and %n equal to 36
  // together force the full 8-4-4-4-12 layout with nothing trailing.
  if (text.size() != 36 ||
      std::sscanf(text.c_str(), "%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x%n", &d1, &d2, &d3, &b[0], &b[1], &b[2], &b[3],
                  &b[4], &b[5], &b[6], &b[7], &used) != 11 ||
      used != 36) {
    Fail("expected a GUID (8-4-4-4-12 hexadecimal digits), got \"" + text + "\"");
  }
  // sscanf's %x would also take a sign or a "0x" inside a field. This pass allows only hex digits
  // and dashes.
  for (char c : text) {
    if (c != '-' && !std::isxdigit(static_cast<unsigned char>(c))) Fail("\"" + text + "\" is no GUID");
  }
  // The first three fields are stored as numbers in EFI_GUID's own fields. Their width limits (%4x
  // gives at most 0xFFFF) make the narrowing exact. The last eight bytes go into Data4 in text
  // order.
  EFI_GUID g{d1, static_cast<UINT16>(d2), static_cast<UINT16>(d3), {}};
  for (int i = 0; i < 8; i++) g.Data4[i] = static_cast<UINT8>(b[i]);
  return g;
}

EFI_STATUS MachineReader::Status() const {
  if (value_->is_string()) {
    const std::string name = String(64);
    // Only strings that start with "EFI_" are looked up by name. Other strings, such as
    // "0x8000000000000007", fall through to Unsigned below.
    if (name.rfind("EFI_", 0) == 0) {
      if (name == StatusName(EFI_SUCCESS)) return EFI_SUCCESS;
      // The codes 1 to 63 are scanned as both errors and warnings, and each encoded value is
      // compared against StatusName's text.
      for (UINTN code = 1; code < 64; code++) {
        if (StatusName(ENCODE_ERROR(code)) == name) return ENCODE_ERROR(code);
        if (StatusName(ENCODE_WARNING(code)) == name) return ENCODE_WARNING(code);
      }
      // Warnings (UEFI 2.10, Appendix D), which the peer readings of outside services return.
      static const char *const kWarnings[] = {"EFI_WARN_UNKNOWN_GLYPH", "EFI_WARN_DELETE_FAILURE",
                                              "EFI_WARN_WRITE_FAILURE", "EFI_WARN_BUFFER_TOO_SMALL",
                                              "EFI_WARN_STALE_DATA",    "EFI_WARN_FILE_SYSTEM",
                                              "EFI_WARN_RESET_REQUIRED"};
      // A table entry's position plus one is its warning code, so "EFI_WARN_STALE_DATA" gives
      // ENCODE_WARNING(5).
      for (UINTN code = 1; code <= sizeof kWarnings / sizeof kWarnings[0]; code++) {
        if (name == kWarnings[code - 1]) return ENCODE_WARNING(code);
      }
      // The name starts with "EFI_" but matches nothing above.
      Fail("unknown status \"" + name + "\"");
    }
  }
  // Any integer that fits UINTN is accepted as a raw status.
  return static_cast<EFI_STATUS>(Unsigned(0, UINTN(-1)));
}

namespace {

// libefivar's complaints since the last efi_error_clear().
std::string EfivarComplaint() {
  std::string complaint;
  char *filename = nullptr, *function = nullptr, *message = nullptr;
  int line = 0, error = 0;
  // Messages are gathered until efi_error_get reports no more, and are joined with "; ".
  for (unsigned i = 0; efi_error_get(i, &filename, &function, &line, &message, &error) > 0; i++) {
    if (message) complaint += (complaint.empty() ? "" : "; ") + std::string(message);
  }
  // Clearing here means later calls report only their own complaints.
  efi_error_clear();
  return complaint;
}

// One node of the text form, "Name(arg,arg)", made into its binary form by libefivar's node
// builders (UEFI 2.10, 10.6.1.2 and 10.6.1.6 give the text of each node). Returns the node's size,
// or "" in `why` on success.
ssize_t MakeNode(std::string_view node, uint8_t *out, ssize_t size, std::string *why) {
  const size_t open = node.find('(');
  // find fails first on an empty node, so back() is never reached on empty text.
  if (open == std::string_view::npos || node.back() != ')') {
    *why = "expected Name(arguments)";
    return -1;
  }
  const std::string_view name = node.substr(0, open);
  std::vector<std::string_view> args;
  // The text inside the parentheses, split at commas. "Pci(0x1F,0x2)" gives name "Pci" and args
  // "0x1F" and "0x2"; "()" gives no arguments.
  std::string_view rest = node.substr(open + 1, node.size() - open - 2);
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    args.push_back(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  std::vector<uint64_t> n;
  for (std::string_view a : args) {
    bool overflow = false;
    const auto v = NumberText(a, &overflow);
    // An argument that is no number, or overflows, becomes UINT64_MAX, so every max check below
    // refuses it.
    n.push_back(v ? *v : UINT64_MAX);
  }
  // Checks the argument count and each argument's bound. On failure it sets `why` and gives false.
  auto numbers = [&](size_t count, uint64_t max) {
    if (args.size() != count) {
      *why = "takes " + std::to_string(count) + " arguments";
      return false;
    }
    for (size_t i = 0; i < count; i++) {
      if (n[i] > max) {
        *why = "argument \"" + std::string(args[i]) + "\" is no number up to " + std::to_string(max);
        return false;
      }
    }
    return true;
  };
  constexpr uint32_t kPciRootHid = 0x0A03, kPcieRootHid = 0x0A08;  // PNP0A03, PNP0A08
  if (name == "PciRoot" || name == "PcieRoot") {
    if (!numbers(1, UINT32_MAX)) return -1;
    // PciRoot(0x0) becomes an ACPI node with HID PNP0A03 and UID 0.
    return efidp_make_acpi_hid(out, size, EFIDP_EFI_PNP_ID(name == "PciRoot" ? kPciRootHid : kPcieRootHid),
                               static_cast<uint32_t>(n[0]));
  }
  if (name == "Acpi") {
    // The HID as "PNPxxxx" or as its 32-bit EISA number.
    if (args.size() == 2 && args[0].size() == 7 && args[0].substr(0, 3) == "PNP") {
      bool overflow = false;
      // The four characters after "PNP" are read as hex, so "PNP0A03" gives 0x0A03. That number is
      // then encoded as the EISA identifier, which replaces the unusable n[0].
      const auto id = NumberText("0x" + std::string(args[0].substr(3)), &overflow);
      if (!id) {
        *why = "\"" + std::string(args[0]) + "\" is no PNP identifier";
        return -1;
      }
      n[0] = EFIDP_EFI_PNP_ID(static_cast<uint32_t>(*id));
    }
    // The replaced n[0] fits 32 bits, so this checks only the count and the UID.
    if (!numbers(2, UINT32_MAX)) return -1;
    return efidp_make_acpi_hid(out, size, static_cast<uint32_t>(n[0]), static_cast<uint32_t>(n[1]));
  }
  if (name == "Pci") {
    if (!numbers(2, 0xFF)) return -1;
    return efidp_make_pci(out, size, static_cast<uint8_t>(n[0]), static_cast<uint8_t>(n[1]));
  }
  if (name == "Sata") {
    if (!numbers(3, 0xFFFF)) return -1;
    return efidp_make_sata(out, size, static_cast<uint16_t>(n[0]), static_cast<int16_t>(n[1]),
                           static_cast<uint16_t>(n[2]));
  }
  if (name == "NVMe") {
    // NVMe(NSID,EUI-64), the EUI-64 as eight hexadecimal bytes separated by '-'.
    if (args.size() != 2 || n[0] > UINT32_MAX || args[1].size() != 23) {
      *why = "expected NVMe(namespace, xx-xx-xx-xx-xx-xx-xx-xx)";
      return -1;
    }
    uint8_t eui[8];
    for (size_t i = 0; i < 8; i++) {
      bool overflow = false;
      const auto byte = NumberText("0x" + std::string(args[1].substr(i * 3, 2)), &overflow);
      // Each byte's two characters must be hex, and every byte but the last must be followed by a
      // '-'.
      if (!byte || (i < 7 && args[1][i * 3 + 2] != '-')) {
        *why = "\"" + std::string(args[1]) + "\" is no EUI-64";
        return -1;
      }
      eui[i] = static_cast<uint8_t>(*byte);
    }
    return efidp_make_nvme(out, size, static_cast<uint32_t>(n[0]), eui);
  }
  *why = "not a node this loader makes (PciRoot, PcieRoot, Acpi, Pci, Sata, NVMe)";
  return -1;
}

}  // namespace

std::vector<uint8_t> MachineReader::DevicePath() const {
  // The text bound equals the binary buffer.
  std::string text = String(kMaxDevicePathBytes);
  std::vector<uint8_t> out(kMaxDevicePathBytes);
  auto refuse = [&](const std::string &why) {
    Fail("\"" + text.substr(0, 60) + "\" is no device path in the UEFI text form (" + why + ")");
  };
  // Clears old complaints so that a refusal quotes only this parse.
  efi_error_clear();
  // libefivar's own parser where it has one; Debian's libefivar 37 has only a stub that sets errno to
  // -ENOSYS, and the path is then made node by node with libefivar's builders.
  errno = 0;
  ssize_t size = efidp_parse_device_path(text.data(), reinterpret_cast<efidp>(out.data()), out.size());
  // Any other failure of the real parser is final and gives no fallback.
  if (size < 0 && errno != ENOSYS && errno != -ENOSYS) refuse("libefivar: " + EfivarComplaint());
  if (size < 0) {
    efi_error_clear();
    size = 0;
    size_t node_start = 0, index = 1;
    // An empty string has no node. The loop below would otherwise refuse it with a less direct
    // reason.
    if (text.empty()) refuse("no node");
    // The `<=` lets the text after the last slash become the final node. A trailing slash
    // therefore gives an empty node, which MakeNode refuses.
    while (node_start <= text.size()) {
      // With no further slash the node runs to the end of the text. "PciRoot(0x0)/Pci(0x1F,0x2)"
      // gives nodes 1 and 2.
      const size_t slash = std::min(text.find('/', node_start), text.size());
      const std::string_view node = std::string_view(text).substr(node_start, slash - node_start);
      std::string why;
      // Each node is written after the previous ones, into the space still free in the buffer.
      const ssize_t made = MakeNode(node, out.data() + size, static_cast<ssize_t>(out.size()) - size, &why);
      if (made < 0) {
        // An empty reason means MakeNode's own checks passed and the libefivar builder failed.
        if (why.empty()) why = "libefivar: " + EfivarComplaint();
        refuse("node " + std::to_string(index) + " \"" + std::string(node.substr(0, 40)) + "\": " + why);
      }
      size += made;
      // After the last node, node_start becomes text.size()+1, which ends the loop.
      node_start = slash + 1;
      index++;
    }
    // The end-of-path node finishes the binary form. It needs room after the nodes.
    const ssize_t end = efidp_make_end_entire(out.data() + size, static_cast<ssize_t>(out.size()) - size);
    if (end < 0) refuse("more than " + std::to_string(kMaxDevicePathBytes) + " bytes");
    size += end;
  }
  // Both routes, the parser and the node builders, are checked by libefivar before the bytes are
  // returned.
  if (!efidp_is_valid(reinterpret_cast<const_efidp>(out.data()), size)) refuse("libefivar: " + EfivarComplaint());
  efi_error_clear();
  // The buffer is trimmed from its 4096 bytes to the path's size.
  out.resize(static_cast<size_t>(size));
  return out;
}

uint64_t MachineReader::Unsigned(std::string_view key, uint64_t min, uint64_t max, uint64_t fallback) {
  // Optional takes the key even when it is absent, so Done accepts the object either way. A
  // present value of the wrong type is still refused.
  const auto v = Optional(key);
  return v ? v->Unsigned(min, max) : fallback;
}

bool MachineReader::Bool(std::string_view key, bool fallback) {
  const auto v = Optional(key);
  return v ? v->Bool() : fallback;
}

std::string MachineReader::String(std::string_view key, const std::string &fallback, size_t max_length) {
  const auto v = Optional(key);
  return v ? v->String(max_length) : fallback;
}

// ---- The text ---------------------------------------------------------------------------------------

namespace {

// Where the parser is, so that a refusal during parsing names the object: one frame per open
// object or array, with the key or index of the element being read.
struct ParseFrame {
  // Whether this frame is an array. An array counts elements; an object tracks keys.
  bool array = false;
  size_t index = 0;
  std::string key;
  // The keys seen so far are searched in order for duplicates, one frame per open object.
  std::vector<std::string> keys;  // the keys seen so far (objects)
};

std::string PointerOf(const std::vector<ParseFrame> &frames, size_t depth) {
  std::string out;
  // Only the first depth-1 frames are used. Callers pass frames.size()+1 so that every open frame,
  // including its current key or index, is named.
  for (size_t i = 0; i + 1 < depth && i < frames.size(); i++) {
    out += "/" + (frames[i].array ? std::to_string(frames[i].index) : Segment(frames[i].key));
  }
  return PrintablePointer(out);
}

}  // namespace

json ParseMachineJson(std::string_view text, std::string_view name) {
  const std::string file = Printable(name, kMaxMessageName);
  // The size is checked before any parsing or allocation.
  if (text.size() > kMaxMachineFileBytes) {
    throw MachineFileError(file + ": " + std::to_string(text.size()) + " bytes, at most " +
                           std::to_string(kMaxMachineFileBytes));
  }
  std::vector<ParseFrame> frames;
  // Counts one finished element in the enclosing array, so its index names the next element.
  auto element_done = [&] {
    if (!frames.empty() && frames.back().array) frames.back().index++;
  };
  json::parser_callback_t callback = [&](int depth, json::parse_event_t event, json &parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
      case json::parse_event_t::array_start:
        // A MachineFileError thrown here is neither nlohmann exception below, so it passes out of
        // ParseMachineJson unchanged.
        if (static_cast<unsigned>(depth) >= kMaxMachineNesting) {
          throw MachineFileError(file + ": " + PointerOf(frames, frames.size() + 1) + ": nested more than " +
                                 std::to_string(kMaxMachineNesting) + " deep");
        }
        // The new frame begins with index 0 and no keys.
        frames.push_back({event == json::parse_event_t::array_start, 0, {}, {}});
        break;
      case json::parse_event_t::key: {
        ParseFrame &f = frames.back();
        // For a key event, `parsed` holds the key as a string.
        f.key = parsed.get<std::string>();
        if (std::find(f.keys.begin(), f.keys.end(), f.key) != f.keys.end()) {
          // The pointer ends at the repeated key, such as "/cmos/0x6F".
          throw MachineFileError(file + ": " + PointerOf(frames, frames.size() + 1) + ": the key appears twice");
        }
        f.keys.push_back(f.key);
        break;
      }
      case json::parse_event_t::object_end:
      case json::parse_event_t::array_end:
        // Popping first, then counting, makes a closed array or object count as one element of its
        // parent.
        frames.pop_back();
        element_done();
        break;
      case json::parse_event_t::value:
        element_done();
        break;
    }
    // Returning true keeps every value in the result.
    return true;
  };
  try {
    // ignore_comments is false, so a "//" is a parse error. The handler below recognises it.
    return json::parse(text.begin(), text.end(), callback, /*allow_exceptions=*/true, /*ignore_comments=*/false);
  } catch (const json::parse_error &e) {
    // The position as line and column, and the parser's reason without its internal prefix.
    size_t line = 1, column = 1;
    for (size_t i = 0; i + 1 < e.byte && i < text.size(); i++) {
      if (text[i] == '\n') {
        line++;
        column = 1;
      } else {
        column++;
      }
    }
    std::string reason = e.what();
    const size_t at = reason.find("column ");
    // The position part runs to the ": " after "column ", or after the "]" of the exception's id
    // when no column is given.
    const size_t colon = reason.find(": ", at == std::string::npos ? reason.find(']') : at);
    reason = colon == std::string::npos ? "malformed JSON" : reason.substr(colon + 2);
    // e.byte-1 is the zero-based offset of the byte where parsing stopped. The substr is cut short
    // at the end of the text.
    if (e.byte >= 1 && e.byte <= text.size() && text.substr(e.byte - 1, 2) == "//") {
      reason = "comments are not JSON (// at this place)";
    }
    throw MachineFileError(file + ": line " + std::to_string(line) + ", column " + std::to_string(column) + ": " +
                           Printable(reason, kMaxMessageText));
  } catch (const json::out_of_range &e) {
    // A number beyond what a double holds (1E400): the parser's reason without its internal prefix.
    const std::string reason = e.what();
    // This drops nlohmann's "[json.exception...] " prefix when it is present.
    const size_t bracket = reason.find("] ");
    throw MachineFileError(file + ": " +
                           Printable(bracket == std::string::npos ? reason : reason.substr(bracket + 2), kMaxMessageText));
  }
}

}  // namespace wsim
