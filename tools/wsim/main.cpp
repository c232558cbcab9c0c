// wsim: boots the simulated workstation and prints what every module did.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdlib>
#include <fstream>
#include <iostream>

#include "wsim/boot.h"
#include "wsim/machine_config.h"
#include "wsim/report_style.h"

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
  std::string color = "auto";
  app.add_option("--color", color,
                 "colour in the text report: auto (a terminal, unless NO_COLOR is set), always, never")
      ->check(CLI::IsMember({"auto", "always", "never"}))
      ->capture_default_str();
  CLI11_PARSE(app, argc, argv);

  wsim::SetColor(std::cout,
                 wsim::UseColor(*wsim::ParseColorMode(color), isatty(STDOUT_FILENO) != 0, std::getenv("NO_COLOR")));
  try {
    auto config = wsim::LoadMachineFile(machine);
    auto report = wsim::Simulate(config, boots);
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
