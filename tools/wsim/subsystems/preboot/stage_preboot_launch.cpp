// The preboot launcher's part of the boot: after the DXE drivers started, the platform's boot
// manager (sim/platform/callers/boot_manager) calls PREBOOT_AUTH_LAUNCH_PROTOCOL.Launch with its boot
// option. The record holds what the call did, as the platform observed it: the variables read,
// the file systems opened and the files read, each signature check with its answer, the image
// loaded and started with its exit status, the test application's own record, the platform
// actions and state queries, and the console with its key waits. Nothing here works out why the
// launcher did what it did.
#include <cstring>

#include "guid/preboot_test_app.h"
#include "protocol/preboot_auth_launch.h"
#include "wsim/subsystem.h"
#include "wsim/subsystems/preboot/preboot_section.h"

namespace wsim {

namespace {

// A status the launcher or the application returned, by name: PREBOOT_APP_NOT_FOUND, an EFI
// status, or none for a value with no name.
std::optional<std::string> ResultName(uint64_t result) {
  // Tested first, so this value gets its own name whatever StatusName would give it.
  if (result == PREBOOT_APP_NOT_FOUND) return "PREBOOT_APP_NOT_FOUND";
  const std::string name = StatusName(result);
  // A name beginning "status " is treated as no name: the result is nullopt, so the record's name
  // field is null and ResultText prints the hex number alone.
  return name.rfind("status ", 0) == 0 ? std::nullopt : std::optional<std::string>(name);
}

// One file-system operation copied from the platform's record, in the order of the platform's
// list.
struct FileAccess {
  static constexpr std::string_view kDoc = "one operation";
  std::string operation, path;
  uint64_t status = 0, bytes = 0;
  template <class V, class Self>
  static void Fields(V &v, Self &s) {
    v("operation", s.operation, {.doc = "OpenVolume, Open, Read, GetInfo, ..."});
    v("path", s.path, {.doc = "the file"});
    v("status", s.status, {.doc = "what the operation returned", .form = Form::kStatus});
    v("bytes", s.bytes, {.doc = "bytes read"});
  }
};

// One boot device as the platform reported it; kind arrives as text, not as the enum.
struct BootDevice {
  static constexpr std::string_view kDoc = "one device";
  std::string name, kind, path;
  bool file_system = false;
  std::vector<FileAccess> accesses;
  // DeviceLine appends "N handles LEFT OPEN" when this is not zero.
  unsigned open_handles_after = 0;
  template <class V, class Self>
  static void Fields(V &v, Self &s) {
    v("name", s.name, {.doc = "its name"});
    v("kind", s.kind, {.doc = "sata, nvme, usb, cdrom, pxe-ipv4, pxe-ipv6"});
    v("path", s.path, {.doc = "its device path"});
    v("file_system", s.file_system, {.doc = "it has a file system"});
    v("accesses", s.accesses, {.doc = "file-system operations during the call"});
    v("open_handles_after", s.open_handles_after, {.doc = "file handles still open after the call"});
  }
};

// One VerifySignature call as the platform saw it, copied from the launch record's verifications.
struct Verification {
  static constexpr std::string_view kDoc = "one check";
  uint32_t image_size = 0;
  bool key_is_build_key = false, valid = false;
  template <class V, class Self>
  static void Fields(V &v, Self &s) {
    v("image_size", s.image_size, {.doc = "image size"});
    v("key_is_build_key", s.key_is_build_key, {.doc = "checked against the build's PrebootAppKey"});
    v("valid", s.valid, {.doc = "the signature is valid"});
  }
};

struct LoadedImage {
  static constexpr std::string_view kDoc = "one image";
  std::string name, file_path;
  bool started = false, unloaded = false;
  // Absent when the platform recorded none; Print then shows "exit status ?" for a started image.
  std::optional<uint64_t> exit_status;
  template <class V, class Self>
  static void Fields(V &v, Self &s) {
    v("name", s.name, {.doc = "its name"});
    v("file_path", s.file_path, {.doc = "the file"});
    v("started", s.started, {.doc = "started"});
    v("unloaded", s.unloaded, {.doc = "given back with UnloadImage (an image loaded but not to be started)"});
    v("exit_status", s.exit_status, {.doc = "its exit status"});
    // Derived from exit_status by ResultName; null when exit_status is absent or has no name.
    v("exit_status_name", Derived{[&s] { return s.exit_status ? ResultName(*s.exit_status) : std::nullopt; }},
      {.doc = "by name"});
  }
};

// Filled by Run only when the application's raw record has exactly sizeof(PREBOOT_TEST_APP_RECORD)
// bytes; otherwise application stays absent.
struct Application {
  static constexpr std::string_view kDoc = "the test application's own record";
  uint32_t starts = 0, load_options_size = 0;
  bool load_options_present = false;
  uint64_t image_size = 0, exit_status = 0;
  template <class V, class Self>
  static void Fields(V &v, Self &s) {
    v("starts", s.starts, {.doc = "starts this boot"});
    v("load_options_size", s.load_options_size, {.doc = "LoadOptionsSize"});
    v("load_options_present", s.load_options_present, {.doc = "load options present"});
    v("image_size", s.image_size, {.doc = "its image size"});
    v("exit_status", s.exit_status, {.doc = "the status it exits with"});
    v("exit_status_name", Derived{[&s] { return ResultName(s.exit_status); }}, {.doc = "by name"});
  }
};

// The two arguments of one RequestAction call.
struct PlatformAction {
  static constexpr std::string_view kDoc = "one";
  uint32_t action = 0;
  bool now = false;
  template <class V, class Self>
  static void Fields(V &v, Self &s) {
    v("action", s.action, {.doc = "the action code"});
    v("now", s.now, {.doc = "immediately"});
  }
};

// The selector and the BOOLEAN answer of one QueryState call.
struct StateQuery {
  static constexpr std::string_view kDoc = "one";
  uint32_t selector = 0;
  bool answer = false;
  template <class V, class Self>
  static void Fields(V &v, Self &s) {
    v("selector", s.selector, {.doc = "the selector"});
    v("answer", s.answer, {.doc = "the answer"});
  }
};

// Filled once by Run from the platform's sim::PrebootLaunchRecord; its fields are written out in
// full, while Print gives a summary of them.
struct PrebootRecord {
  static constexpr std::string_view kDoc = "the boot manager's call of PREBOOT_AUTH_LAUNCH_PROTOCOL.Launch";
  bool launch_protocol = false;
  // Absent when the platform reported an empty option name; Print shows that as Launch(NULL).
  std::optional<std::string> boot_option;
  std::string boot_option_path;
  std::optional<uint64_t> result;  // when Launch was called
  std::vector<CallRecord> calls;   // the Launch call with what it read and changed
  std::vector<BootDevice> devices;
  std::vector<Verification> verifications;
  std::vector<LoadedImage> images;
  std::optional<Application> application;
  std::vector<PlatformAction> platform_actions;
  std::vector<StateQuery> state_queries;
  std::string console_output;
  std::vector<std::string> console_calls, screen;
  unsigned key_waits = 0;
  // A count only: Run stores the size of the platform's list of keys read, not the keys.
  size_t keys_read = 0;
  template <class V, class Self>
  static void Fields(V &v, Self &s) {
    v("launch_protocol", s.launch_protocol, {.doc = "the protocol was found and Launch called"});
    v("boot_option", s.boot_option, {.doc = "the boot option's device name, or \"NULL\""});
    v("boot_option_path", s.boot_option_path, {.doc = "its device path in the UEFI text form"});
    v("result", s.result, {.doc = "what Launch returned"});
    v("result_name", Derived{[&s] { return s.result ? ResultName(*s.result) : std::nullopt; }},
      {.doc = "its name (an EFI status or PREBOOT_APP_NOT_FOUND)"});
    v("calls", s.calls, {.doc = "the Launch call"});
    v("devices", s.devices, {.doc = "the boot devices"});
    v("verifications", s.verifications, {.doc = "signature checks"});
    v("images", s.images, {.doc = "images loaded during the call"});
    v("application", s.application, {.doc = "the test application's own record"});
    v("platform_actions", s.platform_actions, {.doc = "RequestAction calls"});
    v("state_queries", s.state_queries, {.doc = "QueryState calls"});
    v("console_output", s.console_output, {.doc = "everything written to the console during the call"});
    v("console_calls", s.console_calls, {.doc = "console calls"});
    v("screen", s.screen, {.doc = "the screen after the call"});
    v("key_waits", s.key_waits, {.doc = "key waits"});
    v("keys_read", s.keys_read, {.doc = "keys read"});
  }
};

// Leaves the record at its defaults when DXE did not run or no PrebootPart was made, so Print
// reports that Launch was not called; otherwise runs the boot manager once through a CallRecorder
// that appends to r.calls, then copies the platform's record field by field.
void Run(BootContext &ctx, PrebootRecord &r) {
  const PrebootPart *part = ctx.parts.Find<PrebootPart>();
  if (!ctx.dxe || part == nullptr || !part->platform) return;
  CallRecorder recorder(ctx, r.calls);
  const sim::PrebootLaunchRecord l = part->platform->RunBootManager(&recorder);
  r.launch_protocol = l.protocol_found;
  if (!l.boot_option.empty()) r.boot_option = l.boot_option;
  r.boot_option_path = l.boot_option_path;
  // result stays absent when the protocol was not found, so result_name is null too.
  if (l.protocol_found) r.result = l.result;
  for (const auto &d : l.devices) {
    // Aggregate order follows BootDevice's members: name, kind, path, file_system, accesses
    // (filled on the next line), open_handles_after.
    BootDevice device{d.name, d.kind, d.path, d.file_system, {}, d.open_handles_after};
    for (const auto &a : d.accesses) device.accesses.push_back({a.operation, a.path, a.status, a.bytes});
    r.devices.push_back(std::move(device));
  }
  for (const auto &v : l.verifications) r.verifications.push_back({v.image_size, v.key_is_build_key, v.valid});
  for (const auto &i : l.images) r.images.push_back({i.name, i.file_path, i.started, i.unloaded, i.exit_status});
  // A record of any other length is dropped, so memcpy never copies more or fewer bytes than the
  // structure holds.
  if (l.app_record && l.app_record->size() == sizeof(PREBOOT_TEST_APP_RECORD)) {
    PREBOOT_TEST_APP_RECORD a;
    std::memcpy(&a, l.app_record->data(), sizeof a);
    // LoadOptionsPresent becomes true for any non-zero value.
    r.application = Application{a.Starts, a.LoadOptionsSize, a.LoadOptionsPresent != 0, a.ImageSize, a.ExitStatus};
  }
  for (const auto &[code, now] : l.actions) r.platform_actions.push_back({code, now});
  for (const auto &[selector, answer] : l.queries) r.state_queries.push_back({selector, answer});
  r.console_output = l.console_output;
  r.console_calls = l.console_calls;
  r.screen = l.screen;
  r.key_waits = l.key_waits;
  r.keys_read = l.keys_read.size();
}

// "0x800000000000000F (EFI_ACCESS_DENIED)", from a status and its name.
std::string ResultText(uint64_t value, const std::optional<std::string> &name) {
  // 24 bytes hold "0x", at most 16 hex digits and the terminator; 0x800000000000000F takes 18
  // characters plus one.
  char b[24];
  std::snprintf(b, sizeof b, "0x%llX", static_cast<unsigned long long>(value));
  return name ? std::string(b) + " (" + *name + ")" : std::string(b);
}

// What a file system saw during the call, in one line.
std::string DeviceLine(const BootDevice &d) {
  // Shows only what stands out: successful Open calls and GetInfo answers of EFI_SUCCESS or
  // EFI_BUFFER_TOO_SMALL (the size probe) are skipped, while OpenVolume and every Read appear.
  if (!d.file_system) return "no file system";
  if (d.accesses.empty()) return "not opened";
  std::vector<std::string> parts;
  for (const FileAccess &a : d.accesses) {
    const std::string &op = a.operation, status = StatusName(a.status);
    // Keeps only the last path component: "\EFI\Boot\app.efi" gives "app.efi"; with no backslash
    // rfind gives npos, npos + 1 wraps to 0 and the whole path is kept.
    const std::string path = a.path.substr(a.path.rfind('\\') + 1);
    if (op == "OpenVolume") {
      parts.push_back(status == "EFI_SUCCESS" ? "volume opened" : "OpenVolume " + status);
    } else if (op == "Open" && status != "EFI_SUCCESS") {
      parts.push_back(path + ": " + status);
    } else if (op == "Read") {
      parts.push_back(status == "EFI_SUCCESS" ? path + " read (" + std::to_string(a.bytes) + " bytes)"
                                              : path + " read " + status);
    } else if (op == "GetInfo" && status != "EFI_SUCCESS" && status != "EFI_BUFFER_TOO_SMALL") {
      parts.push_back(path + " GetInfo " + status);
    }
  }
  std::string out;
  // Joins the parts with ", "; when every access was skipped the line is empty apart from any
  // handle note.
  for (size_t i = 0; i < parts.size(); i++) out += (i ? ", " : "") + parts[i];
  if (d.open_handles_after != 0) out += "; " + std::to_string(d.open_handles_after) + " handles LEFT OPEN";
  return out;
}

void Print(const PrebootRecord &r, std::ostream &os) {
  // Without the protocol the rest of the record holds only defaults, so nothing else is printed.
  if (!r.launch_protocol) {
    os << Paint(Tone::kWarning, "boot manager: no PREBOOT_AUTH_LAUNCH_PROTOCOL installed, Launch not called") << "\n";
    return;
  }
  // With no boot option the device path is not printed, only Launch(NULL).
  const std::string option = r.boot_option.value_or("NULL");
  os << "boot manager: Launch(" << (option == "NULL" ? "NULL" : r.boot_option_path) << ")"
     << (option == "NULL" ? "" : "  [boot option " + option + "]") << "\n";

  // The gate, as the call showed it: whether the launcher got as far as "FilterBootOrder".
  std::string gate = "Launch returned without reading \"FilterBootOrder\"";
  // Only the first recorded call's variable reads are searched, and only the first FilterBootOrder
  // read counts: EFI_BUFFER_TOO_SMALL is taken as a size probe that found the variable, with its
  // size from the read.
  if (!r.calls.empty()) {
    for (const VariableRead &v : r.calls[0].effects.variables) {
      if (v.name != "FilterBootOrder") continue;
      const std::string status = StatusName(v.status);
      gate = status == "EFI_BUFFER_TOO_SMALL"
                 ? "the boot target passed; \"FilterBootOrder\" exists (" + std::to_string(v.size) + " bytes)"
                 : "the boot target passed; \"FilterBootOrder\" read: " + status;
      break;
    }
  }
  os << "gate: " << gate << "\n";

  os << "file systems:\n";
  for (const BootDevice &d : r.devices) {
    os << "  " << d.name << " (" << d.kind << ") " << d.path << ": " << DeviceLine(d) << "\n";
  }
  // r.devices is what the platform reported; an empty list gets one explicit line.
  if (r.devices.empty()) os << "  (the machine has no boot devices)\n";

  for (const Verification &v : r.verifications) {
    os << "signature check: " << v.image_size << "-byte image, "
       << (v.key_is_build_key ? Paint(Tone::kGood, "the build's PrebootAppKey") : Paint(Tone::kError, "ANOTHER KEY"))
       << ": " << (v.valid ? Paint(Tone::kGood, "valid") : Paint(Tone::kWarning, "refused")) << "\n";
  }
  if (r.verifications.empty()) os << "signature check: not called\n";

  // The ternary chain picks one of four texts: not started and unloaded, not started, started
  // without a recorded status, or started with the status in hex and by name.
  for (const LoadedImage &i : r.images) {
    os << "image " << i.name << " loaded from " << i.file_path << ": "
       << (!i.started       ? std::string(i.unloaded ? "not started, unloaded" : "not started")
           : !i.exit_status ? std::string("started, exit status ?")
                            : "started, exit status " + ResultText(*i.exit_status, ResultName(*i.exit_status)))
       << "\n";
  }
  if (r.images.empty()) os << "no image loaded\n";
  if (r.application) {
    const Application &a = *r.application;
    os << "the application's record: start " << a.starts << " of this boot, load options "
       << (a.load_options_present ? "present" : "none") << " (" << a.load_options_size << " bytes), image "
       << a.image_size << " bytes, exits with " << ResultText(a.exit_status, ResultName(a.exit_status)) << "\n";
  }
  // value_or(0) is only a fallback: result is set whenever launch_protocol is true, and the false
  // case returned above.
  os << "Launch returned " << ResultText(r.result.value_or(0), r.result ? ResultName(*r.result) : std::nullopt) << "\n";

  for (const PlatformAction &a : r.platform_actions) {
    os << "platform action: RequestAction(" << a.action << ", " << (a.now ? "TRUE" : "FALSE") << ")\n";
  }
  for (const StateQuery &q : r.state_queries) {
    os << "platform state: QueryState(" << q.selector << ") answered " << (q.answer ? "TRUE" : "FALSE") << "\n";
  }
  // One "none" line covers both lists being empty.
  if (r.platform_actions.empty() && r.state_queries.empty()) os << "platform action: none\n";

  // The screen and key counts are printed only when something was written to the console; key
  // waits with no output are not shown.
  if (r.console_output.empty()) {
    os << "console: nothing written\n";
  } else {
    os << "console screen after the call:\n";
    for (const std::string &line : r.screen) os << "  |" << line << "\n";
    os << "key waits: " << r.key_waits << ", keys read: " << r.keys_read << "\n";
  }
}

}  // namespace

// Registers Run and Print as the stage titled "Preboot launcher" at kStagePreboot;
// PrebootSubsystem lists it among its stages.
Stage PrebootLaunchStage() { return TypedStage<PrebootRecord>("Preboot launcher", kStagePreboot, Run, Print); }

}  // namespace wsim
