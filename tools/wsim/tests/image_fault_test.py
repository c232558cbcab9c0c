#!/usr/bin/env python3
# A fault inside an image run natively (wsim --images firmware) ends that boot with its report and
# exit code 7, never the simulator: the preboot application, signed as the machine's test
# application is, has its entry point replaced by (1) an illegal instruction, (2) a call of
# LocateProtocol with a wild GUID pointer, which faults in the simulator's service.
# Usage: image_fault_test.py WSIM X64_IMAGE_DIR MACHINE_DIR
import json
import pathlib
import struct
import subprocess
import sys
import tempfile

wsim, images, machines = sys.argv[1], pathlib.Path(sys.argv[2]), pathlib.Path(sys.argv[3])
APP = "\\EFI\\WinMagic\\WmsInit64.efi"


def patched(code):
    """The preboot test application with `code` at its entry point (PE and COFF: the optional header's
    AddressOfEntryPoint, mapped to the file through the section table)."""
    image = bytearray((images / "PrebootTestApp.efi").read_bytes())
    pe = struct.unpack_from("<I", image, 0x3C)[0]
    sections, optional_size = struct.unpack_from("<H", image, pe + 6)[0], struct.unpack_from("<H", image, pe + 20)[0]
    entry = struct.unpack_from("<I", image, pe + 24 + 16)[0]
    for i in range(sections):
        at = pe + 24 + optional_size + 40 * i
        size, rva, raw_size, raw = struct.unpack_from("<IIII", image, at + 8)
        if rva <= entry < rva + min(size, raw_size):
            offset = raw + entry - rva
            image[offset:offset + len(code)] = code
            return bytes(image)
    sys.exit("FAIL: the entry point is in no section")


# sub rsp, 0x28; mov rax, [rdx+0x60] (EFI_SYSTEM_TABLE.BootServices); mov rcx, 0xDEAD0000;
# xor edx, edx; lea r8, [rsp+0x20] (a real Interface pointer, so that the GUID is what is read);
# call [rax+0x140] (EFI_BOOT_SERVICES.LocateProtocol); ud2 (never reached)
WILD_GUID = (bytes.fromhex("4883EC28 488B4260 48B9") + struct.pack("<Q", 0xDEAD0000) +
             bytes.fromhex("31D2 4C8D442420 FF9040010000 0F0B"))
CASES = [
    ("an illegal instruction in the image", bytes.fromhex("0F0B"), "SIGILL", True),
    ("a wild pointer passed to a boot service", WILD_GUID, "SIGSEGV", False),
]

failures = []
with tempfile.TemporaryDirectory() as folder:
    for what, code, signal, in_image in CASES:
        base = pathlib.Path(folder)
        (base / "app.efi").write_bytes(patched(code))
        machine = json.loads((machines / "default.json").read_text())
        machine["name"] = "image-fault"
        for device in machine["preboot"]["devices"]:
            if device["name"] == "nvme0":
                device["files"][APP] = {"content": "file", "path": str(base / "app.efi")}
        (base / "machine.json").write_text(json.dumps(machine))
        run = subprocess.run([wsim, "--machine", str(base / "machine.json"), "--images", "firmware", "--boots", "2",
                              "--json", str(base / "report.json"), "--quiet"], capture_output=True, text=True,
                             timeout=300)
        if run.returncode != 7:
            failures.append(f"{what}: exit {run.returncode}, not 7\n{run.stderr}")
            continue
        report = json.loads((base / "report.json").read_text())
        boots = report["boots"]
        fault = boots[0]["fault"]
        if len(boots) != 1 or boots[0]["ended"] != "faulted":
            failures.append(f"{what}: {len(boots)} boots, the first ended {boots[0]['ended']}")
        if fault["signal"] != signal or fault["in_image"] != in_image or fault["stage"] != "Preboot launcher":
            failures.append(f"{what}: fault {fault}")
        statuses = {s["stage"]: s["status"] for s in boots[0]["stages"]}
        if statuses["Preboot launcher"] != "faulted" or statuses["Video inventory"] != "ran":
            failures.append(f"{what}: stages {statuses}")
        if "wsim: exit 7: a fault inside an image" not in run.stderr:
            failures.append(f"{what}: stderr {run.stderr!r}")

for f in failures:
    print("FAIL", f)
print(f"{len(CASES)} faults tried, {len(failures)} problems")
sys.exit(1 if failures else 0)
