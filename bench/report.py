#!/usr/bin/env python3
"""Writes docs/performance.md and docs/ratios.png from the build and the CSVs in bench/, and
docs/accuracy.md from the accuracy CSVs (bench/accuracy.py's document).

    PYTHONPATH=support /usr/bin/python3 bench/report.py [--build build] [--out DIR | --check]

Reads the SASS, resource usage and fat binary of the built library, asks the build's occupancy
calculator, and renders the rows that the benchmarks appended to the CSVs in bench/: the
simulator's runs (bench/sim-runs.csv, sim/timing.py; bench/sim-traffic.csv, single runs of sim/timing.py
--latencies 5000 --csv bench/sim-traffic.csv that count the L2 traffic where the timing runs of a build
did not yet, for the floor that bytes set), the stand-in's host cost and throughput
(bench/host-cost.csv and bench/standin-throughput.csv, bench/standin_figures.py) and the Python
call cost (bench/python-call-cost.csv, bench/python_call_cost.py). Nothing is measured while the
document is written, so the same build and the same CSVs give the same bytes: --check, which
ctest's report.regenerates runs, writes them into a temporary folder and compares with docs/. A
row is shown only for the build it measured: a simulator run by the hashes of its kernel's PTX and
of its configuration, host figures by the hash of the library's host code. Every figure in the document is computed here; the text around the
figures holds none. What is missing is marked as missing. matplotlib is Debian's
python3-matplotlib (scripts/setup).
"""
import argparse
import difflib
import filecmp
import json
import os
import re
import statistics
import subprocess
import sys
import tempfile

from layernorm_support import binary
from layernorm_support.runs import library_hash, ratio_spread, read_runs, spread

import accuracy  # bench/, beside this script


ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BENCH = os.path.join(ROOT, "bench")
DOCS = os.path.join(ROOT, "docs")
CUDA = os.path.join(ROOT, ".toolchain", "cuda-12.8")
DOCUMENTS = ["performance.md", "ratios.png", "accuracy.md"]  # what the report writes

# The speed targets: (rows, cols, reload_x) and the largest ratio of the kernel's own time to the
# copy's on the simulator.
TARGETS = [((4096, 1152, 0), 1.2), ((4096, 1152, 1), 1.2), ((4096, 2048, 0), 1.2), ((4096, 2048, 1), 1.2),
           ((4096, 4096, 0), 1.2), ((4096, 8192, 0), 1.2), ((16, 4096, 0), 2.5)]
# GPUs whose SASS the library holds: (name, arch, the occupancy calculator's sm).
SASS_GPUS = [("Jetson Orin", "sm_87", 87), ("Grace Hopper", "sm_90a", 90)]
# Simulator configurations (sim/run --config), as the tables name them, and what the opening table
# says each is built from.
SIM_CONFIGS = [("orin", "Orin"), ("hopper", "Grace Hopper"), ("rtx3070", "RTX 3070")]
SIM_CONFIG_SOURCES = {"orin": "the tested RTX 3070's SM with Orin's published figures",
                      "hopper": "the tested RTX 3070's SM with GH200's published figures, on a fraction of its "
                                "SMs with DRAM and L2 scaled to them",
                      "rtx3070": "GPGPU-Sim's tested RTX 3070"}
# The PTX that sim/run can serve, and the image whose source each is.
SIM_PTX = {"sm_87": "the source of the shipped sm_87 SASS", "sm_90a": "the source of the shipped sm_90a SASS",
           "compute_52": "the PTX that ships"}
# The opening table's GPU families: (name, its architectures or None for every one that compiles the
# PTX, and the simulator's configuration and PTX that stand for it, or None where none does).
FAMILIES = [("Jetson Orin", ["sm_87"], ("orin", "sm_87")),
            ("Grace Hopper and H100", ["sm_90"], ("hopper", "sm_90a")),
            ("RTX 40xx, L4 and L40 (Ada)", ["sm_88", "sm_89"], None),
            ("A100 and the other GPUs that compile the PTX", None, ("orin", "compute_52")),
            ("Maxwell (GTX 900, Jetson Nano)", ["sm_52", "sm_53"], None)]
# The check that hopper's ratios to the copy do not owe their value to the fraction of GH200's SMs
# simulated: rows4_kernel<1152> and the copy on both configurations, the second with twice the SMs,
# DRAM bandwidth and L2. At the same shape: 4096 rows leave the kernel's last wave partial at both
# fractions, 4608 and 2304 fill whole waves at both. At the same rows per SM (the shape on the first,
# the shape with twice the rows on the second): whole waves, and the first table's partial ones.
# The check measures the configurations, not the kernel: it keeps the runs of one form of it,
# FRACTION_KERNEL (PTX, mangled name, hash of its PTX entry), whatever the build.
FRACTION_CONFIGS = ("hopper", "hopper_32sm")
FRACTION_KERNEL = ("sm_90a", "_ZN7tovrane12_GLOBAL__N_137layernorm_bias_bf16_vec8_rows4_kernelILi1152EEEvP13__nv_bfloat16PKS2_S5_S5_if",
                   "2fc5df8c1dd483b2")
FRACTION_SHAPES = [(4096, 1152, 0), (4608, 1152, 0), (2304, 1152, 0)]
FRACTION_ROWS_PER_SM = [(2304, 1152, 0), (4096, 1152, 0)]
STANDIN_TARGET = 10e6  # elements per second per host core that the stand-in's kernels should reach
# µs a package call may add to the C call, and a PyTorch operator to a custom operator that does nothing
PYTHON_TARGETS = {"cuda-array-interface": 0.5, "dlpack": 4.0, "torch": 3.0}
DIRECT_PATH = "tovrane_layernorm_bias_cuda via ctypes"  # the yardstick of bench/python_call_cost.py
# The GPUs that compile the compute_52 PTX: its output pass after ptxas may take at most this many
# instructions per element more than the same kernel's sm_87 SASS, and on the Orin-scaled simulator
# its ratio to the copy may be at most this multiple of the sm_87 PTX's, at these shapes.
JIT_OUTPUT_MARGIN = 3.5
JIT_RATIO_TARGET = 1.05
JIT_SHAPES = [(4096, 1152, 0), (4096, 1152, 1), (4096, 2048, 0), (4096, 2048, 1), (16, 4096, 0)]
# Decode-size calls, at most 32 rows, all on the warp-per-row kernel: (rows, cols). Each may take at
# most DECODE_FLOOR_TARGET times the floor of one warp per row on the Orin-scaled simulator, and the
# shapes of DECODE_COPY_TARGETS at most that ratio to the copy. DECODE_BEFORE labels the runs of the
# kernel before it was written for them; DECODE_SPLITS are the warps per row of the estimate for a
# row split over a block.
DECODE_SHAPES = [(1, 1152), (1, 2048), (1, 4096), (1, 8192), (8, 4096), (16, 4096), (32, 1152), (32, 2048),
                 (8, 16384)]
DECODE_FLOOR_TARGET = 1.5
DECODE_COPY_TARGETS = {(16, 4096): 2.5, (32, 1152): 2.5}
DECODE_BEFORE = "warp before"
DECODE_SPLITS = (4, 8)


# ---- data from the build ---------------------------------------------------------------------------

class Kernel:
    """What the SASS of one kernel at one architecture says."""

    def __init__(self, name, code, usage, arch):
        self.name = name
        self.registers = usage["REG"]
        self.stack = usage["STACK"]
        self.local = usage["LOCAL"]
        self.static_shared = usage["SHARED"] - binary.RESERVED_SHARED[arch]
        self.counts = {op: binary.count(code, op) for op in ("LDG", "STG", "LDS", "STS", "SHFL", "BAR")}
        self.atomics = sum(binary.count(code, op) for op in ("ATOM", "ATOMS", "RED"))
        self.in_flight = binary.loads_in_flight(code)
        # SASS instructions per element of the statistics pass and of the output pass.
        self.per_element = sum(binary.pass_instructions(name, code))


def sass_kernels(build):
    """{arch: {kernel name: Kernel}} for the SASS in the library."""
    library = os.path.join(build, "liblayernorm_cuda.so")
    cuobjdump = os.path.join(ROOT, ".toolchain", "cuda-12.8", "bin", "cuobjdump")
    usage = binary.resource_usage(os.path.join(build, "resource-usage.txt"))
    out = {}
    for _, arch, _ in SASS_GPUS:
        code = binary.sass(cuobjdump, library, arch)
        out[arch] = {k: Kernel(k, code[k], usage[arch][k], arch) for k in binary.KERNELS}
    return out


def occupancy(build, queries):
    """[(blocks, warps, occupancy, limiter)] per SM for each (sm, threads, registers, static, dynamic)."""
    return binary.occupancy(os.path.join(build, "support", "occupancy"), queries)


def widest_block_row(kernels):
    """The widest row the 512-thread block kernel takes: 48 KiB less its static shared memory."""
    static = max(k["layernorm_bias_bf16_vec8_kernel<512>"].static_shared for k in kernels.values())
    return (48 * 1024 - static) // 2 // binary.GROUP_ELEMENTS * binary.GROUP_ELEMENTS


def jit_figures(build, jit, kernel_of):
    """{(kernel, cols): (registers, resident warps per SM, instructions per element)} of the target
    shapes over the architectures that compile the compute_52 PTX, each the range over them. Resident
    warps are the occupancy calculator's at the shape's width."""
    cases = [(a, c) for (r, c, x), _ in TARGETS for a in jit if a["kernel"] == kernel_of[(r, c, x)]]
    answers = occupancy(build, [(int(re.sub(r"\D", "", a["arch"])), binary.threads_of(a["kernel"]), int(a["registers"]),
                                 binary.STATIC_SHARED.get(a["kernel"], 0), binary.dynamic_shared(a["kernel"], c))
                                for a, c in cases])
    grouped = {}
    for (a, c), (_, warps, _, _) in zip(cases, answers):
        per_element = (float(a["stats_per_element"]) + float(a["output_per_element"])
                       if a["stats_per_element"] is not None else None)
        grouped.setdefault((a["kernel"], c), []).append((int(a["registers"]), warps, per_element))
    return {key: (span([v[0] for v in vs]), span([v[1] for v in vs]), span([v[2] for v in vs if v[2] is not None], 1))
            for key, vs in grouped.items()}


def build_hashes(build, variant_args=()):
    """{(PTX, mangled kernel name): hash} of each kernel of the PTX that sim/run serves (a PTX the build
    does not keep is left out), and {config: hash} of each configuration of sim/run, as sim/run
    --ptx-hash computes them, with sim/run's options variant_args. The driver's copies are keyed by
    each PTX alike."""
    kernels, configs = {}, {}
    for ptx in SIM_PTX:
        out = subprocess.run([sys.executable, os.path.join(ROOT, "sim", "run"), "--build", build, "--ptx", ptx,
                              *variant_args, "--ptx-hash"], capture_output=True, text=True)
        if out.returncode == 0:
            found = json.loads(out.stdout)
            kernels.update({(ptx, name): h for name, h in found["kernels"].items()})
            configs = found["configs"]
    return kernels, configs


