// Fields declared once. A machine-file section or a report record lists its fields in one place, a
// static member template `Fields(v, self)` that calls `v(key, member, {options})` for each; from that
// one list come
//   - the strict reading of the section from a machine or scenario file (ReadFields, through
//     MachineReader: unknown keys, types, ranges and sizes refused with the key's JSON pointer),
//   - the record's JSON (ToJson), and
//   - the JSON Schema of either (SchemaOf), with each field's description, range and default,
// so that the reader, the writer and the schema cannot disagree. A type takes part when it has
//   static constexpr std::string_view kDoc = "...";          // what the object is
//   template <class V, class Self> static void Fields(V &v, Self &self) { v("key", self.key, {...}); }
// and, for sections, optionally `static void Check(const MachineReader &object, T &value)` for what
// spans fields (called after the fields are read; it refuses through `object`).
//
// Field types: bool, unsigned integers (a range from the type or the options), int, std::string,
// EFI_GUID (registry format), enumerations with EnumNames, described types, std::optional,
// std::vector and Keyed (objects whose keys are numbers), and types with a CustomField
// specialisation for forms of their own. FieldOptions::form writes a number as "0x.." text or an
// EFI_STATUS by name, and bytes as hexadecimal text or a device path.
#pragma once

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "efi/types.h"
#include "wsim/machine_reader.h"

