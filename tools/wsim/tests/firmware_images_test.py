#!/usr/bin/env python3
# Boots machines twice, once with the drivers' host images and once with their x64 .efi images run
# natively (wsim --images firmware), and requires the two JSON reports to be equal apart from the
# field that names the mode: the same protocols, variables, console screen, HII lists, pool
# balance, SMI statuses and carry flags.
import json
import subprocess
import sys


def report(wsim, machine, images, boots):
    run = subprocess.run([wsim, "--machine", machine, "--boots", str(boots), "--images", images, "--json", "-"],
                         capture_output=True, text=True, timeout=300)
    if run.returncode != 0:
        sys.exit(f"FAIL {machine} --images {images}: wsim exited with {run.returncode}\n{run.stderr}")
    return json.loads(run.stdout)


def differences(a, b, path="$"):
    if type(a) is not type(b):
        yield f"{path}: {json.dumps(a)[:120]} != {json.dumps(b)[:120]}"
    elif isinstance(a, dict):
        for key in sorted(set(a) | set(b)):
            if key not in a or key not in b:
                yield f"{path}.{key}: only in {'host' if key in a else 'firmware'}"
            else:
                yield from differences(a[key], b[key], f"{path}.{key}")
    elif isinstance(a, list):
        if len(a) != len(b):
            yield f"{path}: {len(a)} entries != {len(b)}"
        for i, (x, y) in enumerate(zip(a, b)):
            yield from differences(x, y, f"{path}[{i}]")
    elif a != b:
        yield f"{path}: {json.dumps(a)[:120]} != {json.dumps(b)[:120]}"


def main():
    wsim, machines = sys.argv[1], sys.argv[2:]
    failed = False
    for entry in machines:
        machine, _, boots = entry.partition(":")
        host = report(wsim, machine, "host", boots or 1)
        firmware = report(wsim, machine, "firmware", boots or 1)
        if host.pop("images") != "host" or firmware.pop("images") != "firmware":
            print(f"FAIL {machine}: the report does not name the mode")
            failed = True
        diff = list(differences(host, firmware))
        for line in diff[:40]:
            print(f"FAIL {machine}: {line}")
        failed |= bool(diff)
        if not diff:
            print(f"ok   {machine}: the reports from host and firmware images are equal")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
