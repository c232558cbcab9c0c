// Scenario files, read strictly: every key known, every value of its type and range, every size
// bounded before anything is allocated; each refusal names the file and the JSON pointer of the key.
#include "wsim/scenario.h"

#include <algorithm>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <stdexcept>

#include "efi/pei.h"
#include "sim/platform/outside/pp_request.h"
#include "sim/platform/outside/preboot_app_files.h"
#include "wsim/machine_config.h"
#include "wsim/machine_reader.h"

#ifndef WSIM_SCENARIO_DIR
#define WSIM_SCENARIO_DIR "tools/scenarios"
#endif

namespace wsim {

using nlohmann::json;

namespace {

std::string JsonType(const json &v) {
  if (v.is_object()) return "an object";
  if (v.is_array()) return "an array";
  if (v.is_string()) return "a string";
  if (v.is_boolean()) return "true or false";
  if (v.is_number()) return "a number";
  return "null";
}

// A place in the scenario document: its value and its JSON pointer, for messages.
class Cursor {
 public:
  Cursor(const json &value, std::string pointer, const std::string &file)
      : value_(value), pointer_(std::move(pointer)), file_(file) {}

  [[noreturn]] void Fail(const std::string &what) const {
    // Bounded and escaped as the machine files' refusals are (machine_reader.h).
    throw std::runtime_error(Printable(file_, 256) + ": " + PrintablePointer(pointer_) + ": " + Printable(what, 400));
  }
  const json &value() const { return value_; }
  const std::string &pointer() const { return pointer_; }

  // Refuses keys outside `known`, naming the closest known key when one is near.
  void Object(std::initializer_list<const char *> known) const {
    if (!value_.is_object()) Fail("expected an object, got " + JsonType(value_));
    for (const auto &[key, unused] : value_.items()) {
      std::string best;
      size_t best_distance = 3;  // suggest only what is a slip away
      bool found = false;
      for (const char *k : known) {
        found = found || key == k;
        if (key.size() > std::string_view(k).size() + best_distance) continue;  // too long to be a slip
        const size_t d = EditDistance(key, k);
        if (d < best_distance) best_distance = d, best = k;
      }
      if (found) continue;
      Cursor(value_[key], pointer_ + "/" + Escape(key), file_)
          .Fail(best.empty() ? "unknown key" : "unknown key; did you mean \"" + best + "\"?");
    }
  }
  bool Has(const char *key) const { return value_.contains(key); }
  Cursor At(const char *key) const {
    if (!value_.contains(key)) Fail("missing the key \"" + std::string(key) + "\"");
    return Cursor(value_[key], pointer_ + "/" + Escape(key), file_);
  }
  std::vector<Cursor> Items(size_t max) const {
    if (!value_.is_array()) Fail("expected an array, got " + JsonType(value_));
    if (value_.size() > max) Fail(std::to_string(value_.size()) + " entries, at most " + std::to_string(max));
    std::vector<Cursor> out;
    for (size_t i = 0; i < value_.size(); i++) out.emplace_back(value_[i], pointer_ + "/" + std::to_string(i), file_);
    return out;
  }
  std::string String(size_t max = kScenarioMaxText) const {
    if (!value_.is_string()) Fail("expected a string, got " + JsonType(value_));
    const auto &s = value_.get_ref<const std::string &>();
    if (s.size() > max) Fail("a string of " + std::to_string(s.size()) + " bytes, at most " + std::to_string(max));
    return s;
  }
  std::string Choice(std::initializer_list<const char *> choices) const {
    const std::string s = String();
    std::string all;
    for (const char *c : choices) {
      if (s == c) return s;
      all += std::string(all.empty() ? "" : ", ") + "\"" + c + "\"";
    }
    Fail("\"" + s + "\" is none of " + all);
  }
  // A JSON integer or a "0x…" / decimal string, within [min, max].
  uint64_t Integer(uint64_t min, uint64_t max) const {
    std::optional<uint64_t> v;
    std::string shown = value_.dump();
    if (value_.is_number_unsigned()) {
      v = value_.get<uint64_t>();
    } else if (value_.is_number_integer()) {
      if (value_.get<int64_t>() >= 0) v = value_.get<uint64_t>();
    } else if (value_.is_string()) {
      const std::string &s = value_.get_ref<const std::string &>();
      shown = s;
      size_t used = 0;
      try {
        if (!s.empty() && s[0] != '-' && s[0] != '+') v = std::stoull(s, &used, 0);
      } catch (const std::exception &) {
        v.reset();
      }
      if (used != s.size()) v.reset();
    }
    if (!v) Fail("expected a whole number from " + std::to_string(min) + " to " + std::to_string(max) + ", got " + shown);
    if (*v < min || *v > max) {
      Fail(shown + " is out of range " + std::to_string(min) + "–" + std::to_string(max));
    }
    return *v;
  }
  std::vector<uint8_t> Hex(size_t max_bytes) const {
    const std::string s = String(3 * max_bytes + 1);
    try {
      auto bytes = ParseHex(s);
      if (bytes.size() > max_bytes) Fail("more than " + std::to_string(max_bytes) + " bytes");
      return bytes;
    } catch (const std::runtime_error &e) {
      Fail(std::string(e.what()) + "; expected hex bytes such as \"01 02 FF\"");
    }
  }
  EFI_GUID Guid() const {
    try {
      return ParseGuid(String());
    } catch (const std::runtime_error &e) {
      Fail(std::string(e.what()) + "; expected 8-4-4-4-12 hex digits");
    }
  }

