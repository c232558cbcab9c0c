// The simulator's TCG platform stage: a normal boot locks presence and leaves PCR 0 equal to the
// extend chain over the flash; a recorded request keeps presence asserted, and the report shows
// the variable the module read it from; the vendor-state part, the override PPIs and the staged
// request's boots; malformed descriptions are refused.
#include <gtest/gtest.h>

#include <sstream>

#include "sim/core/trace.h"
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

std::vector<std::string> AssertCommands(const json &stage) {
  std::vector<std::string> out;
  for (const auto &c : stage["assert"]["effects"]["tpm_commands"]) {
    out.push_back(c["command"].get<std::string>() +
                  (c["params"].get<std::string>().empty() ? "" : "(" + c["params"].get<std::string>() + ")"));
  }
  return out;
}

// The bytes a call received for each read of a variable, in order.
std::vector<std::string> Reads(const json &call, const std::string &name) {
  std::vector<std::string> out;
  for (const auto &v : call["effects"]["variables"]) {
    if (v["name"] == name)
      out.push_back(v["status"] == "EFI_SUCCESS" ? v["data"].get<std::string>() : v["status"].get<std::string>());
  }
  return out;
}

const std::string kCmdEnable = "TSC_ORD_PhysicalPresence(TPM_PHYSICAL_PRESENCE_CMD_ENABLE)";
const std::string kPresent = "TSC_ORD_PhysicalPresence(TPM_PHYSICAL_PRESENCE_PRESENT)";
const std::string kLock = "TSC_ORD_PhysicalPresence(TPM_PHYSICAL_PRESENCE_LOCK)";
const std::string kGetFlags = "TPM_ORD_GetCapability(TPM_CAP_FLAG, TPM_CAP_FLAG_PERMANENT)";

TEST(WsimTcgPlatform, NormalBootLocksPresenceAndPcr0MatchesTheFlash) {
  auto report = wsim::Simulate(wsim::LoadMachineFile("default"), 1);
  const auto &boot = report["boots"][0];
  ASSERT_EQ(boot["ended"], "completed");
  const json *s = StageReport(boot, "TCG platform");
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)["assert"]["status"], "EFI_SUCCESS");
  EXPECT_EQ((*s)["assert"]["decision"], "locked");
  EXPECT_EQ(AssertCommands(*s), (std::vector<std::string>{kGetFlags, kCmdEnable, kLock}));
  EXPECT_TRUE((*s)["assert"]["tpm_after"]["physical_presence_lock"].get<bool>());
  EXPECT_EQ((*s)["record"]["status"], "EFI_SUCCESS");
  EXPECT_EQ((*s)["pcr0"]["extends"], 2);
  EXPECT_TRUE((*s)["pcr0"]["matches"].get<bool>());
  EXPECT_EQ((*s)["pcr0"]["after"], (*s)["pcr0"]["independent"]);
  EXPECT_EQ((*s)["counter"]["status"], "EFI_SUCCESS");
  EXPECT_EQ(Reads((*s)["counter"], "MonotonicCounter"), (std::vector<std::string>{"01 00 00 00"}));
  // What the decision was made from: the variables (the policy's through GetPolicy), the CMOS
  // stage register, the TPM's vendor register and its answer.
  const json &assert_call = (*s)["assert"];
  EXPECT_EQ(Reads(assert_call, "ZELTCGPPIVAR").back(), "00 00 00 00 00");
  EXPECT_EQ(Reads(assert_call, "TcgINTPPI"), (std::vector<std::string>{"00 00 00 00"}));
  EXPECT_EQ(Reads(assert_call, "TCG"), (std::vector<std::string>{"00 01 01 00 00 00"}));
  std::vector<std::string> registers;
  for (const auto &r : assert_call["effects"]["registers"]) {
    registers.push_back(r["device"].get<std::string>() + " " + sim::Hex(r["address"].get<uint64_t>()) + " " +
                        std::to_string(r["value"].get<int>()));
  }
  EXPECT_EQ(registers, (std::vector<std::string>{"CMOS 0x6F 0", "TIS 0xFED40F00 4116"}));  // vendor 0x1014
  EXPECT_EQ(assert_call["tpm_state_told"]["by"], "TPM_ORD_GetCapability");
  EXPECT_EQ(assert_call["tpm_state_told"]["deactivated"], 0);
  const json &hobs = (*s)["hobs"];
  EXPECT_EQ(hobs["boot_mode_hob"]["boot_mode"], 0);
  EXPECT_EQ(hobs["tpm_flags_hob"]["deactivated"], 0);
  EXPECT_FALSE(hobs["counter_missing_hob"]["present"].get<bool>());

  std::ostringstream text;
  wsim::PrintReport(report, text);
  EXPECT_NE(text.str().find("physical presence locked"), std::string::npos);
  EXPECT_NE(text.str().find("-> matches"), std::string::npos);
}

