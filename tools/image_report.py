#!/usr/bin/env python3
"""Size and stack report of the chip image.

Prints the flash and static RAM the image uses and the worst-case depth of its
one stack, and fails (exit status 1) when the image does not fit the chip:

  flash used                      <= 64 KiB
  static RAM + worst-case stack   <=  8 KiB

The worst case is the deepest call path from main, plus, nested on top of it,
the deepest handler of every interrupt priority level, each with its exception
frame. Stack figures come from the compiler (-fstack-usage .su files) and the
call graph from -fcallgraph-info (.ci files). Code the compiler did not see (the
run-time library: soft-float, libm, memcpy, ...) is measured from the image's
disassembly: its pushes and stack adjustments, and the calls it makes.

With --figures it writes these figures as JSON too, with the interrupt
priority levels they assume (the soak takes its stack budget from there, and
a system test compares the levels with those the image sets on the chip).

It also checks that nothing pulls in a heap, that no static constructor of the
firmware runs before main, and that the interrupt handlers have C linkage so
that the vector table reaches them.
"""

import argparse
import json
import os
import re
import struct
import subprocess
import sys
import textwrap

FLASH_BASE, FLASH_BYTES = 0x08000000, 64 * 1024
RAM_BASE, RAM_BYTES = 0x20000000, 8 * 1024

# Each nested exception pushes 8 registers and may add a 4-byte alignment pad.
EXCEPTION_FRAME = 8 * 4 + 4

ROOT = "main"

# Interrupt priority levels, most urgent first, with the handlers at each. Only
# one handler per level can be active at a time (equal priorities never
# pre-empt each other), so the worst case takes the deepest of each level.
PRIORITY_LEVELS = [
    (0, ["SysTick_Handler"]),
    (1, ["EXTI0_1_IRQHandler", "EXTI4_15_IRQHandler"]),
    (2, ["DMA1_Channel1_IRQHandler"]),
    (3, ["TIM2_IRQHandler"]),
]

# Every handler of the vector table that the firmware may define.
VECTOR_HANDLERS = ["NMI_Handler", "HardFault_Handler", "SVC_Handler", "PendSV_Handler"] + [
    name for _, names in PRIORITY_LEVELS for name in names
]

# Calls through function pointers, which the compiler's call graph cannot follow:
# the caller's name, and every function its pointers can hold.
INDIRECT_CALLS = {
    # The DMA handle's completion callbacks, set by HAL_ADC_Start_DMA.
    "HAL_DMA_IRQHandler": ["dma_complete", "dma_half_complete", "dma_error"],
}

# Present only if something allocates.
HEAP_SYMBOLS = ["malloc", "_malloc_r", "calloc", "_calloc_r", "realloc", "_realloc_r",
                "free", "_free_r", "_sbrk", "_sbrk_r", "_Znwj", "_Znaj", "_ZdlPv", "_ZdaPv"]

SHF_ALLOC = 0x2
SHT_NOBITS = 8
STB_LOCAL, STB_GLOBAL, STB_WEAK = 0, 1, 2
STT_FUNC = 2


class ReportError(Exception):
    pass


# ---------------------------------------------------------------------------
# ELF

class Elf:
    def __init__(self, path):
        with open(path, "rb") as f:
            self.data = f.read()
        d = self.data
        if d[:4] != b"\x7fELF" or d[4] != 1 or d[5] != 1:
            raise ReportError(f"{path}: not a 32-bit little-endian ELF file")
        shoff, = struct.unpack_from("<I", d, 0x20)
        shentsize, shnum, shstrndx = struct.unpack_from("<HHH", d, 0x2E)
        raw = [struct.unpack_from("<IIIIIIIIII", d, shoff + i * shentsize) for i in range(shnum)]
        names_off = raw[shstrndx][4]
        self.sections = []
        for (name, stype, flags, addr, offset, size, link, _info, _align, entsize) in raw:
            self.sections.append({
                "name": self._cstr(names_off + name), "type": stype, "flags": flags,
                "addr": addr, "offset": offset, "size": size, "link": link, "entsize": entsize})
        self.symbols = []
        for sec in self.sections:
            if sec["name"] != ".symtab":
                continue
            strtab = self.sections[sec["link"]]["offset"]
            for off in range(sec["offset"], sec["offset"] + sec["size"], 16):
                name, value, size, info, _other, shndx = struct.unpack_from("<IIIBBH", d, off)
                self.symbols.append({"name": self._cstr(strtab + name), "value": value, "size": size,
                                     "bind": info >> 4, "type": info & 0xF, "shndx": shndx})

    def _cstr(self, off):
        return self.data[off:self.data.index(b"\0", off)].decode()

    def section(self, name):
        return next((s for s in self.sections if s["name"] == name), None)

    def words(self, name):
        sec = self.section(name)
        if sec is None or sec["type"] == SHT_NOBITS:
            return []
        return list(struct.unpack_from(f"<{sec['size'] // 4}I", self.data, sec["offset"]))

    def symbol_names(self):
        return {s["name"] for s in self.symbols if s["name"]}

    def functions_at(self, address):
        return [s["name"] for s in self.symbols
                if s["type"] == STT_FUNC and s["value"] & ~1 == address & ~1 and s["name"]]

    def global_functions(self):
        return {s["name"] for s in self.symbols
                if s["type"] == STT_FUNC and s["bind"] in (STB_GLOBAL, STB_WEAK) and s["shndx"] != 0}


