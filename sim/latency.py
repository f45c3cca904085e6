#!/usr/bin/env python3
"""The latencies a configuration gives one warp, measured by the simulator: a dependent
single-precision addition, a dependent 16-byte load from DRAM, a dependent shuffle, division and
reciprocal square root, and how long a kernel's last 16-byte store delays its end (sim_driver
latency fadd|load|shfl|div|rsqrt|store).

    sim/latency.py --build build [--configs orin,rtx3070] [--chains fadd,load,...] [--csv bench/sim-latency.csv]

Each chain runs at two lengths in one simulator process; the difference of their own cycles over the
steps between them is one step's latency, with what the launch, the first fetch and the exit cost
taken out. One CSV row per chain and configuration, named by the configuration's hash and the
driver's PTX hash as sim/timing.py names its runs; bench/report.py's floor of the warp-per-row
kernel and the fixed costs of its design beside it are made of these figures.
"""
import argparse
import csv
import datetime
import json
import os
import re
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "support"))
from layernorm_support.runs import build_commit, machine  # noqa: E402

CHAINS = ["fadd", "load", "shfl", "div", "rsqrt", "store"]
FIELDS = ["config", "chain", "short_steps", "short_own_cycles", "long_steps", "long_own_cycles", "cycles_per_step",
          "commit", "date", "machine", "ptx_sha256", "config_sha256"]


def measure(build, config, chain):
    """(short steps, short own cycles, long steps, long own cycles, summary) of one chain."""
    out = subprocess.run([sys.executable, os.path.join(ROOT, "sim", "run"), "--build", build, "--config", config,
                          "--", "latency", chain], capture_output=True, text=True)
    summaries = [json.loads(l) for l in out.stdout.splitlines() if l.startswith("{")]
    if out.returncode != 0 or len(summaries) != 2:
        raise SystemExit(f"sim/latency.py: {chain} on {config} failed:\n{out.stdout[-3000:]}")
    (short, a), (long, b) = sorted((int(re.search(r"Li(\d+)EE", s["kernel"]).group(1)), s) for s in summaries)
    return short, a["own_cycles"], long, b["own_cycles"], b


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--configs", default="orin,rtx3070")
    ap.add_argument("--chains", default=",".join(CHAINS))
    ap.add_argument("--csv", default=os.path.join(ROOT, "bench", "sim-latency.csv"))
    a = ap.parse_args()
    build = os.path.abspath(a.build)
    commit = build_commit(build)
    new_file = not os.path.exists(a.csv) or os.path.getsize(a.csv) == 0
    with open(a.csv, "a", newline="") as f:
        writer = csv.DictWriter(f, FIELDS)
        if new_file:
            writer.writeheader()
        for config in a.configs.split(","):
            for chain in a.chains.split(","):
                short, short_cycles, long, long_cycles, s = measure(build, config, chain)
                per_step = (long_cycles - short_cycles) / (long - short)
                writer.writerow({"config": config, "chain": chain, "short_steps": short,
                                 "short_own_cycles": short_cycles, "long_steps": long, "long_own_cycles": long_cycles,
                                 "cycles_per_step": f"{per_step:.2f}", "commit": commit, "machine": machine(),
                                 "date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
                                 "ptx_sha256": s["ptx_sha256"], "config_sha256": s["config_sha256"]})
                print(f"{config} {chain}: {per_step:.2f} cycles per step")
    return 0


if __name__ == "__main__":
    sys.exit(main())
