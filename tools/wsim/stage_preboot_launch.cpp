// The preboot launcher's part of the boot: after the DXE drivers started, the platform's boot
// manager (sim/platform/callers/boot_manager) calls PREBOOT_AUTH_LAUNCH_PROTOCOL.Launch with its boot
// option. The record holds what the call did, as the platform observed it: the variables read,
// the file systems opened and the files read, each signature check with its answer, the image
// loaded and started with its exit status, the test application's own record, the platform
// actions and state queries, and the console with its key waits. The text is rendered from the
// record's JSON; nothing here works out why the launcher did what it did.
//
// Machine description: the "preboot" section (machine_config_preboot.cpp).
#include <cstring>
#include <sstream>

#include "guid/preboot_test_app.h"
#include "protocol/preboot_auth_launch.h"
#include "sim/platform/services/preboot_platform.h"
#include "wsim/boot.h"

namespace wsim {

namespace {

// Holds the platform's own observation of the Launch call beside the recorder's call list. to_json
// flattens both into the JSON that Print reads back, so renaming a key in one means renaming it in
// the other.
struct PrebootRecord {
  sim::PrebootLaunchRecord launch;
  std::vector<CallRecord> calls;  // the Launch call with what it read and changed
};

// A status the launcher or the application returned, by name: PREBOOT_APP_NOT_FOUND, an EFI
// status, or null for a value with no name.
json ResultName(uint64_t result) {
  // The launcher's own not-found code is tested before the EFI names, so it keeps its name even
  // where StatusName would give that value a different name or none.
  if (result == PREBOOT_APP_NOT_FOUND) return "PREBOOT_APP_NOT_FOUND";
  const std::string name = StatusName(result);
  // StatusName is taken to answer with text beginning "status " for a value it cannot name. Such a
  // value becomes null, and ResultText then prints only the hex number, e.g. "0x1234".
  return name.rfind("status ", 0) == 0 ? json(nullptr) : json(name);
}

void to_json(json &j, const PrebootRecord &r) {
  const sim::PrebootLaunchRecord &l = r.launch;
  // The result fields mean something only when the protocol was found and Launch was called.
  // Otherwise they are null rather than a zero that would read as EFI_SUCCESS.
  const bool called = l.protocol_found;
  // An empty boot option becomes null, which Print shows as Launch(NULL) and then leaves out the
  // option's path.
  j = {{"launch_protocol", l.protocol_found},
       {"boot_option", l.boot_option.empty() ? json(nullptr) : json(l.boot_option)},
       {"boot_option_path", l.boot_option_path},
       {"result", called ? json(l.result) : json(nullptr)},
       {"result_name", called ? ResultName(l.result) : json(nullptr)},
       {"calls", r.calls},
       {"devices", json::array()},
       {"verifications", json::array()},
       {"images", json::array()},
       {"application", nullptr},
       {"platform_actions", json::array()},
       {"state_queries", json::array()},
       {"console_output", l.console_output},
       {"console_calls", l.console_calls},
       {"screen", l.screen},
       {"key_waits", l.key_waits},
       {"keys_read", l.keys_read.size()}};
  // Each file-system device keeps its accesses in the order they happened. DeviceLine later reads
  // operation, path, status and bytes from these, and open_handles_after for handles still open
  // when Launch returned.
  for (const auto &d : l.devices) {
    json accesses = json::array();
    for (const auto &a : d.accesses) {
      accesses.push_back(
          {{"operation", a.operation}, {"path", a.path}, {"status", StatusName(a.status)}, {"bytes", a.bytes}});
    }
    j["devices"].push_back({{"name", d.name},
                            {"kind", d.kind},
                            {"path", d.path},
                            {"file_system", d.file_system},
                            {"accesses", accesses},
                            {"open_handles_after", d.open_handles_after}});
  }
  // One entry per signature check, in call order, so a launcher that retries shows several lines.
  for (const auto &v : l.verifications) {
    j["verifications"].push_back(
        {{"image_size", v.image_size}, {"key_is_build_key", v.key_is_build_key}, {"valid", v.valid}});
  }
  // An image that never exited has no exit status, so both exit fields stay null and Print shows
  // "exit status ?".
  for (const auto &i : l.images) {
    j["images"].push_back({{"name", i.name},
                           {"file_path", i.file_path},
                           {"started", i.started},
                           {"unloaded", i.unloaded},
                           {"exit_status", OrNull(i.exit_status)},
                           {"exit_status_name", i.exit_status ? ResultName(*i.exit_status) : json(nullptr)}});
  }
  // The application's record is decoded only when its size is exactly that of
  // PREBOOT_TEST_APP_RECORD. Any other size, or no record, leaves "application" null and Print
  // skips that line.
  if (l.app_record && l.app_record->size() == sizeof(PREBOOT_TEST_APP_RECORD)) {
    PREBOOT_TEST_APP_RECORD a;
    // Copying into a local struct, rather than casting the byte buffer, keeps the read independent
    // of the buffer's alignment.
    std::memcpy(&a, l.app_record->data(), sizeof a);
    j["application"] = {{"starts", a.Starts},
                        {"load_options_size", a.LoadOptionsSize},
                        {"load_options_present", a.LoadOptionsPresent != 0},
                        {"image_size", a.ImageSize},
                        {"exit_status", a.ExitStatus},
                        {"exit_status_name", ResultName(a.ExitStatus)}};
  }
  for (const auto &[code, now] : l.actions) j["platform_actions"].push_back({{"action", code}, {"now", now}});
  for (const auto &[selector, answer] : l.queries) {
    j["state_queries"].push_back({{"selector", selector}, {"answer", answer}});
  }
}

// "0x800000000000000F (EFI_ACCESS_DENIED)", from a status and its name.
std::string ResultText(const json &value, const json &name) {
  // Room for "0x", up to 16 hex digits and the terminator (19 bytes).
  char b[24];
  std::snprintf(b, sizeof b, "0x%llX", static_cast<unsigned long long>(value.get<uint64_t>()));
  // With a name the text reads, e.g., "0x800000000000000F (EFI_ACCESS_DENIED)". Without one, only
  // the number is printed.
  return name.is_null() ? std::string(b) : std::string(b) + " (" + name.get<std::string>() + ")";
}

void Run(BootContext &ctx, PrebootRecord &r) {
  // Without a DXE phase or a preboot platform, the record is left default-constructed and no call
  // is recorded.
  if (!ctx.dxe || ctx.preboot == nullptr) return;
  CallRecorder recorder(ctx, r.calls);
  // Passing the recorder puts the Launch call, with the variables it read, into r.calls. Print's
  // gate line reads calls[0].
  r.launch = ctx.preboot->RunBootManager(&recorder);
}

// What a file system saw during the call, in one line.
std::string DeviceLine(const json &d) {
  // A device without a file system is reported before its accesses are looked at. A file system
  // with no access at all was never opened.
  if (!d["file_system"].get<bool>()) return "no file system";
  if (d["accesses"].empty()) return "not opened";
  std::vector<std::string> parts;
  for (const auto &a : d["accesses"]) {
    const std::string op = a["operation"].get<std::string>(), status = a["status"].get<std::string>();
    std::string path = a["path"].get<std::string>();
    // Keeps the part after the last backslash: "\EFI\app.efi" gives "app.efi". With no backslash,
    // rfind gives npos, npos + 1 wraps to 0, and the whole path is kept.
    path = path.substr(path.rfind('\\') + 1);
    if (op == "OpenVolume") {
      // Only failed Open and GetInfo accesses are listed; a successful Open shows up through the
      // Read that follows. EFI_BUFFER_TOO_SMALL from GetInfo is left out along with success.
      parts.push_back(status == "EFI_SUCCESS" ? "volume opened" : "OpenVolume " + status);
    } else if (op == "Open" && status != "EFI_SUCCESS") {
      parts.push_back(path + ": " + status);
    } else if (op == "Read") {
      parts.push_back(status == "EFI_SUCCESS"
                          ? path + " read (" + std::to_string(a["bytes"].get<uint64_t>()) + " bytes)"
                          : path + " read " + status);
    } else if (op == "GetInfo" && status != "EFI_SUCCESS" && status != "EFI_BUFFER_TOO_SMALL") {
      parts.push_back(path + " GetInfo " + status);
    }
  }
  std::string out;
  // Joins the parts with ", ". No parts gives an empty line body.
  for (size_t i = 0; i < parts.size(); i++) out += (i ? ", " : "") + parts[i];
  // Handles the launcher left open are appended, e.g. "; 2 handles LEFT OPEN".
  if (d["open_handles_after"].get<unsigned>() != 0) {
    out += "; " + std::to_string(d["open_handles_after"].get<unsigned>()) + " handles LEFT OPEN";
  }
  return out;
}

void Print(const json &r, std::ostream &os) {
  // Without the protocol, Launch was never called, so none of the other fields carry meaning and
  // printing stops here.
  if (!r["launch_protocol"].get<bool>()) {
    os << Paint(Tone::kWarning, "boot manager: no PREBOOT_AUTH_LAUNCH_PROTOCOL installed, Launch not called") << "\n";
    return;
  }
  // A null boot option is printed as the literal NULL, and the option's path is shown only for a
  // real option.
  const std::string option = r["boot_option"].is_null() ? "NULL" : r["boot_option"].get<std::string>();
  os << "boot manager: Launch(" << (option == "NULL" ? "NULL" : r["boot_option_path"].get<std::string>()) << ")"
     << (option == "NULL" ? "" : "  [boot option " + option + "]") << "\n";

  // The gate, as the call showed it: whether the launcher got as far as "FilterBootOrder".
  const json variables = r["calls"].empty() ? json::array() : r["calls"][0]["effects"]["variables"];
  // This text stays when calls is empty or no variable entry is FilterBootOrder.
  std::string gate = "Launch returned without reading \"FilterBootOrder\"";
  for (const auto &v : variables) {
    if (v["name"] != "FilterBootOrder") continue;
    // EFI_BUFFER_TOO_SMALL is taken to mean the variable exists and its size was asked for. For
    // example, size 8 prints "\"FilterBootOrder\" exists (8 bytes)". Any other status is printed
    // as it came.
    gate = v["status"] == "EFI_BUFFER_TOO_SMALL"
               ? "the boot target passed; \"FilterBootOrder\" exists (" + std::to_string(v["size"].get<uint64_t>()) +
                     " bytes)"
               : "the boot target passed; \"FilterBootOrder\" read: " + v["status"].get<std::string>();
    // Only the first access to FilterBootOrder decides the gate line.
    break;
  }
  os << "gate: " << gate << "\n";

  os << "file systems:\n";
  for (const auto &d : r["devices"]) {
    os << "  " << d["name"].get<std::string>() << " (" << d["kind"].get<std::string>() << ") "
       << d["path"].get<std::string>() << ": " << DeviceLine(d) << "\n";
  }
  // The loop above prints nothing for an empty device list, so this line says why the list is
  // empty.
  if (r["devices"].empty()) os << "  (the machine has no boot devices)\n";

  for (const auto &v : r["verifications"]) {
    os << "signature check: " << v["image_size"].get<uint32_t>() << "-byte image, "
       << (v["key_is_build_key"].get<bool>() ? Paint(Tone::kGood, "the build's PrebootAppKey")
                                             : Paint(Tone::kError, "ANOTHER KEY"))
       << ": " << (v["valid"].get<bool>() ? Paint(Tone::kGood, "valid") : Paint(Tone::kWarning, "refused")) << "\n";
  }
  // Tells "never asked" apart from a refusal, which would have printed a "refused" line.
  if (r["verifications"].empty()) os << "signature check: not called\n";

  // An image not started is shown as unloaded or not. A started image with no recorded exit status
  // prints "?".
  for (const auto &i : r["images"]) {
    os << "image " << i["name"].get<std::string>() << " loaded from " << i["file_path"].get<std::string>() << ": "
       << (!i["started"].get<bool>()    ? std::string(i["unloaded"].get<bool>() ? "not started, unloaded" : "not started")
           : i["exit_status"].is_null() ? std::string("started, exit status ?")
                                        : "started, exit status " + ResultText(i["exit_status"], i["exit_status_name"]))
       << "\n";
  }
  if (r["images"].empty()) os << "no image loaded\n";
  // Present only when to_json accepted the application's record by its exact size.
  if (!r["application"].is_null()) {
    const json &a = r["application"];
    os << "the application's record: start " << a["starts"].get<uint32_t>() << " of this boot, load options "
       << (a["load_options_present"].get<bool>() ? "present" : "none") << " (" << a["load_options_size"].get<uint32_t>()
       << " bytes), image " << a["image_size"].get<uint64_t>() << " bytes, exits with "
       << ResultText(a["exit_status"], a["exit_status_name"]) << "\n";
  }
  // Printed after the images and the application, so the launcher's answer follows what it ran.
  os << "Launch returned " << ResultText(r["result"], r["result_name"]) << "\n";

  for (const auto &a : r["platform_actions"]) {
    os << "platform action: RequestAction(" << a["action"].get<uint32_t>() << ", "
       << (a["now"].get<bool>() ? "TRUE" : "FALSE") << ")\n";
  }
  for (const auto &q : r["state_queries"]) {
    os << "platform state: QueryState(" << q["selector"].get<uint32_t>() << ") answered "
       << (q["answer"].get<bool>() ? "TRUE" : "FALSE") << "\n";
  }
  // One "none" line covers both lists only when both are empty.
  if (r["platform_actions"].empty() && r["state_queries"].empty()) os << "platform action: none\n";

  // The screen and the key counts are printed only when the launcher wrote something to the
  // console.
  if (r["console_output"].get<std::string>().empty()) {
    os << "console: nothing written\n";
  } else {
    os << "console screen after the call:\n";
    for (const auto &line : r["screen"]) os << "  |" << line.get<std::string>() << "\n";
    os << "key waits: " << r["key_waits"].get<unsigned>() << ", keys read: " << r["keys_read"].get<size_t>() << "\n";
  }
}

}  // namespace

// The stage name labels the record; Run fills it and Print renders the serialised JSON.
Stage PrebootLaunchStage() { return RecordedStage<PrebootRecord>("Preboot launcher", Run, Print); }

}  // namespace wsim
