// PeiBaseLib's memory helpers against the C library, at a PEI-sized buffer and at 4 KiB.
//
//   build/release/bench/pei_base_lib_bench
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>

#include "pei_base_lib.h"

namespace {

// Two separate page-aligned buffers with equal contents.
struct Buffers {
  // Each buffer is allocated rounded up to a whole page, since C11 aligned_alloc takes a size that
  // is a multiple of the alignment: 36 becomes 4096, and 4096 stays 4096. Only the first size
  // bytes are filled.
  explicit Buffers(size_t size)
      : a(static_cast<UINT8 *>(aligned_alloc(4096, Round(size)))),
        b(static_cast<UINT8 *>(aligned_alloc(4096, Round(size)))) {
    // Both buffers hold the same bytes, so the compare benchmarks run the full length without
    // meeting a difference.
    memset(a, 0x5A, size);
    memset(b, 0x5A, size);
  }
  ~Buffers() {
    free(a);
    free(b);
  }
  static size_t Round(size_t size) { return (size + 4095) / 4096 * 4096; }
  UINT8 *a, *b;
};

template <class Op>
void Run(benchmark::State &state, Op op) {
  const size_t size = static_cast<size_t>(state.range(0));
  Buffers buf(size);
  for (auto _ : state) {
    op(buf, size);
    // ClobberMemory makes each pass's stores count as observed, so the copy and zero calls are not
    // dropped as dead stores.
    benchmark::ClobberMemory();
  }
  // Throughput counts size once per iteration: at 256 bytes and 1000 iterations, 256000 bytes.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}

void BM_CopyMem(benchmark::State &s) {
  Run(s, [](Buffers &b, size_t n) { CopyMem(b.b, b.a, n); });
}
void BM_memmove(benchmark::State &s) {
  Run(s, [](Buffers &b, size_t n) { memmove(b.b, b.a, n); });
}
void BM_ZeroMem(benchmark::State &s) {
  Run(s, [](Buffers &b, size_t n) { ZeroMem(b.a, n); });
}
void BM_memset(benchmark::State &s) {
  Run(s, [](Buffers &b, size_t n) { memset(b.a, 0, n); });
}
void BM_CompareMem(benchmark::State &s) {
  // DoNotOptimize keeps the compare's result live, so the call cannot be removed.
  Run(s, [](Buffers &b, size_t n) { benchmark::DoNotOptimize(CompareMem(b.a, b.b, n)); });
}
void BM_memcmp(benchmark::State &s) {
  Run(s, [](Buffers &b, size_t n) { benchmark::DoNotOptimize(memcmp(b.a, b.b, n)); });
}

// Every benchmark runs at 36, 256 and 4096 bytes.
void Sizes(benchmark::internal::Benchmark *b) { b->Arg(36)->Arg(256)->Arg(4096); }

BENCHMARK(BM_CopyMem)->Apply(Sizes);
BENCHMARK(BM_memmove)->Apply(Sizes);
BENCHMARK(BM_ZeroMem)->Apply(Sizes);
BENCHMARK(BM_memset)->Apply(Sizes);
BENCHMARK(BM_CompareMem)->Apply(Sizes);
BENCHMARK(BM_memcmp)->Apply(Sizes);

}  // namespace

BENCHMARK_MAIN();
