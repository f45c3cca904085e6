#!/usr/bin/env python3
"""The simulator's timing tier: each kernel at the shapes users run, and the copy kernels moving the
same bytes, in GPGPU-Sim's performance mode, one simulator process per kernel (so every kernel
starts with a cold L2), on the RTX 3070 configuration and the Orin-scaled one (sim/run).

    sim/timing.py --build build [--jobs 3] [--configs orin,rtx3070] [--ptx sm_87]
                        [--shapes 4096x1152x0,...] [--what layernorm,copy,copy_unrestricted]
                        [--latencies 4998,4999,5000,5001,5002] [--label TEXT]
                        [--csv bench/sim-runs.csv] [--allow-changes] [--min-available-gb 6]
    sim/timing.py --timeline [--csv bench/sim-timeline.csv] --shapes 16x4096x0 ...
    sim/timing.py --summary [--csv bench/sim-runs.csv] [--what layernorm,copy,copy_unrestricted]

Every kernel runs once for each launch latency: the latency only delays the kernel's start against
the clocks of the memory system (the cycles it adds are taken out again), so the runs differ in
nothing that should matter, and the spread of their own cycles is the simulator's noise. Each figure
is the median of those runs with its minimum and maximum; the copies' spread is the control.

Appends one CSV row per finished run, so an interrupted sweep keeps what it measured and resumes;
bench/report.py turns the CSV into the tables of docs/performance.md. A build of a checkout with
uncommitted changes is refused unless --allow-changes (its rows are then marked "+changes"). Runs
are slow, single-threaded and large (each row's wall_s is its run's wall time): not for CI. The default
PTX is sm_87's, the closest to the shipped SASS; the copies are the driver's own PTX whatever --ptx is.

--timeline runs the library's kernel only, with sim/run --timeline, and appends one row per phase of
the first SM's first warp (statistics, reduction, output, drain) to bench/sim-timeline.csv: where a
short batch's cycles go, for bench/report.py.

--summary prints, per configuration, PTX, shape and label, the median ratio of each kernel's own
cycles to each copy's, and of the cycles with the launch latency, with the range that any pair of
runs gives.
"""
import argparse
import collections
import concurrent.futures
import csv
import datetime
import json
import os
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "support"))
from layernorm_support.runs import (DRAM_ACCESS_BYTES, FIELDS, L2_ACCESS_BYTES, TIMELINE_FIELDS,  # noqa: E402
                                    build_commit, machine, ratio_spread, read_runs, spread)

# rows x cols x reload_x. 4096 x 4096 and 4096 x 8192 are by far the slowest, so they are run on
# their own (--shapes 4096x4096x0,4096x8192x0 --latencies 5000).
SHAPES = ["4096x1152x0", "4096x1152x1", "4096x2048x0", "4096x2048x1", "16x4096x0", "32x1152x0", "8x16384x0"]
LATENCIES = [4998, 4999, 5000, 5001, 5002]  # the configuration's 5000 and its neighbours
PERTURBATION = "launch_latency"
def available_gb():
    with open("/proc/meminfo") as f:
        return next(int(l.split()[1]) for l in f if l.startswith("MemAvailable:")) / 2**20


def one_run(build, config, ptx, what, rows, cols, reload_x, latency, min_available_gb, variant_args=()):
    while available_gb() < min_available_gb:  # a shared machine without swap: wait for memory
        time.sleep(30)
    cmd = [sys.executable, os.path.join(ROOT, "sim", "run"), "--build", build, "--config", config, "--ptx", ptx,
           "--launch-latency", str(latency), *variant_args, "--", "time", what, str(rows), str(cols), str(reload_x)]
    start = time.monotonic()
    out = subprocess.run(cmd, capture_output=True, text=True)
    lines = [json.loads(l) for l in out.stdout.splitlines() if l.startswith("{")]
    summaries = [l for l in lines if "timeline" not in l]
    timelines = [l["timeline"] for l in lines if "timeline" in l]
    if out.returncode != 0 or len(summaries) != 1 or len(timelines) != ("--timeline" in variant_args):
        raise RuntimeError(f"{' '.join(cmd)} failed:\n{out.stdout[-3000:]}")
    return summaries[0], timelines[0] if timelines else None, round(time.monotonic() - start)