namespace wsim {

using nlohmann::json;

std::string StatusName(uint64_t status);
std::string HexBytes(const uint8_t *data, size_t size);
std::string HexBytes(const std::vector<uint8_t> &data);

// ---- Field options and value forms ---------------------------------------------------------------

// How a value is written when its JSON form is not its C++ form.
enum class Form {
  kPlain,
  kHexNumber,   // a number as "0x1F" text (reports)
  kStatus,      // a uint64_t EFI_STATUS by name ("EFI_SUCCESS"); read by name or number
  kHexBytes,    // a std::vector<uint8_t> as hexadecimal text ("01 02 FF")
  kDevicePath,  // a std::vector<uint8_t> device path, read in the UEFI text form (UEFI 2.10, 10.6)
};

struct FieldOptions {
  std::string_view doc;
  Form form = Form::kPlain;
  std::optional<uint64_t> min, max;  // numbers: the range, when narrower than the type's
  size_t max_size = 0;   // strings and bytes (each item's, in a list): at most this many (0: the general bound)
  size_t max_items = 0;  // lists and keyed objects: at most this many entries (0: the general bound)
  bool required = false;  // a machine file must give the key
};

using Bytes = std::vector<uint8_t>;

// The names of an enumeration's values, as the files and the report spell them:
//   template <> struct EnumNames<IdleKey> {
//     static constexpr std::pair<std::string_view, IdleKey> kNames[] = {{"enter", IdleKey::kEnter}, ...};
//   };
template <class E>
struct EnumNames;

// A form of its own (a value that may be a string or a list, say): specialise with
//   static void Read(const MachineReader &r, T &value, const FieldOptions &);
//   static json Write(const T &value);
//   static json Schema(const FieldOptions &);
template <class T>
struct CustomField;

// An object whose keys are numbers ("cmos": {"0x6F": 1}): its entries in key order.
template <class K, class V>
struct Keyed {
  std::vector<std::pair<K, V>> entries;
};

template <class T>
concept Described = requires(T &t) {
  { T::kDoc } -> std::convertible_to<std::string_view>;
};

// A report field worked out from the record's other members when it is written, declared in
// Fields as v("status", Derived{[&] { return ...; }}, {...}). Reports only.
template <class F>
struct Derived {
  F fn;
};
template <class F>
Derived(F) -> Derived<F>;
template <class T>
struct IsDerived : std::false_type {};
template <class F>
struct IsDerived<Derived<F>> : std::true_type {};

// A described type with a kSchemaName is one shared definition in its schema's "$defs".
template <class T>
concept SharedDefinition = Described<T> && requires { T::kSchemaName; };

// Where SchemaOf collects shared definitions while it runs (SchemaDocument sets it).
inline json *schema_definitions = nullptr;

template <class T>
concept Named = requires { EnumNames<T>::kNames; };

template <class T>
concept Custom = requires { &CustomField<T>::Read; };

template <class T>
concept UnsignedNumber = std::unsigned_integral<T> && !std::same_as<T, bool>;

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsKeyed : std::false_type {};
template <class K, class V>
struct IsKeyed<Keyed<K, V>> : std::true_type {};

enum class SchemaFor { kMachine, kReport };

// A number's text forms as a pattern: decimal or "0x" hexadecimal, leading zeros allowed, exactly
// the values min..max.
std::string NumberPattern(uint64_t min, uint64_t max);
// The schema of a number in a machine file (an integer or its text) or a report (an integer).
json NumberSchema(uint64_t min, uint64_t max, SchemaFor mode);
// The shared definitions machine-file schemas refer to ("#/$defs/hexBytes", ...), and a report's.
json MachineSchemaDefs();
json ReportSchemaDefs();

// What a list's items are held to: the list's options but its count and description.
inline FieldOptions ItemOptions(const FieldOptions &o) {
  return FieldOptions{.form = o.form, .min = o.min, .max = o.max, .max_size = o.max_size};
}

// ---- Reading -------------------------------------------------------------------------------------

template <class T>
void ReadValue(const MachineReader &r, T &value, const FieldOptions &o);
template <Described T>
void ReadFields(MachineReader &r, T &value);

namespace fields_detail {

struct KeyCollector {
  std::vector<std::string_view> keys;
  template <class T>
  void operator()(std::string_view key, const T &, const FieldOptions & = {}) {
    keys.push_back(key);
  }
};

struct Reader {
  MachineReader &object;
  template <class T>
  void operator()(std::string_view key, T &value, const FieldOptions &o = {}) {
    static_assert(!IsDerived<T>::value, "derived fields are for reports");
    if (auto field = object.Optional(key)) {
      ReadValue(*field, value, o);
    } else if (o.required) {
      object.Field(key);  // refuses: the key is missing
    }
  }
};

template <class T>
std::vector<std::string_view> KeysOf() {
  KeyCollector c;
  T probe{};
  T::Fields(c, probe);
  return c.keys;
}

}  // namespace fields_detail

// The declared fields of an object whose other keys the caller reads (the top of a file): no
// ExpectObject or Done here.
template <Described T>
void ReadSomeFields(MachineReader &r, T &value) {
  fields_detail::Reader reader{r};
  T::Fields(reader, value);
  if constexpr (requires { T::Check(r, value); }) T::Check(r, value);
}

template <Described T>
void ReadFields(MachineReader &r, T &value) {
  r.ExpectObject(fields_detail::KeysOf<T>());
  ReadSomeFields(r, value);
  r.Done();
}

template <Described T>
std::vector<std::string_view> KeysOf() {
  return fields_detail::KeysOf<T>();
}

template <class T>
void ReadValue(const MachineReader &r, T &value, const FieldOptions &o) {
  if constexpr (std::same_as<T, bool>) {
    value = r.Bool();
  } else if constexpr (std::same_as<T, uint64_t>) {
    value = o.form == Form::kStatus ? r.Status() : r.Unsigned(o.min.value_or(0), o.max.value_or(UINT64_MAX));
  } else if constexpr (UnsignedNumber<T>) {
    value = static_cast<T>(r.Unsigned(o.min.value_or(0), o.max.value_or(std::numeric_limits<T>::max())));
  } else if constexpr (std::same_as<T, std::string>) {
    value = o.max_size ? r.String(o.max_size) : r.String();
  } else if constexpr (std::same_as<T, EFI_GUID>) {
    value = r.Guid();
  } else if constexpr (std::same_as<T, Bytes>) {
    if (o.form == Form::kDevicePath) {
      value = r.DevicePath();
    } else if (o.form == Form::kHexBytes) {
      value = r.Hex(o.max_size ? o.max_size : kMaxMachineFileBytes);
    } else {
      value.clear();
      for (const MachineReader &item : r.Items(o.max_size ? o.max_size : kMaxMachineItems)) {
        value.push_back(static_cast<uint8_t>(item.Unsigned(0, 0xFF)));
      }
    }
  } else if constexpr (Named<T>) {
    const std::string text = r.String();  // a long one is refused by name, quoted bounded
    for (const auto &[name, v] : EnumNames<T>::kNames) {
      if (name == text) {
        value = v;
        return;
      }
    }
    std::string list;
    for (const auto &[name, v] : EnumNames<T>::kNames) list += (list.empty() ? "" : ", ") + std::string(name);
    r.Fail("\"" + text + "\" is not one of " + list);
  } else if constexpr (Custom<T>) {
    CustomField<T>::Read(r, value, o);
  } else if constexpr (Described<T>) {
    MachineReader object = r;
    ReadFields(object, value);
  } else if constexpr (IsOptional<T>::value) {
    typename T::value_type inner{};
    ReadValue(r, inner, o);
    value = std::move(inner);
  } else if constexpr (IsVector<T>::value) {
    value.clear();
    for (const MachineReader &item : r.Items(o.max_items ? o.max_items : kMaxMachineItems)) {
      typename T::value_type inner{};
      ReadValue(item, inner, ItemOptions(o));
      value.push_back(std::move(inner));
    }
  } else if constexpr (IsKeyed<T>::value) {
    using K = decltype(value.entries[0].first);
    using V = decltype(value.entries[0].second);
    value.entries.clear();
    for (const MachineReader &entry : r.Entries(o.max_items ? o.max_items : kMaxMachineItems)) {
      const K key = static_cast<K>(entry.KeyUnsigned(o.min.value_or(0), o.max.value_or(std::numeric_limits<K>::max())));
      V inner{};
      ReadValue(entry, inner, FieldOptions{});
      value.entries.emplace_back(key, std::move(inner));
    }
  } else {
    static_assert(sizeof(T) == 0, "no reading for this field type");
  }
}

// ---- Writing -------------------------------------------------------------------------------------

template <class T>
json WriteValue(const T &value, const FieldOptions &o = {});

namespace fields_detail {

struct Writer {
  json &out;
  template <class T>
  void operator()(std::string_view key, const T &value, const FieldOptions &o = {}) {
    if constexpr (IsDerived<T>::value) {
      out[std::string(key)] = WriteValue(value.fn(), o);
    } else {
      out[std::string(key)] = WriteValue(value, o);
    }
  }
};

std::string HexNumber(uint64_t value);
std::string GuidString(const EFI_GUID &guid);

}  // namespace fields_detail

// Every key of the record, whatever it holds: a default record is the empty part of a report.
template <Described T>
json ToJson(const T &value) {
  json out = json::object();
  fields_detail::Writer writer{out};
  T::Fields(writer, value);
  return out;
}

template <class T>
json WriteValue(const T &value, const FieldOptions &o) {
  if constexpr (std::same_as<T, bool> || std::same_as<T, std::string> || std::same_as<T, int>) {
    return value;
  } else if constexpr (UnsignedNumber<T>) {
    if (o.form == Form::kHexNumber) return fields_detail::HexNumber(value);
    if (o.form == Form::kStatus) return StatusName(value);
    return value;
  } else if constexpr (std::same_as<T, EFI_GUID>) {
    return fields_detail::GuidString(value);
  } else if constexpr (std::same_as<T, Bytes>) {
    // max_size: a report shows at most this many (the record keeps them all).
    const size_t shown = o.max_size ? std::min(o.max_size, value.size()) : value.size();
    if (o.form == Form::kHexBytes || o.form == Form::kDevicePath) return HexBytes(value.data(), shown);
    return json(value);
  } else if constexpr (Named<T>) {
    for (const auto &[name, v] : EnumNames<T>::kNames) {
      if (v == value) return std::string(name);
    }
    return nullptr;
  } else if constexpr (Custom<T>) {
    return CustomField<T>::Write(value);
  } else if constexpr (Described<T>) {
    return ToJson(value);
  } else if constexpr (IsOptional<T>::value) {
    return value ? WriteValue(*value, o) : json(nullptr);
  } else if constexpr (IsVector<T>::value) {
    json out = json::array();
    for (const auto &item : value) out.push_back(WriteValue(item, ItemOptions(o)));
    return out;
  } else if constexpr (IsKeyed<T>::value) {
    json out = json::object();
    for (const auto &[key, item] : value.entries) out[fields_detail::HexNumber(key)] = WriteValue(item);
    return out;
  } else {
    static_assert(sizeof(T) == 0, "no JSON form for this field type");
  }
}

// ---- Schemas -------------------------------------------------------------------------------------

template <class T>
json SchemaOfValue(const FieldOptions &o, SchemaFor mode);

namespace fields_detail {

struct SchemaWriter {
  SchemaFor mode;
  json properties = json::object();
  std::vector<std::string> required;
  template <class T>
  void operator()(std::string_view key, const T &value, const FieldOptions &o = {}) {
    if constexpr (IsDerived<T>::value) {
      Add<std::remove_cvref_t<decltype(value.fn())>>(key, nullptr, o);
    } else {
      Add<T>(key, &value, o);
    }
  }
  template <class T>
  void Add(std::string_view key, const T *value, const FieldOptions &o) {
    json s = SchemaOfValue<T>(o, mode);
    if (!o.doc.empty()) {
      // A shared definition keeps its own description; the field's goes beside the reference.
      s["description"] = std::string(o.doc);
    }
    // Defaults are said for values and lists; an object's are said by its own fields.
    const bool scalar =
        std::same_as<T, bool> || UnsignedNumber<T> || std::same_as<T, std::string> || Named<T> || IsVector<T>::value;
    if (mode == SchemaFor::kMachine && !o.required && scalar && value) s["default"] = WriteValue(*value, o);
    if (mode == SchemaFor::kReport || o.required) required.emplace_back(key);
    properties[std::string(key)] = std::move(s);
  }
};

}  // namespace fields_detail

template <Described T>
json SchemaOf(SchemaFor mode) {
  fields_detail::SchemaWriter w{mode};
  const T probe{};
  T::Fields(w, probe);
  json s = {{"type", "object"},
            {"description", std::string(T::kDoc)},
            {"additionalProperties", false},
            {"properties", std::move(w.properties)}};
  if (!w.required.empty()) s["required"] = w.required;
  return s;
}

template <class T>
json SchemaOfValue(const FieldOptions &o, SchemaFor mode) {
  if constexpr (std::same_as<T, bool>) {
    return {{"type", "boolean"}};
  } else if constexpr (std::same_as<T, int>) {
    return {{"type", "integer"}};
  } else if constexpr (UnsignedNumber<T>) {
    if (o.form == Form::kStatus) return {{"$ref", "#/$defs/status"}};
    if (o.form == Form::kHexNumber && mode == SchemaFor::kReport) {
      return {{"type", "string"}, {"pattern", "^0x[0-9A-F]+$"}};
    }
    return NumberSchema(o.min.value_or(0), o.max.value_or(std::numeric_limits<T>::max()), mode);
  } else if constexpr (std::same_as<T, std::string>) {
    json s = {{"type", "string"}};
    if (o.max_size && mode == SchemaFor::kMachine) s["maxLength"] = o.max_size;
    return s;
  } else if constexpr (std::same_as<T, EFI_GUID>) {
    return {{"$ref", "#/$defs/guid"}};
  } else if constexpr (std::same_as<T, Bytes>) {
    if (o.form == Form::kDevicePath) return {{"$ref", "#/$defs/devicePath"}};
    if (o.form == Form::kHexBytes) {
      return {{"$ref", mode == SchemaFor::kMachine ? "#/$defs/hexBytes" : "#/$defs/hex_bytes"}};
    }
    json s = {{"type", "array"}, {"items", NumberSchema(0, 0xFF, mode)}};
    if (mode == SchemaFor::kMachine) s["maxItems"] = o.max_size ? o.max_size : kMaxMachineItems;
    return s;
  } else if constexpr (Named<T>) {
    json names = json::array();
    for (const auto &[name, v] : EnumNames<T>::kNames) names.push_back(std::string(name));
    return {{"enum", names}};
  } else if constexpr (Custom<T>) {
    return CustomField<T>::Schema(o);
  } else if constexpr (SharedDefinition<T>) {
    const std::string name(T::kSchemaName);
    if (schema_definitions != nullptr && !schema_definitions->contains(name)) {
      (*schema_definitions)[name] = nullptr;  // taken: a record may hold its own kind
      (*schema_definitions)[name] = SchemaOf<T>(mode);
    }
    return {{"$ref", "#/$defs/" + name}};
  } else if constexpr (Described<T>) {
    return SchemaOf<T>(mode);
  } else if constexpr (IsOptional<T>::value) {
    json inner = SchemaOfValue<typename T::value_type>(o, mode);
    if (mode == SchemaFor::kMachine) return inner;
    return {{"anyOf", json::array({{{"type", "null"}}, std::move(inner)})}};
  } else if constexpr (IsVector<T>::value) {
    json s = {{"type", "array"}, {"items", SchemaOfValue<typename T::value_type>(ItemOptions(o), mode)}};
    if (mode == SchemaFor::kMachine) s["maxItems"] = o.max_items ? o.max_items : kMaxMachineItems;
    return s;
  } else if constexpr (IsKeyed<T>::value) {
    using K = typename std::remove_cvref_t<decltype(std::declval<T>().entries[0].first)>;
    using V = typename std::remove_cvref_t<decltype(std::declval<T>().entries[0].second)>;
    return {{"type", "object"},
            {"propertyNames", {{"pattern", NumberPattern(o.min.value_or(0), o.max.value_or(std::numeric_limits<K>::max()))}}},
            {"additionalProperties", SchemaOfValue<V>(FieldOptions{}, mode)},
            {"maxProperties", o.max_items ? o.max_items : kMaxMachineItems}};
  } else {
    static_assert(sizeof(T) == 0, "no schema for this field type");
  }
}

}  // namespace wsim
