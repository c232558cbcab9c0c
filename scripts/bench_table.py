#!/usr/bin/env python3
"""Runs the benchmark programs of the release build and prints each comparison as a ratio beside
its target. Every program runs several rounds, each with repeated, randomly interleaved runs; a
ratio is the reference's median CPU time over ours (above 1: ours is faster)."""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

MASKED = {"OPENSSL_ia32cap": ":~0x20000000"}  # OpenSSL without the SHA extensions (CPUID.7.EBX bit 29)
SHA_BIG = 8 * 1024 * 1024 + 512 * 1024

# (what, program, environment, ours, reference, target). No reference: an absolute time is shown.
# No target: shown for information.
ROWS = [
    ("SHA-1 extension engine / OpenSSL, 4 KiB", "sha1_bench", {}, "Sha1Lib/ShaExtensions/4096", "OpenSSL/4096", 0.9),
    ("SHA-1 extension engine / OpenSSL, 8.5 MiB", "sha1_bench", {}, f"Sha1Lib/ShaExtensions/{SHA_BIG}", f"OpenSSL/{SHA_BIG}", 0.9),
    ("SHA-1 portable engine / OpenSSL masked, 4 KiB", "sha1_bench", MASKED, "Sha1Lib/Portable/4096", "OpenSSL/4096", 0.6),
    ("SHA-1 portable engine / OpenSSL masked, 8.5 MiB", "sha1_bench", MASKED, f"Sha1Lib/Portable/{SHA_BIG}", f"OpenSSL/{SHA_BIG}", 0.6),
    ("MemCopy / memcpy, 4 KiB", "dxe_support_lib_bench", {}, "BM_MemCopy/4096", "BM_memcpy/4096", 0.9),
    ("MemCopy / memcpy, 1 MiB", "dxe_support_lib_bench", {}, "BM_MemCopy/1048576", "BM_memcpy/1048576", 0.9),
    ("MemFill / memset, 4 KiB", "dxe_support_lib_bench", {}, "BM_MemFill/4096", "BM_memset/4096", None),
    ("MemFill / memset, 1 MiB", "dxe_support_lib_bench", {}, "BM_MemFill/1048576", "BM_memset/1048576", None),
    ("MemCompare / memcmp, 4 KiB", "dxe_support_lib_bench", {}, "BM_MemCompare/4096", "BM_memcmp/4096", 0.6),
    ("MemCompare / memcmp, 1 MiB", "dxe_support_lib_bench", {}, "BM_MemCompare/1048576", "BM_memcmp/1048576", None),
    ("FormatText / swprintf", "dxe_support_lib_bench", {}, "BM_FormatText", "BM_swprintf", None),
    ("PEI CopyMem / memmove, 256 B", "pei_base_lib_bench", {}, "BM_CopyMem/256", "BM_memmove/256", None),
    ("PEI CopyMem / memmove, 4 KiB", "pei_base_lib_bench", {}, "BM_CopyMem/4096", "BM_memmove/4096", None),
    ("PEI ZeroMem / memset, 4 KiB", "pei_base_lib_bench", {}, "BM_ZeroMem/4096", "BM_memset/4096", None),
    ("PEI CompareMem / memcmp, 256 B", "pei_base_lib_bench", {}, "BM_CompareMem/256", "BM_memcmp/256", None),
    ("HECI echo round trip, 508 bytes", "me_transport_benchmark", {}, "BM_EchoRoundTrip/508", None, None),
    # At most 1.5 times the replay's time: the ratio replay / simulation at least 1 / 1.5.
    ("Physical-presence request 22, 4 boots: libtpms replay time / simulated boots", "pp_scenario_bench", {},
     "BM_PpRequestBoots", "BM_LibtpmsReplay", 0.67),
    # Linear in the topology: 0.25 (four times the functions, four times the time); quadratic: 0.06.
    ("PCI machine boot, 1,024 / 4,096 functions (linear: 0.25)", "pci_topology_bench", {},
     "BM_PciMachineBoot/4096", "BM_PciMachineBoot/1024", 0.2),
    ("Default boot: host images / PEI emulated from IA-32 images (DXE from x64 images)", "pei_images_bench", {},
     "BM_BootFirmwareImages", "BM_BootHostImages", None),
]

# Whole commands timed by the wall clock (process start included), median of interleaved runs,
# against a time target in milliseconds.
COMMANDS = [
    ("wsim -q, default machine, one boot (wall, median)", ["wsim", "-q"], 50.0),
]


def run(bench_dir, program, env, names, repetitions, min_time):
    """One run of a program over the named benchmarks: {name: [cpu time in ns, ...]}."""
    pattern = "^(" + "|".join(sorted(names)) + ")$"
    cmd = [os.path.join(bench_dir, program), f"--benchmark_filter={pattern}", "--benchmark_format=json",
           f"--benchmark_repetitions={repetitions}", "--benchmark_enable_random_interleaving=true",
           f"--benchmark_min_time={min_time}"]
    result = subprocess.run(cmd, env={**os.environ, **env}, capture_output=True, text=True)
    if result.returncode != 0 or not result.stdout.strip():
        print(f"{program}: {result.stderr.strip() or 'no output'}", file=sys.stderr)
        return {}
    out = result.stdout
    scale = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}
    times = {}
    for b in json.loads(out)["benchmarks"]:
        if b.get("run_type") != "iteration" or b.get("error_occurred"):
            continue
        times.setdefault(b["run_name"], []).append(b["cpu_time"] * scale[b["time_unit"]])
    return times


