// The machine-file loader refuses every malformed description with the file, the JSON-pointer path
// of the offending key and what was expected, and bounds what a file can make it allocate.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "sim/devices/cmos.h"
#include "wsim/boot.h"
#include "wsim/machine_config.h"
#include "wsim/machine_config_parts.h"
#include "wsim/machine_reader.h"
#include "wsim/subsystems/preboot/preboot_section.h"

namespace {

using nlohmann::json;

// One GUID in the 8-4-4-4-12 text form, shared by the cases that build variables.
constexpr const char *kGuid = "EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9";

// Wraps the given members into one variable named "Setup" with kGuid. `fields` must be JSON
// members without braces, for example "\"size\": 2".
std::string Variable(const std::string &fields) {
  return R"({"variables": [{"name": "Setup", "guid": ")" + std::string(kGuid) + "\", " + fields + "}]}";
}

// Nested(40) is forty nested arrays, deeper than the 32 levels allowed; the expected path stops at
// 32 "/0" steps.
std::string Nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// The refusal of `text` loaded as "machine.json", or "" when it was accepted.
std::string Refusal(const std::string &text) {
  try {
    wsim::LoadMachineText(text, "machine.json");
  } catch (const wsim::MachineFileError &e) {
    return e.what();
  }
  return "";
}

struct BrokenFile {
  std::string text;
  std::string refusal;  // the whole message, or its start when it ends in "..."
};