 private:
  static std::string Escape(const std::string &key) {
    std::string out;
    for (char c : key) out += c == '~' ? "~0" : c == '/' ? "~1" : std::string(1, c);
    return out;
  }
  const json &value_;
  std::string pointer_;
  const std::string &file_;
};

std::u16string Wide(const Cursor &at, const std::string &text) {
  std::u16string out;
  for (unsigned char c : text) {
    if (c < 0x20 || c >= 0x7F) at.Fail("only printable ASCII is allowed here");
    out.push_back(c);
  }
  return out;
}

bool SamePath(const std::u16string &a, const std::u16string &b) {
  // File names on the simulated FAT file systems match without regard to case.
  auto lower = [](char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [&](char16_t x, char16_t y) {
           return lower(x) == lower(y);
         });
}

using Apply = std::function<void(sim::Machine &, PlatformSettings &)>;
struct Action {
  std::string text;
  Apply apply;
};

constexpr uint32_t kVariableAttributesKnown =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

Action SetVariable(const Cursor &a) {
  a.Object({"do", "name", "guid", "attributes", "data"});
  const std::string name = a.At("name").String();
  const std::u16string wide = Wide(a.At("name"), name);
  const EFI_GUID guid = a.At("guid").Guid();
  const uint32_t attributes = static_cast<uint32_t>(
      a.Has("attributes") ? a.At("attributes").Integer(0, kVariableAttributesKnown) : kVariableAttributesKnown);
  // The operating system sets it before the restart: without NON_VOLATILE it would not reach the next boot.
  if ((attributes & EFI_VARIABLE_NON_VOLATILE) == 0) {
    a.At("attributes").Fail("lacks EFI_VARIABLE_NON_VOLATILE (1): the variable would be gone after the restart");
  }
  std::vector<uint8_t> data = a.At("data").Hex(kScenarioMaxVariableSize);
  if (data.empty()) a.At("data").Fail("no bytes; use \"delete_variable\" to delete a variable");
  return {"set variable \"" + name + "\" (" + std::to_string(data.size()) + " bytes: " + HexBytes(data) + ")",
          [=](sim::Machine &m, PlatformSettings &) { m.variables.Set(wide, guid, attributes, data); }};
}

Action DeleteVariable(const Cursor &a) {
  a.Object({"do", "name", "guid"});
  const std::string name = a.At("name").String();
  const std::u16string wide = Wide(a.At("name"), name);
  const EFI_GUID guid = a.At("guid").Guid();
  return {"delete variable \"" + name + "\"",
          [=](sim::Machine &m, PlatformSettings &) { m.variables.Delete(wide, guid); }};
}

Action PpRequest(const Cursor &a) {
  a.Object({"do", "request", "stage"});
  const auto request = static_cast<uint8_t>(a.At("request").Integer(0, 0xFF));
  const auto stage = static_cast<uint8_t>(a.Has("stage") ? a.At("stage").Integer(0, 0xFF) : 1);
  return {"physical-presence request " + std::to_string(request) + " armed at stage " + std::to_string(stage) +
              " (\"ZELTCGPPIVAR\" byte 0, CMOS stage register)",
          [=](sim::Machine &m, PlatformSettings &) { sim::RecordPpRequest(m, request, stage); }};
}

// The boot device of the machine's "preboot" section that an action names.
void CheckDevice(const Cursor &device, const std::string &name, const json &machine) {
  const json &devices = machine.contains("preboot") && machine["preboot"].is_object() &&
                                machine["preboot"].contains("devices") && machine["preboot"]["devices"].is_array()
                            ? machine["preboot"]["devices"]
                            : json::array();
  for (const auto &d : devices) {
    if (d.is_object() && d.value("name", std::string()) == name) {
      // As the machine file reads it: network boot devices have no file system unless told.
      const std::string kind = d.value("kind", std::string());
      if (!d.value("file_system", kind != "pxe-ipv4" && kind != "pxe-ipv6")) device.Fail("the boot device \"" + name + "\" has no file system");
      return;
    }
  }
  device.Fail("the machine has no boot device \"" + name + "\"");
}

sim::PrebootDeviceSpec &DeviceIn(PlatformSettings &platform, const std::string &name) {
  for (auto &d : platform.preboot.devices) {
    if (d.name == name) return d;
  }
  throw std::runtime_error("the machine has no boot device \"" + name + "\"");  // checked on loading
}

Action WriteFile(const Cursor &a, const json &machine) {
  a.Object({"do", "device", "path", "content", "bytes", "of", "flip_bit"});
  const std::string device = a.At("device").String();
  CheckDevice(a.At("device"), device, machine);
  const std::string path = a.At("path").String();
  const std::u16string wide = Wide(a.At("path"), path);
  const std::string content = a.At("content").Choice({"test-app", "hex", "signature"});
  if (content != "hex" && a.Has("bytes")) a.At("bytes").Fail("only a \"hex\" file has bytes");
  if (content != "signature" && a.Has("of")) a.At("of").Fail("only a \"signature\" file is of another file");
  std::vector<uint8_t> bytes;
  std::u16string of;
  size_t size = 0;
  if (content == "test-app") {
    bytes = sim::PrebootTestAppImage();
  } else if (content == "hex") {
    bytes = a.At("bytes").Hex(kScenarioMaxFileSize);
  } else {
    of = Wide(a.At("of"), a.At("of").String());
  }
  size = content == "signature" ? 256 : bytes.size();  // an RSA-2048 signature
  std::optional<uint64_t> flip;
  if (a.Has("flip_bit")) {
    if (size == 0) a.At("flip_bit").Fail("the file is empty");
    flip = a.At("flip_bit").Integer(0, size * 8 - 1);
  }
  std::string text = "write " + content + (content == "signature" ? " of " + a.At("of").String() : "") + " to " +
                     device + ":" + path + (flip ? ", bit " + std::to_string(*flip) + " inverted" : "");
  return {text, [=](sim::Machine &, PlatformSettings &platform) {
            sim::PrebootDeviceSpec &d = DeviceIn(platform, device);
            sim::SimFile file;
            file.bytes = bytes;
            if (content == "signature") {
              const sim::SimFile *target = nullptr;
              for (const auto &[p, f] : d.files) {
                if (SamePath(p, of)) target = &f;
              }
              if (target == nullptr) throw std::runtime_error(device + " holds no file to sign for " + path);
              auto signature = sim::OpensslSign(sim::PrebootAppSigningKeyFile(), target->bytes);
              if (!signature) throw std::runtime_error("the build's key could not sign (no private key?)");
              file.bytes = *signature;
            }
            if (flip && *flip / 8 < file.bytes.size()) file.bytes[*flip / 8] ^= static_cast<uint8_t>(1u << (*flip % 8));
            for (auto &[p, f] : d.files) {
              if (SamePath(p, wide)) {
                f = std::move(file);
                return;
              }
            }
            d.files.emplace_back(wide, std::move(file));
          }};
}

Action DeleteFile(const Cursor &a, const json &machine) {
  a.Object({"do", "device", "path"});
  const std::string device = a.At("device").String();
  CheckDevice(a.At("device"), device, machine);
  const std::string path = a.At("path").String();
  const std::u16string wide = Wide(a.At("path"), path);
  return {"delete " + device + ":" + path, [=](sim::Machine &, PlatformSettings &platform) {
            auto &files = DeviceIn(platform, device).files;
            files.erase(std::remove_if(files.begin(), files.end(), [&](const auto &f) { return SamePath(f.first, wide); }),
                        files.end());
          }};
}

Action ReadAction(const Cursor &a, const json &machine) {
  if (!a.value().is_object()) a.Fail("expected an object, got " + JsonType(a.value()));
  const std::string kind =
      a.At("do").Choice({"set_variable", "delete_variable", "pp_request", "write_file", "delete_file"});
  if (kind == "set_variable") return SetVariable(a);
  if (kind == "delete_variable") return DeleteVariable(a);
  if (kind == "pp_request") return PpRequest(a);
  if (kind == "write_file") return WriteFile(a, machine);
  return DeleteFile(a, machine);
}

json LoadMachine(const Cursor &at, const std::filesystem::path &base) {
  const std::string machine = at.String();
  try {
    if (machine.find('/') == std::string::npos) return LoadMachineFile(machine);
    const std::filesystem::path path(machine);
    return LoadMachineFile((path.is_absolute() ? path : base / path).string());
  } catch (const std::runtime_error &e) {
    at.Fail(e.what());
  }
}

}  // namespace

std::filesystem::path ScenarioDirectory() { return WSIM_SCENARIO_DIR; }

Scenario LoadScenarioText(std::string_view text, const std::string &file, const std::filesystem::path &base) {
  // The machine files' strict parser: bounded nesting, no key twice in one object, a refusal that
  // names the file, the line and the column.
  const json document = ParseMachineJson(text, file);
  const Cursor root(document, "", file);
  root.Object({"$schema", "description", "machine", "boots"});
  Scenario scenario;
  scenario.name = std::filesystem::path(file).stem().string();
  if (root.Has("description")) scenario.description = root.At("description").String();
  scenario.machine = LoadMachine(root.At("machine"), base);
  const auto boots = root.At("boots").Items(kScenarioMaxBoots);
  if (boots.empty()) root.At("boots").Fail("no boots; a scenario runs at least one");
  for (size_t i = 0; i < boots.size(); i++) {
    const Cursor &boot = boots[i];
    boot.Object({"note", "restart", "actions"});
    BootStep step;
    if (boot.Has("note")) step.actions.push_back("note: " + boot.At("note").String());
    if (boot.Has("restart")) {
      if (i == 0) boot.At("restart").Fail("the first boot starts from power-on");
      if (boot.At("restart").Choice({"warm_reset", "power_cycle"}) == "power_cycle") {
        step.restart = sim::RestartKind::kPowerCycle;
      }
    }
    std::vector<Apply> applies;
    if (boot.Has("actions")) {
      for (const Cursor &a : boot.At("actions").Items(kScenarioMaxActions)) {
        Action action = ReadAction(a, scenario.machine);
        step.actions.push_back(std::move(action.text));
        applies.push_back(std::move(action.apply));
      }
    }
    step.apply = [applies](sim::Machine &m, PlatformSettings &p) {
      for (const auto &apply : applies) apply(m, p);
    };
    scenario.steps.push_back(std::move(step));
  }
  return scenario;
}

Scenario LoadScenarioFile(const std::string &path_or_name) {
  if (path_or_name.empty()) throw std::runtime_error("an empty scenario name");
  std::filesystem::path path(path_or_name);
  // A bare name is always a shipped scenario, whatever the caller's folder holds (as machines).
  std::error_code exists_error;
  if (path_or_name.find('/') == std::string::npos &&
      ((!path.has_extension() && path_or_name.front() != '.') || !std::filesystem::exists(path, exists_error))) {
    path = ScenarioDirectory() / (path_or_name + (path.has_extension() ? "" : ".json"));
  }
  std::error_code error;
  if (std::filesystem::is_directory(path, error)) throw std::runtime_error(Printable(path.string(), 256) + ": a folder, not a scenario file");
  const auto size = std::filesystem::file_size(path, error);
  if (error) throw std::runtime_error(Printable(path.string(), 256) + ": cannot read the scenario file (" + error.message() + ")");
  constexpr uintmax_t kMaxScenarioFile = 4 << 20;
  if (size > kMaxScenarioFile) throw std::runtime_error(Printable(path.string(), 256) + ": larger than 4 MiB");
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  if (!in) throw std::runtime_error(Printable(path.string(), 256) + ": cannot read the scenario file");
  Scenario scenario = LoadScenarioText(text.str(), path.string(), path.parent_path());
  return scenario;
}

}  // namespace wsim