def memory_use(elf):
    flash = ram = data = bss = 0
    for s in elf.sections:
        if not s["flags"] & SHF_ALLOC or s["size"] == 0:
            continue
        in_flash = FLASH_BASE <= s["addr"] < FLASH_BASE + FLASH_BYTES
        in_ram = RAM_BASE <= s["addr"] < RAM_BASE + RAM_BYTES
        if in_flash:
            flash += s["size"]
        elif in_ram:
            ram += s["size"]
            if s["type"] == SHT_NOBITS:
                bss += s["size"]
            else:
                data += s["size"]
                flash += s["size"]  # its initial values
        else:
            raise ReportError(f"section {s['name']} at 0x{s['addr']:08x} lies outside flash and RAM")
    return flash, ram, data, bss


# ---------------------------------------------------------------------------
# Compiler outputs: per-function stack use (.su) and call graph (.ci)

def plain_name(pretty):
    """'void {anonymous}::dma_complete(DMA_HandleTypeDef*)' -> 'dma_complete'."""
    head = pretty.split("(", 1)[0]
    return re.split(r"[\s:*&]+", head.strip())[-1] if head.strip() else pretty


class Function:
    def __init__(self, key, name, frame, source, location=""):
        self.key = key          # symbol (or file:symbol for internal linkage)
        self.name = name        # for the report
        self.frame = frame      # bytes of its own frame
        self.source = source    # "su" or "disassembly"
        self.location = location
        self.calls = set()      # keys
        self.indirect = False   # makes calls through pointers
        self.weak = False
        self.address = None
        self.problem = None     # why its frame cannot be measured


def parse_su(path):
    """{(location, pretty name): (bytes, qualifier)}"""
    figures = {}
    with open(path) as f:
        for line in f:
            parts = line.rstrip("\n").split("\t")
            if len(parts) != 3:
                continue
            m = re.match(r"^(.*?:\d+:\d+):(.*)$", parts[0])
            if m:
                figures[(m.group(1), m.group(2))] = (int(parts[1]), parts[2])
    return figures


NODE_RE = re.compile(r'^node: \{ title: "([^"]*)" label: "([^"]*)"')
EDGE_RE = re.compile(r'^edge: \{ sourcename: "([^"]*)" targetname: "([^"]*)"')
FRAME_RE = re.compile(r"^(\d+) bytes \(([^)]*)\)$")


