#!/usr/bin/env python3
"""Measures the CPU stand-in's host figures and appends them to the CSVs that the report reads.

    PYTHONPATH=support python3 bench/standin_figures.py [--build build] [--allow-changes]

Runs the build's standin_bench: the host cost of one call of the entry point against the runtime's
launch paths, with kernel execution off (bench/host-cost.csv), and the stand-in's kernel throughput,
first on one host thread, then on all (bench/standin-throughput.csv). Each row names the commit of
the build's checkout, the hash of the library's host code and the machine. A build of a checkout
with uncommitted changes is refused unless --allow-changes (its rows are then marked "+changes",
and the report leaves them out). Timings depend on the machine's load: not for CI.
"""
import argparse
import csv
import datetime
import os
import re
import subprocess
import sys

from layernorm_support.runs import build_commit, library_hash, machine

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
COMMON_FIELDS = ["commit", "library_sha256", "machine", "load_average", "date"]
HOST_COST_FIELDS = ["path", "ns_per_call", "entry_over_path", "target", *COMMON_FIELDS]
THROUGHPUT_FIELDS = ["kernel", "rows", "cols", "host_threads", "elements_per_s_per_core", *COMMON_FIELDS]


def standin_bench(build, *args, threads=None):
    env = dict(os.environ, **({"STANDIN_THREADS": str(threads)} if threads else {}))
    return subprocess.run([os.path.join(build, "tests", "run", "standin_bench"), *args], capture_output=True,
                          text=True, check=True, env=env).stdout


def host_cost(build):
    """[{path, ns_per_call, entry_over_path, target}]: the entry point's ratio to a path, and the target
    for that ratio, where standin_bench gives them."""
    rows = []
    for line in standin_bench(build, "host-cost").splitlines()[1:]:
        m = re.match(r"\s+(.*?)\s{2,}([\d.]+) ns(?:\s+ratio ([\d.]+))?(?: \(target <= ([\d.]+)\))?", line)
        if m:
            rows.append({"path": m.group(1), "ns_per_call": m.group(2), "entry_over_path": m.group(3) or "",
                         "target": m.group(4) or ""})
    return rows


def throughput(build):
    """[{kernel, rows, cols, host_threads, elements_per_s_per_core}], on one host thread, then on all."""
    rows = []
    for threads in (1, None):
        for line in standin_bench(build, "throughput", threads=threads).splitlines()[1:]:
            kernel, r, _, c, rate = line.split()[:5]
            rows.append({"kernel": kernel, "rows": r, "cols": c, "host_threads": threads or "all",
                         "elements_per_s_per_core": round(float(rate) * 1e6)})
    return rows


def append(path, fields, rows):
    new_file = not os.path.exists(path) or os.path.getsize(path) == 0
    with open(path, "a", newline="") as f:
        writer = csv.DictWriter(f, fields)
        if new_file:
            writer.writeheader()
        writer.writerows(rows)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--bench", default=os.path.join(ROOT, "bench"), help="the folder of the CSVs")
    ap.add_argument("--allow-changes", action="store_true",
                    help="measure a build whose checkout has uncommitted changes")
    a = ap.parse_args()
    build = os.path.abspath(a.build)
    commit = build_commit(build)
    if commit.endswith("+changes") and not a.allow_changes:
        sys.exit(f"bench/standin_figures.py: the build's checkout has uncommitted changes ({commit}); "
                 "rows come from commits (--allow-changes to measure it anyway)")
    subprocess.run(["cmake", "--build", build, "--target", "layernorm_cuda", "standin_bench"], check=True,
                   stdout=subprocess.DEVNULL)
    common = {"commit": commit, "library_sha256": library_hash(os.path.join(build, "liblayernorm_cuda.so")),
              "machine": machine(), "load_average": f"{os.getloadavg()[0]:.1f}",
              "date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")}
    append(os.path.join(a.bench, "host-cost.csv"), HOST_COST_FIELDS, [{**r, **common} for r in host_cost(build)])
    append(os.path.join(a.bench, "standin-throughput.csv"), THROUGHPUT_FIELDS,
           [{**r, **common} for r in throughput(build)])
    print(f"appended to {a.bench}/host-cost.csv and standin-throughput.csv ({commit}, {common['library_sha256']})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
