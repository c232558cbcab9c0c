// The preboot launcher's part of the boot: after the DXE drivers started, the platform's boot
// manager (sim/platform/boot_manager) calls PREBOOT_AUTH_LAUNCH_PROTOCOL.Launch with its boot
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
#include "sim/platform/preboot_platform.h"
#include "wsim/boot.h"

namespace wsim {

namespace {

struct PrebootRecord {
  bool ran = false;  // the platform was there and the boot manager called (or looked for) Launch
  sim::PrebootLaunchRecord launch;
  std::vector<CallRecord> calls;  // the Launch call with what it read and changed
};

std::string Hex64(uint64_t v) {
  char b[24];
  std::snprintf(b, sizeof b, "0x%llX", static_cast<unsigned long long>(v));
  return b;
}

std::string ResultText(uint64_t result) {
  if (result == PREBOOT_APP_NOT_FOUND) return Hex64(result) + " (PREBOOT_APP_NOT_FOUND)";
  if (result == 0) return "0x0 (EFI_SUCCESS)";
  const std::string name = StatusName(result);
  return name.rfind("status ", 0) == 0 ? Hex64(result) : Hex64(result) + " (" + name + ")";
}

void to_json(json &j, const PrebootRecord &r) {
  if (!r.ran) {
    j = nullptr;
    return;
  }
  const sim::PrebootLaunchRecord &l = r.launch;
  j["launch_protocol"] = l.protocol_found;
  j["boot_option"] = l.boot_option;
  j["boot_option_path"] = l.boot_option_path;
  if (!l.protocol_found) return;
  j["result"] = l.result;
  j["result_text"] = ResultText(l.result);
  j["calls"] = r.calls;
  json devices = json::array();
  for (const auto &d : l.devices) {
    json accesses = json::array();
    for (const auto &a : d.accesses) {
      accesses.push_back(
          {{"operation", a.operation}, {"path", a.path}, {"status", StatusName(a.status)}, {"bytes", a.bytes}});
    }
    devices.push_back({{"name", d.name},
                       {"kind", d.kind},
                       {"path", d.path},
                       {"file_system", d.file_system},
                       {"accesses", accesses},
                       {"open_handles_after", d.open_handles_after}});
  }
  j["devices"] = devices;
  j["verifications"] = json::array();
  for (const auto &v : l.verifications) {
    j["verifications"].push_back(
        {{"image_size", v.image_size}, {"key_is_build_key", v.key_is_build_key}, {"valid", v.valid}});
  }
  j["images"] = json::array();
  for (const auto &i : l.images) {
    json e = {{"name", i.name}, {"file_path", i.file_path}, {"started", i.started}};
    if (i.exit_status) e["exit_status"] = ResultText(*i.exit_status);
    j["images"].push_back(e);
  }
  if (l.app_record && l.app_record->size() == sizeof(PREBOOT_TEST_APP_RECORD)) {
    PREBOOT_TEST_APP_RECORD a;
    std::memcpy(&a, l.app_record->data(), sizeof a);
    j["application"] = {{"starts", a.Starts},
                        {"load_options_size", a.LoadOptionsSize},
                        {"load_options_present", a.LoadOptionsPresent != 0},
                        {"image_size", a.ImageSize},
                        {"exit_status", ResultText(a.ExitStatus)}};
  }
  j["platform_actions"] = json::array();
  for (const auto &[code, now] : l.actions) j["platform_actions"].push_back({{"action", code}, {"now", now}});
  j["state_queries"] = json::array();
  for (const auto &[selector, answer] : l.queries) {
    j["state_queries"].push_back({{"selector", selector}, {"answer", answer}});
  }
  j["console_output"] = l.console_output;
  j["console_calls"] = l.console_calls;
  j["screen"] = l.screen;
  j["key_waits"] = l.key_waits;
  j["keys_read"] = l.keys_read.size();
}

void Run(BootContext &ctx, PrebootRecord &r) {
  if (!ctx.dxe || ctx.preboot == nullptr) return;
  r.ran = true;
  CallRecorder recorder(ctx, r.calls);
  r.launch = ctx.preboot->RunBootManager(&recorder);
}

// What a file system saw during the call, in one line.
std::string DeviceLine(const json &d) {
  if (!d["file_system"].get<bool>()) return "no file system";
  if (d["accesses"].empty()) return "not opened";
  std::vector<std::string> parts;
  for (const auto &a : d["accesses"]) {
    const std::string op = a["operation"].get<std::string>(), status = a["status"].get<std::string>();
    std::string path = a["path"].get<std::string>();
    path = path.substr(path.rfind('\\') + 1);
    if (op == "OpenVolume") {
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
  for (size_t i = 0; i < parts.size(); i++) out += (i ? ", " : "") + parts[i];
  if (d["open_handles_after"].get<unsigned>() != 0) {
    out += "; " + std::to_string(d["open_handles_after"].get<unsigned>()) + " handles LEFT OPEN";
  }
  return out;
}

void Print(const json &r, std::ostream &os) {
  if (!r["launch_protocol"].get<bool>()) {
    os << "boot manager: no PREBOOT_AUTH_LAUNCH_PROTOCOL installed, Launch not called\n";
    return;
  }
  const std::string option = r["boot_option"].get<std::string>();
  os << "boot manager: Launch(" << (option == "NULL" ? "NULL" : r["boot_option_path"].get<std::string>()) << ")"
     << (option == "NULL" ? "" : "  [boot option " + option + "]") << "\n";

  // The gate, as the call showed it: whether the launcher got as far as "FilterBootOrder".
  const json &effects = r["calls"].empty() ? json::object() : r["calls"][0]["effects"];
  std::string gate = "Launch returned without reading \"FilterBootOrder\"";
  for (const auto &v : effects.value("variables", json::array())) {
    if (v["name"] != "FilterBootOrder") continue;
    gate = v["status"] == "EFI_BUFFER_TOO_SMALL"
               ? "the boot target passed; \"FilterBootOrder\" exists (" + std::to_string(v["size"].get<uint64_t>()) +
                     " bytes)"
               : "the boot target passed; \"FilterBootOrder\" read: " + v["status"].get<std::string>();
    break;
  }
  os << "gate: " << gate << "\n";

  os << "file systems:\n";
  for (const auto &d : r["devices"]) {
    os << "  " << d["name"].get<std::string>() << " (" << d["kind"].get<std::string>() << ") "
       << d["path"].get<std::string>() << ": " << DeviceLine(d) << "\n";
  }
  if (r["devices"].empty()) os << "  (the machine has no boot devices)\n";

  for (const auto &v : r["verifications"]) {
    os << "signature check: " << v["image_size"].get<uint32_t>() << "-byte image, "
       << (v["key_is_build_key"].get<bool>() ? "the build's PrebootAppKey" : "ANOTHER KEY") << ": "
       << (v["valid"].get<bool>() ? "valid" : "refused") << "\n";
  }
  if (r["verifications"].empty()) os << "signature check: not called\n";

  for (const auto &i : r["images"]) {
    os << "image " << i["name"].get<std::string>() << " loaded from " << i["file_path"].get<std::string>() << ": "
       << (i["started"].get<bool>() ? "started, exit status " + i.value("exit_status", std::string("?"))
                                    : std::string("not started"))
       << "\n";
  }
  if (r["images"].empty()) os << "no image loaded\n";
  if (r.contains("application")) {
    const json &a = r["application"];
    os << "the application's record: start " << a["starts"].get<uint32_t>() << " of this boot, load options "
       << (a["load_options_present"].get<bool>() ? "present" : "none") << " (" << a["load_options_size"].get<uint32_t>()
       << " bytes), image " << a["image_size"].get<uint64_t>() << " bytes, exits with "
       << a["exit_status"].get<std::string>() << "\n";
  }
  os << "Launch returned " << r["result_text"].get<std::string>() << "\n";

  for (const auto &a : r["platform_actions"]) {
    os << "platform action: RequestAction(" << a["action"].get<uint32_t>() << ", "
       << (a["now"].get<bool>() ? "TRUE" : "FALSE") << ")\n";
  }
  for (const auto &q : r["state_queries"]) {
    os << "platform state: QueryState(" << q["selector"].get<uint32_t>() << ") answered "
       << (q["answer"].get<bool>() ? "TRUE" : "FALSE") << "\n";
  }
  if (r["platform_actions"].empty() && r["state_queries"].empty()) os << "platform action: none\n";

  if (r["console_output"].get<std::string>().empty()) {
    os << "console: nothing written\n";
  } else {
    os << "console screen after the call:\n";
    for (const auto &line : r["screen"]) os << "  |" << line.get<std::string>() << "\n";
    os << "key waits: " << r["key_waits"].get<unsigned>() << ", keys read: " << r["keys_read"].get<size_t>() << "\n";
  }
}

}  // namespace

Stage PrebootLaunchStage() { return RecordedStage<PrebootRecord>("Preboot launcher", Run, Print); }

}  // namespace wsim
