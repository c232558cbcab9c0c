// The DXE stage brings up both foundations, dispatches the machine's DXE and SMM drivers (an SMM
// driver's SMRAM copy included) and shows the console at the end of the boot.
#include <gtest/gtest.h>

#include <sstream>

#include "efi/simple_text.h"
#include "wsim/boot.h"
#include "wsim/machine_config.h"

namespace {

// Returns a pointer to the "report" of the first stage whose "stage" equals name, or nullptr if no
// stage matches; the pointer points into boot and is valid only while boot lives.
const nlohmann::json *StageReport(const nlohmann::json &boot, const std::string &name) {
  for (const auto &s : boot["stages"]) {
    if (s["stage"] == name) return &s["report"];
  }
  return nullptr;
}

TEST(WsimDxe, DispatchesTheListedDriversAndReportsTheirSmramCopies) {
  auto config = wsim::LoadMachineFile("default");
  config["dxe"] = {{"modules", {"SmmStartupProbe", "NoSuchDriver"}}, {"keys", {"ab", {{"scan", SCAN_ESC}}}}};
  auto report = wsim::Simulate(config, 1);
  const auto &boot = report["boots"][0];
  EXPECT_EQ(boot["ended"], "completed");
  const auto *dxe = StageReport(boot, "DXE foundation");
  ASSERT_NE(dxe, nullptr);
  EXPECT_EQ((*dxe)["console"]["keys_scripted"], 3);
  ASSERT_EQ((*dxe)["modules"].size(), 2u);
  EXPECT_EQ((*dxe)["modules"][0]["status"], "EFI_SUCCESS");
  EXPECT_EQ((*dxe)["modules"][0]["smram_copy"], "EFI_SUCCESS");
  // The SMRAM copy's image handle and one report per copy.
  EXPECT_EQ((*dxe)["modules"][0]["new_handles"].size(), 3u);
  EXPECT_FALSE((*dxe)["modules"][1]["loaded"].get<bool>());
  EXPECT_EQ((*dxe)["modules"][1]["load_error"], "EFI_LOAD_ERROR");
  // Both drivers count as listed, but only the one that loaded counts as started.
  EXPECT_EQ(boot["summary"]["dxe_drivers"], nlohmann::json({{"listed", 2}, {"started", 1}}));

  const auto *console = StageReport(boot, "Console at end of boot");
  ASSERT_NE(console, nullptr);
  EXPECT_TRUE((*console)["pool_errors"].empty());
  std::ostringstream text;
  wsim::PrintReport(report, text);
  EXPECT_NE(text.str().find("its SMRAM copy returned EFI_SUCCESS"), std::string::npos);
  EXPECT_NE(text.str().find("SMI_TRIGGER_RECORD"), std::string::npos);
}

TEST(WsimDxe, MalformedDxeSettingsAreRefused) {
  auto config = wsim::LoadMachineFile("default");
  // Each assignment replaces the whole "dxe" object, so each Simulate call sees just one malformed
  // setting, and each must throw on its own.
  config["dxe"] = {{"idle_key", "space"}};
  EXPECT_THROW(wsim::Simulate(config, 1), std::runtime_error);
  config["dxe"] = {{"console", {{"columns", 0}}}};
  EXPECT_THROW(wsim::Simulate(config, 1), std::runtime_error);
  config["dxe"] = {{"keys", {1, 2}}};
  EXPECT_THROW(wsim::Simulate(config, 1), std::runtime_error);
}

}  // namespace
