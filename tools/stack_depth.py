#!/usr/bin/python3
"""Bounds the stack each IA-32 PEI image needs: from every entry point and every function whose
address the image takes (PPI members, notify and callback functions) the deepest call path, each
frame as clang's -fstack-usage measured it (.su files) plus its return address and the arguments
pushed for its calls. The call graph is read from the linked image (llvm-objdump): direct calls and
tail jumps by address; an indirect call may reach a function whose address the image takes (a base
relocation points at it) and whose parameter types are those of the call, as the function's LLVM IR
shows them (each compile command of compile_commands.json run again with -emit-llvm): a call
through a pointer of another type would be undefined behaviour (C++20 [expr.call]). Recursion,
dynamic frames and functions without a measured frame are refused as unbounded rather than
guessed. Prints the worst path of each image; fails over the budget."""
import argparse
import bisect
import json
import os
import re
import shlex
import subprocess
import sys

import pefile

WORD = 4  # IA-32: return addresses and pushed arguments are 32-bit


def short_name(symbol):
    """The source name inside a Microsoft-mangled or C symbol."""
    m = re.match(r"\?([^@?]+)@", symbol)
    if m:
        return m.group(1)
    return symbol[1:] if symbol.startswith("_") else symbol


def read_map(path):
    """Functions of the image from lld-link's /map: {rva: ([symbols], object)} for section 1 (.text),
    and the entry point's rva."""
    functions = {}
    base = None
    with open(path) as f:
        for line in f:
            m = re.match(r"\s*Preferred load address is ([0-9a-fA-F]+)", line)
            if m:
                base = int(m.group(1), 16)
            m = re.match(r"\s*0001:[0-9a-fA-F]+\s+(\S+)\s+([0-9a-fA-F]+)\s+(\S+)\s*$", line)
            if m and base is not None:
                rva = int(m.group(2), 16) - base
                names, _ = functions.setdefault(rva, ([], m.group(3)))
                names.append(m.group(1))
    return functions


def read_stack_usage(build_dir):
    """Frame sizes from every .su file of one build tree (nested build trees left out):
    {(object file name, symbol): (bytes, qualifier)}; the larger frame where names repeat."""
    frames = {}
    for root, dirs, files in os.walk(build_dir):
        dirs[:] = [d for d in dirs if not os.path.exists(os.path.join(root, d, "CMakeCache.txt"))]
        for name in files:
            if not name.endswith(".su"):
                continue
            obj = name[:-3] + ".obj"
            with open(os.path.join(root, name)) as f:
                for line in f:
                    fields = line.rstrip("\n").split("\t")
                    if len(fields) != 3:
                        continue
                    symbol = fields[0].rsplit(":", 1)[-1]
                    key = (obj, symbol)
                    size = int(fields[1])
                    if key not in frames or frames[key][0] < size:
                        frames[key] = (size, fields[2])
    return frames


def ir_key(symbol):
    """A symbol as the IR and the map both spell it: no C underscore, and no anonymous-namespace
    hash (Microsoft mangling derives it from the path the compiler was given)."""
    symbol = re.sub(r"\?A0x[0-9A-Fa-f]+@", "?A@", symbol)
    return symbol[1:] if symbol.startswith("_") and not symbol.startswith("__") else symbol


def split_top(text):
    """Splits at the commas outside brackets of any kind."""
    parts, depth, start = [], 0, 0
    for i, c in enumerate(text):
        if c in "([{<":
            depth += 1
        elif c in ")]}>":
            depth -= 1
        elif c == "," and depth == 0:
            parts.append(text[start:i].strip())
            start = i + 1
    if text[start:].strip():
        parts.append(text[start:].strip())
    return parts


def leading_type(text):
    """The LLVM type a parameter or argument starts with, struct names without their uniquing
    suffix (".12")."""
    i, depth = 0, 0
    while i < len(text):
        c = text[i]
        if c in "([{<":
            depth += 1
        elif c in ")]}>":
            depth -= 1
        elif c == " " and depth == 0:
            if text[i + 1:i + 2] == "(":  # a function type: its parameter list follows
                i += 1
                continue
            break
        i += 1
    return re.sub(r"(%\"?(?:struct|class|union)\.[\w:]+?)(?:\.\d+)+\b", r"\1", text[:i])


