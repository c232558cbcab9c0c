#!/usr/bin/python3
"""Reads every firmware image back with pefile (an independent PE reader) and checks what a PI
foundation relies on: machine, PE32/PE32+ form, EFI boot-service driver subsystem (EFI application
for an image listed as one), entry point at the module entry, no imports, base relocations
present, no static constructors, no section both writable and executable. An image marked
SMM must not use vector registers (the processor does not save them on SMI entry); its code is
disassembled with llvm-objdump to make sure.

With --budgets (tools/image_budgets.json) each image must fit its budget: the image's file size,
less the data counted apart (the input sections of the objects the budget names, read from the
linker's .lldmap), against the image's budget, and the data apart against its own. With --same-as
each image must equal, byte for byte, the one of that name in a second build of the same commit.
Prints each image's size against its budget."""
import argparse
import json
import os
import re
import subprocess
import sys

import pefile

EXPECT = {
    "IA32": {"machine": 0x14C, "magic": 0x10B, "form": "PE32"},
    "X64": {"machine": 0x8664, "magic": 0x20B, "form": "PE32+"},
}
EFI_APPLICATION = 10
EFI_BOOT_SERVICE_DRIVER = 11


def entry_rva_from_map(map_path, entry):
    """The entry symbol's address in lld-link's map file, as an RVA."""
    if not os.path.exists(map_path):
        return None
    base = None
    with open(map_path) as f:
        for line in f:
            m = re.match(r"\s*([0-9a-fA-F]+)\s+([0-9a-fA-F]+)\s+([0-9a-fA-F]+)\s+(\d+)\s+(.*)$", line)
            if not m:
                continue
            addr, name = int(m.group(1), 16), m.group(5).strip()
            if name in (entry, "_" + entry):
                return addr
    return base


IMAGE_FILE_RELOCS_STRIPPED = 0x0001
IMAGE_DLLCHARACTERISTICS_DYNAMIC_BASE = 0x0040


def unrelocatable_without_fixups(pe):
    """Why an image without base relocations could not be loaded at another address, or None.
    The linker leaves the directory out when no address needs a fixup (all code RIP-relative, no
    pointers in data); such an image is still marked relocatable and holds no absolute pointer to
    itself in its data."""
    if pe.FILE_HEADER.Characteristics & IMAGE_FILE_RELOCS_STRIPPED:
        return "relocations stripped"
    if not pe.OPTIONAL_HEADER.DllCharacteristics & IMAGE_DLLCHARACTERISTICS_DYNAMIC_BASE:
        return "not marked relocatable"
    base = pe.OPTIONAL_HEADER.ImageBase
    end = base + pe.OPTIONAL_HEADER.SizeOfImage
    width = 8 if pe.OPTIONAL_HEADER.Magic == 0x20B else 4
    for s in pe.sections:
        if s.Characteristics & 0x20000000:  # code
            continue
        data = s.get_data()
        for offset in range(0, len(data) - width + 1, width):
            value = int.from_bytes(data[offset:offset + width], "little")
            if base <= value < end:
                return "absolute address 0x%X in %s" % (value, s.Name.rstrip(b"\0").decode())
    return None


# x87/MMX, SSE, AVX and AVX-512 register operands in llvm-objdump's AT&T output.
VECTOR_OPERAND = re.compile(r"%(?:[xyz]mm\d+|mm\d|st(?:\(\d\))?)\b")


def vector_instructions(path):
    """Instructions of the image's code that name a vector or floating-point register, as
    (address, text) pairs. Raises when the disassembler cannot read the image."""
    out = subprocess.run(["llvm-objdump", "-d", "--no-show-raw-insn", path], check=True, capture_output=True,
                         text=True).stdout
    found = []
    for line in out.splitlines():
        m = re.match(r"\s*([0-9a-f]+):\s+(.*)$", line)
        if m and VECTOR_OPERAND.search(m.group(2)):
            found.append((int(m.group(1), 16), m.group(2).strip()))
    return found


IMAGE_SCN_MEM_EXECUTE = 0x20000000
IMAGE_SCN_MEM_WRITE = 0x80000000