TEST(MachineFile, BrokenFilesAreRefusedWithTheirKeyPath) {
  // The cases cover misspelt keys, out-of-range numbers, bounded sizes, wrong types, values of the
  // wrong form, malformed JSON and bounded quoting. A value past 2^64 - 1, as in the hpet_start
  // case, no longer fits a 64-bit integer, so the JSON library holds it as a double and the
  // message shows 1.8446744073709552e+19.
  const BrokenFile cases[] = {
      // Misspelt keys, with the key meant.
      {R"({"me": {"misbehavior": "never_ready"}})",
       R"(machine.json: /me/misbehavior: unknown key; did you mean "misbehaviour"?)"},
      {R"({"variable": []})", R"(machine.json: /variable: unknown key; did you mean "variables"?)"},
      {R"({"tpm": {"vendorid": "0x1050"}})", R"(machine.json: /tpm/vendorid: unknown key; did you mean "vendor_id"?)"},
      {R"({"dxe": {"module": ["KeyboardLayoutDxe"]}})",
       R"(machine.json: /dxe/module: unknown key; did you mean "modules"?)"},
      {R"({"preboot": {"devices": [{"name": "u", "kind": "usb", "files": {"a": {"content": "test-app", "of": "b"}}}]}})",
       "machine.json: /preboot/devices/0/files/a/of: does not apply here"},
      {R"({"colour": 1})", "machine.json: /colour: unknown key; known here: name, description, ..."},
      // Out-of-range numbers, never truncated.
      {R"({"cmos": {"0x6F": 256}})", "machine.json: /cmos/0x6F: 256 is out of range 0\u2013255"},
      {R"({"cmos": {"0x6F": -1}})", "machine.json: /cmos/0x6F: -1 is out of range 0\u2013255"},
      {R"({"cmos": {"0x80": 1}})", "machine.json: /cmos/0x80: the key is out of range 0x0\u20130x7F"},
      {Variable(R"("size": 505, "set": {"336": 300})"),
       "machine.json: /variables/0/set/336: 300 is out of range 0\u2013255"},
      {Variable(R"("size": 2, "set": {"5": 1})"), "machine.json: /variables/0/set/5: the key is out of range 0\u20131"},
      {R"({"tpm": {"vendor_id": "0x12345"}})",
       "machine.json: /tpm/vendor_id: \"0x12345\" is out of range 0x0\u20130xFFFF"},
      {R"({"me": {"host_buffer_depth": 4294967296}})",
       "machine.json: /me/host_buffer_depth: 4294967296 is out of range 0\u2013255"},
      {R"({"me": {"hpet_start": 18446744073709551616}})",
       "machine.json: /me/hpet_start: 1.8446744073709552e+19 is out..."},
      {R"({"ucal": {"calls": [{"command": 256}]}})",
       "machine.json: /ucal/calls/0/command: 256 is out of range 0\u2013255"},
      {R"({"flash": {"write": [{"address": "0x1000", "data": "00"}]}})",
       "machine.json: /flash/write/0/address: \"0x1000\" is out of range 0xFF580000\u20130xFFFFFFFF"},
      // Sizes a file asks for are bounded before anything is allocated.
      {Variable(R"("size": 281474976710656)"),
       "machine.json: /variables/0/size: 281474976710656 is out of range 0\u201365536"},
      {R"({"preboot": {"devices": [{"name": "u", "kind": "usb", "files": {"a": {"content": "test-app", "size": "0x40000000"}}}]}})",
       "machine.json: /preboot/devices/0/files/a/size: \"0x40000000\" is out of range 0x0\u20130x1000000"},
      {R"({"dxe": {"console": {"columns": 100000}}})",
       "machine.json: /dxe/console/columns: 100000 is out of range 1\u20131024"},
      {R"({"dxe": {"smm": {"smram_size": "0x100000000"}}})",
       "machine.json: /dxe/smm/smram_size: \"0x100000000\" is out..."},
      {Nested(40),
       "machine.json: /0/0/0/0/0/0/0/0/0/0/0/0/0/0/0/0/0/0/0/0/0/0/0/0/0/0/0/0/0/0/0/0: nested more than 32 deep"},
      // Wrong types.
      {R"({"me": {"present": "yes"}})", "machine.json: /me/present: expected true or false, got \"yes\""},
      {R"({"variables": {}})", "machine.json: /variables: expected an array, got an object"},
      {R"({"boot_mode": 1.5})", "machine.json: /boot_mode: expected an integer, got 1.5"},
      {R"({"tcg_platform": [1]})", "machine.json: /tcg_platform: expected an object, got an array"},
      {"[1, 2]", "machine.json: /: expected an object, got an array"},
      // Values of the wrong form.
      {Variable(R"("data": "0")"), "machine.json: /variables/0/data: an odd number of hexadecimal digits"},
      {R"({"variables": [{"name": "X", "guid": "not-a-guid"}]})",
       "machine.json: /variables/0/guid: expected a GUID (8-4-4-4-12 hexadecimal digits), got \"not-a-guid\""},
      {R"({"tpm": {"faults": {"init": "EFI_NOT_A_STATUS"}}})",
       "machine.json: /tpm/faults/init: unknown status \"EFI_NOT_A_STATUS\""},
      {R"({"me": {"misbehaviour": "sometimes"}})",
       "machine.json: /me/misbehaviour: \"sometimes\" is not one of none, ..."},
      {R"({"pei_modules": ["../../tmp/evil"]})",
       "machine.json: /pei_modules/0: \"../../tmp/evil\" is no module name..."},
      {R"({"pp_request": {"stage": 1}})", "machine.json: /pp_request: \"request\" is missing"},
      {R"({"video": {"processor_signature": 1, "pci": [{"at": "00:01.0"}, {"at": "00:01.0"}]}})",
       "machine.json: /video/pci/1: a second function at 00:01.0"},
      {R"({"video": {"processor_signature": 1, "pci": [{"at": "00:20.0"}]}})",
       "machine.json: /video/pci/0/at: \"00:20.0\" is no PCI location..."},
      {R"({"preboot": {"boot_option": "floppy"}})", "machine.json: /preboot/boot_option: names no device"},
      {Variable(R"j("device_path": "PciRoot(0x1)/Bogus(7)")j"),
       "machine.json: /variables/0/device_path: \"PciRoot(0x1)/Bogus(7)\" is no device path in the UEFI text form..."},
      {Variable(R"j("data": "00", "device_path": "PciRoot(0x0)")j"),
       "machine.json: /variables/0/device_path: a variable holds \"data\" or a \"device_path\", not both"},
      // Malformed JSON: the line and column, no parser internals.
      {"{\n  \"me\": {,}\n}", "machine.json: line 2, column 10: syntax error while parsing object key..."},
      {"// a comment\n{}", "machine.json: line 1, column 1: comments are not JSON (// at this place)"},
      {R"({"cmos": {}, "cmos": {}})", "machine.json: /cmos: the key appears twice"},
      {"", "machine.json: line 1, column 1: syntax error while parsing value..."},
      // A number no double holds (found by machine_file_fuzz).
      {R"({"boot_mode": 1E400})", "machine.json: number overflow parsing '1E400'"},
      // Places the sockets' uncore functions take, refused before the PCI model is built.
      {R"({"video": {"processor_signature": 1, "sockets": [{"buses": "00-7F"}], "pci": [{"at": "7F:0B.3"}]}})",
       "machine.json: /video/pci/0: at 7F:0B.3, where socket 0's uncore function is"},
      {R"({"video": {"processor_signature": 1, "sockets": [{"buses": "00-7F"}, {"buses": "00-7F"}]}})",
       "machine.json: /video/sockets/1: buses: shared with socket 0; each socket has buses of its own"},
      {R"({"video": {"processor_signature": 1, "sockets": [{"buses": "00-7F"}, {"buses": "70-FF"}]}})",
       "machine.json: /video/sockets/1: buses: shared with socket 0..."},
      {R"({"video": {"processor_signature": 1, "sockets": [{"buses": "7F-00"}]}})",
       "machine.json: /video/sockets/0: buses: the first bus is above the last"},
      // Keys and values quoted bounded, control characters escaped, nothing cut at a NUL.
      {R"({")" + std::string(1 << 20, 'k') + R"(": 1})",
       "machine.json: /" + std::string(40, 'k') + "\u2026: unknown key; known here: name, description, ..."},
      {"{\"a\\u001b[2Jb\": 1}", "machine.json: /a\\x1B[2Jb: unknown key; known here: name, description, ..."},
      {"{\"a\\u0000b\": 1}", "machine.json: /a\\x00b: unknown key; known here: name, description, ..."},
      {R"({"me": {"misbehaviour": ")" + std::string(1 << 20, 'x') + R"("}})",
       "machine.json: /me/misbehaviour: \"" + std::string(300, 'x') + "..."},
  };
  for (const BrokenFile &c : cases) {
    SCOPED_TRACE(c.text.substr(0, 120));
    const std::string refusal = Refusal(c.text);
    // When the expected text ends in "...", only what comes before the dots is compared. For
    // example, "...is out..." checks everything up to "is out".
    const size_t dots = c.refusal.size() >= 3 && c.refusal.ends_with("...") ? c.refusal.size() - 3 : std::string::npos;
    if (dots == std::string::npos) {
      EXPECT_EQ(refusal, c.refusal);
    } else {
      EXPECT_EQ(refusal.substr(0, dots), c.refusal.substr(0, dots)) << refusal;
    }
    // No JSON library exception name may leak into a refusal. The 1000-byte bound holds even for
    // the cases that quote a 1 MiB key or value.
    EXPECT_EQ(refusal.find("json.exception"), std::string::npos) << refusal;
    EXPECT_LT(refusal.size(), 1000u);
  }
}

