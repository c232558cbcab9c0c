#!/usr/bin/env python3
# A fault inside a PEI module's IA-32 image ends the boot with a report naming the module, the
# address and the instruction, and wsim exits with 7 ("a fault inside an image"). The fault is made
# by a copy of the images whose TpmPolicyPei entry point starts with UD2 (0F 0B).
#   pei_image_fault_test.py WSIM IA32_IMAGE_DIR
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile


def main():
    wsim, images = sys.argv[1], sys.argv[2]
    with tempfile.TemporaryDirectory() as folder:
        for name in os.listdir(images):
            if name.endswith(".efi"):
                shutil.copy(os.path.join(images, name), folder)
        path = os.path.join(folder, "TpmPolicyPei.efi")
        data = bytearray(open(path, "rb").read())
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        entry_rva = struct.unpack_from("<I", data, pe + 24 + 16)[0]
        sections = struct.unpack_from("<H", data, pe + 6)[0]
        table = pe + 24 + struct.unpack_from("<H", data, pe + 20)[0]
        for i in range(sections):
            size, rva, raw_size, raw = struct.unpack_from("<IIII", data, table + 40 * i + 8)
            if rva <= entry_rva < rva + raw_size:
                data[raw + entry_rva - rva: raw + entry_rva - rva + 2] = b"\x0f\x0b"
                break
        else:
            sys.exit("FAIL: the entry point lies in no section")
        open(path, "wb").write(data)
        run = subprocess.run([wsim, "--images", "firmware", "--json", "-"], capture_output=True, text=True,
                             timeout=300, env=dict(os.environ, SIM_IA32_IMAGE_DIR=folder))
    failures = []
    if run.returncode != 7:
        failures.append(f"wsim exited with {run.returncode}, not 7\n{run.stderr}")
    report = json.loads(run.stdout) if run.stdout.startswith("{") else {"boots": [{}]}
    boot = report["boots"][0]
    fault = boot.get("image_fault") or {}
    if boot.get("ended") != "faulted" or fault.get("module") != "TpmPolicyPei":
        failures.append(f"the boot did not end in a fault inside TpmPolicyPei: {boot.get('ended')} {fault}")
    if "undefined instruction" not in fault.get("what", "") or not fault.get("instruction", "").startswith("0F 0B"):
        failures.append(f"the fault does not say what and which instruction: {fault}")
    if "TpmPolicyPei" not in run.stderr:
        failures.append(f"standard error does not name the module: {run.stderr}")
    for f in failures:
        print("FAIL " + f)
    if not failures:
        print("ok   a fault inside TpmPolicyPei ended the boot with exit code 7: " + fault["what"])
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
