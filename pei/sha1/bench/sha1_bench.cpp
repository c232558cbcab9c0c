// Sha1Lib against OpenSSL's SHA-1 in the same program, at 64 bytes, 4 KiB and 8.5 MiB.
//
// OpenSSL picks its code path from the processor's features; to compare against its code without
// the SHA extensions, run with them masked:
//   OPENSSL_ia32cap=":~0x20000000" build/release/bench/sha1_bench
// (bit 29 of the second capability word is CPUID.(EAX=7,ECX=0):EBX.SHA; OpenSSL then takes its
// AVX2/SSSE3 code). The machine should be otherwise idle: the rounds are integer-bound and slow
// down more than OpenSSL's vector code when another thread shares the core.
#define OPENSSL_SUPPRESS_DEPRECATED  // SHA1_Init/Update/Final: OpenSSL's bare engine, no EVP lookup
#include <benchmark/benchmark.h>
#include <openssl/sha.h>

#include <cstdint>
#include <vector>

#include "sha1.h"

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

void BM_Sha1Lib(benchmark::State &state) {
  const size_t size = static_cast<size_t>(state.range(0));
  const uint8_t *data = Data(size).data();
  uint8_t digest[SHA1_DIGEST_SIZE];
  for (auto _ : state) {
    Sha1HashAll(data, static_cast<UINT32>(size), digest);
    benchmark::DoNotOptimize(digest);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(size));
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

// Ours and OpenSSL's take turns at each size, so that both see the same machine load.
int main(int argc, char **argv) {
  for (int64_t size : kSizes) {
    benchmark::RegisterBenchmark("Sha1Lib", BM_Sha1Lib)->Arg(size);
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
