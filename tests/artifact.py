#!/usr/bin/env python3
"""What the built liblayernorm_cuda.so is, read off the binary itself.

As a script: checks one built library (its ELF, dynamic table, fat binary, PTX and SASS, and the SASS
that ptxas makes of its PTX for each GPU without SASS in it) and prints
every failed check with its case; exits 1 if any failed. The parsing it builds on is
layernorm_support.binary (support), which the performance report reads the binary with too.

    PYTHONPATH=support artifact.py --library build/liblayernorm_cuda.so --machine x86-64 \
        --cuda .toolchain/cuda-12.8 --readme README.md
"""
import argparse
import collections
import os
import re
import struct
import subprocess
import sys

from layernorm_support.binary import (ARCHES, BLOCK_KERNELS, GROUP_ELEMENTS, KERNELS, RESERVED_SHARED, ROWS4_KERNELS,
                                      SASS_ARCHES, STATIC_SHARED, WARP_KERNEL, Checks, check_elf, constant_banks, count,
                                      families, global_accesses, jit_images, kernel_name, load_waits, loaded_image,
                                      loads_in_flight, loop_profile, loops, only_128_bit, ordinary_path, parse_sass,
                                      resource_usage, rows4_layout, run, sass)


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


# CUDA's rule on fat binaries of its own: (SASS, PTX, GPU architecture, the image its driver loads).
LOADED_IMAGE_CASES = [
    (["sm_80"], ["compute_80"], "sm_86", "sm_80 SASS"),      # SASS runs on later minors of its major
    (["sm_80"], ["compute_80"], "sm_90", "compute_80 PTX"),  # not on another major: the PTX is compiled
    (["sm_80"], ["compute_80"], "sm_75", None),              # PTX runs on no earlier GPU
    (["sm_52", "sm_53"], [], "sm_53", "sm_53 SASS"),          # the closest SASS wins
    (["sm_90a"], ["compute_52"], "sm_90", "sm_90a SASS"),     # arch-specific SASS on its own GPU...
    (["sm_86a"], ["compute_52"], "sm_87", "compute_52 PTX"),  # ...and on no other
]


def check_families(c, cuda, library, readme):
    """The image each GPU loads: the rule on fixtures, then the README's table of Supported GPUs against
    the rule on the fat binary for every architecture the toolchain knows."""
    for sass_arches, ptx_arches, arch, want in LOADED_IMAGE_CASES:
        got = loaded_image(arch, sass_arches, ptx_arches)
        c.that(got == want, f"fixture: SASS {sass_arches}, PTX {ptx_arches}: {arch} loads {want}: {got}")
    text = open(readme).read()
    section = re.search(r"^## Supported GPUs\n(.*?)(?=^## )", text, re.M | re.S)
    stated = {}
    for row in re.findall(r"^\| ([\d., ]+) \|[^|]*\| ([^|]+) \|$", section.group(1) if section else "", re.M):
        for cc in row[0].split(","):
            stated.setdefault("sm_" + cc.strip().replace(".", ""), []).append(row[1].strip())
    for arch, image in families(cuda, library):
        says = stated.pop(arch, [])
        c.that(len(says) == 1 and says[0].startswith(image or "none"),
               f"{readme}: Supported GPUs gives {arch} one row, of {image or 'none'}: {says}")
    c.that(not stated, f"{readme}: Supported GPUs names only architectures the toolchain knows: {sorted(stated)}")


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


# kernel.cu's WARP_STATS_BATCH and WARP_OUTPUT_BATCH: groups per lane in one batch of each pass.
WARP_STATS_BATCH = 16
WARP_OUTPUT_BATCH = 8
# kernel.cu's BLOCK_WHOLE_ROUNDS: the block kernel's rows of up to this many whole rounds of the block
# have code of their own.
BLOCK_WHOLE_ROUNDS = 2


