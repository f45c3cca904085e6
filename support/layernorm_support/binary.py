"""What the built liblayernorm_cuda.so is, read off the binary itself: its kernels, resource usage,
SASS, PTX and loops, and the checks of its ELF that every test of a built library makes.
"""
import collections
import os
import re
import subprocess
import tempfile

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
ELEMENT_BYTES = 2  # a bf16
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
    with open(path) as f:
        return parse_resource_usage(f.read())


def parse_resource_usage(text):
    """resource_usage's figures from the text of cuobjdump -res-usage."""
    usage = collections.defaultdict(dict)
    arch = None
    kernel = None
    for line in text.splitlines():
        if m := re.match(r"arch = (\w+)", line.strip()):
            arch = m.group(1)
        elif m := re.match(r"\s*Function (\S+):", line):
            kernel = kernel_name(m.group(1))
        elif kernel and line.strip().startswith("REG:"):
            usage[arch][kernel] = {k: int(v) for k, v in re.findall(r"(\w+(?:\[\d+\])?):(\d+)", line)}
            kernel = None
    return usage


# guard: the predicate an instruction is executed under ("P0", "!P0"), empty when it always runs.
# targets: where an indirect branch (BRX, BRXU) may go, read from its jump table; empty for any other.
Instruction = collections.namedtuple("Instruction", "address opcode operands guard targets", defaults=("", ()))


def sass(cuobjdump, library, arch=None):
    """{kernel: [Instruction]} of one architecture's cubin in a library, or of a cubin file."""
    arch_args = ["-arch", arch] if arch else []
    return parse_sass(run(cuobjdump, "-sass", *arch_args, library),
                      constant_banks(run(cuobjdump, "-elf", *arch_args, library)))


def constant_banks(elf):
    """{kernel: [word]}: each kernel's constant bank 2 from the text of cuobjdump -elf. ptxas keeps the
    jump tables of a kernel's indirect branches there, with constants of its own."""
    banks = {}
    current = None
    for line in elf.splitlines():
        if m := re.match(r"\.nv\.constant2\.(\S+)$", line.strip()):
            current = banks.setdefault(kernel_name(m.group(1)), [])
        elif current is not None and re.fullmatch(r"(0x[0-9a-f]{8}\s*)+", line.strip()):
            current.extend(int(w, 16) for w in line.split())
        else:
            current = None
    return banks


def parse_sass(text, banks=None):
    """sass's {kernel: [Instruction]} from the text of cuobjdump -sass and the kernels' constant banks
    (constant_banks), from which each indirect branch takes its targets."""
    kernels = {}
    current = None
    for line in text.splitlines():
        if m := re.match(r"\s*Function : (\S+)", line):
            current = kernels.setdefault(kernel_name(m.group(1)), [])
        elif current is not None and (m := re.match(r"\s*/\*([0-9a-f]{4,})\*/\s+(.*?);", line)):
            guard, text = re.match(r"(?:@(!?U?P\w+)\s+)?(.*)", m.group(2).strip()).groups()
            opcode, _, operands = text.partition(" ")
            current.append(Instruction(int(m.group(1), 16), opcode, operands.strip(), guard or ""))
    for name, code in kernels.items():
        bank = (banks or {}).get(name, [])
        for i, ins in enumerate(code):
            if ins.opcode.startswith("BRX"):
                code[i] = ins._replace(targets=jump_table(code, i, bank))
    return kernels