TEST(WsimTcgPlatform, RecordedRequestKeepsPresenceAsserted) {
  auto report = wsim::Simulate(wsim::LoadMachineFile("pp-pending"), 1);
  const json *s = StageReport(report["boots"][0], "TCG platform");
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)["assert"]["decision"], "asserted");
  // The 0x15D1 part finishes its self-test first.
  EXPECT_EQ(AssertCommands(*s), (std::vector<std::string>{"TPM_ORD_ContinueSelfTest", kCmdEnable, kPresent}));
  EXPECT_TRUE((*s)["assert"]["tpm_after"]["physical_presence"].get<bool>());
  EXPECT_TRUE((*s)["pcr0"]["matches"].get<bool>());
  std::ostringstream text;
  wsim::PrintReport(report, text);
  EXPECT_NE(text.str().find("physical presence asserted"), std::string::npos);
  EXPECT_NE(text.str().find("variable \"ZELTCGPPIVAR\" (5 bytes asked): 05 00 00 00 00"), std::string::npos);
  // The module read the pending request from the variable.
  EXPECT_EQ(Reads((*s)["assert"], "ZELTCGPPIVAR").back(), "05 00 00 00 00");
}

// "ZELTCGPPIVAR" holds one byte, request 5, and the stage register is armed: both PEI modules read
// the short variable as missing, so the boot carries out no request (no command beyond the
// presence commands, no result HOB, the stage left alone) and presence is locked.
TEST(WsimTcgPlatform, AOneByteRequestVariableRunsNoRequestAndLocksPresence) {
  json machine = wsim::LoadMachineFile("default");
  for (auto &v : machine["variables"]) {
    if (v["name"] == "ZELTCGPPIVAR") v["data"] = "05";
  }
  machine["cmos"]["0x6F"] = 1;
  auto report = wsim::Simulate(machine, 1);
  const auto &boot = report["boots"][0];
  ASSERT_EQ(boot["ended"], "completed");
  const json *tb = StageReport(boot, "Trusted boot");
  ASSERT_TRUE(tb);
  EXPECT_TRUE((*tb)["pp_result_hobs"].empty());
  EXPECT_EQ((*tb)["cmos_pp_stage_after"], 1);
  EXPECT_EQ((*tb)["tcg_event_log_hobs"].size(), 1u);  // it measured instead
  const json *s = StageReport(boot, "TCG platform");
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)["assert"]["decision"], "locked");
  EXPECT_EQ(AssertCommands(*s), (std::vector<std::string>{kGetFlags, kCmdEnable, kLock}));
  EXPECT_TRUE((*s)["assert"]["tpm_after"]["physical_presence_lock"].get<bool>());
  EXPECT_FALSE((*s)["assert"]["tpm_after"]["physical_presence"].get<bool>());
}

