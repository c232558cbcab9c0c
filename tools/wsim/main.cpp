// wsim: boots the simulated workstation, prints what every module did, and exits with a code that
// says whether the boot ran as the machine describes (exit_status.h).
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>

#include "sim/core/native_hardware.h"
#include "sim/foundation/pei/ia32/ia32_cpu.h"
#include "wsim/artifacts.h"
#include "wsim/boot.h"
#include "wsim/exit_status.h"
#include "wsim/machine_config.h"
#include "wsim/machine_reader.h"
#include "wsim/report_style.h"

#ifndef WSIM_VERSION
#define WSIM_VERSION "unknown"
#endif
#ifndef WSIM_GIT_COMMIT
#define WSIM_GIT_COMMIT ""
#endif

namespace {

int Code(wsim::ExitStatus s) { return static_cast<int>(s); }

std::string Footer() {
  std::ostringstream os;
  os << "Examples:\n"
        "  wsim                                    boot the default machine once\n"
        "  wsim --machine pp-request-22 --boots 4  a shipped machine by name, four boots\n"
        "  wsim --machine ./mine.json --json out.json\n"
        "                                          a machine file of yours; the report also as JSON\n"
        "  wsim --list-machines                    the shipped machines\n"
        "\nMachines are JSON files (the shipped ones in "
     << wsim::MachineDirectory()
     << ", their format in machine.schema.json there).\n"
        "\nExit codes:\n";
  for (const auto &c : wsim::ExitCodes()) os << "  " << Code(c.status) << "  " << c.meaning << "\n";
  return os.str();
}

}  // namespace
#include "wsim/scenario.h"

int main(int argc, char **argv) {
  CLI::App app{"Boots the simulated two-socket workstation and reports what each firmware module did."};
  app.footer(Footer());
  std::string machine = "default";
  int boots = 1;
  std::string json_path;
  bool quiet = false, list = false;
  app.add_option("-m,--machine", machine, "machine: a file, or the name of a shipped one (see --list-machines)")
      ->capture_default_str();
  app.add_option("-b,--boots", boots, "number of boots to run (a reset ends a boot)")
      ->check(CLI::Range(1, 100))
      ->capture_default_str();
  app.add_option("--json", json_path, "also write the report as JSON to this file ('-' for standard output)");
  app.add_flag("-q,--quiet", quiet, "no text report");
  std::string images = "host";
  app.add_option("--images", images,
                 "what the modules run from: host (their host images) or firmware (the PEI modules' IA-32 .efi "
                 "images emulated with Unicorn, the DXE and SMM drivers' x64 .efi images run natively; needs a "
                 "build with Unicorn and without AddressSanitizer)")
      ->check(CLI::IsMember({"host", "firmware"}))
      ->capture_default_str();
  std::string color = "auto";
  app.add_option("--color", color,
                 "colour in the text report: auto (a terminal, unless NO_COLOR is set), always, never")
      ->check(CLI::IsMember({"auto", "always", "never"}))
      ->capture_default_str();
  std::string scenario_name, out_dir;
  auto *scenario_option =
      app.add_option("--scenario", scenario_name,
                     "run a scenario: boots with what the OS or the user does between them (a file, or the name of "
                     "one in tools/scenarios)");
  app.add_option("--out", out_dir, "write each boot's artifacts to DIR/boot-N/ (event log, HOBs, variables, ...)");
  scenario_option->excludes(app.get_option("--machine"))->excludes(app.get_option("--boots"));
  app.add_flag("--list-machines", list, "list the shipped machines with a line on each, and exit");
  const std::string version = std::string(WSIM_VERSION) + (*WSIM_GIT_COMMIT ? " (commit " WSIM_GIT_COMMIT ")" : "");
  app.set_version_flag("--version", "wsim " + version, "print the version and exit");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError &e) {
    const int rc = app.exit(e);  // prints help, the version or the complaint
    return rc == 0 ? 0 : Code(wsim::ExitStatus::kUsage);
  }

  if (list) {
    for (const auto &[name, description] : wsim::ListMachines()) {
      std::cout << name << std::string(name.size() < 20 ? 20 - name.size() : 1, ' ') << description << "\n";
    }
    return 0;
  }

  // The report's file is opened before the boot, so that a path that cannot be written costs no boot.
  std::unique_ptr<std::ofstream> json_file;
  if (!json_path.empty() && json_path != "-") {
    json_file = std::make_unique<std::ofstream>(json_path);
    if (!*json_file) {
      std::cerr << "wsim: cannot write " << json_path << "\n";
      return Code(wsim::ExitStatus::kUsage);
    }
  }

  std::string why;
  if (images == "firmware" && (!sim::NativeImagesAvailable(&why) || !sim::Ia32EmulatorAvailable(&why))) {
    std::cerr << "wsim: --images firmware: " << why << "\n";
    return Code(wsim::ExitStatus::kUsage);
  }

  // A scenario is refused like a machine file: it is the description of the boots to run.
  nlohmann::json config;
  std::vector<wsim::BootStep> steps(static_cast<size_t>(boots));
  std::string scenario_title;
  try {
    if (!scenario_name.empty()) {
      wsim::Scenario scenario = wsim::LoadScenarioFile(scenario_name);
      config = std::move(scenario.machine);
      steps = std::move(scenario.steps);
      scenario_title = scenario.name;
    } else {
      config = wsim::LoadMachineFile(machine);
    }
  } catch (const std::exception &e) {
    std::cerr << "wsim: " << e.what() << "\n";
    return Code(wsim::ExitStatus::kMachineRefused);
  }

  wsim::SetColor(std::cout,
                 wsim::UseColor(*wsim::ParseColorMode(color), isatty(STDOUT_FILENO) != 0, std::getenv("NO_COLOR")));
  try {
    config["images"] = images;
    std::vector<wsim::BootArtifacts> artifacts;
    nlohmann::json report = wsim::Simulate(config, steps, out_dir.empty() ? nullptr : &artifacts);
    if (!scenario_title.empty()) report["scenario"] = scenario_title;
    if (!out_dir.empty()) wsim::WriteArtifacts(out_dir, artifacts);
    if (!quiet && json_path != "-") wsim::PrintReport(report, std::cout);
    if (json_path == "-") std::cout << report.dump(2) << "\n";
    if (json_file) {
      *json_file << report.dump(2) << "\n";
      if (!json_file->flush()) throw std::runtime_error("cannot write " + json_path);
    }
    const wsim::Verdict verdict = wsim::VerdictOf(report);
    for (const std::string &p : verdict.problems) std::cerr << "wsim: " << p << "\n";
    if (verdict.status != wsim::ExitStatus::kBooted) {
      for (const auto &c : wsim::ExitCodes()) {
        if (c.status == verdict.status) std::cerr << "wsim: exit " << Code(c.status) << ": " << c.meaning << "\n";
      }
    }
    return Code(verdict.status);
  } catch (const wsim::MachineFileError &e) {
    std::cerr << "wsim: " << e.what() << "\n";
    return Code(wsim::ExitStatus::kMachineRefused);
  } catch (const std::exception &e) {
    std::cerr << "wsim: simulator fault: " << e.what() << "\n";
    return Code(wsim::ExitStatus::kSimulatorFault);
  }
}
