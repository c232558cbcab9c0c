// One boot of the default machine with the PEI modules emulated from their IA-32 images (wsim
// --images firmware: the DXE and SMM drivers then run natively from their x64 images) against the
// same boot from the host images. The ratio is what the emulator costs a boot.
//
//   build/release/bench/pei_images_bench
#include <benchmark/benchmark.h>

#include "wsim/boot.h"
#include "wsim/machine_config.h"

namespace {

void Boot(benchmark::State &state, const char *images) {
  nlohmann::json config = wsim::LoadMachineFile("default");
  config["images"] = images;
  for (auto _ : state) {
    nlohmann::json report = wsim::Simulate(config, 1);
    benchmark::DoNotOptimize(report);
  }
}

void BM_BootHostImages(benchmark::State &state) { Boot(state, "host"); }
void BM_BootFirmwareImages(benchmark::State &state) { Boot(state, "firmware"); }

BENCHMARK(BM_BootHostImages)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BootFirmwareImages)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
