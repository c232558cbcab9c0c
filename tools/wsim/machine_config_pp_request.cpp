// The "pp_request" part of a machine description: a physical-presence request left for the first
// boot by software outside the firmware (sim/platform/pp_request).
//
//   "pp_request": {"request": 22, "stage": 1}           "ZELTCGPPIVAR" byte 0 and the CMOS stage
#include <stdexcept>

#include "sim/platform/pp_request.h"
#include "wsim/machine_config.h"

namespace wsim {

using nlohmann::json;

void ApplyPpRequestConfig(const json &config, sim::Machine &machine) {
  if (!config.contains("pp_request")) return;
  try {
    const json &request = config["pp_request"];
    sim::RecordPpRequest(machine, static_cast<uint8_t>(ParseNumber(request.at("request"))),
                         static_cast<uint8_t>(ParseNumber(request.value("stage", json(1)))));
  } catch (const json::exception &e) {
    throw std::runtime_error(std::string("pp_request: ") + e.what());
  }
}

}  // namespace wsim
