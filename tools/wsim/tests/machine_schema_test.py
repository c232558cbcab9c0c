# Every shipped machine file is plain JSON and valid against tools/machines/machine.schema.json, and
# the schema itself is a valid JSON Schema (draft 2020-12). Usage: machine_schema_test.py MACHINE_DIR
import json
import pathlib
import sys

import jsonschema

folder = pathlib.Path(sys.argv[1])
schema = json.loads((folder / "machine.schema.json").read_text())
jsonschema.Draft202012Validator.check_schema(schema)
validator = jsonschema.Draft202012Validator(schema)
failures = 0
machines = sorted(p for p in folder.glob("*.json") if p.name != "machine.schema.json")
for path in machines:
    try:
        machine = json.loads(path.read_text())
    except json.JSONDecodeError as e:
        print(f"{path.name}: not plain JSON: {e}")
        failures += 1
        continue
    for error in validator.iter_errors(machine):
        print(f"{path.name}: /{'/'.join(str(p) for p in error.absolute_path)}: {error.message}")
        failures += 1
    if not machine.get("description"):
        print(f"{path.name}: no one-line \"description\"")
        failures += 1
# The schema refuses what the loader refuses: a misspelt key, out-of-range numbers (also written as
# decimal or hexadecimal strings), an odd number of hexadecimal digits.
GUID = "A8A2093B-FEFA-43C1-8E62-CE526847265E"
for broken in ({"me": {"misbehavior": "never_ready"}}, {"cmos": {"0x6F": 256}},
               {"pp_request": {"request": "300"}}, {"pp_request": {"request": "0x100"}},
               {"variables": [{"name": "X", "guid": GUID, "data": "0"}]},
               {"variables": [{"name": "X", "guid": GUID, "data": "01 02 3"}]},
               {"tpm": {"vendor_id": "65536"}}):
    if validator.is_valid(broken):
        print(f"the schema accepts {broken}")
        failures += 1
# ... and takes what the loader takes: numbers at the top of their range, bytes with separators.
for fine in ({"pp_request": {"request": "255"}}, {"pp_request": {"request": "0x0FF"}},
             {"variables": [{"name": "X", "guid": GUID, "data": "01:02, 0 3"}]}):
    for error in validator.iter_errors(fine):
        print(f"the schema refuses {fine}: {error.message}")
        failures += 1
print(f"{len(machines)} machines checked, {failures} problems")
sys.exit(1 if failures or not machines else 0)
