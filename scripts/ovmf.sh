#!/usr/bin/env bash
# Runs the DXE drivers on OVMF under QEMU and compares them with wsim on the same machine
# (tools/ovmf/ovmf_check.py): builds the release preset (wsim, the drivers' x64 images, the check
# application and the platform stand-in), then runs its test "ovmf_drivers_under_qemu". Arguments
# go to ctest. The disks and serial logs stay in build/release/ovmf-check/.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release
ctest --preset release -R ovmf "$@"
