#!/usr/bin/env python3
"""What the built liblayernorm_cuda.so is, read off the binary itself.

As a script: checks one built library (its ELF, dynamic table, fat binary, PTX and SASS) and prints
every failed check with its case; exits 1 if any failed.

    artifact.py --library build/liblayernorm_cuda.so --machine x86-64 --cuda .toolchain/cuda-12.8 --readme README.md

As a module: the parsing (resource usage, SASS, loops) that the performance report builds on.
"""
import argparse
import collections
import os
import re
import struct
import subprocess
import sys

ARCHES = ["sm_52", "sm_87", "sm_90a"]
SASS_ARCHES = ["sm_87", "sm_90a"]  # nvdisasm no longer reads sm_52

BLOCK_KERNELS = ["layernorm_bias_bf16_vec8_kernel<128>", "layernorm_bias_bf16_vec8_kernel<256>",
                 "layernorm_bias_bf16_vec8_kernel<512>"]
WARP_KERNEL = "layernorm_bias_bf16_vec8_warp_kernel<32>"
ROWS4_KERNELS = ["layernorm_bias_bf16_vec8_rows4_kernel<1152>", "layernorm_bias_bf16_vec8_rows4_kernel<2048>",
                 "layernorm_bias_bf16_vec8_rows4_reloadx_kernel<1152>",
                 "layernorm_bias_bf16_vec8_rows4_reloadx_kernel<2048>"]
KERNELS = BLOCK_KERNELS + [WARP_KERNEL] + ROWS4_KERNELS

GROUP_ELEMENTS = 8
WARP_SIZE = 32
STATIC_SHARED = dict(zip(BLOCK_KERNELS, [64, 96, 160]))
# Shared memory that sm_90 reserves for the system in every block; -res-usage counts it as static.
RESERVED_SHARED = {"sm_52": 0, "sm_87": 0, "sm_90a": 1024}


def run(*cmd):
    return subprocess.run(cmd, check=True, capture_output=True, text=True).stdout


def kernel_name(mangled):
    """layernorm_bias_bf16_vec8_rows4_kernel<2048> from its mangled name."""
    m = re.search(r"\d+(layernorm_bias_bf16_vec8_\w*?kernel)ILi(\d+)E", mangled)
    return f"{m.group(1)}<{m.group(2)}>" if m else mangled