def row_of(s):
    """A CSV row's measured columns from sim/run's summary of one kernel."""
    return {"kernel": s["kernel"], "own_cycles": s["own_cycles"], "cycles_with_launch": s["cycles"],
            "launch_latency_cycles": s["launch_latency_cycles"], "core_mhz": s["core_mhz"],
            "dram_read_bytes": s["dram_reads"] * DRAM_ACCESS_BYTES,
            "dram_write_bytes": s["dram_writes"] * DRAM_ACCESS_BYTES, "dram_peak_gbs": s["dram_peak_gbs"],
            "thread_instructions": s["thread_instructions"],
            "mean_fetch_latency_cycles": s["mean_fetch_latency_cycles"],
            **{f"sched_{k}": v for k, v in (s["scheduler_cycles"] or {}).items()}, "ptx_sha256": s["ptx_sha256"],
            "kernel_sha256": s["kernel_sha256"], "config_sha256": s["config_sha256"],
            "l2_read_bytes": s["l2_reads"] * L2_ACCESS_BYTES, "l2_write_bytes": s["l2_writes"] * L2_ACCESS_BYTES,
            "simulator": s["simulator"], "resident_blocks": s["resident_blocks"]}


def timeline_rows(s, timeline):
    """The CSV rows of a run's timeline, one per phase, from sim/run's summary and timeline."""
    run = {"kernel": s["kernel"], "own_cycles": s["own_cycles"], "warp_cycles": timeline["cycles"],
           "ptx_sha256": s["ptx_sha256"], "kernel_sha256": s["kernel_sha256"], "config_sha256": s["config_sha256"],
           "simulator": s["simulator"]}
    return [{**run, **{k: v for k, v in p.items() if k != "scoreboard_by_opcode"},
             "scoreboard_by_opcode": " ".join(f"{op}:{n}" for op, n in p["scoreboard_by_opcode"])}
            for p in timeline["phases"]]


def run_key(r):
    """What makes two runs the same run: the same PTX at the same shape, configuration, perturbation and
    label. A copy is the driver's: it serves every library PTX and label."""
    copy = r["what"] != "layernorm"
    return (r["config"], "" if copy else r["ptx"], r["what"], int(r["rows"]), int(r["cols"]), int(r["reload_x"]),
            r["perturbation"], str(r["perturbation_value"]), "" if copy else r["label"], r.get("ptx_sha256") or "",
            r.get("config_sha256") or "")


def ptx_hashes(build, ptx, variant_args=()):
    """{"library": ..., "driver": ..., "configs": {...}}: the hashes of the PTX that a run of this build
    serves and of each configuration (sim/run --ptx-hash)."""
    out = subprocess.run([sys.executable, os.path.join(ROOT, "sim", "run"), "--build", build, "--ptx", ptx,
                          *variant_args, "--ptx-hash"], check=True, capture_output=True, text=True).stdout
    return json.loads(out)


