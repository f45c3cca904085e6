#!/usr/bin/env python3
"""What one call of layernorm_cuda.layer_norm_bias costs the host beyond the C call it makes, and
what one call of the PyTorch operators costs beyond a custom operator that does nothing.

    PYTHONPATH=support GLIBC_TUNABLES=glibc.rtld.optional_static_tls=131072 \
        build/tests/package-venv/bin/python bench/python_call_cost.py --standin build/tests/run/libcudart.so.12 \
        [--csv bench/python-call-cost.csv]
    PYTHONPATH=build/tests/torch-work/site:support GLIBC_TUNABLES=glibc.rtld.optional_static_tls=131072 \
        .toolchain/torch/bin/python bench/python_call_cost.py --torch --standin build/tests/run/libcudart.so.12 \
        [--csv bench/python-call-cost.csv]

Run it with the interpreter of an environment that has the package installed (the build's
tests/package-venv has), with the tests' producers (support/layernorm_support) on PYTHONPATH and the static TLS
that the stand-in needs. The stand-in's libcudart.so.12 is loaded first with its kernel execution
switched off, so a launch is checked and logged but runs nothing: what is left is host work. The
same four 16 x 4096 buffers go through three paths:
  - direct:               the library's entry point through ctypes, as the package declares it;
  - cuda-array-interface: layer_norm_bias on producers whose __cuda_array_interface__ is a ready dict;
  - dlpack:               layer_norm_bias on producers whose __dlpack__ hands out capsules made
                          beforehand (versioned, no deleter), so the producer's export costs nothing.
With --torch (run by the PyTorch environment of scripts/setup, with the package that the python.torch
test installs into build/tests/torch-work/site), the operators instead, on CPU tensors over the same
buffers: the operators' CUDA body is registered for CPU tensors, and CPU counts as its device, with
stream 0. Each operator's yardstick is a custom operator of the same schema that does nothing (the
functional one allocates its output, as the operator does), so the figure over it is the body's own
cost. Beside them, the out variant with the body it had before, which exported the four tensors
through DLPack (each export made for real, then exchanged for a CUDA capsule made beforehand).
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
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ROWS, COLS = 16, 4096
COLUMNS = ["protocol", "path", "median_us", "min_us", "max_us", "over_direct_us", "iterations", "samples",
           "load_average", "machine", "python", "commit", "date", "baseline", "over_baseline_us"]

from layernorm_support.producers import (ENTRY_POINT, VERSIONED, DLDataType, DLDevice, DLManagedTensorVersioned,
                                        DLPackVersion, DLTensor, Standin, VersionedDeleter, _capsule_new)
from layernorm_support.runs import checkout_commit, machine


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


class ExportingDLPack(PreparedDLPack):
    """A CPU tensor's real DLPack export, exchanged for a prepared CUDA capsule: what a CUDA
    tensor's export costs, without a GPU."""

    def __init__(self, tensor, address, shape):
        super().__init__(address, shape)
        self.tensor = tensor

    def __dlpack__(self, *, stream=None, max_version=None, dl_device=None, copy=None):
        self.tensor.__dlpack__(max_version=max_version)
        return self.capsules.pop()