def time_commands(build_dir, rounds, repetitions):
    """Each command's wall times in ms, the commands interleaved run by run."""
    times = {what: [] for what, _, _ in COMMANDS}
    for _ in range(rounds * repetitions):
        for what, argv, _ in COMMANDS:
            start = time.perf_counter()
            result = subprocess.run([os.path.join(build_dir, argv[0])] + argv[1:], capture_output=True)
            if result.returncode == 0:
                times[what].append((time.perf_counter() - start) * 1e3)
    return times


def human(ns):
    for unit, f in (("s", 1e9), ("ms", 1e6), ("us", 1e3)):
        if ns >= f:
            return f"{ns / f:.3g} {unit}"
    return f"{ns:.3g} ns"


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--bench-dir", default="build/release/bench")
    ap.add_argument("--rounds", type=int, default=3, help="runs of each program, alternating (default 3)")
    ap.add_argument("--repetitions", type=int, default=5, help="interleaved repetitions per run (default 5)")
    ap.add_argument("--min-time", default="0.1", help="seconds per repetition (default 0.1)")
    args = ap.parse_args()

    groups = {}  # (program, environment) -> names
    for _, program, env, ours, ref, _ in ROWS:
        key = (program, tuple(sorted(env.items())))
        groups.setdefault(key, set()).update(n for n in (ours, ref) if n)
    samples = {key: {} for key in groups}
    for _ in range(args.rounds):
        for key, names in groups.items():
            for name, ts in run(args.bench_dir, key[0], dict(key[1]), names, args.repetitions, args.min_time).items():
                samples[key].setdefault(name, []).extend(ts)

    width = max(len(r[0]) for r in ROWS)
    print(f"{'comparison':<{width}}  {'ratio':>8}  {'target':>7}  result")
    missed = 0
    for what, program, env, ours, ref, target in ROWS:
        s = samples[(program, tuple(sorted(env.items())))]
        if ours not in s or (ref and ref not in s):
            print(f"{what:<{width}}  {'n/a':>8}  {'' if target is None else f'>= {target}':>7}  not run")
            continue
        if ref is None:
            print(f"{what:<{width}}  {human(statistics.median(s[ours])):>8}  {'-':>7}  (time per call)")
            continue
        ratio = statistics.median(s[ref]) / statistics.median(s[ours])
        if target is None:
            print(f"{what:<{width}}  {ratio:>7.2f}x  {'-':>7}")
        else:
            met = ratio >= target
            missed += not met
            print(f"{what:<{width}}  {ratio:>7.2f}x  {f'>= {target}':>7}  {'met' if met else 'NOT MET'}")
    for what, times in time_commands(os.path.dirname(os.path.normpath(args.bench_dir)), args.rounds,
                                     args.repetitions).items():
        target = next(t for w, _, t in COMMANDS if w == what)
        if not times:
            print(f"{what:<{width}}  {'n/a':>8}  {f'<= {target:g} ms':>7}  not run")
            continue
        median = statistics.median(times)
        print(f"{what:<{width}}  {median:>5.1f} ms  {f'<= {target:g} ms':>7}  {'met' if median <= target else 'NOT MET'}")
    for what, program, argv, seeds, target in FUZZ_RATES:
        rate = fuzz_rate(program, argv, seeds)
        if rate is None:
            print(f"{what:<{width}}  {'n/a':>8}  {f'>= {target}/s':>7}  not run (scripts/bench.sh builds it)")
            continue
        print(f"{what:<{width}}  {rate:>6.0f}/s  {f'>= {target}/s':>7}  {'met' if rate >= target else 'NOT MET'}")
    return 0


# libFuzzer targets' speed (build/fuzz/out, made by fuzz/build.sh): inputs a second over a fixed run.
# libFuzzer divides by whole seconds, so the run lasts several: 3,000 inputs at 2,500 a second
# read as 3,000, and at 900 a second as 1,000.
FUZZ_RATES = [
    ("presence_decision_fuzz, inputs a second", "build/fuzz/out/presence_decision_fuzz",
     ["-runs=20000", "-seed=1", "-print_final_stats=1"], "pei/physical_presence/fuzz/presence_decision_corpus", 1000),
]


def fuzz_rate(program, argv, seeds):
    if not os.path.exists(program):
        return None
    with tempfile.TemporaryDirectory() as corpus:  # new inputs go here; the seeds stay as they are
        result = subprocess.run([program, *argv, corpus, seeds], capture_output=True, text=True)
    return exec_rate(result.stderr)


def exec_rate(stats):
    """Inputs a second from libFuzzer's final statistics ("stat::average_exec_per_sec: 600"), or None."""
    prefix = "stat::average_exec_per_sec:"
    for line in stats.splitlines():
        if line.startswith(prefix):
            return float(line[len(prefix):])
    return None


if __name__ == "__main__":
    sys.exit(main())
