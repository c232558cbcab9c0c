// The simulator's SMM call stage: in the default boot SmmCallDispatcher starts twice and the
// operating system's calls show a dispatched call, a warning, a bad signature, a refused SMRAM
// buffer and command 15 with the call after it; a machine without the service, a machine's own
// calls and results; malformed descriptions are refused.
#include <gtest/gtest.h>

#include <sstream>

#include "protocol/ucal_service.h"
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

// An operation's arguments as the text report writes them: a value, or where it points in the buffer.
std::vector<std::string> Arguments(const json &operation) {
  std::vector<std::string> out;
  for (const auto &a : operation["arguments"]) {
    out.push_back(a["buffer_offset"].is_null() ? sim::Hex(a["value"].get<uint64_t>())
                                               : "&buffer[" + sim::Hex(a["buffer_offset"].get<uint64_t>(), 2) + "]");
  }
  return out;
}

json SmmCallsReport(const json &config) {
  auto report = wsim::Simulate(config, 1);
  const auto &boot = report["boots"][0];
  EXPECT_EQ(boot["ended"], "completed");
  const json *s = StageReport(boot, "SMM call dispatcher");
  EXPECT_TRUE(s);
  return s ? *s : json();
}

TEST(WsimSmmCalls, DefaultBootStartsTwiceAndShowsEachCall) {
  auto report = wsim::Simulate(wsim::LoadMachineFile("default"), 1);
  const json *s = StageReport(report["boots"][0], "SMM call dispatcher");
  ASSERT_TRUE(s);
  const json &startup = (*s)["startup"];
  EXPECT_EQ(startup["outside_copy"], "EFI_SUCCESS");
  EXPECT_EQ(startup["smram_copy"], "EFI_SUCCESS");
  EXPECT_EQ(startup["sw_smi_handlers"], json::array({UCAL_SW_SMI_VALUE}));
  EXPECT_EQ(startup["published_interface"], "service");

  const json &calls = (*s)["calls"];
  ASSERT_EQ(calls.size(), 6u);
  // A dispatched call: operation 11 with Arg08, success, the carry cleared.
  ASSERT_EQ(calls[0]["operations"].size(), 1u);
  EXPECT_EQ(calls[0]["operations"][0]["position"], 11);
  EXPECT_EQ(Arguments(calls[0]["operations"][0]), (std::vector<std::string>{"0x1000"}));
  EXPECT_EQ(calls[0]["status"], "EFI_SUCCESS");
  EXPECT_TRUE(calls[0]["carry_before"].get<bool>());
  EXPECT_FALSE(calls[0]["carry_after"].get<bool>());
  EXPECT_EQ(calls[0]["changed_bytes"].size(), 8u) << "the status field, every byte of it";
  // The warning: stored, and the carry set.
  EXPECT_EQ(calls[1]["operations"][0]["position"], 13);
  EXPECT_EQ(Arguments(calls[1]["operations"][0]), (std::vector<std::string>{"0x20", "0x80000001"}));
  EXPECT_EQ(calls[1]["status_value"], 4);
  EXPECT_TRUE(calls[1]["carry_after"].get<bool>());
  EXPECT_EQ(calls[1]["cpu"], 1);
  // The bad signature: stored as EFI_INVALID_PARAMETER, nothing called.
  EXPECT_TRUE(calls[2]["operations"].empty());
  EXPECT_EQ(calls[2]["status"], "EFI_INVALID_PARAMETER");
  EXPECT_TRUE(calls[2]["carry_after"].get<bool>());
  // The buffer inside SMRAM: refused, nothing called, carry set.
  EXPECT_TRUE(calls[3]["buffer_in_smram"].get<bool>());
  EXPECT_EQ(calls[3]["edi"], 0x7F000100u);
  EXPECT_TRUE(calls[3]["operations"].empty());
  EXPECT_TRUE(calls[3]["status"].is_null());
  EXPECT_TRUE(calls[3]["changed_bytes"].empty()) << "SMRAM left as it was";
  EXPECT_TRUE(calls[3]["carry_after"].get<bool>());
  // Command 15, then a call that finds the dispatcher disabled: the handler runs, touches nothing.
  EXPECT_EQ(calls[4]["status"], "EFI_SUCCESS");
  EXPECT_EQ(calls[5]["handlers_run"], 1);
  EXPECT_TRUE(calls[5]["operations"].empty());
  EXPECT_TRUE(calls[5]["status"].is_null());
  EXPECT_TRUE(calls[5]["changed_bytes"].empty());
  EXPECT_EQ(calls[5]["eflags_after"], calls[5]["eflags_before"]);

  std::ostringstream text;
  wsim::PrintReport(report, text);
  EXPECT_NE(text.str().find("SmmCallDispatcher: outside SMM returned EFI_SUCCESS; its copy in SMRAM returned "
                            "EFI_SUCCESS"),
            std::string::npos);
  EXPECT_NE(text.str().find("4. buffer inside SMRAM"), std::string::npos);
  EXPECT_NE(text.str().find("operation 11(0x1000)"), std::string::npos);
}

