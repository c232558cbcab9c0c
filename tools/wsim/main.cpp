// wsim: boots the simulated workstation, prints what every module did, and exits with a code that
// says whether the boot ran as the machine describes (exit_status.h).
#include <CLI/CLI.hpp>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>

#include "wsim/boot.h"
#include "wsim/exit_status.h"
#include "wsim/machine_config.h"
#include "wsim/machine_reader.h"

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

  nlohmann::json config;
  try {
    config = wsim::LoadMachineFile(machine);
  } catch (const wsim::MachineFileError &e) {
    std::cerr << "wsim: " << e.what() << "\n";
    return Code(wsim::ExitStatus::kMachineRefused);
  }

  try {
    const nlohmann::json report = wsim::Simulate(config, boots);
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
