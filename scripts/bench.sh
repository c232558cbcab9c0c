#!/usr/bin/env bash
# Builds the release preset and runs every benchmark: SHA-1 against OpenSSL (default, and with
# OpenSSL's SHA extensions masked), the memory helpers against the C library, the formatter
# against swprintf, the HECI round trip and a simulated physical-presence request against libtpms
# replaying its TPM commands, and a boot with the PEI modules emulated from their IA-32 images
# against the host-image boot. Prints one table: each ratio (medians of repeated, interleaved runs),
# its target, met or not. Arguments go to scripts/bench_table.py (try --help, --rounds 5).
# Run it on an otherwise idle machine; the test command never runs it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release --target sha1_bench dxe_support_lib_bench pei_base_lib_bench \
  me_transport_benchmark pp_scenario_bench pei_images_bench >/dev/null
exec python3 scripts/bench_table.py --bench-dir build/release/bench "$@"
