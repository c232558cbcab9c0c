// DxeSupportLib's memory operations and formatter against the C library.
//
//   build/release/bench/dxe_support_lib_bench
//
// Each pair runs the same sizes on the same buffers; compare bytes_per_second (memory) or the time
// per call (formatter). Sizes are passed at run time so neither side is specialised by the compiler.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <vector>

#include "dxe_support_lib.h"

namespace {

void Sizes(benchmark::internal::Benchmark *b) {
  for (int64_t size : {16, 256, 4096, 1 << 20}) b->Arg(size);
}

// Two separate page-aligned buffers with equal contents. (Vectors allocated back to back would
// put the two a small distance apart modulo 4 KiB, where the processor's partial address check
// makes loads wait on unrelated stores for either side.)
struct Buffers {
  explicit Buffers(size_t size) : a(Page(size)), b(Page(size)) {
    memset(a.data(), 0x5A, size);
    memset(b.data(), 0x5A, size);
  }
  struct Page {
    explicit Page(size_t size) : p((UINT8 *)aligned_alloc(4096, (size + 4095) / 4096 * 4096)) {}
    ~Page() { free(p); }
    UINT8 *data() { return p; }
    UINT8 *p;
  };
  Page a, b;
};

void BM_MemCopy(benchmark::State &state) {
  size_t size = (size_t)state.range(0);
  Buffers buf(size);
  for (auto _ : state) {
    MemCopy(buf.b.data(), buf.a.data(), size);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)size);
}

void BM_memcpy(benchmark::State &state) {
  size_t size = (size_t)state.range(0);
  Buffers buf(size);
  for (auto _ : state) {
    memcpy(buf.b.data(), buf.a.data(), size);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)size);
}

void BM_MemFill(benchmark::State &state) {
  size_t size = (size_t)state.range(0);
  Buffers buf(size);
  for (auto _ : state) {
    MemFill(buf.a.data(), size, 0xA5);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)size);
}

void BM_memset(benchmark::State &state) {
  size_t size = (size_t)state.range(0);
  Buffers buf(size);
  for (auto _ : state) {
    memset(buf.a.data(), 0xA5, size);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)size);
}

// Equal buffers: both sides read every byte.
void BM_MemCompare(benchmark::State &state) {
  size_t size = (size_t)state.range(0);
  Buffers buf(size);
  for (auto _ : state) {
    benchmark::DoNotOptimize(MemCompare(buf.a.data(), buf.b.data(), size));
  }
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)size);
}

void BM_memcmp(benchmark::State &state) {
  size_t size = (size_t)state.range(0);
  Buffers buf(size);
  for (auto _ : state) {
    benchmark::DoNotOptimize(memcmp(buf.a.data(), buf.b.data(), size));
  }
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)size);
}

BENCHMARK(BM_MemCopy)->Apply(Sizes);
BENCHMARK(BM_memcpy)->Apply(Sizes);
BENCHMARK(BM_MemFill)->Apply(Sizes);
BENCHMARK(BM_memset)->Apply(Sizes);
BENCHMARK(BM_MemCompare)->Apply(Sizes);
BENCHMARK(BM_memcmp)->Apply(Sizes);

// The same text both ways: a GUID in registry form, a hexadecimal and a decimal number. swprintf
// has no GUID conversion, so it gets the GUID's fields with the format FormatText uses inside %g.
const EFI_GUID kGuid = {0x8EA278A7, 0x90B8, 0x455F, {0xBE, 0x18, 0x23, 0x17, 0x2E, 0xAC, 0x60, 0x68}};

void BM_FormatText(benchmark::State &state) {
  CHAR16 buffer[128];
  const EFI_GUID *guid = &kGuid;
  UINT32 hex = 0xDEADBEEF;
  INT32 dec = -1234567;
  benchmark::DoNotOptimize(guid);
  for (auto _ : state) {
    UINTN n = FormatText(buffer, 128, u"Guid %g at %08x, count %d", guid, hex, dec);
    benchmark::DoNotOptimize(n);
    benchmark::ClobberMemory();
  }
}

void BM_swprintf(benchmark::State &state) {
  wchar_t buffer[128];
  const EFI_GUID *guid = &kGuid;
  unsigned hex = 0xDEADBEEF;
  int dec = -1234567;
  benchmark::DoNotOptimize(guid);
  for (auto _ : state) {
    int n = swprintf(buffer, 128, L"Guid %08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x at %08x, count %d",
                     guid->Data1, guid->Data2, guid->Data3, guid->Data4[0], guid->Data4[1], guid->Data4[2],
                     guid->Data4[3], guid->Data4[4], guid->Data4[5], guid->Data4[6], guid->Data4[7], hex, dec);
    benchmark::DoNotOptimize(n);
    benchmark::ClobberMemory();
  }
}

BENCHMARK(BM_FormatText);
BENCHMARK(BM_swprintf);

}  // namespace

BENCHMARK_MAIN();