# ---- data from the CSVs ----------------------------------------------------------------------------

def read_csv(name):
    return read_runs(os.path.join(BENCH, name))


# Labels of runs at an occupancy other than the simulator's own (sim/timing.py --registers-of,
# --blocks-per-sm): they belong beside the runs they are compared with, not in the tables of the build.
OCCUPANCY_VARIANT = re.compile(r"\((occupancy of|at most)")


# What names one simulator run, beside the PTX of a layer-norm kernel's run.
RUN_KEY = ("config", "what", "kernel", "rows", "cols", "reload_x", "perturbation", "perturbation_value",
           "kernel_sha256", "config_sha256", "label")


def latest_of_each_run(rows):
    """The rows less those that an identical run of the same kernel, configuration, shape and perturbation
    repeats (the simulator gives it the same cycles): the latest of each, in file order. A copy is the
    driver's whichever PTX of the library its run served beside."""
    latest = {}
    for r in rows:
        latest[tuple(r[k] for k in RUN_KEY) + ((r["ptx"],) if r["what"] == "layernorm" else ())] = r
    keep = {id(r) for r in latest.values()}
    return [r for r in rows if id(r) in keep]


def sim_runs(kernel_hashes, config_hashes, name="sim-runs.csv", configs=tuple(c for c, _ in SIM_CONFIGS)):
    """The simulator's runs of this build's kernels on the configurations named, as they are: each
    kernel's keyed by (config, ptx, rows, cols, reload_x), each copy's by (config, rows, cols). Also the
    runs labelled "before", of whatever build, for the comparisons that name them."""
    kernels, copies, before = {}, {}, {}
    for r in latest_of_each_run(read_csv(name)):
        shape = (int(r["rows"]), int(r["cols"]), int(r["reload_x"]))
        if r["what"] == "layernorm" and r["label"] == "before":
            before.setdefault((r["config"], r["ptx"], *shape), []).append(r)
            continue
        measured = (r["config"] in configs and "+" not in r["commit"] and r["kernel_sha256"]
                    and r["kernel_sha256"] == kernel_hashes.get((r["ptx"], r["kernel"]))
                    and r["config_sha256"] == config_hashes.get(r["config"]))
        if not measured:
            continue
        if r["what"] == "layernorm" and not OCCUPANCY_VARIANT.search(r["label"]):
            kernels.setdefault((r["config"], r["ptx"], *shape), []).append(r)
        elif r["what"] == "copy":
            copies.setdefault((r["config"], *shape[:2]), []).append(r)
    return kernels, copies, before


def sim_timelines(kernel_hashes, config_hashes):
    """The timelines of bench/sim-timeline.csv (sim/timing.py --timeline) of this build's kernels on the
    configurations as they are: {(config, ptx, rows, cols, reload_x): {(perturbation, value): {phase: row}}}."""
    found = {}
    for r in read_csv("sim-timeline.csv"):
        if ("+" in r["commit"] or r["kernel_sha256"] != kernel_hashes.get((r["ptx"], r["kernel"]))
                or r["config_sha256"] != config_hashes.get(r["config"])):
            continue
        shape = (r["config"], r["ptx"], int(r["rows"]), int(r["cols"]), int(r["reload_x"]))
        # A run's phases are consecutive rows; a repeated run replaces the one before.
        found.setdefault(shape, {}).setdefault((r["perturbation"], r["perturbation_value"]), {})[r["phase"]] = r
    return found


def timeline_table(timelines):
    """For each (ptx, runs) of a shape's timelines, the median run (by own cycles) phase by phase: its
    cycles, what they did in percent of the phase's, and the opcodes that waited for an operand longest."""
    lines = []
    for ptx, runs in timelines:
        median = median_run([phases["statistics"] for phases in runs.values()])
        for phase in runs[(median["perturbation"], median["perturbation_value"])].values():
            n = int(phase["cycles"])
            share = {k: 100 * int(phase[k]) / n for k in ("issued", "scoreboard", "ready")}
            waits = [w.rsplit(":", 1) for w in phase["scoreboard_by_opcode"].split()][:4]
            lines.append([ptx, phase["phase"], phase["first"], str(n), f"{share['issued']:.0f}",
                          f"{share['scoreboard']:.0f}", f"{share['ready']:.0f}",
                          f"{100 - sum(share.values()):.0f}",
                          ", ".join(f"`{op}` {c}" for op, c in waits) or "–"])
    return table(["PTX", "phase", "from cycle", "cycles", "% issuing", "% waiting for an operand",
                  "% ready, not issued", "% other (fetch, branch, the wait to exit)",
                  "waits for an operand, cycles, the longest four"], lines)


def of_library(rows, library):
    """The rows that measured this library's host code."""
    return [r for r in rows if r["library_sha256"] == library]


def cycles(runs, column="own_cycles"):
    return [int(r[column]) for r in runs]


def ratio(kernel_runs, copy_runs, column="own_cycles"):
    """(median, least, greatest) ratio of the kernel's cycles to the copy's, or None."""
    if not kernel_runs or not copy_runs:
        return None
    return ratio_spread(cycles(kernel_runs, column), cycles(copy_runs, column))


def dram_share(runs):
    """The median run's DRAM traffic over its own time, as a share of the configuration's peak."""
    r = median_run(runs)
    seconds = int(r["own_cycles"]) / (float(r["core_mhz"]) * 1e6)
    return (int(r["dram_read_bytes"]) + int(r["dram_write_bytes"])) / seconds / (float(r["dram_peak_gbs"]) * 1e9)


SCHEDULER_STATES = ["issued", "scoreboard", "pipeline_full", "idle"]


def scheduler_shares(runs):
    """Percentages of the median run's scheduler cycles in each of SCHEDULER_STATES, or None."""
    r = median_run(runs)
    if not r.get("sched_issued"):
        return None
    total = sum(int(r[f"sched_{s}"]) for s in SCHEDULER_STATES)
    return [100 * int(r[f"sched_{s}"]) / total for s in SCHEDULER_STATES]


# ---- formatting ------------------------------------------------------------------------------------

def table(header, rows):
    lines = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    lines += ["| " + " | ".join(str(c) for c in row) + " |" for row in rows]
    return "\n".join(lines) + "\n"


def spread_cell(s, digits=3):
    if s is None:
        return "–"
    median, low, high = s
    return f"{median:.{digits}f} ({low:.{digits}f}–{high:.{digits}f})"


def verdict(s, target):
    """Whether a ratio's runs meet a target: all of them, none, or some."""
    if s is None:
        return "not simulated"
    if s[2] <= target:
        return "yes"
    return "no" if s[1] > target else "within the spread"


def shape_cell(rows, cols, reload_x):
    return f"{rows} × {cols}, {reload_x}"


def routes(build, shapes):
    """{(rows, cols, reload_x): kernel} as the reference model routes them (`benchmark --list`)."""
    rows, cols = (",".join(sorted({str(s[i]) for s in shapes})) for i in (0, 1))
    out = subprocess.run([os.path.join(build, "tests", "run", "benchmark_standin"), "--list", "--rows", rows,
                          "--cols", cols], capture_output=True, text=True, check=True).stdout
    found = {}
    for line in out.splitlines():
        r, c, x, kernel = line.split()
        found[(int(r), int(c), int(x))] = kernel
    return found


# ---- sections --------------------------------------------------------------------------------------

def capability_text(arches):
    """Compute capabilities as a reader knows them: "8.8, 8.9"."""
    return ", ".join("{}.{}".format(*binary.capability(a)) for a in arches)


def family_rows(families):
    """[(name, architectures, image, simulated as or None)] of FAMILIES, each family's image that of
    CUDA's rule (binary.loaded_image) for its architectures, which must agree."""
    image_of = dict(families)
    rows = []
    for name, arches, simulated in FAMILIES:
        if arches is None:
            arches = [a for a, image in families if image and image.endswith(" PTX")]
        images = {image_of[a] for a in arches}
        if len(images) != 1:
            raise SystemExit(f"bench/report.py: the architectures of {name} load different images: {images}")
        rows.append((name, arches, images.pop(), simulated))
    return rows


def simulated_label(simulated):
    if simulated is None:
        return "not simulated: no configuration of theirs"
    config, ptx = simulated
    registers = " at sm_52's registers" if ptx == "compute_52" else ""
    return (f"simulated (GPGPU-Sim, `{config}`: {SIM_CONFIG_SOURCES[config]}): PTX of {ptx}, "
            f"{SIM_PTX[ptx]}{registers}")


def hopper_sms(sim_run):
    """The SMs that sim/run's `hopper` simulates of GH200's."""
    return int(sim_run.option("\n".join(sim_run.CONFIGS["hopper"]), "-gpgpu_n_clusters"))


def fraction_rows(sim_run):
    """rows_of(config, rows): the rows at which a configuration's runs stand for a call of `rows` rows on
    its GPU. `hopper` simulates a fraction of GH200's SMs with that fraction's share of DRAM and L2, so a
    call's rows are scaled by the fraction: each SM then has the rows that an SM of GH200 would have (*The
    fraction of GH200's SMs*). A call with no more rows than the fraction has SMs keeps them, one row an SM
    as on GH200."""
    sms = hopper_sms(sim_run)

    def rows_of(config, rows):
        return max(min(rows, sms), round(rows * sms / sim_run.GH200_SMS)) if config == "hopper" else rows
    return rows_of


def first_screen(families, runs, copies, rows_of):
    """The opening table: per GPU family, the image its driver loads and, per target shape, the
    simulated own time over the copy's, median and range."""
    rows = []
    for name, arches, image, simulated in family_rows(families):
        cells = []
        for (r, c, x), target in TARGETS:
            rs = rows_of(simulated[0], r) if simulated else r
            s = ratio(runs.get((*simulated, rs, c, x)), copies.get((simulated[0], rs, c))) if simulated else None
            cells.append(spread_cell(s) + ("" if s is None or s[2] <= target else " ✗"))
        rows.append([name, capability_text(arches), image, simulated_label(simulated), *cells])
    header = ["GPU family", "compute capability", "runs", "figures"]
    header += [f"{r} × {c}{', reload_x' if x else ''} (≤ {target})" for (r, c, x), target in TARGETS]
    return table(header, rows)


def machine_code_table(kernels, kernel_of, occ_of, jit_of):
    """Per target shape, the kernel and what its machine code is on each image: registers, resident
    warps per SM at the shape's width and instructions per element."""
    rows = []
    for (r, c, x), _ in TARGETS:
        k = kernel_of[(r, c, x)]
        cells = []
        for _, arch, _ in SASS_GPUS:
            kernel = kernels[arch][k]
            cells += [kernel.registers, occ_of(arch, k, c)[1], f"{kernel.per_element:.1f}"]
        cells += list(jit_of.get((k, c), ("–", "–", "–")))
        rows.append([shape_cell(r, c, x), f"`{k}`", *cells])
    header = ["rows × cols, reload_x", "kernel"]
    for image in [f"{arch} SASS" for _, arch, _ in SASS_GPUS] + ["compute_52 PTX, compiled"]:
        header += [f"{image}: registers", "resident warps per SM", "instructions per element"]
    return table(header, rows)


