#!/usr/bin/env python3
"""Runs our DXE drivers on OVMF under QEMU and checks what they did.

Makes FAT disk images with mtools (the check disk with OvmfCheckApp as its default boot file, the
drivers and the platform stand-in; disks with the signed preboot test application and a tampered
copy), boots several QEMU q35 machines in parallel (-nographic, no network, a time limit, KVM when
/dev/kvm is usable), reads the "@check" lines that OvmfCheckApp prints on the serial console, and
compares:
  - KeyboardLayoutDxe's package list as OVMF's HII database exports it, with what wsim's database
    holds and with the descriptor bytes inside KeyboardLayoutDxe.efi;
  - VideoInventoryDxe's "VgaDeviceCount", "VgaDeviceInfo" (field by field, handles aside),
    "SysBuses" and primary choice on OVMF's PCI topology, with wsim on the machine file that
    describes the same topology (tools/machines/ovmf-q35.json);
  - that every configuration address the driver can reach through the window at 0xF0000000 is
    unassigned in QEMU's memory map (info mtree) for the machine file's sockets;
  - PrebootAuthLauncher's Launch on real device paths: the gate, the verified start, the refused
    tampered copy, the not-found and error screens and the platform action.
Exit status 0 when every check passes, 1 when one fails, 77 when QEMU, OVMF or mtools are missing.
"""
import argparse
import concurrent.futures
import json
import os
import re
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time

SKIP = 77
OVMF_CODE = ["/usr/share/OVMF/OVMF_CODE_4M.fd", "/usr/share/OVMF/OVMF_CODE.fd"]
KEYBOARD_LIST_GUID = "3214F54A-45F9-46C1-A998-7F913F3A18B9"
US_ENGLISH_GUID = "3B3E0065-3398-45FA-B2EC-F0A197239E09"
EFI_ACCESS_DENIED = 0x800000000000000F
PREBOOT_APP_NOT_FOUND = 0xFFF7
DRIVERS = ["OvmfPlatformDxe", "KeyboardLayoutDxe", "VideoInventoryDxe", "PrebootAuthLauncher"]
# Bytes added after the application's image, which its loader ignores and its signature covers: a
# different amount on each disk tells the signature checks apart.
GOOD_FILLER, TAMPERED_FILLER, USB_FILLER = 0, 2048, 4096

NOT_FOUND_SCREEN = ["The preboot authentication application cannot be found.",
                    "Press any key to attempt boot without authenticating."]
ERROR_SCREEN = ["An error was reported by the preboot authentication application.",
                "If it occurs again, please contact an Ostra support representative.",
                "Press any key to continue."]


class CheckFailed(Exception):
    pass


# ---- Disk images ---------------------------------------------------------------------------------

def make_disk(path, files, size_mib=32):
    """A disk with an MBR and one FAT partition from 1 MiB on, holding files {"\\DIR\\NAME": bytes}."""
    part = path + ".part"
    sectors = (size_mib - 1) * 2048
    with open(part, "wb") as f:
        f.truncate(sectors * 512)
    subprocess.run(["mformat", "-i", part, "-C", "-t", str(size_mib - 1), "-h", "64", "-s", "32", "-H", "2048",
                    "::"], check=True, capture_output=True, env=dict(os.environ, MTOOLS_SKIP_CHECK="1"))
    made = set()
    for name, data in files.items():
        parts = name.strip("\\").split("\\")
        for i in range(1, len(parts)):
            d = "::/" + "/".join(parts[:i])
            if d not in made:
                subprocess.run(["mmd", "-i", part, d], check=True, capture_output=True)
                made.add(d)
        src = path + ".file"
        with open(src, "wb") as f:
            f.write(data)
        subprocess.run(["mcopy", "-o", "-i", part, src, "::/" + "/".join(parts)], check=True, capture_output=True)
        os.unlink(src)
    mbr = bytearray(512)
    # One partition entry: not bootable, CHS left 0xFFFFFE, FAT16 with LBA (0x0E), LBA 2048 on.
    mbr[446:462] = struct.pack("<B3sB3sII", 0, b"\xfe\xff\xff", 0x0E, b"\xfe\xff\xff", 2048, sectors)
    mbr[510:512] = b"\x55\xaa"
    with open(path, "wb") as out, open(part, "rb") as p:
        out.write(mbr + bytes(2048 * 512 - 512))
        shutil.copyfileobj(p, out)
    os.unlink(part)


def sign(key, data, work):
    src = os.path.join(work, "to-sign.bin")
    with open(src, "wb") as f:
        f.write(data)
    sig = subprocess.run(["openssl", "dgst", "-sha256", "-sign", key, src], check=True, capture_output=True).stdout
    if len(sig) != 256:
        raise CheckFailed(f"openssl made a {len(sig)}-byte signature")
    return sig


