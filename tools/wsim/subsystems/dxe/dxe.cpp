// The DXE phase: the DXE and Framework SMM foundations come up after PEI, the DXE foundation's
// dispatcher loads the drivers from the firmware volume and starts them, and at the end of the boot
// the console screen is shown as the user would see it. Each stage fills a typed record from what
// the foundations recorded (handles, dispatch, SMRAM copies, screen, pool ledger).
// Machine file: "dxe" (dxe_section.h). With "--images firmware" the drivers run from their x64 UEFI
// images natively rather than from their host images.
#include <algorithm>
#include <optional>
#include <stdexcept>

#include "efi/protocols.h"
#include "efi/smm.h"
#include "hw/pci.h"
#include "sim/core/native_hardware.h"
#include "wsim/subsystem.h"
#include "wsim/subsystems/dxe/dxe_section.h"

namespace wsim {

// ---- The machine-file section ----------------------------------------------------------------------

namespace {

// Bounds one key script twice over: the length of each string in it and the number of items in its
// list. The schema below uses the same bound for maxLength and maxItems, so the reader and the
// schema agree.
constexpr size_t kMaxKeyStrokes = 4096;

}  // namespace

// Starts from the plain module-list schema and sets its default to the registry's DXE modules.
// That default is the same list RunFoundation dispatches when the section names no modules.
json CustomField<DxeModuleList>::Schema(const FieldOptions &options) {
  json schema = CustomField<ModuleList>::Schema(options);
  schema["default"] = DefaultDxeModules();
  return schema;
}

// Replaces any earlier keys rather than appending to them. A bare string turns into one key per
// byte, and so does each string item in a list; object items are read as key strokes. Example:
// "ab" gives {SCAN_NULL,'a'} then {SCAN_NULL,'b'}.
void CustomField<KeyScript>::Read(const MachineReader &r, KeyScript &value, const FieldOptions &) {
  value.keys.clear();
  auto text = [&](const std::string &s) {
    // Going through unsigned char turns a byte such as 0xE9 into CHAR16 0x00E9 instead of a
    // sign-extended 0xFFE9. A multi-byte UTF-8 character becomes several keys, one for each byte.
    for (unsigned char c : s) value.keys.push_back({SCAN_NULL, static_cast<CHAR16>(c)});
  };
  if (r.IsString()) {
    text(r.String(kMaxKeyStrokes));
    return;
  }
  for (const MachineReader &k : r.Items(kMaxKeyStrokes)) {
    if (k.IsString()) {
      text(k.String(kMaxKeyStrokes));
      continue;
    }
    // An item that is neither a string nor an object is rejected here, with a message that names
    // both accepted forms.
    if (!k.IsObject()) k.Fail("expected a string or a key stroke {\"scan\": n, \"char\": n}");
    // ReadFields works on a non-const reader, as in SectionOf, so the const item is copied first.
    MachineReader object = k;
    KeyStroke stroke;
    ReadFields(object, stroke);
    value.keys.push_back({stroke.scan, stroke.character});
  }
}

// Always writes the array-of-objects form, even when the script was read from a string. "ab"
// writes back as two key-stroke objects, and reading those back gives the same keys.
json CustomField<KeyScript>::Write(const KeyScript &value) {
  json out = json::array();
  for (const EFI_INPUT_KEY &k : value.keys) out.push_back(ToJson(KeyStroke{k.ScanCode, k.UnicodeChar}));
  return out;
}

// Mirrors Read: either one bounded string, or an array whose items are each a bounded string or a
// key-stroke object.
json CustomField<KeyScript>::Schema(const FieldOptions &) {
  const json text = {{"type", "string"}, {"maxLength", kMaxKeyStrokes}};
  return {{"oneOf",
           json::array({text,
                        {{"type", "array"},
                         {"description", "Key strokes."},
                         {"items", {{"oneOf", json::array({text, SchemaOf<KeyStroke>(SchemaFor::kMachine)})}}},
                         {"maxItems", kMaxKeyStrokes}}})}};
}

// Only an explicit error status is refused. Success and warnings pass, because EFI_ERROR is false
// for them, and an absent key keeps the default without being checked.
void HiiSection::Check(const MachineReader &object, HiiSection &s) {
  if (object.Has("new_package_list_status") && EFI_ERROR(s.new_package_list_status)) {
    object.At("new_package_list_status").Fail("a success status or a warning, not an error");
  }
}

// The upper bound depends on the size already held in s, so that base plus size stays within 4
// GiB. With an 8 MiB size (0x800000) the largest accepted base is 0xFF800000.
void SmmSection::Check(const MachineReader &object, SmmSection &s) {
  // TSEG lies below 4 GiB: the base's range narrows with the size.
  if (object.Has("smram_base")) object.At("smram_base").Unsigned(0, 0x100000000ull - s.smram_size);
}

// Turns the section's enumerations into the booleans, signed step and EFI_STATUS values that the
// SMM foundation's peer readings take.
sim::SmmOptions SmmSection::Options() const {
  sim::SmmOptions o;
  o.cpus = cpus;
  o.smram_size = static_cast<size_t>(smram_size);
  o.smram_base = smram_base;
  sim::SmmPeerReadings::Access &a = o.peers.access;
  a.present = access.present;
  a.regions = access.regions;
  a.descending = access.order == SmramOrder::kDescending;
  a.size_on_too_small = access.size_on_too_small == SizeOnTooSmall::kNeeded;
  a.too_small_buffer = access.buffer_on_too_small;
  a.warning = access.warning;
  // Three-way mapping: kMore becomes 1, kFewer becomes -1, and any other choice becomes 0.
  a.second_call = access.second_call == SecondCall::kMore ? 1 : access.second_call == SecondCall::kFewer ? -1 : 0;
  a.size_on_success = access.size_on_success == SizeOnSuccess::kWritten;
  o.peers.base.in_smm_status = static_cast<EFI_STATUS>(base.in_smm_status);
  o.peers.base.in_smm_writes_false = base.in_smm_outside == InSmmOutside::kFalse;
  o.peers.base.register_returns_entry = base.register_status == RegisterStatus::kEntry;
  o.peers.base.smst_status = static_cast<EFI_STATUS>(base.smst_status);
  o.peers.lookup.found_status = static_cast<EFI_STATUS>(protocol_lookup.found_status);
  o.peers.lookup.miss_writes_null = protocol_lookup.miss == LookupMiss::kNull;
  o.peers.sw_dispatch.register_status = static_cast<EFI_STATUS>(sw_dispatch.register_status);
  o.peers.sw_dispatch.context = sw_dispatch.context;
  return o;
}

// Copies the console, HII, image and variable choices into the DXE foundation's options and
// readings.
sim::DxeOptions DxeSection::Options() const {
  sim::DxeOptions o;
  o.columns = console.columns;
  o.rows = console.rows;
  o.con_in = console.con_in;
  o.con_out = console.con_out;
  o.documented_global_variables_only = global_variables == GlobalVariables::kDocumented;
  // Only kNone clears the idle key. Any other choice keeps whatever DxeOptions holds by default.
  if (idle_key == IdleKey::kNone) o.idle_key.reset();
  sim::DxeReadings &r = o.readings;
  r.output_string_status = static_cast<EFI_STATUS>(console.output_string_status);
  r.enable_cursor_unsupported = console.enable_cursor_unsupported;
  r.key_read = console.key_read;
  r.new_package_list_status = static_cast<EFI_STATUS>(hii.new_package_list_status);
  r.new_package_list_returns_handle = hii.returns_handle;
  r.package_list_copied = hii.copies_package_list;
  r.buffer_image_policy = images.buffer_image_policy;
  r.load_options_file_path = images.load_options_file_path;
  r.get_variable_size_on_too_small = variables.size_on_too_small;
  return o;
}

// ---- The records ----------------------------------------------------------------------------------

namespace {

struct ProtocolRecord {
  static constexpr std::string_view kDoc = "a protocol on a handle";
  static constexpr std::string_view kSchemaName = "protocol";
  EFI_GUID guid{};
  std::optional<std::string> device_path;  // the path as text, for a device-path protocol
  // Its name in include/, or a configuration table's (which the SMM foundation also publishes).
  std::optional<std::string> Name() const {
    // The protocol name is tried first and the table name second, so a GUID known as both reports
    // its protocol name. When neither is known, the report shows null instead of an empty string.
    std::string name = GuidName(guid, GuidKind::kProtocol);
    if (name.empty()) name = GuidName(guid, GuidKind::kTable);
    return name.empty() ? std::nullopt : std::optional<std::string>(name);
  }
  // One field list serves every visitor: Self may be const when writing or non-const. The name is
  // derived on each visit, never stored.
  template <class V, class Self>
  static void Fields(V &v, Self &s) {
    v("name", Derived{[&s] { return s.Name(); }},
      {.doc = "its name in include/ (\"EFI_PCI_IO_PROTOCOL\"); null when unknown"});
    v("guid", s.guid, {.doc = "its GUID"});
    v("device_path", s.device_path,
      {.doc = "for a device-path protocol, the path in the UEFI text form (UEFI 2.10, 10.6); null otherwise"});
  }
};

// The protocols on one handle, in install order.
struct HandleRecord {
  // Has no Fields of its own; the CustomField specialisation below writes it as a bare array.
  std::vector<ProtocolRecord> protocols;
};

}  // namespace

// A handle appears only in reports, so reading one always fails. Writing emits just the protocol
// array.
template <>
struct CustomField<HandleRecord> {
  static void Read(const MachineReader &r, HandleRecord &, const FieldOptions &) { r.Fail("a report's value"); }
  static json Write(const HandleRecord &value) { return WriteValue(value.protocols); }
  static json Schema(const FieldOptions &) {
    // Registers the shared "handle" definition once, whichever use of HandleRecord comes first;
    // later uses only refer to it. With no definitions table, only the $ref is returned.
    if (schema_definitions != nullptr && !schema_definitions->contains("handle")) {
      (*schema_definitions)["handle"] = {
          {"type", "array"},
          {"description", "the protocols on one handle, in install order"},
          {"items", SchemaOfValue<ProtocolRecord>({}, SchemaFor::kReport)}};
    }
    return {{"$ref", "#/$defs/handle"}};
  }
};

namespace {

struct DriverRecord {
  static constexpr std::string_view kDoc = "a DXE or SMM driver the dispatcher took";
  static constexpr std::string_view kSchemaName = "dxe_driver";
  std::string module;
  std::optional<CallRecord> entry;          // the start, watched as one call: what it read and changed
  // Defaults to success. Loaded, "loaded" and "load_error" are all derived from this one status.
  uint64_t load_status = EFI_SUCCESS;       // an error: the driver was never started
  std::optional<uint64_t> entry_status;     // unset when the entry point reset the machine
  bool reset = false;
  std::vector<HandleRecord> new_handles;    // handles that appeared while it ran
  std::optional<uint64_t> smram_copy;       // the entry status of its copy registered into SMRAM
  bool Loaded() const { return !EFI_ERROR(static_cast<EFI_STATUS>(load_status)); }
  template <class V, class Self>
  static void Fields(V &v, Self &s) {
    v("module", s.module, {.doc = "the driver's name"});
    v("loaded", Derived{[&s] { return s.Loaded(); }}, {.doc = "LoadImage succeeded"});
    // The error is reported only for a driver that failed to load, and is null otherwise.
    v("load_error", Derived{[&s] { return s.Loaded() ? std::nullopt : std::optional<uint64_t>(s.load_status); }},
      {.doc = "LoadImage's error; null when it loaded", .form = Form::kStatus});
    v("status", s.entry_status,
      {.doc = "what its entry point returned; null when it did not load or reset the machine", .form = Form::kStatus});
    v("reset", s.reset, {.doc = "its entry point reset the machine"});
    v("new_handles", s.new_handles, {.doc = "handles that appeared while it ran (not its image handle)"});
    v("smram_copy", s.smram_copy,
      {.doc = "the entry status of its copy registered into SMRAM; null when none ran", .form = Form::kStatus});
    v("entry", s.entry, {.doc = "its start, watched as one call; null when it did not load"});
  }
};

struct ConsoleSettingsRecord {
  static constexpr std::string_view kDoc = "the console";
  bool con_out = false, con_in = false;
  unsigned columns = 0, rows = 0;
  size_t keys_scripted = 0;
  template <class V, class Self>
  static void Fields(V &v, Self &s) {
    v("con_out", s.con_out, {.doc = "output present"});
    v("con_in", s.con_in, {.doc = "input present"});
    v("columns", s.columns, {.doc = "columns"});
    v("rows", s.rows, {.doc = "rows"});
    v("keys_scripted", s.keys_scripted, {.doc = "key strokes the simulated user types"});
  }
};

// Keeps the configuration table as GUIDs. Names are worked out when the record is written or
// printed, and an unknown GUID falls back to its text form.
struct SmmRecord {
  static constexpr std::string_view kDoc = "SMM";
  uint64_t smram_base = 0, smram_size = 0;
  unsigned cpus = 0;
  std::vector<EFI_GUID> configuration_table;
  template <class V, class Self>
  static void Fields(V &v, Self &s) {
    v("smram_base", s.smram_base, {.doc = "SMRAM base"});
    v("smram_size", s.smram_size, {.doc = "SMRAM size"});
    v("cpus", s.cpus, {.doc = "processors"});
    v("configuration_table", Derived{[&s] { return s.TableNames(); }},
      {.doc = "the SMM configuration table's entries by name (or GUID)"});
  }
  std::vector<std::string> TableNames() const {
    std::vector<std::string> out;
    for (const EFI_GUID &g : configuration_table) out.push_back(GuidNameOrText(g, GuidKind::kTable));
    return out;
  }
};

struct DxeFoundationRecord {
  static constexpr std::string_view kDoc =
      "the DXE and Framework SMM foundations and the dispatch of the DXE/SMM drivers";
  std::vector<HandleRecord> handles;  // what the foundations offer before any driver runs
  ConsoleSettingsRecord console;
  SmmRecord smm;
  std::vector<DriverRecord> modules;  // in dispatch order
  template <class V, class Self>
  static void Fields(V &v, Self &s) {
    v("handles", s.handles, {.doc = "the handles before any driver runs"});
    v("console", s.console, {.doc = "the console"});
    v("smm", s.smm, {.doc = "SMM"});
    v("modules", s.modules, {.doc = "the drivers in dispatch order"});
  }
};

// Filled by RunConsole, one buffer at a time, from the foundation's outstanding pool.
struct PoolRecord {
  static constexpr std::string_view kDoc = "boot-services pool still allocated";
  size_t buffers = 0, bytes = 0;
  template <class V, class Self>
  static void Fields(V &v, Self &s) {
    v("buffers", s.buffers, {.doc = "buffers"});
    v("bytes", s.bytes, {.doc = "bytes"});
  }
};

struct ConsoleRecord {
  static constexpr std::string_view kDoc = "the console screen at the end of the boot and the pool ledger";
  unsigned columns = 0;
  std::vector<std::string> screen;  // trailing blanks and empty last lines dropped
  size_t keys_read = 0;
  unsigned key_waits = 0;
  PoolRecord pool_outstanding;
  std::vector<std::string> pool_errors;
  template <class V, class Self>
  static void Fields(V &v, Self &s) {
    v("columns", s.columns, {.doc = "columns"});
    v("screen", s.screen, {.doc = "the screen, trailing blanks dropped"});
    v("keys_read", s.keys_read, {.doc = "keys read"});
    v("key_waits", s.key_waits, {.doc = "key waits"});
    v("pool_outstanding", s.pool_outstanding, {.doc = "boot-services pool still allocated"});
    v("pool_errors", s.pool_errors, {.doc = "pool errors the foundation found"});
  }
};

// ---- Filling them from what the foundations recorded ----------------------------------------------

HandleRecord ObserveHandle(sim::DxeBoot &dxe, EFI_HANDLE handle) {
  // Lists the protocols in the order ProtocolsOn gives them. Only the device-path protocol gets
  // text, read from its interface on this handle.
  static const EFI_GUID kDevicePath = EFI_DEVICE_PATH_PROTOCOL_GUID;
  HandleRecord out;
  for (const EFI_GUID &g : dxe.ProtocolsOn(handle)) {
    ProtocolRecord p{g, std::nullopt};
    if (GuidEqual(&g, &kDevicePath)) {
      std::string text =
          sim::DevicePathText(static_cast<EFI_DEVICE_PATH_PROTOCOL *>(dxe.HandleInterface(handle, g)));
      // An empty rendering leaves device_path unset, so the report shows null rather than "".
      if (!text.empty()) p.device_path = std::move(text);
    }
    out.protocols.push_back(std::move(p));
  }
  return out;
}

// `entries` holds each loaded driver's start, in dispatch order.
std::vector<DriverRecord> ObserveDispatch(sim::DxeBoot &dxe, const sim::SmmBoot &smm,
                                          const std::vector<CallRecord> &entries) {
  // Walks one index through entries and advances it only for loaded drivers, because RunFoundation
  // records a call only for those. Example: A loads, B fails to load, C loads; A gets entries[0]
  // and C gets entries[1].
  std::vector<DriverRecord> out;
  size_t entry = 0;
  for (const sim::DxeBoot::DispatchedDriver &d : dxe.Dispatched()) {
    // Positional fields, in order: module, entry, load_status, entry_status, reset, new_handles,
    // smram_copy.
    DriverRecord r{d.name, std::nullopt, d.load_status, std::nullopt, d.reset, {}, {}};
    if (d.entry_status) r.entry_status = *d.entry_status;
    // The bound keeps the index inside entries if fewer calls were recorded than drivers loaded.
    if (r.Loaded() && entry < entries.size()) r.entry = entries[entry++];
    for (EFI_HANDLE h : d.new_handles) r.new_handles.push_back(ObserveHandle(dxe, h));
    // Checks every SMRAM image against the images this driver loaded. If several match, the last
    // one's entry status is kept.
    for (const sim::SmmBoot::SmmImage &copy : smm.Images()) {
      if (std::find(d.images_loaded.begin(), d.images_loaded.end(), copy.handle) != d.images_loaded.end()) {
        r.smram_copy = copy.entry_status;
      }
    }
    out.push_back(std::move(r));
  }
  return out;
}

// With "--images firmware" the drivers run from their x64 images in this process: loads and stores
// in the PCI configuration window trap to the bus (SMRAM and the save states the images reach only
// through the pointers the SMM foundation hands them; a subsystem places other memory they reach
// through ctx.native in its dxe_setup). Lives for the boot, as a stand-in does.
void StartNativeHardware(BootContext &ctx) {
  // Failing either to create the native hardware or to trap the PCI Express window ends the boot
  // with the reported error.
  std::string error;
  std::shared_ptr<sim::NativeHardware> native = sim::NativeHardware::Create(ctx.machine.bus, &error);
  if (!native || !native->TrapWindow(hw::kPciExpressBase, hw::kPciExpressSize, &error)) {
    throw std::runtime_error("--images firmware: " + error);
  }
  // The raw pointer stays valid because stand_ins holds the shared ownership for the rest of the
  // boot.
  ctx.native = native.get();
  ctx.stand_ins.push_back(native);
}

void RunFoundation(BootContext &ctx, DxeFoundationRecord &record) {
  // With no description, a default section is used. It is static, so the reference stays valid
  // after the function returns.
  static const DxeSection kNone{};
  const DxeSection &section = ctx.description ? ctx.description->parts.Get<DxeSection>() : kNone;
  sim::DxeOptions options = section.Options();
  options.firmware_images = ctx.firmware_images;
  // A module list in the machine file replaces the registry's defaults entirely; it does not add
  // to them.
  const std::vector<std::string> modules = section.modules ? section.modules->names : DefaultDxeModules();

  ctx.dxe = std::make_unique<sim::DxeBoot>(ctx.machine, options);
  // The SMM foundation is built on the DXE one, so ctx.dxe must exist before this line.
  ctx.smm = std::make_unique<sim::SmmBoot>(*ctx.dxe, section.smm.Options());
  // The platform's SMM drivers, there before ours start.
  for (const Subsystem &subsystem : Subsystems()) {
    if (subsystem.smm_setup) subsystem.smm_setup(ctx);
  }
  // The keys are queued before any driver starts, so a driver that reads keys in its entry point
  // already finds the script.
  for (const EFI_INPUT_KEY &k : section.keys.keys) ctx.dxe->QueueKey(k);

  // This snapshot comes after smm_setup and before dxe_setup. It holds whatever the foundations
  // and smm_setup put on the handle database.
  for (EFI_HANDLE h : ctx.dxe->Handles()) record.handles.push_back(ObserveHandle(*ctx.dxe, h));
  record.console = {options.con_out, options.con_in, options.columns, options.rows, section.keys.keys.size()};
  record.smm.smram_base = ctx.smm->SmramBase();
  record.smm.smram_size = ctx.smm->SmramSize();
  record.smm.cpus = ctx.smm->Cpus();
  const EFI_SMM_SYSTEM_TABLE *smst = ctx.smm->Smst();
  // Copies the SMST's table at this moment only; entries that drivers add later do not appear.
  for (UINTN i = 0; i < smst->NumberOfTableEntries; i++) {
    record.smm.configuration_table.push_back(smst->SmmConfigurationTable[i].VendorGuid);
  }

  // Started before dxe_setup, because subsystems place memory for the native images through
  // ctx.native there.
  if (options.firmware_images) StartNativeHardware(ctx);
  // The platform's services each driver meets are there before the drivers start.
  for (const Subsystem &subsystem : Subsystems()) {
    if (subsystem.dxe_setup) subsystem.dxe_setup(ctx);
  }

  // One driver at a time, as the dispatcher takes them, each start watched as one call.
  std::vector<CallRecord> entries;
  // Each Before/After pair appends one CallRecord to entries, which ObserveDispatch later pairs
  // with the loaded drivers.
  CallRecorder recorder(ctx, entries);
  for (const std::string &name : modules) {
    sim::ModuleCall call{"DXE foundation", name + " entry point", "ImageHandle, SystemTable", false, EFI_SUCCESS, {}};
    recorder.Before(call);
    try {
      // Dispatching one name at a time gives every driver its own watched call and its own set of
      // new handles.
      ctx.dxe->Dispatch(std::vector<std::string>{name});
    } catch (const sim::MachineReset &reset) {
      // The boot ends here; the record keeps what the drivers did up to the reset.
      call.reset = reset.value;
      // The reset driver's call is still recorded, and the record is filled before rethrowing. The
      // record therefore keeps everything up to the reset, while the exception still ends the
      // boot.
      recorder.After(call);
      record.modules = ObserveDispatch(*ctx.dxe, *ctx.smm, entries);
      throw;
    }
    // The last dispatched entry is the driver just named.
    const sim::DxeBoot::DispatchedDriver &d = ctx.dxe->Dispatched().back();
    // A driver that failed to load gets no After, so no CallRecord. That is why ObserveDispatch
    // skips unloaded drivers when it pairs entries.
    if (EFI_ERROR(d.load_status)) continue;
    // A missing entry status means the entry point did not return, and the status then reads as
    // success.
    call.returned = d.entry_status.has_value();
    call.status = d.entry_status.value_or(EFI_SUCCESS);
    recorder.After(call);
  }
  record.modules = ObserveDispatch(*ctx.dxe, *ctx.smm, entries);
}

void RunConsole(BootContext &ctx, ConsoleRecord &record) {
  // Without a DXE boot or a ConOut, the record keeps its zero defaults, and PrintConsole reports a
  // blank screen.
  if (!ctx.dxe || !ctx.dxe->SystemTable()->ConOut) return;
  record.columns = ctx.dxe->Columns();
  record.screen = ctx.dxe->ScreenLines();
  record.keys_read = ctx.dxe->KeysRead().size();
  record.key_waits = ctx.dxe->KeyWaits();
  // Example: outstanding buffers of 16 and 48 bytes give 2 buffers and 64 bytes.
  for (const auto &b : ctx.dxe->OutstandingPool()) {
    record.pool_outstanding.buffers++;
    record.pool_outstanding.bytes += b.size;
  }
  record.pool_errors = ctx.dxe->PoolErrors();
}

// ---- Text -----------------------------------------------------------------------------------------

std::string ProtocolText(const ProtocolRecord &p) {
  // The name when known, otherwise the GUID's text, followed by a space and the device path when
  // there is one.
  const std::optional<std::string> name = p.Name();
  std::string text = name ? *name : sim::GuidText(&p.guid);
  if (p.device_path) text += " " + *p.device_path;
  return text;
}

void PrintFoundation(const DxeFoundationRecord &r, std::ostream &os) {
  os << "boot services up; handles:\n";
  for (const HandleRecord &h : r.handles) {
    os << "  ";
    // Each handle is printed as one line of its protocols, separated by commas.
    for (size_t i = 0; i < h.protocols.size(); i++) os << (i ? ", " : "") << ProtocolText(h.protocols[i]);
    os << "\n";
  }
  const ConsoleSettingsRecord &c = r.console;
  os << "console: output " << (c.con_out ? "present" : "absent") << " (" << c.columns << "x" << c.rows << "), input "
     << (c.con_in ? "present" : "absent") << ", " << c.keys_scripted << " key strokes scripted\n";
  os << "SMM: SMRAM " << sim::Hex(r.smm.smram_base, 8) << " size " << sim::Hex(r.smm.smram_size) << ", " << r.smm.cpus
     << " processors; SMM configuration table:";
  for (const std::string &e : r.smm.TableNames()) os << " " << e;
  os << "\n";
  // The warning stands in for the driver list when nothing was dispatched.
  if (r.modules.empty()) os << Paint(Tone::kWarning, "no DXE drivers dispatched") << "\n";
  for (const DriverRecord &m : r.modules) {
    os << "  " << m.module << ": ";
    // A driver that failed to load prints only its load error. Its entry, handles and SMRAM copy
    // are skipped.
    if (!m.Loaded()) {
      os << Paint(Tone::kError, "not loaded: " + StatusName(m.load_status)) << "\n";
      continue;
    }
    // Success is printed as good and anything else as an error. A driver that reset has no status
    // here and shows the reset warning instead.
    if (m.entry_status) {
      const std::string text = "entry returned " + StatusName(*m.entry_status);
      os << (*m.entry_status == EFI_SUCCESS ? Paint(Tone::kGood, text) : Paint(Tone::kError, text));
    }
    if (m.reset) os << Paint(Tone::kWarning, "its entry point reset the machine");
    if (m.smram_copy) os << "; its SMRAM copy returned " << StatusName(*m.smram_copy);
    os << "\n";
    // Lists what the entry point read, then each variable it wrote, indented beneath the driver's
    // line.
    if (m.entry) {
      PrintReads(m.entry->effects, os, "    ");
      for (const std::string &w : m.entry->effects.variables_written) os << "    wrote variable " << w << "\n";
    }
    for (const HandleRecord &h : m.new_handles) {
      os << "    new handle:";
      for (const ProtocolRecord &p : h.protocols) os << " " << ProtocolText(p);
      os << "\n";
    }
  }
}

// The frame is columns plus two characters wide; 80 columns give an 82-character border. Lines get
// only a left border, because their trailing blanks were dropped.
void PrintConsole(const ConsoleRecord &r, std::ostream &os) {
  const std::string frame = "+" + std::string(r.columns, '-') + "+\n";
  if (r.screen.empty()) {
    os << "(the screen is blank)\n";
  } else {
    os << frame;
    for (const std::string &line : r.screen) os << "|" << line << "\n";
    os << frame;
  }
  os << r.key_waits << " key waits, " << r.keys_read << " keys read\n";
  os << "boot-services pool still allocated: " << r.pool_outstanding.buffers << " buffers, "
     << r.pool_outstanding.bytes << " bytes\n";
  for (const std::string &e : r.pool_errors) os << Paint(Tone::kError, "POOL ERROR: " + e) << "\n";
}

}  // namespace

// Declares one "dxe" section and two stages, and sets no apply, set-up hooks or default modules.
// The console stage reads the ctx.dxe that the foundation stage created, which relies on 900
// coming before 1400.
Subsystem DxeSubsystem() {
  Subsystem s;
  s.name = "dxe";
  s.sections = {SectionOf<DxeSection>("dxe")};
  s.stages = {
      TypedStage<DxeFoundationRecord>("DXE foundation", kStageDxeFoundation, RunFoundation, PrintFoundation),
      TypedStage<ConsoleRecord>("Console at end of boot", kStageConsole, RunConsole, PrintConsole),
  };
  return s;
}

}  // namespace wsim