def writable_and_executable(pe):
    """Names of the sections mapped both writable and executable (PE/COFF 4.1, section flags)."""
    both = IMAGE_SCN_MEM_EXECUTE | IMAGE_SCN_MEM_WRITE
    return [s.Name.rstrip(b"\0").decode(errors="replace") for s in pe.sections if s.Characteristics & both == both]


def load_budgets(path):
    """The budget file: per phase a default, per image its budget and the data counted apart."""
    with open(path) as f:
        budgets = json.load(f)
    for name, entry in budgets.get("images", {}).items():
        if not isinstance(entry.get("budget"), int) or entry["budget"] <= 0:
            raise ValueError("%s: image %s has no positive \"budget\"" % (path, name))
        apart = entry.get("apart")
        if apart is not None and (not apart.get("objects") or not isinstance(apart.get("budget"), int)):
            raise ValueError("%s: image %s: \"apart\" needs \"objects\" and a \"budget\"" % (path, name))
    return budgets


def budget_of(budgets, name, phase):
    """(budget, apart entry or None, where the budget comes from) for one image."""
    entry = budgets.get("images", {}).get(name)
    if entry is not None:
        return entry["budget"], entry.get("apart"), "image"
    default = budgets.get("phase_defaults", {}).get(phase)
    if default is None:
        return None, None, None
    return default, None, "%s default" % phase


# One input section of lld-link's /lldmap: address, size, alignment, then "object:(section)".
LLDMAP_INPUT = re.compile(r"^[0-9a-fA-F]+ ([0-9a-fA-F]+) +\d+ {9}(\S.*):\((\S+)\)$")


def bytes_from_objects(lldmap_path, objects):
    """Bytes of the image's non-code input sections that come from the named objects (matched by
    file name), as the linker placed them."""
    total = 0
    with open(lldmap_path) as f:
        for line in f:
            m = LLDMAP_INPUT.match(line.rstrip("\n"))
            if not m or m.group(3).startswith(".text"):
                continue
            if os.path.basename(m.group(2)) in objects:
                total += int(m.group(1), 16)
    return total


def budget_problems(path, size, budget, apart):
    """What outgrows its budget, and the text that states the sizes."""
    problems = []
    counted = size
    note = ""
    if apart is not None:
        apart_bytes = bytes_from_objects(path + ".lldmap", apart["objects"])
        if apart_bytes == 0:
            problems.append("no data of %s found in %s.lldmap" % (", ".join(apart["objects"]), path))
        counted -= apart_bytes
        note = "; %s %d / %d" % (apart.get("name", "apart"), apart_bytes, apart["budget"])
        if apart_bytes > apart["budget"]:
            problems.append("%s is %d bytes, over its budget of %d" % (apart.get("name", "data apart"), apart_bytes,
                                                                        apart["budget"]))
    if counted > budget:
        problems.append("%d bytes, over the budget of %d" % (counted, budget))
    return problems, "%6d / %6d%s" % (counted, budget, note)


def same_bytes(path, other_dir):
    """Why the image differs from its namesake in another build, or None."""
    other = os.path.join(other_dir, os.path.basename(path))
    if not os.path.exists(other):
        return "missing from the second build (%s)" % other
    with open(path, "rb") as a, open(other, "rb") as b:
        mine, theirs = a.read(), b.read()
    if mine == theirs:
        return None
    if len(mine) != len(theirs):
        return "differs from the second build (%d and %d bytes)" % (len(mine), len(theirs))
    first = next(i for i in range(len(mine)) if mine[i] != theirs[i])
    return "differs from the second build (first at byte 0x%X)" % first


