// The simulator's trusted-boot stages: request 22 armed at stage 1 goes through three staged
// resets to the measuring boot, and the report shows what RunTrustedBoot read and wrote on each;
// the default machine measures on its first boot; the machine description keys of the TPM, the
// flash part and the pending request are applied or refused.
#include <gtest/gtest.h>

#include <sstream>

#include "hw/cmos.h"
#include "sim/devices/tpm12.h"
#include "tcg/tpm12.h"
#include "wsim/boot.h"
#include "wsim/machine_config.h"

namespace {

using nlohmann::json;

const json *StageReport(const json &boot, const std::string &name) {
  for (const auto &s : boot["stages"]) {
    if (s["stage"] == name) return &s["report"];
  }
  return nullptr;
}

std::vector<std::string> Commands(const json &report) {
  std::vector<std::string> out;
  for (const auto &c : report["call"]["effects"]["tpm_commands"]) {
    out.push_back(c["command"].get<std::string>() +
                  (c["params"].get<std::string>().empty() ? "" : "(" + c["params"].get<std::string>() + ")"));
  }
  return out;
}

// The bytes the call received for a variable (its first read), or "" when it never read it.
std::string VariableRead(const json &report, const std::string &name) {
  for (const auto &v : report["call"]["effects"]["variables"]) {
    if (v["name"] == name) return v["data"];
  }
  return "";
}

// The CMOS register accesses of the call, "r XX" or "w XX" for the stage register.
std::vector<std::string> CmosAccesses(const json &report) {
  std::vector<std::string> out;
  for (const auto &r : report["call"]["effects"]["registers"]) {
    if (r["device"] != "CMOS" || r["address"] != hw::kCmosPpStageRegister) continue;
    out.push_back((r["write"].get<bool>() ? "w " : "r ") + std::to_string(r["value"].get<int>()));
  }
  return out;
}

TEST(WsimTrustedBoot, Request22GoesThroughThreeResetsToTheMeasuringBoot) {
  auto report = wsim::Simulate(wsim::LoadMachineFile("pp-request-22"), 4);
  ASSERT_EQ(report["boots"].size(), 4u);
  const int stages_after[] = {2, 3, 0, 0};
  const bool disabled_after[] = {false, true, false, false};
  // RunTrustedBoot reads the stage through GetPolicy, then (carrying out a stage) again, and
  // writes the next one.
  const std::vector<std::string> cmos[] = {
      {"r 1", "r 1", "w 2"}, {"r 2", "r 2", "w 3"}, {"r 3", "r 3", "w 0"}, {"r 0"}};
  for (int n = 0; n < 4; n++) {
    SCOPED_TRACE("boot " + std::to_string(n + 1));
    const auto &boot = report["boots"][n];
    EXPECT_EQ(boot["ended"], n < 3 ? "reset" : "completed");
    EXPECT_EQ(boot["cmos_pp_stage"], stages_after[n]);
    const auto *platform = StageReport(boot, "TPM platform");
    ASSERT_TRUE(platform);
    EXPECT_EQ((*platform)["startup"][0]["command"], "TPM_ORD_Startup");
    EXPECT_EQ((*platform)["startup"][0]["params"], "ST_CLEAR");
    const auto *tb = StageReport(boot, "Trusted boot");
    ASSERT_TRUE(tb);
    EXPECT_EQ(VariableRead(*tb, "ZELTCGPPIVAR"), "16 00 00 00 00");  // request 22
    EXPECT_EQ(CmosAccesses(*tb), cmos[n]);
    EXPECT_EQ((*tb)["tpm_flags_after"]["disable"], disabled_after[n]);
    EXPECT_EQ((*tb)["tpm_flags_after"]["deactivated"], disabled_after[n]);
    if (n < 3) {
      ASSERT_EQ((*tb)["pp_result_hobs"].size(), 1u);
      EXPECT_EQ((*tb)["pp_result_hobs"][0]["result"], 0);
      EXPECT_EQ((*tb)["call"]["reset"], 6);
      EXPECT_FALSE((*tb)["call"]["returned"].get<bool>());
      // The summary names the module whose PPI reset the machine, and the request it carried out.
      EXPECT_EQ(boot["summary"]["reset_by"], "TrustedBootPei");
      EXPECT_EQ(boot["summary"]["pp_request"]["request"], 22);
      EXPECT_EQ(boot["summary"]["dxe_drivers"], nullptr);
    } else {
      EXPECT_EQ((*tb)["call"]["status"], "EFI_SUCCESS");
      const auto &log = (*tb)["tcg_event_log_hobs"][0];
      EXPECT_EQ(log["event_count"], 3);
      ASSERT_EQ(log["events"].size(), 3u);
      EXPECT_EQ(log["events"][0]["event_type"], EV_S_CRTM_VERSION);
      EXPECT_EQ(log["events"][0]["event_type_name"], "EV_S_CRTM_VERSION");
      EXPECT_EQ(boot["summary"]["reset_by"], nullptr);
      EXPECT_EQ(Commands(*tb),
                (std::vector<std::string>{"TPM_ORD_GetCapability(TPM_CAP_FLAG, TPM_CAP_FLAG_PERMANENT)"}));
    }
  }
  EXPECT_EQ(
      Commands(*StageReport(report["boots"][1], "Trusted boot")),
      (std::vector<std::string>{"TSC_ORD_PhysicalPresence(TPM_PHYSICAL_PRESENCE_CMD_ENABLE)",
                                "TSC_ORD_PhysicalPresence(TPM_PHYSICAL_PRESENCE_PRESENT)", "TPM_ORD_ForceClear"}));
  std::ostringstream text;
  wsim::PrintReport(report, text);
  EXPECT_NE(text.str().find("PP_RESULT_HOB: request 22"), std::string::npos);
  EXPECT_NE(text.str().find("TCG_EVENT_LOG_HOB: MaxSize 256, UsedSize 112, EventCount 3"), std::string::npos);
  EXPECT_NE(text.str().find("CMOS 0x6F <- 0x02"), std::string::npos);
  EXPECT_NE(text.str().find("it reset the machine (port 0xCF9 <- 0x06)"), std::string::npos);
}

// A completed boot is followed by a restart: the next boot's TPM starts afresh, so the platform
// sends TPM_Startup again and presence can be locked again.
TEST(WsimTrustedBoot, EveryBootStartsTheTpmAfresh) {
  auto report = wsim::Simulate(wsim::LoadMachineFile("default"), 2);
  for (int n = 0; n < 2; n++) {
    SCOPED_TRACE("boot " + std::to_string(n + 1));
    const auto &boot = report["boots"][n];
    const auto *platform = StageReport(boot, "TPM platform");
    ASSERT_TRUE(platform);
    ASSERT_EQ((*platform)["startup"].size(), 1u);
    EXPECT_EQ((*platform)["startup"][0]["command"], "TPM_ORD_Startup");
    EXPECT_EQ((*platform)["startup"][0]["params"], "ST_CLEAR");
    const auto *tcg = StageReport(boot, "TCG platform");
    ASSERT_TRUE(tcg);
    EXPECT_EQ((*tcg)["assert"]["status"], "EFI_SUCCESS");
  }
}

TEST(WsimTrustedBoot, DefaultMachineMeasuresOnItsFirstBoot) {
  auto report = wsim::Simulate(wsim::LoadMachineFile("default"), 1);
  const auto &boot = report["boots"][0];
  EXPECT_EQ(boot["ended"], "completed");
  const auto *tb = StageReport(boot, "Trusted boot");
  ASSERT_TRUE(tb);
  EXPECT_EQ((*tb)["tcg_event_log_hobs"][0]["event_count"], 3);
  EXPECT_TRUE((*tb)["pp_result_hobs"].empty());
  EXPECT_EQ(CmosAccesses(*tb), (std::vector<std::string>{"r 0"}));
}

TEST(WsimTrustedBoot, DescriptionKeys) {
  auto config = wsim::LoadMachineFile("default");
  config["tpm"] = {{"faults", {{"no_device_ppi", true}}}};
  config["flash"] = {{"signature", false}};
  config["pp_request"] = {{"request", 5}, {"stage", 1}};
  auto report = wsim::Simulate(config, 2);
  // Without TPM_DEVICE_PPI the clear is recorded as EFI_NOT_FOUND's low bits and the boot resets.
  const auto *first = StageReport(report["boots"][0], "Trusted boot");
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["pp_result_hobs"][0]["result"], 0x000E);
  EXPECT_EQ(report["boots"][0]["ended"], "reset");
  // No signature: the log exists but stays empty.
  const auto *second = StageReport(report["boots"][1], "Trusted boot");
  EXPECT_EQ((*second)["tcg_event_log_hobs"][0]["event_count"], 0);

  for (const char *bad : {R"({"tpm": {"faults": {"init": "EFI_NOT_A_STATUS"}}})",
                          R"({"flash": {"write": [{"address": "0x1000", "data": "00"}]}})",
                          R"({"flash": {"regions": {"A": {"address": 5}}}})", R"({"pp_request": {"stage": 1}})"}) {
    sim::Machine m;
    EXPECT_THROW(wsim::ApplyMachineConfig(nlohmann::json::parse(bad), m), std::runtime_error) << bad;
  }
}

}  // namespace
