"""The checked-in schemas are what wsim makes from its declarations (wsim --print-schema), so that
the files a validator reads cannot drift from what the reader takes and the report writes.
Usage: schemas_current_test.py WSIM MACHINE_SCHEMA REPORT_SCHEMA [SCENARIO_SCHEMA]"""
import json
import pathlib
import subprocess
import sys


def differences(a, b, path=""):
    """The JSON pointers where two documents differ, at most a few."""
    if type(a) is not type(b):
        return [path or "/"]
    if isinstance(a, dict):
        out = []
        for key in sorted(set(a) | set(b)):
            if key not in a or key not in b:
                out.append(f"{path}/{key}")
            else:
                out += differences(a[key], b[key], f"{path}/{key}")
        return out
    if isinstance(a, list):
        if len(a) != len(b):
            return [path]
        out = []
        for i, (x, y) in enumerate(zip(a, b)):
            out += differences(x, y, f"{path}/{i}")
        return out
    return [] if a == b else [path]


wsim = sys.argv[1]
failures = 0
for kind, path in zip(("machine", "report", "scenario"), sys.argv[2:]):
    made = json.loads(subprocess.run([wsim, "--print-schema", kind], check=True, capture_output=True, text=True).stdout)
    kept = json.loads(pathlib.Path(path).read_text())
    diff = differences(kept, made)
    if diff:
        failures += 1
        print(f"{path} differs from `wsim --print-schema {kind}` at {', '.join(diff[:8])}"
              f"{' ...' if len(diff) > 8 else ''}; regenerate it with: wsim --print-schema {kind} > {path}")
    else:
        print(f"{path}: current")
sys.exit(1 if failures else 0)