# ---- QEMU ---------------------------------------------------------------------------------------

def topology():
    """The display topology of tools/machines/ovmf-q35.json."""
    return ["-device", "VGA,bus=pcie.0,addr=0x2",
            "-device", "pcie-root-port,id=rp1,bus=pcie.0,chassis=1,addr=0x3", "-device", "ati-vga,bus=rp1",
            "-device", "pcie-root-port,id=rp2,bus=pcie.0,chassis=2,addr=0x4", "-device", "bochs-display,bus=rp2",
            "-device", "pxb-pcie,id=pxb1,bus_nr=0x80,bus=pcie.0,addr=0x9",
            "-device", "pcie-root-port,id=rp3,bus=pxb1,chassis=3,addr=0x0", "-device", "vmware-svga,bus=rp3"]


def disks(check, nvme, sata, usb):
    """The same four disks in every boot (only their files differ), so that every boot has the
    machine file's PCI functions. Every disk has a boot index: with a boot order from QEMU, OVMF
    connects only the devices it names. The preboot disks are opened as snapshots, so boots in
    parallel share their files."""
    return ["-drive", f"if=none,id=check,format=raw,file={check}",
            "-device", "virtio-blk-pci,drive=check,bus=pcie.0,addr=0x6,bootindex=0",
            "-drive", f"if=none,id=nvme,format=raw,snapshot=on,file={nvme}",
            "-device", "nvme,drive=nvme,serial=preboot0,bus=pcie.0,addr=0x7,bootindex=1",
            "-device", "qemu-xhci,id=xhci,bus=pcie.0,addr=0x8",
            "-drive", f"if=none,id=usb,format=raw,snapshot=on,file={usb}",
            "-device", "usb-storage,drive=usb,bus=xhci.0,bootindex=3",
            "-drive", f"if=none,id=sata,format=raw,snapshot=on,file={sata}",
            "-device", "ide-hd,drive=sata,bus=ide.0,bootindex=2"]


class Qmp:
    def __init__(self, path, deadline):
        while True:
            try:
                self.sock = socket.socket(socket.AF_UNIX)
                self.sock.connect(path)
                break
            except OSError:
                self.sock.close()
                if time.monotonic() > deadline:
                    raise CheckFailed("QEMU's QMP socket never opened")
                time.sleep(0.1)
        self.file = self.sock.makefile("rw")
        self.deadline = deadline
        self.read()
        self.command("qmp_capabilities")

    def read(self):
        self.sock.settimeout(max(0.1, self.deadline - time.monotonic()))
        try:
            line = self.file.readline()
        except socket.timeout:
            raise CheckFailed("time limit reached")
        if not line:
            raise CheckFailed("QEMU closed its QMP socket")
        return json.loads(line)

    def command(self, name, **arguments):
        self.file.write(json.dumps({"execute": name, "arguments": arguments} if arguments else {"execute": name}))
        self.file.write("\n")
        self.file.flush()
        while True:
            m = self.read()
            if "return" in m or "error" in m:
                return m

    def wait_shutdown(self):
        while True:
            if self.read().get("event") == "SHUTDOWN":
                return


def boot(name, work, ovmf_code, ovmf_vars, disk_args, limit, want_mtree):
    """Boots one machine until it powers off; returns (serial text, info mtree -f text or None)."""
    vars_copy = os.path.join(work, f"{name}-vars.fd")
    shutil.copyfile(ovmf_vars, vars_copy)
    qmp_path = os.path.join(work, f"{name}.qmp")
    serial_path = os.path.join(work, f"{name}-serial.txt")
    accel = "kvm" if os.access("/dev/kvm", os.R_OK | os.W_OK) else "tcg"
    cmd = ["timeout", "--kill-after=5", str(limit + 10), "qemu-system-x86_64",
           "-machine", f"q35,accel={accel}", "-m", "512", "-nographic", "-nic", "none",
           "-no-user-config", "-nodefaults", "-serial", "stdio", "-monitor", "none",
           "-qmp", f"unix:{qmp_path},server=on,wait=off", "-no-shutdown",
           "-drive", f"if=pflash,format=raw,unit=0,readonly=on,file={ovmf_code}",
           "-drive", f"if=pflash,format=raw,unit=1,file={vars_copy}"] + topology() + disk_args
    deadline = time.monotonic() + limit
    with open(serial_path, "wb") as serial:
        proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=serial, stderr=subprocess.STDOUT)
        mtree = None
        try:
            qmp = Qmp(qmp_path, deadline)
            qmp.wait_shutdown()
            if want_mtree:
                mtree = qmp.command("human-monitor-command", **{"command-line": "info mtree -f"})["return"]
            qmp.command("quit")
            proc.wait(timeout=10)
        except CheckFailed as e:
            proc.kill()
            proc.wait()
            raise CheckFailed(f"boot {name}: {e}; serial log {serial_path}:\n{tail(serial_path)}")
    with open(serial_path, "rb") as f:
        return f.read().decode("utf-8", "replace"), mtree


