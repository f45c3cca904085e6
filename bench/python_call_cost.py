#!/usr/bin/env python3
"""What one call of layernorm_cuda.layer_norm_bias costs the host beyond the C call it makes.

    PYTHONPATH=tests/python GLIBC_TUNABLES=glibc.rtld.optional_static_tls=131072 \
        build/tests/package-venv/bin/python bench/python_call_cost.py --standin build/tests/run/libcudart.so.12 \
        [--csv bench/python-call-cost.csv]

Run it with the interpreter of an environment that has the package installed (the build's
tests/package-venv has), with the tests' producers (tests/python) on PYTHONPATH and the static TLS
that the stand-in needs. The stand-in's libcudart.so.12 is loaded first with its kernel execution
switched off, so a launch is checked and logged but runs nothing: what is left is host work. The
same four 16 x 4096 buffers go through three paths:
  - direct:               the library's entry point through ctypes, as the package declares it;
  - cuda-array-interface: layer_norm_bias on producers whose __cuda_array_interface__ is a ready dict;
  - dlpack:               layer_norm_bias on producers whose __dlpack__ hands out capsules made
                          beforehand (versioned, no deleter), so the producer's export costs nothing.
Each sample times a batch of calls, the paths taking turns; the figures are the median, least and
greatest of the samples' per-call means; the machine's load average over the run is recorded beside
them. With --csv the rows are appended (the tree must be a clean commit).
"""

import argparse
import csv
import ctypes
import datetime
import os
import platform
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ROWS, COLS = 16, 4096
COLUMNS = ["protocol", "path", "median_us", "min_us", "max_us", "over_direct_us", "iterations", "samples",
           "load_average", "machine", "python", "commit", "date"]

from producers import (ENTRY_POINT, VERSIONED, DLDataType, DLDevice, DLManagedTensorVersioned, DLPackVersion,
                       DLTensor, Standin, VersionedDeleter, _capsule_new)


def execution_off(standin):
    """standin::set_execution(false), a C++ function of the stand-in's test interface."""
    set_execution = getattr(standin.lib, "_ZN7standin13set_executionEb")
    set_execution.argtypes = [ctypes.c_bool]
    set_execution(False)


class PreparedDLPack:
    """Hands out capsules made by prepare(); they all name one tensor that nobody deletes."""

    def __init__(self, address, shape):
        self.shape = (ctypes.c_int64 * len(shape))(*shape)
        self.managed = DLManagedTensorVersioned(DLPackVersion(1, 0), None, VersionedDeleter(), 0, DLTensor(
            address, DLDevice(2, 0), len(shape), DLDataType(4, 16, 1),
            ctypes.cast(self.shape, ctypes.POINTER(ctypes.c_int64)), None, 0))
        self.capsules = []

    def prepare(self, n):
        address = ctypes.addressof(self.managed)
        self.capsules = [_capsule_new(address, VERSIONED, None) for _ in range(n)]  # no destructor

    def __dlpack_device__(self):
        return (2, 0)

    def __dlpack__(self, *, stream=None, max_version=None, dl_device=None, copy=None):
        return self.capsules.pop()


class ReadyInterface:
    def __init__(self, address, shape):
        self.__cuda_array_interface__ = {"shape": shape, "typestr": "<V2", "data": (address, False),
                                         "strides": None, "version": 3, "stream": None}


def sample(call, iterations):
    start = time.perf_counter_ns()
    for _ in range(iterations):
        call()
    return (time.perf_counter_ns() - start) / iterations / 1000.0


def measure(paths, iterations, samples, after):
    """Per-call means of each path's samples, the paths taking turns so that a change in the
    machine's load falls on all of them alike."""
    figures = [[] for _ in paths]
    for _ in range(samples):
        for (_, _, call, before), f in zip(paths, figures):
            if before:
                before()
            f.append(sample(call, iterations))
            after()
    return [(statistics.median(f), min(f), max(f)) for f in figures]


def machine():
    model = ""
    if os.path.exists("/proc/cpuinfo"):
        with open("/proc/cpuinfo") as f:
            model = next((l.split(":", 1)[1].strip() for l in f if l.startswith("model name")), "")
    return f"{platform.machine()} {model}".strip()


def commit():
    def git(*a):
        return subprocess.run(["git", "-C", ROOT, *a], capture_output=True, text=True).stdout.strip()
    return git("rev-parse", "--short=7", "HEAD"), bool(git("status", "--porcelain", "--untracked-files=no"))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--standin", required=True)
    parser.add_argument("--iterations", type=int, default=2000, help="calls per sample")
    parser.add_argument("--samples", type=int, default=25)
    parser.add_argument("--csv", help="append the rows to this file")
    a = parser.parse_args()

    standin = Standin(a.standin)
    execution_off(standin)
    import layernorm_cuda
    from layernorm_cuda._library import library

    lib = library()
    matrix, vector = 2 * ROWS * COLS, 2 * COLS
    addresses = [standin.malloc(n) for n in (matrix, matrix, vector, vector)]
    shapes = [(ROWS, COLS), (ROWS, COLS), (COLS,), (COLS,)]
    out, x, weight, bias = addresses
    # The yardstick: what a caller of the C interface pays from Python with nothing checked.
    entry = ENTRY_POINT(("tovrane_layernorm_bias_cuda", lib.library))
    interface = [ReadyInterface(p, s) for p, s in zip(addresses, shapes)]
    dlpack = [PreparedDLPack(p, s) for p, s in zip(addresses, shapes)]

    def prepare():
        for d in dlpack:
            d.prepare(a.iterations)

    paths = [
        ("direct", "tovrane_layernorm_bias_cuda via ctypes",
         lambda: entry(out, x, weight, bias, ROWS, COLS, 0, None, 1e-5), None),
        ("cuda-array-interface", "layer_norm_bias", lambda: layernorm_cuda.layer_norm_bias(*interface), None),
        ("dlpack", "layer_norm_bias", lambda: layernorm_cuda.layer_norm_bias(*dlpack), prepare),
    ]
    # Every path once, so that a refusal shows here and not as a fast figure.
    for _, _, call, before in paths:
        if before:
            before()
        call()
    standin.clear_log()

    head, dirty = commit()
    rows = []
    load_before = os.getloadavg()[0]
    figures = measure(paths, a.iterations, a.samples, standin.clear_log)
    load = f"{load_before:.1f}-{os.getloadavg()[0]:.1f}"  # one-minute load average at the start and the end
    direct = figures[0][0]
    for (protocol, path, _, _), (median, least, most) in zip(paths, figures):
        rows.append({"protocol": protocol, "path": path, "median_us": f"{median:.3f}", "min_us": f"{least:.3f}",
                     "max_us": f"{most:.3f}", "over_direct_us": f"{median - direct:.3f}",
                     "iterations": a.iterations, "samples": a.samples, "load_average": load,
                     "machine": machine(),
                     "python": platform.python_version(), "commit": head + ("-dirty" if dirty else ""),
                     "date": datetime.date.today().isoformat()})
    writer = csv.DictWriter(sys.stdout, COLUMNS)
    writer.writeheader()
    writer.writerows(rows)
    if a.csv:
        if dirty:
            sys.exit(f"not appending to {a.csv}: the work tree has uncommitted changes")
        new = not os.path.exists(a.csv) or os.path.getsize(a.csv) == 0
        with open(a.csv, "a", newline="") as f:
            w = csv.DictWriter(f, COLUMNS)
            if new:
                w.writeheader()
            w.writerows(rows)


if __name__ == "__main__":
    main()
