#!/usr/bin/env python3
"""Writes docs/performance.md and docs/ratios.png from the build and the CSVs in bench/.

    PYTHONPATH=support /usr/bin/python3 bench/report.py [--build build]

Reads the SASS and resource usage of the built library, runs the build's occupancy calculator and
the stand-in's benchmark (standin_bench), and renders the simulator's runs (bench/sim-runs.csv,
sim/timing.py makes them), the Python call cost (bench/python-call-cost.csv,
bench/python_call_cost.py) and the audit of the compute_52 PTX for other architectures. Every figure
in the document is computed here from one of them; the text around the figures holds none. What is
missing is marked as missing. matplotlib is Debian's python3-matplotlib (scripts/setup).
"""
import argparse
import csv
import os
import platform
import re
import statistics
import subprocess

from layernorm_support import binary
from layernorm_support.runs import build_commit, ratio_spread, spread


ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BENCH = os.path.join(ROOT, "bench")
DOCS = os.path.join(ROOT, "docs")

# The speed targets: (rows, cols, reload_x) and the largest ratio of the kernel's own time to the
# copy's on the Orin-scaled simulator.
TARGETS = [((4096, 1152, 0), 1.25), ((4096, 1152, 1), 1.25), ((4096, 2048, 0), 1.25), ((4096, 2048, 1), 1.25),
           ((4096, 4096, 0), 1.25), ((4096, 8192, 0), 1.25), ((16, 4096, 0), 2.5)]
# GPUs whose SASS the library holds: (name, arch, the occupancy calculator's sm).
SASS_GPUS = [("Jetson Orin", "sm_87", 87), ("Grace Hopper", "sm_90a", 90)]
# Simulator configurations (sim/run --config) and the PTX each GPU family runs there.
SIM_CONFIGS = [("orin", "Orin-scaled"), ("rtx3070", "RTX 3070")]
SIM_PTX = {"sm_87": "sm_87", "sm_90a": None, "compute_52": "compute_52"}
STANDIN_TARGET = 10e6  # elements per second per host core that the stand-in's kernels should reach
PYTHON_TARGETS = {"cuda-array-interface": 3.0, "dlpack": 4.0}  # µs a package call may add to the C call
# The GPUs that compile the compute_52 PTX: its output pass after ptxas may take at most this many
# instructions per element more than the same kernel's sm_87 SASS, and on the Orin-scaled simulator
# its ratio to the copy may be at most this multiple of the sm_87 PTX's, at these shapes.
JIT_OUTPUT_MARGIN = 3.5
JIT_RATIO_TARGET = 1.05
JIT_SHAPES = [(4096, 1152, 0), (4096, 1152, 1), (4096, 2048, 0), (4096, 2048, 1), (16, 4096, 0)]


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
        per_element = float(a["stats_per_element"]) + float(a["output_per_element"])
        grouped.setdefault((a["kernel"], c), []).append((int(a["registers"]), warps, per_element))
    return {key: (span([v[0] for v in vs]), span([v[1] for v in vs]), span([v[2] for v in vs], 1))
            for key, vs in grouped.items()}


def standin_bench(build, *args, threads=None):
    env = dict(os.environ, **({"STANDIN_THREADS": str(threads)} if threads else {}))
    return subprocess.run([os.path.join(build, "tests", "run", "standin_bench"), *args], capture_output=True,
                          text=True, check=True, env=env).stdout


def host_cost(build):
    """[(path, ns per call, the entry point's cost over this path's or None, target or None)] from the
    stand-in's host-cost benchmark."""
    rows = []
    for line in standin_bench(build, "host-cost").splitlines()[1:]:
        m = re.match(r"\s+(.*?)\s{2,}([\d.]+) ns(?:\s+ratio ([\d.]+))?(?: \(target <= ([\d.]+)\))?", line)
        if m:
            rows.append((m.group(1), float(m.group(2)), m.group(3) and float(m.group(3)),
                         m.group(4) and float(m.group(4))))
    return rows


