"""The measured rows of bench/*.csv and what ties each to the build it measured.

The simulator's timing runs (bench/sim-runs.csv, one row per run, written by sim/timing.py and read
by it and by the report) name the build by the hash of the PTX module that ran (`ptx_sha256`: the
library's for a layer-norm kernel, the driver's for a copy) and of the kernel's own entry in it
(`kernel_sha256`), and the configuration by the hash of its text (`config_sha256`), by which the
report chooses the runs of the build and configurations it shows; the host figures of the stand-in
(bench/standin_figures.py) by the hash of the library's host code (`library_sha256`). Every row
also names its commit and the machine that ran it.
"""
import csv
import hashlib
import os
import platform
import re
import statistics
import subprocess
import tempfile

FIELDS = ["config", "ptx", "what", "kernel", "rows", "cols", "reload_x", "perturbation", "perturbation_value",
          "own_cycles", "cycles_with_launch", "launch_latency_cycles", "core_mhz", "dram_read_bytes",
          "dram_write_bytes", "dram_peak_gbs", "thread_instructions", "mean_fetch_latency_cycles",
          "sched_issued", "sched_scoreboard", "sched_pipeline_full", "sched_idle", "commit", "date", "label",
          "wall_s", "ptx_sha256", "kernel_sha256", "config_sha256", "machine", "l2_read_bytes",
          "l2_write_bytes", "simulator", "resident_blocks"]
# bench/sim-timeline.csv (sim/timing.py --timeline): one row per phase of the first SM's first warp in
# a run (sim/run --timeline); scoreboard_by_opcode is "opcode:cycles" pairs, most cycles first.
TIMELINE_FIELDS = ["config", "ptx", "what", "kernel", "rows", "cols", "reload_x", "perturbation", "perturbation_value",
                   "own_cycles", "warp_cycles", "phase", "first", "cycles", "issued", "ready", "scoreboard",
                   "control_hazard", "barrier", "fetch", "untested", "scoreboard_by_opcode", "commit", "date", "label",
                   "ptx_sha256", "kernel_sha256", "config_sha256", "simulator", "machine"]
DRAM_ACCESS_BYTES = 32  # GPGPU-Sim counts DRAM reads and writes in 32-byte accesses
L2_ACCESS_BYTES = 32  # and global accesses to the L2 in 32-byte sectors


def kernel_hashes(text):
    """{mangled name: short hash} of each kernel entry of a PTX module: what a run of that kernel
    measured. Debug line information is left out (.loc lines and the labels they number across the
    module), so that an edit to one kernel leaves the others' hashes as they are."""
    hashes = {}
    for name, body in re.findall(r"^\.visible \.entry (\w+)\((.*?^\})", text, re.M | re.S):
        code = re.sub(r"^\s*\.loc\s.*\n", "", body, flags=re.M)
        code = re.sub(r"\$L__tmp\d+", "$L__tmp", code)
        hashes[name] = text_hash(code)
    return hashes


def text_hash(text):
    """The short hash that names a text in the CSV: a simulator configuration, say."""
    return hashlib.sha256(text.encode()).hexdigest()[:16]


def ptx_hash(text):
    """The short hash that names a PTX module in the CSV. Its file table is left out: it names the
    checkout's path, which differs from clone to clone and changes nothing that runs."""
    return text_hash(re.sub(r"^\s*\.file\s.*\n", "", text, flags=re.M))


def library_hash(path):
    """The short hash of a shared library's host code (.text), which the checkout's path, written only
    into its debug information, does not change."""
    with tempfile.TemporaryDirectory() as work:
        text = os.path.join(work, "text")
        subprocess.run(["objcopy", "-O", "binary", "--only-section=.text", path, text], check=True)
        with open(text, "rb") as f:
            return hashlib.sha256(f.read()).hexdigest()[:16]


def read_runs(path):
    if not os.path.exists(path):
        return []
    with open(path, newline="") as f:
        return list(csv.DictReader(f))


def spread(values):
    """Median, minimum and maximum."""
    return statistics.median(values), min(values), max(values)


def ratio_spread(kernel, copy):
    """The ratio of the medians, and the least and greatest ratio that any pair of runs gives."""
    k, c = spread(kernel), spread(copy)
    return k[0] / c[0], k[1] / c[2], k[2] / c[1]


def source_of(build):
    """The checkout a build directory was configured from."""
    with open(os.path.join(build, "CMakeCache.txt")) as f:
        return next(l.split("=", 1)[1].strip() for l in f if l.startswith("CMAKE_HOME_DIRECTORY:"))


def checkout_commit(checkout):
    """A checkout's commit, marked if its tracked files have changes."""
    git = ["git", "-C", checkout]
    commit = subprocess.run([*git, "rev-parse", "--short", "HEAD"], capture_output=True, text=True).stdout.strip()
    changed = subprocess.run([*git, "status", "--porcelain", "--untracked-files=no"], capture_output=True,
                             text=True).stdout.strip()
    return commit + ("+changes" if changed else "")


def build_commit(build):
    """The commit of the checkout a build directory was configured from, marked if it has changes."""
    return checkout_commit(source_of(build))


def machine():
    """The host's processor and the cores this process may use."""
    with open("/proc/cpuinfo") as f:
        model = next((l.split(":", 1)[1].strip() for l in f if l.startswith("model name")), platform.machine())
    return f"{model}, {len(os.sched_getaffinity(0))} cores"
