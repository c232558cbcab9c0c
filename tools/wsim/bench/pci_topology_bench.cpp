// A boot of a machine whose PCI hierarchy has N functions (bridges below the roots, endpoints
// below the bridges), for N from 512 to 4,096: the simulator's work per function should not grow
// with N. scripts/bench.sh compares the 1,024-function boot with the 4,096-function one (a boot
// linear in the topology takes four times as long; a quadratic one sixteen times).
//
//   build/release/bench/pci_topology_bench
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "wsim/boot.h"
#include "wsim/machine_config.h"

namespace {

std::string Location(unsigned bus, unsigned device, unsigned function) {
  char text[16];
  std::snprintf(text, sizeof text, "%02X:%02X.%X", bus, device, function);
  return text;
}

// The default machine with `functions` PCI functions: 16 bridges on bus 0 (a secondary bus each,
// 01 to 10), the rest network endpoints filling those buses in order.
nlohmann::json Machine(unsigned functions) {
  nlohmann::json m = wsim::LoadMachineFile("default");
  m["name"] = "pci-" + std::to_string(functions);
  nlohmann::json pci = nlohmann::json::array();
  constexpr unsigned kBridges = 16;
  for (unsigned b = 0; b < kBridges; b++) {
    char range[8];
    std::snprintf(range, sizeof range, "%02X-%02X", b + 1, b + 1);
    pci.push_back({{"at", Location(0, 1 + b / 8, b % 8)}, {"id", "8086:3C02"}, {"bridge", range}});
  }
  for (unsigned i = 0; i + kBridges < functions; i++) {
    pci.push_back({{"at", Location(1 + i / 256, (i % 256) / 8, i % 8)}, {"id", "8086:1503"}, {"class", "02 00"}});
  }
  m["video"]["pci"] = pci;
  m["video"]["sockets"] = nlohmann::json::array();  // no uncore on the buses the endpoints fill
  return m;
}

void BM_PciMachineBoot(benchmark::State &state) {
  const nlohmann::json config = Machine(static_cast<unsigned>(state.range(0)));
  for (auto _ : state) {
    nlohmann::json report = wsim::Simulate(config, 1);
    benchmark::DoNotOptimize(report);
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_PciMachineBoot)->Arg(512)->Arg(1024)->Arg(2048)->Arg(4096)->Unit(benchmark::kMillisecond)->Complexity();

}  // namespace

BENCHMARK_MAIN();
