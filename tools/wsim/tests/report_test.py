#!/usr/bin/python3
"""The report's JSON against tools/wsim/report.schema.json, for every shipped machine and a
multi-boot run, and the colour rule of the text report (--color, NO_COLOR, a pipe).

Usage: report_test.py WSIM SCHEMA MACHINE_DIR
"""
import json
import os
import pathlib
import subprocess
import sys

import jsonschema

ESC = "\x1b["


def run(wsim, *args, env=None):
    done = subprocess.run([wsim, *args], capture_output=True, text=True, env=env, timeout=300)
    if done.returncode != 0:
        raise AssertionError(f"wsim {' '.join(args)} exited {done.returncode}: {done.stderr}")
    return done.stdout


def main():
    wsim, schema_path, machine_dir = sys.argv[1:4]
    schema = json.loads(pathlib.Path(schema_path).read_text())
    jsonschema.Draft202012Validator.check_schema(schema)
    validator = jsonschema.Draft202012Validator(schema)
    failures = []

    machines = sorted(p.stem for p in pathlib.Path(machine_dir).glob("*.json") if not p.name.endswith(".schema.json"))
    # Each machine twice (a reset or a second boot takes another road), and the staged request
    # through all its boots: the reset boots leave most stages unreached.
    runs = [(m, 2) for m in machines] + [("pp-request-22", 4)]
    for machine, boots in runs:
        report = json.loads(run(wsim, "--machine", machine, "--boots", str(boots), "--json", "-"))
        errors = sorted(validator.iter_errors(report), key=lambda e: list(e.absolute_path))
        for e in errors[:5]:
            failures.append(f"{machine}: /{'/'.join(map(str, e.absolute_path))}: {e.message}")
        if len(report["boots"]) != boots:
            failures.append(f"{machine}: {len(report['boots'])} boots, not {boots}")
        print(f"{machine} x{boots}: {'valid' if not errors else f'{len(errors)} errors'}")

    # A stage the boot never reached has the keys of one that ran.
    staged = json.loads(run(wsim, "--machine", "pp-request-22", "--boots", "4", "--json", "-"))
    reached = {s["stage"]: s["report"] for s in staged["boots"][3]["stages"]}
    for s in staged["boots"][0]["stages"]:
        if s["status"] == "not_reached" and set(s["report"]) != set(reached[s["stage"]]):
            failures.append(f"{s['stage']}: keys when not reached differ: {sorted(set(s['report']) ^ set(reached[s['stage']]))}")

    # Colour: never in a pipe or with NO_COLOR, unless asked for; --color=never always wins.
    env = {k: v for k, v in os.environ.items() if k != "NO_COLOR"}
    cases = [
        ([], env, False),
        (["--color=always"], env, True),
        (["--color=never"], env, False),
        (["--color=always"], dict(env, NO_COLOR="1"), True),
        (["--color=auto"], dict(env, NO_COLOR="1"), False),
    ]
    for args, case_env, coloured in cases:
        text = run(wsim, "--machine", "me-never-ready", *args, env=case_env)
        if (ESC in text) != coloured:
            failures.append(f"{args} NO_COLOR={case_env.get('NO_COLOR')}: colour {'missing' if coloured else 'in the output'}")
    json_text = run(wsim, "--machine", "me-never-ready", "--color=always", "--json", "-")
    if ESC in json_text:
        failures.append("--json - carries colour")

    for f in failures:
        print("FAIL", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