def torch_paths(standin, addresses, shapes, iterations):
    """The operators' paths over the buffers, as (path, baseline, call, before) rows."""
    import torch
    import layernorm_cuda
    import layernorm_cuda.torch as ops

    def as_tensor(address, shape):
        count = 1
        for n in shape:
            count *= n
        return torch.frombuffer((ctypes.c_char * (2 * count)).from_address(address), dtype=torch.bfloat16).view(shape)

    out, x, weight, bias = (as_tensor(p, s) for p, s in zip(addresses, shapes))
    ops.DEVICE_TYPES.add("cpu")
    ops._current_device = lambda: -1  # CPU tensors' get_device()
    ops._current_stream = lambda device: 0
    torch.library.register_kernel("layernorm_cuda::layer_norm_bias_out", "cpu", ops._mutating)
    torch.library.register_kernel("layernorm_cuda::layer_norm_bias", "cpu", ops._functional)

    def noop_out(out: torch.Tensor, x: torch.Tensor, weight: torch.Tensor, bias: torch.Tensor, eps: float = 1e-5,
                 reload_x: bool = False) -> None:
        pass

    def noop(x: torch.Tensor, weight: torch.Tensor, bias: torch.Tensor, eps: float = 1e-5,
             reload_x: bool = False) -> torch.Tensor:
        return torch.empty_like(x)

    noop_out_op = torch.library.custom_op("bench::noop_out", noop_out, mutates_args=("out",), device_types="cpu")
    noop_op = torch.library.custom_op("bench::noop", noop, mutates_args=(), device_types="cpu")
    exporting = [ExportingDLPack(t, p, s) for t, p, s in zip((out, x, weight, bias), addresses, shapes)]

    def dlpack_body(out: torch.Tensor, x: torch.Tensor, weight: torch.Tensor, bias: torch.Tensor, eps: float = 1e-5,
                    reload_x: bool = False) -> None:
        for t in (out, x, weight, bias):
            t.detach()
        layernorm_cuda.layer_norm_bias(*exporting, eps=eps, reload_x=reload_x, stream=0)

    dlpack_op = torch.library.custom_op("bench::dlpack_body_out", dlpack_body, mutates_args=("out",),
                                        device_types="cpu")

    def prepare():
        for e in exporting:
            e.prepare(iterations)

    noop_out_path, noop_path = "no-op custom op, out variant", "no-op custom op, functional"
    return [
        ("torch", noop_out_path, "", lambda: noop_out_op(out, x, weight, bias), None),
        ("torch", "layer_norm_bias_out", noop_out_path, lambda: ops.layer_norm_bias_out(out, x, weight, bias), None),
        ("torch", "layer_norm_bias_out, with the DLPack body it had", noop_out_path,
         lambda: dlpack_op(out, x, weight, bias), prepare),
        ("torch", noop_path, "", lambda: noop_op(x, weight, bias), None),
        ("torch", "layer_norm_bias", noop_path, lambda: ops.layer_norm_bias(x, weight, bias), None),
    ]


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
        for (_, _, _, call, before), f in zip(paths, figures):
            if before:
                before()
            f.append(sample(call, iterations))
            after()
    return [(statistics.median(f), min(f), max(f)) for f in figures]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--standin", required=True)
    parser.add_argument("--iterations", type=int, default=2000, help="calls per sample")
    parser.add_argument("--samples", type=int, default=25)
    parser.add_argument("--csv", help="append the rows to this file")
    parser.add_argument("--torch", action="store_true", help="the PyTorch operators, not the package's call")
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

    direct_path = "tovrane_layernorm_bias_cuda via ctypes"
    paths = [("direct", direct_path, "", lambda: entry(out, x, weight, bias, ROWS, COLS, 0, None, 1e-5), None)]
    if a.torch:
        paths += torch_paths(standin, addresses, shapes, a.iterations)
    else:
        paths += [
            ("cuda-array-interface", "layer_norm_bias", direct_path, lambda: layernorm_cuda.layer_norm_bias(*interface),
             None),
            ("dlpack", "layer_norm_bias", direct_path, lambda: layernorm_cuda.layer_norm_bias(*dlpack), prepare),
        ]
    # Every path once, so that a refusal shows here and not as a fast figure.
    for _, _, _, call, before in paths:
        if before:
            before()
        call()
    standin.clear_log()

    commit = checkout_commit(ROOT)
    rows = []
    load_before = os.getloadavg()[0]
    figures = measure(paths, a.iterations, a.samples, standin.clear_log)
    load = f"{load_before:.1f}-{os.getloadavg()[0]:.1f}"  # one-minute load average at the start and the end
    direct = figures[0][0]
    medians = {path: f[0] for (_, path, _, _, _), f in zip(paths, figures)}
    for (protocol, path, baseline, _, _), (median, least, most) in zip(paths, figures):
        rows.append({"protocol": protocol, "path": path, "median_us": f"{median:.3f}", "min_us": f"{least:.3f}",
                     "max_us": f"{most:.3f}", "over_direct_us": f"{median - direct:.3f}", "baseline": baseline,
                     "over_baseline_us": f"{median - medians[baseline]:.3f}" if baseline else "",
                     "iterations": a.iterations, "samples": a.samples, "load_average": load,
                     "machine": machine(),
                     "python": platform.python_version(), "commit": commit,
                     "date": datetime.date.today().isoformat()})
    writer = csv.DictWriter(sys.stdout, COLUMNS)
    writer.writeheader()
    writer.writerows(rows)
    if a.csv:
        if commit.endswith("+changes"):
            sys.exit(f"not appending to {a.csv}: the work tree has uncommitted changes")
        new = not os.path.exists(a.csv) or os.path.getsize(a.csv) == 0
        with open(a.csv, "a", newline="") as f:
            w = csv.DictWriter(f, COLUMNS)
            if new:
                w.writeheader()
            w.writerows(rows)


if __name__ == "__main__":
    main()
