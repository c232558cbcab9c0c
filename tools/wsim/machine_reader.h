// Strict reading of a machine description: a cursor over one JSON value that knows its JSON-pointer
// path (RFC 6901), so that every refusal names the file, the key and what was expected.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "efi/types.h"

namespace wsim {

// The bounds a machine file is held to before anything is allocated for it.
constexpr size_t kMaxMachineFileBytes = 4u << 20;  // the description itself
constexpr unsigned kMaxMachineNesting = 32;        // objects and arrays inside each other
constexpr size_t kMaxMachineItems = 4096;          // entries of any one array or keyed object
constexpr size_t kMaxVariableBytes = 64u << 10;    // one UEFI variable's data ("size", "data")
constexpr size_t kMaxSimFileBytes = 16u << 20;     // one file on a simulated boot device
constexpr size_t kMaxDevicePathBytes = 4096;       // one device path in its binary form

// A refused machine description: "<file>: <JSON pointer>: <what was wrong>".
class MachineFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A cursor over one value of a description. Objects are read key by key; Done() then refuses
// every key nobody read, naming the nearest known key. The cursor refers to the JSON it was made
// from, which must outlive it.
class MachineReader {
 public:
  MachineReader(const nlohmann::json &root, std::string file);

  const std::string &File() const { return *file_; }
  // The JSON pointer of this value ("" for the whole description).
  const std::string &Pointer() const { return pointer_; }
  // The key or index this value has in its parent ("" for the whole description).
  const std::string &Key() const { return key_; }
  const nlohmann::json &Json() const { return *value_; }
  bool IsNull() const { return value_->is_null(); }
  bool IsString() const { return value_->is_string(); }
  bool IsObject() const { return value_->is_object(); }
  bool IsArray() const { return value_->is_array(); }

  // Refuses the description at this value.
  [[noreturn]] void Fail(const std::string &what) const;

  // ---- Objects: each key is taken once; Done() refuses the keys left over ----
  // Refuses a value that is not an object; the keys a reader will ask for, so that the refusal of
  // an unknown key can suggest one of them.
  void ExpectObject(std::initializer_list<std::string_view> known);
  void ExpectObject(const std::vector<std::string_view> &known);
  bool Has(std::string_view key) const;
  MachineReader Field(std::string_view key);                    // refused when missing
  std::optional<MachineReader> Optional(std::string_view key);  // null when missing
  // A key of an object already read, for a check or refusal that names it (this reader unchanged).
  MachineReader At(std::string_view key) const {
    MachineReader copy = *this;
    return copy.Field(key);
  }
  void Done() const;
  // An object whose keys are data (registers, offsets, file names): every entry, in key order.
  std::vector<MachineReader> Entries(size_t max_entries = kMaxMachineItems) const;

  // ---- Arrays ----
  std::vector<MachineReader> Items(size_t max_items = kMaxMachineItems) const;

  // ---- Values ----
  // A JSON integer or a string in C notation ("0x6F", "17"), within [min, max].
  uint64_t Unsigned(uint64_t min, uint64_t max) const;
  // The key of this value read as such a number (the "0x6F" of "cmos": {"0x6F": 0}).
  uint64_t KeyUnsigned(uint64_t min, uint64_t max) const;
  bool Bool() const;
  std::string String(size_t max_length = kMaxMachineFileBytes) const;
  // One of the names given; refused with the list of names otherwise.
  template <typename T>
  T Enum(std::initializer_list<std::pair<std::string_view, T>> names) const {
    const std::string text = String();
    for (const auto &[name, value] : names) {
      if (name == text) return value;
    }
    std::string list;
    for (const auto &[name, value] : names) list += (list.empty() ? "" : ", ") + std::string(name);
    Fail("\"" + text + "\" is not one of " + list);
  }
  // Hexadecimal bytes ("00 01 ff", "0001ff"; spaces, colons and commas separate).
  std::vector<uint8_t> Hex(size_t max_bytes) const;
  // "8-4-4-4-12" registry format.
  EFI_GUID Guid() const;
  // A status by name ("EFI_SUCCESS", "EFI_DEVICE_ERROR") or by number.
  EFI_STATUS Status() const;
  // A device path in the UEFI text form (UEFI 2.10, 10.6), in its binary form as libefivar makes it.
  std::vector<uint8_t> DevicePath() const;

  // ---- Optional fields with their defaults ----
  uint64_t Unsigned(std::string_view key, uint64_t min, uint64_t max, uint64_t fallback);
  bool Bool(std::string_view key, bool fallback);
  std::string String(std::string_view key, const std::string &fallback, size_t max_length = kMaxMachineFileBytes);

 private:
  MachineReader(const MachineReader &parent, const nlohmann::json &value, std::string key);
  void Take(std::string_view key);

  const nlohmann::json *value_;
  std::string pointer_, key_;
  std::shared_ptr<const std::string> file_;
  std::vector<std::string> known_, taken_;
};

// Text from a description as a message may quote it: control characters escaped ("\x1B", "\x00"),
// cut after about `max_bytes` with an ellipsis (never inside a UTF-8 sequence), so that a hostile
// file can neither flood the terminal, drive it, nor hide the rest of the message behind a NUL.
std::string Printable(std::string_view text, size_t max_bytes);
// A JSON pointer as a message shows it: each key cut at 40 bytes, the whole made printable.
std::string PrintablePointer(std::string_view pointer);

// The edit distance between two keys (insertions, deletions, substitutions).
size_t EditDistance(std::string_view a, std::string_view b);

// Parses a description's text: plain JSON, at most kMaxMachineFileBytes and kMaxMachineNesting
// deep, no key twice in one object. Throws MachineFileError naming the line and column.
nlohmann::json ParseMachineJson(std::string_view text, std::string_view name);

}  // namespace wsim
