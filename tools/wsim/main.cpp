// wsim: boots the simulated workstation and prints what every module did.
#include <CLI/CLI.hpp>
#include <fstream>
#include <iostream>

#include "sim/core/native_hardware.h"
#include "wsim/boot.h"
#include "wsim/machine_config.h"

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
  std::string images = "host";
  app.add_option("--images", images,
                 "what the DXE and SMM drivers run from: host (their host images) or firmware (their x64 .efi "
                 "images, run natively; needs a build without AddressSanitizer)")
      ->check(CLI::IsMember({"host", "firmware"}))
      ->capture_default_str();
  CLI11_PARSE(app, argc, argv);

  try {
    std::string why;
    if (images == "firmware" && !sim::NativeImagesAvailable(&why)) throw std::runtime_error("--images firmware: " + why);
    auto config = wsim::LoadMachineFile(machine);
    config["images"] = images;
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
