// Boots that are really separate, scenarios between boots, and the artifacts a boot leaves: the
// event log is read back with tpm2_eventlog (tpm2-tools) and replayed to the PCRs libtpms reports.
#include <gtest/gtest.h>
#include <unistd.h>
#include <openssl/evp.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "hw/heci.h"
#include "wsim/artifacts.h"
#include "wsim/boot.h"
#include "wsim/machine_config.h"
#include "wsim/scenario.h"

namespace {

using nlohmann::json;

const json *StageOf(const json &boot, const std::string &name) {
  for (const auto &s : boot["stages"]) {
    if (s["stage"] == name) return &s["report"];
  }
  return nullptr;
}

// The boot without the named keys and without its summary's line of text, which names the boot.
json Without(json boot, std::initializer_list<const char *> keys) {
  for (const char *k : keys) boot.erase(k);
  if (boot.contains("summary")) boot["summary"].erase("text");
  return boot;
}

// ---- Separate boots ---------------------------------------------------------------------------------

// Three boots of the default machine: each starts the TPM again, and the second and third are the
// same boot. The first differs from them only where a boot leaves something for the next: the
// video inventory's "Setup" byte 336 and "SysBuses" (written once), and the TPM's
// physicalPresenceCMDEnable, a permanent flag the first boot's TSC_PhysicalPresence sets.
TEST(WsimBoots, ThreeBootsOfTheDefaultMachineStartAlike) {
  const json report = wsim::Simulate(wsim::LoadMachineFile("default"), 3);
  const json &boots = report["boots"];
  ASSERT_EQ(boots.size(), 3u);
  EXPECT_EQ(Without(boots[1], {"boot"}), Without(boots[2], {"boot"}));
  for (const auto &boot : boots) {
    ASSERT_EQ(boot["ended"], "completed");
    const json *platform = StageOf(boot, "TPM platform");
    ASSERT_NE(platform, nullptr);
    ASSERT_EQ((*platform)["startup"].size(), 1u) << "the platform starts the TPM once per boot, and only this boot's";
    EXPECT_EQ((*platform)["startup"][0]["command"], "TPM_ORD_Startup");
    EXPECT_EQ((*platform)["startup"][0]["params"], "ST_CLEAR");
    EXPECT_EQ((*platform)["startup"][0]["return_name"], "TPM_SUCCESS");
  }
  EXPECT_EQ(boots[0]["started_by"], "power-on");
  EXPECT_EQ(boots[1]["started_by"], "warm reset");

  // Every difference between the first and second boot lies in what the first one left behind.
  const json patch = json::diff(Without(boots[0], {"boot", "started_by"}), Without(boots[1], {"boot", "started_by"}));
  for (const auto &op : patch) {
    const json::json_pointer at(op["path"].get<std::string>());
    std::string stage;
    for (json::json_pointer p = at; !p.empty(); p = p.parent_pointer()) {
      if (p.parent_pointer().to_string() == "/stages" && !p.empty()) stage = boots[0].at(p)["stage"];
    }
    const json before = boots[0].contains(at) ? boots[0].at(at) : json();
    const json after = boots[1].contains(at) ? boots[1].at(at) : json();
    const bool setup_bytes = before.is_string() && after.is_string() && before.get<std::string>().size() == 505 * 3 - 1;
    const bool tpm_flags = at.back() == "physical_presence_cmd_enable" || at.back() == "response" ||
                           at.back() == "bytes" || (at.back() == "data" && before.is_string() &&
                                                    before.get<std::string>().rfind("00 C4", 0) == 0);
    EXPECT_TRUE(stage == "Video inventory" || setup_bytes || tpm_flags)
        << "boot 2 differs from boot 1 at " << op["path"] << " (" << stage << "): " << before << " -> " << after;
  }
}

// A power cycle and a warm reset lose the same state, so the boots after them are alike.
TEST(WsimBoots, APowerCycleAndAWarmResetLeadToTheSameBoot) {
  std::vector<wsim::BootStep> steps(3);
  steps[1].restart = sim::RestartKind::kPowerCycle;
  const json report = wsim::Simulate(wsim::LoadMachineFile("default"), steps);
  const json &boots = report["boots"];
  EXPECT_EQ(boots[1]["started_by"], "power cycle");
  EXPECT_EQ(boots[2]["started_by"], "warm reset");
  EXPECT_EQ(Without(boots[1], {"boot", "started_by"}), Without(boots[2], {"boot", "started_by"}));
}

// ---- The event log --------------------------------------------------------------------------------

using Digest = std::array<uint8_t, 20>;

Digest Sha1(const uint8_t *data, size_t size) {
  Digest d{};
  unsigned int n = 0;
  EVP_Digest(data, size, d.data(), &n, EVP_sha1(), nullptr);
  return d;
}

std::string Hex(const Digest &d) {
  std::string out;
  char buf[3];
  for (uint8_t b : d) std::snprintf(buf, sizeof buf, "%02x", b), out += buf;
  return out;
}

// The flat log replayed here, independently of the simulator: PCR index -> value.
std::map<uint32_t, Digest> Replay(const std::vector<uint8_t> &log, size_t *events) {
  std::map<uint32_t, Digest> pcrs;
  size_t at = 0;
  *events = 0;
  while (at + 32 <= log.size()) {
    uint32_t index, size;
    std::memcpy(&index, log.data() + at, 4);
    std::memcpy(&size, log.data() + at + 28, 4);
    uint8_t both[40] = {};
    std::memcpy(both, pcrs[index].data(), 20);
    std::memcpy(both + 20, log.data() + at + 8, 20);
    pcrs[index] = Sha1(both, sizeof both);
    at += 32 + size;
    ++*events;
  }
  EXPECT_EQ(at, log.size()) << "the records fill the file exactly";
  return pcrs;
}

std::string RunCommand(const std::string &command) {
  std::string out;
  FILE *pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  EXPECT_EQ(pclose(pipe), 0) << command << "\n" << out;
  return out;
}

// A folder of this process's own under the temporary folder, so that two runs of the tests at once
// (two checkouts on one machine) do not write into each other's folders.
std::filesystem::path FreshFolder(const std::string &name) {
  const auto dir = std::filesystem::path(testing::TempDir()) / ("wsim-boots-" + std::to_string(getpid())) / name;
  std::filesystem::remove_all(dir);
  return dir;
}

std::vector<uint8_t> ReadBytes(const std::filesystem::path &path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

json ReadJson(const std::filesystem::path &path) {
  std::ifstream in(path);
  return json::parse(in);
}

// The later phase's log holds the two flash measurements PhysicalPresencePei made through the TCG
// service (extended in PEI, only logged now) and then the three events of TCG_EVENT_LOG_HOB (extended
// now). tpm2_eventlog reads the flat SHA-1 file and replays it to the PCR 0 that libtpms reports,
// as does a replay written here: an event extended twice, or left out, would break both.
TEST(WsimArtifacts, TheEventLogReplaysToThePcrsOfTheTpm) {
  std::vector<wsim::BootArtifacts> artifacts;
  const json report = wsim::Simulate(wsim::LoadMachineFile("default"), std::vector<wsim::BootStep>(1), &artifacts);
  const auto dir = FreshFolder("wsim-eventlog");
  wsim::WriteArtifacts(dir, artifacts);
  const auto log = ReadBytes(dir / "boot-1" / "eventlog.bin");
  size_t events = 0;
  const auto replayed = Replay(log, &events);
  EXPECT_EQ(events, 5u);

  const json *stage = StageOf(report["boots"][0], "Later-phase event log");
  ASSERT_NE(stage, nullptr);
  const json &logged = (*stage)["events"];
  ASSERT_EQ(logged.size(), 5u);
  for (size_t i = 0; i < 5; i++) {
    EXPECT_EQ(logged[i]["source"], i < 2 ? "TCG_SERVICE_PPI" : "TCG_EVENT_LOG_HOB") << i;
    EXPECT_EQ(logged[i]["extended"], i < 2 ? "in_pei" : "by_this_phase") << i;
  }
  EXPECT_EQ(logged[2]["event_type"], "EV_S_CRTM_VERSION");
  ASSERT_EQ((*stage)["pcrs"][0]["pcr_index"], 0);
  std::string tpm_pcr0 = (*stage)["pcrs"][0]["value"].get<std::string>();  // TPM_PcrRead, "AB CD ..."
  tpm_pcr0.erase(std::remove(tpm_pcr0.begin(), tpm_pcr0.end(), ' '), tpm_pcr0.end());
  std::transform(tpm_pcr0.begin(), tpm_pcr0.end(), tpm_pcr0.begin(), ::tolower);
  ASSERT_EQ(replayed.size(), 1u);
  EXPECT_EQ(Hex(replayed.at(0)), tpm_pcr0);

  const std::string yaml = RunCommand("tpm2_eventlog " + (dir / "boot-1" / "eventlog.bin").string() + " 2>&1");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(yaml, m, std::regex(R"(sha1:\s*\n\s*0\s*:\s*0x([0-9a-fA-F]{40}))"))) << yaml;
  std::string tool_pcr0 = m[1];
  std::transform(tool_pcr0.begin(), tool_pcr0.end(), tool_pcr0.begin(), ::tolower);
  EXPECT_EQ(tool_pcr0, tpm_pcr0) << yaml;
  EXPECT_EQ(std::count(yaml.begin(), yaml.end(), '\n') > 0, true);
  EXPECT_NE(yaml.find("EV_S_CRTM_VERSION"), std::string::npos);
}

// An event log without events (a deactivated TPM measures nothing) is no file: the flat SHA-1 form
// has no header, and tpm2_eventlog refuses an empty file.
TEST(WsimArtifacts, AnEmptyEventLogLeavesNoFile) {
  const auto dir = FreshFolder("wsim-empty-log");
  wsim::BootArtifacts empty;
  empty.boot = 1;
  empty.event_log.emplace();
  wsim::WriteArtifacts(dir, {empty});
  EXPECT_TRUE(std::filesystem::exists(dir / "boot-1" / "hobs.json"));
  EXPECT_FALSE(std::filesystem::exists(dir / "boot-1" / "eventlog.bin"));
}

// Two runs of every shipped machine and scenario write the same report and the same artifacts,
// byte for byte: nothing of the host (addresses, handles, time) reaches them.
TEST(WsimArtifacts, EveryShippedMachineAndScenarioIsReproducible) {
  std::vector<std::string> runs;
  for (const auto &e : std::filesystem::directory_iterator(wsim::MachineDirectory())) {
    if (e.path().extension() == ".json" && e.path().stem() != "machine.schema") {
      runs.push_back("--machine " + e.path().stem().string());
    }
  }
  for (const auto &e : std::filesystem::directory_iterator(wsim::ScenarioDirectory())) {
    if (e.path().extension() == ".json" && e.path().stem() != "scenario.schema") {
      runs.push_back("--scenario " + e.path().stem().string());
    }
  }
  ASSERT_GE(runs.size(), 10u);
  auto files = [](const std::filesystem::path &dir) {
    std::map<std::string, std::string> out;
    for (const auto &e : std::filesystem::recursive_directory_iterator(dir)) {
      if (!e.is_regular_file()) continue;
      const auto bytes = ReadBytes(e.path());
      out[std::filesystem::relative(e.path(), dir).string()] = std::string(bytes.begin(), bytes.end());
    }
    return out;
  };
  for (const std::string &run : runs) {
    SCOPED_TRACE(run);
    std::map<std::string, std::string> first;
    for (int i = 0; i < 2; i++) {
      const auto dir = FreshFolder("wsim-reproducible-" + std::to_string(i));
      std::filesystem::create_directories(dir);
      RunCommand(std::string(WSIM_EXECUTABLE) + " " + run + " --quiet --out " + (dir / "out").string() + " --json " +
                 (dir / "report.json").string() + " 2>&1");
      const auto now = files(dir);
      EXPECT_GT(now.size(), 2u);
      if (i == 0) {
        first = now;
        continue;
      }
      ASSERT_EQ(now.size(), first.size());
      for (const auto &[name, bytes] : now) EXPECT_TRUE(first[name] == bytes) << name << " differs";
    }
  }
}

// Every artifact of a completed boot, checked against what the machine holds.
TEST(WsimArtifacts, ACompletedBootLeavesEveryArtifact) {
  const auto dir = FreshFolder("wsim-artifacts");
  const std::string out = RunCommand(std::string(WSIM_EXECUTABLE) + " --quiet --out " + dir.string() + " 2>&1");
  const auto boot = dir / "boot-1";
  for (const char *file : {"eventlog.bin", "hobs.json", "variables.json", "post-codes.txt", "console.txt", "hii.json",
                           "vga-devices.json"}) {
    EXPECT_TRUE(std::filesystem::exists(boot / file)) << file;
  }
  // The HOB list from the hand-off HOB to its end, our HOBs decoded.
  const json hobs = ReadJson(boot / "hobs.json");
  ASSERT_FALSE(hobs.empty());
  EXPECT_EQ(hobs.front()["type"], "EFI_HOB_TYPE_HANDOFF");
  EXPECT_EQ(hobs.back()["type"], "EFI_HOB_TYPE_END_OF_HOB_LIST");
  std::map<std::string, json> named;
  for (const auto &h : hobs) {
    if (h.contains("name") && !h["name"].get<std::string>().empty()) named[h["name"]] = h;
  }
  ASSERT_TRUE(named.count("TCG_EVENT_LOG_HOB"));
  EXPECT_EQ(named["TCG_EVENT_LOG_HOB"]["contents"]["EventCount"], 3);
  EXPECT_EQ(named["TCG_EVENT_LOG_HOB"]["contents"]["events"].size(), 3u);
  ASSERT_TRUE(named.count("TPM_FLAGS_HOB"));
  EXPECT_EQ(named["TPM_FLAGS_HOB"]["contents"]["deactivated"], 0);
  ASSERT_TRUE(named.count("BOOT_MODE_HOB"));
  EXPECT_EQ(named["BOOT_MODE_HOB"]["contents"]["BootMode"], 0);
  EXPECT_TRUE(named.count("FIRMWARE_REGION_HOB"));

  // The variable store after the boot: what the machine file set and what the drivers wrote.
  std::map<std::string, json> variables;
  for (const auto &v : ReadJson(boot / "variables.json")) variables[v["name"]] = v;
  ASSERT_TRUE(variables.count("TCG"));
  EXPECT_EQ(variables["TCG"]["data"], "00 01 01 00 00 00");
  EXPECT_EQ(variables["TCG"]["attribute_names"], json({"NON_VOLATILE", "BOOTSERVICE_ACCESS", "RUNTIME_ACCESS"}));
  ASSERT_TRUE(variables.count("VgaDeviceCount"));
  EXPECT_EQ(variables["VgaDeviceCount"]["attributes"], 6);

  // The video inventory as the driver stored it, and the HII database's keyboard layout.
  const json vga = ReadJson(boot / "vga-devices.json");
  ASSERT_EQ(vga["records"].size(), vga["VgaDeviceCount"].get<size_t>());
  size_t primaries = 0;
  for (const auto &r : vga["records"]) {
    primaries += r["Primary"].get<int>();
    EXPECT_EQ(r["DevicePath"].get<std::string>().rfind("PciRoot(", 0), 0u) << r;
  }
  EXPECT_EQ(primaries, 1u);
  const json hii = ReadJson(boot / "hii.json");
  ASSERT_EQ(hii.size(), 1u);
  EXPECT_EQ(hii[0]["driver"], "KeyboardLayoutDxe");
  EXPECT_EQ(hii[0]["packages"][0]["type_name"], "KEYBOARD_LAYOUT");
  EXPECT_EQ(hii[0]["packages"][0]["layouts"][0]["descriptors"], 105);
  EXPECT_TRUE(ReadBytes(boot / "post-codes.txt").empty()) << "a healthy boot writes no POST code";
}

// An ME that stops draining its buffer makes the transport write its POST code: the file lists it.
TEST(WsimArtifacts, PostCodesAreListedInTheOrderWritten) {
  json config = wsim::LoadMachineFile("default");
  config["me"]["misbehaviour"] = "stops_draining";
  std::vector<wsim::BootArtifacts> artifacts;
  wsim::Simulate(config, std::vector<wsim::BootStep>(1), &artifacts);
  const auto dir = FreshFolder("wsim-post-codes");
  wsim::WriteArtifacts(dir, artifacts);
  std::ifstream codes(dir / "boot-1" / "post-codes.txt");
  std::vector<std::string> lines;
  for (std::string line; std::getline(codes, line);) lines.push_back(line);
  ASSERT_FALSE(lines.empty());
  char expected[8];
  std::snprintf(expected, sizeof expected, "0x%02X", hw::kMePostCodeNotDrained);
  for (const auto &line : lines) EXPECT_EQ(line, expected);
}

// A boot that ends in a physical-presence reset never reaches the later phase: it leaves no event
// log and no DXE artifacts, but its HOB list holds PP_RESULT_HOB.
TEST(WsimArtifacts, ABootThatResetsInPeiLeavesItsHobsOnly) {
  std::vector<wsim::BootArtifacts> artifacts;
  wsim::Simulate(wsim::LoadMachineFile("pp-request-22"), std::vector<wsim::BootStep>(1), &artifacts);
  ASSERT_EQ(artifacts.size(), 1u);
  EXPECT_FALSE(artifacts[0].event_log);
  EXPECT_FALSE(artifacts[0].screen);
  EXPECT_FALSE(artifacts[0].hii);
  bool result = false;
  for (const auto &h : wsim::HobListJson(artifacts[0].hob_list)) {
    if (h.value("name", "") == "PP_RESULT_HOB") {
      result = true;
      EXPECT_EQ(h["contents"]["Request"], 22);
      EXPECT_EQ(h["contents"]["ResultName"], "TPM_SUCCESS");
    }
  }
  EXPECT_TRUE(result);
}

// The HOB decoder reads a list that lies about its lengths without leaving it.
TEST(WsimArtifacts, AHobListWithBadLengthsIsReadWithinItsBytes) {
  struct Case {
    const char *what;
    std::vector<uint8_t> bytes;
  };
  const std::vector<Case> cases = {
      {"a length of zero", {0x04, 0x00, 0x00, 0x00, 0, 0, 0, 0}},
      {"a length past the end", {0x04, 0x00, 0x40, 0x00, 0, 0, 0, 0}},
      {"a header cut short", {0x04, 0x00, 0x08}},
      {"a GUID HOB shorter than its GUID", {0x04, 0x00, 0x0C, 0x00, 0, 0, 0, 0, 1, 2, 3, 4}},
  };
  for (const Case &c : cases) {
    const json hobs = wsim::HobListJson(c.bytes);
    ASSERT_FALSE(hobs.empty()) << c.what;
    EXPECT_TRUE(hobs.back().contains("problem") || !hobs.back().contains("guid")) << c.what << ": " << hobs;
  }
}

// ---- Scenarios ------------------------------------------------------------------------------------

// What each boot's HOB list says about the physical-presence request and the TPM.
struct PpBoot {
  std::optional<int> request;    // PP_RESULT_HOB's request, when a stage ran
  std::optional<int> deactivated;  // TPM_FLAGS_HOB byte 18, when PhysicalPresencePei recorded it
};

PpBoot ReadPpBoot(const wsim::BootArtifacts &a) {
  PpBoot b;
  for (const auto &h : wsim::HobListJson(a.hob_list)) {
    if (h.value("name", "") == "PP_RESULT_HOB") b.request = h["contents"]["Request"].get<int>();
    if (h.value("name", "") == "TPM_FLAGS_HOB") b.deactivated = h["contents"]["deactivated"].get<int>();
  }
  return b;
}

std::string PresenceOf(const json &boot) {
  const json *stage = StageOf(boot, "TCG platform");
  return stage ? stage->dump() : "";
}

// Request 7 turns the TPM off and request 6 on again, each in a boot that ends in a reset; the boots
// after them measure or not as the TPM's state says, and a power cycle in between changes nothing
// of the TPM's permanent state.
TEST(WsimScenarios, PhysicalPresenceRequestsWalkThroughTheirBoots) {
  const wsim::Scenario s = wsim::LoadScenarioFile("pp-enable-activate");
  std::vector<wsim::BootArtifacts> artifacts;
  const json report = wsim::Simulate(s.machine, s.steps, &artifacts);
  const json &boots = report["boots"];
  ASSERT_EQ(boots.size(), 5u);
  struct Expect {
    const char *ended;
    std::optional<int> request, deactivated;
    size_t logged_events;
  };
  const Expect expect[] = {
      {"reset", 7, std::nullopt, 0},   // the request is carried out, then the reset
      {"completed", std::nullopt, 1, 0},  // off: no measurement at all
      {"reset", 6, std::nullopt, 0},
      {"completed", std::nullopt, 0, 5},  // on again: the flash and the PEI log measured
      {"completed", std::nullopt, 0, 5},
  };
  for (size_t i = 0; i < boots.size(); i++) {
    SCOPED_TRACE("boot " + std::to_string(i + 1));
    EXPECT_EQ(boots[i]["ended"], expect[i].ended);
    const PpBoot b = ReadPpBoot(artifacts[i]);
    EXPECT_EQ(b.request, expect[i].request);
    EXPECT_EQ(b.deactivated, expect[i].deactivated);
    size_t events = 0;
    if (artifacts[i].event_log) Replay(*artifacts[i].event_log, &events);
    EXPECT_EQ(events, expect[i].logged_events);
  }
  EXPECT_EQ(boots[2]["started_by"], "power cycle");
  EXPECT_EQ(boots[2]["actions_before"].back(),
            "physical-presence request 6 armed at stage 1 (\"ZELTCGPPIVAR\" byte 0, CMOS stage register)");
  // With the request code withdrawn, PhysicalPresencePei locks presence; before, it kept it open.
  EXPECT_NE(PresenceOf(boots[3]).find("asserted"), std::string::npos);
  EXPECT_NE(PresenceOf(boots[4]).find("locked"), std::string::npos);
}

// Request 22 takes three staged boots (each ending in a reset) before a boot measures.
TEST(WsimScenarios, AClearRequestTakesItsThreeStages) {
  const wsim::Scenario s = wsim::LoadScenarioFile("pp-clear");
  std::vector<wsim::BootArtifacts> artifacts;
  const json report = wsim::Simulate(s.machine, s.steps, &artifacts);
  const json &boots = report["boots"];
  ASSERT_EQ(boots.size(), 5u);
  const int stage_after[] = {2, 3, 0, 0, 0};
  for (size_t i = 0; i < boots.size(); i++) {
    SCOPED_TRACE("boot " + std::to_string(i + 1));
    EXPECT_EQ(boots[i]["ended"], i < 3 ? "reset" : "completed");
    EXPECT_EQ(boots[i]["cmos_pp_stage"], stage_after[i]);
    EXPECT_EQ(ReadPpBoot(artifacts[i]).request, i < 3 ? std::optional<int>(22) : std::nullopt);
    EXPECT_EQ(artifacts[i].event_log.has_value(), i >= 3);
    // No owner is ever installed (TPM_CAP_PROP_OWNER), although TPM_PERMANENT_FLAGS.ownership, which
    // only allows one to be installed, stays set through TPM_ForceClear.
    const json *trusted = StageOf(boots[i], "Trusted boot");
    ASSERT_NE(trusted, nullptr);
    EXPECT_EQ((*trusted)["tpm_flags_after"]["owner_installed"], false);
    EXPECT_EQ((*trusted)["tpm_flags_after"]["ownership"], true);
    EXPECT_EQ(boots[i]["summary"]["tpm"]["owned"], false);
    EXPECT_EQ(boots[i]["summary"]["text"].get<std::string>().find("owned"), std::string::npos)
        << boots[i]["summary"]["text"];
  }
}

// The preboot application is tampered with, deleted and installed again between boots: the
// launcher's answer follows the disk.
TEST(WsimScenarios, APrebootFileChangeReachesTheNextBoot) {
  const wsim::Scenario s = wsim::LoadScenarioFile("preboot-file-change");
  const json report = wsim::Simulate(s.machine, s.steps);
  const json &boots = report["boots"];
  ASSERT_EQ(boots.size(), 4u);
  std::vector<std::string> launches;
  for (const auto &boot : boots) {
    const json *stage = StageOf(boot, "Preboot launcher");
    ASSERT_NE(stage, nullptr);
    launches.push_back(stage->dump());
  }
  EXPECT_EQ(launches[0], launches[3]) << "reinstalled and signed again, the application starts as on the first boot";
  EXPECT_NE(launches[1], launches[0]);
  EXPECT_NE(launches[2], launches[1]);
}

// Broken scenarios are refused with the JSON pointer of what is wrong.
TEST(WsimScenarios, BrokenScenariosAreRefusedWithTheirKeyPath) {
  struct Case {
    std::string text;
    const char *message;  // a part of the refusal
  };
  const std::vector<Case> cases = {
      {R"({"machine": "default", "boots": [{}], "boot": []})", "s.json: /boot: unknown key; did you mean \"boots\"?"},
      {R"({"machine": "default"})", "s.json: /: \"boots\" is missing"},
      {R"({"machine": "default", "boots": []})", "/boots: no boots"},
      {R"({"machine": "default", "boots": {}})", "/boots: expected an array, got an object"},
      {R"({"machine": "no-such-machine", "boots": [{}]})", "nor a shipped machine of that name"},
      {R"({"machine": "default", "boots": [{"restart": "power_cycle"}]})",
       "/boots/0/restart: the first boot starts from power-on"},
      {R"({"machine": "default", "boots": [{}, {"restart": "cold"}]})",
       "/boots/1/restart: \"cold\" is not one of warm_reset, power_cycle"},
      {R"({"machine": "default", "boots": [{"actions": [{"do": "set_var"}]}]})", "/boots/0/actions/0/do: \"set_var\""},
      {R"({"machine": "default", "boots": [{"actions": [{"do": "pp_request", "request": 256}]}]})",
       "/boots/0/actions/0/request: 256 is out of range 0–255"},
      {R"({"machine": "default", "boots": [{"actions": [{"do": "pp_request", "request": -1}]}]})",
       "/boots/0/actions/0/request: -1 is out of range 0–255"},
      {R"({"machine": "default", "boots": [{"actions": [{"do": "pp_request", "reqest": 6}]}]})",
       "/boots/0/actions/0/reqest: unknown key; did you mean \"request\"?"},
      {R"({"machine": "default", "boots": [{"actions": [{"do": "set_variable", "name": "X",
           "guid": "A8A2093B-FEFA-43C1-8E62-CE526847265E", "attributes": 6, "data": "00"}]}]})",
       "/boots/0/actions/0/attributes: lacks EFI_VARIABLE_NON_VOLATILE"},
      {R"({"machine": "default", "boots": [{"actions": [{"do": "set_variable", "name": "X",
           "guid": "A8A2093B", "data": "00"}]}]})", "/boots/0/actions/0/guid: expected a GUID"},
      {R"({"machine": "default", "boots": [{"actions": [{"do": "set_variable", "name": "X",
           "guid": "A8A2093B-FEFA-43C1-8E62-CE526847265E", "data": "0G"}]}]})", "/boots/0/actions/0/data: expected hexadecimal bytes"},
      {R"({"machine": "default", "boots": [{"actions": [{"do": "write_file", "device": "floppy", "path": "\\A",
           "content": "test-app"}]}]})", "/boots/0/actions/0/device: the machine has no boot device \"floppy\""},
      {R"({"machine": "default", "boots": [{"actions": [{"do": "write_file", "device": "nvme0", "path": "\\A",
           "content": "hex", "bytes": "00", "flip_bit": 8}]}]})", "/boots/0/actions/0/flip_bit: 8 is out of range 0–7"},
      {R"({"machine": "default", "boots": [{"actions": [{"do": "write_file", "device": "pxe4", "path": "\\A",
           "content": "test-app"}]}]})", "the boot device \"pxe4\" has no file system"},
      {"{\"machine\": \"default\",\n \"boots\": [}", "s.json: line 2, column 12: "},
      {R"([1, 2])", "s.json: /: expected an object, got an array"},
      {"{\"machine\": \"default\", \"boots\": [{}], \"description\": " + std::string(40, '[') + "]", "nested more than 32 deep"},
  };
  for (const Case &c : cases) {
    try {
      wsim::LoadScenarioText(c.text, "s.json", ".");
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const std::runtime_error &e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what() << "\nexpected: " << c.message;
    }
  }
}

// A scenario's 101st boot is refused before anything is made for it.
TEST(WsimScenarios, TheNumberOfBootsIsBounded) {
  json text = {{"machine", "default"}, {"boots", json::array()}};
  for (size_t i = 0; i <= wsim::kScenarioMaxBoots; i++) text["boots"].push_back(json::object());
  EXPECT_THROW(wsim::LoadScenarioText(text.dump(), "s.json", "."), std::runtime_error);
}

}  // namespace