def check_sass(c, cuobjdump, library):
    for arch in SASS_ARCHES:
        code = sass(cuobjdump, library, arch)
        for k in KERNELS:
            ins = code.get(k, [])
            where = f"{arch} {k}"
            accesses = collections.Counter(i.opcode for i in global_accesses(ins))
            c.that(only_128_bit(ins),
                   f"{where}: global memory only by 128-bit read-only loads and 128-bit stores: {dict(accesses)}")
            c.that(count(ins, "ATOM") + count(ins, "ATOMS") + count(ins, "RED") == 0, f"{where}: no atomics")
            # A reload kernel's second read of x is its row's last use, and says so (evict first);
            # no other load does.
            _, per_lane, _, holds_x = rows4_layout(k) if k in ROWS4_KERNELS else (0, 0, 0, True)
            want_streamed = 0 if holds_x else per_lane
            streamed = accesses["LDG.E.EF.128.CONSTANT"]
            c.that(streamed == want_streamed, f"{where}: {want_streamed} streaming loads (the second read of x "
                                              f"in a reload kernel, and nothing else): {streamed}")
            barriers = count(ins, "BAR")
            shuffles = count(ins, "SHFL")
            for body in loops(ins) if k != WARP_KERNEL else []:  # the warp kernel's batches roll (below)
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
                # After the loop come the rows of whole rounds, each count of rounds with its own loads
                # of x (ptxas may share the first group's between them) and of the first group's weight
                # and bias; the loop's rows load only weight and bias there.
                paths = 1 + BLOCK_WHOLE_ROUNDS
                c.that(count(ahead, "LDG") >= 2 * paths + BLOCK_WHOLE_ROUNDS,
                       f"{where}: weight and bias of the first output group are loaded ahead of the reduction's "
                       f"barriers on each of its {paths} paths: {count(ahead, 'LDG')} loads, with the whole "
                       f"rounds' loads of x")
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
                # One or two warps per SM: a lane's own loads are all that hides DRAM latency. A batch's
                # loads are issued as the batch before is consumed, so that a whole batch is in flight
                # when the lane first waits: 16 groups of x, then x, weight and bias of 8 groups.
                in_flight = loads_in_flight(ins)
                c.that(in_flight[0] >= WARP_STATS_BATCH and in_flight[1] >= 3 * WARP_OUTPUT_BATCH,
                       f"{where}: a whole batch in flight in each pass (at least {WARP_STATS_BATCH} and "
                       f"{3 * WARP_OUTPUT_BATCH} loads): {in_flight}")
                for body in loops(ins):
                    p = loop_profile(body)
                    # Each store of the output loop has its weight and bias loaded there (and, in its
                    # batches that roll, x read again); nothing goes through shared memory.
                    want = p["LDG"] >= 2 * p["STG"] if p["kind"] == "output" else p["LDG"] >= WARP_STATS_BATCH
                    c.that(want and p["LDS"] + p["STS"] == 0,
                           f"{where}: {p['kind']} loop reads from global memory only: {p}")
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
# that reordering loads cannot quietly trade resident warps for loads in flight. Each floor is what
# the kernel kept before its loads were reordered; the reload kernels exist to keep registers low,
# so theirs is the higher. The register kernel at 2048 is left out: the held row plus ptxas hoisting
# its weight and bias loads cost it half its warps (docs/performance.md).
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


def check_jit(c, library, cuda):
    """What every GPU without SASS in the library compiles from the compute_52 PTX (ptxas standing
    in for its driver): the same invariants as the shipped SASS."""
    for arch, version, code, info in jit_images(library, cuda):
        for k in KERNELS:
            where = f"compute_52 PTX for {arch} (ptxas {version}) {k}"
            c.that(k in info and info[k][1] == 0, f"{where}: no spills: {info.get(k)}")
            if code is None:  # nvdisasm no longer reads this architecture's SASS
                continue
            accesses = collections.Counter(i.opcode for i in global_accesses(code.get(k, [])))
            c.that(k in code, f"{where}: in the SASS")
            c.that(only_128_bit(code.get(k, [])) and not {"LDL", "STL"} & {o.split(".")[0] for o in accesses},
                   f"{where}: global memory only by 128-bit read-only loads and 128-bit stores, no local memory: "
                   f"{dict(accesses)}")
            c.that(sum(count(code.get(k, []), op) for op in ("ATOM", "ATOMS", "ATOMG", "RED")) == 0,
                   f"{where}: no atomics")


# Both shapes in which ptxas branches around a group's NaN handling: a FSETP.NUM chain whose branch
# takes a second predicate (taken when neither holds a NaN), and a FSETP.NAN chain whose negation
# jumps over the handling. The branch on P1 is decided by no NaN test, so both of its ways run.
ORDINARY_PATH_FIXTURE = """
        Function : fixture
        /*0000*/                   FSETP.NAN.AND P0, PT, R3, R20, PT ;
        /*0010*/                   FSETP.NUM.AND P0, PT, R21, R32, !P0 ;
        /*0020*/                   FSETP.NUM.AND P3, PT, R23, R22, PT ;
        /*0030*/                   FSETP.NUM.AND P0, PT, R34, R33, P0 ;
        /*0040*/               @P0 BRA P3, 0x70 ;
        /*0050*/                   SEL R20, R20, 0x7fff0000, !P2 ;
        /*0060*/                   BRA 0x80 ;
        /*0070*/                   IADD3 R20, R3, 0x7fff, R20 ;
        /*0080*/                   STG.E.128 [R36.64], R20 ;
        /*0090*/                   FSETP.NAN.AND P0, PT, R16, R35, PT ;
        /*00a0*/                   FSETP.NAN.OR P0, PT, R25, R20, P0 ;
        /*00b0*/                   ISETP.GE.AND P1, PT, R0, R1, PT ;
        /*00c0*/              @!P0 BRA 0xf0 ;
        /*00d0*/                   SEL R16, R16, 0x7fff0000, !P6 ;
        /*00e0*/                   BRA 0x100 ;
        /*00f0*/                   IADD3 R16, R38, 0x7fff, R16 ;
        /*0100*/               @P1 BRA 0x120 ;
        /*0110*/                   STG.E.128 [R36.64+0x200], R16 ;
        /*0120*/                   EXIT ;
        /*0130*/                   BRA 0x130 ;
"""