def signature(params):
    return tuple(leading_type(p) for p in split_top(params))


def argument_bytes(sig):
    """Bytes a cdecl call pushes for these parameters (System V i386 ABI, 2.2.4), or None."""
    total = 0
    for t in sig:
        if t.endswith("*") or re.fullmatch(r"i(1|8|16|32)", t):
            total += 4
        elif t in ("i64", "double"):
            total += 8
        else:
            return None
    return total


DEFINE = re.compile(r'^define [^@]*@("[^"]+"|[-\w.$?@]+)\((.*)\)[^()]*\{$')
INDIRECT_CALL = re.compile(r"\bcall [^@]*?%[-\w.]+\((.*)\)(?: #\d+)?$")


def read_ir_types(compile_commands, objects):
    """From the IR of the sources of the named objects (file names): {function: its parameter
    types} and {function: the parameter types of each indirect call it makes}."""
    params, indirect = {}, {}
    with open(compile_commands) as f:
        commands = json.load(f)
    for c in commands:
        argv = shlex.split(c["command"])
        out = []
        skip = False
        for a in argv:
            if skip:
                skip = False
                if os.path.basename(a) not in objects:
                    out = None
                    break
            elif a in ("-o", "-c"):
                skip = a == "-o"
            elif a != "-fstack-usage":
                out.append(a)
        if out is None:
            continue
        ir = subprocess.run(out + ["-S", "-emit-llvm", "-o", "-"], cwd=c["directory"], check=True,
                            capture_output=True, text=True).stdout
        current = None
        for line in ir.splitlines():
            m = DEFINE.match(line)
            if m:
                current = ir_key(m.group(1).strip('"'))
                params[current] = signature(m.group(2))
                indirect.setdefault(current, set())
                continue
            if line == "}":
                current = None
            m = INDIRECT_CALL.search(line)
            if m and current is not None:
                indirect[current].add(signature(m.group(1)))
    return params, indirect


def frame_of(frames, names, obj):
    """(bytes, qualifier) of a function, or None when no .su line names it."""
    obj = obj.split(":")[-1]
    for name in names:
        for candidate in (name, name[1:] if name.startswith("_") else None):
            if candidate and (obj, candidate) in frames:
                return frames[(obj, candidate)]
    return None


INSN = re.compile(r"\s*([0-9a-f]+):\s+(\S+)\s*(.*)$")
PROLOGUE = re.compile(r"(pushl\s+%e(bp|bx|si|di)|movl\s+%esp, %ebp|subl\s+\$\d+, %esp)$")


def read_code(image, starts, text_end):
    """Per function start: [(bytes pushed or reserved at the call, target start | None for indirect,
    whether it is a tail jump, bytes pushed just for this call)], and the functions that move their
    stack pointer in a way this reading does not follow."""
    out = subprocess.run(["llvm-objdump", "-d", "--no-show-raw-insn", image],
                         check=True, capture_output=True, text=True).stdout
    calls = {s: [] for s in starts}
    odd = {}
    current = None
    pending = since = 0
    in_prologue = False
    for line in out.splitlines():
        m = INSN.match(line)
        if not m:
            continue
        address, mnemonic, operands = int(m.group(1), 16), m.group(2), m.group(3).split("#")[0].strip()
        i = bisect.bisect_right(starts, address) - 1
        if i < 0 or address >= text_end:
            continue
        if starts[i] != current:
            current, pending, since, in_prologue = starts[i], 0, 0, True
        end = starts[i + 1] if i + 1 < len(starts) else text_end
        insn = "%s %s" % (mnemonic, operands)
        if in_prologue and PROLOGUE.match(insn):
            continue
        in_prologue = False
        adjust = re.match(r"(add|sub)l \$(\d+), %esp$", insn)
        if mnemonic == "pushl":
            pending += WORD
            since += WORD
        elif mnemonic == "popl":
            pending, since = max(0, pending - WORD), 0
        elif adjust and adjust.group(1) == "sub":
            pending, since = pending + int(adjust.group(2)), 0
        elif adjust:
            pending, since = max(0, pending - int(adjust.group(2))), 0
        elif (operands == "%esp" or operands.endswith(", %esp")) and mnemonic not in ("cmpl", "testl") and \
                insn != "movl %ebp, %esp":  # the epilogue's restore
            odd[current] = insn
        if mnemonic == "calll" or mnemonic.startswith("jmp"):
            tail = mnemonic != "calll"
            if operands.startswith("*"):
                if tail and "(," in operands:
                    continue  # a switch's jump table: stays inside the function
                calls[current].append((pending, None, tail, since))
                since = 0
                continue
            t = re.match(r"0x([0-9a-f]+)", operands)
            if not t:
                continue
            target = int(t.group(1), 16)
            if not tail or not (current <= target < end):
                j = bisect.bisect_right(starts, target) - 1
                if j >= 0:
                    calls[current].append((pending, starts[j], tail, since))
            since = 0
    return calls, odd