def span(values, digits=0):
    if not values:
        return "–"
    low, high = f"{min(values):.{digits}f}", f"{max(values):.{digits}f}"
    return low if low == high else f"{low}–{high}"


def ratio_plot(path, runs, copies, families, rows_of):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    import matplotlib.ticker
    from matplotlib.patches import Patch
    series = [(name, simulated) for name, _, _, simulated in family_rows(families) if simulated]
    fig, ax = plt.subplots(figsize=(11, 4.8))
    width = 0.8 / len(series)
    handles = []
    for i, (name, (config, ptx)) in enumerate(series):
        xs, medians, errors = [], [], [[], []]
        for j, ((r, c, x), _) in enumerate(TARGETS):
            rs = rows_of(config, r)
            s = ratio(runs.get((config, ptx, rs, c, x)), copies.get((config, rs, c)))
            if s:
                xs.append(j + (i - (len(series) - 1) / 2) * width)
                medians.append(s[0])
                errors[0].append(s[0] - s[1])
                errors[1].append(s[2] - s[0])
        ax.bar(xs, medians, width, yerr=errors, capsize=2, color=f"C{i}")
        label = f"{name}: {ptx} PTX, {config}"
        handles.append(Patch(color=f"C{i}", label=label if xs else f"{label}: no runs"))
    for j, (_, target) in enumerate(TARGETS):
        ax.hlines(target, j - 0.45, j + 0.45, colors="black", linestyles="dashed", linewidth=1,
                  label="target" if j == 0 else None)
    ax.axhline(1.0, color="grey", linewidth=1, label="copy of the same bytes")
    # A log axis: the decode shape's ratios are several times the others', whose differences matter too.
    ax.set_yscale("log")
    ax.set_ylim(0.8, None)
    ax.set_yticks([t for t in (1, 1.2, 1.5, 2, 3, 4, 6, 8) if t <= ax.get_ylim()[1]])
    ax.yaxis.set_major_formatter(matplotlib.ticker.ScalarFormatter())
    ax.yaxis.set_minor_locator(matplotlib.ticker.NullLocator())
    ax.set_xticks(range(len(TARGETS)))
    ax.set_xticklabels([f"{r}×{c}\nreload_x {x}" for (r, c, x), _ in TARGETS], fontsize=8)
    ax.set_ylabel("kernel's own time ÷ copy's (simulated, log scale)")
    ax.legend(handles=ax.get_legend_handles_labels()[0] + handles, fontsize=7, ncol=3)
    ax.grid(True, axis="y", which="both", alpha=0.3)
    fig.tight_layout()
    # No metadata: the same figures give the same bytes.
    fig.savefig(path, dpi=110, metadata={"Software": None})


def host_cost_section(library):
    rows = of_library(read_csv("host-cost.csv"), library)
    if rows:
        commits = ", ".join(sorted({r["commit"] for r in rows}))
        out = [f"C, from `bench/host-cost.csv` (`bench/standin_figures.py`): `standin_bench host-cost` on the CPU "
               f"stand-in with kernel execution off, at {commits} on {rows[-1]['machine']} (load average "
               f"{rows[-1]['load_average']}), {rows[-1]['date']}. The "
               "stand-in's launch is far cheaper than a GPU driver's, so the ratios overstate what the entry point "
               "adds on a GPU.\n"]
        latest = list({r["path"]: r for r in rows}.values())  # appended as measured: the last of each path
        out.append(table(["path", "ns per call", "entry point ÷ this path", "target", "met"],
                         [[r["path"], f"{float(r['ns_per_call']):.1f}",
                           f"{float(r['entry_over_path']):.3f}" if r["entry_over_path"] else "–",
                           f"≤ {r['target']}" if r["target"] else "–",
                           ("yes" if float(r["entry_over_path"]) <= float(r["target"]) else "no") if r["target"] else "–"]
                          for r in latest]))
    else:
        out = ["C: `bench/host-cost.csv` holds no rows of this build's host code (`bench/standin_figures.py` makes them).\n"]
    # Rows are appended as they are measured: the last of each protocol and path is the current one.
    python = list({(r["protocol"], r["path"]): r for r in read_csv("python-call-cost.csv")}.values())
    if not python:
        out.append("Python: `bench/python-call-cost.csv` holds no rows yet (`bench/python_call_cost.py` makes them).\n")
        return "\n".join(out)
    out.append("Python, from `bench/python-call-cost.csv` (`bench/python_call_cost.py`): the package's call on the "
               "CPU stand-in with kernel execution off, and the PyTorch operators' on CPU tensors over the same "
               "memory, each row with the machine and commit it was measured on.\n")
    rows = []
    for r in python:
        # Rows from before the baseline column are over the direct call; yardsticks have none.
        baseline = r["baseline"] if r.get("baseline") is not None else (
            "" if r["protocol"] == "direct" else DIRECT_PATH)
        over_text = r.get("over_baseline_us") or (r["over_direct_us"] if baseline else "")
        over = float(over_text) if over_text else None
        target = PYTHON_TARGETS.get(r["protocol"]) if baseline else None
        met = "–" if target is None or over is None else "yes" if over <= target else "no"
        rows.append([r["protocol"], r["path"], spread_cell((float(r["median_us"]), float(r["min_us"]),
                                                            float(r["max_us"])), 2),
                     f"{over:.2f}" if over is not None else "–", baseline or "–", f"≤ {target}" if target else "–",
                     met, r.get("load_average") or "–", r["machine"], r["python"], r["commit"]])
    out.append(table(["protocol", "path", "µs per call, median (least–greatest)", "over the baseline, µs", "baseline",
                      "target", "met", "load average", "machine", "Python", "commit"], rows))
    return "\n".join(out)


def sass_section(kernels):
    rows = []
    for _, arch, _ in SASS_GPUS:
        for name, k in kernels[arch].items():
            c = k.counts
            rows.append([f"`{name}`", arch, k.registers, k.stack, k.local, k.static_shared, c["LDG"], c["STG"],
                         c["LDS"], c["STS"], c["SHFL"], c["BAR"], k.atomics, " / ".join(map(str, k.in_flight)),
                         f"{k.per_element:.1f}"])
    return table(["kernel", "arch", "registers", "stack", "local", "static shared", "LDG", "STG", "LDS", "STS",
                  "SHFL", "BAR", "atomics", "loads in flight: statistics / output", "instructions per element"],
                 rows)


def quotient(a, b):
    """(median, least, greatest) of one ratio over another, from their spreads, or None."""
    if a is None or b is None:
        return None
    return a[0] / b[0], a[1] / b[2], a[2] / b[1]


def jit_margin_section(audit, jit, jit_archs, before):
    """Per kernel and architecture that compiles the compute_52 PTX: the output pass's instructions
    per element over the same kernel's sm_87 SASS, and registers and resident warps before and now."""
    sm87 = {a["kernel"]: float(a["output_per_element"]) for a in audit if a["arch"] == "sm_87"}
    now = {(a["kernel"], a["arch"]): a for a in jit}
    then = {(b["kernel"], b["arch"]): b for b in before if b["image"] == "compute_52 PTX"}

    def change(b, a, figure):  # "before→now", or "now" where no before figure exists
        return f"{figure(b)}→{figure(a)}" if b else str(figure(a))

    rows = []
    for k in binary.KERNELS:
        cells, margins = [], []
        for arch in jit_archs:
            a, b = now.get((k, arch)), then.get((k, arch))
            if a is None or k not in sm87:
                cells.append("–")
                continue
            if a["output_per_element"] is not None:
                margins.append(float(a["output_per_element"]) - sm87[k])
            cells.append(" · ".join([change(b, a, lambda r: "–" if r["output_per_element"] is None
                                            else f"{float(r['output_per_element']) - sm87[k]:+.1f}"),
                                     change(b, a, lambda r: r["registers"]),
                                     change(b, a, lambda r: r["resident_warps"])]))
        met = "–" if not margins else "yes" if max(margins) <= JIT_OUTPUT_MARGIN else "no"
        rows.append([f"`{k}`", *cells, met])
    commits = ", ".join(sorted({b["commit"] for b in before})) or "none recorded"
    return (f"Each cell: output-pass instructions per element over the kernel's sm_87 SASS, then registers, then "
            f"resident warps per SM, each as before (`bench/jit-audit-before.csv`, {commits}) → now where a "
            f"before figure exists. Target: at most {JIT_OUTPUT_MARGIN} over sm_87 on every architecture.\n\n"
            + table(["kernel", *jit_archs, f"≤ {JIT_OUTPUT_MARGIN} everywhere"], rows))


def jit_ratio_section(runs, copies, before):
    """The compute_52 PTX's simulated ratio to the copy against the sm_87 PTX's, shape by shape."""
    rows = []
    for config, name in SIM_CONFIGS:
        for r, c, x in JIT_SHAPES:
            sm87_runs, then_runs, now_runs = (runs.get((config, "sm_87", r, c, x)),
                                              before.get((config, "compute_52", r, c, x)),
                                              runs.get((config, "compute_52", r, c, x)))
            cs = copies.get((config, r, c))
            sm87, then, now = ratio(sm87_runs, cs), ratio(then_runs, cs), ratio(now_runs, cs)
            if sm87 is None and now is None:
                continue
            q = quotient(now, sm87)
            targeted = config == "orin"
            rows.append([name, shape_cell(r, c, x), spread_cell(sm87), spread_cell(then), spread_cell(now),
                         spread_cell(q), f"≤ {JIT_RATIO_TARGET}" if targeted else "–",
                         verdict(q, JIT_RATIO_TARGET) if targeted else "–",
                         " / ".join(str(len(k or [])) for k in (sm87_runs, then_runs, now_runs))])
    return table(["configuration", "rows × cols, reload_x", "sm_87 PTX: ratio to the copy",
                  "compute_52 PTX before", "compute_52 PTX now", "now over sm_87", "target", "met",
                  "runs: sm_87 / before / now"], rows)


def ptx_instructions(body):
    """The instructions of a PTX entry's body in order: the statements of inline asm blocks each
    count; declarations, directives, labels and comments do not. A block's braces open or close a
    line, while a vector operand's ({%r1, %r2}) stand inside its instruction, which counts once."""
    found = []
    for s in re.split(r"[;\n]", re.sub(r"//[^\n]*", "", body)):
        s = s.strip()
        while s[:1] in ("{", "}"):
            s = s[1:].strip()
        if s and not s.startswith((".", "$")) and not s.endswith(":"):
            found.append(s)
    return found