def tail(path, lines=25):
    with open(path, "rb") as f:
        text = clean(f.read().decode("utf-8", "replace"))
    return "\n".join(text.splitlines()[-lines:])


def clean(text):
    """The serial text without terminal escape sequences and carriage returns."""
    return re.sub(r"\x1b\[[0-9;?=]*[A-Za-z]", "", text).replace("\r", "")


# ---- Reading the check application's lines ---------------------------------------------------------

class Lines:
    def __init__(self, serial):
        self.text = clean(serial)
        self.lines = [l.strip() for l in self.text.splitlines()]
        self.checks = [l.split()[1:] for l in self.lines if l.startswith("@check ")]

    def find(self, *prefix):
        return [c[len(prefix):] for c in self.checks if c[:len(prefix)] == list(prefix)]

    def one(self, *prefix):
        found = self.find(*prefix)
        if len(found) != 1:
            raise CheckFailed(f"expected one '@check {' '.join(prefix)}' line, found {len(found)}")
        return found[0]

    def hex(self, name):
        data = bytearray()
        for offset, *rest in self.find("hex", name):
            if int(offset) != len(data):
                raise CheckFailed(f"hex {name}: offset {offset} after {len(data)} bytes")
            data += bytes.fromhex(rest[0] if rest else "")
        return bytes(data)

    def hex_all(self, name):
        """Every dump of that name, in order (a dump starts again at offset 0)."""
        dumps = []
        for offset, *rest in self.find("hex", name):
            if int(offset) == 0:
                dumps.append(bytearray())
            dumps[-1] += bytes.fromhex(rest[0] if rest else "")
        return [bytes(d) for d in dumps]

    def screen(self, label):
        """The console lines between the markers of one Launch call."""
        begin = self.lines.index(f"@check screen-begin {label}")
        end = self.lines.index(f"@check screen-end {label}")
        return [l for l in self.lines[begin + 1:end] if l]


# ---- Device paths ------------------------------------------------------------------------------------

def path_text(data):
    """A device path in the UEFI text form, for the nodes these machines have (UEFI 2.10, 10.6)."""
    out, at = [], 0
    while at + 4 <= len(data):
        t, s, n = data[at], data[at + 1], struct.unpack_from("<H", data, at + 2)[0]
        body = data[at + 4:at + n]
        if n < 4:
            out.append("?")
            break
        if t == 0x7F and s == 0xFF:
            break
        if t == 2 and s == 1:
            out.append(f"PciRoot(0x{struct.unpack_from('<I', body, 4)[0]:X})")
        elif t == 1 and s == 1:
            out.append(f"Pci(0x{body[1]:X},0x{body[0]:X})")
        elif t == 4 and s == 1:
            out.append(f"HD({struct.unpack_from('<I', body)[0]},...)")
        elif t == 4 and s == 4:
            out.append(body.decode("utf-16-le").rstrip("\0"))
        else:
            out.append(f"Node({t},{s})")
        at += n
    return "/".join(out)


# ---- The checks ------------------------------------------------------------------------------------

def check_drivers(name, lines):
    for d in DRIVERS:
        if lines.one("load", d) != ["EFI_SUCCESS"] or lines.one("start", d) != ["EFI_SUCCESS"]:
            raise CheckFailed(f"boot {name}: {d} load {lines.find('load', d)} start {lines.find('start', d)}")
    if not lines.find("end"):
        raise CheckFailed(f"boot {name}: the check application did not finish")


def machine_pci(machine):
    out = []
    for f in machine["video"]["pci"]:
        bus, rest = f["at"].split(":")
        dev, fn = rest.split(".")
        cls = "060400" if "bridge" in f else (f["class"].replace(" ", "") + "00")[:6]
        out.append((f"{int(bus, 16):02x}:{int(dev, 16):02x}.{int(fn)}", f["id"].lower(), cls.lower()))
    return out


def check_pci(lines, machine, quiet=False):
    ovmf = [tuple(c) for c in lines.find("pci")]
    described = machine_pci(machine)
    if ovmf != described:
        raise CheckFailed("the machine file's PCI functions are not OVMF's, in OVMF's handle order:\n  OVMF:    " +
                          "\n           ".join(" ".join(c) for c in ovmf) + "\n  machine: " +
                          "\n           ".join(" ".join(c) for c in described))
    if not quiet:
        print(f"PCI: OVMF shows the machine file's {len(ovmf)} functions in the same handle order")