def load_compiler_graph(objects, elf):
    """Functions defined by the firmware's objects, keyed as the linker sees them."""
    linked = elf.global_functions()

    def key_for(title):
        path, sep, sym = title.rpartition(":")
        if not sep:
            return title, False
        # A file-qualified title is either internal (static, anonymous
        # namespace) or weak; a weak one links under its plain symbol.
        return (sym, True) if sym in linked else (title, False)

    defs = {}
    edges = []
    for obj in objects:
        stem = obj[:-len(".obj")] if obj.endswith(".obj") else os.path.splitext(obj)[0]
        su_path, ci_path = stem + ".su", stem + ".ci"
        if not os.path.exists(ci_path) or not os.path.exists(su_path):
            if obj.endswith((".s.obj", ".S.obj", ".s.o", ".S.o")):
                continue  # assembly: measured from the disassembly
            raise ReportError(f"no stack figures for {obj} (built without -fstack-usage -fcallgraph-info?)")
        su = parse_su(su_path)
        with open(ci_path) as f:
            for line in f:
                m = NODE_RE.match(line)
                if m:
                    title, label = m.groups()
                    lines = label.split("\\n")
                    if len(lines) < 3:
                        continue  # a function defined elsewhere
                    fm = FRAME_RE.match(lines[2])
                    if not fm:
                        continue
                    pretty, location = lines[0], lines[1]
                    frame, qualifier = su.get((location, pretty), (int(fm.group(1)), fm.group(2)))
                    if "dynamic" in qualifier and "bounded" not in qualifier:
                        raise ReportError(f"{pretty} ({location}) has a stack frame of run-time size")
                    key, weak = key_for(title)
                    fn = Function(key, plain_name(pretty), frame, "su", location)
                    fn.weak = weak
                    old = defs.get(key)
                    # A strong definition replaces the weak default; copies of
                    # the same inline function keep the larger frame.
                    if old is None or (old.weak and not weak) or (old.weak == weak and frame > old.frame):
                        defs[key] = fn
                    continue
                m = EDGE_RE.match(line)
                if m:
                    edges.append((key_for(m.group(1))[0], key_for(m.group(2))[0], m.group(2)))
    for src, dst, raw_dst in edges:
        fn = defs.get(src)
        if fn is None:
            continue
        if raw_dst == "__indirect_call":
            fn.indirect = True
        else:
            fn.calls.add(dst)
    return defs


# ---------------------------------------------------------------------------
# Disassembly, for the code without compiler figures

FUNC_RE = re.compile(r"^([0-9a-f]{8}) <([^>]+)>:$")
INSN_RE = re.compile(r"^\s*([0-9a-f]+):\s+(\S+)\s*(.*)$")
TARGET_RE = re.compile(r"<([^>+]+)(\+0x[0-9a-f]+)?>")
LITERAL_RE = re.compile(r"@ \(([0-9a-f]+) <")


def register_count(reglist):
    count = 0
    for item in reglist.strip("{} ").split(","):
        item = item.strip()
        m = re.match(r"r(\d+)-r(\d+)", item)
        count += int(m.group(2)) - int(m.group(1)) + 1 if m else (1 if item else 0)
    return count


def load_disassembly(objdump, elf_path):
    out = subprocess.run([objdump, "-d", "--no-show-raw-insn", elf_path],
                         check=True, capture_output=True, text=True).stdout
    funcs = {}
    literals = {}
    current = None
    body = []
    for line in out.splitlines():
        m = FUNC_RE.match(line)
        if m:
            current = m.group(2)
            body = []
            funcs[current] = (int(m.group(1), 16), body)
            continue
        m = INSN_RE.match(line)
        if m and current is not None:
            addr, mnemonic, operands = int(m.group(1), 16), m.group(2), m.group(3)
            if mnemonic == ".word":
                literals[addr] = int(operands.split()[0], 16)
            body.append((mnemonic, operands))
    result = {}
    for name, (start, insns) in funcs.items():
        fn = Function(name, name, 0, "disassembly")
        fn.address = start
        loaded = {}  # register -> literal value
        for mnemonic, ops in insns:
            if mnemonic.startswith("push"):
                fn.frame += 4 * register_count(ops)
            elif re.match(r"^sub(s)?(\.[nw])?$", mnemonic) and re.match(r"^sp,\s*(sp,\s*)?#\d+", ops):
                fn.frame += int(ops.rsplit("#", 1)[1].split()[0])
            elif re.match(r"^add(\.[nw])?$", mnemonic) and re.match(r"^sp,\s*(sp,\s*)?r\d+", ops):
                reg = ops.replace(" ", "").split(",")[-1]
                value = loaded.get(reg)
                if value is None:
                    fn.problem = f"{name}: stack adjusted by an unknown amount ({mnemonic} {ops})"
                elif value >= 0x80000000:  # a negative adjustment grows the stack
                    fn.frame += 0x100000000 - value
            elif mnemonic.startswith("ldr") and "[pc" in ops:
                lm = LITERAL_RE.search(ops)
                if lm and int(lm.group(1), 16) in literals:
                    loaded[ops.split(",")[0].strip()] = literals[int(lm.group(1), 16)]
            elif mnemonic in ("bl", "blx") or mnemonic.startswith(("b.", "b\t")) or mnemonic == "b":
                if mnemonic == "blx" and not TARGET_RE.search(ops):
                    fn.indirect = True
                    continue
                tm = TARGET_RE.search(ops)
                if tm and tm.group(1) != name:
                    # A call, a tail call, or a jump into another function's
                    # code (libgcc shares its error paths): counted as a call
                    # of that whole function, which can only overestimate.
                    fn.calls.add(tm.group(1))
            elif mnemonic == "bx" and ops.strip() != "lr":
                fn.indirect = True
        result[name] = fn
    return result