def jump_table(code, i, bank):
    """The targets of the indirect branch code[i], BRX R, offset: R is loaded from the kernel's constant
    bank 2 at the table's start (LDC or ULDC R, c[0x2][...]), the table runs on while its words are
    offsets of the kernel's instructions, and a target is such a word plus the offset plus the address
    after the branch."""
    register, offset = code[i].operands.split()[:2]
    load = next((ins for ins in reversed(code[:i]) if ins.opcode.startswith(("LDC", "ULDC"))
                 and ins.operands.split(",")[0].strip() == register), None)
    start = re.search(r"c\[0x2\]\[(?:U?R\w+)?\+?(0x[0-9a-f]+)?\]", load.operands) if load else None
    if not start:
        return ()
    base = code[i].address + 16 + int(offset, 16)
    addresses = {ins.address for ins in code}
    targets = []
    for word in bank[int(start.group(1) or "0", 16) // 4:]:
        if word + base not in addresses:
            break
        targets.append(word + base)
    return tuple(dict.fromkeys(targets))


def branch_target(ins):
    """The address a branch or a call goes to, or None for any other instruction."""
    m = re.search(r"0x([0-9a-f]+)\s*$", ins.operands) if ins.opcode.startswith(("BRA", "CALL")) else None
    return int(m.group(1), 16) if m else None


def predicate_value(name, known):
    """True, False or None (not known) for a predicate operand such as PT, P3 or !P0."""
    negated, name = name.startswith("!"), name.lstrip("!")
    value = True if name == "PT" else known.get(name)
    return None if value is None else value != negated


def both(a, b):
    """a and b, where None is not known."""
    return False if a is False or b is False else None if a is None or b is None else True


def either(a, b):
    """a or b, where None is not known."""
    return True if a is True or b is True else None if a is None or b is None else False


def ordinary_path(code):
    """The addresses of the instructions that run when no value a kernel tests for NaN is NaN. A
    FSETP.NAN test is then false and a FSETP.NUM test true, so the branches that those tests decide
    (with AND and OR of other predicates) go one way only, and the code that handles a NaN is never
    reached. What a predicate holds is followed within straight-line code only: it is forgotten
    wherever another path joins."""
    index = {ins.address: i for i, ins in enumerate(code)}
    targets = {t for t in map(branch_target, code) if t is not None} | {t for ins in code for t in ins.targets}
    successors = []
    known = {}
    for i, ins in enumerate(code):
        if ins.address in targets:
            known = {}
        guard = predicate_value(ins.guard, known) if ins.guard else True
        next_ = [i + 1] if i + 1 < len(code) else []
        target = branch_target(ins)
        if target is not None and ins.opcode.startswith("CALL"):
            successors.append([index[target]] + next_)  # the callee, then where it returns
        elif target is not None:
            condition = re.match(r"(!?U?P\w+),", ins.operands)  # BRA P3, target: taken if P3 too
            taken = both(guard, predicate_value(condition.group(1), known)) if condition else guard
            successors.append(([index[target]] if taken is not False else []) + (next_ if taken is not True else []))
        elif ins.targets:
            successors.append([index[t] for t in ins.targets] + (next_ if guard is not True else []))
        elif ins.opcode.startswith(("EXIT", "RET")):
            successors.append(next_ if guard is not True else [])
        else:
            successors.append(next_)
        operands = [o.strip() for o in ins.operands.split(",")]
        test = re.match(r"FSETP\.(NAN|NUM)\.(AND|OR|XOR)", ins.opcode)
        if test and len(operands) == 5:
            compared, combined = test.group(1) == "NUM", predicate_value(operands[4], known)
            if test.group(2) == "AND":
                value = both(compared, combined)
            elif test.group(2) == "OR":
                value = either(compared, combined)
            else:
                value = None if combined is None else compared != combined
            written = {operands[0]: value if guard is True else None, operands[1]: None}
        else:
            written = {o: None for o in operands if re.fullmatch(r"U?P[0-6]", o)}
        known.update(written)
        known.pop("PT", None)
    reached, stack = set(), [0] if code else []
    while stack:
        i = stack.pop()
        if i not in reached:
            reached.add(i)
            stack.extend(successors[i])
    return {code[i].address for i in reached}


def loops(code):
    """The innermost loops of a kernel: lists of the instructions between a backward branch's target
    and the branch, an indirect branch's backward targets included (ptxas may close a loop through a
    jump table). The trailing self-branch that pads every kernel is not a loop."""
    found = []
    for ins in code:
        targets = [branch_target(ins)] if ins.opcode.startswith("BRA") else list(ins.targets)
        for target in targets:
            if target is not None and target < ins.address:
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



def pass_instructions(kernel, code):
    """(statistics, output): SASS instructions per element of a kernel's two passes, on data without
    NaN (the code that only a NaN reaches is not counted: see ordinary_path). A loop kernel's
    are its widest loop of each kind. A fixed-width kernel's are its code before the first shuffle
    and after the last, over a lane's share of the row; a loop there (a JIT target's output pass may
    keep one) counts once per trip, a lane's share of the groups."""
    ordinary = ordinary_path(code)
    code = [ins for ins in code if ins.address in ordinary]
    if kernel not in ROWS4_KERNELS:
        widest = {}
        for p in (loop_profile(body) for body in loops(code)):
            if p["groups"] and p["groups"] > widest.get(p["kind"], {"groups": 0})["groups"]:
                widest[p["kind"]] = p
        return widest["statistics"]["per_element"], widest["output"]["per_element"]
    width = rows4_layout(kernel)[0]
    lane_elements = width / WARP_SIZE
    trips = width / GROUP_ELEMENTS / WARP_SIZE
    first_ret = next((i for i, ins in enumerate(code) if ins.opcode.startswith("RET")), len(code))
    end = max(i for i, ins in enumerate(code[:first_ret]) if ins.opcode == "EXIT")
    shuffles = [i for i, ins in enumerate(code) if ins.opcode.startswith("SHFL")]
    looped = {ins.address for body in loops(code) for ins in body}

    def executed(part):
        return sum(trips if ins.address in looped else 1 for ins in part)

    return executed(code[:shuffles[0]]) / lane_elements, executed(code[shuffles[-1]:end]) / lane_elements


# The global accesses a kernel may make: 128-bit read-only loads, plain or streaming (.EF, evict
# first), and 128-bit stores.
ACCESSES_128_BIT = {"LDG.E.128.CONSTANT", "LDG.E.EF.128.CONSTANT", "STG.E.128"}


def only_128_bit(code):
    """Whether global memory is touched only by 128-bit read-only loads and 128-bit stores: no other
    width, no local memory, no atomics."""
    # Turing's SASS names the system scope of a plain access (.SYS) that later architectures leave implied.
    return {i.opcode.removesuffix(".SYS") for i in global_accesses(code)} <= ACCESSES_128_BIT


# ---- the image each GPU loads ------------------------------------------------------------------

def capability(arch):
    """(major, minor) of sm_NN, sm_NNa or compute_NN."""
    m = re.fullmatch(r"(?:sm|compute)_(\d+)(\d)a?", arch)
    return int(m.group(1)), int(m.group(2))


def fatbinary_images(cuobjdump, library):
    """(SASS architectures, PTX architectures) of a library's fat binary, as cuobjdump lists them:
    (["sm_52", "sm_87", "sm_90a"], ["compute_52"])."""
    elfs = re.findall(r"\.(sm_\w+)\.cubin", run(cuobjdump, "--list-elf", library))
    ptxs = re.findall(r"\.sm_(\w+)\.ptx", run(cuobjdump, "--list-ptx", library))
    return elfs, [f"compute_{p}" for p in ptxs]


def loaded_image(arch, sass_arches, ptx_arches):
    """The image that the driver of a GPU of this architecture loads, by CUDA's compatibility rule:
    SASS for X.y runs on X.z for every z >= y, arch-specific SASS (sm_90a) on X.y alone, and the best
    of them wins; failing that, the newest PTX at most the GPU's compute capability, compiled by the
    driver. None where nothing runs."""
    major, minor = capability(arch)
    runs = [a for a in sass_arches if capability(a)[0] == major
            and (capability(a)[1] == minor if a.endswith("a") else capability(a)[1] <= minor)]
    if runs:
        return f"{max(runs, key=capability)} SASS"
    ptx = [a for a in ptx_arches if capability(a) <= (major, minor)]
    return f"{max(ptx, key=capability)} PTX" if ptx else None


def ptxas_of(cuda):
    """{"12.8": ptxas, "13.0": ptxas}: the toolchain's, and 13.0's that scripts/setup puts beside it."""
    return {"12.8": os.path.join(cuda, "bin", "ptxas"),
            "13.0": os.path.join(os.path.dirname(cuda), "cuda-13.0", "bin", "ptxas")}


def ptxas_arches(ptxas):
    """The GPU architectures (sm_NN) that a ptxas compiles for."""
    return re.findall(r"'(sm_\d+)'", run(ptxas, "--help"))


def known_arches(cuda):
    """{sm_NN: ptxas version} for every GPU architecture that the toolchain's ptxas knows, oldest first,
    with the ptxas that stands in for its driver's compiler: 12.8's where it knows the architecture,
    13.0's for those only 13.0 knows."""
    found = {}
    for version, ptxas in ptxas_of(cuda).items():
        for arch in ptxas_arches(ptxas):
            found.setdefault(arch, version)
    return dict(sorted(found.items(), key=lambda item: capability(item[0])))


def families(cuda, library):
    """[(sm_NN, image or None)]: loaded_image for every architecture the toolchain knows."""
    sass_arches, ptx_arches = fatbinary_images(os.path.join(cuda, "bin", "cuobjdump"), library)
    return [(arch, loaded_image(arch, sass_arches, ptx_arches)) for arch in known_arches(cuda)]


def jit_arches(cuda, library):
    """{sm_NN: ptxas version} of the GPUs whose driver compiles the library's PTX when it loads it."""
    versions = known_arches(cuda)
    return {arch: versions[arch] for arch, image in families(cuda, library) if image and image.endswith(" PTX")}


# ---- what the GPUs without SASS in the library run ----------------------------------------------

# The block kernels' resident warps depend on the row they keep in shared memory: each is counted
# at the widest row of its band.
OCCUPANCY_COLS = {"layernorm_bias_bf16_vec8_kernel<128>": 1536, "layernorm_bias_bf16_vec8_kernel<256>": 3072,
                  "layernorm_bias_bf16_vec8_kernel<512>": 24496}
AUDIT_COLUMNS = ["kernel", "arch", "image", "ptxas", "registers", "spill_bytes", "stats_per_element",
                 "output_per_element", "resident_warps", "limiter", "only_128_bit"]


def compute_52_ptx(cuobjdump, library):
    """The text of the library's compute_52 PTX, as cuobjdump -ptx lists it."""
    listing = run(cuobjdump, "-ptx", library)
    start = listing.index(".version")
    end = listing.find("\nFatbin ", start)
    return listing[start:end if end >= 0 else len(listing)]


def ptxas_info(text):
    """{kernel: {"registers", "spill_bytes", "static_shared"}} from the output of ptxas -v."""
    info = {}
    kernel = None
    for line in text.splitlines():
        if m := re.search(r"Compiling entry function '(\S+)'", line):
            kernel = kernel_name(m.group(1))
            info[kernel] = {"registers": 0, "spill_bytes": 0, "static_shared": 0}
        elif kernel and (m := re.search(r"(\d+) bytes spill stores, (\d+) bytes spill loads", line)):
            info[kernel]["spill_bytes"] = int(m.group(1)) + int(m.group(2))
        elif kernel and (m := re.search(r"Used (\d+) registers", line)):
            info[kernel]["registers"] = int(m.group(1))
            if shared := re.search(r"(\d+) bytes smem", line):
                info[kernel]["static_shared"] = int(shared.group(1))
    return info


def occupancy(program, queries):
    """[(blocks, warps, occupancy, limiter)] per SM from support/occupancy for (sm, threads,
    registers, static shared, dynamic shared) queries."""
    text = "".join(" ".join(str(v) for v in q) + "\n" for q in queries)
    out = subprocess.run([program], input=text, capture_output=True, text=True, check=True).stdout.split("\n")
    return [(int(a), int(b), float(c), d) for a, b, c, d in (line.split() for line in out[:len(queries)])]


def resident_warps(program, queries):
    """[(resident warps per SM, limiter)] for occupancy's queries."""
    return [(warps, limiter) for _, warps, _, limiter in occupancy(program, queries)]


def threads_of(kernel):
    if kernel in BLOCK_KERNELS:
        return int(re.search(r"<(\d+)>", kernel).group(1))
    return WARP_SIZE if kernel == WARP_KERNEL else 4 * WARP_SIZE


def dynamic_shared(kernel, cols):
    """The dynamic shared memory of a launch: the block-per-row kernels cache the row."""
    return 2 * cols if kernel in BLOCK_KERNELS else 0


def jit_images(library, cuda, arches=None):
    """[(arch, ptxas version, {kernel: [Instruction]} or None, {kernel: (registers, spill bytes, static
    shared)})]: the library's compute_52 PTX compiled offline for each architecture that compiles it
    (jit_arches). The code is None where the toolchain's nvdisasm, of the 13.x tools, no longer reads
    the architecture's SASS: those that 13.0's ptxas no longer knows. ptxas 12.8 still gives their
    registers and spills."""
    cuobjdump = os.path.join(cuda, "bin", "cuobjdump")
    ptxas = ptxas_of(cuda)
    readable = set(ptxas_arches(ptxas["13.0"]))
    images = []
    with tempfile.TemporaryDirectory() as work:
        source = os.path.join(work, "compute_52.ptx")
        with open(source, "w") as f:
            f.write(compute_52_ptx(cuobjdump, library))
        for arch, version in (arches or jit_arches(cuda, library)).items():
            cubin = os.path.join(work, f"{arch}.cubin")
            log = subprocess.run([ptxas[version], "-v", "-arch", arch, "-o", cubin, source], check=True,
                                 capture_output=True, text=True).stderr
            info = {k: (i["registers"], i["spill_bytes"], i["static_shared"]) for k, i in ptxas_info(log).items()}
            images.append((arch, version, sass(cuobjdump, cubin) if arch in readable else None, info))
    return images


def audit_rows(library, cuda, occupancy, arches=None):
    """AUDIT_COLUMNS rows of what each kernel runs: on every JIT architecture the library's compute_52
    PTX compiled offline, and beside them the shipped SASS of sm_87 and sm_90a."""
    cuobjdump = os.path.join(cuda, "bin", "cuobjdump")
    usage = parse_resource_usage(run(cuobjdump, "-res-usage", library))
    images = []  # (arch, image, ptxas version, code, {kernel: (registers, spill bytes, static shared)})
    for arch in SASS_ARCHES:
        images.append((arch, "SASS", "12.8", sass(cuobjdump, library, arch),
                       {k: (u["REG"], u["STACK"] + u["LOCAL"], u["SHARED"] - RESERVED_SHARED[arch])
                        for k, u in usage[arch].items()}))
    images += [(arch, "compute_52 PTX", version, code, info)
               for arch, version, code, info in jit_images(library, cuda, arches)]
    rows, queries = [], []
    for arch, image, version, code, info in images:
        for k in KERNELS:
            registers, spills, static = info[k]
            stats, output = pass_instructions(k, code[k]) if code else (None, None)
            rows.append({"kernel": k, "arch": arch, "image": image, "ptxas": version, "registers": registers,
                         "spill_bytes": spills, "stats_per_element": stats and round(stats, 2),
                         "output_per_element": output and round(output, 2),
                         "only_128_bit": only_128_bit(code[k]) if code else None})
            queries.append((int(re.sub(r"\D", "", arch)), threads_of(k), registers, static,
                            dynamic_shared(k, OCCUPANCY_COLS.get(k, 0))))
    for row, (warps, limiter) in zip(rows, resident_warps(occupancy, queries)):
        row["resident_warps"], row["limiter"] = warps, limiter
    return [{c: row[c] for c in AUDIT_COLUMNS} for row in rows]


def jit_audit(build):
    """audit_rows for the library of a build directory, with the toolchain it was configured with."""
    with open(os.path.join(build, "CMakeCache.txt")) as f:
        cuda = next(l.split("=", 1)[1].strip() for l in f if l.startswith("LAYERNORM_CUDA_ROOT:"))
    return audit_rows(os.path.join(build, "liblayernorm_cuda.so"), cuda, os.path.join(build, "support", "occupancy"))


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