def parse_mtree(text):
    """The leaf ranges of the system memory address space's flat view."""
    ranges, inside = [], False
    for line in text.splitlines():
        if line.startswith("FlatView"):
            inside = False
        if re.match(r'\s*AS "(memory|cpu-memory-0)"', line):
            inside = True
        m = re.match(r"\s*([0-9a-f]{16})-([0-9a-f]{16}) \(prio [-0-9]+, [a-z]+\): (.*)", line)
        if inside and m:
            ranges.append((int(m.group(1), 16), int(m.group(2), 16), m.group(3)))
    if not ranges:
        raise CheckFailed("no flat view of the memory address space in QEMU's info mtree")
    return ranges


def window_accesses(machine):
    """Every (address, width, what) VideoInventoryDxe can reach through the configuration window."""
    def cfg(bus, dev, fn, off):
        return 0xF0000000 + (bus << 20) + (dev << 15) + (fn << 12) + off
    video = machine["video"]
    out = []
    for i, s in enumerate(video.get("sockets", [])):
        if not s.get("present", True):
            continue
        first, last = (int(x, 16) for x in s["buses"].split("-"))
        out += [(cfg(last, 11, 3, 0), 2, f"socket {i} uncore presence"),
                (cfg(first, 5, 0, 0x1C0), 4, f"socket {i} VGA bit"),
                (cfg(last, 22, 1, 0xF0), 4, f"socket {i} VGA target (0x306Ex)"),
                (cfg(last, 13, 6, 0xF0), 4, f"socket {i} VGA target")]
    function = (video.get("tokens") or {}).get("onboard_port_function")
    if function is not None:
        f = function if isinstance(function, int) else int(function, 0)
        out.append((cfg(0, 28, f, 0x19), 1, "onboard root port's secondary bus"))
    return out


def check_window(mtree, machine):
    ranges = parse_mtree(mtree)
    for address, width, what in window_accesses(machine):
        hits = [r for r in ranges if r[0] <= address + width - 1 and address <= r[1]]
        if hits:
            raise CheckFailed(f"{what} at 0x{address:X} reaches {hits[0][2]} "
                              f"(0x{hits[0][0]:X}-0x{hits[0][1]:X}) in QEMU's memory map")
        print(f"window: {what} at 0x{address:08X} reaches no device")
    for s in machine["video"].get("sockets", []):
        presence = s.get("uncore_presence", "0x8086")
        if (presence if isinstance(presence, int) else int(presence, 0)) != 0:
            raise CheckFailed("the machine file must describe the unassigned window as QEMU reads it: "
                              "uncore_presence 0")


def wsim_boot(args, work, global_variables):
    """wsim on the machine file, with its "dxe"."global_variables" set as given; returns the
    variable store at the end of the boot (by name and GUID) and the HII package lists."""
    with open(args.machine) as f:
        machine = json.load(f)
    machine.setdefault("dxe", {})["global_variables"] = global_variables
    machine_path = os.path.join(work, f"machine-{global_variables}.json")
    with open(machine_path, "w") as f:
        json.dump(machine, f, indent=1)
    out = os.path.join(work, f"wsim-{global_variables}")
    shutil.rmtree(out, ignore_errors=True)
    cmd = [args.wsim, "--machine", machine_path, "--images", args.wsim_images, "--out", out,
           "--json", os.path.join(work, f"wsim-{global_variables}.json"), "--quiet"]
    r = subprocess.run(cmd, capture_output=True, text=True)
    if r.returncode != 0:
        raise CheckFailed(f"wsim exited {r.returncode}: {r.stderr}")
    with open(os.path.join(out, "boot-1", "variables.json")) as f:
        variables = {(v["name"], v["guid"].upper()): v for v in json.load(f)}
    with open(os.path.join(out, "boot-1", "hii.json")) as f:
        hii = json.load(f)
    return variables, hii


def sim_variable(variables, name, guid):
    v = variables.get((name, guid.upper()))
    return None if v is None else bytes.fromhex(v["data"].replace(" ", ""))


def records(info, count):
    return [info[i * 176:(i + 1) * 176] for i in range(count)]


def describe_record(r):
    vendor = r[32:96].decode("utf-16-le").split("\0")[0]
    return (f"slot {r[0]} bus 0x{struct.unpack_from('<Q', r, 8)[0]:02X} primary {r[16]} {vendor:14} "
            f"{path_text(r[96:176])}")


GLOBAL_GUID = "8BE4DF61-93CA-11D2-AA0D-00E098032B8C"
SYSBUSES_GUID = "55E6FC89-3E74-4076-98C2-D4E913C4E810"


