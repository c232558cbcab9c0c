#!/usr/bin/env bash
# Builds everything (64-bit host with ASan+UBSan, 32-bit host of the PEI side, release host with
# the benchmarks, IA-32 and x64 firmware images) and runs every test, including the image checks,
# then a smoke run of every fuzz target (scripts/fuzz.sh), which fails on a finding.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

status=0
for preset in host host32 firmware-ia32 firmware-x64 release; do
  echo "=== $preset: configure and build ==="
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
done
for preset in host host32 firmware-ia32 firmware-x64; do
  echo "=== $preset: tests ==="
  ctest --preset "$preset" || status=1
done
echo "=== fuzz: a smoke run of every fuzz target ==="
scripts/fuzz.sh --runs 2000 --jobs 8 || status=1
exit $status