// The variable store is bounded as a flash store is: a description whose variables together take
// more is refused, however small each one is.
TEST(MachineFile, TheVariablesTogetherAreBounded) {
  // 4000 variables of 0x10000 bytes each, the largest size one variable may have. The refusal
  // comes at index 15, so the sixteenth variable is the first too many.
  json many = {{"variables", json::array()}};
  for (int i = 0; i < 4000; i++) {
    many["variables"].push_back({{"name", "V" + std::to_string(i)}, {"guid", kGuid}, {"size", 0x10000}});
  }
  const std::string refusal = Refusal(many.dump());
  // rfind with position 0 checks that the message starts with this text.
  EXPECT_EQ(refusal.rfind("machine.json: /variables/15: the variables so far need ", 0), 0u) << refusal;
  EXPECT_NE(refusal.find("the store holds 1048576"), std::string::npos) << refusal;
  json &variables = many["variables"];
  // Keeping indices 0–14 leaves fifteen variables (15 × 65536 = 983040 bytes of data), which are
  // accepted.
  variables.erase(variables.begin() + 15, variables.end());
  EXPECT_EQ(Refusal(many.dump()), "");
}

// Warnings are statuses too (UEFI 2.10, Appendix D): taken by name, and named in the report.
TEST(MachineFile, WarningNamesAreStatuses) {
  EXPECT_EQ(wsim::ParseStatus(json("EFI_WARN_BUFFER_TOO_SMALL")), EFI_WARN_BUFFER_TOO_SMALL);
  EXPECT_EQ(wsim::ParseStatus(json("EFI_WARN_RESET_REQUIRED")), EFI_WARN_RESET_REQUIRED);
  EXPECT_EQ(wsim::StatusName(EFI_WARN_DELETE_FAILURE), "EFI_WARN_DELETE_FAILURE");
  // A value with no status name is printed as "status 0x" followed by its hex digits.
  EXPECT_EQ(wsim::StatusName(8), "status 0x8");
  EXPECT_THROW(wsim::ParseStatus(json("EFI_WARN_NOT_ONE")), wsim::MachineFileError);
}