def output_group_instructions(ptx, kernel="layernorm_bias_bf16_vec8_warp_kernel"):
    """The fewest PTX instructions between two stores of a kernel's output pass: what one group of
    out costs the warp that issues it, its loads included."""
    body = next(e for e in re.split(r"\.entry\s+", ptx)[1:] if re.match(rf"\w*{kernel}", e))
    code = ptx_instructions(body)
    stores = [i for i, ins in enumerate(code) if ins.startswith("st.global")]
    return min(b - a for a, b in zip(stores, stores[1:]))


def sim_latencies(config_hashes):
    """{config: {chain: (cycles per step, commit)}} of bench/sim-latency.csv (sim/latency.py) on the
    configurations as they are, the last row of each chain."""
    found = {}
    for r in read_csv("sim-latency.csv"):
        if r["config_sha256"] == config_hashes.get(r["config"]) and "+" not in r["commit"]:
            found.setdefault(r["config"], {})[r["chain"]] = (float(r["cycles_per_step"]), r["commit"])
    return found


def decode_floor(cols, latency, per_group, warps=1):
    """{term: cycles} of the fewest cycles a row of `cols` can take when `warps` warps share it: two
    fetches one after the other (the statistics pass's first load, the output pass's), the lane's
    running sum as a chain of dependent additions, and the output pass's instructions at one per
    cycle. The lane with the most groups sets the time."""
    groups_per_lane = -(-cols // binary.GROUP_ELEMENTS // (binary.WARP_SIZE * warps))
    return {"two fetches": 2 * latency["load"], "sum chain": groups_per_lane * binary.GROUP_ELEMENTS * latency["fadd"],
            "output instructions": groups_per_lane * per_group}


def decode_dram_floor(rows, cols, latency, per_group, bytes_per_cycle):
    """The floor of decode_floor where DRAM, not the sum, sets when a lane's last group of x can arrive:
    no sooner than the time the configuration's peak takes for every row's x after the first fetch,
    and that group still has to be summed. None where the sum chain is the longer."""
    floor = decode_floor(cols, latency, per_group)
    x_time = rows * cols * binary.ELEMENT_BYTES / bytes_per_cycle + binary.GROUP_ELEMENTS * latency["fadd"]
    if x_time <= floor["sum chain"]:
        return None
    return x_time, floor["two fetches"] + x_time + floor["output instructions"]


# The chains of bench/sim-latency.csv that the warp-per-row kernel's fixed costs are made of.
DECODE_FIXED_CHAINS = {"shfl", "div", "rsqrt", "store"}


def decode_fixed_costs(latency):
    """{term: cycles} of what one warp per row pays whatever the width, outside the floor: the reduction
    (five rounds of a shuffle and an addition for each sum, one sum after the other), the statistics that
    follow it one after the other (a division; the variance's negation, fused multiply-add, clamp and
    addition at the addition's latency; the reciprocal square root; the broadcast's shuffle) and the
    drain of the last store before the kernel can end."""
    return {"reduction": 2 * 5 * (latency["shfl"] + latency["fadd"]),
            "statistics": latency["div"] + 4 * latency["fadd"] + latency["rsqrt"] + latency["shfl"],
            "last store": latency["store"]}


def reduction_rounds_alternate(build, arch="sm_87"):
    """Whether the warp-per-row kernel's SASS takes the two sums' shuffle rounds in turn (offsets 16, 16,
    8, 8, ...), where its PTX, which GPGPU-Sim issues in order, takes one sum's five after the other's."""
    code = binary.sass(os.path.join(CUDA, "bin", "cuobjdump"), os.path.join(build, "liblayernorm_cuda.so"),
                       arch)[binary.WARP_KERNEL]
    offsets = [int(i.operands.split(",")[3], 16) for i in code if i.opcode.startswith("SHFL.DOWN")]
    return offsets[:10] == [o for o in (16, 8, 4, 2, 1) for _ in range(2)]


def decode_runs(config_hashes, label):
    """{(config, ptx, rows, cols): [row]} of the warp-per-row kernel's runs under a label, on the
    configurations as they are."""
    found = {}
    for r in read_csv("sim-runs.csv"):
        if (r["what"] == "layernorm" and r["label"] == label and "+" not in r["commit"]
                and r["config_sha256"] == config_hashes.get(r["config"])):
            found.setdefault((r["config"], r["ptx"], int(r["rows"]), int(r["cols"])), []).append(r)
    return found


def reductions_in_turn_runs(build, config_hashes):
    """sim_runs's runs of the warp-per-row kernel, keyed alike, with its two reductions in the SASS's order
    (sim/timing.py --reductions-in-turn): those of this build's kernel so reordered, as sim/run
    --reductions-in-turn --ptx-hash names it."""
    hashes, _ = build_hashes(build, ["--reductions-in-turn"])
    return sim_runs({k: h for k, h in hashes.items() if binary.kernel_name(k[1]) == binary.WARP_KERNEL},
                    config_hashes)[0]


def warp_breakdown(runs, rows):
    """Percentages of one warp's own cycles (the median run's): instructions issued, waits for an
    operand, a full pipeline, and the rest (no instruction ready: fetch, branches, the block's start
    and end). Each row's warp has a scheduler of its own at these shapes."""
    r = median_run(runs)
    own = int(r["own_cycles"])
    parts = [int(r[f"sched_{s}"]) / rows for s in ("issued", "scoreboard", "pipeline_full")]
    return [100 * p / own for p in (*parts, own - sum(parts))]


def decode_section(build, runs, copies, config_hashes, timelines, config="orin"):
    """The decode shapes on the warp-per-row kernel: floor, own time, copy and their ratios, the
    cycles of one warp, and the rows too wide for one warp."""
    latency = {chain: v[0] for chain, v in sim_latencies(config_hashes).get(config, {}).items()}
    if not {"fadd", "load"} <= set(latency):
        return f"`bench/sim-latency.csv` holds no latencies of the `{config}` configuration as it is (`sim/latency.py`).\n"
    commits = ", ".join(sorted({v[1] for v in sim_latencies(config_hashes)[config].values()}))
    before = decode_runs(config_hashes, DECODE_BEFORE)
    fixed = decode_fixed_costs(latency) if DECODE_FIXED_CHAINS <= set(latency) else None
    in_turn = ("; ptxas takes the two sums' rounds in turn in the sm_87 SASS, so that a GPU pays about half of "
               "it, while GPGPU-Sim issues the PTX, where they follow each other" if reduction_rounds_alternate(build)
               else "")
    fixed_text = (f"Beside it are the costs that the design adds at every width and the floor leaves out, from "
                  f"the same measurements: the reduction, five rounds of a shuffle ({latency['shfl']:.0f} cycles) "
                  f"and an addition for each sum, one sum after the other{in_turn}; the statistics after it, a division "
                  f"({latency['div']:.0f}), four steps at the addition's latency (the variance's negation, fused "
                  f"multiply-add, clamp and addition of eps), the reciprocal square root ({latency['rsqrt']:.0f}) "
                  f"and the broadcast's shuffle; and how long the last store delays the end "
                  f"({latency['store']:.0f}). Floor and fixed costs added up are what a warp would take if each "
                  f"part waited for the one before; where the time is below them, the kernel overlaps parts "
                  f"(the output pass's fetch with the sum chain). ") if fixed else ""
    with open(os.path.join(build, "layernorm_cuda.sm_87.ptx")) as f:
        ptx_text = {"sm_87": f.read(), "compute_52": binary.compute_52_ptx(os.path.join(CUDA, "bin", "cuobjdump"),
                                                                           os.path.join(build, "liblayernorm_cuda.so"))}
    per_group = {ptx: output_group_instructions(text) for ptx, text in ptx_text.items()}
    out = [f"The floor of a row is the fewest cycles one warp can take for it: two fetches from DRAM one after "
           f"the other ({latency['load']:.0f} cycles each), the lane's running sum as a chain of dependent "
           f"additions ({latency['fadd']:.1f} cycles each) and the output pass's PTX at one instruction per cycle "
           f"({', '.join(f'{n} per group in the {p} PTX' for p, n in per_group.items())}). The latencies are the "
           f"configuration's own, measured by `sim/latency.py` (`bench/sim-latency.csv`, {commits}); the "
           f"reduction's shuffles and divisions are not in the floor. {fixed_text}Own time, median of the perturbed runs and "
           f"the least and greatest; ratios in brackets from any pair of runs. \"Before\" is the kernel before "
           f"it was written for these shapes (label `{DECODE_BEFORE}`).\n"]
    rows = []
    for ptx in ("sm_87", "compute_52"):
        for r, c in DECODE_SHAPES:
            floor = decode_floor(c, latency, per_group[ptx])
            total = sum(floor.values())
            now, then, cs = runs.get((config, ptx, r, c, 0)), before.get((config, ptx, r, c)), copies.get((config, r, c))
            now_s = spread(cycles(now)) if now else None
            over_floor = tuple(v / total for v in now_s) if now_s else None
            copy_target = DECODE_COPY_TARGETS.get((r, c))
            to_copy = ratio(now, cs)
            fixed_cost, over_fixed = [], []
            if fixed:
                with_fixed = total + sum(fixed.values())
                fixed_cost = [" + ".join(f"{v:.0f}" for v in fixed.values()) + f" = {sum(fixed.values()):.0f}"]
                over_fixed = [spread_cell(tuple(v / with_fixed for v in now_s), 2) if now_s else "–"]
            rows.append([ptx, f"{r} × {c}", " + ".join(f"{v:.0f}" for v in floor.values()) + f" = {total:.0f}",
                         *fixed_cost, spread_cell(spread(cycles(then)), 0) if then else "–", spread_cell(now_s, 0),
                         spread_cell(spread(cycles(cs)), 0) if cs else "–", spread_cell(over_floor, 2),
                         verdict(over_floor, DECODE_FLOOR_TARGET), *over_fixed, spread_cell(to_copy, 2),
                         f"≤ {copy_target}: {verdict(to_copy, copy_target)}" if copy_target else "–",
                         spread_cell(quotient(ratio(then, cs), to_copy), 2),
                         f"{total / spread(cycles(cs))[0]:.2f}" if cs else "–",
                         ", ".join(sorted({k["commit"] for k in (now or []) + (then or [])}))])
    fixed_cost = ["fixed costs: reduction + statistics + last store = cycles"] if fixed else []
    over_fixed = ["now over the floor and fixed costs"] if fixed else []
    out.append(table(["PTX", "rows × cols", "floor: fetches + sum chain + output = cycles", *fixed_cost,
                      "before, own cycles",
                      "now, own cycles", "copy, own cycles", "now over the floor", f"≤ {DECODE_FLOOR_TARGET}",
                      *over_fixed, "now over the copy", "target", "before over now", "floor over the copy", "commits"], rows))
    shape = (16, 4096)
    lines = []
    for ptx in ("sm_87", "compute_52"):
        for name, found in (("before", before.get((config, ptx, *shape))), ("now", runs.get((config, ptx, *shape, 0)))):
            if found:
                lines.append([ptx, name, spread_cell(spread(cycles(found)), 0),
                              *(f"{p:.0f}" for p in warp_breakdown(found, shape[0]))])
    out.append(f"Where one warp's cycles go at {shape[0]} × {shape[1]}, from the simulator's scheduler counts of the "
               f"median run: one warp per SM, so a scheduler's cycles are its warp's.\n")
    out.append(table(["PTX", "kernel", "own cycles", "% issuing", "% waiting for an operand (a load or an arithmetic "
                      "result)", "% pipeline full", "% no instruction (fetch, branch, block start and end)"], lines))
    found = [(ptx, timelines[(config, ptx, *shape, 0)]) for ptx in ("sm_87", "compute_52")
             if (config, ptx, *shape, 0) in timelines]
    if found:
        commits = ", ".join(sorted({p["commit"] for _, runs in found for run in runs.values() for p in run.values()}))
        out.append(f"The same warp by phase, from the simulator's trace of the first SM's scheduler (`sim/run "
                   f"--timeline`, `bench/sim-timeline.csv`, {commits}), the run of median own cycles: the statistics "
                   f"pass up to its first shuffle, the reduction and the statistics up to its last, the output pass "
                   f"up to its last instruction, and the wait for its last stores. \"Ready, not issued\" is an "
                   f"instruction past the scoreboard whose pipeline did not take it.\n")
        out.append(timeline_table(found))
    def dram_floor(ptx, r, c):
        """decode_dram_floor at the peak of the copy's configuration, or None (no copy run, or the sum chain
        is the longer)."""
        cs = copies.get((config, r, c))
        if not cs:
            return None
        peak = float(cs[0]["dram_peak_gbs"]) * 1e3 / float(cs[0]["core_mhz"])
        return decode_dram_floor(r, c, latency, per_group[ptx], peak)

    bound = []
    for ptx in ("sm_87", "compute_52"):
        for r, c in DECODE_SHAPES:
            now = runs.get((config, ptx, r, c, 0))
            found = dram_floor(ptx, r, c) if now else None
            if found:
                now_s = spread(cycles(now))
                over = tuple(v / found[1] for v in now_s)
                bound.append([ptx, f"{r} × {c}", f"{found[0]:.0f}", f"{found[1]:.0f}", spread_cell(over, 2),
                              verdict(over, DECODE_FLOOR_TARGET)])
    if bound:
        out.append(f"Rows where DRAM sets the floor: every row's x is fetched at once, and at the configuration's "
                   f"peak the last of it arrives later than the lane's sum chain would end, so the floor takes the "
                   f"peak's time for all of x, and one group's chain after it, in place of the chain.\n")
        out.append(table(["PTX", "rows × cols", "x at the peak + last group's chain, cycles", "floor, cycles",
                          "now over it", f"≤ {DECODE_FLOOR_TARGET}"], bound))
    in_turn_runs = reductions_in_turn_runs(build, config_hashes)
    in_turn_rows = []
    for ptx in ("sm_87", "compute_52"):
        for r, c in DECODE_SHAPES:
            now, cs = runs.get((config, ptx, r, c, 0)), copies.get((config, r, c))
            turned = in_turn_runs.get((config, ptx, r, c, 0))
            if not now or not turned:
                continue
            dram = dram_floor(ptx, r, c)
            floor = dram[1] if dram else sum(decode_floor(c, latency, per_group[ptx]).values())
            now_s, turned_s = spread(cycles(now)), spread(cycles(turned))
            over = tuple(v / floor for v in turned_s)
            copy_target = DECODE_COPY_TARGETS.get((r, c))
            to_copy = ratio(turned, cs)
            in_turn_rows.append([ptx, f"{r} × {c}", spread_cell(now_s, 0), spread_cell(turned_s, 0),
                                 f"{now_s[0] - turned_s[0]:.0f}",
                                 f"{floor:.0f}" + (" (DRAM)" if dram else ""), spread_cell(over, 2),
                                 verdict(over, DECODE_FLOOR_TARGET), spread_cell(to_copy, 2),
                                 f"≤ {copy_target}: {verdict(to_copy, copy_target)}" if copy_target else "–",
                                 ", ".join(sorted({k["commit"] for k in turned}))])
    if in_turn_rows:
        out.append("The same kernel with its two reductions in the order of its SASS: its PTX with only the twenty "
                   "instructions of the two reductions reordered, a round of each sum at a time, as ptxas orders them "
                   "(`sim/run --reductions-in-turn`; a functional test proves the bits the same). The design calls "
                   "`warp_allreduce_sum` on one sum and then on the other, and GPGPU-Sim issues that PTX in order, "
                   "so these runs show what the simulator charges for the written order alone; the SASS that a GPU "
                   "runs takes the rounds in turn (above). The floor is the one above, or DRAM's where DRAM sets "
                   "it.\n")
        out.append(table(["PTX", "rows × cols", "now, own cycles", "reductions in turn, own cycles",
                          "what the order costs, cycles (difference of the medians)", "floor, cycles",
                          "in turn over the floor", f"≤ {DECODE_FLOOR_TARGET}", "in turn over the copy", "target",
                          "commits"], in_turn_rows))
    wide = []
    for r, c in DECODE_SHAPES:
        cs = copies.get((config, r, c))
        floor = sum(decode_floor(c, latency, per_group["sm_87"]).values())
        if not cs or floor <= max(DECODE_COPY_TARGETS.values()) * spread(cycles(cs))[0]:
            continue
        copy = spread(cycles(cs))[0]
        wide.append([f"{r} × {c}", f"{floor:.0f}", f"{floor / copy:.2f}",
                     *(f"{sum(decode_floor(c, latency, per_group['sm_87'], w).values()):.0f} "
                       f"({sum(decode_floor(c, latency, per_group['sm_87'], w).values()) / copy:.2f})"
                       for w in DECODE_SPLITS)])
    if wide:
        out.append(f"Rows whose floor alone is more than {max(DECODE_COPY_TARGETS.values())} times the copy: there one "
                   f"warp per row is the limit, not the code. The same model with the row split over a block of "
                   f"several warps (each warp a share of the groups; the reduction across warps, one more round of "
                   f"shuffles and a barrier, not counted) estimates what such a kernel could reach; the routing "
                   f"keeps one warp per row. sm_87 PTX; in brackets the ratio to the copy.\n")
        out.append(table(["rows × cols", "floor, one warp", "over the copy",
                          *(f"floor, {w} warps per row" for w in DECODE_SPLITS)], wide))
    return "\n".join(out)


def latency_floor_section(runs, copies, config_hashes, rows_of, config="hopper", ptx="sm_90a"):
    """Per 4096-row target shape on `hopper` (at the rows that stand for it): the least time one row's chain of
    latencies allows, round after round of the blocks an SM holds at once, and the least time the SM's
    schedulers need to issue the PTX, each over the copy's own time, beside the kernel's."""
    sim_run = sim_run_module()
    texts = sim_config_texts(sim_run)
    latency = {chain: v[0] for chain, v in sim_latencies(config_hashes).get(config, {}).items()}
    if texts is None:
        return NO_SIM_SOURCE
    if not {"load", *DECODE_FIXED_CHAINS} <= set(latency):
        return f"`bench/sim-latency.csv` holds no latencies of the `{config}` configuration as it is (`sim/latency.py`).\n"
    commits = ", ".join(sorted({v[1] for v in sim_latencies(config_hashes)[config].values()}))
    sms = hopper_sms(sim_run)
    schedulers = int(sim_run.option(texts[config], "-gpgpu_num_sched_per_core"))
    fixed = decode_fixed_costs(latency)
    rows = []
    for (r, c, x), _ in TARGETS:
        rr = rows_of(config, r)
        if rr == r:
            continue
        ks, cs = runs.get((config, ptx, rr, c, x)), copies.get((config, rr, c))
        if not ks or not cs:
            continue
        k = median_run(ks)
        kernel = binary.kernel_name(k["kernel"])
        threads = binary.threads_of(kernel)
        rows_per_block = threads // binary.WARP_SIZE if kernel in binary.ROWS4_KERNELS else 1  # a row a warp
        blocks = -(-rr // rows_per_block)
        warp_instructions = int(k["thread_instructions"]) / binary.WARP_SIZE
        per_warp = warp_instructions / (blocks * threads // binary.WARP_SIZE)
        chain = 2 * latency["load"] + sum(fixed.values()) + per_warp
        resident = next((int(run["resident_blocks"]) for run in ks if run.get("resident_blocks")), None)
        blocks_per_sm = -(-blocks // sms)
        rounds = -(-blocks_per_sm // resident) if resident else None
        issue = warp_instructions / (sms * schedulers)
        copy = statistics.median(cycles(cs))
        shares = scheduler_shares(ks)
        rows.append([shape_cell(rr, c, x), f"`{kernel}`", str(resident or "–"), str(rounds or "–"),
                     f"{2 * latency['load']:.0f} + {sum(fixed.values()):.0f} + {per_warp:.0f} = {chain:.0f}",
                     f"{rounds * chain:.0f} ({rounds * chain / copy:.2f})" if rounds else "–",
                     f"{issue:.0f} ({issue / copy:.2f})", f"{copy:.0f}", spread_cell(ratio(ks, cs)),
                     " / ".join(f"{v:.0f}" for v in shares[:3]) if shares else "–"])
    if not rows:
        return f"No run of this build's kernels on `{config}` at the rows of GH200's 4096-row calls yet.\n"
    return (f"A row's chain is its two fetches from DRAM ({latency['load']:.0f} cycles each), the reduction, "
            f"statistics and last store of *Decode-size calls* ({' + '.join(f'{v:.0f}' for v in fixed.values())}) "
            f"and its warp's PTX at one instruction a cycle (the run's instructions over its warps); an SM runs it "
            f"once for each round of the blocks it holds at once (its share of the blocks over the simulator's "
            f"resident blocks). The issue floor is the run's warp instructions over the {sms} SMs' {schedulers} "
            f"schedulers each, one instruction a cycle. `{config}` latencies of `bench/sim-latency.csv` "
            f"({commits}); {ptx} PTX, the median run; in brackets the ratio to the copy's own time. Scheduler "
            f"cycles: % issuing / waiting for an operand / pipeline full.\n\n"
            + table(["rows × cols, reload_x", "kernel", "resident blocks", "rounds", "chain: fetches + fixed + "
                     "instructions = cycles", "latency floor", "issue floor", "copy, own cycles",
                     "kernel over the copy", "scheduler cycles, %"], rows))


def jit_section(audit):
    if not audit:
        return "The audit of the compute_52 PTX for other architectures is not available in this tree.\n"
    columns = [c for c in audit[0] if c != "kernel"]
    return table(["kernel", *columns], [[f"`{a['kernel']}`", *(a[c] for c in columns)] for a in audit])


def occupancy_section(occ_of, widest):
    rows = []
    for k in binary.KERNELS:
        widths = {binary.WARP_KERNEL: [256, 65536], "layernorm_bias_bf16_vec8_kernel<128>": [8, 1536],
                  "layernorm_bias_bf16_vec8_kernel<256>": [1544, 3072],
                  "layernorm_bias_bf16_vec8_kernel<512>": [3080, widest]}.get(k, [binary.rows4_layout(k)[0]])
        for w in widths:
            cells = []
            for _, arch, _ in SASS_GPUS:
                blocks, warps, fraction, limiter = occ_of(arch, k, w)
                cells += [blocks, warps, f"{100 * fraction:.0f}%", limiter]
            rows.append([f"`{k}`", w, *cells])
    header = ["kernel", "cols"]
    for _, arch, _ in SASS_GPUS:
        header += [f"{arch} blocks per SM", "warps", "occupancy", "limiter"]
    return table(header, rows)


def sim_runs_section(runs, copies):
    rows = []
    for (config, ptx, r, c, x), ks in sorted(runs.items(), key=lambda i: (i[0][0], i[0][1], -i[0][2] * i[0][3], i[0][2:])):
        cs = copies.get((config, r, c), [])
        own, launch = ratio(ks, cs), ratio(ks, cs, "cycles_with_launch")
        shares = scheduler_shares(ks)
        copy_shares = scheduler_shares(cs) if cs else None
        insn = [int(k["thread_instructions"]) for k in ks if k["thread_instructions"]]
        latency = [int(k["mean_fetch_latency_cycles"]) for k in ks if k["mean_fetch_latency_cycles"]]
        rows.append([config, ptx, shape_cell(r, c, x), f"`{binary.kernel_name(ks[0]['kernel'])}`", f"{len(ks)} / {len(cs)}",
                     spread_cell(spread(cycles(ks)), 0), spread_cell(own), spread_cell(launch),
                     f"{100 * dram_share(ks):.0f}% / " + (f"{100 * dram_share(cs):.0f}%" if cs else "–"),
                     f"{statistics.median(insn) / (r * c):.1f}" if insn else "–",
                     f"{statistics.median(latency):.0f}" if latency else "–",
                     " / ".join(f"{s:.0f}" for s in shares) if shares else "–",
                     SCHEDULER_STATES[shares.index(max(shares))].replace("_", " ") if shares else "–",
                     " / ".join(f"{s:.0f}" for s in copy_shares) if copy_shares else "–",
                     ", ".join(sorted({k["commit"] for k in ks})), ", ".join(sorted({k["label"] or "–" for k in ks}))])
    if not rows:
        return "`bench/sim-runs.csv` holds no runs yet (`sim/timing.py` makes them).\n"
    copy_rows = [[config, f"{r} × {c}", len(cs), spread_cell(spread(cycles(cs)), 0),
                  f"{100 * dram_share(cs):.0f}%", ", ".join(sorted({x["commit"] for x in cs}))]
                 for (config, r, c), cs in sorted(copies.items(), key=lambda i: (i[0][0], -i[0][1] * i[0][2]))]
    return table(["config", "rows × cols", "runs", "own cycles, median (least–greatest)", "DRAM share of peak",
                  "commits"], copy_rows) + "\n" + table(["config", "PTX", "rows × cols, reload_x", "kernel", "runs: kernel / copy",
                  "own cycles, median (least–greatest)", "ratio to the copy, own time",
                  "ratio with the launch latency", "DRAM share of peak: kernel / copy", "thread instructions per element",
                  "mean fetch latency, cycles", "schedulers, %: issued / scoreboard / pipeline full / idle",
                  "schedulers most often",
                  "the copy's schedulers, %", "commits", "labels"], rows)


def sim_run_module():
    """sim/run, loaded as a module: its configurations and its reading of them."""
    import importlib.machinery
    import importlib.util
    loader = importlib.machinery.SourceFileLoader("sim_run", os.path.join(ROOT, "sim", "run"))
    sim_run = importlib.util.module_from_spec(importlib.util.spec_from_loader("sim_run", loader))
    loader.exec_module(sim_run)
    return sim_run


def sim_config_texts(sim_run):
    """{config: the text sim/run gives the simulator}, or None without GPGPU-Sim's source in the tree."""
    path = os.path.join(ROOT, ".toolchain", "gpgpu-sim", "src", sim_run.CONFIG_DIR, "gpgpusim.config")
    if not os.path.exists(path):
        return None
    with open(path) as f:
        base = f.read()
    return {config: base + "\n" + "\n".join(sim_run.COLD_L2 + options) for config, options in sim_run.CONFIGS.items()}


NO_SIM_SOURCE = "GPGPU-Sim's source is not in this tree (`sim/setup`), so its configuration is not read here.\n"


# The 4096-row shapes whose floor the bytes set, and the simulated images shown for each.
FLOOR_SHAPES = [(4096, 1152, 0), (4096, 1152, 1), (4096, 2048, 0), (4096, 2048, 1)]
FLOOR_IMAGES = [("orin", "sm_87"), ("hopper", "sm_90a"), ("orin", "compute_52")]


def memory_rates(option):
    """(DRAM, L2) peak bytes per core cycle of a configuration, from its options. DRAM: channels x bus
    bytes x transfers per command clock x the DRAM clock. L2: each memory sub-partition takes one
    access a cycle of the L2 clock and reads or writes at most its data port's width (the last field
    of -gpgpu_cache:dl2) in it, so sub-partitions x that width x the L2 clock."""
    clocks = [float(v) for v in option("-gpgpu_clock_domains").split(":")]
    channels = int(option("-gpgpu_n_mem"))
    dram = channels * int(option("-gpgpu_dram_buswidth")) * int(option("-dram_data_command_freq_ratio")) * clocks[3]
    port = int(option("-gpgpu_cache:dl2").split(",")[-1])
    l2 = channels * int(option("-gpgpu_n_sub_partition_per_mchannel")) * port * clocks[2]
    return dram / clocks[0], l2 / clocks[0]


def median_run(runs):
    return sorted(runs, key=lambda r: int(r["own_cycles"]))[len(runs) // 2]


def floor_section(runs, copies, traffic, traffic_copies):
    """Per 4096-row shape, kernel and configuration: the fewest cycles the bytes that the simulator
    counted at DRAM and at L2 need at the configuration's peak rates, over the copy's own time, beside
    the kernel's own ratio. Bytes are those of the median run that counted L2 traffic, of the timing
    runs (bench/sim-runs.csv) or the single runs that count it where those do not
    (bench/sim-traffic.csv)."""
    sim_run = sim_run_module()
    texts = sim_config_texts(sim_run)
    if texts is None:
        return NO_SIM_SOURCE
    rates = {config: memory_rates(lambda key, t=texts[config]: sim_run.option(t, key)) for config in sim_run.CONFIGS}

    def with_bytes(timed, single):
        """The timing runs that counted L2 traffic, or else the single runs that did."""
        return [r for r in timed if r.get("l2_read_bytes")] or [r for r in single if r.get("l2_read_bytes")]

    def floor(r, config):
        dram, l2 = rates[config]
        dram_bytes = int(r["dram_read_bytes"]) + int(r["dram_write_bytes"])
        l2_bytes = int(r["l2_read_bytes"]) + int(r["l2_write_bytes"])
        return dram_bytes, l2_bytes, dram_bytes / dram, l2_bytes / l2

    rows, commits = [], set()
    for config, ptx in FLOOR_IMAGES:
        for r, c, x in FLOOR_SHAPES:
            ks, cs = runs.get((config, ptx, r, c, x), []), copies.get((config, r, c), [])
            measured = with_bytes(ks, traffic.get((config, ptx, r, c, x), []))
            copy_measured = with_bytes(cs, traffic_copies.get((config, r, c), []))
            if not measured or not cs:
                continue
            copy_own = statistics.median(cycles(cs))
            k = median_run(measured)
            dram_bytes, l2_bytes, dram_cycles, l2_cycles = floor(k, config)
            least = max(dram_cycles, l2_cycles)
            own = ratio(ks, cs) if ks else None
            cells = ["–", "–"]
            if copy_measured:
                copy_bytes = floor(median_run(copy_measured), config)
                cells = [f"{dram_bytes / copy_bytes[0]:.2f} / {l2_bytes / copy_bytes[1]:.2f}",
                         f"{max(copy_bytes[2:]) / copy_own:.2f}"]
            commits |= {k["commit"], *(m["commit"] for m in copy_measured[:1])}
            rows.append([config, ptx, shape_cell(r, c, x), f"`{binary.kernel_name(k['kernel'])}`",
                         f"{dram_bytes / 1e6:.1f} / {l2_bytes / 1e6:.1f}", cells[0],
                         f"{dram_cycles:.0f} / {l2_cycles:.0f}", "DRAM" if dram_cycles >= l2_cycles else "L2",
                         f"{least / copy_own:.2f}", cells[1], spread_cell(own),
                         f"{own[0] * copy_own / least:.2f}" if own else "–"])
    if not rows:
        return "No run of this build's kernels at these shapes counted its L2 traffic yet.\n"
    dram_rate = ", ".join(f"`{config}` {rates[config][0]:.1f} and {rates[config][1]:.0f}" for config in
                          sorted({config for config, _ in FLOOR_IMAGES}))
    return (f"Peak bytes per core cycle at DRAM and at L2: {dram_rate}. DRAM's is its channels × bus bytes × "
            "transfers per command clock × the DRAM clock; L2's its memory sub-partitions × the bytes one reads or "
            "writes in a cycle of the L2 clock (the data port of `-gpgpu_cache:dl2`; each takes one access a cycle) "
            "× the L2 clock; both over the core clock, from the configuration's options (`memory_rates`). Bytes of "
            f"the median run of this build's kernel that counted L2 traffic, runs of {', '.join(sorted(commits))}."
            "\n\n"
            + table(["config", "PTX", "rows × cols, reload_x", "kernel", "MB at DRAM / at L2",
                     "over the copy's bytes: DRAM / L2", "fewest cycles: DRAM / L2", "bound",
                     "floor over the copy's own time", "the copy's own floor over its time",
                     "kernel over the copy, own time", "kernel over its floor"], rows))


def sms_and_l2(option):
    """(SMs, L2 bytes) of a configuration, from its options."""
    sets, line, ways = (int(v) for v in option("-gpgpu_cache:dl2").split(",")[0].split(":")[1:4])
    l2 = sets * line * ways * int(option("-gpgpu_n_mem")) * int(option("-gpgpu_n_sub_partition_per_mchannel"))
    return int(option("-gpgpu_n_clusters")) * int(option("-gpgpu_n_cores_per_cluster")), l2


def sim_config_section():
    """The simulator's configurations as sim/run builds them from GPGPU-Sim's tested RTX 3070 one."""
    sim_run = sim_run_module()
    texts = sim_config_texts(sim_run)
    if texts is None:
        return NO_SIM_SOURCE
    rows = []
    for config, name in [c for c in SIM_CONFIGS if c[0] in sim_run.CONFIGS]:
        def option(key):
            return sim_run.option(texts[config], key)
        clocks = option("-gpgpu_clock_domains").split(":")
        channels, bus = int(option("-gpgpu_n_mem")), int(option("-gpgpu_dram_buswidth"))
        peak = channels * bus * int(option("-dram_data_command_freq_ratio")) * float(clocks[3]) * 1e6 / 1e9
        sms, l2 = sms_and_l2(option)
        rows.append([name, f"`--config {config}`", sms, option("-gpgpu_num_sched_per_core"), f"{float(clocks[0]):.0f}",
                     f"{option('-gpgpu_unified_l1d_size')} KB",
                     f"{channels} × {8 * bus} bits at {float(clocks[3]):.0f} MHz × {option('-dram_data_command_freq_ratio')}",
                     f"{peak:.1f}", f"{l2 / 2**20:.0f} MiB", option("-gpgpu_kernel_launch_latency"),
                     "no" if option("-gpgpu_perf_sim_memcpy") == "0" else "yes"])
    simulated = hopper_sms(sim_run)
    return table(["configuration", "sim/run", "SMs", "schedulers per SM", "core MHz", "L1 and shared memory per SM",
                  "DRAM", "peak DRAM GB/s", "L2", "launch latency, cycles", "memcpy fills L2"], rows) + (
        f"\n`hopper` simulates {simulated} of GH200's {sim_run.GH200_SMS} SMs. Each SM is the platform's (its L1 "
        "and shared memory, resident threads and blocks, clock); the DRAM bandwidth and the L2 are the platform's "
        f"share for {simulated} SMs, scaled from its 4 TB/s and 50 MB. `hopper_32sm` (not in these tables) doubles "
        "the scaled figures; *The fraction of GH200's SMs* compares the two.\n")


def resident_blocks(runs):
    """{(config, mangled kernel, cols): blocks an SM holds}, from the runs that recorded it. It is the
    kernel's occupancy, the same at every row count, so it serves the runs that predate the column."""
    found = {}
    for r in runs:
        if r.get("resident_blocks"):
            found[(r["config"], r["kernel"], r["cols"])] = int(r["resident_blocks"])
    return found


def kernel_waves(r, per_sm, sms):
    """A launch's blocks over the blocks its SMs hold at once: four rows a block in the four-row
    kernels, one in the others."""
    name = binary.kernel_name(r["kernel"])
    rows_per_block = binary.threads_of(name) // binary.WARP_SIZE if name in binary.ROWS4_KERNELS else 1
    return -(-int(r["rows"]) // rows_per_block) / (per_sm * sms)


def left_in_l2(runs):
    """The share of the output that the median run had not written to DRAM when it ended."""
    r = median_run(runs)
    return 1 - int(r["dram_write_bytes"]) / (int(r["rows"]) * int(r["cols"]) * binary.ELEMENT_BYTES)


def difference_cell(a, b):
    """b's ratio less a's: of the medians, and the least and greatest that any pair of runs gives."""
    return f"{b[0] - a[0]:+.3f} ({b[1] - a[2]:+.3f} to {b[2] - a[1]:+.3f})"


def fraction_section(kernel_hashes, config_hashes, rows_of):
    """The same kernel on two fractions of GH200's SMs: at the same shapes and at the same rows per SM,
    whether the ratio to the copy differs by more than the runs' spread."""
    ptx, name, kernel_hash = FRACTION_KERNEL
    sim_run = sim_run_module()
    texts = sim_config_texts(sim_run)
    if texts is None:
        return NO_SIM_SOURCE
    sms, l2 = {}, {}
    for config in FRACTION_CONFIGS:
        sms[config], l2[config] = sms_and_l2(lambda key, t=texts[config]: sim_run.option(t, key))
    runs, copies, _ = sim_runs({**kernel_hashes, (ptx, name): kernel_hash}, config_hashes, configs=FRACTION_CONFIGS)
    resident = resident_blocks([r for rs in runs.values() for r in rs])
    small, large = FRACTION_CONFIGS
    scale = sms[large] // sms[small]
    pairs = [("the shape", (small, s), (large, s)) for s in FRACTION_SHAPES]
    pairs += [("rows per SM", (small, s), (large, (s[0] * scale, *s[1:]))) for s in FRACTION_ROWS_PER_SM]
    figures, waves, bound, rows = {}, {}, {}, []
    for config, shape in sorted({key for _, a, b in pairs for key in (a, b)}, key=lambda k: (-k[1][0], k)):
        ks, cs = runs.get((config, "sm_90a", *shape)), copies.get((config, *shape[:2]))
        if not ks or not cs:
            continue
        r, c, _ = shape
        key = (config, shape)
        figures[key] = ratio(ks, cs)
        per_sm = resident.get((config, ks[0]["kernel"], str(c)))
        waves[key] = kernel_waves(ks[0], per_sm, sms[config]) if per_sm else None
        bound[key] = dram_share(cs) > dram_share(ks)
        rows.append([shape_cell(*shape), sms[config], f"{r / sms[config]:.0f}",
                     f"`{binary.kernel_name(ks[0]['kernel'])}`", "–" if waves[key] is None else f"{waves[key]:.2f}", f"{100 * 4 * r * c / l2[config]:.0f}%",
                     f"{100 * left_in_l2(ks):.0f}% / {100 * left_in_l2(cs):.0f}%",
                     f"{100 * dram_share(ks):.0f}% / {100 * dram_share(cs):.0f}%",
                     spread_cell(spread(cycles(ks)), 0), spread_cell(spread(cycles(cs)), 0),
                     spread_cell(figures[key]), f"{len(ks)} / {len(cs)}",
                     ", ".join(sorted({x["commit"] for x in ks + cs}))])
    if not rows:
        return "No run of this build's kernel on both fractions yet (`sim/timing.py --configs hopper,hopper_32sm`).\n"
    compared = []
    for alike, a, b in pairs:
        if a in figures and b in figures:
            fa, fb = figures[a], figures[b]
            compared.append((alike, a, b, fa[1] <= fb[2] and fb[1] <= fa[2]))
    differences = [[alike, shape_cell(*a[1]), shape_cell(*b[1]), spread_cell(figures[a]), spread_cell(figures[b]),
                    difference_cell(figures[a], figures[b]), "yes" if overlap else "no"]
                   for alike, a, b, overlap in compared]
    per_sm_alike = [overlap for alike, _, _, overlap in compared if alike == "rows per SM"]
    shape_alike = [overlap for alike, _, _, overlap in compared if alike == "the shape"]

    def whole(key):
        return waves[key] is not None and waves[key] == int(waves[key])
    whole_waves_differ = any(not overlap and whole(a) and whole(b)
                             for alike, a, b, overlap in compared if alike == "the shape")
    partial_alike = any(overlap and not whole(a) for alike, a, _, overlap in compared if alike == "rows per SM")
    gpu = sim_run.GH200_SMS
    rows_at = TARGETS[0][0][0]
    stands_for = (f" So the first table simulates GH200's calls of {rows_at} rows at {rows_of('hopper', rows_at)} rows on "
                  f"`{small}`, and the `{small}` figures at {rows_at} rows in the other tables are GH200's at "
                  f"{rows_at * gpu // sms[small]} rows.")
    if per_sm_alike and all(per_sm_alike) and shape_alike and not any(shape_alike):
        verdict_text = ("The ratio does not depend on the fraction itself, only on the rows each SM has: at the same "
                        "rows per SM the two fractions' ratio ranges overlap"
                        + (", with a partial last wave as with whole ones" if partial_alike else "")
                        + "; at the same shape they do not")
        verdict_text += (", even where both fractions run whole waves of the kernel, so a partial last wave is not "
                         "what differs. " if whole_waves_differ else ". ")
        verdict_text += ("At the same shape the larger fraction gives each SM half the rows and has twice the L2 for "
                         "the same matrices, so more of the output is still in L2 when a kernel ends")
        verdict_text += (", and the DRAM traffic that saves shortens the copy, which DRAM bounds more closely, more "
                         "than the kernel." if all(bound.values()) else ".")
        verdict_text += stands_for
    elif per_sm_alike and all(per_sm_alike) and all(shape_alike):
        verdict_text = "The ratio does not depend on the fraction: the ratio ranges of every pair overlap." + stands_for
    else:
        verdict_text = ("The ratio depends on the fraction by more than the runs' spread"
                        + (" even at the same rows per SM" if per_sm_alike and not all(per_sm_alike) else "")
                        + ": see the pairs whose ranges do not overlap.")
    return (f"`{small}` simulates {sms[small]} of GH200's {gpu} SMs and `{large}` {sms[large]}, each with the DRAM "
            "bandwidth and L2 of its share, so that a fraction at some rows stands for the whole GPU at "
            f"{gpu / sms[small]:g} and {gpu / sms[large]:g} times as many rows. Waves: the kernel's blocks over "
            "the blocks its SMs hold at once (the resident blocks that runs record); a fractional part is a "
            "partial last wave. Matrices over the L2: input and output bytes over the L2's. Left in L2: the share "
            "of the output that the median run had not written to DRAM when it ended. DRAM share: as in *Simulator "
            "runs*. Own cycles and ratios: median, and in brackets the least and greatest (of a ratio, that any "
            "pair of runs gives). The kernel is the form of it that the runs measured (its PTX entry's hash "
            f"`{kernel_hash}`), whatever this build's is: the check is of the configurations.\n\n"
            + table(["rows × cols, reload_x", "SMs", "rows per SM", "kernel", "waves", "matrices over the L2",
                     "left in L2: kernel / copy", "DRAM share: kernel / copy", "kernel, own cycles",
                     "copy, own cycles", "ratio to the copy", "runs: kernel / copy", "commits"], rows)
            + f"\nThe two fractions compared, {sms[small]} SMs first; the difference is the {sms[large]}-SM ratio "
            "less the other, with the least and greatest that any pair of runs gives.\n\n"
            + table(["alike", f"{sms[small]} SMs", f"{sms[large]} SMs", "ratio", "ratio", "difference",
                     "ranges overlap"], differences)
            + f"\n{verdict_text}\n")


def standin_section(library):
    rows = of_library(read_csv("standin-throughput.csv"), library)
    if not rows:
        return "`bench/standin-throughput.csv` holds no rows of this build's host code (`bench/standin_figures.py`).\n"
    rates = {}
    for r in rows:  # appended as measured: the last of each kernel and thread count
        rates.setdefault(r["kernel"], {})[r["host_threads"]] = r
    body = [[f"`{k}`", f"{t['1']['rows']} × {t['1']['cols']}",
             *(f"{float(t[n]['elements_per_s_per_core']) / 1e6:.1f}" for n in ("1", "all")),
             "yes" if min(float(t[n]["elements_per_s_per_core"]) for n in ("1", "all")) >= STANDIN_TARGET else "no"]
            for k, t in rates.items() if {"1", "all"} <= set(t)]
    commits = ", ".join(sorted({r["commit"] for r in rows}))
    return (f"From `bench/standin-throughput.csv` (`bench/standin_figures.py`), at {commits} on {rows[-1]['machine']} "
            f"(load average {rows[-1]['load_average']}), {rows[-1]['date']}.\n\n"
            + table(["kernel", "rows × cols", "M elements/s per core, one host thread",
                     "M elements/s per core, all host threads", f"≥ {STANDIN_TARGET / 1e6:.0f} M/s"], body))


# ---- the document ----------------------------------------------------------------------------------

def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--out", default=DOCS, help="the folder to write the documents into")
    parser.add_argument("--check", action="store_true",
                        help="write into a temporary folder and fail unless the files equal those in docs/")
    args = parser.parse_args()
    if args.check:
        with tempfile.TemporaryDirectory() as out:
            write(os.path.abspath(args.build), out)
            return check(out, DOCS)
    write(os.path.abspath(args.build), os.path.abspath(args.out))
    return 0


def check(out, docs):
    """0 if the files written into out equal those in docs, else 1 with what differs."""
    differ = [name for name in DOCUMENTS if not filecmp.cmp(os.path.join(out, name), os.path.join(docs, name), shallow=False)]
    if not differ:
        print(f"{', '.join(DOCUMENTS)}: the same bytes as in {docs}")
        return 0
    for name in differ:
        print(f"{name} differs from {os.path.join(docs, name)} (regenerate it: bench/report.py)")
        if name.endswith(".md"):
            with open(os.path.join(docs, name)) as a, open(os.path.join(out, name)) as b:
                sys.stdout.writelines(list(difflib.unified_diff(a.readlines(), b.readlines(), "docs/" + name,
                                                                "regenerated", n=1))[:60])
    return 1


def write(build, out):
    library = os.path.join(build, "liblayernorm_cuda.so")
    kernel_hashes, config_hashes = build_hashes(build)
    families = binary.families(CUDA, library)
    kernels = sass_kernels(build)
    widest = widest_block_row(kernels)
    widths = {c for (_, c, _), _ in TARGETS} | {8, 256, 1152, 1536, 1544, 2048, 3072, 3080, 65536, widest}
    keys = [(arch, k, w) for _, arch, _ in SASS_GPUS for k in binary.KERNELS for w in sorted(widths)]
    sm_of = {arch: sm for _, arch, sm in SASS_GPUS}
    answers = occupancy(build, [(sm_of[a], binary.threads_of(k), kernels[a][k].registers, kernels[a][k].static_shared,
                                 binary.dynamic_shared(k, w)) for a, k, w in keys])
    occ = dict(zip(keys, answers))

    def occ_of(arch, kernel, width):
        return occ[(arch, kernel, width)]

    audit = binary.jit_audit(build)  # the shipped SASS, and the compute_52 PTX for other GPUs
    jit = [a for a in audit if a["image"] == "compute_52 PTX"]
    jit_archs = sorted({a["arch"] for a in jit}, key=binary.capability)
    kernel_of = routes(build, [shape for shape, _ in TARGETS])
    runs, copies, before = sim_runs(kernel_hashes, config_hashes)
    host_code = library_hash(library)
    os.makedirs(out, exist_ok=True)
    sim_run = sim_run_module()
    rows_of = fraction_rows(sim_run)
    ratio_plot(os.path.join(out, "ratios.png"), runs, copies, families, rows_of)
    dates = sorted({r["date"] for rs in [*runs.values(), *copies.values()] for r in rs})
    commits = sorted({r["commit"] for rs in runs.values() for r in rs})
    sections = [
        "# Performance of liblayernorm_cuda\n",
        "No GPU was available: every ratio below is simulated. It is GPGPU-Sim's time of the kernel over that of a "
        "copy of the same bytes in the same configuration, not a hardware figure, and each configuration is only "
        "as good as the platform figures it is built from (see *Simulator configurations*). The SASS tables are "
        "the machine code that GPUs run. Generated by `bench/report.py` from the CSVs in `bench/` and a build of "
        "the library: a simulator run is shown where it ran the PTX of that build's kernel on the configuration "
        f"as it is (the runs shown are of {', '.join(commits) or 'no commit'}); do not edit by hand.\n",
        "## How fast on my GPU\n",
        "The kernel's own simulated time over the copy's at each target shape (launch latency left out): median of "
        "the perturbed runs, and in brackets the least and greatest ratio that any pair of runs gives; ✗ marks a "
        "target that some run misses. The image is the one CUDA's compatibility rule has the driver load from "
        "the fat binary. A dash is a figure no run provides. `hopper` simulates a fraction of GH200's SMs, so a "
        f"call's rows are simulated at the rows per SM of the whole GPU: {TARGETS[0][0][0]} rows at "
        f"{rows_of('hopper', TARGETS[0][0][0])} (*The fraction of GH200's SMs*).\n",
        first_screen(families, runs, copies, rows_of),
        "![simulated time over the copy's, per target shape](ratios.png)\n",
        "How exact the results are, against a float64 layer norm and PyTorch's, is in `accuracy.md`.\n",
        "## What the bytes allow at 4096 rows\n",
        "The least time a kernel's memory traffic can take: the bytes the simulator counted at DRAM and at "
        "L2, each moved at its configuration's peak rate, whichever takes longer. Over the copy's own time it is "
        "the least ratio to the copy that those bytes allow; a reload kernel reads its row twice by design, which "
        "shows in its bytes beyond the copy's. The copy's own floor over its time shows how near a kernel that "
        "does nothing but move bytes comes to its floor.\n",
        floor_section(runs, copies, *sim_runs(kernel_hashes, config_hashes, "sim-traffic.csv")[:2]),
        f"### What the latencies allow at GH200's {TARGETS[0][0][0]}-row calls\n",
        latency_floor_section(runs, copies, config_hashes, rows_of),
        "## Decode-size calls: one warp per row\n",
        decode_section(build, runs, copies, config_hashes, sim_timelines(kernel_hashes, config_hashes)),
        "## Machine code at the target shapes\n",
        "Registers, resident warps per SM (the occupancy calculator's, at the shape's width) and instructions per "
        "element of the code each image runs; for the compiled PTX the range over the architectures that compile "
        "it, with ptxas standing in for the driver.\n",
        machine_code_table(kernels, kernel_of, occ_of, jit_figures(build, jit, kernel_of)),
        "## The GPUs that compile the PTX\n",
        "Every GPU without matching SASS in the library compiles its compute_52 PTX when it loads it: "
        f"{capability_text(jit_archs)}. Offline, ptxas stands in for the driver's compiler, whose version is the "
        "user's; the toolchain's nvdisasm no longer reads the SASS of the oldest of them, so their instruction "
        "counts are dashes. The simulator runs the PTX itself. Own time, median of the runs, least and greatest "
        "ratio in brackets; \"before\" is the kernels before their rounding was written for targets without a "
        "bf16 conversion.\n",
        jit_margin_section(audit, jit, jit_archs, read_csv("jit-audit-before.csv")),
        jit_ratio_section(runs, copies, before),
        "## Host cost of one call\n",
        host_cost_section(host_code),
        "## Reference\n",
        "### SASS of each kernel\n",
        "Per thread. Spills would show as stack or local memory. Static shared memory excludes what sm_90 reserves "
        "for the system in every block. Loads in flight are the 16-byte loads of a lane that are issued before "
        "the first use of their results, in the statistics pass and in the output pass "
        "(`layernorm_support.binary.loads_in_flight`). Instructions per element are those of the statistics "
        "pass and the output pass together: a loop kernel's unrolled loops, a fixed-width kernel's code before "
        "its first shuffle and after its last (`layernorm_support.binary.pass_instructions`), less the code that "
        "only a NaN reaches: below sm_80 a group holding a NaN is rounded on a path of its own, which ordinary data "
        "never takes (`layernorm_support.binary.ordinary_path`).\n",
        sass_section(kernels),
        "### Each architecture's code\n",
        "`layernorm_support.binary.jit_audit`: the shipped SASS, and for the GPUs without SASS in the library "
        "the compute_52 PTX compiled offline by the ptxas named, which stands in for the driver's. Resident warps "
        "of a block-per-row kernel are at the widest row of its band; instructions per element are per pass.\n",
        jit_section(audit),
        "### Theoretical occupancy\n",
        "From the toolkit's occupancy calculator (`support/occupancy`) with the published per-SM limits. Block-per-row "
        "kernels are shown at both ends of their width band, with 2·cols bytes of dynamic shared memory.\n",
        occupancy_section(occ_of, widest),
        "### Simulator runs\n",
        "`sim/timing.py` runs each kernel once per launch latency in GPGPU-Sim's performance mode, one "
        "simulator process per kernel, so that each starts with a cold L2. The kernel and the copy start alike "
        "from DRAM: with the L2 warmed by the driver's copies, each would read part of its input from a cache "
        "state that depends on the L2's size rather than on the kernel, and the output left dirty in L2 would "
        "be missing from the DRAM counts. At a few rows that output stays in L2 even from a cold start, so the "
        "DRAM writes there are low for both. Own cycles leave the launch latency "
        "out. The copy is the simulator driver's copy kernel, one 16-byte read-only load and one 16-byte store "
        "per thread. DRAM share: bytes the simulator counted at DRAM over the median run's own time, against "
        "the configuration's peak. Only the runs of this build's PTX are shown, at the simulator's own occupancy; "
        "the runs of earlier builds and of other occupancies stay in the CSVs (`docs/history.md`)"
        + (f". Runs made {dates[0]} to {dates[-1]}.\n" if dates else ".\n"),
        sim_runs_section(runs, copies),
        "### Simulator configurations\n",
        "The simulator executes PTX, not SASS: its instruction counts, registers and scheduling are the PTX's, so "
        "the SASS above remains the evidence of what a GPU runs. No configuration is a real GPU: each is GPGPU-Sim's "
        "tested RTX 3070 one with the platform's published figures put in (`sim/run` names their sources).\n",
        sim_config_section(),
        "### The fraction of GH200's SMs\n",
        fraction_section(kernel_hashes, config_hashes, rows_of),
        "### The CPU stand-in's kernel throughput\n",
        "How fast the test suite's GPU stand-in runs the kernels, first on one host thread, then on all.\n",
        standin_section(host_code),
    ]
    with open(os.path.join(out, "performance.md"), "w") as f:
        f.write("\n".join(sections))
    accuracy.write_document(BENCH, out)
    print(f"wrote {', '.join(DOCUMENTS)} into {out}")


if __name__ == "__main__":
    sys.exit(main())
