#!/usr/bin/env python3
# Boots machines and scenarios twice, once with the modules' host images and once with their
# firmware images (wsim --images firmware: the PEI modules' IA-32 images emulated, the DXE and SMM
# drivers' x64 images run natively), and requires the two JSON reports to be equal apart from the
# image kind: the same PPIs, HOBs, TPM commands, PCRs, protocols, variables, console screen, HII
# lists, pool balance, SMI statuses and carry flags.
#
#   firmware_images_test.py WSIM [--expect-difference] ENTRY...
# An entry is a machine ("default", "pp-request-22:4" for four boots) or "scenario:NAME". With
# --expect-difference (the planted-fault build's images) every entry must differ instead.
import json
import subprocess
import sys

# What differs by the image kind alone: the part that names what the PEI modules ran from, and the
# pool PEI's permanent-flags cache takes for its PPI descriptor (three pointer-sized words: 24 bytes
# from an x64 host image, 12 from the IA-32 image).
KIND_PART = "PEI images"
POOL_BY_WIDTH = {"pool: allocate 24": "pool: allocate <descriptor>", "pool: allocate 12": "pool: allocate <descriptor>"}


def report(wsim, entry, images):
    kind, _, name = entry.partition(":")
    if kind == "scenario":
        args = ["--scenario", name]
    else:
        machine, _, boots = entry.partition(":")
        args = ["--machine", machine, "--boots", boots or "1"]
    run = subprocess.run([wsim, *args, "--images", images, "--json", "-"], capture_output=True, text=True, timeout=600)
    if run.returncode != 0:
        sys.exit(f"FAIL {entry} --images {images}: wsim exited with {run.returncode}\n{run.stderr}")
    return json.loads(run.stdout)


def normalise(r):
    for boot in r.get("boots", []):
        for stage in boot.get("stages", []):
            if stage.get("stage") == KIND_PART:
                stage["report"] = None
    text = json.dumps(r)
    for a, b in POOL_BY_WIDTH.items():
        text = text.replace(json.dumps(a), json.dumps(b))
    return json.loads(text)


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
    wsim, entries = sys.argv[1], sys.argv[2:]
    expect_difference = bool(entries) and entries[0] == "--expect-difference"
    if expect_difference:
        entries = entries[1:]
    failed = False
    for entry in entries:
        host = report(wsim, entry, "host")
        firmware = report(wsim, entry, "firmware")
        if host.pop("images") != "host" or firmware.pop("images") != "firmware":
            print(f"FAIL {entry}: the report does not name the mode")
            failed = True
        diff = list(differences(normalise(host), normalise(firmware)))
        if expect_difference:
            if diff:
                print(f"ok   {entry}: the planted fault shows: {diff[0]}")
            else:
                print(f"FAIL {entry}: the planted fault left the reports equal")
                failed = True
            continue
        for line in diff[:40]:
            print(f"FAIL {entry}: {line}")
        failed |= bool(diff)
        if not diff:
            print(f"ok   {entry}: the reports from host and firmware images are equal")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
