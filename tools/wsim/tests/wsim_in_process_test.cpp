// Boots run one after another in one process, where the host images' copies are kept and reset
// between loads, report exactly what the same boots report each in a process of their own.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "wsim/boot.h"
#include "wsim/machine_config.h"
#include "wsim/scenario.h"

#ifndef WSIM_EXECUTABLE
#error "WSIM_EXECUTABLE names the wsim executable"
#endif

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

struct Shipped {
  std::string name, option;  // a shipped machine or scenario, and how wsim is told to run it
  int boots;
};

// The run's boots as wsim reports them from a process of its own.
json BootsFromOwnProcess(const Shipped &run) {
  const fs::path file = fs::temp_directory_path() / ("wsim-in-process-" + std::to_string(getpid()) + ".json");
  const std::string command = std::string(WSIM_EXECUTABLE) + " --quiet " + run.option + " " + run.name +
                              (run.boots > 1 ? " --boots " + std::to_string(run.boots) : "") + " --json " +
                              file.string() + " 2>&1";
  FILE *pipe = popen(command.c_str(), "r");
  EXPECT_NE(pipe, nullptr);
  if (pipe == nullptr) return nullptr;
  char buf[4096];
  std::string out;
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
  EXPECT_EQ(pclose(pipe), 0) << command << "\n" << out;
  std::ifstream in(file);
  json report = json::parse(in, nullptr, false);
  fs::remove(file);
  return report.is_object() ? report["boots"] : json();
}

json BootsInThisProcess(const Shipped &run) {
  if (run.option == "--scenario") {
    const wsim::Scenario s = wsim::LoadScenarioFile(run.name);
    return wsim::Simulate(s.machine, s.steps)["boots"];
  }
  return wsim::Simulate(wsim::LoadMachineFile(run.name), run.boots)["boots"];
}

// Every shipped machine (two boots each) and scenario, twice over in this process: the second
// round loads images whose kept copies the first round's boots, of other machines, wrote into.
// Beside them, machines that differ from a shipped one only where a process keeps something
// between boots: a TPM set up from other permanent flags (the set-up's outcome is kept, found by
// its starting state), and measured flash ranges holding other bytes (their digests are kept,
// found by their contents). Each runs after the machine it differs from.
TEST(WsimInProcess, BootsInOneProcessEqualBootsInProcessesOfTheirOwn) {
  const fs::path variants = fs::temp_directory_path() / ("wsim-in-process-" + std::to_string(getpid()));
  fs::create_directories(variants);
  auto variant = [&](const std::string &shipped, const std::string &name, auto change) {
    json machine = wsim::LoadMachineFile(shipped);
    change(machine);
    std::ofstream(variants / (name + ".json")) << machine.dump(2);
    return Shipped{(variants / (name + ".json")).string(), "--machine", 2};
  };
  // The TPM's set-ups: pp-request-22's (disabled and deactivated) first, then the default
  // machine's TPM set up that way, and each way alone, where its boots show the difference.
  std::vector<Shipped> runs = {
      {"pp-request-22", "--machine", 4},
      variant("default", "tpm-disabled-deactivated",
              [](json &m) { m["tpm"]["state"] = {{"disabled", true}, {"deactivated", true}}; }),
      variant("default", "tpm-disabled", [](json &m) { m["tpm"]["state"] = {{"disabled", true}}; }),
      variant("default", "tpm-deactivated", [](json &m) { m["tpm"]["state"] = {{"deactivated", true}}; }),
      {"default", "--machine", 2},
      // One byte of each measured range (0xFFEE0000, 512 KiB; 0xFF580000, 8.5 MiB) other than the
      // default image's, and the "FLSH" signature off.
      variant("default", "flash-range1-written",
              [](json &m) { m["flash"]["write"] = {{{"address", "0xFFEE1000"}, {"data", "5A"}}}; }),
      variant("default", "flash-range2-written",
              [](json &m) { m["flash"]["write"] = {{{"address", "0xFF600000"}, {"data", "A5"}}}; }),
      variant("default", "flash-unsigned", [](json &m) { m["flash"]["signature"] = false; }),
  };
  for (const auto &e : fs::directory_iterator(wsim::MachineDirectory())) {
    if (e.path().extension() == ".json" && e.path().stem() != "machine.schema") {
      runs.push_back({e.path().stem().string(), "--machine", 2});
    }
  }
  for (const auto &e : fs::directory_iterator(wsim::ScenarioDirectory())) {
    if (e.path().extension() == ".json" && e.path().stem() != "scenario.schema") {
      runs.push_back({e.path().stem().string(), "--scenario", 0});
    }
  }
  ASSERT_GE(runs.size(), 18u);
  std::vector<json> own;
  for (const Shipped &run : runs) own.push_back(BootsFromOwnProcess(run));
  for (int round = 0; round < 2; round++) {
    for (size_t i = 0; i < runs.size(); i++) {
      SCOPED_TRACE(runs[i].name + ", round " + std::to_string(round + 1));
      ASSERT_TRUE(own[i].is_array());
      const json here = BootsInThisProcess(runs[i]);
      ASSERT_EQ(here.size(), own[i].size());
      for (size_t b = 0; b < here.size(); b++) EXPECT_EQ(here[b], own[i][b]) << "boot " << b + 1 << " differs";
    }
  }
  fs::remove_all(variants);
}

}  // namespace
