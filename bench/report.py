#!/usr/bin/env python3
"""Writes docs/performance.md and docs/roofline.png from the built library.

    PYTHONPATH=tests/support bench/report.py [--build build]

Reads the SASS and resource usage of build/liblayernorm_cuda.so (through layernorm_testing.artifact),
runs build/bench/occupancy for the theoretical occupancy and build/tests/run/standin_bench for the
figures measured on the CPU stand-in, and models each kernel against the DRAM floor on Jetson AGX
Orin and H100 SXM. The matplotlib plot needs Debian's python3-matplotlib (scripts/setup).
"""
import argparse
import os
import subprocess

from layernorm_testing import artifact

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# Published figures, plus the two assumptions of the model (DRAM latency and the fixed work of a
# row's dependent chain) stated in the report.
DEVICES = [
    {"name": "Jetson AGX Orin", "arch": "sm_87", "sm": 87, "sms": 16, "bandwidth": 204.8e9, "clock": 1.3e9,
     "latency": 500e-9, "l2": 4 << 20},
    {"name": "H100 SXM", "arch": "sm_90a", "sm": 90, "sms": 132, "bandwidth": 3.35e12, "clock": 1.98e9,
     "latency": 600e-9, "l2": 50 << 20},
]
ROW_OVERHEAD = 0.3e-6  # reduction, statistics and the division/rsqrt latency of one row
LOAD_BYTES = 512  # one 16-byte load by each of 32 lanes

ROWS = [1, 8, 32, 33, 256, 1024, 4096, 16384, 65536]
BANDS = {
    artifact.WARP_KERNEL: [256, 1152, 2048, 4096, 16384, 65536],
    "layernorm_bias_bf16_vec8_kernel<128>": [8, 256, 512, 1024, 1536],
    "layernorm_bias_bf16_vec8_kernel<256>": [1544, 2040, 2056, 3072],
    "layernorm_bias_bf16_vec8_kernel<512>": [3080, 4096, 8192, 16384, 24496],
}
for k in artifact.ROWS4_KERNELS:
    BANDS[k] = [artifact.rows4_layout(k)[0]]


def threads_of(kernel):
    if kernel in artifact.BLOCK_KERNELS:
        return int(kernel.split("<")[1].rstrip(">"))
    return 32 if kernel == artifact.WARP_KERNEL else 128


def x_reads(kernel):
    return 2 if kernel == artifact.WARP_KERNEL or "reloadx" in kernel else 1


class Kernel:
    """What the SASS of one kernel at one architecture says."""

    def __init__(self, name, code, usage, arch):
        self.name = name
        self.code = code
        self.registers = usage["REG"]
        self.stack = usage["STACK"]
        self.local = usage["LOCAL"]
        self.static_shared = usage["SHARED"] - artifact.RESERVED_SHARED[arch]
        self.loops = [artifact.loop_profile(body) for body in artifact.loops(code)]
        loop_instructions = sum(p["instructions"] for p in self.loops)
        # The path every warp takes ends at the last EXIT before the first subroutine (the
        # division's slow path, reached only for unusual operands, ends in RET).
        first_ret = next((i for i, ins in enumerate(code) if ins.opcode.startswith("RET")), len(code))
        main_end = max(i for i, ins in enumerate(code[:first_ret]) if ins.opcode == "EXIT")
        self.straight = main_end + 1 - loop_instructions
        # Thread instructions per element in the steady state: the loops with the most groups per
        # iteration (unrolled main loops), or the whole straight-line code of a fixed-width kernel.
        if self.loops:
            per_kind = {}
            for p in self.loops:
                if p["groups"] and (p["kind"] not in per_kind or p["groups"] > per_kind[p["kind"]]["groups"]):
                    per_kind[p["kind"]] = p
            self.per_element = sum(p["per_element"] for p in per_kind.values())
            stats = per_kind.get("statistics")
            self.loads_in_flight = stats["groups"] if stats else 1
        else:
            width, per_lane, _, _ = artifact.rows4_layout(name)
            self.per_element = self.straight * 32 / width
            self.loads_in_flight = per_lane
        self.counts = {op: artifact.count(code, op) for op in ("LDG", "STG", "LDS", "STS", "SHFL", "BAR")}
        self.atomics = artifact.count(code, "ATOM") + artifact.count(code, "ATOMS") + artifact.count(code, "RED")


def occupancy(build, queries):
    """[(blocks per SM, warps per SM, occupancy, limiter)] for (sm, threads, regs, static, dynamic)."""
    text = "".join(f"{sm} {t} {r} {s} {d}\n" for sm, t, r, s, d in queries)
    out = subprocess.run([os.path.join(build, "bench", "occupancy")], input=text, capture_output=True, text=True,
                         check=True).stdout.split("\n")
    return [(int(a), int(b), float(c), d) for a, b, c, d in (line.split() for line in out if line)]


