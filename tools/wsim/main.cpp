// wsim: boots the simulated workstation, prints what every module did, and exits with a code that
// says whether the boot ran as the machine describes (exit_status.h).
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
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
#include "wsim/machine_config_parts.h"
#include "wsim/machine_reader.h"
#include "wsim/report_style.h"
#include "wsim/run_extras.h"

#ifndef WSIM_VERSION
// Used when the build defines no version. An empty commit leaves the commit part out of --version.
#define WSIM_VERSION "unknown"
#endif
#ifndef WSIM_GIT_COMMIT
#define WSIM_GIT_COMMIT ""
#endif

namespace {

// The process exit code is the ExitStatus value itself.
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
  // Each exit code is listed from ExitCodes, so the help text follows that table.
  for (const auto &c : wsim::ExitCodes()) os << "  " << Code(c.status) << "  " << c.meaning << "\n";
  return os.str();
}

// The --json file: made beside its place first and renamed over it once the report is whole, so
// that a boot refused or failed leaves an existing file as it was; a device or a pipe is written in
// place. Prepare() proves before the boot that the place can be written.
class ReportFile {
 public:
  explicit ReportFile(std::string path) : path_(std::move(path)) {}
  // A temporary file that Write never renamed, after an early return or a failed boot, is removed,
  // leaving any existing report untouched.
  ~ReportFile() {
    if (!temporary_.empty()) std::remove(temporary_.c_str());
  }
  ReportFile(const ReportFile &) = delete;
  ReportFile &operator=(const ReportFile &) = delete;

  // "" when the file can be written, else why not.
  std::string Prepare() {
    namespace fs = std::filesystem;
    std::error_code error;
    const fs::file_status status = fs::status(path_, error);
    // An existing path that is not a regular file (a device, a pipe) is written in place, so only
    // write access is checked. A folder is refused.
    if (fs::exists(status) && !fs::is_regular_file(status)) {
      if (fs::is_directory(status)) return "a folder";
      return access(path_.c_str(), W_OK) == 0 ? "" : std::strerror(errno);
    }
    std::string name = path_ + ".wsim-XXXXXX";
    // Creating the temporary file beside the target proves its folder can be written. For
    // "out.json" it is "out.json.wsim-" followed by the six characters mkstemp fills in.
    const int fd = mkstemp(name.data());
    if (fd < 0) return std::strerror(errno);
    // The permissions a file made in place would have, not mkstemp's owner-only ones.
    const mode_t mask = umask(0);
    umask(mask);
    fchmod(fd, 0666 & ~mask);
    close(fd);
    temporary_ = name;
    return "";
  }
  // "" when the report is in its place, else why not.
  std::string Write(const std::string &text) {
    const std::string target = temporary_.empty() ? path_ : temporary_;
    {
      // The inner scope closes the stream before the rename. The flush and the stream check report
      // a failed write before anything is renamed.
      std::ofstream out(target, std::ios::binary | std::ios::trunc);
      out << text;
      out.flush();
      if (!out) return "the write failed";
    }
    if (!temporary_.empty()) {
      if (std::rename(temporary_.c_str(), path_.c_str()) != 0) return std::strerror(errno);
      // Cleared so the destructor does not delete the renamed report.
      temporary_.clear();
    }
    return "";
  }

 private:
  std::string path_, temporary_;
};

// Standard output, flushed: false when the report did not all reach it (a full device, a closed pipe).
bool Flushed(std::ostream &out) {
  out.flush();
  return static_cast<bool>(out);
}

