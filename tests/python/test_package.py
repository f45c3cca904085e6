"""The installed layernorm_cuda package on the CPU stand-in: run with the interpreter of the
environment the wheel was installed into, from outside the source tree.

    test_package.py --standin build/tests/run/libcudart.so.12 --reference build/tests/reference_bits --work DIR

The stand-in's libcudart.so.12 is loaded first, so the package's library binds to it (the runtime
already in the process is the one used). Expected bits come from the C++ reference (reference.h)
through the reference_bits helper.
"""

import argparse
import array
import contextlib
import ctypes
import os
import random
import shutil
import struct
import subprocess
import sys
import unittest

from layernorm_support.producers import ENTRY_POINT, MANAGED, Buffer, CudaArray, DLPackArray, LegacyDLPackArray, Standin, Stream

TWO64 = 1 << 64

args = None
standin = None
layernorm_cuda = None

SENTINEL = 0xA5A5
ALIGNMENT = 16
SLACK = 64  # sentinel elements after out

# (rows, cols, reload_x, eps) reaching each of the eight kernels, named as the reference names them.
KERNEL_CASES = [
    (5, 1152, True, 1e-5),      # warp per row, whatever reload_x
    (37, 1152, False, 1e-5),    # four rows per block, width 1152
    (37, 1152, True, 1e-5),     # the same, reading x twice
    (34, 2048, False, 0.25),    # four rows per block, width 2048
    (34, 2048, True, 0.25),     # the same, reading x twice
    (33, 520, False, 1e-5),     # block per row, 128 threads
    (33, 1544, True, 1e-3),     # block per row, 256 threads
    (33, 3080, False, 1e-5),    # block per row, 512 threads
]


def bf16(f):
    return struct.unpack("<I", struct.pack("<f", f))[0] >> 16


def problem(rows, cols, seed):
    rng = random.Random(seed)
    x = [bf16(rng.gauss(0.5, 2.0)) for _ in range(rows * cols)]
    weight = [bf16(rng.gauss(1.0, 0.25)) for _ in range(cols)]
    bias = [bf16(rng.gauss(0.0, 0.1)) for _ in range(cols)]
    return x, weight, bias


def reference(rows, cols, reload_x, eps, x, weight, bias):
    """(kernel name, expected out bits) from the C++ reference."""
    path = os.path.join(args.work, f"problem-{rows}x{cols}")
    with open(path, "wb") as f:
        f.write(struct.pack("<qqid", rows, cols, int(reload_x), eps))
        for values in (x, weight, bias):
            f.write(array.array("H", values).tobytes())
    kernel = subprocess.run([args.reference, path, path + ".out"], check=True, capture_output=True,
                            text=True).stdout.strip()
    out = array.array("H")
    with open(path + ".out", "rb") as f:
        out.frombytes(f.read())
    return kernel, list(out)


def producer(kind, buffer, shape, **options):
    if kind == "dlpack":
        return DLPackArray(buffer, shape, **options)
    if kind == "dlpack-legacy":
        return LegacyDLPackArray(buffer, shape, **options)
    return CudaArray(buffer, shape, **options)


class Matrix:
    """One problem in stand-in memory; out is followed by sentinels."""

    def __init__(self, rows, cols, seed=1):
        self.rows, self.cols = rows, cols
        self.x_bits, self.w_bits, self.b_bits = problem(rows, cols, seed)
        self.x = Buffer(standin, self.x_bits)
        self.w = Buffer(standin, self.w_bits)
        self.b = Buffer(standin, self.b_bits)
        self.out = Buffer(standin, [SENTINEL] * (rows * cols + SLACK))

    def arrays(self, kind, **options):
        return [producer(kind, self.out, (self.rows, self.cols), **options),
                producer(kind, self.x, (self.rows, self.cols), **options),
                producer(kind, self.w, (self.cols,), **options), producer(kind, self.b, (self.cols,), **options)]

    def result(self):
        bits = list(self.out.read())
        return bits[:self.rows * self.cols], bits[self.rows * self.cols:]

    def close(self):
        for b in (self.x, self.w, self.b, self.out):
            b.close()


def own_calls(calls):
    """The runtime calls made before the library's launch: the package's own."""
    return calls[:calls.index("__cudaPushCallConfiguration")] if "__cudaPushCallConfiguration" in calls else calls


class Attributes:
    """An object that has whatever protocol attributes it is given, however wrong."""

    def __init__(self, **attributes):
        self.__dict__.update(attributes)


class NoStreamDLPack(DLPackArray):
    """A producer whose __dlpack__ takes no stream."""

    def __dlpack__(self):
        return self._export(versioned=False)


class NoCopyDLPack(DLPackArray):
    """A producer of DLPack 1.0 whose __dlpack__ takes no copy."""

    def __dlpack__(self, *, stream=None, max_version=None):
        return super().__dlpack__(stream=stream, max_version=max_version)


# Exceptions that must come back from a call as the producer raised them: the user's Ctrl-C, an
# exit, and memory running out. The same objects in every process, so a row can name them.
PASSED_THROUGH = {"KeyboardInterrupt": KeyboardInterrupt("Ctrl-C"), "SystemExit": SystemExit(3),
                  "MemoryError": MemoryError()}


def raising(error):
    def method(*args, **kwargs):
        raise error
    return method