def analyse(image, map_path, frames, ir_params, ir_indirect, foreign=()):
    """Per root (entry point or address-taken function): (depth, path) or why it is unbounded."""
    pe = pefile.PE(image, fast_load=True)
    pe.parse_data_directories(directories=[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_BASERELOC"]])
    base = pe.OPTIONAL_HEADER.ImageBase
    text = next(s for s in pe.sections if s.Name.rstrip(b"\0") == b".text")
    text_end = base + text.VirtualAddress + text.Misc_VirtualSize
    functions = {rva + base: v for rva, v in read_map(map_path).items()}
    starts = sorted(functions)
    calls, odd = read_code(image, starts, text_end)

    taken = set()
    for block in getattr(pe, "DIRECTORY_ENTRY_BASERELOC", []):
        for entry in block.entries:
            if entry.type == pefile.RELOCATION_TYPE["IMAGE_REL_BASED_HIGHLOW"]:
                value = pe.get_dword_at_rva(entry.rva)
                if value in functions:
                    taken.add(value)
    entry = base + pe.OPTIONAL_HEADER.AddressOfEntryPoint

    def name(start):
        return short_name(functions[start][0][0])

    def indirect_targets(start, pushed_here):
        """The address-taken functions an indirect call of this function may reach: those whose
        parameters are those of a pointer it calls through and, where the call pushed its
        arguments, take that many bytes; all of them when its IR is not known."""
        if name(start) in foreign:
            return []
        kinds = None
        for symbol in functions[start][0]:
            kinds = ir_indirect.get(ir_key(symbol), kinds)
        if kinds is None:
            return sorted(taken)
        if pushed_here:
            sized = {k for k in kinds if argument_bytes(k) in (pushed_here, None)}
            kinds = sized or kinds
        return sorted(t for t in taken if any(ir_params.get(ir_key(n)) in kinds for n in functions[t][0]))

    # Each function's own frame (return address included) and its edges:
    # (bytes the caller holds during the call, callee); a tail jump leaves the caller's frame first.
    own, edges, broken = {}, {}, {}
    for start in starts:
        names, obj = functions[start]
        frame = frame_of(frames, names, obj)
        if frame is None:
            broken[start] = "no stack usage recorded for %s (%s)" % (name(start), obj)
        elif "dynamic" in frame[1]:
            broken[start] = "%s has a dynamic frame" % name(start)
        elif start in odd:
            broken[start] = "%s moves its stack pointer by '%s'" % (name(start), odd[start])
        own[start] = frame[0] + WORD if frame else 0
        edges[start] = []
        for pushed, target, tail, pushed_here in calls[start]:
            for callee in ([target] if target is not None else indirect_targets(start, pushed_here)):
                edges[start].append((0 if tail else own[start] + pushed, callee))

    # Recursion: a strongly connected set of functions joined by at least one call that keeps its
    # caller's frame (Tarjan's algorithm). A loop of tail jumps alone does not grow the stack.
    index, low, on_stack, stack, recursive = {}, {}, set(), [], {}

    def connect(v):
        index[v] = low[v] = len(index)
        stack.append(v)
        on_stack.add(v)
        for _, w in edges[v]:
            if w not in index:
                connect(w)
                low[v] = min(low[v], low[w])
            elif w in on_stack:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            members = []
            while True:
                w = stack.pop()
                on_stack.discard(w)
                members.append(w)
                if w == v:
                    break
            inside = set(members)
            if any(held and w in inside for m in members for held, w in edges[m]):
                for m in members:
                    recursive[m] = sorted(inside)

    sys.setrecursionlimit(max(1000, 4 * len(starts)))
    for start in starts:
        if start not in index:
            connect(start)

    # Longest path by relaxation over what is left: it settles, tail-jump loops included.
    depth = dict(own)
    best = {s: None for s in starts}
    for _ in range(len(starts) + 1):
        changed = False
        for start in starts:
            if start in recursive:
                continue
            for held, callee in edges[start]:
                if callee not in recursive and held + depth[callee] > depth[start]:
                    depth[start], best[start] = held + depth[callee], callee
                    changed = True
        if not changed:
            break

    def reachable(root):
        seen, frontier = set(), [root]
        while frontier:
            s = frontier.pop()
            if s not in seen:
                seen.add(s)
                frontier += [c for _, c in edges[s]]
        return seen

    results = {}
    for root in [entry] + sorted(taken - {entry}):
        reach = reachable(root)
        cycles = []
        for s in sorted(reach, key=lambda s: (s != root, s)):
            if s in recursive and "recursion: " + ", ".join(name(m) for m in recursive[s]) not in cycles:
                cycles.append("recursion: " + ", ".join(name(m) for m in recursive[s]))
        why = ["; ".join(cycles)] if cycles else []
        why += [broken[s] for s in sorted(reach) if s in broken]
        if why:
            results[name(root)] = why[0]
            continue
        path, s = [], root
        while s is not None:
            nxt = best[s]
            held = next((h for h, c in edges[s] if c == nxt and h + depth[c] == depth[s]), own[s]) if nxt else own[s]
            path.append((name(s), held if nxt is not None else own[s]))
            s = nxt
        results[name(root)] = (depth[root], path)
    return results


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dir", required=True, help="the images and their .map files")
    ap.add_argument("--build", required=True, help="the build tree holding the .su files")
    ap.add_argument("--budget", type=int, default=3072, help="bytes of stack each root may use")
    ap.add_argument("--compile-commands", help="compile_commands.json (default: in --build)")
    ap.add_argument("--foreign-indirect", action="append", default=[], metavar="IMAGE:FUNCTION",
                    help="take FUNCTION's calls through pointers to leave IMAGE (stated in the output)")
    ap.add_argument("images", nargs="+", help="image names (NAME or NAME|PHASE|...)")
    args = ap.parse_args()
    frames = read_stack_usage(args.build)
    objects = {obj.split(":")[-1] for item in args.images
               for _, obj in read_map(os.path.join(args.dir, item.split("|")[0] + ".map")).values()}
    ir_params, ir_indirect = read_ir_types(args.compile_commands or os.path.join(args.build, "compile_commands.json"),
                                           objects)
    failed = 0
    for item in args.images:
        image = item.split("|")[0]
        foreign = [f.split(":", 1)[1] for f in args.foreign_indirect if f.split(":", 1)[0] == image]
        results = analyse(os.path.join(args.dir, image + ".efi"), os.path.join(args.dir, image + ".map"), frames,
                          ir_params, ir_indirect, foreign)
        unbounded = {r: why for r, why in results.items() if isinstance(why, str)}
        bounded = {r: v for r, v in results.items() if not isinstance(v, str)}
        worst = max(bounded.items(), key=lambda kv: kv[1][0]) if bounded else None
        over = worst is not None and worst[1][0] > args.budget
        status = "FAIL" if unbounded or over else "ok  "
        failed += status == "FAIL"
        if worst:
            depth, path = worst[1]
            print("%s %-22s %5d / %d bytes from %s" % (status, image, depth, args.budget, worst[0]))
            print("       path: " + " -> ".join("%s %d" % step for step in path))
        for root, why in sorted(unbounded.items()):
            print("%s %-22s %s: unbounded (%s)" % (status, image, root, why))
        print("       roots: " + ", ".join("%s %d" % (r, v[0]) for r, v in sorted(bounded.items())))
        for f in foreign:
            print("       assumed: the calls %s makes through pointers leave the image" % f)
    print("%d passed, %d failed" % (len(args.images) - failed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