def check(path, arch, entry, smm=False, subsystem=EFI_BOOT_SERVICE_DRIVER):
    problems = []
    pe = pefile.PE(path)
    want = EXPECT[arch]
    if pe.FILE_HEADER.Machine != want["machine"]:
        problems.append("machine 0x%X, expected 0x%X" % (pe.FILE_HEADER.Machine, want["machine"]))
    if pe.OPTIONAL_HEADER.Magic != want["magic"]:
        problems.append("optional header magic 0x%X, expected %s" % (pe.OPTIONAL_HEADER.Magic, want["form"]))
    if pe.OPTIONAL_HEADER.Subsystem != subsystem:
        problems.append("subsystem %d, expected %d" % (pe.OPTIONAL_HEADER.Subsystem, subsystem))
    ep = pe.OPTIONAL_HEADER.AddressOfEntryPoint
    text = [s for s in pe.sections if s.Name.rstrip(b"\0") == b".text"]
    if not text or not (text[0].VirtualAddress <= ep < text[0].VirtualAddress + text[0].Misc_VirtualSize):
        problems.append("entry point 0x%X is not in .text" % ep)
    map_rva = entry_rva_from_map(os.path.splitext(path)[0] + ".map", entry)
    if map_rva is not None and map_rva - pe.OPTIONAL_HEADER.ImageBase != ep and map_rva != ep:
        problems.append("entry point 0x%X is not %s (0x%X)" % (ep, entry, map_rva))
    imports = pe.OPTIONAL_HEADER.DATA_DIRECTORY[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_IMPORT"]]
    if imports.Size != 0:
        problems.append("has an import directory")
    relocs = pe.OPTIONAL_HEADER.DATA_DIRECTORY[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_BASERELOC"]]
    if relocs.Size == 0:
        why = unrelocatable_without_fixups(pe)
        if why:
            problems.append("has no base relocations (%s)" % why)
    for s in pe.sections:
        name = s.Name.rstrip(b"\0")
        if name.startswith(b".CRT") or name in (b".ctors", b".init_array"):
            problems.append("has static constructors (%s)" % name.decode())
    for name in writable_and_executable(pe):
        problems.append("section %s is both writable and executable" % name)
    if smm:
        try:
            vector = vector_instructions(path)
        except (OSError, subprocess.CalledProcessError) as e:
            vector = None
            problems.append("SMM code could not be disassembled (%s)" % e)
        if vector:
            address, text = vector[0]
            problems.append("SMM code uses vector registers: %d instructions, the first at 0x%X: %s" %
                            (len(vector), address, text))
    return problems, os.path.getsize(path)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dir", required=True)
    ap.add_argument("--arch", required=True, choices=sorted(EXPECT))
    ap.add_argument("--budgets", help="the budget file (tools/image_budgets.json)")
    ap.add_argument("--same-as", metavar="DIR", help="images of a second build that must be identical")
    ap.add_argument("images", nargs="+", help="NAME|PHASE|ENTRY, with |SMM for SMM code or |APPLICATION for an EFI application")
    args = ap.parse_args()
    budgets = load_budgets(args.budgets) if args.budgets else None
    failed = 0
    for item in args.images:
        fields = item.split("|")
        name, phase, entry = fields[:3]
        smm = fields[3:] == ["SMM"]
        subsystem = EFI_APPLICATION if fields[3:] == ["APPLICATION"] else EFI_BOOT_SERVICE_DRIVER
        path = os.path.join(args.dir, name + ".efi")
        if not os.path.exists(path):
            print("FAIL %-22s missing %s" % (name, path))
            failed += 1
            continue
        problems, size = check(path, args.arch, entry, smm, subsystem)
        sizes = ""
        if budgets is not None:
            budget, apart, source = budget_of(budgets, name, phase)
            if budget is None:
                problems.append("no budget for %s (neither the image nor phase %s is in %s)" % (name, phase, args.budgets))
            else:
                more, sizes = budget_problems(path, size, budget, apart)
                problems += more
                if source != "image":
                    sizes += " (%s)" % source
        if args.same_as:
            differs = same_bytes(path, args.same_as)
            if differs:
                problems.append(differs)
        status = "ok  " if not problems else "FAIL"
        print("%s %-22s %-5s %7d bytes  %s  %s" % (status, name, EXPECT[args.arch]["form"], size, sizes,
                                                   "; ".join(problems)))
        failed += bool(problems)
    print("%d passed, %d failed" % (len(args.images) - failed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