def rows4_layout(kernel):
    """(width, groups per lane, iterations in which every lane has a group, holds x) of a rows4 kernel."""
    width = int(re.search(r"<(\d+)>", kernel).group(1))
    groups = width // GROUP_ELEMENTS
    return width, -(-groups // WARP_SIZE), groups // WARP_SIZE, "reloadx" not in kernel


# ---- the binary --------------------------------------------------------------------------------


def resource_usage(path):
    """{arch: {kernel: {"REG": n, "STACK": n, "SHARED": n, "LOCAL": n}}} from the build's
    resource-usage.txt (cuobjdump -res-usage of the library)."""
    usage = collections.defaultdict(dict)
    arch = None
    kernel = None
    with open(path) as f:
        text = f.read()
    for line in text.splitlines():
        if m := re.match(r"arch = (\w+)", line.strip()):
            arch = m.group(1)
        elif m := re.match(r"\s*Function (\S+):", line):
            kernel = kernel_name(m.group(1))
        elif kernel and line.strip().startswith("REG:"):
            usage[arch][kernel] = {k: int(v) for k, v in re.findall(r"(\w+(?:\[\d+\])?):(\d+)", line)}
            kernel = None
    return usage


Instruction = collections.namedtuple("Instruction", "address opcode operands")


def sass(cuobjdump, library, arch):
    """{kernel: [Instruction]} of one architecture's cubin."""
    kernels = {}
    current = None
    for line in run(cuobjdump, "-sass", "-arch", arch, library).splitlines():
        if m := re.match(r"\s*Function : (\S+)", line):
            current = kernels.setdefault(kernel_name(m.group(1)), [])
        elif current is not None and (m := re.match(r"\s*/\*([0-9a-f]{4,})\*/\s+(.*?);", line)):
            text = re.sub(r"^@!?U?P\w+\s+", "", m.group(2).strip())
            opcode, _, operands = text.partition(" ")
            current.append(Instruction(int(m.group(1), 16), opcode, operands.strip()))
    return kernels


def loops(code):
    """The innermost loops of a kernel: lists of the instructions between a backward branch's target
    and the branch. The trailing self-branch that pads every kernel is not a loop."""
    found = []
    for i, ins in enumerate(code):
        if ins.opcode.startswith("BRA") and (m := re.search(r"0x([0-9a-f]+)\s*$", ins.operands)):
            target = int(m.group(1), 16)
            if target < ins.address:
                found.append([c for c in code if target <= c.address <= ins.address])
    return [body for body in found
            if not any(other is not body and len(other) < len(body) and other[0].address >= body[0].address
                       and other[-1].address <= body[-1].address for other in found)]


def ptx(cuobjdump, library):
    """{kernel: [Instruction]} of the library's compute_52 PTX, in the SASS form the analyses here read:
    opcodes LDG, STG, LDS, STS, SHFL, BAR and BRA (target as an instruction index), and every PTX
    register renamed R<n>, each vector element its own."""
    kernels = {}
    for entry in re.split(r"\.entry\s+", run(cuobjdump, "-ptx", library))[1:]:
        names = {}
        code = []
        labels = {}
        body = []
        for line in entry.split("\n"):
            line = line.strip()
            if m := re.match(r"(\$L__BB\w+):", line):
                labels[m.group(1)] = len(body)
            elif line and line[0] not in "/.{}$" and line.endswith(";"):
                body.append(re.sub(r"^@!?%p\d+\s+", "", line[:-1]))
        for i, line in enumerate(body):
            opcode, _, operands = line.partition(" ")
            operands = re.sub(r"%\w+", lambda m: f"R{names.setdefault(m.group(0), len(names))}", operands.strip())
            operands = re.sub(r"\{([^}]*)\}", lambda m: m.group(1).replace(",", " "), operands)
            kind = next((k for p, k in (("ld.global", "LDG"), ("st.global", "STG"), ("ld.shared", "LDS"),
                                        ("st.shared", "STS"), ("shfl", "SHFL"), ("bar", "BAR"), ("bra", "BRA"))
                         if opcode.startswith(p)), opcode)
            if kind == "BRA":
                operands = f"0x{labels[operands.split()[-1]]:x}"
            elif kind in ("LDG", "LDS"):
                kind += ".128" if "v4" in opcode or "v2.u64" in opcode else ""
            code.append(Instruction(i, kind, operands))
        kernels[kernel_name(entry.split("(")[0])] = code
    return kernels


def registers(text):
    return {int(r) for r in re.findall(r"\bR(\d+)\b", text)}


def load_waits(code):
    """[(index, n)]: at instruction index the code first reads or overwrites a register of an outstanding
    global load, with n loads outstanding. Instructions are taken in address order and branches ignored,
    so a loop body or a straight-line kernel reads as a warp issues it; n is how many loads that warp
    has in flight when it first has to wait."""
    pending = []
    waits = []
    for i, ins in enumerate(code):
        operands = [o for o in ins.operands.split(",") if o.strip()]
        stores = ins.opcode.startswith(("ST", "BRA", "BAR", "RED", "ATOM", "EXIT"))
        written = set() if stores or not operands else registers(operands[0])
        read = registers(ins.operands) if stores else registers(",".join(operands[1:]))
        if ins.opcode.startswith("LDG") and len(written) == 1:  # SASS names a vector by its first register
            width = 4 if ".128" in ins.opcode else 2 if ".64" in ins.opcode else 1
            written = set(range(min(written), min(written) + width)) | written
        hit = [p for p in pending if p & (read | written)]
        if hit:
            waits.append((i, len(pending)))
            pending = [p for p in pending if not p & (read | written)]
        if ins.opcode.startswith("LDG"):
            pending.append(written)
    return waits


def loads_in_flight(code):
    """Most global loads a warp has in flight when it first waits, in (statistics, output) passes: the
    innermost loops of a loop kernel by kind, or a fixed-width kernel's code before its first and after
    its last shuffle."""
    bodies = loops(code)
    if bodies:
        most = {"statistics": 0, "output": 0}
        for body in bodies:
            kind = loop_profile(body)["kind"]
            most[kind] = max([most[kind]] + [n for _, n in load_waits(body)])
        return most["statistics"], most["output"]
    shuffles = [i for i, ins in enumerate(code) if ins.opcode.startswith("SHFL")]
    waits = load_waits(code)
    return (max([n for i, n in waits if i < shuffles[0]] or [0]),
            max([n for i, n in waits if i > shuffles[-1]] or [0]))


def count(code, prefix):
    return sum(1 for ins in code if ins.opcode == prefix or ins.opcode.startswith(prefix + "."))


def global_accesses(code):
    return [ins for ins in code if re.match(r"(LDG|STG|LD|ST|LDL|STL|ATOM|ATOMG|RED)(\.|$)", ins.opcode)]


def loop_profile(body):
    """Groups handled and instructions per element of one loop body of a loop kernel."""
    stores = count(body, "STG")
    groups = stores if stores else count(body, "LDG")
    return {"kind": "output" if stores else "statistics", "groups": groups, "instructions": len(body),
            "per_element": len(body) / (GROUP_ELEMENTS * groups) if groups else float("inf"),
            "LDG": count(body, "LDG"), "STG": stores, "LDS": count(body, "LDS"), "STS": count(body, "STS")}


# ---- the checks ------------------------------------------------------------------------------------


class Checks:
    def __init__(self, library):
        self.library = library
        self.passed = 0
        self.failed = 0

    def that(self, ok, what):
        if ok:
            self.passed += 1
        else:
            self.failed += 1
            print(f"FAILED {os.path.basename(self.library)}: {what}")


def check_elf(c, library, machine):
    header = run("readelf", "-h", library)
    c.that("ELF64" in header and re.search(rf"Machine:\s+{re.escape(machine_name(machine))}", header),
           f"a 64-bit {machine} ELF")
    defined = [line.split() for line in run("readelf", "--dyn-syms", "-W", library).splitlines()
               if re.match(r"\s*\d+:", line) and line.split()[6] != "UND" and line.split()[3] != "SECTION"]
    names = [f[7] for f in defined]
    c.that(names == ["tovrane_layernorm_bias_cuda"] and defined[0][3:5] == ["FUNC", "GLOBAL"],
           f"defines exactly one function, tovrane_layernorm_bias_cuda, unmangled: {names}")
    dynamic = run("readelf", "-d", library)
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[(.*)\]", dynamic)
    c.that(sorted(needed) == ["libc.so.6", "libcudart.so.12"], f"needs libcudart.so.12 and libc only: {needed}")
    c.that(re.findall(r"\(RUNPATH\)\s+Library runpath: \[(.*)\]", dynamic) == ["$ORIGIN"] and "(RPATH)" not in dynamic,
           "RUNPATH exactly $ORIGIN and no RPATH")
    runtime = os.path.join(os.path.dirname(library), "libcudart.so.12")
    c.that(os.path.exists(runtime) and machine_name(machine) in run("readelf", "-h", runtime)
           and "Library soname: [libcudart.so.12]" in run("readelf", "-d", runtime),
           f"the {machine} libcudart.so.12 lies beside it")


def machine_name(machine):
    return {"x86-64": "Advanced Micro Devices X86-64", "aarch64": "AArch64"}[machine]


def check_fatbinary(c, cuobjdump, library, usage):
    elfs = re.findall(r"\.(sm_\w+)\.cubin", run(cuobjdump, "--list-elf", library))
    ptxs = re.findall(r"\.(sm_\w+)\.ptx", run(cuobjdump, "--list-ptx", library))
    c.that(elfs == ARCHES, f"SASS for exactly {ARCHES}: {elfs}")
    c.that(ptxs == ["sm_52"], f"PTX for compute_52 only: {ptxs}")
    for arch in ARCHES:
        kernels = usage.get(arch, {})
        c.that(sorted(kernels) == sorted(KERNELS), f"{arch}: exactly the eight kernels: {sorted(kernels)}")
        for k, u in kernels.items():
            c.that(u["STACK"] == 0 and u["LOCAL"] == 0, f"{arch} {k}: no stack or local memory (spills): {u}")
            shared = u["SHARED"] - RESERVED_SHARED[arch]
            if k in BLOCK_KERNELS:
                # The reduction's storage with CUB 2.7.0 plus the mean and inverse standard deviation.
                want = STATIC_SHARED[k]
                c.that(shared == want, f"{arch} {k}: {want} bytes of static shared memory: {shared}")
            else:
                c.that(shared == 0, f"{arch} {k}: no shared memory: {shared} bytes")


# .nv_fatbin is a sequence of containers: a header (magic, version, header size, size of the entries
# that follow), then entries, each a header (kind, header size, payload size, ... PTX ISA version,
# architecture, ... flags) and its payload. How an entry is stored is in its flags.
FATBIN_MAGIC = 0xBA55ED50
ENTRY_KINDS = {1: "ptx", 2: "elf"}
# The 13.0 fatbinary marks its LZ4 entries (-compress-mode=speed) and its Zstandard entries (its
# default) so; an uncompressed entry has neither.
COMPRESSED_FLAGS = {0x2000: "LZ4", 0x8000: "Zstandard"}
ZSTD_FRAME_MAGIC = bytes.fromhex("28b52ffd")

FatbinEntry = collections.namedtuple("FatbinEntry", "kind sm isa_version flags payload")


def section(library, name):
    """The bytes of one section of an ELF file, whatever its machine."""
    for line in run("readelf", "-S", "-W", library).splitlines():
        m = re.search(r"\]\s+(\S+)\s+\S+\s+[0-9a-f]+\s+([0-9a-f]+)\s+([0-9a-f]+)\s", line)
        if m and m.group(1) == name:
            with open(library, "rb") as f:
                f.seek(int(m.group(2), 16))
                return f.read(int(m.group(3), 16))
    return b""


def fatbin_entries(data):
    """The entries of a .nv_fatbin section; ValueError if the bytes are not exactly such containers."""
    entries = []
    at = 0
    while at < len(data):
        magic, _, header_size, size = struct.unpack_from("<IHHQ", data, at)
        if magic != FATBIN_MAGIC:
            raise ValueError(f"no fat binary container at offset {at}: magic {magic:#x}")
        at += header_size
        end = at + size
        while at < end:
            kind, _, header_size, size = struct.unpack_from("<HHIQ", data, at)
            minor, major, sm = struct.unpack_from("<HHI", data, at + 24)
            (flags,) = struct.unpack_from("<Q", data, at + 40)
            payload = data[at + header_size:at + header_size + size]
            entries.append(FatbinEntry(ENTRY_KINDS.get(kind, kind), sm, (major, minor), flags, payload))
            at += header_size + size
        if at != end:
            raise ValueError(f"entries overrun their container by {at - end} bytes")
    return entries


def check_fatbinary_images(c, library, readme):
    """Every image is stored as it is, so that any driver able to JIT the PTX can read it, and the
    PTX is the ISA version and target that the README promises."""
    try:
        entries = fatbin_entries(section(library, ".nv_fatbin"))
    except (ValueError, struct.error) as e:
        c.that(False, f".nv_fatbin parses as fat binary containers: {e}")
        return
    found = sorted((e.kind, e.sm) for e in entries)
    c.that(found == [("elf", 52), ("elf", 87), ("elf", 90), ("ptx", 52)],
           f".nv_fatbin holds SASS for sm 52, 87, 90 and PTX for 52: {found}")
    for e in entries:
        what = f"{e.kind} sm_{e.sm} image (flags {e.flags:#x}, payload {e.payload[:4].hex()})"
        compressed = [name for bit, name in COMPRESSED_FLAGS.items() if e.flags & bit]
        c.that(not compressed and not e.payload.startswith(ZSTD_FRAME_MAGIC), f"{what}: not compressed: {compressed}")
        if e.kind == "elf":
            c.that(e.payload.startswith(b"\x7fELF"), f"{what}: a plain ELF")
    stated = re.search(r"\(`\.version (\d+)\.(\d+)`, `\.target (sm_\d+)`\)", open(readme).read())
    c.that(stated is not None, f"{readme} states the PTX's .version and .target")
    for e in (e for e in entries if e.kind == "ptx" and stated):
        text = e.payload.rstrip(b"\0").decode("ascii", "replace")
        want_version = (int(stated.group(1)), int(stated.group(2)))
        version = re.search(r"^\s*\.version\s+(\d+)\.(\d+)", text, re.M)
        target = re.search(r"^\s*\.target\s+(\w+)", text, re.M)
        got_version = (int(version.group(1)), int(version.group(2))) if version else None
        c.that(got_version == want_version and e.isa_version == want_version,
               f"PTX .version {got_version} (entry header {e.isa_version}) is the README's {want_version}")
        c.that(target is not None and target.group(1) == stated.group(3),
               f"PTX .target {target.group(1) if target else None} is the README's {stated.group(3)}")


def check_ptx(c, cuobjdump, library):
    ptx = run(cuobjdump, "-ptx", library)
    entries = re.split(r"\.entry\s+", ptx)[1:]
    c.that(sorted(kernel_name(e.split("(")[0]) for e in entries) == sorted(KERNELS), "PTX holds the eight kernels")
    for directive in (".maxntid", ".maxnreg", ".minnctapersm", ".reqntid"):
        c.that(directive not in ptx, f"no launch bounds or register limit: {directive}")
    c.that(not re.search(r"\b(atom|red)\.", ptx), "no atomics")
    c.that(re.search(r"^\s*\.loc\s", ptx, re.M) is not None, "source line information (.loc)")
    c.that(".ftz" not in ptx, "no flush-to-zero")
    bare = re.findall(r"\b(?:add|sub|mul)\.f32\b", ptx)
    c.that(not bare, f"every float add, sub and mul is .rn, so ptxas cannot contract it: {len(bare)} are not")
    c.that("div.rn.f32" in ptx and not re.search(r"div\.(approx|full)\.f32", ptx), "IEEE division")


def check_sass(c, cuobjdump, library):
    for arch in SASS_ARCHES:
        code = sass(cuobjdump, library, arch)
        for k in KERNELS:
            ins = code.get(k, [])
            where = f"{arch} {k}"
            accesses = collections.Counter(i.opcode for i in global_accesses(ins))
            c.that(set(accesses) <= {"LDG.E.128.CONSTANT", "STG.E.128"},
                   f"{where}: global memory only by 128-bit read-only loads and 128-bit stores: {dict(accesses)}")
            c.that(count(ins, "ATOM") + count(ins, "ATOMS") + count(ins, "RED") == 0, f"{where}: no atomics")
            barriers = count(ins, "BAR")
            shuffles = count(ins, "SHFL")
            for body in loops(ins):
                p = loop_profile(body)
                waits = load_waits(body)
                c.that(bool(waits) and waits[0][1] == p["LDG"],
                       f"{where}: {p['kind']} loop issues all {p['LDG']} of its loads before it uses the first: "
                       f"{waits[0][1] if waits else 0} in flight")
            if k in BLOCK_KERNELS:
                c.that(barriers == 2, f"{where}: two barriers per block: {barriers}")
                statistics_end = max(body[-1].address for body in loops(ins)
                                     if loop_profile(body)["kind"] == "statistics")
                first_barrier = next(i.address for i in ins if i.opcode.startswith("BAR"))
                ahead = [i for i in ins if statistics_end < i.address < first_barrier]
                c.that(count(ahead, "LDG") == 2,
                       f"{where}: weight and bias of the first output group are loaded ahead of the reduction's "
                       f"barriers: {count(ahead, 'LDG')} loads")
                for body in loops(ins):
                    p = loop_profile(body)
                    if p["kind"] == "output":
                        c.that(p["LDG"] == 2 * p["STG"] and p["LDS"] >= p["STG"],
                               f"{where}: output loop takes x from shared memory, weight and bias from global: {p}")
                    else:
                        c.that(p["LDG"] == p["STS"], f"{where}: statistics loop keeps each group it reads: {p}")
            else:
                c.that(barriers == 0, f"{where}: no barrier: {barriers}")
                c.that(shuffles == 12, f"{where}: twelve shuffles per row: {shuffles}")
            if k == WARP_KERNEL:
                for body in loops(ins):
                    p = loop_profile(body)
                    want = 3 * p["STG"] if p["kind"] == "output" else p["groups"]
                    c.that(p["LDG"] == want and p["LDS"] + p["STS"] == 0,
                           f"{where}: {p['kind']} loop reads x again from global memory: {p}")
                    # One or two warps per SM: a lane's own loads are all that hides DRAM latency.
                    c.that(p["groups"] >= 8, f"{where}: {p['kind']} loop has at least 8 groups per lane in flight: "
                                             f"{p['groups']}")
            if k in ROWS4_KERNELS:
                width, per_lane, _, holds_x = rows4_layout(k)
                loads = count(ins, "LDG")
                want = per_lane * (3 if holds_x else 4)
                c.that(not loops(ins), f"{where}: fully unrolled (no loop)")
                c.that(loads == want, f"{where}: {want} loads per lane (x {'once' if holds_x else 'twice'}, "
                                      f"weight, bias): {loads}")
                c.that(count(ins, "STG") == per_lane, f"{where}: one store per group")
                if width == 2048:
                    # Division by 2048 is a multiplication, so every FFMA is a source fmaf: two per
                    # element (sum of squares, output) and one for the variance. Nothing contracted.
                    ffma = sum(1 for i in ins if i.opcode == "FFMA")
                    want_ffma = 2 * GROUP_ELEMENTS * per_lane + 1
                    c.that(ffma == want_ffma, f"{where}: exactly the {want_ffma} source fmaf as FFMA: {ffma}")


# Fewest of an SM's warps each fixed-width kernel may keep resident, on sm_87 and sm_90a alike, so
# that reordering loads cannot quietly trade resident warps for loads in flight. None is below what
# the kernel had before its loads were reordered: the reload kernels, which exist to keep registers
# low, keep 10 of sm_87's 12 blocks of four warps and all 16 at sm_90a; the register kernel at 1152
# keeps 9 blocks. The register kernel at 2048 is left out: the held row plus ptxas hoisting its
# weight and bias loads cost it half its warps (docs/performance.md).
MIN_RESIDENT = {"layernorm_bias_bf16_vec8_rows4_kernel<1152>": 0.56,
                "layernorm_bias_bf16_vec8_rows4_reloadx_kernel<1152>": 0.83,
                "layernorm_bias_bf16_vec8_rows4_reloadx_kernel<2048>": 0.83}


def check_occupancy(c, occupancy, usage):
    cases = [(arch, k) for arch in SASS_ARCHES for k in MIN_RESIDENT]
    queries = "".join(f"{arch[3:5]} 128 {usage[arch][k]['REG']} 0 0\n" for arch, k in cases)
    answers = subprocess.run([occupancy], input=queries, capture_output=True, text=True, check=True).stdout.split("\n")
    for (arch, k), answer in zip(cases, answers):
        fraction = float(answer.split()[2])
        c.that(fraction >= MIN_RESIDENT[k], f"{arch} {k}: occupancy {100 * fraction:.0f}% with "
                                            f"{usage[arch][k]['REG']} registers, at least "
                                            f"{100 * MIN_RESIDENT[k]:.0f}%")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--library", required=True)
    parser.add_argument("--machine", choices=["x86-64", "aarch64"], required=True)
    parser.add_argument("--cuda", required=True, help="the CUDA 12.8 tree (for cuobjdump)")
    parser.add_argument("--readme", required=True, help="the README, which states the PTX's version and target")
    parser.add_argument("--occupancy", help="the occupancy calculator (bench/occupancy) to check occupancy with")
    args = parser.parse_args()
    cuobjdump = os.path.join(args.cuda, "bin", "cuobjdump")
    c = Checks(args.library)
    check_elf(c, args.library, args.machine)
    usage = resource_usage(os.path.join(os.path.dirname(args.library), "resource-usage.txt"))
    check_fatbinary(c, cuobjdump, args.library, usage)
    check_fatbinary_images(c, args.library, args.readme)
    check_ptx(c, cuobjdump, args.library)
    check_sass(c, cuobjdump, args.library)
    if args.occupancy:
        check_occupancy(c, args.occupancy, usage)
    print(f"{c.passed} passed, {c.failed} failed")
    return 1 if c.failed else 0


if __name__ == "__main__":
    sys.exit(main())