def standin_throughput(build):
    """{kernel: (shape, one core, all cores)} in elements per second per host core."""
    found = {}
    for threads in (1, None):
        for line in standin_bench(build, "throughput", threads=threads).splitlines()[1:]:
            kernel, rows, _, cols, rate = line.split()[:5]
            found.setdefault(kernel, [f"{rows} × {cols}"]).append(float(rate) * 1e6)
    return found


def machine():
    with open("/proc/cpuinfo") as f:
        model = next((l.split(":", 1)[1].strip() for l in f if l.startswith("model name")), platform.machine())
    return f"{model}, {len(os.sched_getaffinity(0))} cores, load average {os.getloadavg()[0]:.1f}"


# ---- data from the CSVs ----------------------------------------------------------------------------

def read_csv(name):
    path = os.path.join(BENCH, name)
    if not os.path.exists(path):
        return []
    with open(path, newline="") as f:
        return list(csv.DictReader(f))


def sim_runs():
    """The simulator's runs of builds of commits (rows of a build with changes are left out), each
    kernel run keyed by (config, ptx, rows, cols, reload_x), each copy by (config, rows, cols)."""
    kernels, copies = {}, {}
    for r in read_csv("sim-runs.csv"):
        if "+" in r["commit"] or not r["commit"]:
            continue
        shape = (int(r["rows"]), int(r["cols"]), int(r["reload_x"]))
        if r["what"] == "layernorm":
            kernels.setdefault((r["config"], r["ptx"], *shape), []).append(r)
        elif r["what"] == "copy":
            copies.setdefault((r["config"], *shape[:2]), []).append(r)
    before = {key: [r for r in runs if r["label"] == "before"] for key, runs in kernels.items()}
    kernels = {key: current(runs) for key, runs in kernels.items()}
    return ({key: runs for key, runs in kernels.items() if runs}, copies,
            {key: runs for key, runs in before.items() if runs})


def current(runs):
    """The runs of the kernels as they are now: those of the newest label, "before" never."""
    labels = {}
    for r in runs:
        if r["label"] != "before":
            labels.setdefault(r["label"], []).append(r)
    return max(labels.values(), key=lambda rs: max(r["date"] for r in rs)) if labels else []


def cycles(runs, column="own_cycles"):
    return [int(r[column]) for r in runs]


def ratio(kernel_runs, copy_runs, column="own_cycles"):
    """(median, least, greatest) ratio of the kernel's cycles to the copy's, or None."""
    if not kernel_runs or not copy_runs:
        return None
    return ratio_spread(cycles(kernel_runs, column), cycles(copy_runs, column))


