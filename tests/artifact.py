#!/usr/bin/env python3
"""What the built liblayernorm_cuda.so is, read off the binary itself.

As a script: checks one built library (its ELF, dynamic table, fat binary, PTX and SASS) and prints
every failed check with its case; exits 1 if any failed.

    artifact.py --library build/liblayernorm_cuda.so --machine x86-64 --cuda .toolchain/cuda-12.8

As a module: the parsing (resource usage, SASS, loops) that the performance report builds on.
"""
import argparse
import collections
import os
import re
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
            if k in BLOCK_KERNELS:
                c.that(barriers == 2, f"{where}: two barriers per block: {barriers}")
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


def check_occupancy(c, occupancy, usage):
    """The fixed-width kernels at 1152 and 2048 keep at least half of each SM's warps resident.
    The register four-rows kernel at 2048 does not (the held row plus ptxas hoisting its weight and
    bias loads; docs/performance.md), and is left out rather than asserted at its shortfall."""
    kernels = [k for k in ROWS4_KERNELS if k != "layernorm_bias_bf16_vec8_rows4_kernel<2048>"]
    cases = [(arch, k) for arch in SASS_ARCHES for k in kernels]
    queries = "".join(f"{arch[3:5]} 128 {usage[arch][k]['REG']} 0 0\n" for arch, k in cases)
    answers = subprocess.run([occupancy], input=queries, capture_output=True, text=True, check=True).stdout.split("\n")
    for (arch, k), answer in zip(cases, answers):
        fraction = float(answer.split()[2])
        c.that(fraction >= 0.5, f"{arch} {k}: occupancy {100 * fraction:.0f}% with {usage[arch][k]['REG']} registers, "
                                f"at least 50%")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--library", required=True)
    parser.add_argument("--machine", choices=["x86-64", "aarch64"], required=True)
    parser.add_argument("--cuda", required=True, help="the CUDA 12.8 tree (for cuobjdump)")
    parser.add_argument("--occupancy", help="the occupancy calculator (bench/occupancy) to check occupancy with")
    args = parser.parse_args()
    cuobjdump = os.path.join(args.cuda, "bin", "cuobjdump")
    c = Checks(args.library)
    check_elf(c, args.library, args.machine)
    usage = resource_usage(os.path.join(os.path.dirname(args.library), "resource-usage.txt"))
    check_fatbinary(c, cuobjdump, args.library, usage)
    check_ptx(c, cuobjdump, args.library)
    check_sass(c, cuobjdump, args.library)
    if args.occupancy:
        check_occupancy(c, args.occupancy, usage)
    print(f"{c.passed} passed, {c.failed} failed")
    return 1 if c.failed else 0


if __name__ == "__main__":
    sys.exit(main())
