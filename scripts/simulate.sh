#!/usr/bin/env bash
# Builds the host tree and boots the simulated workstation. Arguments go to the simulator
# (try --help, --boots 4, --machine pp-request-22, --json -).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release --target wsim >/dev/null
exec build/release/wsim "$@"
