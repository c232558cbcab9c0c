#!/usr/bin/env python3
"""Every shipped scenario follows tools/scenarios/scenario.schema.json, and the schema refuses
what the simulator refuses (a sample of broken scenarios)."""
import glob
import json
import os
import sys

import jsonschema

folder = sys.argv[1]
with open(os.path.join(folder, "scenario.schema.json")) as f:
    schema = json.load(f)
jsonschema.Draft202012Validator.check_schema(schema)
validator = jsonschema.Draft202012Validator(schema)

failures = 0
shipped = sorted(p for p in glob.glob(os.path.join(folder, "*.json")) if not p.endswith("scenario.schema.json"))
if not shipped:
    print("no scenarios in", folder)
    failures += 1
for path in shipped:
    with open(path) as f:
        errors = list(validator.iter_errors(json.load(f)))
    for e in errors:
        print(f"{path}: /{'/'.join(map(str, e.absolute_path))}: {e.message}")
    failures += bool(errors)

GUID = "A8A2093B-FEFA-43C1-8E62-CE526847265E"
broken = [
    {"machine": "default", "boots": [{}], "boot": []},
    {"machine": "default"},
    {"machine": "default", "boots": []},
    {"machine": "default", "boots": [{}, {"restart": "cold"}]},
    {"machine": "default", "boots": [{"actions": [{"do": "set_var"}]}]},
    {"machine": "default", "boots": [{"actions": [{"do": "pp_request", "request": -1}]}]},
    {"machine": "default", "boots": [{"actions": [{"do": "pp_request", "reqest": 6}]}]},
    {"machine": "default", "boots": [{"actions": [{"do": "set_variable", "name": "X", "guid": "A8A2093B", "data": "00"}]}]},
    {"machine": "default", "boots": [{"actions": [{"do": "set_variable", "name": "X", "guid": GUID, "data": "0G"}]}]},
    {"machine": "default", "boots": [{"actions": [{"do": "delete_file", "device": "nvme0"}]}]},
]
for case in broken:
    if validator.is_valid(case):
        print("the schema accepts a broken scenario:", json.dumps(case))
        failures += 1

print(f"{len(shipped)} scenarios checked, {len(broken)} broken ones refused" if not failures else f"{failures} failures")
sys.exit(1 if failures else 0)
