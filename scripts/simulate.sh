#!/usr/bin/env bash
# Builds the simulator in the repository, then boots the simulated workstation from the caller's
# folder, so that relative paths (--machine ./mine.json, --json out.json) are the caller's.
# Arguments go to the simulator (try --help, --list-machines, --boots 4, --machine pp-request-22).
# A failed build shows its output and exits 1; otherwise the exit code is the simulator's.
# Set-up and configuration run only when they have not run since scripts/setup.sh last changed;
# a build that takes more than a moment shows its progress on standard error.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build/release"
stamp="$build/.simulate-setup-done"
if [ ! -f "$stamp" ] || [ "$root/scripts/setup.sh" -nt "$stamp" ]; then
  "$root/scripts/setup.sh"
  mkdir -p "$build"
  touch "$stamp"
fi
log="$(mktemp)"
trap 'rm -f "$log"' EXIT
# Once configured, the build itself configures again when a CMake file changed.
(
  cd "$root"
  [ -f "$build/build.ninja" ] || cmake --preset release
  cmake --build --preset release --target wsim
) >"$log" 2>&1 &
builder=$!
shown=""
waited=0
while kill -0 "$builder" 2>/dev/null; do
  sleep 1
  waited=$((waited + 1))
  [ "$waited" -ge 2 ] || continue
  # The build tool's latest "[done/total] step" line, on one line of a terminal, else every 15 s.
  progress="$(grep -o '^\[[0-9]*/[0-9]*\]' "$log" | tail -n 1 || true)"
  if [ -t 2 ]; then
    printf '\rsimulate.sh: building the simulator %s ' "${progress:-(configuring)}" >&2
    shown=1
  elif [ $((waited % 15)) -eq 2 ]; then
    echo "simulate.sh: building the simulator ${progress:-(configuring)}" >&2
  fi
done
status=0
wait "$builder" || status=$?
[ -z "$shown" ] || printf '\r\033[K' >&2
if [ "$status" -ne 0 ]; then
  cat "$log" >&2
  echo "simulate.sh: the build failed (its output is above)" >&2
  exit 1
fi
rm -f "$log"
trap - EXIT
exec "$build/wsim" "$@"
