"""One layer-norm problem as bf16 bits, run two ways: through the built library on the CPU stand-in
(its libcudart.so.12, loaded by ctypes), and through the project's reference model (reference.h) by
the build's reference_bits helper. Plain Python: each result is the out bits and the kernel that
produced them.

A process that loads the stand-in this way needs glibc to reserve static TLS for it:
GLIBC_TUNABLES=glibc.rtld.optional_static_tls=131072 in its environment.
"""
import array
import ctypes
import os
import struct
import subprocess
import tempfile
from dataclasses import dataclass, replace

HOST_TO_DEVICE, DEVICE_TO_HOST = 1, 2
SHORT_BATCH = 32  # at most this many rows go to the warp-per-row kernel, whatever the width


@dataclass
class Problem:
    """x (rows x cols), weight and bias (cols each) as arrays of bf16 bits ("H")."""
    rows: int
    cols: int
    x: array.array
    weight: array.array
    bias: array.array
    eps: float
    reload_x: bool = False

    def row_slice(self, first, count):
        """The problem made of `count` rows from `first` on."""
        return replace(self, rows=count, x=self.x[first * self.cols:(first + count) * self.cols])


class _Launch(ctypes.Structure):  # standin_launch of standin.h
    _fields_ = [("kernel", ctypes.c_char_p), ("grid", ctypes.c_uint * 3), ("block", ctypes.c_uint * 3),
                ("shared_bytes", ctypes.c_size_t), ("stream", ctypes.c_void_p), ("status", ctypes.c_int)]


class StandinLibrary:
    """liblayernorm_cuda.so of a build's run directory over the stand-in beside it. The stand-in is
    loaded first, so that the library binds to it."""

    def __init__(self, run_dir):
        self.runtime = ctypes.CDLL(os.path.join(run_dir, "libcudart.so.12"), mode=ctypes.RTLD_GLOBAL)
        self.library = ctypes.CDLL(os.path.join(run_dir, "liblayernorm_cuda.so"))
        r = self.runtime
        r.cudaMalloc.argtypes = [ctypes.POINTER(ctypes.c_void_p), ctypes.c_size_t]
        r.cudaFree.argtypes = [ctypes.c_void_p]
        r.cudaMemcpy.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int]
        r.standin_log_launches.restype = ctypes.c_size_t
        r.standin_log_launches.argtypes = [ctypes.POINTER(_Launch), ctypes.c_size_t]
        self.library.tovrane_layernorm_bias_cuda.argtypes = [*[ctypes.c_void_p] * 4, ctypes.c_int64, ctypes.c_int64,
                                                             ctypes.c_int, ctypes.c_void_p, ctypes.c_double]

    def _check(self, status, what):
        if status != 0:
            raise RuntimeError(f"{what} failed with status {status}")

    def _device(self, bits):
        p = ctypes.c_void_p()
        self._check(self.runtime.cudaMalloc(ctypes.byref(p), 2 * len(bits)), "cudaMalloc")
        host = (ctypes.c_char * (2 * len(bits))).from_buffer(bits)
        self._check(self.runtime.cudaMemcpy(p, host, 2 * len(bits), HOST_TO_DEVICE), "cudaMemcpy")
        return p

    def run(self, p):
        """(out bits, kernel name) of one call of the entry point on `p`."""
        inputs = [self._device(a) for a in (p.x, p.weight, p.bias)]
        out_bits = array.array("H", bytes(2 * p.rows * p.cols))
        out = self._device(out_bits)
        try:
            self.runtime.standin_log_clear()
            self._check(self.library.tovrane_layernorm_bias_cuda(out, *inputs, p.rows, p.cols, int(p.reload_x),
                                                                 None, p.eps), "tovrane_layernorm_bias_cuda")
            self._check(self.runtime.cudaDeviceSynchronize(), "the kernel")
            host = (ctypes.c_char * (2 * len(out_bits))).from_buffer(out_bits)
            self._check(self.runtime.cudaMemcpy(host, out, 2 * len(out_bits), DEVICE_TO_HOST), "cudaMemcpy")
            launch = _Launch()
            self.runtime.standin_log_launches(ctypes.byref(launch), 1)
            return out_bits, launch.kernel.decode()
        finally:
            for d in (*inputs, out):
                self.runtime.cudaFree(d)


def reference(helper, p):
    """(out bits, kernel name) that the reference model gives for `p`, from the reference_bits
    helper (`helper` is its path)."""
    with tempfile.TemporaryDirectory(prefix="layernorm-problem-") as work:
        path = os.path.join(work, "problem")
        with open(path, "wb") as f:
            f.write(struct.pack("<qqid", p.rows, p.cols, int(p.reload_x), p.eps))
            for bits in (p.x, p.weight, p.bias):
                f.write(bits.tobytes())
        kernel = subprocess.run([helper, path, path + ".out"], check=True, capture_output=True,
                                text=True).stdout.strip()
        out = array.array("H")
        with open(path + ".out", "rb") as f:
            out.frombytes(f.read())
    return out, kernel


def kernel_runs(p):
    """The calls that send the rows of `p` through every kernel its width reaches: the whole matrix,
    again with reload_x where that picks the other fixed-width kernel, and, for more than 32 rows,
    batches of at most 32 rows for the warp-per-row kernel. Each is a list of (first row, problem)
    that together cover every row once."""
    runs = [[(0, replace(p, reload_x=False))]]
    if p.rows > SHORT_BATCH and p.cols in (1152, 2048):
        runs.append([(0, replace(p, reload_x=True))])
    if p.rows > SHORT_BATCH:
        runs.append([(r, p.row_slice(r, min(SHORT_BATCH, p.rows - r))) for r in range(0, p.rows, SHORT_BATCH)])
    return runs
