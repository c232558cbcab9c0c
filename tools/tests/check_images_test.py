#!/usr/bin/python3
"""Proves that the image check bites: each case alters a copy of a real image (or its budget, or
its twin from a second build) and expects the check to refuse it for that reason.
Usage: check_images_test.py IMAGE_DIR ARCH NAME|PHASE|ENTRY [unittest arguments]"""
import json
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

TOOLS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
CHECK = os.path.join(TOOLS, "check_images.py")
sys.path.insert(0, TOOLS)
import check_images  # noqa: E402

IMAGE_DIR = ARCH = IMAGE = None


def pe_offsets(data):
    """(offset of the COFF file header, offset of the first section header, section count)."""
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    count, = struct.unpack_from("<H", data, pe + 6)
    optional_size, = struct.unpack_from("<H", data, pe + 20)
    return pe + 4, pe + 24 + optional_size, count


def make_data_executable(data):
    """Adds the execute flag to the first writable section (PE/COFF 4.1, Characteristics at +36)."""
    _, sections, count = pe_offsets(data)
    for i in range(count):
        at = sections + 40 * i + 36
        flags, = struct.unpack_from("<I", data, at)
        if flags & 0x80000000:
            struct.pack_into("<I", data, at, flags | 0x20000000)
            return data
    raise AssertionError("the image has no writable section")


def change_time_stamp(data):
    """What a link without a fixed time stamp changes: the COFF header's TimeDateStamp."""
    header, _, _ = pe_offsets(data)
    stamp, = struct.unpack_from("<I", data, header + 4)
    struct.pack_into("<I", data, header + 4, stamp ^ 0x5A5A5A5A)
    return data


class ImageCheckBites(unittest.TestCase):
    def setUp(self):
        self.name = IMAGE.split("|")[0]
        self.phase = IMAGE.split("|")[1]
        self.work = tempfile.mkdtemp()
        self.dir = os.path.join(self.work, "images")
        self.twin = os.path.join(self.work, "second")
        for d in (self.dir, self.twin):
            os.mkdir(d)
            for suffix in (".efi", ".efi.lldmap", ".map"):
                source = os.path.join(IMAGE_DIR, self.name + suffix)
                if os.path.exists(source):
                    shutil.copy(source, d)
        self.size = os.path.getsize(os.path.join(self.dir, self.name + ".efi"))
        self.budgets = {"phase_defaults": {self.phase: self.size}, "images": {}}

    def tearDown(self):
        shutil.rmtree(self.work)

    def alter(self, directory, how):
        path = os.path.join(directory, self.name + ".efi")
        with open(path, "rb") as f:
            data = bytearray(f.read())
        with open(path, "wb") as f:
            f.write(how(data))

    def run_check(self):
        budgets = os.path.join(self.work, "budgets.json")
        with open(budgets, "w") as f:
            json.dump(self.budgets, f)
        out = subprocess.run([sys.executable, CHECK, "--dir", self.dir, "--arch", ARCH, "--budgets", budgets,
                              "--same-as", self.twin, IMAGE], capture_output=True, text=True)
        return out.returncode, out.stdout

    def test_unaltered_copy_passes(self):
        status, out = self.run_check()
        self.assertEqual(status, 0, out)
        self.assertIn("%6d / %6d" % (self.size, self.size), out)

    def test_refusals(self):
        cases = [
            ("writable and executable section", lambda: self.alter(self.dir, make_data_executable),
             "is both writable and executable"),
            ("one byte over the budget", lambda: self.budgets["phase_defaults"].update({self.phase: self.size - 1}),
             "over the budget of %d" % (self.size - 1)),
            ("image budget beats the phase's", lambda: self.budgets["images"].update({self.name: {"budget": 512}}),
             "over the budget of 512"),
            ("no budget at all", lambda: self.budgets.update({"phase_defaults": {}}), "no budget for " + self.name),
            ("second build differs", lambda: self.alter(self.twin, change_time_stamp),
             "differs from the second build (first at byte"),
            ("second build lacks it", lambda: os.remove(os.path.join(self.twin, self.name + ".efi")),
             "missing from the second build"),
        ]
        for what, spoil, expected in cases:
            with self.subTest(what):
                self.tearDown()
                self.setUp()
                spoil()
                status, out = self.run_check()
                self.assertEqual(status, 1, out)
                self.assertRegex(out, r"FAIL +%s .*%s" % (self.name, re.escape(expected)))

    def test_data_apart_has_its_own_budget(self):
        objects = self.objects_with_data()
        if not objects:
            self.skipTest("the image has no data of its own objects")
        self.budgets["images"][self.name] = {"budget": self.size, "apart": {"name": "probe data", "objects": objects,
                                                                           "budget": 1}}
        status, out = self.run_check()
        self.assertEqual(status, 1, out)
        self.assertRegex(out, r"probe data is \d+ bytes, over its budget of 1")
        # Counted apart, the data leaves the image's own count.
        self.assertRegex(out, r"FAIL +%s +\S+ +%d bytes +(\d+) / +%d" % (self.name, self.size, self.size))
        counted = int(out.split("bytes")[1].split("/")[0])
        self.assertLess(counted, self.size)

    def objects_with_data(self):
        """One object of the image's own whose data the linker kept."""
        objects = set()
        with open(os.path.join(self.dir, self.name + ".efi.lldmap")) as f:
            for line in f:
                m = check_images.LLDMAP_INPUT.match(line.rstrip("\n"))
                if m and not m.group(3).startswith(".text") and int(m.group(1), 16) > 0:
                    objects.add(os.path.basename(m.group(2)))
        return sorted(o for o in objects if re.match(r"\w+\.cpp\.obj$", o))[:1]


if __name__ == "__main__":
    IMAGE_DIR, ARCH, IMAGE = sys.argv[1:4]
    unittest.main(argv=[sys.argv[0]] + sys.argv[4:])
