#!/usr/bin/env bash
# Builds the release preset and runs every benchmark: SHA-1 against OpenSSL (default, and with
# OpenSSL's SHA extensions masked), the memory helpers against the C library, the formatter
# against swprintf, the HECI round trip, a simulated physical-presence request against libtpms
# replaying its TPM commands, a default boot of wsim by the wall clock, presence_decision_fuzz's
# inputs a second, the boots of PCI machines of 1,024 and 4,096 functions, and a boot with the PEI
# modules emulated from their IA-32 images against the host-image boot. Prints one table: each
# ratio (medians of repeated, interleaved runs), its target, met or not. Arguments go to
# scripts/bench_table.py (try --help, --rounds 5).
# Run it on an otherwise idle machine; the test command never runs it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release --target sha1_bench dxe_support_lib_bench pei_base_lib_bench \
  me_transport_benchmark pp_scenario_bench pci_topology_bench pei_images_bench wsim >/dev/null
# The fuzz target whose speed has a target (clang, ASan + UBSan, as scripts/fuzz.sh builds it).
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --target presence_decision_fuzz >/dev/null
exec python3 scripts/bench_table.py --bench-dir build/release/bench "$@"