# ---------------------------------------------------------------------------
# Worst-case depth

class StackGraph:
    def __init__(self, defs, disassembly, elf):
        self.defs = defs
        self.disassembly = disassembly
        # Aliases (__aeabi_uidiv is __udivsi3): the disassembly names one of them.
        by_address = {fn.address: fn for fn in disassembly.values()}
        for sym in elf.symbols:
            if sym["type"] == STT_FUNC and sym["name"] not in disassembly:
                fn = by_address.get(sym["value"] & ~1)
                if fn is not None:
                    self.disassembly[sym["name"]] = fn
        self.library_used = {}
        self.memo = {}
        by_name = {}
        for fn in defs.values():
            by_name.setdefault(fn.name, []).append(fn.key)
        # Resolve the table of indirect calls against the functions that exist.
        self.indirect = {}
        for caller, callees in INDIRECT_CALLS.items():
            keys = []
            for callee in callees:
                if callee not in by_name:
                    raise ReportError(f"indirect-call table: {callee} (called by {caller}) no longer exists")
                keys += by_name[callee]
            self.indirect[caller] = keys

    def function(self, key):
        fn = self.defs.get(key)
        if fn is not None:
            return fn
        fn = self.disassembly.get(key)
        if fn is None:
            raise ReportError(f"{key} is called but is not in the image")
        if fn.problem:
            raise ReportError(fn.problem)
        self.library_used[fn.name] = fn
        return fn

    def callees(self, fn):
        calls = set(fn.calls)
        if fn.indirect:
            if fn.name not in self.indirect:
                raise ReportError(f"{fn.name} calls through a pointer the report does not know; "
                                  f"add its targets to INDIRECT_CALLS in {os.path.basename(__file__)}")
            calls.update(self.indirect[fn.name])
        return calls

    def deepest(self, key, active=()):
        """(bytes, [(name, frame), ...]) of the deepest path starting at key."""
        if key in self.memo:
            return self.memo[key]
        if key in active:
            chain = " -> ".join(self.function(k).name for k in active[active.index(key):] + (key,))
            raise ReportError(f"recursion, the stack has no bound: {chain}")
        fn = self.function(key)
        best, best_path = 0, []
        for callee in sorted(self.callees(fn)):
            depth, path = self.deepest(callee, active + (key,))
            if depth > best:
                best, best_path = depth, path
        result = (fn.frame + best, [(fn.name, fn.frame)] + best_path)
        self.memo[key] = result
        return result


def handler_key(defs, name, elf_names):
    if name in defs:
        return name
    return name if name in elf_names else None


# ---------------------------------------------------------------------------

