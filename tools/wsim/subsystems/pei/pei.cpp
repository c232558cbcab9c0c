// The PEI platform: the boot mode and the PEI modules the foundation dispatches, the UEFI variables
// and CMOS bank the machine holds before the first boot, and how the read-only variable PPI
// (sim/foundation/pei, PeiVariableService) behaves where its contract leaves a choice. Machine
// file: "boot_mode", "pei_modules", "variables", "cmos", "variable_ppi". Stages: the dispatch of
// the PEI modules, and once PEI is over, what they ran from.
#include <stdexcept>

#include "hw/cmos.h"
#include "sim/devices/cmos.h"
#include "sim/foundation/pei/ia32/ia32_pei.h"
#include "sim/foundation/pei/pei_foundation.h"
#include "wsim/subsystem.h"
#include "wsim/subsystems/module_list.h"

#ifndef WSIM_PEI_STACK_BUDGET
// The stack bound, in bytes, that the images record reports and compares each IA-32 image's
// deepest stack against; a build can set its own value.
#define WSIM_PEI_STACK_BUDGET 3072
#endif

namespace wsim {

namespace {

// The limit applies to the JSON string; each accepted ASCII byte becomes one UTF-16 unit, so the
// stored name is no longer.
constexpr size_t kMaxVariableName = 128;
constexpr uint32_t kVariableAttributeMask = 0x7F;  // UEFI 2.10, 8.2: EFI_VARIABLE_NON_VOLATILE .. APPEND_WRITE

// ---- The machine file ------------------------------------------------------------------------------

// EFI_BOOT_MODE (PI 1.7, Vol. 1, 4.3): a JSON integer, no text form.
struct BootMode {
  // Read refuses anything above 0xFF, so the cast into this byte loses nothing.
  uint8_t value = 0;
};

// A variable's name: printable ASCII, not empty.
struct VariableName {
  std::u16string text;
};

// "set": offset to byte, read once the variable's size is known (PeiVariable::Check).
struct ByteSettings {
  std::vector<std::pair<size_t, uint8_t>> entries;
};

}  // namespace

template <>
struct CustomField<BootMode> {
  static void Read(const MachineReader &r, BootMode &value, const FieldOptions &) {
    // Only a JSON number reaches Unsigned, which keeps the boot mode to the number form with no
    // text form.
    if (!r.Json().is_number()) r.Fail("expected an integer");
    value.value = static_cast<uint8_t>(r.Unsigned(0, 0xFF));
  }
  static json Write(const BootMode &value) { return value.value; }
  static json Schema(const FieldOptions &) { return {{"type", "integer"}, {"minimum", 0}, {"maximum", 0xFF}}; }
};

template <>
struct CustomField<VariableName> {
  static void Read(const MachineReader &r, VariableName &value, const FieldOptions &) {
    const std::string s = r.String(kMaxVariableName);
    for (unsigned char c : s) {
      // The range 0x20–0x7E also refuses every byte of a multi-byte UTF-8 sequence, so non-ASCII
      // names fail here.
      if (c < 0x20 || c >= 0x7F) r.Fail("names are printable ASCII");
    }
    if (s.empty()) r.Fail("a variable needs a name");
    // Widening byte by byte is a faithful ASCII to UTF-16 conversion because of the check above;
    // Write narrows the units back the same way.
    value.text.assign(s.begin(), s.end());
  }
  static json Write(const VariableName &value) { return std::string(value.text.begin(), value.text.end()); }
  static json Schema(const FieldOptions &) {
    return {{"type", "string"}, {"minLength", 1}, {"maxLength", kMaxVariableName}};
  }
};

template <>
struct CustomField<ByteSettings> {
  // An object of entries; their offsets and values are read by the variable's Check.
  static void Read(const MachineReader &r, ByteSettings &, const FieldOptions &) { r.Entries(); }
  // Keys come out as decimal strings, e.g. entry (16, 0xAB) writes as "16": 171, which the
  // schema's key pattern accepts.
  static json Write(const ByteSettings &value) {
    json out = json::object();
    for (const auto &[offset, byte] : value.entries) out[std::to_string(offset)] = byte;
    return out;
  }
  static json Schema(const FieldOptions &) {
    json byte = NumberSchema(0, 0xFF, SchemaFor::kMachine);
    byte["description"] = "The byte's value.";
    // Keys follow the C notation that the "set" doc names, decimal or 0x-prefixed hex; each value
    // is a byte.
    return {{"type", "object"},
            {"propertyNames", {{"pattern", "^(0[xX][0-9A-Fa-f]+|[0-9]+)$"}}},
            {"additionalProperties", std::move(byte)}};
  }
};

template <>
struct EnumNames<sim::VariablePpiReadings::ErrorBuffer> {
  using E = sim::VariablePpiReadings::ErrorBuffer;
  // Maps the "error_buffer" strings in the machine file to the PPI's ErrorBuffer values.
  static constexpr std::pair<std::string_view, E> kNames[] = {
      {"left", E::kLeft}, {"zeroed", E::kZeroed}, {"partial", E::kPartial}};
};

namespace {

// One entry of "variables". Fields declares the keys; Check then combines data or device_path,
// size and set into bytes, and Apply hands those bytes to the variable store.
struct PeiVariable {
  static constexpr std::string_view kDoc = "One UEFI variable in the store before the first boot.";
  VariableName name;
  EFI_GUID guid{};
  // Default 7 means non-volatile, boot-service and runtime access, as the attributes doc says.
  uint32_t attributes = 7;
  std::optional<Bytes> data, device_path;
  std::optional<uint32_t> size;
  ByteSettings set;
  Bytes bytes;  // what the store holds: data or device path, sized, with the bytes set
  template <class V, class Self>
  static void Fields(V &v, Self &s) {
    v("name", s.name, {.doc = "The variable's name (printable ASCII).", .required = true});
    v("guid", s.guid, {.doc = "The vendor GUID.", .required = true});
    v("attributes", s.attributes,
      {.doc = "EFI_VARIABLE_* attribute bits (UEFI 2.10, 8.2); 7 is non-volatile, boot-service and runtime access. "
              "Range 0\u2013127.",
       .max = kVariableAttributeMask});
    v("data", s.data,
      {.doc = "The variable's bytes, at most 65536.", .form = Form::kHexBytes, .max_size = kMaxVariableBytes});
    v("device_path", s.device_path,
      {.doc = "The variable's bytes as a device path (instead of \"data\").", .form = Form::kDevicePath});
    v("size", s.size,
      {.doc = "The variable's size in bytes: \"data\" is cut or padded with zeros to it. Range 0\u201365536.",
       .max = kMaxVariableBytes});
    v("set", s.set,
      {.doc = "Bytes to set after \"data\" and \"size\": offset (a number in C notation, below the size) to byte "
              "value 0\u2013255."});
  }
  // The steps run in a fixed order: choose the source bytes, resize them, then apply set, so each
  // set offset is bounded by the final size. Example: data 01 02, size 4 and set {"0x3": 9} give
  // 01 02 00 09.
  static void Check(const MachineReader &object, PeiVariable &v) {
    MachineReader fields = object;
    if (v.data && v.device_path) fields.Field("device_path").Fail("a variable holds \"data\" or a \"device_path\", not both");
    // With neither key the variable starts empty, and "size" alone can still give it zero-filled
    // bytes.
    v.bytes = v.data ? *v.data : v.device_path ? *v.device_path : Bytes{};
    // resize cuts longer data or pads it with zeros; size 0 leaves no bytes, and any "set" entry
    // then fails.
    if (v.size) v.bytes.resize(*v.size, 0);
    if (const auto set = fields.Optional("set")) {
      for (const MachineReader &byte : set->Entries()) {
        // This check comes first because size() - 1 on an empty vector would wrap to the largest
        // size_t.
        if (v.bytes.empty()) byte.Fail("the variable holds no bytes to set");
        // Offsets run from 0 to the last byte: with 4 bytes, "3" sets the last byte and "4" is
        // refused.
        const size_t offset = byte.KeyUnsigned(0, v.bytes.size() - 1);
        v.bytes[offset] = static_cast<uint8_t>(byte.Unsigned(0, 0xFF));
        // Records the stored byte so that ByteSettings' Write has the entries to emit.
        v.set.entries.emplace_back(offset, v.bytes[offset]);
      }
    }
  }
};

// The variables, bounded together as the store is (sim::VariableStore::kCapacity).
struct VariableList {
  std::vector<PeiVariable> items;
};

}  // namespace

template <>
struct CustomField<VariableList> {
  // Reads the items in order and keeps a running total of their footprints in the store, failing
  // at the first variable that would take the total past kCapacity.
  static void Read(const MachineReader &r, VariableList &value, const FieldOptions &) {
    value.items.clear();
    size_t used = 0;  // the store's share taken so far
    for (MachineReader item : r.Items()) {
      PeiVariable v;
      ReadFields(item, v);
      // Footprint counts the name and v.bytes, so zero padding from "size" also takes space in the
      // store.
      const size_t footprint = sim::VariableStore::Footprint(v.name.text, v.bytes.size());
      // The test compares against capacity minus used instead of adding, so it cannot overflow,
      // and used stays at most kCapacity. Example: with a capacity of 100, used 90 and footprint
      // 20 fail, and the message reports 110.
      if (footprint > sim::VariableStore::kCapacity - used) {
        item.Fail("the variables so far need " + std::to_string(used + footprint) +
                  " bytes (names and data), the store holds " + std::to_string(sim::VariableStore::kCapacity));
      }
      used += footprint;
      value.items.push_back(std::move(v));
    }
  }
  // The variables are not written back: any list writes as an empty array.
  static json Write(const VariableList &) { return json::array(); }
  static json Schema(const FieldOptions &) {
    json item = SchemaOf<PeiVariable>(SchemaFor::kMachine);
    // "not required both" refuses an item that has both data and device_path, the same rule Check
    // enforces.
    item["not"] = {{"required", {"data", "device_path"}}};
    return {{"type", "array"}, {"items", std::move(item)}, {"maxItems", kMaxMachineItems}};
  }
};

namespace {

struct VariablePpiSection {
  static constexpr std::string_view kDoc =
      "How the platform's read-only variable PPI (GetVariable, read by every PEI module) behaves where its contract "
      "leaves a choice. Each default is the plainest reading.";
  using ErrorBuffer = sim::VariablePpiReadings::ErrorBuffer;
  bool success_reports_size = true, too_small_reports_size = true;
  ErrorBuffer error_buffer = ErrorBuffer::kLeft;
  // Held as a plain 64-bit number for the status form; Check refuses error codes and Readings
  // casts it to EFI_STATUS.
  uint64_t success_status = EFI_SUCCESS;
  template <class V, class Self>
  static void Fields(V &v, Self &s) {
    v("success_reports_size", s.success_reports_size,
      {.doc = "Peer reading: a successful read sets *DataSize to the variable's size (true), or leaves the size asked "
              "(false: a variable shorter than asked cannot be told from one of the size asked, and reads as its "
              "bytes followed by the caller's)."});
    v("too_small_reports_size", s.too_small_reports_size,
      {.doc = "Peer reading: EFI_BUFFER_TOO_SMALL sets *DataSize to the size needed (true), or leaves the size asked "
              "(false)."});
    v("error_buffer", s.error_buffer,
      {.doc = "Peer reading: the caller's buffer after a failed read: left as it was, set to 0, or (for a variable "
              "larger than the buffer) holding as many of its first bytes as fit."});
    v("success_status", s.success_status,
      {.doc = "Peer reading: what a successful read returns: EFI_SUCCESS or a warning, given by number (4 is "
              "EFI_WARN_BUFFER_TOO_SMALL); an error is refused.",
       .form = Form::kStatus});
  }
  static void Check(const MachineReader &object, VariablePpiSection &s) {
    // EFI_ERROR tests the status's high bit, so warnings such as 4 pass and any error code fails.
    if (EFI_ERROR(static_cast<EFI_STATUS>(s.success_status))) {
      MachineReader fields = object;
      fields.Field("success_status").Fail("a successful read returns EFI_SUCCESS or a warning, not an error");
    }
  }
  // Copies the four choices into the form PeiVariableService takes; Apply passes the result to the
  // service.
  sim::VariablePpiReadings Readings() const {
    sim::VariablePpiReadings r;
    r.success_reports_size = success_reports_size;
    r.too_small_reports_size = too_small_reports_size;
    r.error_buffer = error_buffer;
    r.success_status = static_cast<EFI_STATUS>(success_status);
    return r;
  }
};

// The top-level keys of the PEI platform, as read.
struct PeiSettings {
  BootMode boot_mode;
  std::optional<ModuleList> modules;  // none: every subsystem's default modules
  VariableList variables;
  // Maps CMOS register to value; the "cmos" section caps keys at kCmosBankSize - 1.
  Keyed<uint8_t, uint8_t> cmos;
};

// A top-level key whose value is one field of PeiSettings (not an object of fields).
template <class T>
Section ValueSection(std::string_view key, T PeiSettings::*member, FieldOptions options,
                     std::function<json()> fallback = {}) {
  // Each reader writes its member of the PeiSettings part that d.parts.Make returns, so the four
  // value sections fill one shared PeiSettings. The schema lambda runs the field's schema on a
  // default PeiSettings and lifts out that single property.
  return {key,
          [member, options](MachineReader &r, MachineDescription &d) {
            ReadValue(r, d.parts.Make<PeiSettings>().*member, options);
          },
          [key, member, options, fallback] {
            fields_detail::SchemaWriter w{SchemaFor::kMachine};
            const PeiSettings probe{};
            w(key, probe.*member, options);
            json s = w.properties[std::string(key)];
            // Only sections given a fallback get a "default"; "variables" has none.
            if (fallback) s["default"] = fallback();
            return s;
          }};
}

std::vector<Section> PeiSections() {
  return {
      ValueSection("boot_mode", &PeiSettings::boot_mode,
                   {.doc = "EFI_BOOT_MODE at PEI entry (PI 1.7, Vol. 1, 4.3); a JSON integer, 0\u2013255."},
                   [] { return json(0); }),
      ValueSection("pei_modules", &PeiSettings::modules, {.doc = "The PEI modules to dispatch, in order."},
                   [] { return json(DefaultPeiModules()); }),
      ValueSection("variables", &PeiSettings::variables,
                   {.doc = "The UEFI variables in the store before the first boot (non-volatile ones persist across "
                           "boots)."}),
      ValueSection("cmos", &PeiSettings::cmos,
                   {.doc = "CMOS bank bytes before the first boot: register (0\u2013127, in C notation, \"0x6F\") to "
                           "value 0\u2013255.",
                    .max = hw::kCmosBankSize - 1},
                   [] { return json::object(); }),
      SectionOf<VariablePpiSection>("variable_ppi"),
  };
}

// Applies the description before boot: it sets the variables in file order, stores the CMOS bytes
// in the bank, then adds the variable PPI service with the chosen readings.
void Apply(const MachineDescription &d, sim::Machine &machine) {
  const PeiSettings &s = d.parts.Get<PeiSettings>();
  // Set receives the bytes Check built (resized, with set bytes applied), not the raw data.
  for (const PeiVariable &v : s.variables.items) machine.variables.Set(v.name.text, v.guid, v.attributes, v.bytes);
  for (const auto &[index, value] : s.cmos.entries) machine.cmos().Store(index, value);
  machine.Add<sim::PeiVariableService>(d.parts.Get<VariablePpiSection>().Readings());
}

// ---- PEI dispatch --------------------------------------------------------------------------------
// The simulated PEI foundation loads each PEI deliverable's image and runs its entry point; the
// record keeps, per module, why it did not load or what its entry returned, and what the entry read
// and changed (variables, registers, PPIs looked up and installed, HOBs, TPM commands), watched as
// one call of the foundation.

struct DispatchedModule {
  static constexpr std::string_view kDoc = "a PEI module the foundation dispatched";
  static constexpr std::string_view kSchemaName = "pei_module";
  std::string name;
  std::optional<std::string> error;  // why the image did not load
  std::optional<CallRecord> entry;   // the entry point's call, with its effects
  // There is a status only when the entry returned; a load failure or a machine reset leaves it
  // null.
  std::optional<uint64_t> Status() const {
    return entry && entry->call.returned ? std::optional<uint64_t>(entry->call.status) : std::nullopt;
  }
  std::vector<std::string> Ppis() const {
    std::vector<std::string> out;
    if (entry) {
      // A PPI without a name is listed by its GUID.
      for (const PpiRecord &p : entry->effects.ppis) out.push_back(p.name.empty() ? p.guid : p.name);
    }
    return out;
  }
  template <class V, class Self>
  static void Fields(V &v, Self &s) {
    v("module", s.name, {.doc = "the module's name"});
    // loaded, status and ppis are derived from the stored fields when written; nothing stores them
    // separately.
    v("loaded", Derived{[&s] { return !s.error.has_value(); }}, {.doc = "its image loaded"});
    v("load_error", s.error, {.doc = "why the image did not load; null when it loaded"});
    v("status", Derived{[&s] { return s.Status(); }},
      {.doc = "what its entry point returned; null when it did not load or reset the machine", .form = Form::kStatus});
    v("ppis", Derived{[&s] { return s.Ppis(); }},
      {.doc = "the PPIs its entry installed, by name (or GUID when unnamed)"});
    v("entry", s.entry, {.doc = "its entry point, watched as one call; null when it did not load"});
  }
};

struct PeiDispatchRecord {
  static constexpr std::string_view kDoc = "the PEI foundation's dispatch of the PEI modules";
  std::optional<uint32_t> boot_mode;
  std::vector<DispatchedModule> modules;
  template <class V, class Self>
  static void Fields(V &v, Self &s) {
    v("boot_mode", s.boot_mode, {.doc = "the boot mode the foundation reports (PI 1.7 Vol 1, 4.3)"});
    v("modules", s.modules, {.doc = "the modules in dispatch order"});
  }
};

// Builds the PEI foundation for this boot in ctx.pei, then loads and runs each listed module in
// order and appends one DispatchedModule per module, whether it loaded or not.
void RunDispatch(BootContext &ctx, PeiDispatchRecord &r) {
  const PeiSettings &settings = ctx.description->parts.Get<PeiSettings>();
  const EFI_BOOT_MODE boot_mode = settings.boot_mode.value;
  r.boot_mode = boot_mode;
  // With "--images firmware" the modules run from their IA-32 images under the emulator, which
  // holds the HOB list in guest memory; it stays (as a stand-in) until the foundation is gone.
  std::shared_ptr<sim::Ia32Pei> ia32;
  // If Create fails, the whole boot ends with its message. On success the emulator's arena goes to
  // PeiBoot, and Attach runs only after ctx.pei exists because it takes the foundation.
  if (ctx.firmware_images) {
    std::string error;
    ia32 = sim::Ia32Pei::Create(ctx.machine, &error);
    if (!ia32) throw std::runtime_error("--images firmware: " + error);
    ctx.stand_ins.push_back(ia32);
    ctx.pei = std::make_unique<sim::PeiBoot>(ctx.machine, boot_mode, sim::PeiFaults{}, ia32->Arena());
    ia32->Attach(*ctx.pei);
  } else {
    ctx.pei = std::make_unique<sim::PeiBoot>(ctx.machine, boot_mode);
  }
  std::vector<CallRecord> entries;
  // The recorder appends one CallRecord to entries for each After, so entries.back() is always the
  // call just watched.
  CallRecorder recorder(ctx, entries);
  // Default modules run only when "pei_modules" is absent; an empty list dispatches nothing.
  const std::vector<std::string> names = settings.modules ? settings.modules->names : DefaultPeiModules();
  for (const auto &name : names) {
    DispatchedModule m;
    m.name = name;
    std::string error;
    EFI_PEIM_ENTRY_POINT entry = nullptr;
    if (ia32) {
      // A load failure records its message and moves on to the next module, with no entry call
      // recorded.
      if (!ia32->Load(name, &error)) {
        m.error = error;
        r.modules.push_back(std::move(m));
        continue;
      }
    } else {
      auto image = sim::LoadImage(name, &error);
      if (!image) {
        m.error = error;
        r.modules.push_back(std::move(m));
        continue;
      }
      entry = reinterpret_cast<EFI_PEIM_ENTRY_POINT>(image->entry());
      // Stored by name in ctx.images, where RunImages and PeiModuleLoaded look it up; a repeated
      // name replaces the earlier entry.
      ctx.images[name] = std::move(image);
    }
    // The call starts as not returned; returned and status are set only once the entry comes back.
    sim::ModuleCall call{"PEI foundation", name + " entry point", "FileHandle, PeiServices", false, EFI_SUCCESS, {}};
    recorder.Before(call);
    try {
      call.status = ia32 ? ia32->RunEntry(name) : ctx.pei->RunEntry(entry);
      call.returned = true;
    } catch (const sim::MachineReset &reset) {
      call.reset = reset.value;
      recorder.After(call);
      m.entry = entries.back();
      r.modules.push_back(std::move(m));
      throw;
    }
    recorder.After(call);
    m.entry = entries.back();
    r.modules.push_back(std::move(m));
  }
}

// Prints one line per module: the load error, or the entry's outcome, then the PPI lookups, reads,
// TPM commands, installed PPIs and HOBs indented beneath it.
void PrintDispatch(const PeiDispatchRecord &r, std::ostream &os) {
  // RunDispatch always sets boot_mode; value_or(0) covers a record without one.
  os << "boot mode " << r.boot_mode.value_or(0) << "\n";
  for (const DispatchedModule &m : r.modules) {
    os << "  " << m.name << ": ";
    if (m.error) {
      os << Paint(Tone::kError, "not loaded (" + *m.error + ")") << "\n";
      continue;
    }
    // A loaded module with no entry record prints an empty outcome.
    if (!m.entry) {
      os << "\n";
      continue;
    }
    const std::string outcome = "entry " + Outcome(*m.entry);
    // Only an exact EFI_SUCCESS prints in the good tone; warnings, errors and resets print as
    // errors.
    os << (m.Status() == std::optional<uint64_t>(EFI_SUCCESS) ? Paint(Tone::kGood, outcome) : Paint(Tone::kError, outcome))
       << "\n";
    const Effects &e = m.entry->effects;
    for (const PpiLookup &p : e.ppis_located) {
      os << "    looked up PPI " << (p.name.empty() ? p.guid : p.name) << ": " << (p.found ? "found" : "not found") << "\n";
    }
    PrintReads(e, os, "    ");
    PrintTpmCommands(e, os, "    ", false);
    for (const std::string &p : m.Ppis()) os << "    installed PPI " << p << "\n";
    for (const HobRecord &h : e.hobs) os << "    created HOB " << (h.name.empty() ? h.guid : h.name) << "\n";
  }
}

// ---- PEI images ----------------------------------------------------------------------------------
// What the PEI modules ran from, once PEI is over: their host images, or their IA-32 images under
// the emulator with each image's load address and the deepest guest stack any call into it used
// (measured from the stack pointer at the call), beside the static bound tools/stack_depth.py
// holds every entry point and PPI member to.

enum class ImageKind { kHost, kIa32 };

}  // namespace

template <>
struct EnumNames<ImageKind> {
  static constexpr std::pair<std::string_view, ImageKind> kNames[] = {{"host", ImageKind::kHost},
                                                                      {"ia32", ImageKind::kIa32}};
};

namespace {

struct PeiImage {
  static constexpr std::string_view kDoc = "one PEI module's image";
  std::string module;
  std::optional<uint32_t> load_address, stack_high_water;
  template <class V, class Self>
  static void Fields(V &v, Self &s) {
    v("module", s.module, {.doc = "the module's name"});
    v("load_address", s.load_address, {.doc = "where the IA-32 image was loaded"});
    v("stack_high_water", s.stack_high_water,
      {.doc = "the deepest stack any call into the image used, in bytes below the stack pointer at the call; null "
              "when never called or for host images"});
  }
};

struct PeiImagesRecord {
  static constexpr std::string_view kDoc =
      "what the PEI modules ran from, and with IA-32 images the deepest guest stack of any call into each";
  ImageKind kind = ImageKind::kHost;
  std::vector<PeiImage> images;
  std::optional<uint64_t> emulated_blocks;  // basic blocks the emulator ran this boot
  template <class V, class Self>
  static void Fields(V &v, Self &s) {
    v("kind", s.kind, {.doc = "host images, or IA-32 images under the emulator"});
    // The compile-time budget, written into every record so readers can compare against
    // stack_high_water.
    v("stack_bound", Derived{[] { return unsigned{WSIM_PEI_STACK_BUDGET}; }},
      {.doc = "bytes of stack tools/stack_depth.py allows each entry point and PPI member"});
    v("emulated_blocks", s.emulated_blocks,
      {.doc = "basic blocks the emulator ran this boot; null for host images"});
    v("images", s.images, {.doc = "the images, by module name"});
  }
};

// With no active emulator, lists each host image in ctx.images with no address or stack. Otherwise
// it reports the emulator's block count and, for each loaded IA-32 image, its load address and its
// stack mark if the CPU recorded one.
void RunImages(BootContext &ctx, PeiImagesRecord &r) {
  sim::Ia32Pei *ia32 = sim::Ia32Pei::Active();
  if (ia32 == nullptr) {
    for (const auto &[name, image] : ctx.images) r.images.push_back({name, std::nullopt, std::nullopt});
    return;
  }
  r.kind = ImageKind::kIa32;
  r.emulated_blocks = ia32->cpu().blocks_run();
  const auto &marks = ia32->cpu().StackHighWater();
  for (const auto &[name, address] : ia32->LoadAddresses()) {
    auto it = marks.find(name);
    // A module never called has no mark and gets null.
    r.images.push_back({name, address, it == marks.end() ? std::nullopt : std::optional<uint32_t>(it->second)});
  }
}

void PrintImages(const PeiImagesRecord &r, std::ostream &os) {
  if (r.kind == ImageKind::kHost) {
    os << "the PEI modules ran from their host images\n";
    return;
  }
  const unsigned bound = WSIM_PEI_STACK_BUDGET;
  os << "the PEI modules ran from their IA-32 images, emulated (" << r.emulated_blocks.value_or(0)
     << " basic blocks this boot); stack bound " << bound << " bytes\n";
  for (const PeiImage &i : r.images) {
    // Load addresses print as eight hex digits.
    os << "  " << i.module << " at " << sim::Hex(i.load_address.value_or(0), 8) << ": deepest stack ";
    if (!i.stack_high_water) {
      os << "not measured (never called)\n";
      continue;
    }
    const unsigned used = *i.stack_high_water;
    const std::string text = std::to_string(used) + " bytes";
    // Only a depth strictly above the bound is flagged; a depth equal to it prints in the good
    // tone.
    os << (used > bound ? Paint(Tone::kError, text + " (over the bound)") : Paint(Tone::kGood, text)) << "\n";
  }
}

}  // namespace

// True when a host image of that name is held, or the active emulator reports a nonzero load
// address for it; zero counts as not loaded.
bool PeiModuleLoaded(const BootContext &ctx, const std::string &name) {
  if (ctx.images.count(name) != 0) return true;
  const sim::Ia32Pei *ia32 = sim::Ia32Pei::Active();
  return ia32 != nullptr && ia32->LoadAddress(name) != 0;
}

// Ties the sections, Apply and the two stages into the "pei" subsystem. The images stage reads
// ctx.images and the emulator that dispatch set up, so it is listed after dispatch.
Subsystem PeiSubsystem() {
  Subsystem s;
  s.name = "pei";
  s.sections = PeiSections();
  s.apply = Apply;
  s.stages = {TypedStage<PeiDispatchRecord>("PEI dispatch", kStagePeiDispatch, RunDispatch, PrintDispatch),
              TypedStage<PeiImagesRecord>("PEI images", kStagePeiImages, RunImages, PrintImages)};
  return s;
}

}  // namespace wsim
