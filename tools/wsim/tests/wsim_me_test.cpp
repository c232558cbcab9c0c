// The simulator reports the ME exchange on the default machine and, on machines whose ME is absent
// or misbehaves, that nothing was installed and why.
#include <gtest/gtest.h>

#include <sstream>

#include "wsim/boot.h"
#include "wsim/machine_config.h"

namespace {

using nlohmann::json;

json MeReport(const json &config) {
  auto report = wsim::Simulate(config, 1);
  for (const auto &s : report["boots"][0]["stages"]) {
    if (s["stage"] == "ME host interface") return s["report"];
  }
  return json();
}

std::string Text(const json &config) {
  std::ostringstream text;
  wsim::PrintReport(wsim::Simulate(config, 1), text);
  return text.str();
}

TEST(WsimMe, DefaultMachineExchangesAMessageWithAVersion8Me) {
  json r = MeReport(wsim::LoadMachineFile("default"));
  ASSERT_TRUE(r.is_object());
  EXPECT_TRUE(r["installed"].get<bool>());
  EXPECT_TRUE(r["ready_ppi"].get<bool>());
  EXPECT_TRUE(r["handshake"]["host_ready"].get<bool>());
  EXPECT_EQ(r["firmware_status"]["hfs"], "0x1E000255");
  EXPECT_EQ(r["firmware_status"]["device_control"], "EFI_SUCCESS");
  EXPECT_EQ(r["exchange"]["status"], "EFI_SUCCESS");
  EXPECT_EQ(r["exchange"]["reply"]["body"], "FF 82 00 00 08 00 01 00 28 00 E0 04");
  EXPECT_EQ(r["exchange"]["reply"]["length"], 12);
  EXPECT_TRUE(r["hpet"]["halted"].get<bool>());
  EXPECT_TRUE(r["hpet"]["decode_restored"].get<bool>());
  EXPECT_TRUE(r["hpet_after_exchange"]["halted"].get<bool>());
  EXPECT_EQ(r["version_ppi"], "ME_MAJOR_VERSION_8_PPI");
  EXPECT_NE(Text(wsim::LoadMachineFile("default")).find("sample exchange through SendAndReceive: EFI_SUCCESS"),
            std::string::npos);
}

TEST(WsimMe, ShippedNeverReadyMachineInstallsNothingAndSaysWhy) {
  json config = wsim::LoadMachineFile("me-never-ready");
  json r = MeReport(config);
  EXPECT_FALSE(r["installed"].get<bool>());
  EXPECT_FALSE(r["ready_ppi"].get<bool>());
  EXPECT_NE(r["reason"].get<std::string>().find("never set ME_RDY_HRA"), std::string::npos);
  EXPECT_GE(r["hpet"]["ticks_used"].get<uint64_t>(), 15366755u);
  EXPECT_TRUE(r["hpet"]["halted"].get<bool>());
  EXPECT_EQ(r["version_ppi"], "ME_MAJOR_VERSION_8_PPI");
  EXPECT_NE(Text(config).find("not installed"), std::string::npos);
}

struct Variant {
  const char *name;
  const char *me;  // the "me" object
  const char *reason;
};

class WsimMeVariant : public ::testing::TestWithParam<Variant> {};

TEST_P(WsimMeVariant, ReportsWhyNothingWasInstalled) {
  json config = wsim::LoadMachineFile("default");
  config["me"] = json::parse(GetParam().me);
  json r = MeReport(config);
  EXPECT_FALSE(r["installed"].get<bool>());
  EXPECT_NE(r["reason"].get<std::string>().find(GetParam().reason), std::string::npos) << r["reason"];
}

INSTANTIATE_TEST_SUITE_P(
    Machines, WsimMeVariant,
    ::testing::Values(Variant{"Absent", R"({"present": false})", "there is no HECI function"},
                      Variant{"Bar0Zero", R"({"misbehaviour": "bar0_zero"})", "has no BAR0"},
                      Variant{"Bar0AllOnes", R"({"misbehaviour": "bar0_all_ones"})", "has no BAR0"},
                      Variant{"Hidden", R"({"fd2": "0x2"})", "hidden"},
                      Variant{"SoftStrap", R"({"misbehaviour": "soft_strap"})", "soft strap"}),
    [](const ::testing::TestParamInfo<Variant> &info) { return std::string(info.param.name); });

TEST(WsimMe, MisbehavingRepliesShowInTheExchange) {
  const std::pair<const char *, const char *> cases[] = {{"zero_length_header", "EFI_NO_RESPONSE"},
                                                         {"oversized_header", "EFI_BAD_BUFFER_SIZE"},
                                                         {"missing_body", "EFI_BAD_BUFFER_SIZE"},
                                                         {"ready_lost_after_fragment", "EFI_NOT_READY"},
                                                         {"stops_draining", "EFI_PROTOCOL_ERROR"}};
  for (auto [misbehaviour, status] : cases) {
    json config = wsim::LoadMachineFile("default");
    config["me"]["misbehaviour"] = misbehaviour;
    json r = MeReport(config);
    EXPECT_TRUE(r["installed"].get<bool>()) << misbehaviour;
    EXPECT_EQ(r["exchange"]["status"], status) << misbehaviour;
    EXPECT_TRUE(r["hpet_after_exchange"]["halted"].get<bool>());
  }
}

TEST(WsimMe, VersionSelectorFollowsTheVariable) {
  json config = wsim::LoadMachineFile("default");
  for (auto &v : config["variables"]) {
    if (v["name"] == "MEMajorVersion") v["data"] = "09";
  }
  EXPECT_NE(MeReport(config)["version_ppi"].get<std::string>().find("holds 9"), std::string::npos);
}

TEST(WsimMe, MalformedMeDescriptionsAreRefused) {
  for (const char *me : {R"({"misbehaviour": "sulks"})", R"({"replies": "shout"})", R"({"host_buffer_depth": 300})"}) {
    sim::Machine machine;
    json config = {{"me", json::parse(me)}};
    EXPECT_THROW(wsim::ApplyMachineConfig(config, machine), std::runtime_error) << me;
  }
}

}  // namespace
