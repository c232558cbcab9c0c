// The default boot dispatches KeyboardLayoutDxe after PEI; the report shows the package list the HII
// database holds: US English with 105 descriptors, the list 30 bytes plus that layout.
#include <gtest/gtest.h>

#include <sstream>

#include "wsim/boot.h"
#include "wsim/machine_config.h"

namespace {

const nlohmann::json *StageReport(const nlohmann::json &boot, const std::string &name) {
  for (const auto &s : boot["stages"]) {
    if (s["stage"] == name) return &s["report"];
  }
  return nullptr;
}

TEST(WsimKeyboard, DefaultBootRegistersTheUsEnglishLayout) {
  const auto report = wsim::Simulate(wsim::LoadMachineFile("default"), 1);
  const auto &boot = report["boots"][0];
  ASSERT_EQ(boot["ended"], "completed");

  const auto *dxe = StageReport(boot, "DXE foundation");
  ASSERT_NE(dxe, nullptr);
  bool started = false;
  for (const auto &m : (*dxe)["modules"]) {
    if (m["module"] == "KeyboardLayoutDxe") started = m.value("status", "") == "EFI_SUCCESS";
  }
  EXPECT_TRUE(started);

  const auto *hii = StageReport(boot, "HII database");
  ASSERT_NE(hii, nullptr);
  ASSERT_EQ((*hii)["package_lists"].size(), 1u);
  const auto &list = (*hii)["package_lists"][0];
  EXPECT_EQ(list["driver"], "KeyboardLayoutDxe");
  EXPECT_EQ(list["guid"], "3214F54A-45F9-46C1-A998-7F913F3A18B9");
  ASSERT_EQ(list["packages"].size(), 2u);
  const auto &package = list["packages"][0];
  EXPECT_EQ(package["type"], 9);
  ASSERT_EQ(package["layouts"].size(), 1u);
  const auto &layout = package["layouts"][0];
  EXPECT_EQ(layout["description"], "en-US US English");
  EXPECT_EQ(layout["guid"], "3B3E0065-3398-45FA-B2EC-F0A197239E09");
  EXPECT_EQ(layout["descriptors"], 105);
  EXPECT_EQ(list["package_length"].get<uint32_t>(), 30 + layout["layout_length"].get<uint32_t>());
  EXPECT_EQ(list["packages"][1]["type"], 0xDF);

  // The driver frees its package list once the database holds its copy.
  const auto *console = StageReport(boot, "Console at end of boot");
  ASSERT_NE(console, nullptr);
  EXPECT_EQ((*console)["pool_outstanding"]["buffers"], 0);

  std::ostringstream text;
  wsim::PrintReport(report, text);
  EXPECT_NE(text.str().find("\"en-US US English\" {3B3E0065-3398-45FA-B2EC-F0A197239E09}: 105 key descriptors"),
            std::string::npos)
      << text.str();
}

TEST(WsimKeyboard, MachineWithoutTheDriverHasAnEmptyDatabase) {
  auto config = wsim::LoadMachineFile("default");
  config["dxe"] = {{"modules", nlohmann::json::array()}};
  const auto report = wsim::Simulate(config, 1);
  const auto *hii = StageReport(report["boots"][0], "HII database");
  ASSERT_NE(hii, nullptr);
  EXPECT_TRUE((*hii)["package_lists"].empty());
}

}  // namespace