// Request 22 resets three times before the platform gets to call TCG_PLATFORM_PPI; on the fourth
// boot the request is still recorded, so presence stays asserted.
TEST(WsimTcgPlatform, StagedRequestBootsReachTheStageOnlyWhenTheyMeasure) {
  auto report = wsim::Simulate(wsim::LoadMachineFile("pp-request-22"), 4);
  for (int n = 0; n < 3; n++) {
    for (const auto &stage : report["boots"][n]["stages"]) {
      if (stage["stage"] != "TCG platform") continue;
      EXPECT_EQ(stage["status"], "not_reached") << n;
      EXPECT_FALSE(stage["report"]["installed"].get<bool>()) << n;
      EXPECT_TRUE(stage["report"]["assert"].is_null()) << n;
    }
  }
  const json *s = StageReport(report["boots"][3], "TCG platform");
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)["assert"]["decision"], "asserted");
  EXPECT_TRUE((*s)["pcr0"]["matches"].get<bool>());
}

TEST(WsimTcgPlatform, VendorStatePartIsAskedWithItsOwnOrdinal) {
  for (bool deactivated : {false, true}) {
    SCOPED_TRACE(deactivated ? "deactivated" : "active");
    json config = wsim::LoadMachineFile("default");
    config["tpm"] = {{"present", true}, {"vendor_id", "0x1050"}, {"state", {{"deactivated", deactivated}}}};
    auto report = wsim::Simulate(config, 1);
    const json *s = StageReport(report["boots"][0], "TCG platform");
    ASSERT_TRUE(s);
    EXPECT_EQ(AssertCommands(*s),
              (std::vector<std::string>{"TPM_ORD_VendorStateQuery", kCmdEnable, deactivated ? kPresent : kLock}));
    // The module read the vendor register, and the part told it its state in its own answer.
    bool vendor_read = false;
    for (const auto &r : (*s)["assert"]["effects"]["registers"])
      vendor_read |= r["device"] == "TIS" && r["value"] == 0x1050;
    EXPECT_TRUE(vendor_read);
    EXPECT_EQ((*s)["assert"]["tpm_state_told"]["by"], "TPM_ORD_VendorStateQuery");
    EXPECT_EQ((*s)["assert"]["tpm_state_told"]["deactivated"], deactivated ? 1 : 0);
    // A deactivated TPM is not measured into.
    EXPECT_EQ((*s)["pcr0"]["extends"], deactivated ? 0 : 2);
    EXPECT_TRUE((*s)["pcr0"]["matches"].get<bool>());
    EXPECT_EQ((*s)["hobs"]["tpm_flags_hob"]["deactivated"], deactivated ? 1 : 0);
  }
}

TEST(WsimTcgPlatform, OverridePpisTakeOverTheirServices) {
  json config = wsim::LoadMachineFile("default");
  config["tcg_platform"] = {{"pp_override", "EFI_ACCESS_DENIED"}, {"counter_check_override", "EFI_SUCCESS"}};
  json variables = json::array();  // no "MonotonicCounter"
  for (const auto &v : config["variables"]) {
    if (v["name"] != "MonotonicCounter") variables.push_back(v);
  }
  config["variables"] = variables;
  auto report = wsim::Simulate(config, 1);
  const json *s = StageReport(report["boots"][0], "TCG platform");
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)["assert"]["status"], "EFI_ACCESS_DENIED");
  EXPECT_TRUE(AssertCommands(*s).empty());
  EXPECT_EQ((*s)["assert"]["decision"], "none");
  EXPECT_FALSE((*s)["hobs"]["counter_missing_hob"]["present"].get<bool>());
  EXPECT_TRUE((*s)["counter"]["effects"]["variables"].empty()) << "the override answers; nothing is read";
}

TEST(WsimTcgPlatform, MalformedOverridesAreRefused) {
  for (const char *text : {R"({"tcg_platform": {"pp_override": "EFI_NO_SUCH_THING"}})",
                           R"({"tcg_platform": {"unknown": 1}})", R"({"tcg_platform": [1]})"}) {
    sim::Machine machine;
    EXPECT_THROW(wsim::ApplyMachineConfig(json::parse(text), machine), std::runtime_error) << text;
  }
}

}  // namespace
