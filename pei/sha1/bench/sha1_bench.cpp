// Sha1Lib on each of its engines against OpenSSL's SHA-1 in the same program, at 64 bytes, 4 KiB
// and 8.5 MiB. scripts/bench.sh runs it twice: as it is (OpenSSL with the SHA extensions, against
// our extension engine) and with OpenSSL's use of them masked,
//   OPENSSL_ia32cap=":~0x20000000" build/release/bench/sha1_bench
// (bit 29 of the second capability word is CPUID.(EAX=7,ECX=0):EBX.SHA; OpenSSL then takes its
// AVX2/SSSE3 code), against our portable engine.
#define OPENSSL_SUPPRESS_DEPRECATED  // SHA1_Init/Update/Final: OpenSSL's bare engine, no EVP lookup
#include <benchmark/benchmark.h>
#include <openssl/sha.h>

#include <cstdint>
#include <vector>

#include "sha1.h"
#include "sha1_engine.h"

namespace {

constexpr int64_t kSizes[] = {64, 4 * 1024, 8 * 1024 * 1024 + 512 * 1024};

const std::vector<uint8_t> &Data(size_t size) {
  static std::vector<uint8_t> data;
  if (data.size() < size) {
    data.resize(size);
    uint32_t x = 0x12345678u;
    for (auto &b : data) {
      x = x * 1664525u + 1013904223u;
      b = static_cast<uint8_t>(x >> 24);
    }
  }
  return data;
}

// The library's engine is set directly, as its first hash would have chosen it.
void BM_Sha1Lib(benchmark::State &state, UINT8 engine) {
  if (engine == kSha1EngineShaExtensions && Sha1ProbeEngine() != kSha1EngineShaExtensions) {
    state.SkipWithError("this processor has no SHA extensions");
    return;
  }
  mSha1Engine = engine;
  const size_t size = static_cast<size_t>(state.range(0));
  const uint8_t *data = Data(size).data();
  uint8_t digest[SHA1_DIGEST_SIZE];
  for (auto _ : state) {
    Sha1HashAll(data, static_cast<UINT32>(size), digest);
    benchmark::DoNotOptimize(digest);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(size));
  mSha1Engine = kSha1EngineUnknown;
}

void BM_OpenSsl(benchmark::State &state) {
  const size_t size = static_cast<size_t>(state.range(0));
  const uint8_t *data = Data(size).data();
  uint8_t digest[SHA_DIGEST_LENGTH];
  for (auto _ : state) {
    SHA_CTX ctx;
    SHA1_Init(&ctx);
    SHA1_Update(&ctx, data, size);
    SHA1_Final(digest, &ctx);
    benchmark::DoNotOptimize(digest);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(size));
}

}  // namespace

// The engines and OpenSSL take turns at each size, so that all see the same machine load.
int main(int argc, char **argv) {
  for (int64_t size : kSizes) {
    benchmark::RegisterBenchmark("Sha1Lib/ShaExtensions", BM_Sha1Lib, UINT8{kSha1EngineShaExtensions})->Arg(size);
    benchmark::RegisterBenchmark("Sha1Lib/Portable", BM_Sha1Lib, UINT8{kSha1EnginePortable})->Arg(size);
    benchmark::RegisterBenchmark("OpenSSL", BM_OpenSsl)->Arg(size);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
