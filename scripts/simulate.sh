#!/usr/bin/env bash
# Builds the simulator in the repository, then boots the simulated workstation from the caller's
# folder, so that relative paths (--machine ./mine.json, --json out.json) are the caller's.
# Arguments go to the simulator (try --help, --list-machines, --boots 4, --machine pp-request-22).
# A failed build shows its output and exits 1; otherwise the exit code is the simulator's.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/setup.sh"
log="$(mktemp)"
if ! (cd "$root" && cmake --preset release && cmake --build --preset release --target wsim) >"$log" 2>&1; then
  cat "$log" >&2
  rm -f "$log"
  echo "simulate.sh: the build failed (its output is above)" >&2
  exit 1
fi
rm -f "$log"
exec "$root/build/release/wsim" "$@"
