#!/usr/bin/env bash
# The fuzz campaign: builds the fuzz targets (fuzz/build.sh) and runs each of them, or those named,
# for a time or a number of runs, a few at a time, then prints per target the executions,
# libFuzzer's final coverage (cov: edges, ft: features) and the findings (crash, leak, timeout and
# out-of-memory inputs). Exits 1 when any target found something.
#
#   scripts/fuzz.sh [--time SECONDS | --runs N] [--jobs J] [--no-build] [TARGET...]
#
#   --time SECONDS  run each target this long (default 60)
#   --runs N        run each target for N inputs instead
#   --jobs J        targets run at once (default 4)
#   --no-build      use the targets already in build/fuzz/out
#
# Each target starts from its seed corpus (<module>/fuzz/<name>_corpus, zipped beside the binary)
# and keeps what it learns in build/fuzz/corpus/<target>; logs go to build/fuzz/logs/<target>.log
# and findings to build/fuzz/findings/<target>/. Reproduce one with
#   build/fuzz/out/<target> build/fuzz/findings/<target>/crash-...
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=${OUT:-$root/build/fuzz/out}
work=$root/build/fuzz
seconds=60
runs=
jobs=4
build=1
targets=()
while (($#)); do
  case $1 in
    --time) seconds=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    --no-build) build=0; shift ;;
    -h|--help) sed -n '2,19p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "unknown option $1" >&2; exit 2 ;;
    *) targets+=("$1"); shift ;;
  esac
done

if ((build)); then
  OUT=$out "$root/fuzz/build.sh"
fi
if ((${#targets[@]} == 0)); then
  for f in "$out"/*_fuzz; do [[ -x $f ]] && targets+=("$(basename "$f")"); done
fi
if ((${#targets[@]} == 0)); then
  echo "no fuzz targets in $out" >&2
  exit 2
fi

if [[ -n $runs ]]; then limit=(-runs="$runs"); else limit=(-max_total_time="$seconds"); fi

run_one() {
  local t=$1 corpus=$work/corpus/$1 findings=$work/findings/$1
  mkdir -p "$corpus" "$findings" "$work/logs"
  touch "$work/logs/$t.log.start"  # findings newer than this are this run's
  if [[ -s $out/${t}_seed_corpus.zip ]]; then unzip -oq "$out/${t}_seed_corpus.zip" -d "$corpus" || true; fi
  # A finding ends libFuzzer's run; -fork would go on, but one finding per target is reason enough
  # to stop and look.
  "$out/$t" "$corpus" "${limit[@]}" -timeout=30 -rss_limit_mb=3072 -print_final_stats=1 \
    -artifact_prefix="$findings/" >"$work/logs/$t.log" 2>&1 || true
}

running=0
for t in "${targets[@]}"; do
  if [[ ! -x $out/$t ]]; then echo "no target $t in $out" >&2; exit 2; fi
  run_one "$t" &
  running=$((running + 1))
  if ((running >= jobs)); then wait -n || true; running=$((running - 1)); fi
done
wait

status=0
printf '%-26s %12s %8s %8s %s\n' target executions cov ft findings
for t in "${targets[@]}"; do
  log=$work/logs/$t.log
  execs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' | tail -1 || true)
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | grep -o '[0-9]*' || true)
  ft=$(grep -o 'ft: [0-9]*' "$log" | tail -1 | grep -o '[0-9]*' || true)
  found=$(find "$work/findings/$t" -maxdepth 1 -type f \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' -o -name 'oom-*' \) -newer "$log.start" 2>/dev/null | wc -l || true)
  printf '%-26s %12s %8s %8s %s\n' "$t" "${execs:--}" "${cov:--}" "${ft:--}" "$found"
  if ((found > 0)); then
    status=1
    find "$work/findings/$t" -maxdepth 1 -type f -newer "$log.start" | sed 's/^/    /'
    grep -m1 -E 'ERROR: |runtime error|fuzz property failed|ALARM' "$log" | sed 's/^/    /' || true
  fi
done
exit $status