def sweep(a):
    commit = build_commit(a.build)
    if commit.endswith("+changes") and not a.allow_changes:
        sys.exit(f"sim/timing.py: the build's checkout has uncommitted changes ({commit}); "
                 "rows come from commits (--allow-changes to measure it anyway)")
    # The build must be the checkout's: a stale library would be measured under the checkout's commit.
    subprocess.run(["cmake", "--build", a.build, "--target", "layernorm_cuda", "layernorm_cuda_ptx", "sim_driver"],
                   check=True, stdout=subprocess.DEVNULL)
    host = machine()
    # sim/run's options of occupancy and of the PTX's order, and what the label says of them.
    variant_args, variant_label = [], ""
    if a.registers_of:
        variant_args += ["--registers-of", a.registers_of]
        variant_label += f" (occupancy of {a.registers_of}'s registers)"
    if a.blocks_per_sm:
        variant_args += ["--blocks-per-sm", str(a.blocks_per_sm)]
        variant_label += f" (at most {a.blocks_per_sm} blocks per SM)"
    if a.reductions_in_turn:
        variant_args += ["--reductions-in-turn"]
        variant_label += " (reductions in turn)"
    if a.timeline:
        variant_args += ["--timeline"]
        if a.what != "layernorm":
            sys.exit("sim/timing.py: --timeline follows the library's kernel: --what layernorm")
    hashes = ptx_hashes(a.build, a.ptx, ["--reductions-in-turn"] if a.reductions_in_turn else [])
    jobs = []
    for config in a.configs.split(","):
        for shape in a.shapes.split(","):
            rows, cols, reload_x = (int(v) for v in shape.split("x"))
            whats = [(w, reload_x if w == "layernorm" else 0) for w in a.what.split(",")]
            for what, x in whats:
                for latency in a.latencies.split(","):
                    jobs.append({"config": config, "ptx": a.ptx, "what": what, "rows": rows, "cols": cols,
                                 "reload_x": x, "perturbation": PERTURBATION, "perturbation_value": int(latency),
                                 "label": a.label + variant_label,
                                 "ptx_sha256": hashes["library" if what == "layernorm" else "driver"],
                                 "config_sha256": hashes["configs"][config]})
    new_file = not os.path.exists(a.csv) or os.path.getsize(a.csv) == 0
    done = set() if new_file else {run_key(r) for r in read_runs(a.csv)}
    unique = {}
    for j in jobs:  # a copy shared by two shapes' lists, or already in the CSV, runs once
        if run_key(j) not in done:
            unique.setdefault(run_key(j), j)
    # The longest first, so that the sweep's end is not one long run on its own.
    jobs = sorted(unique.values(), key=lambda j: -j["rows"] * j["cols"] * (3 if j["what"] == "layernorm" else 1))
    with open(a.csv, "a", newline="") as f, concurrent.futures.ThreadPoolExecutor(a.jobs) as pool:
        # A timeline's row keeps the run's fields that TIMELINE_FIELDS names.
        writer = csv.DictWriter(f, TIMELINE_FIELDS, extrasaction="ignore") if a.timeline else csv.DictWriter(f, FIELDS)
        if new_file:
            writer.writeheader()
        futures = {pool.submit(one_run, os.path.abspath(a.build), j["config"], j["ptx"], j["what"], j["rows"],
                               j["cols"], j["reload_x"], j["perturbation_value"], a.min_available_gb,
                               variant_args): j
                   for j in jobs}
        failed = 0
        for future in concurrent.futures.as_completed(futures):
            j = futures[future]
            try:
                s, timeline, wall = future.result()
            except RuntimeError as e:
                print(e, file=sys.stderr)
                failed += 1
                continue
            run = {**j, "commit": commit, "machine": host, "label": j["label"] if j["what"] == "layernorm" else "",
                   "date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")}
            if timeline:
                for row in timeline_rows(s, timeline):
                    writer.writerow({**run, **row})
            else:
                writer.writerow({**run, **row_of(s), "wall_s": wall})
            f.flush()
            print(f"{j['config']} {j['what']} {j['rows']}x{j['cols']} reload_x {j['reload_x']} latency "
                  f"{j['perturbation_value']}: {s['own_cycles']} own cycles", flush=True)
    return 1 if failed else 0


