// The simulated workstation's boot loop: a boot runs its stages in order (PEI dispatch, the
// platform's calls into the modules, later DXE) until it finishes or the machine resets.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <vector>

#include "sim/foundation/dxe/dxe_foundation.h"
#include "sim/core/image_loader.h"
#include "sim/core/machine.h"
#include "sim/foundation/pei/pei_foundation.h"
#include "sim/foundation/smm/smm_foundation.h"

namespace wsim {

using nlohmann::json;

// What one boot has while its stages run.
struct BootContext {
  sim::Machine &machine;
  const json &config;  // the machine description the simulator was started with
  int boot_number;     // 1-based
  std::unique_ptr<sim::PeiBoot> pei;
  std::map<std::string, std::unique_ptr<sim::LoadedImage>> images;  // loaded host images by name
  std::unique_ptr<sim::DxeBoot> dxe;  // the DXE foundation, from the DXE stage on
  std::unique_ptr<sim::SmmBoot> smm;  // the Framework SMM foundation beside it
};

// One step of a boot. run() fills its part of the report; print() renders that part as text.
struct Stage {
  std::string name;
  std::function<void(BootContext &, json &)> run;
  std::function<void(const json &, std::ostream &)> print;
};

// Every stage, in boot order.
const std::vector<Stage> &Stages();

// Builds the machine from its description, runs `boots` boots and returns the report.
json Simulate(const json &config, int boots);
// Renders a report as readable text.
void PrintReport(const json &report, std::ostream &out);

// Helpers for stages.
std::string StatusName(uint64_t status);
std::string HexBytes(const uint8_t *data, size_t size);

}  // namespace wsim
