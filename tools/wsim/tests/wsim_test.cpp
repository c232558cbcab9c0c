// The simulator boots the shipped machines and reports what the modules did.
#include <gtest/gtest.h>

#include <sstream>

#include "wsim/boot.h"
#include "wsim/machine_config.h"

namespace {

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
    }
  }
  EXPECT_TRUE(found);
  std::ostringstream text;
  wsim::PrintReport(report, text);
  EXPECT_NE(text.str().find("TrustedBootEnabled"), std::string::npos);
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
