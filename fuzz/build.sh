#!/usr/bin/env bash
# Builds every fuzz target the way continuous-fuzzing services build them: the compiler and flags
# come from $CC, $CXX, $CFLAGS, $CXXFLAGS, the engine from $LIB_FUZZING_ENGINE, and $OUT receives
# one binary per target, each seed corpus as <target>_seed_corpus.zip, and images/ (the driver
# images some targets start). Unset, they default to clang, clang++, ASan + UBSan,
# -fsanitize=fuzzer and build/fuzz/out. FUZZ_BUILD_DIR (build/fuzz) and FUZZ_BUILD_JOBS (the processor count) choose
# the CMake build folder and its parallelism.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
sanitizers="-fsanitize=address,undefined,fuzzer-no-link -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
: "${CC:=clang}"
: "${CXX:=clang++}"
: "${CFLAGS:=$sanitizers}"
: "${CXXFLAGS:=$sanitizers}"
: "${LIB_FUZZING_ENGINE:=-fsanitize=fuzzer}"
: "${OUT:=$root/build/fuzz/out}"
# Exported as the services export them: whatever this build starts (the nested x64 image build
# among them) sees the host flags in its environment, and must not take them.
export CC CXX CFLAGS CXXFLAGS
build=${FUZZ_BUILD_DIR:-$root/build/fuzz}

launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S "$root" -B "$build" -G Ninja "${launcher[@]}" -DFUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER="$CC" -DCMAKE_CXX_COMPILER="$CXX" -DCMAKE_C_FLAGS="$CFLAGS" -DCMAKE_CXX_FLAGS="$CXXFLAGS" \
  -DFUZZ_ENGINE="$LIB_FUZZING_ENGINE" -DFUZZ_OUT="$OUT" -DSANITIZE=OFF -DBUILD_TESTS=OFF -DBUILD_BENCHMARKS=OFF \
  >/dev/null
cmake --build "$build" --target fuzz_targets -j "${FUZZ_BUILD_JOBS:-$(nproc)}"
# The driver images travel with the targets, which look for them in images/ beside themselves.
mkdir -p "$OUT/images"
cp "$build"/images/*.so "$OUT/images/"
