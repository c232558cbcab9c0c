// The simulator boots the shipped machines and reports what the modules did; the report itself
// touches no hardware: every CMOS access of a boot happened inside a recorded module call.
#include <gtest/gtest.h>

#include <sstream>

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
      EXPECT_EQ(s["report"]["fields"]["TrustedBootEnabled"], 1);
      EXPECT_EQ(s["report"]["fields"]["TpmOnWanted"], 1);
      // What GetPolicy read to fill it: the CMOS stage register among the variables.
      const json &registers = s["report"]["call"]["effects"]["registers"];
      ASSERT_EQ(registers.size(), 1u);
      EXPECT_EQ(registers[0]["device"], "CMOS");
      EXPECT_EQ(registers[0]["address"], "0x6F");
    }
  }
  EXPECT_TRUE(found);
  std::ostringstream text;
  wsim::PrintReport(report, text);
  EXPECT_NE(text.str().find("TrustedBootEnabled"), std::string::npos);
  EXPECT_NE(text.str().find("variable \"TCG\" (6 bytes asked): 00 01 01 00 00 00"), std::string::npos);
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