TEST(WsimSmmCalls, WithoutTheServiceNoSmiIsRegistered) {
  json config = wsim::LoadMachineFile("default");
  config["ucal"] = {{"service", false}};
  const json s = SmmCallsReport(config);
  EXPECT_TRUE(s["startup"]["sw_smi_handlers"].empty());
  EXPECT_EQ(s["startup"]["published_interface"], "null");
  for (const auto &c : s["calls"]) {
    EXPECT_EQ(c["handlers_run"], 0);
    EXPECT_TRUE(c["changed_bytes"].empty());
  }
}

TEST(WsimSmmCalls, MachineChoosesCallsAndResults) {
  json config = wsim::LoadMachineFile("default");
  config["ucal"] = json::parse(R"({
    "results": {"10": "EFI_DEVICE_ERROR"},
    "buffer": "0x00200040",
    "calls": [{"what": "six arguments", "command": 12, "arg08": "0x11", "arg18": "0xFFFFFFFF",
               "arg20": 2, "arg28": 3, "arg30": 4, "arg38": 5, "cpu": 3},
              {"command": 8}]
  })");
  const json s = SmmCallsReport(config);
  ASSERT_EQ(s["calls"].size(), 2u);
  EXPECT_EQ(s["buffer"], 0x00200040);
  EXPECT_EQ(s["calls"][0]["edi"], 0x00200040);
  EXPECT_EQ(Arguments(s["calls"][0]["operations"][0]),
            (std::vector<std::string>{"0x11", "0xFFFFFFFF", "0x2", "0x3", "0x4", "0x5"}));
  EXPECT_EQ(s["calls"][0]["status"], "EFI_DEVICE_ERROR");
  EXPECT_EQ(s["calls"][1]["what"], "command 8");
  EXPECT_EQ(Arguments(s["calls"][1]["operations"][0]), (std::vector<std::string>{"&buffer[0x14]"}));
}

// The SMM services' readings come from the machine file: a map of 64 regions is held (the buffer
// in SMRAM refused, the others served); past the dispatcher's limit, or without the access
// protocol, the dispatcher starts and refuses every call.
TEST(WsimSmmCalls, MachineChoosesTheSmmServicesReadings) {
  struct Case {
    const char *smm;
    bool served;
  };
  const Case cases[] = {
      {R"({"access": {"regions": 64, "order": "descending", "size_on_too_small": "left",
                      "buffer_on_too_small": "filled", "warning": "with_map", "second_call": "fewer"},
           "base": {"in_smm_status": "EFI_DEVICE_ERROR", "in_smm_outside": "left", "register_status": "loaded",
                    "smst_status": 5},
           "protocol_lookup": {"found_status": "EFI_NOT_FOUND", "miss": "left"},
           "sw_dispatch": {"register_status": 1, "context": "null"}})",
       true},
      {R"({"access": {"regions": 65}})", false},
      {R"({"access": {"present": false}})", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.smm);
    json config = wsim::LoadMachineFile("default");
    config["dxe"]["smm"] = json::parse(c.smm);
    config["ucal"] = {{"area_output", 8}};
    const json s = SmmCallsReport(config);
    EXPECT_EQ(s["startup"]["smram_copy"], "EFI_SUCCESS");
    EXPECT_EQ(s["startup"]["sw_smi_handlers"], json::array({UCAL_SW_SMI_VALUE}));
    EXPECT_EQ(s["startup"]["published_interface"], "service");
    const json &calls = s["calls"];
    ASSERT_EQ(calls.size(), 6u);
    EXPECT_TRUE(calls[3]["operations"].empty()) << "the buffer in SMRAM";
    EXPECT_TRUE(calls[3]["changed_bytes"].empty());
    if (c.served) {
      EXPECT_EQ(calls[0]["status"], "EFI_SUCCESS");
      EXPECT_EQ(calls[1]["status_value"], 4);
    } else {
      for (const auto &call : calls) {
        EXPECT_TRUE(call["operations"].empty());
        EXPECT_TRUE(call["status"].is_null());
        EXPECT_TRUE(call["carry_after"].get<bool>());
      }
    }
  }
}

TEST(WsimSmmCalls, MalformedDescriptionsAreRefused) {
  for (const char *bad :
       {R"({"ucal": {"results": {"19": 0}}})", R"({"ucal": {"calls": [{"command": 256}]}})",
        R"({"ucal": {"calls": [{"colour": 1}]}})", R"({"ucal": {"buffer": "0xFFFFF800"}})",
        R"({"ucal": {"servce": true}})", R"({"ucal": {"area_output": 49}})",
        R"({"dxe": {"smm": {"access": {"regions": 0}}}})", R"({"dxe": {"smm": {"access": {"regions": 257}}}})",
        R"({"dxe": {"smm": {"access": {"order": "random"}}}})", R"({"dxe": {"smm": {"access": {"regoins": 2}}}})",
        R"({"dxe": {"smm": {"base": {"in_smm_status": "EFI_NO_SUCH"}}}})",
        R"({"dxe": {"smm": {"sw_dispatch": {"context": true}}}})",
        R"({"dxe": {"smm": {"protocol_lookup": {"miss": "zero"}}}})"}) {
    SCOPED_TRACE(bad);
    sim::Machine machine;
    EXPECT_THROW(wsim::ApplyMachineConfig(json::parse(bad), machine), std::runtime_error);
  }
}

}  // namespace
