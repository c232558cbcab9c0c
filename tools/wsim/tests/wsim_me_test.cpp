// The simulator reports the ME exchange on the default machine and, on machines whose ME is absent
// or misbehaves, that nothing was installed and why.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "hw/heci.h"
#include "sim/platform/callers/me_exchange.h"
#include "wsim/boot.h"
#include "wsim/machine_config.h"

namespace {

using nlohmann::json;

json MeReport(const json &config, int boots = 1, int boot = 0) {
  auto report = wsim::Simulate(config, boots);
  for (const auto &s : report["boots"][boot]["stages"]) {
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
  EXPECT_EQ(r["firmware_status"]["hfs"], 0x1E000255u);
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

// The platform module's calls are recorded one by one, with what each was given and gave back.
TEST(WsimMe, PlatformCallsAreRecordedWithArgumentsAndResults) {
  json r = MeReport(wsim::LoadMachineFile("default"));
  ASSERT_EQ(r["calls"].size(), 3u);
  EXPECT_EQ(r["calls"][0]["call"], "ME_HOST_INTERFACE_PPI.GetFirmwareStatus");
  EXPECT_EQ(r["calls"][0]["value_out"], 0x1E000255u);
  EXPECT_EQ(r["calls"][1]["call"], "ME_PLATFORM_OPS.DeviceControl");
  EXPECT_EQ(r["calls"][1]["code"], 1);
  EXPECT_EQ(r["calls"][1]["value_out"], 0x1E000255u);
  EXPECT_EQ(r["calls"][2]["call"], "ME_HOST_INTERFACE_PPI.SendAndReceive");
  EXPECT_EQ(r["calls"][2]["value_out"], 12);
  // The entry's own accesses, apart from the platform's: BAR0 and the command register, the soft
  // strap, and one H_CSR write that made the host ready.
  const json &bar0 = r["entry"]["config_space"][0];
  EXPECT_FALSE(bar0["write"].get<bool>());
  EXPECT_EQ(bar0["register"], "BAR0");
  EXPECT_EQ(bar0["value"], 0xF7E1A004u);
  EXPECT_EQ(r["entry"]["pch_soft_strap_10"], 0);
  EXPECT_EQ(r["entry"]["h_csr_writes"].size(), 1u);
  EXPECT_EQ(r["entry"]["hpet_runs"], 1);
}

// Each boot reports its own entry: what an earlier boot's entry and exchange did is not counted again.
TEST(WsimMe, EachBootReportsItsOwnEntry) {
  const json config = wsim::LoadMachineFile("default");
  json first = MeReport(config, 2, 0), second = MeReport(config, 2, 1);
  EXPECT_EQ(second["hpet"]["ticks_used"], first["hpet"]["ticks_used"]);
  // Every boot starts from a reset, so the second entry makes the host ready again, as the first did.
  EXPECT_EQ(first["entry"]["h_csr_writes"].size(), 1u);
  EXPECT_EQ(second["entry"]["h_csr_writes"], first["entry"]["h_csr_writes"]);
  EXPECT_EQ(second["exchange"]["fragments_sent"], 1);
}

TEST(WsimMe, ShippedNeverReadyMachineInstallsNothingAndSaysWhy) {
  json config = wsim::LoadMachineFile("me-never-ready");
  json r = MeReport(config);
  EXPECT_FALSE(r["installed"].get<bool>());
  EXPECT_FALSE(r["ready_ppi"].get<bool>());
  EXPECT_NE(r["reason"].get<std::string>().find("never set ME_RDY_HRA"), std::string::npos);
  EXPECT_NE(r["reason"].get<std::string>().find("never with ME_RDY_HRA set"), std::string::npos);
  EXPECT_GT(r["entry"]["me_csr_ha_reads"].get<unsigned>(), 1u);
  EXPECT_EQ(r["entry"]["me_csr_ha_reads_ready"], 0);
  EXPECT_GE(r["hpet"]["ticks_used"].get<uint64_t>(), 15366755u);
  EXPECT_TRUE(r["hpet"]["halted"].get<bool>());
  EXPECT_EQ(r["version_ppi"], "ME_MAJOR_VERSION_8_PPI");
  EXPECT_NE(Text(config).find("not installed"), std::string::npos);
}

struct Variant {
  const char *name;
  const char *me;      // the "me" object
  const char *reason;  // why, in the reason
  const char *read;    // what the entry read, in the reason
};

class WsimMeVariant : public ::testing::TestWithParam<Variant> {};

TEST_P(WsimMeVariant, ReportsWhyNothingWasInstalled) {
  json config = wsim::LoadMachineFile("default");
  config["me"] = json::parse(GetParam().me);
  json r = MeReport(config);
  EXPECT_FALSE(r["installed"].get<bool>());
  EXPECT_NE(r["reason"].get<std::string>().find(GetParam().reason), std::string::npos) << r["reason"];
  EXPECT_NE(r["reason"].get<std::string>().find(GetParam().read), std::string::npos) << r["reason"];
  EXPECT_EQ(r["entry"]["me_csr_ha_reads"], 0);  // no HECI register was touched
  EXPECT_EQ(r["entry"]["hpet_runs"], 0);
}

INSTANTIATE_TEST_SUITE_P(
    Machines, WsimMeVariant,
    ::testing::Values(Variant{"Absent", R"({"present": false})", "there is no HECI function", "0xF00B0010"},
                      Variant{"Bar0Zero", R"({"misbehaviour": "bar0_zero"})", "has no BAR0", "0x00000000"},
                      Variant{"Bar0AllOnes", R"({"misbehaviour": "bar0_all_ones"})", "has no BAR0", "0xFFFFFFFF"},
                      Variant{"Hidden", R"({"fd2": "0x2"})", "hidden (FD2 bit 1 set)", "0xFFFFFFFF"},
                      Variant{"SoftStrap", R"({"misbehaviour": "soft_strap"})", "soft strap", "0x00000080 (bit 7 set"}),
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

// An ME that stops draining leaves the module's POST code in the boot's record, named in the text.
TEST(WsimMe, UndrainedFragmentPostCodeIsReported) {
  json config = wsim::LoadMachineFile("default");
  config["me"]["misbehaviour"] = "stops_draining";
  const wsim::Report report = wsim::Simulate(config, 1);
  const json &codes = report["boots"][0]["post_codes"];
  EXPECT_NE(std::find(codes.begin(), codes.end(), json(hw::kMePostCodeNotDrained)), codes.end()) << codes;
  std::ostringstream text;
  wsim::PrintReport(report, text);
  EXPECT_NE(text.str().find(" 0x76 (ME left a fragment unread)"), std::string::npos);
}

// A sample body longer than any reply buffer is not sent; the other calls are still made.
TEST(WsimMe, OverlongSampleBodyIsNotSent) {
  json config = wsim::LoadMachineFile("default");
  config["me"]["sample_request"]["body"] = std::string(2 * (ME_MAX_MESSAGE_LENGTH + 1), 'A');
  json r = MeReport(config);
  EXPECT_FALSE(r["exchange"]["sent"].get<bool>()) << r["exchange"];
  EXPECT_TRUE(r["exchange"]["status"].is_null());
  EXPECT_TRUE(r["exchange"]["fragments_sent"].is_null());
  EXPECT_EQ(r["calls"].size(), 2u);
}

// Without the service the platform module locates nothing and calls nothing.
TEST(WsimMe, PlatformModuleWithoutTheServiceCallsNothing) {
  sim::Machine machine;
  sim::PeiBoot boot(machine);
  sim::MeExchangeRecord record = sim::RunMeSampleExchange(boot, {});
  EXPECT_FALSE(record.located);
  EXPECT_FALSE(record.exchange.called);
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
