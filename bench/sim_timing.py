#!/usr/bin/env python3
"""The simulator's timing tier: each kernel at the shapes users run, and the copy kernel moving the
same bytes, in GPGPU-Sim's performance mode, one simulator process per kernel (so every kernel
starts with a cold L2), on the RTX 3070 configuration and the Orin-scaled one (sim/run).

    bench/sim_timing.py --build build [--jobs 4] [--configs orin,rtx3070] [--shapes 4096x1152x0,...]
                        [--csv bench/sim-timing.csv] [--version after]

Appends one CSV row per finished run, so an interrupted sweep keeps what it measured; bench/report.py
turns the CSV into the table of docs/performance.md. A run of 4096 x 1152 takes about a quarter of
an hour and up to a few GB; not for CI. The default PTX is sm_87's, the closest to the shipped SASS.
"""
import argparse
import concurrent.futures
import csv
import datetime
import json
import os
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# rows x cols x reload_x. Wide rows at fewer rows: 4096 x 4096 and 4096 x 8192 take one to two hours
# each (under 1 GB), so they are run on their own (--shapes 4096x4096x0,4096x8192x0).
SHAPES = ["4096x1152x0", "4096x1152x1", "4096x2048x0", "4096x2048x1", "1024x4096x0", "512x8192x0", "16x4096x0"]
FIELDS = ["config", "ptx", "version", "what", "rows", "cols", "reload_x", "kernel", "cycles", "core_mhz",
          "dram_read_bytes", "dram_write_bytes", "dram_peak_gbs", "commit", "date",
          "thread_instructions", "mean_fetch_latency_cycles",
          "sched_issued", "sched_scoreboard", "sched_pipeline_full", "sched_idle"]
DRAM_ACCESS_BYTES = 32  # GPGPU-Sim counts DRAM reads and writes in 32-byte accesses


def one_run(build, config, ptx, what, rows, cols, reload_x):
    cmd = [sys.executable, os.path.join(ROOT, "sim", "run"), "--build", build, "--config", config, "--ptx", ptx,
           "--", "time", what, str(rows), str(cols), str(reload_x)]
    out = subprocess.run(cmd, capture_output=True, text=True)
    summaries = [json.loads(l) for l in out.stdout.splitlines() if l.startswith("{")]
    if out.returncode != 0 or len(summaries) != 1:
        raise RuntimeError(f"{' '.join(cmd)} failed:\n{out.stdout[-3000:]}")
    return summaries[0]


def build_commit(build):
    """The commit of the checkout a build directory was configured from, marked if it has changes."""
    with open(os.path.join(build, "CMakeCache.txt")) as f:
        source = next(l.split("=", 1)[1].strip() for l in f if l.startswith("CMAKE_HOME_DIRECTORY:"))
    git = ["git", "-C", source]
    commit = subprocess.run([*git, "rev-parse", "--short", "HEAD"], capture_output=True, text=True).stdout.strip()
    changed = subprocess.run([*git, "status", "--porcelain", "--untracked-files=no"], capture_output=True,
                             text=True).stdout.strip()
    return commit + ("+changes" if changed else "")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--jobs", type=int, default=3,
                    help="simulator processes at once (each single-threaded, up to about 3.5 GB)")
    ap.add_argument("--configs", default="orin,rtx3070")
    ap.add_argument("--ptx", default="sm_87", choices=["sm_87", "compute_52"])
    ap.add_argument("--shapes", default=",".join(SHAPES), help="ROWSxCOLSxRELOAD_X,...")
    ap.add_argument("--csv", default=os.path.join(ROOT, "bench", "sim-timing.csv"))
    ap.add_argument("--version", default="",
                    help="label of the build's kernels (before, after), for a CSV with a version column "
                         "such as bench/sim-before-after.csv")
    a = ap.parse_args()

    commit = build_commit(a.build)
    jobs = []
    for config in a.configs.split(","):
        copies = set()
        for shape in a.shapes.split(","):
            rows, cols, reload_x = (int(v) for v in shape.split("x"))
            jobs.append((config, "layernorm", rows, cols, reload_x))
            if (rows, cols) not in copies:  # one copy per matrix size
                copies.add((rows, cols))
                jobs.append((config, "copy", rows, cols, 0))

    new_file = not os.path.exists(a.csv) or os.path.getsize(a.csv) == 0
    fields = FIELDS
    if not new_file:  # an interrupted sweep resumes: what the CSV holds is not run again
        with open(a.csv) as f:
            reader = csv.DictReader(f)
            # One copy per configuration and matrix serves every PTX and version.
            done = {(r["config"], r["what"], int(r["rows"]), int(r["cols"]), int(r["reload_x"])) for r in reader
                    if r["what"] == "copy" or (r["ptx"] == a.ptx and r.get("version", "") == a.version)}
            fields = reader.fieldnames  # a CSV from before a column was added keeps its columns
        jobs = [j for j in jobs if j not in done]
    with open(a.csv, "a", newline="") as f, concurrent.futures.ThreadPoolExecutor(a.jobs) as pool:
        writer = csv.DictWriter(f, fields, extrasaction="ignore")
        if new_file:
            writer.writeheader()
        futures = {pool.submit(one_run, os.path.abspath(a.build), c, a.ptx, w, r, k, x): (c, w, r, k, x)
                   for c, w, r, k, x in jobs}
        failed = 0
        for done in concurrent.futures.as_completed(futures):
            config, what, rows, cols, reload_x = futures[done]
            try:
                s = done.result()
            except RuntimeError as e:
                print(e, file=sys.stderr)
                failed += 1
                continue
            writer.writerow({"config": config, "ptx": a.ptx, "version": a.version if what != "copy" else "",
                             "what": what, "rows": rows, "cols": cols, "reload_x": reload_x,
                             "kernel": s["kernel"], "cycles": s["cycles"],
                             "core_mhz": s["core_mhz"], "dram_read_bytes": s["dram_reads"] * DRAM_ACCESS_BYTES,
                             "dram_write_bytes": s["dram_writes"] * DRAM_ACCESS_BYTES,
                             "dram_peak_gbs": s["dram_peak_gbs"], "thread_instructions": s["thread_instructions"],
                             "mean_fetch_latency_cycles": s["mean_fetch_latency_cycles"], "commit": commit,
                             "date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
                             **{f"sched_{k}": v for k, v in (s["scheduler_cycles"] or {}).items()}})
            f.flush()
            print(f"{config} {what} {rows}x{cols} reload_x {reload_x}: {s['cycles']} cycles", flush=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
