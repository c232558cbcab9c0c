// The simulator boots the shipped machines and reports what the modules did; the report itself
// touches no hardware: every CMOS access of a boot happened inside a recorded module call.
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "hw/cmos.h"
#include "wsim/boot.h"
#include "wsim/machine_config.h"

namespace {

using nlohmann::json;

TEST(Wsim, DefaultMachineReportsThePolicyRecord) {
  auto report = wsim::Simulate(wsim::LoadMachineFile("default"), 1);
  ASSERT_EQ(report["boots"].size(), 1u);
  const auto &boot = report["boots"][0];
  EXPECT_EQ(boot["ended"], "completed");
  bool found = false;
  for (const auto &s : boot["stages"]) {
    if (s["stage"] == "TPM policy") {
      found = true;
      ASSERT_TRUE(s["report"].value("installed", false));
      EXPECT_EQ(s["report"]["status"], "EFI_SUCCESS");
      std::map<std::string, int> fields;
      for (const auto &f : s["report"]["fields"]) fields[f["name"].get<std::string>()] = f["value"].get<int>();
      EXPECT_EQ(fields["TrustedBootEnabled"], 1);
      EXPECT_EQ(fields["TpmOnWanted"], 1);
      // What GetPolicy read to fill it: the CMOS stage register among the variables.
      const json &registers = s["report"]["call"]["effects"]["registers"];
      ASSERT_EQ(registers.size(), 1u);
      EXPECT_EQ(registers[0]["device"], "CMOS");
      EXPECT_EQ(registers[0]["address"], hw::kCmosPpStageRegister);
    }
  }
  EXPECT_TRUE(found);
  std::ostringstream text;
  wsim::PrintReport(report, text);
  EXPECT_NE(text.str().find("TrustedBootEnabled"), std::string::npos);
  EXPECT_NE(text.str().find("variable \"TCG\" (6 bytes asked): 00 01 01 00 00 00"), std::string::npos);
}

// Each PEI entry point is watched as one call: what it looked up and read, and the PPIs it
// installed, by the names include/ gives them; a module that does not exist is named in the
// boot's summary.
TEST(Wsim, PeiEntriesShowWhatTheyReadAndInstalled) {
  auto config = wsim::LoadMachineFile("default");
  config["pei_modules"] = {"TpmPolicyPei", "MeInterfacePei", "NoSuchPei", "MeVersionPei"};
  const wsim::Report report = wsim::Simulate(config, 1);
  const json &boot = report["boots"][0];
  const json *pei = nullptr;
  for (const auto &s : boot["stages"]) {
    if (s["stage"] == "PEI dispatch") pei = &s["report"];
  }
  ASSERT_NE(pei, nullptr);
  const json &modules = (*pei)["modules"];
  ASSERT_EQ(modules.size(), 4u);
  EXPECT_EQ(modules[0]["ppis"], json({"TPM_POLICY_PPI"}));
  EXPECT_EQ(modules[1]["ppis"], json({"ME_HOST_INTERFACE_PPI", "ME_INTERFACE_READY_PPI"}));
  EXPECT_FALSE(modules[2]["loaded"].get<bool>());
  EXPECT_TRUE(modules[2]["entry"].is_null());
  const json &version = modules[3];
  EXPECT_EQ(version["status"], "EFI_SUCCESS");
  EXPECT_EQ(version["ppis"], json({"ME_MAJOR_VERSION_8_PPI"}));
  const json &effects = version["entry"]["effects"];
  ASSERT_EQ(effects["ppis_located"].size(), 1u);
  EXPECT_EQ(effects["ppis_located"][0]["name"], "EFI_PEI_READ_ONLY_VARIABLE_PPI");
  EXPECT_TRUE(effects["ppis_located"][0]["found"].get<bool>());
  ASSERT_EQ(effects["variables"].size(), 1u);
  EXPECT_EQ(effects["variables"][0]["name"], "MEMajorVersion");

  const json &summary = boot["summary"];
  EXPECT_EQ(summary["pei_modules"], json({{"listed", 4}, {"started", 3}}));
  ASSERT_EQ(summary["problems"].size(), 1u);
  EXPECT_NE(summary["problems"][0].get<std::string>().find("NoSuchPei not loaded"), std::string::npos);
  EXPECT_EQ(summary["text"].get<std::string>().rfind("boot 1: PEI 3/4 modules, DXE 4/4 drivers", 0), 0u)
      << summary["text"];
  std::ostringstream text;
  wsim::PrintReport(report, text);
  EXPECT_NE(text.str().find("looked up PPI EFI_PEI_READ_ONLY_VARIABLE_PPI: found"), std::string::npos);
  EXPECT_NE(text.str().find("problem: NoSuchPei not loaded"), std::string::npos);
  EXPECT_EQ(text.str().find("\x1b["), std::string::npos) << "no colour unless the stream has it on";
}

// CMOS accesses that the call records attribute to a module, in every stage of a boot.
void CountCmos(const json &node, size_t &reads, size_t &writes) {
  if (node.is_object()) {
    if (node.contains("effects")) {
      for (const auto &r : node["effects"].value("registers", json::array())) {
        if (r["device"] != "CMOS") continue;
        (r["write"].get<bool>() ? writes : reads)++;
      }
    }
    for (const auto &[key, value] : node.items()) {
      if (key != "effects") CountCmos(value, reads, writes);
    }
  } else if (node.is_array()) {
    for (const auto &value : node) CountCmos(value, reads, writes);
  }
}

TEST(Wsim, EveryCmosAccessOfABootIsInARecordedModuleCall) {
  struct Case {
    const char *machine;
    std::vector<size_t> reads, writes;  // per boot
  };
  // The policy reader's GetPolicy, RunTrustedBoot's GetPolicy and AssertPhysicalPresence's
  // GetPolicy read the stage register once each; a boot that carries out a request stage reads it
  // once more and writes the next stage (and never gets to AssertPhysicalPresence).
  const Case cases[] = {
      {"default", {3, 3}, {0, 0}},
      {"pp-request-22", {3, 3, 3, 3}, {1, 1, 1, 0}},
      {"pp-pending", {3, 3}, {0, 0}},
      {"me-never-ready", {1, 1}, {0, 0}},  // only the policy reader: no trusted-boot modules
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.machine);
    const json report = wsim::Simulate(wsim::LoadMachineFile(c.machine), static_cast<int>(c.reads.size()));
    for (size_t n = 0; n < c.reads.size(); n++) {
      SCOPED_TRACE("boot " + std::to_string(n + 1));
      const json &boot = report["boots"][n];
      size_t reads = 0, writes = 0;
      CountCmos(boot["stages"], reads, writes);
      EXPECT_EQ(boot["cmos_accesses"]["reads"], reads);
      EXPECT_EQ(boot["cmos_accesses"]["writes"], writes);
      EXPECT_EQ(reads, c.reads[n]);
      EXPECT_EQ(writes, c.writes[n]);
    }
  }
}

TEST(Wsim, MalformedDescriptionsAreRefusedWithAMessage) {
  sim::Machine machine;
  const char *bad[] = {
      R"({"variables": [{"name": "X", "guid": "not-a-guid"}]})",
      R"({"variables": [{"name": "X", "guid": "EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9", "data": "0"}]})",
      R"({"variables": [{"name": "X", "guid": "EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9", "size": 2, "set": {"5": 1}}]})",
      R"({"cmos": {"200": 1}})",
      R"([1, 2])",
  };
  for (const char *text : bad) {
    EXPECT_THROW(wsim::ApplyMachineConfig(nlohmann::json::parse(text), machine), std::runtime_error) << text;
  }
}

}  // namespace
