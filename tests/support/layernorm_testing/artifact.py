"""What the built liblayernorm_cuda.so is, read off the binary itself: its kernels, resource usage,
SASS, PTX and loops, and the checks of its ELF that every test of a built library makes.
"""
import collections
import os
import re
import subprocess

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



# ---- checks ------------------------------------------------------------------------------------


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