class Emptying:
    """An integer whose __index__ empties the list or dict that holds it (or holds the one it is in)."""

    def __init__(self, value):
        self.value, self.holder = value, None

    def __index__(self):
        self.holder.clear()
        return self.value


def emptying_list(values, at):
    held = list(values)
    held[at] = Emptying(held[at])
    held[at].holder = held
    return held


class Interrupting:
    """An integer whose __index__ is interrupted by the user."""

    def __index__(self):
        raise PASSED_THROUGH["KeyboardInterrupt"]


class Shape(tuple):
    pass


class Pair(list):
    pass


def hostile_cases(m):
    """The hostile cases over the 40 x 64 matrix `m`, which only building a case reads. A row:
    (case, the exception, the argument its message starts with, whether it runs in a child
    process, what builds the x that replaces a good one (or all four arrays) or None, the keyword
    arguments). The exception is a type, one of PASSED_THROUGH, which must come back unchanged,
    or None for a call that must be accepted."""
    rows, cols = 40, 64

    def dl(**tensor):
        return DLPackArray(m.x, (rows, cols), tensor=tensor)

    def cai(**fields):
        return CudaArray(m.x, (rows, cols), fields=fields)

    def interface_cleared_by_index():
        fields = {"shape": (Emptying(rows), cols), "typestr": "<V2", "data": (m.x.address, False), "version": 3}
        fields["shape"][0].holder = fields
        return Attributes(__cuda_array_interface__=fields)

    def empty_with_torch_strides():
        return [DLPackArray(m.out, (rows, 0), strides=(1, 1)), DLPackArray(m.x, (rows, 0), strides=(1, 1)),
                CudaArray(m.w, (0,), strides=(2,)), DLPackArray(m.b, (0,), strides=(1,))]

    passed_through = []
    for name, error in PASSED_THROUGH.items():
        passed_through += [
            (f"{name} in __dlpack__", error, "", False, lambda e=error: DLPackArray(m.x, (rows, cols), raises=e), {}),
            (f"{name} in __dlpack_device__", error, "", False,
             lambda e=error: Attributes(__dlpack__=lambda **k: None, __dlpack_device__=raising(e)), {}),
            (f"{name} in __cuda_array_interface__", error, "", False,
             lambda e=error: type("Raising", (), {"__cuda_array_interface__": property(raising(e))})(), {}),
            (f"{name} in __cuda_stream__", error, "", False, None,
             {"stream": Attributes(__cuda_stream__=raising(error))}),
        ]
    return passed_through + [
        ("KeyboardInterrupt in an interface shape entry's __index__", PASSED_THROUGH["KeyboardInterrupt"], "", False,
         lambda: cai(shape=(Interrupting(), cols)), {}),
        # Python code that reading the interface runs cannot pull its items away from under the read.
        ("interface shape list emptied by an entry's __index__", None, "", True,
         lambda: cai(shape=emptying_list((rows, cols), 0)), {}),
        ("interface data list emptied by the pointer's __index__", None, "", True,
         lambda: cai(data=emptying_list((m.x.address, False), 0)), {}),
        ("interface strides list emptied by an entry's __index__", None, "", True,
         lambda: cai(strides=emptying_list((2 * cols, 2), 0)), {}),
        ("interface dict emptied by a shape entry's __index__", None, "", True, interface_cleared_by_index, {}),
        ("interface shape a tuple subclass", None, "", False, lambda: cai(shape=Shape((rows, cols))), {}),
        ("interface data a list subclass", None, "", False, lambda: cai(data=Pair((m.x.address, False))), {}),
        ("DLPack managed memory", None, "", False, lambda: DLPackArray(m.x, (rows, cols), device=MANAGED), {}),
        ("empty matrix with PyTorch's strides (1, 1)", None, "", False, empty_with_torch_strides, {}),
        # The producer's own TypeError is its answer, not a sign of an older protocol: asked once.
        ("__dlpack__ raises its own TypeError", TypeError, "x", False,
         lambda: DLPackArray(m.x, (rows, cols), raises=TypeError("bfloat16 is not supported")), {}),
        ("DLPack ndim 1,000,000", ValueError, "x", True, lambda: dl(ndim=1_000_000), {}),
        ("DLPack ndim 2^31 - 1", ValueError, "x", True, lambda: dl(ndim=(1 << 31) - 1), {}),
        ("DLPack ndim -1", ValueError, "x", False, lambda: dl(ndim=-1), {}),
        ("DLPack shape NULL", ValueError, "x", True, lambda: dl(shape=None), {}),
        ("DLPack data NULL", ValueError, "x", False, lambda: dl(data=None), {}),
        ("DLPack data NULL plus byte_offset", ValueError, "x", False, lambda: dl(data=None, byte_offset=4096), {}),
        ("DLPack data plus byte_offset past 2^64", ValueError, "x", False, lambda: dl(byte_offset=TWO64 - 16), {}),
        ("DLPack negative rows", ValueError, "x", False, lambda: DLPackArray(m.x, (-rows, cols)), {}),
        # A layout of another major version is not read, and stays its producer's to delete.
        ("DLPack 2.0 tensor", TypeError, "x", False, lambda: DLPackArray(m.x, (rows, cols), version=(2, 0)), {}),
        ("DLPack capsule on the host behind a CUDA device", ValueError, "x", False, lambda: dl(device=(1, 0)), {}),
        ("DLPack capsule on device 1 behind device 0", ValueError, "x", False, lambda: dl(device=(2, 1)), {}),
        ("__dlpack__ raises BufferError", ValueError, "x", False,
         lambda: DLPackArray(m.x, (rows, cols), raises=BufferError("no export")), {}),
        ("__dlpack__ takes no stream", TypeError, "x", False, lambda: NoStreamDLPack(m.x, (rows, cols)), {}),
        ("__dlpack__ returns no capsule", TypeError, "x", False,
         lambda: Attributes(__dlpack__=lambda **k: "capsule", __dlpack_device__=lambda: (2, 0)), {}),
        ("__dlpack_device__ returns a str", TypeError, "x", False,
         lambda: Attributes(__dlpack__=lambda **k: None, __dlpack_device__=lambda: "cuda:0"), {}),
        ("__dlpack_device__ returns floats", TypeError, "x", False,
         lambda: Attributes(__dlpack__=lambda **k: None, __dlpack_device__=lambda: (2.0, 0.0)), {}),
        ("interface pointer 0", ValueError, "x", False, lambda: cai(data=(0, False)), {}),
        ("interface pointer None", TypeError, "x", False, lambda: cai(data=(None, False)), {}),
        ("interface pointer -16", ValueError, "x", False, lambda: cai(data=(-16, False)), {}),
        ("interface pointer 2^64", ValueError, "x", False, lambda: cai(data=(TWO64, False)), {}),
        ("interface pointer plus size past 2^64", ValueError, "x", False, lambda: cai(data=(TWO64 - 4096, False)), {}),
        ("interface data not a pair", TypeError, "x", False, lambda: cai(data=m.x.address), {}),
        ("interface shape -(2^64) + 40", ValueError, "x", False, lambda: cai(shape=(-TWO64 + rows, cols)), {}),
        ("interface shape of floats", TypeError, "x", False, lambda: cai(shape=(40.7, 64.9)), {}),
        ("interface shape of str", TypeError, "x", False, lambda: cai(shape=("40", "64")), {}),
        ("interface shape of bools", TypeError, "x", False, lambda: cai(shape=(True, cols)), {}),
        ("interface shape a str", TypeError, "x", False, lambda: cai(shape="40x64"), {}),
        ("interface strides of one entry", ValueError, "x", False, lambda: cai(strides=(2,)), {}),
        ("interface strides empty", ValueError, "x", False, lambda: cai(strides=()), {}),
        ("interface strides of floats", TypeError, "x", False, lambda: cai(strides=(128.0, 2.0)), {}),
        ("interface stream -1", ValueError, "x", False, lambda: cai(stream=-1), {}),
        ("interface stream 2^64", ValueError, "x", False, lambda: cai(stream=TWO64), {}),
        ("interface stream a str", TypeError, "x", False, lambda: cai(stream="1"), {}),
        ("interface stream 1.5", TypeError, "x", False, lambda: cai(stream=1.5), {}),
        ("interface version a str", TypeError, "x", False, lambda: cai(version="3"), {}),
        ("interface version None", TypeError, "x", False, lambda: cai(version=None), {}),
        ("interface is a list", TypeError, "x", False,
         lambda: Attributes(__cuda_array_interface__=[("shape", (rows, cols))]), {}),
        ("interface property raises", ValueError, "x", False,
         lambda: type("Raising", (), {"__cuda_array_interface__": property(lambda self: 1 // 0)})(), {}),
        # Only an AttributeError means a protocol is absent: this one is the producer's error.
        ("__dlpack__ property raises", ValueError, "x", False,
         lambda: type("Raising", (), {"__dlpack__": property(lambda self: 1 // 0)})(), {}),
        ("rows beyond 2^31 - 1", ValueError, "x", False, lambda: cai(shape=(1 << 31, cols)), {}),
        ("stream 2^64", ValueError, "stream", False, None, {"stream": TWO64}),
        ("stream -1", ValueError, "stream", False, None, {"stream": -1}),
        ("stream True", TypeError, "stream", False, None, {"stream": True}),
        ("stream 1.5", TypeError, "stream", False, None, {"stream": 1.5}),
        ("stream .cuda_stream 2^64", ValueError, "stream", False, None, {"stream": Stream.Torch(TWO64)}),
        ("stream .cuda_stream a str", TypeError, "stream", False, None, {"stream": Stream.Torch("0")}),
        ("stream __cuda_stream__ not a pair", TypeError, "stream", False, None,
         {"stream": Attributes(__cuda_stream__=lambda: 7)}),
        ("eps a str", TypeError, "eps", False, None, {"eps": "1e-5"}),
        ("eps None", TypeError, "eps", False, None, {"eps": None}),
        ("reload_x 'False'", TypeError, "reload_x", False, None, {"reload_x": "False"}),
        ("reload_x 0.0", TypeError, "reload_x", False, None, {"reload_x": 0.0}),
    ]


HOSTILE = {row[0]: row for row in hostile_cases(None)}


def hostile_arrays(m, case):
    """The four arguments and the keyword arguments of one hostile case."""
    make_x, kwargs = next(row[4:] for row in hostile_cases(m) if row[0] == case)
    rows, cols = m.rows, m.cols
    out = CudaArray(m.out, (1 << 31, cols)) if case == "rows beyond 2^31 - 1" else DLPackArray(m.out, (rows, cols))
    x = make_x() if make_x else DLPackArray(m.x, (rows, cols))
    if isinstance(x, list):
        return x, kwargs
    return [out, x, DLPackArray(m.w, (cols,)), DLPackArray(m.b, (cols,))], kwargs


def run_hostile_case(case):
    """One hostile call, as a line: the exception's type and message, or what went wrong."""
    m = Matrix(40, 64)
    standin.clear_error()
    standin.clear_log()
    arrays, kwargs = hostile_arrays(m, case)
    try:
        layernorm_cuda.layer_norm_bias(*arrays, **kwargs)
        outcome = "accepted: " + repr(standin.launches())
    except (TypeError, ValueError) as e:
        outcome = f"{type(e).__name__}: {e}"
        producer_error = isinstance(arrays[1], DLPackArray) and arrays[1].raises is not None
        if producer_error and e.__cause__ is not arrays[1].raises:
            outcome += " (the producer's exception is not chained)"
    except BaseException as e:
        own = PASSED_THROUGH.get(type(e).__name__) is e and e.__cause__ is None
        outcome = f"{type(e).__name__}: the producer's own" if own else f"unexpected {type(e).__name__}: {e}"
    if isinstance(arrays[1], DLPackArray) and len(arrays[1].streams) > 1:
        outcome += f" (__dlpack__ called {len(arrays[1].streams)} times)"
    if outcome.startswith("accepted"):
        if [l[2] for l in standin.launches()] not in ([], [0]):
            outcome += " (a launch refused)"
    elif standin.calls():
        outcome += f" (runtime calls {standin.calls()})"
    if any(isinstance(a, DLPackArray) and a.exported != a.deleted for a in arrays):
        outcome += " (a DLPack tensor not deleted once)"
    m.close()
    return outcome


@contextlib.contextmanager
def library_returning(lib, status):
    """The package's calls go to an entry point that returns `status` without a runtime call."""
    loader = layernorm_cuda._library
    runtime = [loader._address(getattr(lib.runtime, name)) for name in loader.CALLED_RUNTIME]
    fake = ENTRY_POINT(lambda *arguments: status)
    layernorm_cuda._call.bind(lib, loader._address(fake), *runtime)
    try:
        yield
    finally:
        layernorm_cuda._call.bind(lib, loader._address(lib.library.tovrane_layernorm_bias_cuda), *runtime)


class Case(unittest.TestCase):
    def setUp(self):
        standin.clear_error()
        standin.clear_log()

    def assert_released(self, arrays):
        for a in arrays:
            if isinstance(a, DLPackArray):
                self.assertEqual((a.exported, a.deleted), (1, 1), "every DLPack tensor taken is deleted once")


class Kernels(Case):
    def test_all_kernels_bit_exact_through_each_producer(self):
        for i, (rows, cols, reload_x, eps) in enumerate(KERNEL_CASES):
            m = Matrix(rows, cols, seed=i)
            kernel, want = reference(rows, cols, reload_x, eps, m.x_bits, m.w_bits, m.b_bits)
            for kind in ("dlpack", "dlpack-legacy", "cuda-array-interface"):
                with self.subTest(kernel=kernel, rows=rows, cols=cols, reload_x=reload_x, producer=kind):
                    standin.clear_log()
                    m.out.standin.upload(m.out.address, array.array("H", [SENTINEL] * (rows * cols + SLACK)))
                    arrays = m.arrays(kind)
                    self.assertIs(layernorm_cuda.layer_norm_bias(*arrays, eps=eps, reload_x=reload_x), arrays[0])
                    self.assertEqual(standin.synchronize(), 0)
                    self.assertEqual(standin.launches(), [(kernel, 0, 0)])
                    out, slack = m.result()
                    wrong = [j for j in range(len(want)) if out[j] != want[j]]
                    self.assertFalse(wrong, f"{len(wrong)} of {len(want)} differ, first at row "
                                     f"{wrong[0] // cols if wrong else 0} col {wrong[0] % cols if wrong else 0}")
                    self.assertEqual(slack, [SENTINEL] * SLACK, "a write past out")
                    self.assert_released(arrays)
                    self.assertNotIn("cudaMalloc", standin.calls())
            m.close()
        self.assertEqual(layernorm_cuda._library.library().runtime_origin, "process")

    def test_accepted_layouts(self):
        """Forms of the same arrays that producers give and that must be accepted."""
        rows, cols = 40, 64
        m = Matrix(rows, cols, seed=7)
        _, want = reference(rows, cols, False, 1e-5, m.x_bits, m.w_bits, m.b_bits)
        cases = {
            "explicit C strides, DLPack": lambda: [DLPackArray(m.out, (rows, cols), strides=(cols, 1)),
                                                  DLPackArray(m.x, (rows, cols), strides=(cols, 1)),
                                                  DLPackArray(m.w, (cols,), strides=(1,)),
                                                  DLPackArray(m.b, (cols,), strides=(1,))],
            "explicit C strides, array interface": lambda: [CudaArray(m.out, (rows, cols), strides=(2 * cols, 2)),
                                                            CudaArray(m.x, (rows, cols), strides=(2 * cols, 2)),
                                                            CudaArray(m.w, (cols,), strides=(2,)),
                                                            CudaArray(m.b, (cols,), strides=(2,))],
            "descr of ml_dtypes bfloat16, interface v2": lambda: [
                CudaArray(a, s, descr=[("", "<V2")], version=2)
                for a, s in ((m.out, (rows, cols)), (m.x, (rows, cols)), (m.w, (cols,)), (m.b, (cols,)))],
            "a DLPack 1.0 producer that takes no copy=": lambda: [
                NoCopyDLPack(m.out, (rows, cols)), NoCopyDLPack(m.x, (rows, cols)), DLPackArray(m.w, (cols,)),
                DLPackArray(m.b, (cols,))],
            "DLPack 1.1 tensors, each producer different": lambda: [
                DLPackArray(m.out, (rows, cols), version=(1, 1)), LegacyDLPackArray(m.x, (rows, cols)),
                CudaArray(m.w, (cols,)), DLPackArray(m.b, (cols,), read_only=True)],
        }
        for name, make in cases.items():
            with self.subTest(name):
                standin.upload(m.out.address, array.array("H", [SENTINEL] * (rows * cols)))
                arrays = make()
                layernorm_cuda.layer_norm_bias(*arrays)
                self.assertEqual(m.result()[0], want)
                self.assert_released(arrays)
        # A one-row matrix is contiguous whatever stride its row dimension reports.
        with self.subTest("one row, any row stride"):
            one = Matrix(1, cols, seed=8)
            _, want_one = reference(1, cols, False, 1e-5, one.x_bits, one.w_bits, one.b_bits)
            layernorm_cuda.layer_norm_bias(DLPackArray(one.out, (1, cols), strides=(12345, 1)),
                                           CudaArray(one.x, (1, cols), strides=(0, 2)),
                                           DLPackArray(one.w, (cols,)), DLPackArray(one.b, (cols,)))
            self.assertEqual(one.result()[0], want_one)
            one.close()
        m.close()

    def test_empty_matrix_makes_no_runtime_call(self):
        for rows, cols in ((0, 64), (8, 0)):
            with self.subTest(rows=rows, cols=cols):
                m = Matrix(max(rows, 1), max(cols, 8))
                standin.clear_log()
                layernorm_cuda.layer_norm_bias(DLPackArray(m.out, (rows, cols)), CudaArray(m.x, (rows, cols)),
                                               DLPackArray(m.w, (cols,)), CudaArray(m.b, (cols,)))
                self.assertEqual(standin.calls(), [])
                m.close()


class BadInput(Case):
    def test_bad_input_is_refused_before_any_runtime_call(self):
        rows, cols = 40, 64
        m = Matrix(rows, cols)
        misaligned = Buffer(standin, [0] * (rows * cols), offset_bytes=2)
        narrow = Matrix(rows, 12)

        def arrays(**replace):
            a = {"out": DLPackArray(m.out, (rows, cols)), "x": CudaArray(m.x, (rows, cols)),
                 "weight": DLPackArray(m.w, (cols,)), "bias": LegacyDLPackArray(m.b, (cols,))}
            a.update(replace)
            return a

        # (case, arguments, expected exception, the argument its message names)
        table = [
            ("x float16 (DLPack)", arrays(x=DLPackArray(m.x, (rows, cols), dtype=(2, 16, 1))), TypeError, "x"),
            ("weight bf16 in 2 lanes", arrays(weight=DLPackArray(m.w, (cols // 2,), dtype=(4, 16, 2))), TypeError,
             "weight"),
            ("x float16 (interface)", arrays(x=CudaArray(m.x, (rows, cols), typestr="<f2")), TypeError, "x"),
            ("x uint16 (interface)", arrays(x=CudaArray(m.x, (rows, cols), typestr="<u2")), TypeError, "x"),
            ("x a 2-byte struct", arrays(x=CudaArray(m.x, (rows, cols), typestr="|V2",
                                                     descr=[("a", "|u1"), ("b", "|u1")])), TypeError, "x"),
            ("bias no array", arrays(bias=[0.0] * cols), TypeError, "bias"),
            ("x on the host", arrays(x=DLPackArray(m.x, (rows, cols), device=(1, 0))), ValueError, "x"),
            ("weight in pinned host memory", arrays(weight=DLPackArray(m.w, (cols,), device=(3, 0))), ValueError,
             "weight"),
            ("out on another device", arrays(out=DLPackArray(m.out, (rows, cols), device=(2, 1))), ValueError,
             "out"),
            ("out has more columns", arrays(out=DLPackArray(m.out, (rows, cols + 8))), ValueError, "out"),
            ("out has fewer rows", arrays(out=CudaArray(m.out, (rows - 1, cols))), ValueError, "out"),
            ("x a vector", arrays(x=CudaArray(m.x, (rows * cols,))), ValueError, "x"),
            ("weight longer than a row", arrays(weight=DLPackArray(m.w, (cols + 8,))), ValueError, "weight"),
            ("bias a matrix", arrays(bias=DLPackArray(m.b, (1, cols))), ValueError, "bias"),
            ("x column-major", arrays(x=DLPackArray(m.x, (rows, cols), strides=(1, rows))), ValueError, "x"),
            ("out row stride padded", arrays(out=CudaArray(m.out, (rows, cols), strides=(4 * cols, 2))),
             ValueError, "out"),
            ("weight every other element", arrays(weight=DLPackArray(m.w, (cols,), strides=(2,))), ValueError,
             "weight"),
            ("out read-only (interface)", arrays(out=CudaArray(m.out, (rows, cols), read_only=True)), ValueError,
             "out"),
            ("out read-only (DLPack flag)", arrays(out=DLPackArray(m.out, (rows, cols), read_only=True)),
             ValueError, "out"),
            ("x not 16-byte aligned", arrays(x=CudaArray(misaligned, (rows, cols))), ValueError, "x"),
            ("width not a multiple of 8", dict(zip(("out", "x", "weight", "bias"), narrow.arrays("dlpack"))),
             ValueError, "x"),
            ("out is x", arrays(out=DLPackArray(m.x, (rows, cols))), ValueError, "out"),
            # A copy would take the result, or be freed before the kernel has read it.
            ("out exported as a copy", arrays(out=DLPackArray(m.out, (rows, cols), copied=True)), ValueError, "out"),
            ("x exported as a copy", arrays(x=DLPackArray(m.x, (rows, cols), copied=True)), ValueError, "x"),
            ("interface stream 0", arrays(x=CudaArray(m.x, (rows, cols), stream=0)), ValueError, "x"),
        ]
        for case, a, error, name in table:
            with self.subTest(case):
                standin.clear_log()
                with self.assertRaises(error) as caught:
                    layernorm_cuda.layer_norm_bias(a["out"], a["x"], a["weight"], a["bias"])
                self.assertTrue(str(caught.exception).startswith(name), f"{caught.exception!r} names {name}")
                self.assertEqual(standin.calls(), [], "a runtime call for bad input")
                self.assert_released([v for v in a.values() if isinstance(v, DLPackArray) and v.exported])
        with self.subTest("all on a device that is not the current one"):
            standin.clear_log()
            with self.assertRaises(ValueError) as caught:
                layernorm_cuda.layer_norm_bias(*m.arrays("dlpack", device=(2, 1)))
            self.assertIn("current device is 0", str(caught.exception))
            self.assertEqual(standin.calls(), ["cudaGetDevice"])
        with self.subTest("interface array in host memory"):
            host = ctypes.create_string_buffer(2 * rows * cols + ALIGNMENT)
            in_host = Attributes(address=-ctypes.addressof(host) % ALIGNMENT + ctypes.addressof(host))
            standin.clear_log()
            a = arrays(x=CudaArray(in_host, (rows, cols)))
            with self.assertRaises(ValueError) as caught:
                layernorm_cuda.layer_norm_bias(a["out"], a["x"], a["weight"], a["bias"])
            self.assertTrue(str(caught.exception).startswith("x"), str(caught.exception))
            self.assertIn("not CUDA device memory", str(caught.exception))
            self.assertEqual(standin.calls(), ["cudaGetDevice", "cudaPointerGetAttributes"])
            self.assert_released(a.values())
        with self.subTest("stream of no known kind"):
            standin.clear_log()
            with self.assertRaises(TypeError) as caught:
                layernorm_cuda.layer_norm_bias(*m.arrays("dlpack"), stream="default")
            self.assertTrue(str(caught.exception).startswith("stream"))
            self.assertEqual(standin.calls(), [])
        for b in (misaligned,):
            b.close()
        m.close()
        narrow.close()

    def test_hostile_producers_are_refused(self):
        """Malformed protocol data and arguments: each refused with a TypeError or ValueError that
        names the argument, before any runtime call, every DLPack tensor taken deleted once. Cases
        that read out of bounds when unchecked run in a child process."""
        for case, error, name, isolate, _, _ in HOSTILE.values():
            if error is None:
                want = "accepted"
            elif isinstance(error, BaseException):
                want = f"{type(error).__name__}: the producer's own"
            else:
                want = f"{error.__name__}: {name}"
            with self.subTest(case):
                if isolate:
                    child = subprocess.run([sys.executable, __file__, "--standin", args.standin, "--reference",
                                            args.reference, "--work", args.work, "--hostile-case", case],
                                           capture_output=True, text=True)
                    self.assertEqual(child.returncode, 0, f"{case}: the child ended with {child.returncode}: "
                                     f"{child.stderr[-2000:]}")
                    outcome = child.stdout.strip().splitlines()[-1]
                else:
                    outcome = run_hostile_case(case)
                self.assertTrue(outcome.startswith(want), f"{case}: {outcome}")
                for fault in ("runtime calls", "not deleted once", "called", "refused", "not chained"):
                    self.assertNotIn(fault, outcome, case)

    def test_library_status_raises_cuda_error(self):
        cases = [
            # A row too wide for a block's shared memory: the launch is refused.
            ("row of 24,504 columns", Matrix(33, 24504), None, 1, "cudaErrorInvalidValue"),
            ("stream that does not exist", Matrix(40, 64), 0xdead0, 400, "cudaErrorInvalidResourceHandle"),
        ]
        for case, m, stream, status, name in cases:
            with self.subTest(case):
                with self.assertRaises(layernorm_cuda.CudaError) as caught:
                    layernorm_cuda.layer_norm_bias(*m.arrays("dlpack"), stream=stream)
                e = caught.exception
                self.assertIsInstance(e, RuntimeError)
                self.assertEqual((e.status, e.name), (status, name), str(e))
                self.assertIn(name, str(e))
                # The status was the exception's: the next call is not charged with it.
                good = Matrix(40, 64)
                layernorm_cuda.layer_norm_bias(*good.arrays("dlpack"))
                good.close()
            m.close()


class Streams(Case):
    def test_stream_argument_forms(self):
        s = standin.stream()
        forms = [("None", None, 0), ("integer", s, s), ("cuda.core __cuda_stream__", Stream.CudaCore(s), s),
                 ("PyTorch .cuda_stream", Stream.Torch(s), s), ("CuPy .ptr", Stream.CuPy(s), s),
                 ("per-thread default stream", 2, 2)]
        m = Matrix(40, 64)
        for name, stream, handle in forms:
            with self.subTest(name):
                standin.clear_log()
                arrays = m.arrays("dlpack")
                layernorm_cuda.layer_norm_bias(*arrays, stream=stream)
                self.assertEqual([l[1] for l in standin.launches()], [handle], "the launch's stream")
                # DLPack producers are told the consumer's stream; the legacy default stream is 1 there.
                self.assertEqual([a.streams for a in arrays], [[handle or 1]] * 4)
                self.assertEqual([a.copies for a in arrays], [[False]] * 4, "the kernel needs the memory itself")
                self.assertEqual(own_calls(standin.calls()), ["cudaGetDevice"])
        m.close()

    def test_interface_stream_is_waited_for(self):
        producer_stream, other = standin.stream(), standin.stream()
        # Whether the producer's stream is in the consumer's capture, then the wait itself.
        wait = ["cudaStreamGetCaptureInfo", "cudaEventCreate", "cudaEventRecord", "cudaStreamWaitEvent",
                "cudaEventDestroy"]
        consumer_capture = ["cudaStreamGetCaptureInfo"]
        # (case, the stream each array's work is on, the consumer's stream, the package's runtime calls)
        table = [
            ("no stream named", [None] * 4, None, []),
            ("the consumer's own stream", [producer_stream] * 4, producer_stream, []),
            ("legacy default as 1, consumer None", [1] * 4, None, []),
            ("another stream, named by all four", [producer_stream] * 4, None, consumer_capture + wait),
            ("another stream, consumer a stream object", [None, producer_stream, None, None],
             Stream.Torch(other), consumer_capture + wait),
            ("two other streams", [producer_stream, other, other, None], None, consumer_capture + wait + wait),
            ("per-thread default, consumer legacy", [2, None, None, None], None, consumer_capture + wait),
        ]
        m = Matrix(40, 64)
        for case, streams, consumer, calls in table:
            with self.subTest(case):
                standin.clear_log()
                buffers = (m.out, m.x, m.w, m.b)
                shapes = ((40, 64), (40, 64), (64,), (64,))
                arrays = [CudaArray(b, s, stream=p) for b, s, p in zip(buffers, shapes, streams)]
                layernorm_cuda.layer_norm_bias(*arrays, stream=consumer)
                trace = standin.calls()
                # Each array's memory is looked up first: the interface does not say where it is.
                self.assertEqual(own_calls(trace), ["cudaGetDevice"] + ["cudaPointerGetAttributes"] * 4 + calls)
                self.assertIn("cudaLaunchKernel", trace)
        m.close()

    def test_interface_stream_under_capture(self):
        """A CUDA graph captured on the consumer's stream can order the launch after a producer's
        stream only if that stream is in the capture; otherwise the call is refused, naming the
        array, before the runtime sees the wait, and the capture stays valid."""
        rows, cols = 40, 64
        m = Matrix(rows, cols)
        _, want = reference(rows, cols, False, 1e-5, m.x_bits, m.w_bits, m.b_bits)
        consumer, forked, outside = standin.stream(), standin.stream(), standin.stream()
        # (case, the stream that captures, the stream x's work is on, whether it forks into the capture,
        #  the exception or None)
        table = [
            ("x's work on the capturing stream", consumer, consumer, False, None),
            ("x's work on a stream forked into the capture", consumer, forked, True, None),
            ("x's work on a stream outside the capture", consumer, outside, False, ValueError),
            ("x's work on a capturing stream, the kernel's not", outside, outside, False, ValueError),
        ]
        for case, capturing, producer, fork, error in table:
            with self.subTest(case):
                standin.upload(m.out.address, array.array("H", [SENTINEL] * (rows * cols)))
                arrays = [CudaArray(m.out, (rows, cols)), CudaArray(m.x, (rows, cols), stream=producer),
                          CudaArray(m.w, (cols,)), CudaArray(m.b, (cols,))]
                standin.begin_capture(capturing)
                try:
                    if fork:
                        standin.fork(capturing, producer)
                    standin.clear_log()
                    if error is None:
                        layernorm_cuda.layer_norm_bias(*arrays, stream=consumer)
                    else:
                        with self.assertRaises(error) as caught:
                            layernorm_cuda.layer_norm_bias(*arrays, stream=consumer)
                        self.assertTrue(str(caught.exception).startswith("x"), str(caught.exception))
                        self.assertNotIn("cudaEventRecord", standin.calls())
                finally:
                    status, graph = standin.end_capture(capturing)
                self.assertEqual(status, 0, "the capture stays valid")
                self.assertEqual(m.result()[0], [SENTINEL] * (rows * cols), "nothing ran while capturing")
                standin.replay(graph, capturing)
                self.assertEqual(m.result()[0], want if error is None else [SENTINEL] * (rows * cols))
        m.close()


class RuntimeSearch(unittest.TestCase):
    """Where libcudart.so.12 comes from when the process has none loaded: a fresh interpreter each."""

    PROBE = ("import layernorm_cuda._library as l; lib = l.library(); "
             "print(lib.runtime_origin); "
             "print(*sorted({s.split()[-1] for s in open('/proc/self/maps') if s.rstrip().endswith('libcudart.so.12')}))")

    def probe(self, pythonpath):
        env = dict(os.environ, PYTHONPATH=pythonpath)
        lines = subprocess.run([sys.executable, "-c", self.PROBE], check=True, capture_output=True, text=True,
                               env=env, cwd=args.work).stdout.splitlines()
        return lines[0], lines[1].split()

    def test_the_runtime_wheel_comes_before_the_shipped_copy(self):
        # An nvidia-cuda-runtime-cu12 layout whose library is the stand-in.
        wheel = os.path.join(args.work, "runtime-wheel")
        lib = os.path.join(wheel, "nvidia", "cuda_runtime", "lib")
        os.makedirs(lib, exist_ok=True)
        shutil.copyfile(args.standin, os.path.join(lib, "libcudart.so.12"))
        self.assertEqual(self.probe(wheel), ("nvidia-cuda-runtime-cu12", [os.path.join(lib, "libcudart.so.12")]))

    def test_the_shipped_copy_comes_last(self):
        shipped = os.path.join(os.path.dirname(layernorm_cuda.__file__), "libcudart.so.12")
        self.assertEqual(self.probe(""), ("package", [shipped]))

    def test_no_runtime_anywhere_says_what_to_install(self):
        # The package without its copy of the runtime, in a process that has none loaded.
        site = os.path.join(args.work, "no-runtime")
        shutil.rmtree(site, ignore_errors=True)
        shutil.copytree(os.path.dirname(layernorm_cuda.__file__), os.path.join(site, "layernorm_cuda"),
                        ignore=shutil.ignore_patterns("libcudart.so.12", "__pycache__"))
        env = dict(os.environ, PYTHONPATH=site)
        child = subprocess.run([sys.executable, "-c", "import layernorm_cuda._library as l; l.library()"],
                               capture_output=True, text=True, env=env, cwd=args.work)
        self.assertNotEqual(child.returncode, 0)
        last = child.stderr.strip().splitlines()[-1]
        self.assertTrue(last.startswith("OSError: layernorm_cuda: cannot load"), last)
        self.assertIn("libcudart.so.12", last)
        self.assertIn("nvidia-cuda-runtime-cu12", last)


class Package(Case):
    def test_version_is_the_installed_distribution(self):
        from importlib import metadata
        self.assertEqual(layernorm_cuda.__version__, metadata.version("layernorm-cuda"))
        self.assertRegex(layernorm_cuda.__version__, r"^[0-9]+\.[0-9]+\.[0-9]+$")

    def test_cuda_error_survives_pickle_and_copy(self):
        import copy
        import pickle
        e = layernorm_cuda.CudaError(35, "cudaErrorInsufficientDriver", "cudaGetDevice")
        for how, clone in (("pickle", lambda: pickle.loads(pickle.dumps(e))), ("copy", lambda: copy.copy(e))):
            with self.subTest(how):
                c = clone()
                self.assertEqual((type(c), c.status, c.name, c.what, str(c)),
                                 (type(e), e.status, e.name, e.what, str(e)))
        self.assertIn("driver", str(e), "the no-driver status says what to check")

    def test_pending_runtime_error_is_cleared_only_when_it_is_the_status(self):
        lib = layernorm_cuda._library.library()
        m = Matrix(40, 64)
        # (case, what the library returns, or None for the real call; the error pending afterwards)
        cases = [("the library's own refusal, without a runtime call", 1, 2),
                 ("an earlier error that the launch's status reports", None, 0)]
        for case, status, pending in cases:
            with self.subTest(case):
                standin.clear_error()
                self.assertEqual(standin.lib.cudaMalloc(ctypes.byref(ctypes.c_void_p()), 1 << 62), 2)
                with library_returning(lib, status) if status else contextlib.nullcontext():
                    with self.assertRaises(layernorm_cuda.CudaError) as caught:
                        layernorm_cuda.layer_norm_bias(*m.arrays("dlpack"))
                self.assertEqual(caught.exception.status, status or 2)
                self.assertEqual(standin.clear_error(), pending, "the thread's last error afterwards")
        m.close()


def main():
    global args, standin, layernorm_cuda
    parser = argparse.ArgumentParser()
    parser.add_argument("--standin", required=True)
    parser.add_argument("--reference", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--hostile-case", help="run this one hostile case and print its outcome")
    args, rest = parser.parse_known_args()
    os.makedirs(args.work, exist_ok=True)
    standin = Standin(args.standin)
    import layernorm_cuda as package
    layernorm_cuda = package
    installed = os.path.dirname(package.__file__)
    print(f"layernorm_cuda from {installed}")
    if "site-packages" not in installed:
        sys.exit("the package under test is not an installed one")
    if args.hostile_case:
        print(run_hostile_case(args.hostile_case))
        return
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