def writes(lines):
    """The variable writes VideoInventoryDxe made in its first protocol call: name -> (guid,
    attributes, status, data)."""
    out = {}
    for name, guid, attributes, size, status in lines.find("write"):
        data = lines.hex_all(name)[0] if name not in out else None
        out[name] = (guid, int(attributes), status, data[:int(size)] if data is not None else None)
    return out


def check_video(name, lines, strict, permissive):
    """strict, permissive: wsim's variable stores with global_variables "documented" and "any"."""
    permitted = lines.one("global-variables") == ["permitted"]
    written = writes(lines)
    sim_count = struct.unpack("<Q", sim_variable(permissive, "VgaDeviceCount", GLOBAL_GUID))[0]
    sim_info = sim_variable(permissive, "VgaDeviceInfo", GLOBAL_GUID)
    count_write = written.get("VgaDeviceCount")
    if count_write is None or count_write[:2] != (GLOBAL_GUID, 6):
        raise CheckFailed(f"boot {name}: VgaDeviceCount write {count_write}")
    count = struct.unpack("<Q", count_write[3])[0]
    if count != sim_count or count < 3:
        raise CheckFailed(f"boot {name}: VgaDeviceCount: OVMF {count}, wsim {sim_count}; the machine has three VGA "
                          "controllers")
    if not permitted:
        # OVMF refuses the variable (UEFI 2.10, 3.3), so the driver writes no "VgaDeviceInfo"; wsim
        # with global_variables "documented" does the same.
        if count_write[2] != "EFI_INVALID_PARAMETER" or "VgaDeviceInfo" in written:
            raise CheckFailed(f"boot {name}: OVMF answered VgaDeviceCount {count_write[2]}, "
                              f"VgaDeviceInfo {'written' if 'VgaDeviceInfo' in written else 'not written'}")
        for v in ("VgaDeviceCount", "VgaDeviceInfo"):
            if sim_variable(strict, v, GLOBAL_GUID) is not None or lines.find("var", "stored-" + v) != [["absent"]]:
                raise CheckFailed(f"boot {name}: {v} stored on OVMF or by wsim with documented global variables")
        print(f"video [{name}]: OVMF refuses \"VgaDeviceCount\" (EFI_INVALID_PARAMETER, UEFI 2.10, 3.3) and the "
              f"driver writes no \"VgaDeviceInfo\", as in wsim with documented global variables; count {count}")
    else:
        info_write = written.get("VgaDeviceInfo")
        if info_write is None or info_write[:2] != (GLOBAL_GUID, 6) or len(info_write[3]) != 3520:
            raise CheckFailed(f"boot {name}: VgaDeviceInfo write {info_write and info_write[:3]}")
        info = info_write[3]
        for i, (a, b) in enumerate(zip(records(info, 20), records(sim_info, 20))):
            # Every field but the handle (bytes 24-31), reserved bytes included.
            fields = [("Slot", 0, 1), ("reserved", 1, 8), ("Bus", 8, 16), ("Primary", 16, 17),
                      ("reserved", 17, 24), ("VendorName", 32, 96), ("DevicePath", 96, 176)]
            for field, start, end in fields:
                if a[start:end] != b[start:end]:
                    raise CheckFailed(f"boot {name}: VgaDeviceInfo record {i} {field}: OVMF {a[start:end].hex()}, "
                                      f"wsim {b[start:end].hex()}\n  OVMF: {describe_record(a)}\n"
                                      f"  wsim: {describe_record(b)}")
            if i < count:
                print(f"video [{name}]: record {i} equal: {describe_record(a)}")
        print(f"video [{name}]: with global variables permitted, VgaDeviceCount {count} and all 20 records of "
              f"VgaDeviceInfo equal wsim's, handles aside")
    primaries = [r for r in records(sim_info, sim_count) if r[16] == 1]
    if len(primaries) != 1:
        raise CheckFailed(f"wsim: {len(primaries)} primary records")
    handles, same = lines.one("vga", "handles")[0], lines.one("vga", "handles")[2]
    path = lines.hex("primary-path")
    if handles != "1" or same != "1" or path != primaries[0][96:96 + path_length(primaries[0][96:176])]:
        raise CheckFailed(f"boot {name}: PRIMARY_VGA_PROTOCOL: {handles} handles, same path {same}, "
                          f"path {path_text(path)}; wsim's primary {describe_record(primaries[0])}")
    if lines.hex("primary-handle-path") != path:
        raise CheckFailed(f"boot {name}: the primary handle's device path is not the primary record's")
    print(f"video [{name}]: GetPrimaryVgaHandles and GetPrimaryVgaDevicePath name wsim's primary {path_text(path)}")
    sysbuses_write = written.get("SysBuses")
    sim_sysbuses = sim_variable(strict, "SysBuses", SYSBUSES_GUID)
    if sysbuses_write is None or sysbuses_write[2] != "EFI_SUCCESS" or sysbuses_write[3] != sim_sysbuses or \
            lines.hex("stored-SysBuses") != sim_sysbuses:
        raise CheckFailed(f"boot {name}: SysBuses: OVMF {sysbuses_write}, wsim {sim_sysbuses}")
    print(f"video [{name}]: SysBuses equal: " + " ".join(f"{v:04X}" for v in struct.unpack("<13Q", sim_sysbuses)))


