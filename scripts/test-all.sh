#!/usr/bin/env bash
# Builds everything (64-bit host with ASan+UBSan, 32-bit host of the PEI side, release host with
# the benchmarks, IA-32 and x64 firmware images) and runs every test, including the image checks;
# the release build (no AddressSanitizer) boots machines from the drivers' x64 images natively;
# then a smoke run of every fuzz target (scripts/fuzz.sh), which fails on a finding.
# Each step's wall-clock and processor time is printed at the end: the processor time over the
# core count estimates the run on a smaller machine.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

timings=()
started=$SECONDS

# Sets CPU_NOW to the processor seconds (user + system) of this shell's finished children. `times`
# must run in this shell itself: in a command substitution it would count the subshell's children.
times_file=$(mktemp)
cpu_now() {
  times >"$times_file"
  CPU_NOW=$(awk 'NR == 2 { split($1, u, /[ms]/); split($2, s, /[ms]/); printf "%d", u[1] * 60 + u[2] + s[1] * 60 + s[2] }' \
    "$times_file")
}

# step NAME COMMAND...: runs the command and records how long it took; returns its status.
step() {
  local name=$1 wall=$SECONDS cpu rc=0
  shift
  cpu_now
  cpu=$CPU_NOW
  echo "=== $name ==="
  "$@" || rc=$?
  cpu_now
  timings+=("$(printf '%-28s %5ds wall %6ds cpu  %s' "$name" $((SECONDS - wall)) $((CPU_NOW - cpu)) \
    "$([ $rc -eq 0 ] && echo ok || echo "FAILED ($rc)")")")
  return $rc
}

summary() {
  echo "=== steps ==="
  printf '%s\n' "${timings[@]}"
  cpu_now
  printf '%-28s %5ds wall %6ds cpu on %d cores\n' "total" $((SECONDS - started)) "$CPU_NOW" "$(nproc)"
  rm -f "$times_file"
}
trap summary EXIT

build() {
  cmake --preset "$1" >/dev/null
  cmake --build --preset "$1"
}

for preset in host host32 firmware-ia32 firmware-x64 release; do
  step "$preset: build" build "$preset"
done
status=0
for preset in host host32 firmware-ia32 firmware-x64 release; do
  step "$preset: tests" ctest --preset "$preset" || status=1
done
step "fuzz: smoke run" scripts/fuzz.sh --runs 2000 --jobs 8 || status=1
exit $status