def model(kernel, device, occ, rows, cols):
    """Modelled time and what bounds it, for one kernel on one device at one shape."""
    threads = threads_of(kernel.name)
    fixed_width = kernel.name in artifact.ROWS4_KERNELS
    rows_per_block = 4 if fixed_width else 1
    blocks = -(-rows // rows_per_block)
    resident_blocks = min(blocks, occ[0] * device["sms"])
    groups = cols // 8
    # A second read of x finds the row in L2 while the rows in flight fit in it (the simulator's DRAM
    # counts show that at 4096 x 1152: the reload-x kernel reads no more from DRAM than its twin).
    resident_rows = min(rows, resident_blocks * rows_per_block)
    second_read_from_dram = x_reads(kernel.name) == 2 and resident_rows * 2 * cols > device["l2"]
    dram_bytes = rows * cols * (4 + (2 if second_read_from_dram else 0)) + 4 * cols

    # Bytes in flight: every resident warp that owns groups keeps its back-to-back loads of x
    # outstanding (a loop kernel's thread has at most groups / threads of them).
    if fixed_width:
        resident_warps = min(rows, resident_blocks * 4)
        loads_per_warp = kernel.loads_in_flight
    else:
        resident_warps = resident_blocks * min(threads // 32, -(-groups // 32))
        loads_per_warp = min(kernel.loads_in_flight, -(-groups // threads))
    in_flight = resident_warps * loads_per_warp * LOAD_BYTES
    mlp = min(1.0, in_flight / (device["bandwidth"] * device["latency"]))

    waves = -(-blocks // (occ[0] * device["sms"]))
    # Warp instructions per row: a fixed-width kernel's straight-line code once per row (its warp);
    # a loop kernel's loops per element plus the rest once per warp of the block (all warps reduce).
    if fixed_width:
        per_row = kernel.straight
    else:
        per_row = cols * kernel.per_element / 32 + kernel.straight * threads // 32
    bounds = {"bandwidth": dram_bytes / device["bandwidth"],
              "latency": max(waves * (2 * device["latency"] + ROW_OVERHEAD), dram_bytes / device["bandwidth"] / mlp
                             if mlp < 1.0 else 0.0),
              "issue": rows * per_row / (device["sms"] * 4 * device["clock"])}
    bound = max(bounds, key=lambda b: bounds[b])  # ties go to bandwidth, the first
    time = bounds[bound]
    return {"time": time, "bound": bound, "dram_fraction": dram_bytes / time / device["bandwidth"]}


def valid(kernel, rows):
    return rows <= 32 if kernel == artifact.WARP_KERNEL else rows > 32


def standin_figures(build):
    program = os.path.join(build, "tests", "run", "standin_bench")
    env = dict(os.environ, STANDIN_THREADS="1")
    cost = subprocess.run([program, "host-cost"], capture_output=True, text=True, check=True).stdout
    one_core = subprocess.run([program, "throughput"], capture_output=True, text=True, check=True, env=env).stdout
    all_cores = subprocess.run([program, "throughput"], capture_output=True, text=True, check=True).stdout
    return cost.rstrip(), one_core.rstrip() + "\n" + all_cores.rstrip()


SIM_CSV = os.path.join(ROOT, "bench", "sim-timing.csv")
SIM_CONFIGS = {"orin": "Orin-scaled (16 SMs, 1.3 GHz, 204.8 GB/s)", "rtx3070": "RTX 3070 (46 SMs, 1.132 GHz, 448 GB/s)"}


def sim_rows(path):
    """The simulator's timing runs (bench/sim_timing.py), newest row of each run."""
    import csv
    import re
    if not os.path.exists(path):
        return []
    runs = {}
    with open(path) as f:
        for r in csv.DictReader(f):
            m = re.search(r"(layernorm_bias_bf16_vec8_[a-z0-9_]*?kernel)ILi(\d+)E", r["kernel"])
            r["name"] = f"{m.group(1)}<{m.group(2)}>" if m else "copy"
            for k in ("rows", "cols", "reload_x", "cycles", "dram_read_bytes", "dram_write_bytes"):
                r[k] = int(r[k])
            for k in ("core_mhz", "dram_peak_gbs"):
                r[k] = float(r[k])
            r["seconds"] = r["cycles"] / (r["core_mhz"] * 1e6)
            r["dram_gbs"] = (r["dram_read_bytes"] + r["dram_write_bytes"]) / r["seconds"] / 1e9
            runs[(r["config"], r["ptx"], r["what"], r["rows"], r["cols"], r["reload_x"])] = r
    return list(runs.values())


def sim_pairs(rows):
    """(kernel run, copy run of the same matrix, config and PTX) for every kernel run that has one."""
    copies = {(r["config"], r["ptx"], r["rows"], r["cols"]): r for r in rows if r["what"] == "copy"}
    pairs = [(r, copies.get((r["config"], r["ptx"], r["rows"], r["cols"]))) for r in rows if r["what"] == "layernorm"]
    order = {c: i for i, c in enumerate(SIM_CONFIGS)}
    return sorted(pairs, key=lambda p: (p[0]["ptx"] != "sm_87", order.get(p[0]["config"], 9), -p[0]["rows"] * p[0]["cols"],
                                        p[0]["cols"], p[0]["reload_x"]))


def design_bytes(rows, cols):
    """DRAM bytes of one pass over x and out plus weight and bias: what the copy also moves, nearly."""
    return rows * cols * 4 + 4 * cols


def write_simulator_sections(w, kernels_by_arch, occ_of):
    pairs = sim_pairs(sim_rows(SIM_CSV))
    w("## 5. Simulated on GPGPU-Sim\n")
    if not pairs:
        w("`bench/sim-timing.csv` holds no runs: `bench/sim_timing.py` makes it (about a quarter of an hour per "
          "run of 4096 rows).\n")
        return
    dates = sorted({p[0]["date"] for p in pairs} | {p[1]["date"] for p in pairs if p[1]})
    commits = sorted({p[0]["commit"] for p in pairs})
    w(f"`bench/sim_timing.py`, runs made {dates[0]} to {dates[-1]} from the checkout{'s' if len(commits) > 1 else ''} {', '.join(commits)} "
      "(`bench/sim-timing.csv`). These runs time the kernels as they were before the load-order change of "
      "section 7 (their PTX is that of 5612ef9, debug lines aside); section 7 times the current kernels "
      "against the same copy kernel. GPGPU-Sim (accel-sim's dev branch at 667834cf with `sim/gpgpu-sim.patch`) runs the "
      "library as built in its performance mode, one kernel per simulator process. `cudaMemcpy` does not fill "
      "the L2 (`-gpgpu_perf_sim_memcpy 0`), so every kernel starts with a cold L2. The yardstick is a copy kernel "
      "over the same `rows × cols` bf16, one 16-byte load and one 16-byte store per thread, in the same "
      "configuration and PTX module. *Ratio* is kernel time ÷ copy time. *DRAM* is the traffic the simulator "
      "counted (reads + writes) ÷ time, against the configuration's peak. Up to the L2's 4 MB of the output "
      "are still dirty in L2 when a kernel ends and are never written back, for the copy as for the kernels.\n")
    w("Configurations: *rtx3070* is the simulator's tested `SM86_RTX3070` (46 SMs at 1132 MHz, 16 GDDR6 channels, "
      "448 GB/s, 4 MB L2) with the SHFL latency it lacks. *orin* is that configuration scaled to a Jetson AGX "
      "Orin: 16 SMs at 1.3 GHz and the DRAM command clock at 1600 MHz, so that its 16 channels of 16 bits "
      "(Orin's 256-bit bus) at 4 transfers a clock give Orin's 204.8 GB/s; the L2 is 4 MB like Orin's. The SMs, "
      "latencies and DRAM timings stay the 3070's: Ampere GA104 and GDDR6, not Orin's GA10B and LPDDR5. "
      "Neither is a model of real hardware, and no figure here is one.\n")
    w("The simulator executes PTX, not SASS. *sm_87* is the PTX from which ptxas makes the shipped sm_87 SASS "
      "(one `cvt.rn.bf16.f32` per output element, like the SASS's `F2F.BF16.F32`); *compute_52* is the shipped "
      "PTX, which rounds to bf16 with about a dozen integer instructions per element. Instruction counts, "
      "register allocation (and so occupancy, which the simulator takes from ptxas's register count of that "
      "PTX), load hoisting and scheduling are the PTX's, not ptxas's: the SASS audit of section 1 stays the "
      "evidence for what the hardware runs.\n")
    w("| config | PTX | shape | kernel | time | copy | ratio | DRAM | copy DRAM |")
    w("|---|---|---|---|---|---|---|---|---|")
    for r, c in pairs:
        shape = f"{r['rows']}×{r['cols']}" + (" reload" if r["reload_x"] else "")
        copy = f"{c['seconds'] * 1e6:.1f} µs" if c else "–"
        ratio = f"{r['seconds'] / c['seconds']:.2f}" if c else "–"
        copy_bw = f"{c['dram_gbs']:.0f} GB/s ({100 * c['dram_gbs'] / c['dram_peak_gbs']:.0f}%)" if c else "–"
        w(f"| {r['config']} | {r['ptx']} | {shape} | `{r['name']}` | {r['seconds'] * 1e6:.1f} µs | {copy} | {ratio} "
          f"| {r['dram_gbs']:.0f} GB/s ({100 * r['dram_gbs'] / r['dram_peak_gbs']:.0f}%) of {r['dram_peak_gbs']:.1f} "
          f"| {copy_bw} |")
    w("")

    # The model of section 3 at the Orin-scaled runs: same SM count, clock and DRAM peak as its Orin.
    orin = DEVICES[0]
    w("## 6. The model beside the simulator\n")
    w("The model of section 3, for Jetson AGX Orin, at the shapes of the *orin* runs (the same SM count, clock and "
      "DRAM peak). Both columns of percentages are 4 bytes per element plus `weight` and `bias` ÷ time ÷ "
      "204.8 GB/s.\n")
    w("| shape | kernel | PTX | model | model bound | simulated | simulated ÷ model |")
    w("|---|---|---|---|---|---|---|")
    for r, c in pairs:
        if r["config"] != "orin":
            continue
        m = model(kernels_by_arch[orin["arch"]][r["name"]], orin, occ_of(orin, r["name"], r["cols"]), r["rows"],
                  r["cols"])
        sim_fraction = design_bytes(r["rows"], r["cols"]) / r["seconds"] / orin["bandwidth"]
        shape = f"{r['rows']}×{r['cols']}" + (" reload" if r["reload_x"] else "")
        w(f"| {shape} | `{r['name']}` | {r['ptx']} | {100 * m['dram_fraction']:.0f}% | {m['bound']} "
          f"| {100 * sim_fraction:.0f}% | {r['seconds'] / m['time']:.2f} |")
    w("")
    for paragraph in simulator_story(pairs, kernels_by_arch, occ_of):
        w(paragraph + "\n")


def span(values, scale=100, digits=0, unit="%"):
    lo, hi = f"{scale * min(values):.{digits}f}", f"{scale * max(values):.{digits}f}"
    return (lo if lo == hi else f"{lo}–{hi}") + unit


def simulator_story(pairs, kernels_by_arch, occ_of):
    """What the Orin-scaled runs say about the model, in figures taken from the runs."""
    orin = DEVICES[0]
    runs = {(r["ptx"], r["rows"], r["cols"], r["reload_x"]): (r, c) for r, c in pairs if r["config"] == "orin" and c}
    sm87 = [(r, c) for (ptx, *_), (r, c) in runs.items() if ptx == "sm_87"]
    if not sm87:
        return ["No Orin-scaled run of the sm_87 PTX yet: the model stands unconfirmed."]
    big = [(r, c) for r, c in sm87 if r["rows"] * r["cols"] >= 1 << 22]
    out = []
    copy_eff = [c["dram_gbs"] / c["dram_peak_gbs"] for r, c in big] or [1.0]
    ratios = [r["seconds"] / c["seconds"] for r, c in big]
    fractions = [design_bytes(r["rows"], r["cols"]) / r["seconds"] / orin["bandwidth"] for r, c in big]
    if big:
        out.append(
            f"**Where they disagree.** At 4 M elements and more the model puts every simulated kernel at 100% of peak, "
            f"bound by bandwidth. The simulator puts them at {span(fractions)} "
            f"(4 bytes per element ÷ time), {span(ratios, 1, 2, '×')} the copy's time. Two things make up "
            f"the difference. First, the simulated DRAM never delivers its peak: the copy itself moves "
            f"{span(copy_eff)} of it, where the model assumes 100%. Section 3 "
            "already says that real parts reach 87–90% on a copy, so this part is expected. Second, the kernels take "
            "longer than the copy. The copy has one load and one store per thread and nothing between them. A "
            "layer-norm warp's row is a chain: the loads of `x`, the shuffle reduction, the division and rsqrt, "
            "then the loads of `weight` and `bias` and the stores. In the PTX that the simulator runs, each "
            "group's loads of `weight` and `bias` come after the previous group's store, so the output pass of "
            "the four-rows kernel at 1152 waits on five dependent memory round trips per row. In the sm_87 SASS, "
            "ptxas issues 8 of those 10 loads before the first store (`cuobjdump -sass`). Under load the "
            "simulator's mean memory latency is about 1000 core cycles (`averagemflatency` of runs kept with "
            "`sim/run --keep`: 1018 for the kernel at 4096×1152, 1159 for the copy), about 780 ns at 1.3 GHz "
            "against the model's 500 ns. Section 7 moves those loads ahead of their uses: at 4096×1152 the "
            "ratio goes only from 1.16 to 1.14, so at large shapes the chain is a small part of the gap, while "
            "at few rows (below) it is most of it.")
    key = ("compute_52", 4096, 1152, 0)
    if key in runs and ("sm_87", 4096, 1152, 0) in runs:
        (a, ac), (b, bc) = runs[key], runs[("sm_87", 4096, 1152, 0)]
        out.append(
            f"**The issue's 51–60%** came from the compute_52 PTX. At 4096×1152 on *orin* it takes "
            f"{a['seconds'] * 1e6:.0f} µs ({a['seconds'] / ac['seconds']:.2f}× the copy), the sm_87 PTX "
            f"{b['seconds'] * 1e6:.0f} µs ({b['seconds'] / bc['seconds']:.2f}×). The difference is the dozen integer "
            "instructions per element that round to bf16 without `cvt.rn.bf16.f32`: the compute_52 kernel executes "
            "about 33 thread instructions per element against 21 for the sm_87 PTX (functional runs, "
            "`sim/run --functional --keep DIR -- time layernorm 64 1152 0`, the count in DIR/sim.log). The "
            "longer chain per row leaves fewer loads in flight. The compute_52 figures apply only to GPUs that "
            "JIT the shipped PTX; Orin and Hopper run the sm_87 and sm_90a SASS.")
    few = [(r, c) for r, c in sm87 if r["rows"] <= 32]
    for r, c in few:
        m = model(kernels_by_arch[orin["arch"]][r["name"]], orin, occ_of(orin, r["name"], r["cols"]), r["rows"],
                  r["cols"])
        out.append(
            f"**Few rows.** At {r['rows']}×{r['cols']} the model and the simulator agree that latency bounds the "
            f"warp-per-row kernel, not on how much: {m['time'] * 1e6:.1f} µs modelled, {r['seconds'] * 1e6:.1f} µs "
            f"simulated (the copy, with one load per thread, takes {c['seconds'] * 1e6:.1f} µs). The model "
            "charges a row two dependent DRAM round trips. A lane of this kernel walks "
            f"{r['cols'] // 8 // 32} groups in each of its two passes. The PTX's loops take one group per "
            "iteration and the simulator issues in order, stopping at the first use of each load, so every "
            "group costs a memory round trip (these are the kernels before the load-order change; section 7 "
            "batches 16 groups per lane in the statistics pass and 8 in the output pass, in the PTX and the "
            "SASS alike, and takes 16×4096 from 5.69 to 2.44 times the copy). The model's latency figures are "
            "dropped with its bandwidth verdicts.")
    out.append(
        "**Verdict.** The model is corrected in one respect: the second read of `x` comes from L2 while the rows "
        "in flight fit there (section 3), as the simulator's DRAM counts show. It is not corrected for the rest. "
        "What the simulator suggests matters, the chain of dependent memory round trips in the PTX's order, "
        "is not what the SASS runs, and the simulator's memory system is its model of an Ampere GPU with "
        "GDDR6, not a measurement of Orin. So the model's *bandwidth* verdicts are "
        "dropped: a *B* in section 3 means only that the design's DRAM bytes bound the time from below, "
        "not that a kernel reaches that bound. No figure in this document shows a kernel at 90% of peak. "
        "The simulated shapes put the shipped design at about "
        + (span(fractions) if big else "an unmeasured fraction")
        + " of peak (4 bytes per element ÷ time) on the Orin-scaled configuration, with the caveats above. The model's *issue* verdicts (narrow rows "
        "of the block-per-row kernel) were not simulated; they remain model figures.")
    return out


def write_plot(path, kernels_by_arch, occ_of):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    fig, axes = plt.subplots(1, 2, figsize=(12, 5.5), sharey=True)
    for ax, device in zip(axes, DEVICES):
        kernels = kernels_by_arch[device["arch"]]
        for name in artifact.KERNELS:
            rows = 32 if name == artifact.WARP_KERNEL else 16384
            widths = BANDS[name]
            fractions = [model(kernels[name], device, occ_of(device, name, w), rows, w)["dram_fraction"]
                         for w in widths]
            ax.plot(widths, [100 * f for f in fractions], marker="o", label=f"{name} ({rows} rows)")
        ax.set_xscale("log", base=2)
        ax.set_title(f"{device['name']} ({device['bandwidth'] / 1e9:.0f} GB/s), modelled")
        ax.set_xlabel("cols")
        ax.axhline(90, color="grey", linestyle=":", linewidth=1)
        ax.grid(True, alpha=0.3)
    axes[0].set_ylabel("modelled % of peak DRAM bandwidth")
    handles, labels = axes[0].get_legend_handles_labels()
    fig.tight_layout(rect=(0, 0.22, 1, 1))
    fig.legend(handles, labels, loc="lower center", ncol=2, fontsize=7)
    fig.savefig(path, dpi=110)


def read_csv(name):
    import csv
    path = os.path.join(ROOT, "bench", name)
    if not os.path.exists(path):
        return []
    with open(path, newline="") as f:
        return list(csv.DictReader(f))


# The speed targets: (rows, cols, reload_x) and the largest ratio to the copy kernel, None where the
# figure is only reported. A shape the CSV has no run of shows dashes.
TARGETS = [((4096, 1152, 0), 1.25), ((4096, 1152, 1), 1.25), ((4096, 2048, 0), 1.25), ((4096, 2048, 1), 1.25),
           ((4096, 4096, 0), 1.25), ((4096, 8192, 0), 1.25), ((1024, 4096, 0), None), ((512, 8192, 0), None),
           ((2048, 8192, 0), None), ((16, 4096, 0), 2.5), ((32, 1152, 0), None), ((8, 16384, 0), None),
           ((4096, 256, 0), None), ((4096, 512, 0), None), ((4096, 1024, 0), None), ((2048, 512, 0), None)]


def write_targets(w, ratios, kernel_of):
    """Before and after against each target, sm_87 PTX, in both configurations. ratios: kernel cycles
    over the copy's, by (config, ptx, version, rows, cols, reload_x) as the CSV spells them."""
    ratio = {(config, version, int(rows), int(cols), int(reload_x)): value
             for (config, ptx, version, rows, cols, reload_x), value in ratios.items() if ptx == "sm_87"}

    def cell(*key):  # three decimals, so that a verdict at the target's edge can be read off
        return f"{ratio[key]:.3f}" if key in ratio else "–"

    w("Against the targets (sm_87 PTX; ratio to the copy kernel):\n")
    w("| rows × cols, reload_x | kernel | target | Orin before | Orin after | met | RTX 3070 before | RTX 3070 after |")
    w("|---|---|---|---|---|---|---|---|")
    for (rows, cols, reload_x), target in TARGETS:
        after = ratio.get(("orin", "after", rows, cols, reload_x))
        met = "–" if target is None or after is None else "yes" if after <= target else "no"
        kernel = kernel_of.get((str(rows), str(cols), str(reload_x)))
        w(f"| {rows} × {cols}, {reload_x} | {f'`{kernel}`' if kernel else '–'} | {f'≤ {target}' if target else 'reported'} | "
          f"{cell('orin', 'before', rows, cols, reload_x)} | {cell('orin', 'after', rows, cols, reload_x)} | {met} | "
          f"{cell('rtx3070', 'before', rows, cols, reload_x)} | {cell('rtx3070', 'after', rows, cols, reload_x)} |")
    w("")


def dram_share(run):
    """A run's DRAM traffic (reads and write-backs) over its time, as a share of the configuration's peak."""
    seconds = int(run["cycles"]) / (float(run["core_mhz"]) * 1e6)
    return (int(run["dram_read_bytes"]) + int(run["dram_write_bytes"])) / seconds / (float(run["dram_peak_gbs"]) * 1e9)


SCHEDULER_STATES = ["issued", "scoreboard", "pipeline_full", "idle"]


def scheduler_share(run, state):
    """The percentage of a run's scheduler cycles spent in one of SCHEDULER_STATES."""
    return 100 * int(run[f"sched_{state}"]) / sum(int(run[f"sched_{k}"]) for k in SCHEDULER_STATES)


def per_element(run):
    """Thread instructions the simulator executed per matrix element."""
    return int(run["thread_instructions"]) / (int(run["rows"]) * int(run["cols"]))


def write_bounds(w, runs, copies, kernel_of):
    """What the simulator says bounds each kernel now: its current runs that recorded the warp
    schedulers' cycles (bench/sim_timing.py), beside the copy kernel's over the same matrix."""
    current = [r for r in runs if r["version"] == "after" and r["what"] != "copy" and r.get("sched_issued")]
    if not current:
        return

    def states(r):
        return " / ".join(f"{scheduler_share(r, k):.0f}" for k in SCHEDULER_STATES)

    w("What bounds each kernel now (Orin-scaled config, sm_87 PTX). Every cycle of every warp scheduler is "
      "counted once: it *issued* a warp instruction, or it issued none because every warp with an instruction "
      "was waiting for an operand (*scoreboard*, mostly a load in flight), or a ready warp found its pipeline "
      "full (*pipeline full*, mostly the load/store unit refusing more requests), or no warp had an "
      "instruction (*idle*: barriers, warps that have exited, or SMs waiting for the grid's last blocks). "
      "Fetch latency is the simulator's mean from a memory request's issue to its data's return. "
      "Instructions are thread instructions per element.\n")
    w("| rows × cols, reload_x | kernel | ratio | DRAM: kernel / copy | instructions per element | "
      "fetch latency: kernel / copy (cycles) | scheduler cycles, %: issued / scoreboard / pipeline full / idle "
      "(copy) |")
    w("|---|---|---|---|---|---|---|")
    key = lambda r: (r["config"], r["rows"], r["cols"])
    largest_first = lambda r: (-int(r["rows"]) * int(r["cols"]), r["cols"], r["reload_x"])
    for r in sorted((r for r in current if r["config"] == "orin"), key=largest_first):
        c = copies[key(r)]
        copy_states = f" ({states(c)})" if c.get("sched_issued") else ""
        copy_latency = c.get("mean_fetch_latency_cycles") or "–"
        w(f"| {r['rows']} × {r['cols']}, {r['reload_x']} | `{kernel_of[(r['rows'], r['cols'], r['reload_x'])]}` | "
          f"{int(r['cycles']) / int(c['cycles']):.3f} | {100 * dram_share(r):.0f}% / {100 * dram_share(c):.0f}% | "
          f"{per_element(r):.1f} | {r['mean_fetch_latency_cycles']} / {copy_latency} | "
          f"{states(r)}{copy_states} |")
    w("")
    write_bound_notes(w, runs, copies)


def write_bound_notes(w, runs, copies):
    """Each kernel's bound in words, every figure read off the runs; a kernel whose runs are missing
    is left out."""
    def run(version, rows, cols, reload_x=0):
        found = [r for r in runs if r["config"] == "orin" and r["ptx"] == "sm_87" and r["version"] == version
                 and r["what"] != "copy" and (int(r["rows"]), int(r["cols"]), int(r["reload_x"])) == (rows, cols, reload_x)]
        return found[-1] if found else None

    def ratio(r):
        return int(r["cycles"]) / int(copies[(r["config"], r["rows"], r["cols"])]["cycles"])

    def mb(n):
        return f"{int(n) / 1e6:.1f} MB"

    held = [run("after", 4096, 1152), run("after", 4096, 2048)]
    reload_ = [run("after", 4096, 1152, 1), run("after", 4096, 2048, 1)]
    reload_batched = run("first form", 4096, 2048, 1)
    if all(r and r.get("sched_issued") for r in held + reload_) and reload_batched:
        w(f"**Four-rows kernels** (targets met but one). They wait on the memory system. Their schedulers find "
          f"a ready warp's load/store pipeline full in {scheduler_share(held[0], 'pipeline_full'):.0f}% and "
          f"{scheduler_share(held[1], 'pipeline_full'):.0f}% of cycles (x held, 1152 and 2048) and "
          f"{scheduler_share(reload_[0], 'pipeline_full'):.0f}% and {scheduler_share(reload_[1], 'pipeline_full'):.0f}% (x read twice), "
          f"against the copy's {scheduler_share(copies[('orin', '4096', '1152')], 'pipeline_full'):.0f}%, and rarely wait on "
          f"an operand. A group costs four 16-byte accesses where x is held (x, weight, bias, out) and five where "
          f"it is read twice, against the copy's two: every warp reads its row's weight and bias itself, which "
          f"the launch geometry (one row per warp, no shared memory) fixes. At 1152 the second read of x comes "
          f"from L2 entirely: the reload kernel reads {mb(reload_[0]['dram_read_bytes'])} from DRAM, as the "
          f"register kernel does ({mb(held[0]['dram_read_bytes'])}), and is {ratio(reload_[0]):.2f}× the copy. At 2048 "
          f"it reads "
          f"{mb(reload_[1]['dram_read_bytes'])} for {mb(held[1]['dram_read_bytes'])} of x: the rows in flight "
          f"(4 per block; 10 blocks per SM, which its 48 registers allow in the simulator as at sm_87; 16 SMs: "
          f"up to 2.6 MB of x) and the output written behind them overflow the 4 MB L2, so part of the second read goes to DRAM again. That kernel, {ratio(reload_[1]):.3f}× the "
          f"copy, misses its target; what would meet it is fewer rows in flight or x held, and both are fixed "
          f"(the launch geometry, and the variant's purpose of keeping registers low). Tried: issuing the "
          f"reload kernels' output loads in batches, as the first form did, was {ratio(reload_batched):.2f}× at 2048 "
          f"and cost "
          f"registers (38 instead of 32 at 1152 on sm_90a).\n")
    wide = [run("after", 1024, 4096), run("after", 4096, 4096)]
    counted = next((r for r in reversed(wide) if r and r.get("sched_issued")), None)
    if counted and wide[1]:
        text = (f"**Block per row, 512 threads** ({ratio(wide[1]):.3f}× the copy at 4096 × 4096, the target's edge). "
          f"It is issue-bound in the simulator: at {counted['rows']} × 4096 the schedulers issue in "
          f"{scheduler_share(counted, 'issued'):.0f}% of cycles, and the PTX executes {per_element(counted):.1f} thread "
          f"instructions per element against the copy's "
          f"{per_element(copies[('orin', '1024', '4096')]):.1f}. At 4096 columns each of the block's 512 threads "
          f"owns one group, and all sixteen warps run the block reduction, thread 0's statistics and the "
          f"barriers for it: the per-row work is spread over one group per thread, which the geometry (512 "
          f"threads per row at these widths) fixes. The simulator counts the PTX's instructions; section 1 "
          f"counts the SASS's only in its loops, so how much of this bound the hardware shares is not "
          f"measured here.")
        eight = run("after", 4096, 8192) or run("after", 2048, 8192)
        if eight:
            text += (f" At 8192 columns two groups per thread carry the same per-row work: {eight['rows']} × 8192 "
                     f"is {ratio(eight):.3f}× the copy.")
        w(text + "\n")
    narrow = [run("after", 4096, c) for c in (256, 512, 1024)]
    if all(narrow) and narrow[1].get("sched_issued"):
        w(f"**Block per row, 128 threads, narrow rows** (reported): {ratio(narrow[0]):.2f}, {ratio(narrow[1]):.2f} "
          f"and {ratio(narrow[2]):.2f}× the copy at 256, 512 and 1024 columns. The bound is the geometry: one "
          f"row per block of four warps. At 256 columns a row is 32 groups, so one warp of the four holds data "
          f"and the other three only take part in the reduction; at 512, two. An SM holds 12 such blocks "
          f"(1536 threads), so it has at most 12 rows in flight, 6 KB of x at 256 columns, where the copy keeps "
          f"24 KB. At 4096 × 512 the PTX executes {per_element(narrow[1]):.1f} instructions per element, and "
          f"the schedulers are idle in {scheduler_share(narrow[1], 'idle'):.0f}% of cycles (warps at barriers). These "
          f"shapes lost 1–4% to the statistics pass's batch of 4 groups, whose three empty slots a thread of "
          f"a narrow row still tests: loaded one group per iteration, as before, 4096 × 512 is "
          f"{ratio(run('tried: plain statistics loop', 4096, 512)):.2f}× and 4096 × 256 "
          f"{ratio(run('tried: plain statistics loop', 4096, 256)):.2f}×. The batch is kept: it is what keeps "
          f"four of a thread's loads in flight in the sm_90a SASS (three without), and at 4096 columns, the "
          f"width with a target, it is the fastest of the three forms (1024 × 4096: {ratio(wide[0]):.3f} with it, "
          f"{ratio(run('tried: plain statistics loop', 1024, 4096)):.3f} without, "
          f"{ratio(run('tried: full batches, then one at a time', 1024, 4096)):.3f} with full batches and a "
          f"one-group tail); the tail form also costs up to four registers at sm_87 (36 instead of 32 at 128 "
          f"threads).\n")
    few = run("after", 16, 4096)
    if few and few.get("sched_issued"):
        w(f"**Warp per row, short batches** (target met: {ratio(few):.2f}× at 16 × 4096). Latency-bound: 16 rows "
          f"put one warp on each of the 16 SMs, so three of each SM's four schedulers have nothing to issue "
          f"(idle {scheduler_share(few, 'idle'):.0f}%), and the one warp waits on its loads "
          f"(scoreboard {scheduler_share(few, 'scoreboard'):.0f}%; mean fetch latency {few['mean_fetch_latency_cycles']} "
          f"cycles). A row is two dependent passes, the reduction between them, each pass now with 16 and 8 "
          f"groups per lane in flight; one warp per row is the geometry.\n")


def load_order_section(w, build, library, cuobjdump, kernels_by_arch, occ_of):
    """Loads in flight before and after the kernels issued each batch of loads ahead of its uses, and
    what GPGPU-Sim timed before and after (bench/loads-in-flight-before.csv, bench/sim-before-after.csv)."""
    w("## 7. Loads in flight before and after the load-order change, and the simulator's time against a copy kernel\n")
    w("A warp waits at the first instruction that needs a load's result. The loads it has issued by then are "
      "what it has in flight. Counted by `tests/artifact.py` (`loads_in_flight`), in address order, for the "
      "statistics pass (a loop kernel's statistics loop, or a fixed-width kernel's code before its first "
      "shuffle) and the output pass. The compute_52 PTX is what GPUs without SASS in the library compile; "
      "GPGPU-Sim executes PTX in the order it is written. The SASS is what ptxas made of it and what a GPU runs. *Before* is the library at the "
      "commit named in `bench/loads-in-flight-before.csv`; *now* is this build.\n")
    before = {(r["code"], r["kernel"]): r for r in read_csv("loads-in-flight-before.csv")}
    now = {}
    for k, code in artifact.ptx(cuobjdump, library).items():
        now[("compute_52 PTX", k)] = artifact.loads_in_flight(code) + ("",)
    for arch, kernels in kernels_by_arch.items():
        for k, kernel in kernels.items():
            now[(f"{arch} SASS", k)] = artifact.loads_in_flight(kernel.code) + (kernel.registers,)
    # Resident blocks before and now at one width of each kernel's band (the widest but one, where a
    # block kernel's row still leaves shared memory for more than one block), from the same calculator.
    devices = {d["arch"]: d for d in DEVICES}
    cases = [(arch, k) for arch in kernels_by_arch for k in artifact.KERNELS if before.get((f"{arch} SASS", k))]
    width_of = {k: BANDS[k][-2] if len(BANDS[k]) > 1 else BANDS[k][0] for k in artifact.KERNELS}
    queries = [(devices[arch]["sm"], threads_of(k), int(before[(f"{arch} SASS", k)]["registers"]),
                kernels_by_arch[arch][k].static_shared, 2 * width_of[k] if k in artifact.BLOCK_KERNELS else 0)
               for arch, k in cases]
    blocks_before = {case: occ[0] for case, occ in zip(cases, occupancy(build, queries))}
    w("Resident blocks per SM are at the width named beside the kernel, with its launch's shared memory. "
      "The four-rows kernels order their loads per target (`kernel.cu` says why): at sm_90a their statistics "
      "pass keeps the plain load-and-sum order, which ptxas hoists as far there, and everywhere the reload "
      "kernels' output pass takes one group at a time. Issued in batches, those loads cost the register "
      "kernel at 1152 a resident block at sm_90a (64 registers) and the reload kernel at 1152 a quarter of "
      "its warps (38 registers); no four-rows kernel now has fewer resident blocks than before, which "
      "`tests/artifact.py` checks.\n")
    w("| kernel | code | statistics: before → now | output: before → now | registers: before → now | "
      "blocks per SM: before → now |")
    w("|---|---|---|---|---|---|")
    for k in artifact.KERNELS:
        for code in ("compute_52 PTX", "sm_87 SASS", "sm_90a SASS"):
            b = before.get((code, k))
            s_, o_, r_ = now[(code, k)]
            arch = code.split()[0]
            blocks = (f"{blocks_before[(arch, k)]} → {occ_of(devices[arch], k, width_of[k])[0]} "
                      f"(width {width_of[k]})" if (arch, k) in blocks_before else "–")
            if b:
                w(f"| `{k}` | {code} | {b['statistics']} → {s_} | {b['output']} → {o_} | "
                  f"{b['registers'] or '–'} → {r_ or '–'} | {blocks} |")
    w("")
    runs = read_csv("sim-before-after.csv")
    if not runs:
        return
    w("GPGPU-Sim, performance mode, cold L2, one kernel per simulator run; ratio = kernel cycles ÷ cycles of "
      "the copy kernel (one 16-byte load and store per thread) over the same matrix in the same "
      "configuration. DRAM = bytes the simulator counted at DRAM (reads and write-backs; output still "
      "dirty in L2 at the end is not counted) ÷ time ÷ the configuration's peak. A mark after a figure "
      "points to the note under the table about that run.\n")
    notes = sorted({r["note"] for r in runs if r["note"]})
    mark = {note: f" [{i + 1}]" for i, note in enumerate(notes)}
    copies = {(r["config"], r["rows"], r["cols"]): r for r in runs if r["what"] == "copy"}

    ratios, cells = {}, {}
    for r in runs:
        if r["what"] != "copy" and (r["config"], r["rows"], r["cols"]) in copies:
            c = copies[(r["config"], r["rows"], r["cols"])]
            key = (r["config"], r["ptx"], r["version"], r["rows"], r["cols"], r["reload_x"])
            ratios[key] = int(r["cycles"]) / int(c["cycles"])
            cells[key] = f"{ratios[key]:.2f} ({100 * dram_share(r):.0f}%){mark.get(r['note'], '')}"
    shapes = sorted({(k[3], k[4], k[5]) for k in cells}, key=lambda t: (-int(t[0]) * int(t[1]), t))
    columns = sorted({k[:3] for k in cells}, key=lambda c: (c[0] != "orin", c[1] != "sm_87", c[2] != "before", c[2] != "after", c))
    kernel_of = {(r["rows"], r["cols"], r["reload_x"]): artifact.kernel_name(r["kernel"]) for r in runs
                 if r["what"] != "copy"}
    w("| rows × cols, reload_x | kernel | Orin copy cycles (DRAM) | " +
      " | ".join(f"{c} {p} {v}" for c, p, v in columns) + " |")
    w("|---" * (len(columns) + 3) + "|")
    for rows, cols, reload_x in shapes:
        c = copies[("orin", rows, cols)] if ("orin", rows, cols) in copies else None
        copy_cell = f"{c['cycles']} ({100 * dram_share(c):.0f}%)" if c else "–"
        w(f"| {rows} × {cols}, {reload_x} | `{kernel_of[(rows, cols, reload_x)]}` | {copy_cell} | " +
          " | ".join(cells.get((*col, rows, cols, reload_x), "–") for col in columns) + " |")
    w("")
    for note in notes:
        w(f"{mark[note].strip()} {note}\n")
    write_targets(w, ratios, kernel_of)
    write_bounds(w, runs, copies, kernel_of)
    commits = sorted({f"{r['version']} {r['commit']}" for r in runs if r["what"] != "copy"})
    w(f"\nMade {min(r['date'] for r in runs)} to {max(r['date'] for r in runs)} from " + ", ".join(commits) + ".\n")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    library = os.path.join(build, "liblayernorm_cuda.so")
    cuobjdump = os.path.join(ROOT, ".toolchain", "cuda-12.8", "bin", "cuobjdump")
    usage = artifact.resource_usage(os.path.join(build, "resource-usage.txt"))
    kernels_by_arch = {}
    for device in DEVICES:
        arch = device["arch"]
        code = artifact.sass(cuobjdump, library, arch)
        kernels_by_arch[arch] = {k: Kernel(k, code[k], usage[arch][k], arch) for k in artifact.KERNELS}

    # Occupancy of every kernel at every width of its band, one calculator run.
    queries, keys = [], []
    for device in DEVICES:
        for name, k in kernels_by_arch[device["arch"]].items():
            for w in BANDS[name]:
                dynamic = 2 * w if name in artifact.BLOCK_KERNELS else 0
                queries.append((device["sm"], threads_of(name), k.registers, k.static_shared, dynamic))
                keys.append((device["arch"], name, w))
    occ_table = dict(zip(keys, occupancy(build, queries)))

    def occ_of(device, name, width):
        return occ_table[(device["arch"], name, width)]

    cost, rate = standin_figures(build)
    docs = os.path.join(ROOT, "docs")
    os.makedirs(docs, exist_ok=True)
    write_plot(os.path.join(docs, "roofline.png"), kernels_by_arch, occ_of)

    out = []
    w = out.append
    w("# Performance of liblayernorm_cuda\n")
    w("Generated by `bench/report.py` from the built library; do not edit by hand. Section 1 and 2 are read off "
      "the compiled code. Section 3 is a **model**, not a measurement. No GPU was available; "
      "`bench/benchmark` measures on real hardware.\n")
    w("## 1. What the compiler made of each kernel\n")
    w("Per thread. Spills would show as stack or local memory. Static shared memory excludes the 1 KiB that sm_90 "
      "reserves for the system in every block. Global memory instructions are all 128-bit: `LDG.E.128.CONSTANT` (read-only path) "
      "and `STG.E.128`, checked by the `artifact` test. *Instr/element* counts the thread instructions per element "
      "in the steady state (the unrolled loops, or the whole straight-line code of a fixed-width kernel).\n")
    w("| kernel | arch | registers | stack | local | static shared | LDG | STG | LDS | STS | SHFL | BAR | atomics "
      "| instr/element |")
    w("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|")
    for device in DEVICES:
        for name, k in kernels_by_arch[device["arch"]].items():
            c = k.counts
            w(f"| `{name}` | {device['arch']} | {k.registers} | {k.stack} | {k.local} | {k.static_shared} | {c['LDG']} "
              f"| {c['STG']} | {c['LDS']} | {c['STS']} | {c['SHFL']} | {c['BAR']} | {k.atomics} | {k.per_element:.1f} |")
    w("")
    w("The loop kernels' counts are those of the whole code; per group their loops issue:\n")
    for device in DEVICES[:1]:
        for name in artifact.BLOCK_KERNELS[:1] + [artifact.WARP_KERNEL]:
            for p in kernels_by_arch[device["arch"]][name].loops:
                w(f"- `{name}` {device['arch']}, {p['kind']} loop of {p['groups']} group(s) per iteration: "
                  f"{p['LDG']} LDG, {p['STG']} STG, {p['LDS']} LDS, {p['STS']} STS, {p['instructions']} instructions "
                  f"({p['per_element']:.1f} per element)")
    w("")
    w("Design figures confirmed by the `artifact` test: the four-rows kernels read each group of `x` once "
      "(register variant) or twice (reload-x variant), with one load each of `weight` and `bias` and one store per "
      "group; twelve shuffles per row in the warp-per-row and four-rows kernels; two barriers per block in the "
      "block-per-row kernel and none elsewhere; no atomics. In the block-per-row kernel the output loop reads the "
      "group kept in shared memory as two 64-bit shared loads (`LDS.64`): global traffic is unaffected.\n")

    w("## 2. Theoretical occupancy\n")
    w("From `cuda_occupancy.h` with the published limits: sm_87 has 16 SMs, 1536 threads, 64 K registers and "
      "164 KiB of shared memory per SM. sm_90 has 132 SMs, 2048 threads, 64 K registers and 228 KiB. Block-per-row "
      "kernels are shown at each end of their width band, where the dynamic shared memory is 2·cols bytes.\n")
    w("| kernel | cols | sm_87 blocks/SM | sm_87 occupancy | limiter | sm_90 blocks/SM | sm_90 occupancy | limiter |")
    w("|---|---|---|---|---|---|---|---|")
    for name in artifact.KERNELS:
        widths = BANDS[name]
        for width in sorted({widths[0], widths[-1]}):
            a = occ_of(DEVICES[0], name, width)
            b = occ_of(DEVICES[1], name, width)
            w(f"| `{name}` | {width} | {a[0]} | {100 * a[2]:.0f}% | {a[3]} | {b[0]} | {100 * b[2]:.0f}% | {b[3]} |")
    w("")
    r87 = kernels_by_arch["sm_87"]["layernorm_bias_bf16_vec8_rows4_kernel<2048>"]
    r90 = kernels_by_arch["sm_90a"]["layernorm_bias_bf16_vec8_rows4_kernel<2048>"]
    o87 = occ_of(DEVICES[0], r87.name, 2048)
    o90 = occ_of(DEVICES[1], r90.name, 2048)
    first_shuffle = next(i for i, ins in enumerate(r87.code) if ins.opcode.startswith("SHFL"))
    hoisted = artifact.count(r87.code[:first_shuffle], "LDG") - artifact.rows4_layout(r87.name)[1]
    x87 = occ_of(DEVICES[0], "layernorm_bias_bf16_vec8_rows4_reloadx_kernel<2048>", 2048)
    x90 = occ_of(DEVICES[1], "layernorm_bias_bf16_vec8_rows4_reloadx_kernel<2048>", 2048)
    reload87 = kernels_by_arch["sm_87"]["layernorm_bias_bf16_vec8_rows4_reloadx_kernel<2048>"]
    w(f"**Below target: the register four-rows kernel at 2048** ({r87.registers} registers at sm_87, "
      f"{r90.registers} at sm_90a: {100 * o87[2]:.0f}% and {100 * o90[2]:.0f}% against a 50% target). Each lane "
      "holds its 8 groups of `x` (32 registers) across the reduction, as the design requires. The output pass is "
      "fully unrolled, as the design also requires, so ptxas issues all 16 loads of `weight` and `bias` early to "
      f"hide their latency: at sm_87, {hoisted} of them go above the reduction's shuffles. That puts up to 64 "
      "more registers live "
      "alongside the held row. Only a register limit or launch bounds would make ptxas trade that latency hiding "
      "for occupancy, and the library declares neither. The kernel still keeps 16 warps × 8 loads × 512 bytes = "
      "64 KiB in flight per SM, several times the latency-bandwidth product per SM of either GPU "
      "(section 3). So the model finds it bandwidth-bound at large row counts even at this occupancy.\n")
    warp = [occ_of(d, artifact.WARP_KERNEL, 1152) for d in DEVICES]
    w(f"The warp-per-row kernel also runs at 1152 and 2048, but only for up to 32 rows. Its one-warp blocks are "
      f"capped at {warp[0][0]} resident per SM on sm_87 ({warp[0][3]}) and {warp[1][0]} on sm_90 ({warp[1][3]}): "
      f"{100 * warp[0][2]:.0f}% and {100 * warp[1][2]:.0f}%. The registers are those of its loads in flight "
      "(section 5). The cap cannot matter: its grid is at most 32 blocks, two per SM on Orin. Every other kernel "
      "that runs at 1152 or 2048 meets 50%.\n")
    w("The reload-x twin at 2048 was at 125 registers and 25% on sm_90 too, before the second read of `x` was "
      "typed so that the compilers could no longer fold it into the first. Folded, the twin held the row in "
      f"registers after all and read `x` once (24 loads per lane instead of 32). It now uses "
      f"{reload87.registers} registers at sm_87, which gives {100 * x87[2]:.0f}% (sm_87) and "
      f"{100 * x90[2]:.0f}% (sm_90).\n")

    w("## 3. Roofline model\n")
    w("**This is a model.** Nothing here was measured. Section 6 sets it beside the simulator, which does not "
      "confirm its *bandwidth* verdicts: read a *B* as a lower bound on the time, not as a kernel that reaches "
      "peak. Each shape's modelled time is the largest of three bounds:\n")
    w("- *bandwidth*: the DRAM bytes the design moves divided by the peak bandwidth. That is 4 bytes per element "
      "for the register and shared-memory kernels and 6 for the warp-per-row and reload-x kernels, plus "
      "`weight` and `bias` once. The second read of `x` is counted only when the rows in flight do not fit in "
      "L2 (4 MB on Orin, 50 MB on H100); otherwise it finds the row there, as the simulator shows (section 6). "
      "The bound is scaled down when the bytes in flight fall short of the "
      "latency-bandwidth product (Little's law). Bytes in flight = resident warps × the `x` loads a warp issues "
      "back to back (from the SASS above) × 512 bytes;")
    w("- *latency*: the waves of blocks the GPU needs (from the occupancy above), each taking at least two "
      f"dependent DRAM round trips plus {ROW_OVERHEAD * 1e6:.1f} µs for the reduction and statistics;")
    w("- *issue*: the warp instructions (from the SASS counts) at one per scheduler per cycle, 4 schedulers per SM. "
      "Every warp is charged its kernel's whole straight-line path, including what only thread 0 runs (the "
      "statistics) and the loops' remainder code. This overstates issue time, most for the block-per-row "
      "kernel with its 4 to 16 warps per row, so treat its *issue* verdicts as upper bounds.\n")
    w("Assumptions: " + "; ".join(f"{d['name']}: {d['bandwidth'] / 1e9:.1f} GB/s, {d['sms']} SMs, "
                                  f"{d['clock'] / 1e9:.2f} GHz, DRAM latency {d['latency'] * 1e9:.0f} ns"
                                  for d in DEVICES) +
      ". The model also assumes DRAM delivers its full peak once enough bytes are in flight. Real parts do not: "
      "a plain device-to-device copy reaches about 87–90%, so measured figures should sit below these by about "
      "that factor. A launch's fixed cost of a few microseconds is not counted.\n")
    w("Each cell gives the modelled percentage of peak DRAM bandwidth (DRAM bytes moved ÷ time ÷ peak) and the "
      "bound, Orin first and then H100. B is bandwidth, L latency (too few rows or bytes in flight), I issue.\n")
    w("![modelled fraction of peak](roofline.png)\n")
    letter = {"bandwidth": "B", "latency": "L", "issue": "I"}
    for name in artifact.KERNELS:
        rows_list = [r for r in ROWS if valid(name, r)]
        design = 2 * x_reads(name) + 2
        w(f"### `{name}`: {design} bytes per element by design\n")
        w("| rows \\ cols | " + " | ".join(str(c) for c in BANDS[name]) + " |")
        w("|---" * (len(BANDS[name]) + 1) + "|")
        for rows in rows_list:
            cells = []
            for cols in BANDS[name]:
                parts = []
                for device in DEVICES:
                    m = model(kernels_by_arch[device["arch"]][name], device, occ_of(device, name, cols), rows, cols)
                    parts.append(f"{100 * m['dram_fraction']:.0f}% {letter[m['bound']]}")
                cells.append(" / ".join(parts))
            w(f"| {rows} | " + " | ".join(cells) + " |")
        w("")
    # Where the targets stand, from the same model.
    misses = []
    for name in ["layernorm_bias_bf16_vec8_rows4_kernel<1152>", "layernorm_bias_bf16_vec8_rows4_kernel<2048>"] + \
            artifact.BLOCK_KERNELS:
        for device in DEVICES:
            for rows in (4096, 16384, 65536):
                for cols in BANDS[name]:
                    m = model(kernels_by_arch[device["arch"]][name], device, occ_of(device, name, cols), rows, cols)
                    if m["dram_fraction"] < 0.9:
                        misses.append(f"`{name}` {rows}×{cols} on {device['name']}: "
                                      f"{100 * m['dram_fraction']:.0f}% ({m['bound']})")
    w("### Against the 90% target (register and shared-memory kernels, 4096 rows and more)\n")
    if misses:
        w("The model puts these shapes below 90%. All of them are narrow rows in the block-per-row kernel. "
          "Every warp of the block runs the block reduction and waits for thread 0's statistics, whatever the "
          "width. At a few hundred columns that fixed work per row costs more instruction issue than moving "
          "the row does (*issue*). Where the rows that fit on the GPU at once cannot keep enough loads in "
          "flight, latency bounds it instead (*latency*). Fewer threads per block would help these shapes, "
          "but the routing fixes 128 threads for every width up to 1536:\n")
        for m in misses:
            w(f"- {m}")
    else:
        w("Every shape of these kernels with 4096 rows or more is modelled at 90% or more.")
    w("These are the model's figures. The simulated ones (section 5) are lower for every shape simulated; "
      "section 6 compares them.")
    w("")

    w("## 4. Measured on the CPU stand-in\n")
    w("`build/tests/run/standin_bench`. First, the host cost of one call with kernel execution switched off. The "
      "stand-in's bare launch costs tens of nanoseconds, against microseconds for a real `cudaLaunchKernel`, "
      "so the ratio to a bare launch overstates what the entry point adds on a GPU. The third line compares "
      "with the same four runtime calls that the compiled launch syntax and the closing `cudaPeekAtLastError` "
      "make, which leaves the library's own work: argument checks, routing and packing the arguments.\n")
    w("```\n" + cost + "\n```\n")
    w(f"Kernel throughput of the stand-in per host core, target at least 10 M elements/s. First on one core "
      f"(`STANDIN_THREADS=1`), then with every core of this machine ({os.cpu_count()}) running blocks in "
      "parallel:\n")
    w("```\n" + rate + "\n```\n")
    write_simulator_sections(w, kernels_by_arch, occ_of)
    load_order_section(w, build, library, cuobjdump, kernels_by_arch, occ_of)
    with open(os.path.join(docs, "performance.md"), "w") as f:
        f.write("\n".join(out))
    print(f"wrote {os.path.join(docs, 'performance.md')} and roofline.png")


if __name__ == "__main__":
    main()