def check_ordinary_path(c, cuobjdump, library):
    code = parse_sass(ORDINARY_PATH_FIXTURE)["fixture"]
    left_out = sorted(i.address for i in code if i.address not in ordinary_path(code))
    c.that(left_out == [0x50, 0x60, 0xD0, 0xE0, 0x130],
           f"fixture: the ordinary path leaves out the NaN handling and the padding only: {list(map(hex, left_out))}")
    # The shipped SASS converts with one instruction and tests no NaN: its ordinary path is all of it.
    for arch in SASS_ARCHES:
        for k, ins in sass(cuobjdump, library, arch).items():
            end = max(i.address for i in ins if i.opcode.startswith(("EXIT", "RET")))
            missing = [hex(i.address) for i in ins if i.address <= end and i.address not in ordinary_path(ins)]
            c.that(not missing, f"{arch} {k}: every instruction up to the last EXIT or RET is on the ordinary "
                                f"path: {missing[:4]}")


# A loop that ptxas closes through a jump table: the table starts at word 2 of the kernel's constant
# bank 2 (its first two words are a constant of its own) and ends where the words stop being offsets
# of instructions.
JUMP_TABLE_FIXTURE = """
        Function : fixture
        /*0000*/                   LDG.E.128.CONSTANT R4, [R2.64] ;
        /*0010*/                   FADD R0, R0, R4 ;
        /*0020*/                   ULDC UR10, c[0x2][UR5+0x8] ;
        /*0030*/                   BRXU UR10 -0x40 ;
        /*0040*/                   STG.E [R8.64], R0 ;
        /*0050*/                   EXIT ;
        /*0060*/                   BRA 0x60 ;
"""
JUMP_TABLE_BANK_FIXTURE = """
.nv.constant2.fixture
0x00000000 0x3f800000 0x00000000 0x00000040
0x3f800000

.nv.constant0.fixture
0x00000000 0x00000000
"""


def check_jump_table(c):
    code = parse_sass(JUMP_TABLE_FIXTURE, constant_banks(JUMP_TABLE_BANK_FIXTURE))["fixture"]
    branch = code[3]
    c.that(branch.targets == (0x0, 0x40), f"fixture: the jump table's targets: {list(map(hex, branch.targets))}")
    c.that([[i.address for i in body] for body in loops(code)] == [[0x0, 0x10, 0x20, 0x30]],
           f"fixture: the loop closed through the table: {[[hex(i.address) for i in b] for b in loops(code)]}")
    c.that(sorted(ordinary_path(code)) == [0x0, 0x10, 0x20, 0x30, 0x40, 0x50],
           f"fixture: the table's targets are reached: {sorted(map(hex, ordinary_path(code)))}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--library", required=True)
    parser.add_argument("--machine", choices=["x86-64", "aarch64"], required=True)
    parser.add_argument("--cuda", required=True, help="the CUDA 12.8 tree (for cuobjdump)")
    parser.add_argument("--readme", required=True, help="the README, which states the PTX's version and target")
    parser.add_argument("--occupancy", help="the occupancy calculator (support/occupancy) to check occupancy with")
    args = parser.parse_args()
    cuobjdump = os.path.join(args.cuda, "bin", "cuobjdump")
    c = Checks(args.library)
    check_elf(c, args.library, args.machine)
    usage = resource_usage(os.path.join(os.path.dirname(args.library), "resource-usage.txt"))
    check_fatbinary(c, cuobjdump, args.library, usage)
    check_fatbinary_images(c, args.library, args.readme)
    check_ptx(c, cuobjdump, args.library)
    check_sass(c, cuobjdump, args.library)
    check_ordinary_path(c, cuobjdump, args.library)
    check_jump_table(c)
    check_jit(c, args.library, args.cuda)
    check_families(c, args.cuda, args.library, args.readme)
    if args.occupancy:
        check_occupancy(c, args.occupancy, usage)
    print(f"{c.passed} passed, {c.failed} failed")
    return 1 if c.failed else 0


if __name__ == "__main__":
    sys.exit(main())