// Prints the problem and the meaning of the output-failed exit code, then returns that code.
int OutputFailed(const std::string &what) {
  std::cerr << "wsim: " << what << "\n";
  for (const auto &c : wsim::ExitCodes()) {
    if (c.status == wsim::ExitStatus::kOutputFailed) {
      std::cerr << "wsim: exit " << Code(c.status) << ": " << c.meaning << "\n";
    }
  }
  return Code(wsim::ExitStatus::kOutputFailed);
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
  // A scenario supplies both the machine and the boots, so these options cannot be given with it.
  scenario_option->excludes(app.get_option("--machine"))->excludes(app.get_option("--boots"));
  wsim::RunOptions run_options;
  wsim::AddRunOptions(app, run_options);
  app.add_flag("--list-machines", list, "list the shipped machines with a line on each, and exit");
  std::string schema_kind;
  app.add_option("--print-schema", schema_kind,
                 "print the JSON Schema of machine files, scenario files or the report, made from their declarations, "
                 "and exit")
      ->check(CLI::IsMember({"machine", "report", "scenario"}));
  const std::string version = std::string(WSIM_VERSION) + (*WSIM_GIT_COMMIT ? " (commit " WSIM_GIT_COMMIT ")" : "");
  app.set_version_flag("--version", "wsim " + version, "print the version and exit");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError &e) {
    // app.exit returns 0 for help and --version, which stay 0; any other parse failure becomes the
    // usage exit code.
    const int rc = app.exit(e);  // prints help, the version or the complaint
    return rc == 0 ? 0 : Code(wsim::ExitStatus::kUsage);
  }

  // An empty value would silently mean "none" (an empty --json writes nothing, an empty --scenario
  // boots the default machine): it is refused as the command-line error it is.
  for (const char *option : {"--machine", "--scenario", "--json", "--out"}) {
    // count() distinguishes an option given with an empty value from one not given at all.
    const CLI::Option *o = app.get_option(option);
    if (o->count() > 0 && o->as<std::string>().empty()) {
      std::cerr << "wsim: " << option << ": an empty value; name a file or folder\n";
      return Code(wsim::ExitStatus::kUsage);
    }
  }

  // The schema and the machine list exit before any machine file is loaded.
  if (!schema_kind.empty()) {
    const nlohmann::json schema = schema_kind == "machine"    ? wsim::MachineSchema()
                                  : schema_kind == "scenario" ? wsim::ScenarioSchema()
                                                              : wsim::ReportSchema();
    std::cout << schema.dump(2) << "\n";
    return Flushed(std::cout) ? 0 : OutputFailed("cannot write the schema to standard output");
  }

  if (list) {
    for (const auto &[name, description] : wsim::ListMachines()) {
      // Names are padded to 20 columns; a name of 20 characters or more gets a single space.
      std::cout << name << std::string(name.size() < 20 ? 20 - name.size() : 1, ' ') << description << "\n";
    }
    return 0;
  }

  std::string why;
  // `||` short-circuits, so `why` comes from whichever check failed first.
  if (images == "firmware" && (!sim::NativeImagesAvailable(&why) || !sim::Ia32EmulatorAvailable(&why))) {
    std::cerr << "wsim: --images firmware: " << why << "\n";
    return Code(wsim::ExitStatus::kUsage);
  }

  // A scenario is refused like a machine file: it is the description of the boots to run.
  nlohmann::json config;
  // Without a scenario, the run is `boots` default steps; a scenario replaces them with its own.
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

  // The outputs are proven writable after the description is accepted (a refused one touches no
  // file) and before the boot (a path that cannot be written costs no boot).
  std::unique_ptr<ReportFile> json_file;
  // With "-" the JSON goes to standard output, so no report file is made.
  if (!json_path.empty() && json_path != "-") {
    json_file = std::make_unique<ReportFile>(json_path);
    if (const std::string problem = json_file->Prepare(); !problem.empty()) {
      return OutputFailed("cannot write " + json_path + " (" + problem + ")");
    }
  }
  if (!out_dir.empty()) {
    try {
      wsim::PrepareArtifactFolder(out_dir);
    } catch (const std::exception &e) {
      return OutputFailed(e.what());
    }
  }

  wsim::SetColor(std::cout,
                 wsim::UseColor(*wsim::ParseColorMode(color), isatty(STDOUT_FILENO) != 0, std::getenv("NO_COLOR")));
  std::unique_ptr<wsim::RunExtras> extras;
  try {
    // RunExtras is built after the outputs are proven writable. A StateRefused from it counts as a
    // refused machine; any other error counts as a usage error.
    extras = std::make_unique<wsim::RunExtras>(run_options, config);
  } catch (const wsim::StateRefused &e) {
    std::cerr << "wsim: --state: " << e.what() << "\n";
    return Code(wsim::ExitStatus::kMachineRefused);
  } catch (const std::exception &e) {
    std::cerr << "wsim: " << e.what() << "\n";
    return Code(wsim::ExitStatus::kUsage);
  }
  try {
    config["images"] = images;
    std::vector<wsim::BootArtifacts> artifacts;
    wsim::Report report = wsim::Simulate(config, steps, out_dir.empty() ? nullptr : &artifacts, &extras->hooks());
    // Finish runs inside the try, so a StateRefused or other exception from it is sorted by the
    // catches below, like one from the boot.
    extras->Finish();
    if (!scenario_title.empty()) report["scenario"] = scenario_title;
    if (!out_dir.empty()) {
      try {
        wsim::WriteArtifacts(out_dir, artifacts);
      } catch (const std::exception &e) {
        return OutputFailed(e.what());
      }
    }
    if (json_file) {
      // The report file is put in place before standard output is written. A failure here exits as
      // an output failure even though the boot ran.
      if (const std::string problem = json_file->Write(report.dump(2) + "\n"); !problem.empty()) {
        return OutputFailed("cannot write " + json_path + " (" + problem + ")");
      }
    }
    // With --json -, the text report is left out so that standard output carries only the JSON.
    if (!quiet && json_path != "-") wsim::PrintReport(report, std::cout);
    if (json_path == "-") std::cout << report.dump(2) << "\n";
    // Standard output is checked before the verdict, so a lost report exits as an output failure
    // whatever the boot's result.
    if (!Flushed(std::cout)) return OutputFailed("cannot write the report to standard output");
    const wsim::Verdict verdict = wsim::VerdictOf(report);
    for (const std::string &p : verdict.problems) std::cerr << "wsim: " << p << "\n";
    // The meaning of the exit code is printed only when the boot did not run as described.
    if (verdict.status != wsim::ExitStatus::kBooted) {
      for (const auto &c : wsim::ExitCodes()) {
        if (c.status == verdict.status) std::cerr << "wsim: exit " << Code(c.status) << ": " << c.meaning << "\n";
      }
    }
    return Code(verdict.status);
  } catch (const wsim::StateRefused &e) {
    std::cerr << "wsim: --state: " << e.what() << "\n";
    return Code(wsim::ExitStatus::kMachineRefused);
  } catch (const wsim::MachineFileError &e) {
    std::cerr << "wsim: " << e.what() << "\n";
    return Code(wsim::ExitStatus::kMachineRefused);
  } catch (const std::exception &e) {
    std::cerr << "wsim: simulator fault: " << e.what() << "\n";
    return Code(wsim::ExitStatus::kSimulatorFault);
  }
}
