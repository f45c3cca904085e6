#!/usr/bin/env python3
"""Writes docs/performance.md and docs/roofline.png from the built library.

    bench/report.py [--build build]

Reads the SASS and resource usage of build/liblayernorm_cuda.so (through tests/artifact.py),
runs build/bench/occupancy for the theoretical occupancy and build/tests/run/standin_bench for the
figures measured on the CPU stand-in, and models each kernel against the DRAM floor on Jetson AGX
Orin and H100 SXM. The matplotlib plot needs Debian's python3-matplotlib (scripts/setup).
"""
import argparse
import os
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests"))
import artifact  # noqa: E402

# Published figures, plus the two assumptions of the model (DRAM latency and the fixed work of a
# row's dependent chain) stated in the report.
DEVICES = [
    {"name": "Jetson AGX Orin", "arch": "sm_87", "sm": 87, "sms": 16, "bandwidth": 204.8e9, "clock": 1.3e9,
     "latency": 500e-9},
    {"name": "H100 SXM", "arch": "sm_90a", "sm": 90, "sms": 132, "bandwidth": 3.35e12, "clock": 1.98e9,
     "latency": 600e-9},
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
    dram_bytes = rows * cols * (2 * x_reads(kernel.name) + 2) + 4 * cols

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
    w(f"The warp-per-row kernel also runs at 1152 and 2048, but only for up to 32 rows. Its one-warp blocks meet "
      f"the limit on resident blocks per SM ({warp[0][0]} on sm_87, {warp[1][0]} on sm_90), which caps it at "
      f"{100 * warp[0][2]:.0f}% and {100 * warp[1][2]:.0f}%. The cap cannot matter: its grid is at most 32 blocks, "
      "two per SM on Orin. Every other kernel that runs at 1152 or 2048 meets 50%.\n")
    w("The reload-x twin at 2048 was at 125 registers and 25% on sm_90 too, before the second read of `x` was "
      "typed so that the compilers could no longer fold it into the first. Folded, the twin held the row in "
      f"registers after all and read `x` once (24 loads per lane instead of 32). It now uses "
      f"{reload87.registers} registers at sm_87, which gives {100 * x87[2]:.0f}% (sm_87) and "
      f"{100 * x90[2]:.0f}% (sm_90).\n")

    w("## 3. Roofline model\n")
    w("**This is a model.** Nothing here was measured. Each shape's modelled time is the largest of three "
      "bounds:\n")
    w("- *bandwidth*: the DRAM bytes the design moves divided by the peak bandwidth. That is 4 bytes per element "
      "for the register and shared-memory kernels and 6 for the warp-per-row and reload-x kernels, plus "
      "`weight` and `bias` once. The bound is scaled down when the bytes in flight fall short of the "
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
    with open(os.path.join(docs, "performance.md"), "w") as f:
        f.write("\n".join(out))
    print(f"wrote {os.path.join(docs, 'performance.md')} and roofline.png")


if __name__ == "__main__":
    main()