def path_length(data):
    at = 0
    while at + 4 <= len(data):
        n = struct.unpack_from("<H", data, at + 2)[0]
        if data[at] == 0x7F and data[at + 1] == 0xFF:
            return at + 4
        if n < 4:
            break
        at += n
    raise CheckFailed("a device path without an end node")


def decode_package_list(data):
    """(guid, package_length, [(type, length, [(guid, descriptors, layout_length, description, bytes)])])"""
    def guid(b):
        a, b1, c = struct.unpack_from("<IHH", b)
        return f"{a:08X}-{b1:04X}-{c:04X}-{b[8:10].hex().upper()}-{b[10:16].hex().upper()}"
    length = struct.unpack_from("<I", data, 16)[0]
    packages, at = [], 20
    while at + 4 <= length:
        header = struct.unpack_from("<I", data, at)[0]
        plen, ptype = header & 0xFFFFFF, header >> 24
        layouts = []
        if ptype == 0x09:
            count, lat = struct.unpack_from("<H", data, at + 4)[0], at + 6
            for _ in range(count):
                llen = struct.unpack_from("<H", data, lat)[0]
                string_offset = struct.unpack_from("<I", data, lat + 18)[0]
                descriptors = data[lat + 22]
                text = data[lat + string_offset + 2:lat + llen].decode("utf-16-le").split("\0")[0]
                layouts.append((guid(data[lat + 2:lat + 18]), descriptors, llen, text,
                                data[lat + 23:lat + 23 + 16 * descriptors]))
                lat += llen
        packages.append((ptype, plen, layouts))
        if plen < 4:
            break
        at += plen
    return guid(data[:16]), length, packages


def check_hii(lines, hii, keyboard_image):
    ours = [decode_package_list(d) for d in lines.hex_all("hii-list")]
    ours = [p for p in ours if p[0] == KEYBOARD_LIST_GUID]
    if len(ours) != 1:
        raise CheckFailed(f"OVMF's HII database holds {len(ours)} package lists {KEYBOARD_LIST_GUID}")
    guid, length, packages = ours[0]
    sim = [l for l in hii if l["guid"].upper() == KEYBOARD_LIST_GUID]
    if len(sim) != 1:
        raise CheckFailed(f"wsim's HII database holds {len(sim)} package lists {KEYBOARD_LIST_GUID}")
    sim = sim[0]
    ovmf_view = {"package_length": length,
                 "packages": [{"type": t, "length": n,
                               "layouts": [{"guid": g, "descriptors": d, "layout_length": ll, "description": s}
                                           for g, d, ll, s, _ in layouts]} for t, n, layouts in packages]}
    sim_view = {"package_length": sim["package_length"],
                "packages": [{"type": p["type"], "length": p["length"],
                              "layouts": [{"guid": l["guid"].upper(), "descriptors": l["descriptors"],
                                           "layout_length": l["layout_length"], "description": l["description"]}
                                          for l in p.get("layouts", [])]} for p in sim["packages"]]}
    if ovmf_view != sim_view:
        raise CheckFailed(f"HII package list: OVMF {json.dumps(ovmf_view)}\n  wsim {json.dumps(sim_view)}")
    layout = packages[0][2][0]
    if layout[0] != US_ENGLISH_GUID or layout[1] != 105 or layout[3] != "en-US US English":
        raise CheckFailed(f"HII layout {layout[:4]}")
    with open(keyboard_image, "rb") as f:
        if layout[4] not in f.read():
            raise CheckFailed("the 105 descriptors OVMF holds are not KeyboardLayoutDxe.efi's")
    # GetKeyboardLayout's layout; the length it reports is not compared: OVMF leaves the caller's
    # buffer size there.
    found = lines.find("hii", "layout", US_ENGLISH_GUID)
    if len(found) != 1 or found[0][0] != "EFI_SUCCESS" or int(found[0][2]) != layout[2]:
        raise CheckFailed(f"GetKeyboardLayout(US English): {found}")
    print(f"HII: package list {guid}, {length} bytes, one layout {layout[0]} '{layout[3]}' with {layout[1]} "
          f"descriptors: equal to wsim's, the descriptors byte for byte KeyboardLayoutDxe.efi's, and "
          f"GetKeyboardLayout returns the {layout[2]}-byte layout (reporting the length {found[0][1]})")