def dram_share(runs):
    """The median run's DRAM traffic over its own time, as a share of the configuration's peak."""
    r = sorted(runs, key=lambda r: int(r["own_cycles"]))[len(runs) // 2]
    seconds = int(r["own_cycles"]) / (float(r["core_mhz"]) * 1e6)
    return (int(r["dram_read_bytes"]) + int(r["dram_write_bytes"])) / seconds / (float(r["dram_peak_gbs"]) * 1e9)


SCHEDULER_STATES = ["issued", "scoreboard", "pipeline_full", "idle"]


def scheduler_shares(runs):
    """Percentages of the median run's scheduler cycles in each of SCHEDULER_STATES, or None."""
    r = sorted(runs, key=lambda r: int(r["own_cycles"]))[len(runs) // 2]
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

def at_a_glance(kernels, kernel_of, occ_of, jit_archs, jit_of, runs, copies):
    """The opening table: per GPU family and target shape, the kernel, its simulated ratio to the copy
    (own time, and with the launch latency) and the figures of its machine code."""
    families = [(f"{name} ({arch} SASS)", arch) for name, arch, _ in SASS_GPUS]
    families.append((f"every other GPU ({', '.join(jit_archs) or 'not audited'}: compute_52 PTX)", "compute_52"))
    rows = []
    for family, code in families:
        for (r, c, x), target in TARGETS:
            k = kernel_of[(r, c, x)]
            ptx = SIM_PTX[code]
            measured = [(runs.get((config, ptx, r, c, x)), copies.get((config, r, c))) if ptx else (None, None)
                        for config, _ in SIM_CONFIGS]
            ratios = [[ratio(k_runs, c_runs, column) for column in ("own_cycles", "cycles_with_launch")]
                      for k_runs, c_runs in measured]
            counts = " / ".join(f"{len(k_runs or [])} × {len(c_runs or [])}" for k_runs, c_runs in measured) if ptx else "–"
            met = " / ".join(verdict(s, target) for s in ratios[0]) if ratios[0][0] else "not simulated"
            if code == "compute_52":
                figures = jit_of.get((k, c), ("–", "–", "–"))
            else:
                kernel = kernels[code][k]
                figures = [kernel.registers, occ_of(code, k, c)[1], f"{kernel.per_element:.1f}"]
            first = (r, c, x) == TARGETS[0][0]  # the family is named on its first row
            rows.append([family if first else "", shape_cell(r, c, x), f"`{k}`", f"≤ {target}",
                         *(spread_cell(s) for pair in ratios for s in pair), counts, met, *figures])
    header = ["GPU", "rows × cols, reload_x", "kernel", "target",
              *(f"{n}: {what}" for _, n in SIM_CONFIGS for what in ("own time", "with launch")),
              "runs: kernel × copy, " + " / ".join(n for _, n in SIM_CONFIGS),
              "target met, Orin-scaled: own / with launch", "registers", "resident warps per SM",
              "instructions per element"]
    return table(header, rows)


def span(values, digits=0):
    if not values:
        return "–"
    low, high = f"{min(values):.{digits}f}", f"{max(values):.{digits}f}"
    return low if low == high else f"{low}–{high}"


def ratio_plot(path, runs, copies):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.patches import Patch
    series = [(config, ptx, f"{name}, {ptx} PTX") for config, name in SIM_CONFIGS for ptx in ("sm_87", "compute_52")]
    fig, ax = plt.subplots(figsize=(11, 4.8))
    width = 0.8 / len(series)
    top = max(target for _, target in TARGETS)
    handles = []
    for i, (config, ptx, label) in enumerate(series):
        xs, medians, errors = [], [], [[], []]
        for j, ((r, c, x), _) in enumerate(TARGETS):
            s = ratio(runs.get((config, ptx, r, c, x)), copies.get((config, r, c)))
            if s:
                xs.append(j + (i - (len(series) - 1) / 2) * width)
                medians.append(s[0])
                errors[0].append(s[0] - s[1])
                errors[1].append(s[2] - s[0])
        ax.bar(xs, medians, width, yerr=errors, capsize=2, color=f"C{i}")
        handles.append(Patch(color=f"C{i}", label=label if xs else f"{label}: no runs"))
        top = max([top, *(m + e for m, e in zip(medians, errors[1]))])
    for j, (_, target) in enumerate(TARGETS):
        ax.hlines(target, j - 0.45, j + 0.45, colors="black", linestyles="dashed", linewidth=1,
                  label="target" if j == 0 else None)
    ax.axhline(1.0, color="grey", linewidth=1, label="copy of the same bytes")
    ax.set_ylim(0, 1.15 * top)
    ax.set_xticks(range(len(TARGETS)))
    ax.set_xticklabels([f"{r}×{c}\nreload_x {x}" for (r, c, x), _ in TARGETS], fontsize=8)
    ax.set_ylabel("kernel's own time ÷ copy's (simulated)")
    ax.legend(handles=ax.get_legend_handles_labels()[0] + handles, fontsize=7, ncol=3)
    ax.grid(True, axis="y", alpha=0.3)
    fig.tight_layout()
    fig.savefig(path, dpi=110)


def host_cost_section(build, commit):
    out = [f"C, from `standin_bench host-cost` on the CPU stand-in with kernel execution off, measured on "
           f"{machine()} at {commit} when this document was generated. The stand-in's launch is far cheaper "
           "than a GPU driver's, so the ratios overstate what the entry point adds on a GPU.\n"]
    rows = [[p, f"{ns:.1f}", f"{r:.3f}" if r else "–", f"≤ {t}" if t else "–",
             ("yes" if r <= t else "no") if t else "–"] for p, ns, r, t in host_cost(build)]
    out.append(table(["path", "ns per call", "entry point ÷ this path", "target", "met"], rows))
    # Rows are appended as they are measured: the last of each protocol and path is the current one.
    python = list({(r["protocol"], r["path"]): r for r in read_csv("python-call-cost.csv")}.values())
    if not python:
        out.append("Python: `bench/python-call-cost.csv` holds no rows yet (`bench/python_call_cost.py` makes them).\n")
        return "\n".join(out)
    out.append("Python, from `bench/python-call-cost.csv` (`bench/python_call_cost.py`): the package's call on the "
               "CPU stand-in with kernel execution off, each row with the machine and commit it was measured on.\n")
    rows = []
    for r in python:
        target = PYTHON_TARGETS.get(r["protocol"])
        over = float(r["over_direct_us"]) if r["over_direct_us"] else None
        met = "–" if target is None or over is None else "yes" if over <= target else "no"
        rows.append([r["protocol"], r["path"], spread_cell((float(r["median_us"]), float(r["min_us"]),
                                                            float(r["max_us"])), 2),
                     f"{over:.2f}" if over is not None else "–", f"≤ {target}" if target else "–", met,
                     r.get("load_average") or "–", r["machine"], r["python"], r["commit"]])
    out.append(table(["protocol", "path", "µs per call, median (least–greatest)", "over the direct call, µs",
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
        return f"{figure(b)}→{figure(a)}" if b else figure(a)

    rows = []
    for k in binary.KERNELS:
        cells, margins = [], []
        for arch in jit_archs:
            a, b = now.get((k, arch)), then.get((k, arch))
            if a is None or k not in sm87:
                cells.append("–")
                continue
            margins.append(float(a["output_per_element"]) - sm87[k])
            cells.append(" · ".join([change(b, a, lambda r: f"{float(r['output_per_element']) - sm87[k]:+.1f}"),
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


def sim_config_section():
    """The simulator's configurations as sim/run builds them from GPGPU-Sim's tested RTX 3070 one."""
    import importlib.machinery
    import importlib.util
    loader = importlib.machinery.SourceFileLoader("sim_run", os.path.join(ROOT, "sim", "run"))
    sim_run = importlib.util.module_from_spec(importlib.util.spec_from_loader("sim_run", loader))
    loader.exec_module(sim_run)
    path = os.path.join(ROOT, ".toolchain", "gpgpu-sim", "src", sim_run.CONFIG_DIR, "gpgpusim.config")
    if not os.path.exists(path):
        return "GPGPU-Sim's source is not in this tree (`sim/setup`), so its configuration is not read here.\n"
    with open(path) as f:
        base = f.read()
    rows = []
    for config, name in SIM_CONFIGS:
        text = base + "\n" + "\n".join(sim_run.COLD_L2 + sim_run.CONFIGS[config])

        def option(key):
            return sim_run.option(text, key)
        clocks = option("-gpgpu_clock_domains").split(":")
        channels, bus = int(option("-gpgpu_n_mem")), int(option("-gpgpu_dram_buswidth"))
        peak = channels * bus * int(option("-dram_data_command_freq_ratio")) * float(clocks[3]) * 1e6 / 1e9
        sets, line, ways = (int(v) for v in option("-gpgpu_cache:dl2").split(",")[0].split(":")[1:4])
        l2 = sets * line * ways * channels * int(option("-gpgpu_n_sub_partition_per_mchannel"))
        sms = int(option("-gpgpu_n_clusters")) * int(option("-gpgpu_n_cores_per_cluster"))
        rows.append([name, f"`--config {config}`", sms, option("-gpgpu_num_sched_per_core"), f"{float(clocks[0]):.0f}",
                     f"{channels} × {8 * bus} bits at {float(clocks[3]):.0f} MHz × {option('-dram_data_command_freq_ratio')}",
                     f"{peak:.1f}", f"{l2 / 2**20:.0f} MiB", option("-gpgpu_kernel_launch_latency"),
                     "no" if option("-gpgpu_perf_sim_memcpy") == "0" else "yes"])
    return table(["configuration", "sim/run", "SMs", "schedulers per SM", "core MHz", "DRAM", "peak DRAM GB/s",
                  "L2", "launch latency, cycles", "memcpy fills L2"], rows)


def standin_section(build):
    rows = [[f"`{k}`", shape, f"{one / 1e6:.1f}", f"{every / 1e6:.1f}", "yes" if min(one, every) >= STANDIN_TARGET else "no"]
            for k, (shape, one, every) in standin_throughput(build).items()]
    return table(["kernel", "rows × cols", "M elements/s per core, one host thread",
                  "M elements/s per core, all host threads", f"≥ {STANDIN_TARGET / 1e6:.0f} M/s"], rows)


# ---- the document ----------------------------------------------------------------------------------

def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    build = os.path.abspath(parser.parse_args().build)
    commit = build_commit(build)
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
    jit_archs = sorted({a["arch"] for a in jit}, key=lambda a: int(re.sub(r"\D", "", a)))
    kernel_of = routes(build, [shape for shape, _ in TARGETS])
    runs, copies, before = sim_runs()
    os.makedirs(DOCS, exist_ok=True)
    ratio_plot(os.path.join(DOCS, "ratios.png"), runs, copies)
    dates = sorted({r["date"] for rs in [*runs.values(), *copies.values()] for r in rs})
    sections = [
        "# Performance of liblayernorm_cuda\n",
        f"Generated by `bench/report.py` from the build of {commit}; do not edit by hand. No GPU was available: "
        "the ratios are GPGPU-Sim's, each kernel's own simulated time over that of a copy of the same bytes in "
        "the same configuration, and are not hardware figures. The machine-code figures are the SASS in the "
        "library (and, for other GPUs, what ptxas makes of its compute_52 PTX). On a GPU, `build/bench/benchmark` "
        "gives the same ratio to a device-to-device copy. What was changed and tried before is in `history.md`.\n",
        "## At a glance\n",
        "Each ratio is the kernel's simulated time over the copy's, first their own times, then with the "
        "simulator's fixed launch latency in both, which weighs most at few rows: median of the runs, least and "
        "greatest ratio that any pair of runs gives in brackets. Resident "
        "warps per SM are the occupancy calculator's at the shape's width. A dash is a figure that no run or "
        "audit provides.\n",
        at_a_glance(kernels, kernel_of, occ_of, jit_archs, jit_figures(build, jit, kernel_of), runs, copies),
        "![simulated time over the copy's, per target shape](ratios.png)\n",
        "## The GPUs that compile the PTX\n",
        "Every GPU without SASS in the library compiles its compute_52 PTX when it loads it. Offline, ptxas "
        "stands in for the driver's compiler, whose version is the user's; the simulator runs the PTX itself. "
        "Own time, median of the runs, least and greatest ratio in brackets; \"before\" is the kernels before "
        "their rounding was written for targets without a bf16 conversion.\n",
        jit_margin_section(audit, jit, jit_archs, read_csv("jit-audit-before.csv")),
        jit_ratio_section(runs, copies, before),
        "## Host cost of one call\n",
        host_cost_section(build, commit),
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
        "the configuration's peak. Runs of builds with uncommitted changes are left out; where a kernel changed, "
        "the runs of its current label are shown and its history stays in the CSVs"
        + (f". Runs made {dates[0]} to {dates[-1]}.\n" if dates else ".\n"),
        sim_runs_section(runs, copies),
        "### Simulator configurations\n",
        "The simulator executes PTX, not SASS: its instruction counts, registers and scheduling are the PTX's, so "
        "the SASS above remains the evidence of what a GPU runs. Neither configuration models a real GPU.\n",
        sim_config_section(),
        "### The CPU stand-in's kernel throughput\n",
        f"`standin_bench throughput`, measured on {machine()} at {commit}: how fast the test suite's GPU "
        "stand-in runs the kernels, first on one host thread, then on all.\n",
        standin_section(build),
    ]
    with open(os.path.join(DOCS, "performance.md"), "w") as f:
        f.write("\n".join(sections))
    print(f"wrote {os.path.join(DOCS, 'performance.md')} and ratios.png")


if __name__ == "__main__":
    main()
