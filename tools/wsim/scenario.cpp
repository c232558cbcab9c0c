// Scenario files, read strictly by the machine files' reader from fields declared once (wsim/fields.h):
// every key known, every value of its type and range, every size bounded before anything is
// allocated; each refusal names the file and the JSON pointer of the key. The scenario schema comes
// from the same declarations.
#include "wsim/scenario.h"

#include <algorithm>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <sstream>
#include <stdexcept>

#include "efi/pei.h"
#include "sim/platform/outside/pp_request.h"
#include "sim/platform/outside/preboot_app_files.h"
#include "wsim/machine_config.h"
#include "wsim/fields.h"
#include "wsim/machine_reader.h"
#include "wsim/subsystems/preboot/preboot_section.h"

#ifndef WSIM_SCENARIO_DIR
#define WSIM_SCENARIO_DIR "tools/scenarios"
#endif

namespace wsim {

using nlohmann::json;

namespace {

// ---- The file, declared once ---------------------------------------------------------------------

// Text a machine names things by: printable ASCII.
struct PrintableText {
  std::string text;
  std::u16string Wide() const { return std::u16string(text.begin(), text.end()); }
};

enum class ActionKind { kSetVariable, kDeleteVariable, kPpRequest, kWriteFile, kDeleteFile };
enum class Restart { kWarmReset, kPowerCycle };
enum class FileContent { kTestApp, kHex, kSignature };

}  // namespace

template <>
struct CustomField<PrintableText> {
  static void Read(const MachineReader &r, PrintableText &value, const FieldOptions &) {
    value.text = r.String(kScenarioMaxText);
    for (unsigned char c : value.text) {
      if (c < 0x20 || c >= 0x7F) r.Fail("only printable ASCII is allowed here");
    }
  }
  static json Write(const PrintableText &value) { return value.text; }
  static json Schema(const FieldOptions &) {
    return {{"type", "string"}, {"maxLength", kScenarioMaxText}, {"pattern", "^[ -~]*$"}};
  }
};

template <>
struct EnumNames<ActionKind> {
  static constexpr std::pair<std::string_view, ActionKind> kNames[] = {{"set_variable", ActionKind::kSetVariable},
                                                                       {"delete_variable", ActionKind::kDeleteVariable},
                                                                       {"pp_request", ActionKind::kPpRequest},
                                                                       {"write_file", ActionKind::kWriteFile},
                                                                       {"delete_file", ActionKind::kDeleteFile}};
};

template <>
struct EnumNames<Restart> {
  static constexpr std::pair<std::string_view, Restart> kNames[] = {{"warm_reset", Restart::kWarmReset},
                                                                    {"power_cycle", Restart::kPowerCycle}};
};

template <>
struct EnumNames<FileContent> {
  static constexpr std::pair<std::string_view, FileContent> kNames[] = {
      {"test-app", FileContent::kTestApp}, {"hex", FileContent::kHex}, {"signature", FileContent::kSignature}};
};

namespace {

constexpr uint32_t kVariableAttributesKnown =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

struct SetVariableAction {
  static constexpr std::string_view kDoc = "The operating system sets a UEFI variable (SetVariable).";
  PrintableText name;
  EFI_GUID guid{};
  uint32_t attributes = kVariableAttributesKnown;
  Bytes data;
  template <class V, class Self>
  static void Fields(V &v, Self &s) {
    v("name", s.name, {.doc = "The variable's name (printable ASCII).", .required = true});
    v("guid", s.guid, {.doc = "The variable's vendor GUID.", .required = true});
    v("attributes", s.attributes,
      {.doc = "EFI_VARIABLE_NON_VOLATILE (1), BOOTSERVICE_ACCESS (2), RUNTIME_ACCESS (4): 0\u20137 and NON_VOLATILE "
              "required, since a volatile variable would be gone after the restart.",
       .max = kVariableAttributesKnown});
    v("data", s.data,
      {.doc = "The variable's bytes: 1 to 65536.", .form = Form::kHexBytes, .max_size = kScenarioMaxVariableSize,
       .required = true});
  }
  static void Check(const MachineReader &object, SetVariableAction &a) {
    // The operating system sets it before the restart: without NON_VOLATILE it would not reach the next boot.
    if ((a.attributes & EFI_VARIABLE_NON_VOLATILE) == 0) {
      object.At("attributes").Fail("lacks EFI_VARIABLE_NON_VOLATILE (1): the variable would be gone after the restart");
    }
    if (a.data.empty()) object.At("data").Fail("no bytes; use \"delete_variable\" to delete a variable");
  }
};

struct DeleteVariableAction {
  static constexpr std::string_view kDoc =
      "The operating system deletes a UEFI variable; nothing happens when it does not exist.";
  PrintableText name;
  EFI_GUID guid{};
  template <class V, class Self>
  static void Fields(V &v, Self &s) {
    v("name", s.name, {.doc = "The variable's name (printable ASCII).", .required = true});
    v("guid", s.guid, {.doc = "The variable's vendor GUID.", .required = true});
  }
};

struct PpRequestAction {
  static constexpr std::string_view kDoc =
      "The operating system leaves a physical-presence request for the next boot: the request code in byte 0 of "
      "\"ZELTCGPPIVAR\" (a 5-byte non-volatile variable; its other bytes are kept) and the stage in the CMOS stage "
      "register 0x6F.";
  uint8_t request = 0, stage = 1;
  template <class V, class Self>
  static void Fields(V &v, Self &s) {
    v("request", s.request,
      {.doc = "The request code, 0\u2013255 (TCG Physical Presence Interface operations).", .required = true});
    v("stage", s.stage, {.doc = "The stage register's value, 0\u2013255."});
  }
};

struct WriteFileAction {
  static constexpr std::string_view kDoc =
      "A file on a boot device of the machine's \"preboot\" section is written (made or replaced; names match without "
      "regard to case).";
  std::string device;
  PrintableText path;
  FileContent content = FileContent::kTestApp;
  std::optional<Bytes> bytes;
  std::optional<PrintableText> of;
  std::optional<uint64_t> flip_bit;
  template <class V, class Self>
  static void Fields(V &v, Self &s) {
    v("device", s.device,
      {.doc = "The name of a boot device with a file system.", .max_size = kScenarioMaxText, .required = true});
    v("path", s.path, {.doc = "The file's path from the root, \\-separated.", .required = true});
    v("content", s.content,
      {.doc = "`test-app`: the test application's image; `hex`: the bytes of `bytes`; `signature`: the build key's "
              "signature of the file `of` on the same device, as it is when the action runs.",
       .required = true});
    v("bytes", s.bytes, {.doc = "With `hex` only: up to 16 MiB.", .form = Form::kHexBytes, .max_size = kScenarioMaxFileSize});
    v("of", s.of, {.doc = "With `signature` only: the signed file's path."});
    v("flip_bit", s.flip_bit, {.doc = "One bit inverted after the content is made: below 8 \u00d7 the file's size."});
  }
  static void Check(const MachineReader &object, WriteFileAction &a) {
    if (a.content != FileContent::kHex && a.bytes) object.At("bytes").Fail("only a \"hex\" file has bytes");
    if (a.content != FileContent::kSignature && a.of) object.At("of").Fail("only a \"signature\" file is of another file");
    if (a.content == FileContent::kHex && !a.bytes) object.At("bytes");  // refuses: missing
    if (a.content == FileContent::kSignature && !a.of) object.At("of");  // refuses: missing
    if (!a.flip_bit) return;
    const size_t size = a.content == FileContent::kSignature ? 256  // an RSA-2048 signature
                        : a.content == FileContent::kHex     ? a.bytes->size()
                                                             : sim::PrebootTestAppImage().size();
    const MachineReader flip = object.At("flip_bit");
    if (size == 0) flip.Fail("the file is empty");
    flip.Unsigned(0, size * 8 - 1);
  }
};

struct DeleteFileAction {
  static constexpr std::string_view kDoc = "A file on a boot device is deleted; nothing happens when it does not exist.";
  std::string device;
  PrintableText path;
  template <class V, class Self>
  static void Fields(V &v, Self &s) {
    v("device", s.device, {.doc = "The name of a boot device with a file system.", .max_size = kScenarioMaxText, .required = true});
    v("path", s.path, {.doc = "The file's path from the root, \\-separated.", .required = true});
  }
};

// One action: "do" names its kind, whose keys it takes; a key of another kind does not apply.
struct ScenarioAction {
  ActionKind kind = ActionKind::kSetVariable;
  SetVariableAction set_variable;
  DeleteVariableAction delete_variable;
  PpRequestAction pp_request;
  WriteFileAction write_file;
  DeleteFileAction delete_file;
};

template <class T>
json ActionSchema(std::string_view name) {
  json s = SchemaOf<T>(SchemaFor::kMachine);
  s.erase("type");
  s["properties"]["do"] = {{"const", std::string(name)}};
  json required = s.value("required", json::array());
  required.insert(required.begin(), "do");
  s["required"] = required;
  return s;
}

}  // namespace

template <>
struct CustomField<ScenarioAction> {
  static void Read(const MachineReader &r, ScenarioAction &value, const FieldOptions &) {
    MachineReader object = r;
    std::vector<std::string_view> keys = {"do"};
    auto add = [&keys](const std::vector<std::string_view> &more) {
      for (std::string_view k : more) {
        if (std::find(keys.begin(), keys.end(), k) == keys.end()) keys.push_back(k);
      }
    };
    add(KeysOf<SetVariableAction>());
    add(KeysOf<DeleteVariableAction>());
    add(KeysOf<PpRequestAction>());
    add(KeysOf<WriteFileAction>());
    add(KeysOf<DeleteFileAction>());
    object.ExpectObject(keys);
    {
      // A key no action has is refused first, with the key it is a slip of, before a key the
      // action needs is missed.
      MachineReader unknown = object;
      for (std::string_view k : keys) unknown.Optional(k);
      unknown.Done();
    }
    ReadValue(object.Field("do"), value.kind, {});
    switch (value.kind) {
      case ActionKind::kSetVariable: ReadSomeFields(object, value.set_variable); break;
      case ActionKind::kDeleteVariable: ReadSomeFields(object, value.delete_variable); break;
      case ActionKind::kPpRequest: ReadSomeFields(object, value.pp_request); break;
      case ActionKind::kWriteFile: ReadSomeFields(object, value.write_file); break;
      case ActionKind::kDeleteFile: ReadSomeFields(object, value.delete_file); break;
    }
    object.Done();
  }
  static json Write(const ScenarioAction &) { return json::object(); }
  static json Schema(const FieldOptions &) {
    json names = json::array();
    for (const auto &[name, kind] : EnumNames<ActionKind>::kNames) names.push_back(std::string(name));
    return {{"type", "object"},
            {"required", {"do"}},
            {"properties", {{"do", {{"enum", names}}}}},
            {"oneOf",
             {ActionSchema<SetVariableAction>("set_variable"), ActionSchema<DeleteVariableAction>("delete_variable"),
              ActionSchema<PpRequestAction>("pp_request"), ActionSchema<WriteFileAction>("write_file"),
              ActionSchema<DeleteFileAction>("delete_file")}}};
  }
};

namespace {

struct ScenarioBoot {
  static constexpr std::string_view kDoc = "One boot and what happens before it.";
  std::optional<std::string> note;
  std::optional<Restart> restart;
  std::vector<ScenarioAction> actions;
  template <class V, class Self>
  static void Fields(V &v, Self &s) {
    v("note", s.note, {.doc = "Shown in the report before the boot.", .max_size = kScenarioMaxText});
    v("restart", s.restart,
      {.doc = "How the machine comes back from the boot before: `warm_reset` (what a module's reset request or the "
              "operating system's restart does) or `power_cycle` (off and on). Both keep CMOS, non-volatile "
              "variables, flash, disk files and the TPM's permanent state, and both lose volatile variables, RAM, the "
              "TPM's volatile state and the device registers. Not allowed on the first boot, which starts from "
              "power-on."});
    v("actions", s.actions,
      {.doc = "What the operating system or the user does before this boot, in order.", .max_items = kScenarioMaxActions});
  }
};

struct ScenarioFile {
  static constexpr std::string_view kDoc =
      "Several boots of one simulated machine and what the operating system or the user does between them. Run with "
      "`wsim --scenario FILE` or `wsim --scenario NAME` (a file of tools/scenarios). Before each boot its actions are "
      "carried out in order; then, for every boot after the first, the machine restarts (a warm reset unless "
      "`restart` says `power_cycle`). The first boot starts from power-on. Every key is checked: an unknown key, a "
      "wrong type or a value out of range is refused with the key's JSON pointer.";
  std::string schema, description, machine;
  std::vector<ScenarioBoot> boots;
  template <class V, class Self>
  static void Fields(V &v, Self &s) {
    v("$schema", s.schema, {.doc = "The schema this file follows (ignored by wsim)."});
    v("description", s.description, {.doc = "What the scenario shows, one or two sentences.", .max_size = kScenarioMaxText});
    v("machine", s.machine,
      {.doc = "The machine description: the name of a file in tools/machines (no slash), or a path containing a "
              "slash, relative to this file's folder or absolute.",
       .max_size = kScenarioMaxText,
       .required = true});
    v("boots", s.boots,
      {.doc = "The boots, in order; each entry lists what happens before that boot.",
       .max_items = kScenarioMaxBoots,
       .required = true});
  }
  static void Check(const MachineReader &object, ScenarioFile &f) {
    if (f.boots.empty()) object.At("boots").Fail("no boots; a scenario runs at least one");
    if (f.boots[0].restart) {
      MachineReader first = object.At("boots").Items()[0];
      first.ExpectObject(KeysOf<ScenarioBoot>());
      first.Field("restart").Fail("the first boot starts from power-on");
    }
  }
};

// ---- From the file to the boots ------------------------------------------------------------------

bool SamePath(const std::u16string &a, const std::u16string &b) {
  // File names on the simulated FAT file systems match without regard to case.
  auto lower = [](char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [&](char16_t x, char16_t y) {
           return lower(x) == lower(y);
         });
}

using Apply = std::function<void(sim::Machine &, Parts &)>;
struct Action {
  std::string text;
  Apply apply;
};

Action SetVariable(const SetVariableAction &a) {
  const std::u16string wide = a.name.Wide();
  const EFI_GUID guid = a.guid;
  const uint32_t attributes = a.attributes;
  const std::vector<uint8_t> data = a.data;
  return {"set variable \"" + a.name.text + "\" (" + std::to_string(data.size()) + " bytes: " + HexBytes(data) + ")",
          [=](sim::Machine &m, Parts &) { m.variables.Set(wide, guid, attributes, data); }};
}

Action DeleteVariable(const DeleteVariableAction &a) {
  const std::u16string wide = a.name.Wide();
  const EFI_GUID guid = a.guid;
  return {"delete variable \"" + a.name.text + "\"",
          [=](sim::Machine &m, Parts &) { m.variables.Delete(wide, guid); }};
}

Action PpRequest(const PpRequestAction &a) {
  const uint8_t request = a.request, stage = a.stage;
  return {"physical-presence request " + std::to_string(request) + " armed at stage " + std::to_string(stage) +
              " (\"ZELTCGPPIVAR\" byte 0, CMOS stage register)",
          [=](sim::Machine &m, Parts &) { sim::RecordPpRequest(m, request, stage); }};
}

// The boot device of the machine's "preboot" section that an action names, as the section reads
// it (the machine was read and checked when it was loaded).
void CheckDevice(const MachineReader &device, const std::string &name, const json &machine) {
  if (machine.contains("preboot") && machine["preboot"].contains("devices")) {
    for (MachineReader d : MachineReader(machine["preboot"]["devices"], "machine").Items()) {
      PrebootDevice read;
      ReadFields(d, read);
      if (read.name != name) continue;
      if (!read.file_system) device.Fail("the boot device \"" + name + "\" has no file system");
      return;
    }
  }
  device.Fail("the machine has no boot device \"" + name + "\"");
}

// The device as the machine's "preboot" section made it, which the boots take their files from.
sim::PrebootDeviceSpec &DeviceIn(Parts &parts, const std::string &name) {
  if (PrebootSection *preboot = parts.Find<PrebootSection>()) {
    for (auto &d : preboot->described.devices) {
      if (d.name == name) return d;
    }
  }
  throw std::runtime_error("the machine has no boot device \"" + name + "\"");  // checked on loading
}

Action WriteFile(const WriteFileAction &a) {
  const std::string device = a.device, path = a.path.text;
  const std::u16string wide = a.path.Wide();
  const FileContent content = a.content;
  std::vector<uint8_t> bytes;
  std::u16string of;
  if (content == FileContent::kTestApp) {
    bytes = sim::PrebootTestAppImage();
  } else if (content == FileContent::kHex) {
    bytes = *a.bytes;
  } else {
    of = a.of->Wide();
  }
  const std::optional<uint64_t> flip = a.flip_bit;
  const std::string content_name = content == FileContent::kTestApp ? "test-app" : content == FileContent::kHex ? "hex" : "signature";
  std::string text = "write " + content_name + (content == FileContent::kSignature ? " of " + a.of->text : "") + " to " +
                     device + ":" + path + (flip ? ", bit " + std::to_string(*flip) + " inverted" : "");
  return {text, [=](sim::Machine &, Parts &parts) {
            sim::PrebootDeviceSpec &d = DeviceIn(parts, device);
            sim::SimFile file;
            file.bytes = bytes;
            if (content == FileContent::kSignature) {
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

Action DeleteFile(const DeleteFileAction &a) {
  const std::string device = a.device;
  const std::u16string wide = a.path.Wide();
  return {"delete " + device + ":" + a.path.text, [=](sim::Machine &, Parts &parts) {
            auto &files = DeviceIn(parts, device).files;
            files.erase(std::remove_if(files.begin(), files.end(), [&](const auto &f) { return SamePath(f.first, wide); }),
                        files.end());
          }};
}

Action ToAction(const ScenarioAction &a) {
  switch (a.kind) {
    case ActionKind::kSetVariable: return SetVariable(a.set_variable);
    case ActionKind::kDeleteVariable: return DeleteVariable(a.delete_variable);
    case ActionKind::kPpRequest: return PpRequest(a.pp_request);
    case ActionKind::kWriteFile: return WriteFile(a.write_file);
    case ActionKind::kDeleteFile: break;
  }
  return DeleteFile(a.delete_file);
}

json LoadMachine(const MachineReader &at, const std::string &machine, const std::filesystem::path &base) {
  try {
    if (machine.find('/') == std::string::npos) return LoadMachineFile(machine);
    const std::filesystem::path path(machine);
    return LoadMachineFile((path.is_absolute() ? path : base / path).string());
  } catch (const std::runtime_error &e) {
    at.Fail(e.what());
  }
}

}  // namespace

json ScenarioSchema() {
  json defs = MachineSchemaDefs();
  schema_definitions = &defs;
  json schema = SchemaOf<ScenarioFile>(SchemaFor::kMachine);
  schema_definitions = nullptr;
  json out = {{"$schema", "https://json-schema.org/draft/2020-12/schema"},
              {"$id", "scenario.schema.json"},
              {"title", "wsim scenario"}};
  out.update(schema);
  // What the reader refuses beyond the declared fields: no boots, no machine name.
  out["properties"]["boots"]["minItems"] = 1;
  out["properties"]["machine"]["minLength"] = 1;
  out["$defs"] = defs;
  return out;
}

std::filesystem::path ScenarioDirectory() { return WSIM_SCENARIO_DIR; }

Scenario LoadScenarioText(std::string_view text, const std::string &file, const std::filesystem::path &base) {
  // The machine files' strict parser and reader: bounded nesting, no key twice in one object, a
  // refusal that names the file, the line and the column or the key's JSON pointer.
  const json document = ParseMachineJson(text, file);
  ScenarioFile read;
  MachineReader root(document, file);
  ReadFields(root, read);
  Scenario scenario;
  scenario.name = std::filesystem::path(file).stem().string();
  scenario.description = read.description;
  MachineReader top(document, file);
  top.ExpectObject(KeysOf<ScenarioFile>());
  scenario.machine = LoadMachine(top.Field("machine"), read.machine, base);
  const std::vector<MachineReader> boots = top.Field("boots").Items(kScenarioMaxBoots);
  for (size_t i = 0; i < read.boots.size(); i++) {
    const ScenarioBoot &boot = read.boots[i];
    BootStep step;
    if (boot.note) step.actions.push_back("note: " + *boot.note);
    if (boot.restart == Restart::kPowerCycle) step.restart = sim::RestartKind::kPowerCycle;
    std::vector<Apply> applies;
    for (size_t j = 0; j < boot.actions.size(); j++) {
      const ScenarioAction &a = boot.actions[j];
      if (a.kind == ActionKind::kWriteFile || a.kind == ActionKind::kDeleteFile) {
        MachineReader action = boots[i];
        action.ExpectObject(KeysOf<ScenarioBoot>());
        MachineReader item = action.Field("actions").Items(kScenarioMaxActions)[j];
        item.ExpectObject({"device"});
        const std::string &device = a.kind == ActionKind::kWriteFile ? a.write_file.device : a.delete_file.device;
        CheckDevice(item.Field("device"), device, scenario.machine);
      }
      Action action = ToAction(a);
      step.actions.push_back(std::move(action.text));
      applies.push_back(std::move(action.apply));
    }
    step.apply = [applies](sim::Machine &m, Parts &p) {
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
