// The machine file's "dxe" section: the DXE and SMM drivers to start, the console and what the
// simulated user types, and how the DXE foundation's and the Framework SMM foundation's services
// behave where their contracts leave a choice. Read once, with the machine file; the DXE stage
// builds each boot's foundations from it (DxeSection::Options, SmmSection::Options).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "efi/simple_text.h"
#include "sim/foundation/dxe/dxe_foundation.h"
#include "sim/foundation/smm/smm_foundation.h"
#include "wsim/fields.h"
#include "wsim/subsystems/module_list.h"

namespace wsim {

// The DXE drivers to start: the shared module list, whose schema also gives the default order.
struct DxeModuleList : ModuleList {};

// What the simulated user types, in typing order: a string (one key stroke per character) or a
// list of strings and {"scan": n, "char": n} key strokes.
struct KeyScript {
  // The script flattened into key strokes in typing order: a string adds one EFI_INPUT_KEY per
  // character and each {"scan", "char"} object adds one more. The form the file used is not kept,
  // so Write has only this list to give back.
  std::vector<EFI_INPUT_KEY> keys;
};

// One key stroke (EFI_INPUT_KEY, UEFI 2.10, 12.3).
struct KeyStroke {
  static constexpr std::string_view kDoc = "One key stroke.";
  // Both start at zero and are kept as plain uint16_t, like EFI_INPUT_KEY's ScanCode and
  // UnicodeChar, so a stroke maps onto that structure field for field.
  uint16_t scan = 0, character = 0;
  // Fields is the single list of members that every visitor walks. It calls v with the JSON name,
  // the member and its options. Taking Self as a template parameter lets the same list serve both
  // const and non-const objects.
  template <class V, class Self>
  static void Fields(V &v, Self &s) {
    v("scan", s.scan, {.doc = "The scan code."});
    // The JSON key is "char" while the member is named character, because char is a C++ keyword.
    v("char", s.character, {.doc = "The Unicode character."});
  }
};

// DxeModuleList only needs to be a distinct type. Reading forwards to ModuleList and writing gives
// the names, so Schema, declared on its own, is the only part that can treat it differently.
template <>
struct CustomField<DxeModuleList> {
  static void Read(const MachineReader &r, DxeModuleList &value, const FieldOptions &options) {
    // value binds to its ModuleList base, which is the whole of DxeModuleList because the derived
    // type adds no members.
    CustomField<ModuleList>::Read(r, value, options);
  }
  static json Write(const DxeModuleList &value) { return value.names; }
  static json Schema(const FieldOptions &);
};

template <>
struct CustomField<KeyScript> {
  static void Read(const MachineReader &r, KeyScript &value, const FieldOptions &);
  static json Write(const KeyScript &value);
  static json Schema(const FieldOptions &);
};

// Each enum below holds one setting's choices. Every section initialises its field to the first
// enumerator, and the matching EnumNames table gives the spelling used in the machine file.
enum class IdleKey { kEnter, kNone };
enum class GlobalVariables { kAny, kDocumented };
enum class SmramOrder { kAscending, kDescending };
// Here and in the enums below, kLeft means the caller's value stays as it was. VariablesSection
// uses a plain bool for its own size_on_too_small.
enum class SizeOnTooSmall { kNeeded, kLeft };
enum class SizeOnSuccess { kWritten, kLeft };
// kMore and kFewer change only how many descriptors describe the same SMRAM. For example, with
// regions 3 and kMore, the first call gives 3 descriptors and every later call gives 4.
enum class SecondCall { kSame, kMore, kFewer };
// kFalse writes FALSE outside SMM. kLeft writes nothing there, so the caller sees whatever its
// BOOLEAN held before.
enum class InSmmOutside { kFalse, kLeft };
enum class RegisterStatus { kEntry, kLoaded };
// kNull clears the caller's interface pointer on a miss. kLeft leaves the pointer holding what it
// held before the call, so only the status tells a miss apart.
enum class LookupMiss { kNull, kLeft };

// Pairs each value with its spelling in the machine file. WriteValue turns a value back into that
// string, as the event log's Print does for an entry's source.
template <>
struct EnumNames<IdleKey> {
  static constexpr std::pair<std::string_view, IdleKey> kNames[] = {{"enter", IdleKey::kEnter}, {"none", IdleKey::kNone}};
};
template <>
struct EnumNames<GlobalVariables> {
  static constexpr std::pair<std::string_view, GlobalVariables> kNames[] = {{"any", GlobalVariables::kAny},
                                                                            {"documented", GlobalVariables::kDocumented}};
};
// Specialised here in wsim, where EnumNames is declared, even though the enum belongs to
// sim::DxeReadings.
template <>
struct EnumNames<sim::DxeReadings::KeyRead> {
  using K = sim::DxeReadings::KeyRead;
  static constexpr std::pair<std::string_view, K> kNames[] = {
      {"key", K::kKey}, {"spurious_wake", K::kSpuriousWake}, {"device_error", K::kDeviceError}};
};
template <>
struct EnumNames<sim::DxeReadings::BufferImagePolicy> {
  using P = sim::DxeReadings::BufferImagePolicy;
  static constexpr std::pair<std::string_view, P> kNames[] = {{"load", P::kLoad},
                                                              {"security_violation", P::kSecurityViolation},
                                                              {"security_violation_loaded", P::kSecurityViolationLoaded}};
};
template <>
struct EnumNames<SmramOrder> {
  static constexpr std::pair<std::string_view, SmramOrder> kNames[] = {{"ascending", SmramOrder::kAscending},
                                                                       {"descending", SmramOrder::kDescending}};
};
template <>
struct EnumNames<SizeOnTooSmall> {
  static constexpr std::pair<std::string_view, SizeOnTooSmall> kNames[] = {{"needed", SizeOnTooSmall::kNeeded},
                                                                           {"left", SizeOnTooSmall::kLeft}};
};
// The spellings left, cleared and filled stand for the doc's "left alone", "zeroed" and "filled
// with the whole descriptors that fit".
template <>
struct EnumNames<sim::SmmPeerReadings::Access::TooSmallBuffer> {
  using B = sim::SmmPeerReadings::Access::TooSmallBuffer;
  static constexpr std::pair<std::string_view, B> kNames[] = {
      {"left", B::kLeft}, {"cleared", B::kCleared}, {"filled", B::kFilled}};
};
template <>
struct EnumNames<sim::SmmPeerReadings::Access::Warning> {
  using W = sim::SmmPeerReadings::Access::Warning;
  static constexpr std::pair<std::string_view, W> kNames[] = {
      {"none", W::kNone}, {"with_map", W::kWithMap}, {"for_too_small", W::kForTooSmall}};
};
template <>
struct EnumNames<SecondCall> {
  static constexpr std::pair<std::string_view, SecondCall> kNames[] = {
      {"same", SecondCall::kSame}, {"more", SecondCall::kMore}, {"fewer", SecondCall::kFewer}};
};
template <>
struct EnumNames<SizeOnSuccess> {
  static constexpr std::pair<std::string_view, SizeOnSuccess> kNames[] = {{"written", SizeOnSuccess::kWritten},
                                                                          {"left", SizeOnSuccess::kLeft}};
};
template <>
struct EnumNames<InSmmOutside> {
  static constexpr std::pair<std::string_view, InSmmOutside> kNames[] = {{"false", InSmmOutside::kFalse},
                                                                         {"left", InSmmOutside::kLeft}};
};
template <>
struct EnumNames<RegisterStatus> {
  static constexpr std::pair<std::string_view, RegisterStatus> kNames[] = {{"entry", RegisterStatus::kEntry},
                                                                           {"loaded", RegisterStatus::kLoaded}};
};
template <>
struct EnumNames<LookupMiss> {
  static constexpr std::pair<std::string_view, LookupMiss> kNames[] = {{"null", LookupMiss::kNull},
                                                                       {"left", LookupMiss::kLeft}};
};
template <>
struct EnumNames<sim::SmmPeerReadings::SwDispatch::Context> {
  using C = sim::SmmPeerReadings::SwDispatch::Context;
  static constexpr std::pair<std::string_view, C> kNames[] = {
      {"copy", C::kCopy}, {"registered", C::kRegistered}, {"null", C::kNull}};
};

// ---- "console" ----------------------------------------------------------------------------------

struct ConsoleSection {
  static constexpr std::string_view kDoc = "The console.";
  // These are the .max limits for columns and rows. At both limits the screen holds 1024 × 1024 =
  // 1,048,576 character cells.
  static constexpr unsigned kMaxColumns = 1024, kMaxRows = 1024;
  // The 80 × 25 default is the size of UEFI text mode 0.
  unsigned columns = 80, rows = 25;
  // The two flags are independent, so a machine may have console input without output or the
  // reverse.
  bool con_in = true, con_out = true;
  // Held as the raw 64-bit EFI_STATUS. Form::kStatus makes the reader and writer treat it as a
  // status rather than a plain number.
  uint64_t output_string_status = EFI_SUCCESS;
  bool enable_cursor_unsupported = false;
  // The default is kKey. Under each of the three choices the key is delivered in the end.
  sim::DxeReadings::KeyRead key_read = sim::DxeReadings::KeyRead::kKey;
  template <class V, class Self>
  static void Fields(V &v, Self &s) {
    v("columns", s.columns, {.doc = "Columns. Range 1\u20131024.", .min = 1, .max = kMaxColumns});
    v("rows", s.rows, {.doc = "Rows. Range 1\u20131024.", .min = 1, .max = kMaxRows});
    v("con_in", s.con_in, {.doc = "Console input present."});
    v("con_out", s.con_out, {.doc = "Console output present."});
    v("output_string_status", s.output_string_status,
      {.doc = "What OutputString returns: EFI_SUCCESS, a warning such as EFI_WARN_UNKNOWN_GLYPH (the text is shown "
              "either way) or an error (nothing is shown).",
       .form = Form::kStatus});
    v("enable_cursor_unsupported", s.enable_cursor_unsupported,
      {.doc = "EnableCursor answers EFI_UNSUPPORTED (a device with no cursor to hide)."});
    v("key_read", s.key_read,
      {.doc = "How console input delivers a key: key (the key event fires only when a key can be read), spurious_wake "
              "(it fires once before each key with nothing to read: ReadKeyStroke answers EFI_NOT_READY), "
              "device_error (a broken keyboard: the event fires and ReadKeyStroke fails with EFI_DEVICE_ERROR, 64 "
              "times before it gives up and delivers the key)."});
  }
};

// ---- The DXE foundation's services -----------------------------------------------------------------

struct HiiSection {
  static constexpr std::string_view kDoc =
      "How the HII database's NewPackageList behaves where UEFI 2.10 (34.8) leaves it a choice.";
  uint64_t new_package_list_status = EFI_SUCCESS;
  bool returns_handle = true, copies_package_list = true;
  template <class V, class Self>
  static void Fields(V &v, Self &s) {
    v("new_package_list_status", s.new_package_list_status,
      {.doc = "What a successful NewPackageList returns: EFI_SUCCESS or a warning; an error is refused.",
       .form = Form::kStatus});
    v("returns_handle", s.returns_handle,
      {.doc = "NewPackageList stores the new HII handle (false: leaves the caller's variable as it was)."});
    v("copies_package_list", s.copies_package_list,
      {.doc = "The database keeps its own copy of a package list (false: it refers to the caller's buffer, and loses "
              "the list when the caller frees it)."});
  }
  static void Check(const MachineReader &object, HiiSection &s);
};

struct ImagesSection {
  static constexpr std::string_view kDoc =
      "How LoadImage and the loaded image behave for an image loaded from a caller's buffer (UEFI 2.10, 7.4).";
  sim::DxeReadings::BufferImagePolicy buffer_image_policy = sim::DxeReadings::BufferImagePolicy::kLoad;
  bool load_options_file_path = false;
  template <class V, class Self>
  static void Fields(V &v, Self &s) {
    v("buffer_image_policy", s.buffer_image_policy,
      {.doc = "load; security_violation (refused with EFI_SECURITY_VIOLATION, no handle); security_violation_loaded "
              "(EFI_SECURITY_VIOLATION with a handle: loaded, StartImage refuses it, the caller is to unload it)."});
    v("load_options_file_path", s.load_options_file_path,
      {.doc = "The loaded image's LoadOptions hold its file path as text (false: none)."});
  }
};

struct VariablesSection {
  static constexpr std::string_view kDoc =
      "How the DXE variable services behave where UEFI 2.10 (8.2) leaves them a choice.";
  // true corresponds to SmmAccessSection's SizeOnTooSmall::kNeeded, and false to kLeft.
  bool size_on_too_small = true;
  template <class V, class Self>
  static void Fields(V &v, Self &s) {
    v("size_on_too_small", s.size_on_too_small,
      {.doc = "GetVariable's EFI_BUFFER_TOO_SMALL stores the size needed in DataSize (false: leaves it as it was)."});
  }
};

// ---- "smm" --------------------------------------------------------------------------------------

struct SmmAccessSection {
  static constexpr std::string_view kDoc =
      "EFI_SMM_ACCESS_PROTOCOL, which tells drivers where SMRAM lies (GetCapabilities).";
  // Past the dispatcher's limit (64), so that a machine can show the refusal.
  static constexpr unsigned kMaxRegions = 256;
  bool present = true;
  unsigned regions = 1;
  SmramOrder order = SmramOrder::kAscending;
  SizeOnTooSmall size_on_too_small = SizeOnTooSmall::kNeeded;
  // This field has no enum of its own; like warning, it uses the SMM peer readings' type directly.
  sim::SmmPeerReadings::Access::TooSmallBuffer buffer_on_too_small = sim::SmmPeerReadings::Access::TooSmallBuffer::kLeft;
  sim::SmmPeerReadings::Access::Warning warning = sim::SmmPeerReadings::Access::Warning::kNone;
  // Together with regions this can pass the dispatcher's limit. With regions 64 and kMore, the
  // first call's 64 descriptors fit, but every later call brings 65, one more than
  // SmmCallDispatcher holds.
  SecondCall second_call = SecondCall::kSame;
  // kWritten reports the bytes of descriptors given back. With 3 descriptors, that is three times
  // the descriptor size.
  SizeOnSuccess size_on_success = SizeOnSuccess::kWritten;
  template <class V, class Self>
  static void Fields(V &v, Self &s) {
    v("present", s.present, {.doc = "false: the protocol is not installed."});
    v("regions", s.regions,
      {.doc = "SMRAM described as this many adjacent descriptors. Range 1\u2013256 (SmmCallDispatcher holds at most 64 "
              "and refuses every call past that).",
       .min = 1,
       .max = kMaxRegions});
    v("order", s.order, {.doc = "The order of the descriptors."});
    v("size_on_too_small", s.size_on_too_small,
      {.doc = "With EFI_BUFFER_TOO_SMALL, the map size is set to the size needed, or left as given."});
    v("buffer_on_too_small", s.buffer_on_too_small,
      {.doc = "With EFI_BUFFER_TOO_SMALL, the buffer is left alone, zeroed, or filled with the whole descriptors that "
              "fit."});
    v("warning", s.warning,
      {.doc = "none; with_map: the whole map comes with EFI_WARN_STALE_DATA; for_too_small: a short buffer gets the "
              "warning EFI_WARN_BUFFER_TOO_SMALL instead of the error EFI_BUFFER_TOO_SMALL."});
    v("second_call", s.second_call,
      {.doc = "Every call after the first describes the same SMRAM in the same number of regions, one more, or one "
              "fewer."});
    v("size_on_success", s.size_on_success,
      {.doc = "On success the map size is set to the bytes written, or left as given."});
  }
};

struct SmmBaseSection {
  static constexpr std::string_view kDoc = "EFI_SMM_BASE_PROTOCOL.";
  uint64_t in_smm_status = EFI_SUCCESS;
  InSmmOutside in_smm_outside = InSmmOutside::kFalse;
  RegisterStatus register_status = RegisterStatus::kEntry;
  // Of the statuses in this section, this is the one whose doc says an error ends a driver's
  // start-up.
  uint64_t smst_status = EFI_SUCCESS;
  template <class V, class Self>
  static void Fields(V &v, Self &s) {
    v("in_smm_status", s.in_smm_status,
      {.doc = "The status InSmm returns; the BOOLEAN it gives is right whatever the status.", .form = Form::kStatus});
    v("in_smm_outside", s.in_smm_outside, {.doc = "Outside SMM, InSmm writes FALSE, or leaves the BOOLEAN as it was."});
    v("register_status", s.register_status,
      {.doc = "Register returns the SMRAM copy's entry-point status (entry), or EFI_SUCCESS once the copy is loaded "
              "and run (loaded)."});
    v("smst_status", s.smst_status,
      {.doc = "The status GetSmstLocation returns with the SMM system table (an error status ends a driver's "
              "start-up).",
       .form = Form::kStatus});
  }
};

struct SmmLookupSection {
  static constexpr std::string_view kDoc =
      "The SMM core's protocol lookup (the second function of the table at SMM system table byte 0x18).";
  // The interface comes back whatever this status is. If it is set to an error, a caller that
  // checks only the pointer and one that checks only the status can see different outcomes.
  uint64_t found_status = EFI_SUCCESS;
  LookupMiss miss = LookupMiss::kNull;
  template <class V, class Self>
  static void Fields(V &v, Self &s) {
    v("found_status", s.found_status,
      {.doc = "The status when the protocol is found (the interface is given whatever the status).",
       .form = Form::kStatus});
    v("miss", s.miss,
      {.doc = "When the protocol is not found, the interface pointer is set to NULL or left as it was."});
  }
};

struct SmmSwDispatchSection {
  static constexpr std::string_view kDoc = "EFI_SMM_SW_DISPATCH_PROTOCOL.";
  uint64_t register_status = EFI_SUCCESS;
  sim::SmmPeerReadings::SwDispatch::Context context = sim::SmmPeerReadings::SwDispatch::Context::kCopy;
  template <class V, class Self>
  static void Fields(V &v, Self &s) {
    v("register_status", s.register_status,
      {.doc = "The status Register returns when it registers the handler.", .form = Form::kStatus});
    v("context", s.context,
      {.doc = "What a handler receives as its context: a copy of the registered one, the registered one itself, or "
              "NULL."});
  }
};

struct SmmSection {
  static constexpr std::string_view kDoc =
      "The SMM processors and SMRAM, and how the Framework SMM services behave where their contracts leave a choice "
      "(each default is the reading the other machines use).";
  static constexpr unsigned kMaxCpus = 64;
  // 0x10000 is 64 KiB, and 64u << 20 is 0x4000000, which is 64 MiB; smram_size is held between
  // these two bounds.
  static constexpr uint64_t kMinSmram = 0x10000, kMaxSmram = 64u << 20;
  unsigned cpus = 4;
  // The defaults put 2 MiB (0x200000) of SMRAM at 0x7F000000, so it ends at 0x7F200000, well under
  // 4 GiB.
  uint64_t smram_size = 0x200000, smram_base = 0x7F000000;
  // Each nested section is its own object in the machine file, under the key Fields gives it
  // below.
  SmmAccessSection access;
  SmmBaseSection base;
  SmmLookupSection protocol_lookup;
  SmmSwDispatchSection sw_dispatch;
  template <class V, class Self>
  static void Fields(V &v, Self &s) {
    v("cpus", s.cpus, {.doc = "Processors. Range 1\u201364.", .min = 1, .max = kMaxCpus});
    v("smram_size", s.smram_size,
      {.doc = "SMRAM size in bytes. Range 0x10000\u20130x4000000.",
       .form = Form::kHexNumber,
       .min = kMinSmram,
       .max = kMaxSmram});
    // TSEG lies below 4 GiB; Check holds the base to that with the size read.
    v("smram_base", s.smram_base,
      {.doc = "SMRAM (TSEG) base; SMRAM ends below 4 GiB.", .form = Form::kHexNumber, .max = 0xFFFFFFFF});
    // Nested sections are visited without options; any setting the file leaves out keeps the
    // member initialiser's value.
    v("access", s.access);
    v("base", s.base);
    v("protocol_lookup", s.protocol_lookup);
    v("sw_dispatch", s.sw_dispatch);
  }
  static void Check(const MachineReader &object, SmmSection &s);
  // Builds sim::SmmOptions from the section. The method is const, so calling it for each boot
  // leaves the read section unchanged.
  sim::SmmOptions Options() const;
};

// ---- "dxe" --------------------------------------------------------------------------------------

struct DxeSection {
  static constexpr std::string_view kDoc = "The DXE and SMM phase.";
  std::optional<DxeModuleList> modules;  // none: every subsystem's default drivers
  ConsoleSection console;
  // Empty by default, so a driver that waits for a key gets idle_key straight away.
  KeyScript keys;
  IdleKey idle_key = IdleKey::kEnter;
  GlobalVariables global_variables = GlobalVariables::kAny;
  HiiSection hii;
  ImagesSection images;
  VariablesSection variables;
  SmmSection smm;
  template <class V, class Self>
  static void Fields(V &v, Self &s) {
    // Because the member is optional, an empty list given in the file stays distinct from no list
    // at all.
    v("modules", s.modules, {.doc = "The DXE and SMM drivers to load and start, in order."});
    v("console", s.console);
    v("keys", s.keys,
      {.doc = "What the simulated user types: a string (one key stroke per character, \"\\r\" is Enter) or an array "
              "of such strings and {\"scan\": n, \"char\": n} key strokes (EFI_INPUT_KEY, UEFI 2.10, 12.3); at most "
              "4096."});
    v("idle_key", s.idle_key,
      {.doc = "What the user presses when a driver waits for a key and \"keys\" is used up; with none such a wait "
              "fails."});
    v("global_variables", s.global_variables,
      {.doc = "Which variables SetVariable lets drivers write in the EFI_GLOBAL_VARIABLE namespace: any, or only those "
              "UEFI 2.10, 3.3 defines (others are refused with EFI_INVALID_PARAMETER, as OVMF refuses them)."});
    v("hii", s.hii);
    v("images", s.images);
    v("variables", s.variables);
    v("smm", s.smm);
  }
  // The DXE foundation's options (its firmware_images is the run's, set by the caller).
  sim::DxeOptions Options() const;
};

}  // namespace wsim