TEST(MachineFile, NumbersAreTakenInFullInEitherNotation) {
  sim::Machine machine;
  // Keys and values may each be decimal or hex, with either prefix case: key "0X10" is register
  // 0x10, and the string "9" is read as 9.
  wsim::ApplyMachineConfig(json::parse(R"({"cmos": {"0x6F": "0xFF", "17": 255, "0X10": "9"}})"), machine);
  EXPECT_EQ(machine.cmos().Inspect(0x6F), 0xFF);
  EXPECT_EQ(machine.cmos().Inspect(17), 255);
  EXPECT_EQ(machine.cmos().Inspect(0x10), 9);

  // JSON built in code holds its integers signed; they read the same.
  sim::Machine built;
  wsim::ApplyMachineConfig(json{{"cmos", {{"0x6E", 200}}}}, built);
  EXPECT_EQ(built.cmos().Inspect(0x6E), 200);
  // A negative value is refused even when it reaches the reader as a signed integer.
  EXPECT_THROW(wsim::ApplyMachineConfig(json{{"cmos", {{"0x6E", -3}}}}, built), wsim::MachineFileError);
}

TEST(MachineFile, DevicePathsInTextFormBecomeTheirBinaryForm) {
  sim::Machine machine;
  wsim::ApplyMachineConfig(json::parse(Variable(R"j("device_path": "PciRoot(0x1)/Pci(0x2,0x0)/Pci(0x0,0x0)")j")),
                           machine);
  const EFI_GUID guid = wsim::ParseGuid(kGuid);
  // Find takes the variable's name as a UTF-16 string and its GUID, and returns null when no such
  // variable exists.
  const sim::Variable *v = machine.variables.Find(u"Setup", guid);
  ASSERT_NE(v, nullptr);
  // ACPI PNP0A03 UID 1, PCI device 2 function 0, PCI device 0 function 0, end (UEFI 2.10, 10.3).
  const std::vector<uint8_t> expected = {0x02, 0x01, 0x0C, 0x00, 0xD0, 0x41, 0x03, 0x0A, 0x01, 0x00,
                                         0x00, 0x00, 0x01, 0x01, 0x06, 0x00, 0x00, 0x02, 0x01, 0x01,
                                         0x06, 0x00, 0x00, 0x00, 0x7F, 0xFF, 0x04, 0x00};
  EXPECT_EQ(v->data, expected);
}

class MachineFileOnDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directory name joins the random seed and the test's name, so each test works in a folder
    // of its own; TearDown removes it with everything in it.
    dir_ = std::filesystem::temp_directory_path() /
           ("machine_file_test_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // Write returns the file's full path, which is the prefix each refusal from that file must start
  // with.
  std::string Write(const std::string &name, const std::string &text) {
    std::ofstream(dir_ / name) << text;
    return (dir_ / name).string();
  }
  static std::string Refusal(const std::string &path) {
    try {
      wsim::LoadMachineFile(path);
    } catch (const wsim::MachineFileError &e) {
      return e.what();
    }
    return "";
  }
  std::filesystem::path dir_;
};

TEST_F(MachineFileOnDisk, UnreadablePathsAreRefusedWithThePath) {
  // A folder and a missing path are each refused with the path as given. A bare name is looked up
  // in MachineDirectory with ".json" appended, and the refusal names that path.
  EXPECT_EQ(Refusal(dir_.string()), dir_.string() + ": is a folder, not a machine file");
  const std::string missing = (dir_ / "missing.json").string();
  EXPECT_EQ(Refusal(missing), missing + ": no such file (nor a shipped machine of that name)");
  EXPECT_EQ(Refusal("no-such-machine"),
            wsim::MachineDirectory() + "/no-such-machine.json: no such file (nor a shipped machine of that name)");
  // kMaxMachineFileBytes of content plus the surrounding JSON is larger than the limit, so the
  // file is refused by size and the limit 4194304 is quoted.
  const std::string big = Write("big.json", "{\"notes\": [\"" + std::string(wsim::kMaxMachineFileBytes, 'x') + "\"]}");
  EXPECT_EQ(Refusal(big).find(big + ": "), 0u);
  EXPECT_NE(Refusal(big).find("bytes, at most 4194304"), std::string::npos);
}