def check_launch(name, lines, expect, sizes):
    """expect: label -> (status, app starts, verify calls [(size, accepted)], action, query calls, screen)."""
    for label, (status, starts, verifies, action, queries, screen) in expect.items():
        got_status = int(lines.one("launch", label)[0], 16)
        app = lines.one("app", label)
        got_starts = 0 if app == ["none"] else int(app[0])
        calls, accepted = (int(x, 16) if i else int(x) for i, x in enumerate(lines.one("verify", label)))
        got_verifies = [(int(s), bool(accepted >> int(i) & 1)) for i, s in lines.find("verify-size", label)]
        got_action = tuple(int(x) for x in lines.one("action", label))
        got_queries = int(lines.one("query", label)[0])
        got_screen = [l for l in lines.screen(label) if not l.startswith("@check")]
        got = (got_status, got_starts, got_verifies, got_action, got_queries, got_screen)
        want = (status, starts, verifies, action, queries, screen)
        if callable(verifies):
            want = (status, starts, got_verifies if verifies(got_verifies) else "(see the rule)", action, queries,
                    screen)
        if got != want:
            raise CheckFailed(f"boot {name}, Launch {label}: got {got}\n  expected {want}")
        if starts and app[1:4] != ["0", "0", "1"]:
            raise CheckFailed(f"boot {name}, Launch {label}: the application saw load options {app}")
        print(f"preboot [{name}] Launch({label}) = 0x{got_status:X}, application started {got_starts} time(s), "
              f"signature checks {[(sizes.get(s, s), a) for s, a in got_verifies]}"
              + (f", screen {got_screen}" if got_screen else "") + (f", action {got_action}" if got_action[0] else ""))


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--images", required=True, help="the x64 images of the drivers and PrebootTestApp")
    p.add_argument("--tools", required=True, help="OvmfCheckApp.efi and OvmfPlatformDxe.efi")
    p.add_argument("--signing-key", required=True, help="the private key matching PrebootAppKey")
    p.add_argument("--wsim", required=True)
    p.add_argument("--wsim-images", default="firmware", choices=["host", "firmware"])
    p.add_argument("--machine", required=True)
    p.add_argument("--work", help="folder for the disks and serial logs (default: a new temporary one)")
    p.add_argument("--time-limit", type=int, default=240, help="seconds for each boot")
    args = p.parse_args()

    missing = [t for t in ("qemu-system-x86_64", "mformat", "mmd", "mcopy", "openssl") if not shutil.which(t)]
    code = next((c for c in OVMF_CODE if os.path.exists(c)), None)
    if missing or code is None:
        what = ", ".join(missing + ([] if code else ["OVMF (" + " or ".join(OVMF_CODE) + ")"]))
        print(f"SKIPPED: the OVMF check needs {what}; scripts/setup.sh installs qemu-system-x86, ovmf, "
              "mtools and dosfstools")
        return SKIP
    variables_template = code.replace("OVMF_CODE", "OVMF_VARS")
    if not os.path.exists(args.signing_key):
        print(f"SKIPPED: no private key for PrebootAppKey ({args.signing_key}); the preboot checks need one")
        return SKIP
    work = args.work or tempfile.mkdtemp(prefix="ovmf-check-")
    os.makedirs(work, exist_ok=True)
    with open(args.machine) as f:
        machine = json.load(f)

    def image(folder, name):
        with open(os.path.join(folder, name + ".efi"), "rb") as f:
            return f.read()

    app = image(args.images, "PrebootTestApp")
    good, usb_copy = app + bytes(GOOD_FILLER), app + bytes(USB_FILLER)
    tampered = bytearray(app + bytes(TAMPERED_FILLER))
    signature_tampered = sign(args.signing_key, bytes(tampered), work)
    tampered[-1] ^= 0x01  # after the signing: a changed byte the loader itself never reads
    sizes = {len(good): "nvme", len(tampered): "sata (tampered)", len(usb_copy): "usb"}
    preboot = "\\EFI\\WinMagic\\"
    make_disk(os.path.join(work, "nvme.img"), {preboot + "WmsInit64.efi": good,
                                              preboot + "WmsInit64.s12": sign(args.signing_key, good, work)})
    make_disk(os.path.join(work, "sata.img"), {preboot + "WmsInit64.efi": bytes(tampered),
                                              preboot + "WmsInit64.s12": signature_tampered})
    make_disk(os.path.join(work, "usb.img"), {preboot + "WmsInit64.efi": usb_copy,
                                             preboot + "WmsInit64.s12": sign(args.signing_key, usb_copy, work)})
    drivers = {f"\\ovmf\\{d}.efi": image(args.tools if d.startswith("Ovmf") else args.images, d) for d in DRIVERS}
    drivers["\\EFI\\BOOT\\BOOTX64.EFI"] = image(args.tools, "OvmfCheckApp")

    def check_disk(name, exit_status=None, permit_global_variables=False):
        files = dict(drivers)
        if exit_status is not None:
            files["\\ovmf\\app-exit-status.bin"] = struct.pack("<Q", exit_status)
        if permit_global_variables:
            files["\\ovmf\\permit-global-variables.bin"] = b"\x01"
        path = os.path.join(work, f"check-{name}.img")
        make_disk(path, files)
        return path

    nvme, sata, usb, empty = (os.path.join(work, n + ".img") for n in ("nvme", "sata", "usb", "empty"))
    make_disk(empty, {})
    boots = {
        # The signed application on the NVMe disk, a valid copy on a USB disk, a tampered copy on SATA.
        "main": disks(check_disk("main"), nvme, sata, usb),
        # Only the tampered copy on an internal disk: nothing verifies, the not-found screen.
        "tampered": disks(check_disk("tampered"), empty, sata, usb),
        # The application reports an error: the error screen.
        "error": disks(check_disk("error", EFI_ACCESS_DENIED), nvme, empty, empty),
        # The application asks for action 7; the check application lets VideoInventoryDxe create
        # its variables in the global namespace, which OVMF itself refuses.
        "action": disks(check_disk("action", 0xFF01, permit_global_variables=True), nvme, empty, empty),
    }
    started = time.monotonic()
    with concurrent.futures.ThreadPoolExecutor(max_workers=len(boots) + 1) as pool:
        futures = {n: pool.submit(boot, n, work, code, variables_template, d, args.time_limit, n == "main")
                   for n, d in boots.items()}
        strict_future = pool.submit(wsim_boot, args, work, "documented")
        permissive_future = pool.submit(wsim_boot, args, work, "any")
        results = {n: f.result() for n, f in futures.items()}
        strict, hii = strict_future.result()
        permissive, _ = permissive_future.result()
    print(f"{len(boots)} OVMF boots in parallel ({'KVM' if os.access('/dev/kvm', os.W_OK) else 'TCG'}): "
          f"{time.monotonic() - started:.0f} s; serial logs in {work}")

    parsed = {n: Lines(serial) for n, (serial, _) in results.items()}
    for n, lines in parsed.items():
        check_drivers(n, lines)
    main_lines = parsed["main"]
    check_window(results["main"][1], machine)
    check_hii(main_lines, hii, os.path.join(args.images, "KeyboardLayoutDxe.efi"))
    for n, lines in parsed.items():
        check_pci(lines, machine, quiet=n != "main")
        check_video(n, lines, strict, permissive)

    nothing = (0, 0, [], (0, 0, 0), 0, [])
    good_start = lambda v: (v and v[-1] == (len(good), True) and
                            all(s == len(tampered) and not a for s, a in v[:-1]))
    check_launch("main", main_lines, {
        "no-filter": nothing, "boot-option": nothing,
        "boot-partition": (0, 1, good_start, (0, 0, 0), 0, []),
        "again": (0, 1, good_start, (0, 0, 0), 0, [])}, sizes)
    check_launch("tampered", parsed["tampered"], {
        "no-filter": nothing, "boot-option": nothing,
        "boot-partition": (PREBOOT_APP_NOT_FOUND, 0, [(len(tampered), False)], (0, 0, 0), 1, NOT_FOUND_SCREEN),
        "again": (0, 0, [(len(tampered), False)], (0, 0, 0), 1, [])},
        sizes)
    check_launch("error", parsed["error"], {
        "no-filter": nothing, "boot-option": nothing,
        "boot-partition": (EFI_ACCESS_DENIED, 1, [(len(good), True)], (0, 0, 0), 0, ERROR_SCREEN)}, sizes)
    check_launch("action", parsed["action"], {
        "boot-partition": (0xFF01, 1, [(len(good), True)], (1, 7, 1), 0, [])}, sizes)
    for n, waits in (("tampered", "1"), ("error", "1"), ("main", "0"), ("action", "0")):
        got = parsed[n].one("keys", "boot-partition")
        if got[1] != waits or got[3] != waits:
            raise CheckFailed(f"boot {n}: key waits and reads {got[1]}, {got[3]}; expected {waits}")
    print("preboot: the screens waited for one key each; OVMF's boot options name the disk, not a partition, "
          "and pass no search")
    print("OVMF check passed")
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except CheckFailed as e:
        print(f"FAILED: {e}")
        sys.exit(1)
