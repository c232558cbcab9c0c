// A physical-presence request carried out whole on the simulated platform (the "pp-request-22"
// machine: three boots that each end in a staged reset, then the measuring boot), against libtpms
// alone replaying the TPM commands those boots sent, from the same starting state. The ratio says
// how much of a simulated boot is the TPM's own work.
//
//   build/release/bench/pp_scenario_bench
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "sim/core/machine.h"
#include "sim/devices/tpm12.h"
#include "tcg/tpm12_codes.h"
#include "wsim/boot.h"
#include "wsim/machine_config.h"

namespace {

constexpr int kBoots = 4;

using Command = std::vector<uint8_t>;

const nlohmann::json &Config() {
  static const nlohmann::json config = wsim::LoadMachineFile("pp-request-22");
  return config;
}

uint32_t ReturnCode(const std::vector<uint8_t> &response) {
  return response.size() < 10
             ? TPM_FAIL
             : (uint32_t{response[6]} << 24 | uint32_t{response[7]} << 16 | uint32_t{response[8]} << 8 | response[9]);
}

// The commands the TPM answered (not those answered by fault injection), in report order.
void Collect(const nlohmann::json &j, std::vector<Command> &out) {
  if (j.is_object()) {
    auto commands = j.find("tpm_commands");
    if (commands != j.end() && commands->is_array()) {
      for (const auto &c : *commands) {
        if (!c.value("injected", false)) {
          out.push_back(wsim::ParseHex(c.value("request", "")));
        }
      }
    }
    for (const auto &[key, value] : j.items()) {
      if (key != "tpm_commands") Collect(value, out);
    }
  } else if (j.is_array()) {
    for (const auto &v : j) Collect(v, out);
  }
}

// The commands of each boot of one simulated run.
const std::vector<std::vector<Command>> &Boots() {
  static const std::vector<std::vector<Command>> boots = [] {
    std::vector<std::vector<Command>> b;
    const nlohmann::json report = wsim::Simulate(Config(), kBoots);
    for (const auto &boot : report["boots"]) {
      b.emplace_back();
      Collect(boot, b.back());
    }
    return b;
  }();
  return boots;
}

void BM_PpRequestBoots(benchmark::State &state) {
  for (auto _ : state) {
    nlohmann::json report = wsim::Simulate(Config(), kBoots);
    benchmark::DoNotOptimize(report);
  }
}

// Each boot powers the TPM on (TPM_Startup(ST_CLEAR), as in the simulation), sends its commands
// and powers it off. The machine and its TPM's starting state are made outside the timing.
void BM_LibtpmsReplay(benchmark::State &state) {
  const auto &boots = Boots();
  size_t commands = 0;
  for (auto _ : state) {
    state.PauseTiming();
    sim::Machine machine;
    wsim::ApplyMachineConfig(Config(), machine);
    sim::Tpm12 *tpm = machine.Find<sim::Tpm12>();
    state.ResumeTiming();
    if (tpm == nullptr) {
      state.SkipWithError("the machine has no TPM");
      return;
    }
    commands = 0;
    for (const auto &boot : boots) {
      tpm->PowerOn();
      for (const auto &c : boot) {
        benchmark::DoNotOptimize(ReturnCode(tpm->Execute(c, false)));
        commands++;
      }
      tpm->PowerOff();
    }
  }
  state.counters["commands"] = static_cast<double>(commands);
}

}  // namespace

BENCHMARK(BM_PpRequestBoots)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibtpmsReplay)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