TEST_F(MachineFileOnDisk, AHostFileIsFoundBesideTheMachineAndBounded) {
  std::ofstream(dir_ / "app.bin", std::ios::binary) << "MZ-bytes";
  // The host path "app.bin" is relative and is found in the machine file's own folder.
  const std::string machine = Write("m.json", R"({"preboot": {"devices": [{"name": "u", "kind": "usb",
      "files": {"\\a.efi": {"content": "file", "path": "app.bin"}}}]}})");
  const json config = wsim::LoadMachineFile(machine);
  const wsim::MachineDescription d = wsim::ReadMachineDescription(config, "m.json");
  const sim::PrebootPlatformDescription &preboot = d.parts.Get<wsim::PrebootSection>().described;
  ASSERT_EQ(preboot.devices.size(), 1u);
  ASSERT_EQ(preboot.devices[0].files.size(), 1u);
  EXPECT_EQ(preboot.devices[0].files[0].second.bytes,
            std::vector<uint8_t>({'M', 'Z', '-', 'b', 'y', 't', 'e', 's'}));

  // Growing the file one byte past kMaxSimFileBytes makes the same machine file refused, with the
  // message naming the key path of the host file.
  std::filesystem::resize_file(dir_ / "app.bin", wsim::kMaxSimFileBytes + 1);  // sparse: nothing is written
  const std::string refusal = Refusal(machine);
  EXPECT_EQ(refusal.find(machine + ": /preboot/devices/0/files/\\a.efi/path: "), 0u) << refusal;
  EXPECT_NE(refusal.find("more than a simulated disk takes"), std::string::npos) << refusal;
}

// Host file names are anchored at the machine's folder before the section is read: a section of
// the wrong shape there is still refused by the reader, naming its key.
TEST_F(MachineFileOnDisk, APrebootSectionOfTheWrongShapeIsRefusedOnDisk) {
  const std::pair<const char *, const char *> cases[] = {
      {R"({"preboot": [1]})", "/preboot: expected an object"},
      {R"({"preboot": {"devices": {"a": 1}}})", "/preboot/devices: expected an array"},
      {R"({"preboot": {"devices": ["usb"]}})", "/preboot/devices/0: expected an object"},
      {R"({"preboot": {"devices": [{"name": "u", "kind": "usb", "files": [{"path": "a"}]}]}})",
       "/preboot/devices/0/files: expected an object"},
      {R"({"preboot": {"devices": [{"name": "u", "kind": "usb", "files": {"\\a": "file"}}]}})",
       "/preboot/devices/0/files/\\a: expected an object"},
      {R"({"preboot": {"devices": [{"name": "u", "kind": "usb", "files": {"\\a": {"content": "file", "path": 5}}}]}})",
       "/preboot/devices/0/files/\\a/path: expected a string"},
  };
  for (const auto &[text, refusal] : cases) {
    const std::string machine = Write("m.json", text);
    // find(...) == 0 checks that the refusal starts with the file's path and then the key path
    // with its expectation.
    EXPECT_EQ(Refusal(machine).find(machine + ": " + refusal), 0u) << text << "\n" << Refusal(machine);
  }
}

TEST(MachineFile, EveryShippedMachineLoadsAndSaysWhatItIs) {
  const auto machines = wsim::ListMachines();
  // At least seven machines ship, each with a description that is not empty and does not contain
  // "refused".
  EXPECT_GE(machines.size(), 7u);
  for (const auto &[name, description] : machines) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(description.empty());
    EXPECT_EQ(description.find("refused"), std::string::npos) << description;
  }
}

// Every case matches counting single-character insertions, deletions and substitutions, e.g.
// "misbehavior" to "misbehaviour" is one insertion, and "kitten" to "sitting" is two substitutions
// and one insertion.
TEST(MachineFile, EditDistance) {
  struct Case {
    const char *a, *b;
    size_t distance;
  } cases[] = {{"", "", 0},
               {"misbehavior", "misbehaviour", 1},
               {"vendorid", "vendor_id", 1},
               {"kitten", "sitting", 3},
               {"abc", "", 3},
               {"", "abc", 3},
               {"flaw", "lawn", 2}};
  for (const Case &c : cases) EXPECT_EQ(wsim::EditDistance(c.a, c.b), c.distance) << c.a << " " << c.b;
}

}  // namespace