def report(args):
    elf = Elf(args.elf)
    names = elf.symbol_names()
    problems = []

    # Heap.
    heap = [s for s in HEAP_SYMBOLS if s in names]
    if heap:
        problems.append("the image uses a heap: " + ", ".join(heap))

    # Interrupt handlers must have C linkage, or the vector table falls back
    # to Default_Handler for them without a word.
    for handler in VECTOR_HANDLERS:
        mangled = [n for n in names if re.match(rf"^_Z{len(handler)}{handler}", n)]
        if mangled:
            problems.append(f"{handler} is defined with C++ linkage ({mangled[0]}); "
                            "the vector table cannot reach it")

    # Vector table.
    vectors = elf.words(".isr_vector")
    if len(vectors) != 47 or vectors[0] != RAM_BASE + RAM_BYTES:
        problems.append("vector table: expected 47 words starting with the top of RAM")
    elif any(v and not v & 1 for v in vectors[1:]):
        problems.append("vector table: an entry lacks the Thumb bit")
    default = {s["value"] for s in elf.symbols if s["name"] == "Default_Handler"}
    unhandled = [h for h in VECTOR_HANDLERS
                 if any(s["name"] == h and s["value"] in default for s in elf.symbols)]

    # Static constructors.
    defs = load_compiler_graph(args.objects, elf)
    own = {fn.key for fn in defs.values()}
    constructors = []
    for section in (".preinit_array", ".init_array"):
        for entry in elf.words(section):
            fnames = elf.functions_at(entry) or [f"0x{entry:08x}"]
            constructors.append(fnames[0])
            if any(n in own for n in fnames):
                problems.append(f"static constructor {fnames[0]} runs code before main")

    # Stack.
    graph = StackGraph(defs, load_disassembly(args.objdump, args.elf), elf)
    if ROOT not in defs:
        raise ReportError("main is not among the firmware's functions")
    main_depth, main_path = graph.deepest(ROOT)
    levels = []
    for level, handlers in PRIORITY_LEVELS:
        best = (0, [], None)
        for handler in handlers:
            key = handler_key(defs, handler, names)
            if key is None:
                continue
            depth, path = graph.deepest(key)
            if best[2] is None or depth > best[0]:
                best = (depth, path, handler)
        levels.append((level, best))
    stack = main_depth + sum(EXCEPTION_FRAME + depth for _, (depth, _, _) in levels)

    flash, ram, data, bss = memory_use(elf)
    total = ram + stack

    def path_text(path):
        return " > ".join(f"{name} {frame}" for name, frame in path)

    print(f"image {os.path.basename(args.elf)}")
    print(f"  flash        {flash:6d} of {FLASH_BYTES} bytes ({100.0 * flash / FLASH_BYTES:.1f} %)")
    print(f"  static RAM   {ram:6d} of {RAM_BYTES} bytes ({100.0 * ram / RAM_BYTES:.1f} %): "
          f".data {data}, .bss {bss}")
    print(f"  stack, worst case {stack} bytes:")
    print(f"    thread     {main_depth:5d}  {path_text(main_path)}")
    for level, (depth, path, handler) in levels:
        if handler is None:
            print(f"    level {level}          -  no handler")
            continue
        print(f"    level {level}    {EXCEPTION_FRAME:3d}+{depth:<4d}  {path_text(path)}")
    print(f"    (each level: {EXCEPTION_FRAME} bytes of exception frame, 8 registers and the alignment pad)")
    print(f"  RAM at worst {total:6d} of {RAM_BYTES} bytes, {RAM_BYTES - total} to spare")
    if graph.library_used:
        lib = ", ".join(f"{k}:{fn.frame}" for k, fn in sorted(graph.library_used.items()))
        print("  frames measured from the disassembly (library code, no .su):")
        print(textwrap.fill(lib, width=100, initial_indent="    ", subsequent_indent="    "))
    print(f"  no heap: {'no' if not heap else 'FOUND'} allocator in the image; "
          f"static constructors: {', '.join(constructors) if constructors else 'none'}")
    for handler in unhandled:
        print(f"  note: {handler} is not defined by the firmware; its vector is Default_Handler")

    if flash > FLASH_BYTES:
        problems.append(f"flash: {flash} bytes do not fit {FLASH_BYTES}")
    if total > RAM_BYTES:
        problems.append(f"RAM: {ram} static + {stack} stack = {total} bytes do not fit {RAM_BYTES}")
    if args.figures and not problems:
        figures = {"flash_bytes": flash, "static_ram_bytes": ram, "worst_case_stack_bytes": stack,
                   "priority_levels": {h: level for level, handlers in PRIORITY_LEVELS for h in handlers}}
        with open(args.figures, "w") as f:
            json.dump(figures, f, indent=2)
            f.write("\n")
    return problems


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--elf", required=True)
    parser.add_argument("--objdump", default="arm-none-eabi-objdump")
    parser.add_argument("--objects", nargs="+", required=True, help="the image's object files")
    parser.add_argument("--remove-on-failure", nargs="*", default=[],
                        help="files to delete (with the ELF) when the image does not fit")
    parser.add_argument("--figures", help="the figures as JSON (flash, static RAM, worst-case stack, the "
                                          "interrupt priority levels the stack figure assumes)")
    args = parser.parse_args()
    if args.figures and os.path.exists(args.figures):
        os.remove(args.figures)
    try:
        problems = report(args)
    except ReportError as e:
        problems = [str(e)]
    if problems:
        for p in problems:
            print(f"image_report: error: {p}", file=sys.stderr)
        for path in [args.elf] + args.remove_on_failure:
            if os.path.exists(path):
                os.remove(path)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