def summary(a):
    runs = read_runs(a.csv)
    copies = collections.defaultdict(lambda: collections.defaultdict(list))
    kernels = collections.defaultdict(lambda: collections.defaultdict(list))
    for r in runs:
        if r["what"] == "layernorm":
            key = (r["config"], r["ptx"], int(r["rows"]), int(r["cols"]), int(r["reload_x"]), r["label"])
            kernels[key]["own"].append(int(r["own_cycles"]))
            kernels[key]["launch"].append(int(r["cycles_with_launch"]))
        else:
            key = (r["config"], r["what"], int(r["rows"]), int(r["cols"]))
            copies[key]["own"].append(int(r["own_cycles"]))
            copies[key]["launch"].append(int(r["cycles_with_launch"]))
    fmt = "{:.3f} [{:.3f}, {:.3f}]"
    copy_names = [w for w in a.what.split(",") if w != "layernorm"]
    print("config  ptx         shape          label  runs  own cycles median [min, max]   "
          + "  ".join(f"{c}: own ratio, with launch ratio" for c in copy_names))
    for key in sorted(kernels):
        config, ptx, rows, cols, reload_x, label = key
        own = kernels[key]["own"]
        line = (f"{config:7} {ptx:11} {rows}x{cols}x{reload_x:<5} {label or '-':6} {len(own):4}  "
                f"{spread(own)[0]:>9g} [{spread(own)[1]}, {spread(own)[2]}]")
        for c in copy_names:
            copy = copies.get((config, c, rows, cols))
            if copy:
                line += (f"  {c} ({len(copy['own'])} runs): " + fmt.format(*ratio_spread(own, copy["own"])) + ", "
                         + fmt.format(*ratio_spread(kernels[key]["launch"], copy["launch"])))
        print(line)
    for key in sorted(copies):
        own = copies[key]["own"]
        print(f"{key[0]:7} {key[1]:18} {key[2]}x{key[3]}  {len(own)} runs: own cycles "
              f"{spread(own)[0]:g} [{spread(own)[1]}, {spread(own)[2]}]")
    return 0


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--jobs", type=int, default=3,
                    help="simulator processes at once (each single-threaded, some GB for the large shapes)")
    ap.add_argument("--configs", default="orin,rtx3070")
    ap.add_argument("--ptx", default="sm_87", choices=["sm_87", "sm_90a", "compute_52"])
    ap.add_argument("--shapes", default=",".join(SHAPES), help="ROWSxCOLSxRELOAD_X,...")
    ap.add_argument("--what", default="layernorm,copy,copy_unrestricted",
                    help="the kernels to run at each shape: the library's (layernorm) and the driver's copies "
                         "(copy is the yardstick)")
    ap.add_argument("--latencies", default=",".join(map(str, LATENCIES)),
                    help="the launch latencies, one run of each kernel for each")
    ap.add_argument("--label", default="", help="a free label of the build's kernels (before, after, ...)")
    ap.add_argument("--registers-of", metavar="sm_NN",
                    help="size occupancy by this architecture's registers (sim/run); the label says so, and such "
                         "rows belong in bench/sim-history.csv, beside the runs they are compared with")
    ap.add_argument("--blocks-per-sm", type=int, metavar="N",
                    help="at most N resident blocks per SM (sim/run); the label says so, and such rows belong in "
                         "bench/sim-history.csv")
    ap.add_argument("--reductions-in-turn", action="store_true",
                    help="the warp-per-row kernel's reductions in the SASS's order (sim/run); the label says so, "
                         "and bench/report.py shows such runs beside the build's")
    ap.add_argument("--timeline", action="store_true",
                    help="the first SM's first warp by phase (sim/run --timeline), into bench/sim-timeline.csv")
    ap.add_argument("--csv", help="the CSV to append to (bench/sim-runs.csv, or bench/sim-timeline.csv with --timeline)")
    ap.add_argument("--allow-changes", action="store_true",
                    help="measure a build whose checkout has uncommitted changes")
    ap.add_argument("--min-available-gb", type=float, default=6,
                    help="start a run only while the machine has this much memory available")
    ap.add_argument("--summary", action="store_true", help="print the ratios the CSV gives, and run nothing")
    a = ap.parse_args()
    if a.summary and a.timeline:
        ap.error("--summary reads the runs' own cycles (bench/sim-runs.csv), not timelines")
    a.csv = a.csv or os.path.join(ROOT, "bench", "sim-timeline.csv" if a.timeline else "sim-runs.csv")
    return summary(a) if a.summary else sweep(a)


if __name__ == "__main__":
    sys.exit(main())
