// wsim: boots the simulated workstation and prints what every module did.
#include <CLI/CLI.hpp>
#include <fstream>
#include <iostream>

#include "wsim/artifacts.h"
#include "wsim/boot.h"
#include "wsim/machine_config.h"
#include "wsim/scenario.h"

int main(int argc, char **argv) {
  CLI::App app{"Boots the simulated two-socket workstation and reports what each firmware module did."};
  std::string machine = "default";
  int boots = 1;
  std::string json_path;
  bool quiet = false;
  app.add_option("-m,--machine", machine, "machine description: a file, or the name of one in tools/machines")
      ->capture_default_str();
  app.add_option("-b,--boots", boots, "number of boots to run (a reset ends a boot)")
      ->check(CLI::Range(1, 100))
      ->capture_default_str();
  app.add_option("--json", json_path, "also write the report as JSON to this file ('-' for standard output)");
  app.add_flag("-q,--quiet", quiet, "no text report");
  std::string scenario_name, out_dir;
  auto *scenario_option =
      app.add_option("--scenario", scenario_name,
                     "run a scenario: boots with what the OS or the user does between them (a file, or the name of "
                     "one in tools/scenarios)");
  app.add_option("--out", out_dir, "write each boot's artifacts to DIR/boot-N/ (event log, HOBs, variables, ...)");
  scenario_option->excludes(app.get_option("--machine"))->excludes(app.get_option("--boots"));
  CLI11_PARSE(app, argc, argv);

  try {
    std::vector<wsim::BootArtifacts> artifacts;
    auto *keep = out_dir.empty() ? nullptr : &artifacts;
    nlohmann::json report;
    if (!scenario_name.empty()) {
      auto scenario = wsim::LoadScenarioFile(scenario_name);
      report = wsim::Simulate(scenario.machine, scenario.steps, keep);
      report["scenario"] = scenario.name;
    } else {
      report = wsim::Simulate(wsim::LoadMachineFile(machine),
                              std::vector<wsim::BootStep>(static_cast<size_t>(boots)), keep);
    }
    if (keep) wsim::WriteArtifacts(out_dir, artifacts);
    if (!quiet && json_path != "-") wsim::PrintReport(report, std::cout);
    if (json_path == "-") {
      std::cout << report.dump(2) << "\n";
    } else if (!json_path.empty()) {
      std::ofstream out(json_path);
      if (!out) throw std::runtime_error("cannot write " + json_path);
      out << report.dump(2) << "\n";
    }
  } catch (const std::exception &e) {
    std::cerr << "wsim: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
