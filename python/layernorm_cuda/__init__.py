"""Layer normalisation with a per-column scale and shift for bf16 matrices in CUDA device memory.

    out[r][c] = bf16((x[r][c] - mean_r) * inv_std_r * weight[c] + bias[c])

`layer_norm_bias` takes any array that exposes DLPack or the CUDA array interface (PyTorch, JAX,
CuPy, Numba, ...) and enqueues one kernel of liblayernorm_cuda.so, which ships with this package.
With PyTorch installed, `layernorm_cuda.torch` registers the same call as PyTorch operators.
"""

from __future__ import annotations

import numbers
from importlib import metadata
from typing import Any, TypeVar

from ._arrays import INT64_MAX, UINT64_MAX, device_array, integer, producer_error, same_stream
from ._library import MEMORY_DEVICE, MEMORY_MANAGED, MEMORY_TYPES, CudaError, library

__all__ = ["CudaError", "layer_norm_bias", "__version__"]

try:
    __version__ = metadata.version("layernorm-cuda")
except metadata.PackageNotFoundError:  # imported from a source tree, not an installed package
    __version__ = "0+unknown"

ALIGNMENT = 16  # every kernel moves 8 bf16 values as one 16-byte access
GROUP = 8
INT32_MAX = (1 << 31) - 1  # the kernels take 32-bit sizes

Array = TypeVar("Array")


def _stream_handle(stream: Any) -> int:
    """The cudaStream_t of a stream argument: None (the legacy default stream), an integer handle,
    or an object that carries one by the cuda.core, PyTorch or CuPy convention."""
    if stream is None:
        return 0
    if type(stream) is int or (not isinstance(stream, (bool, str, bytes)) and hasattr(type(stream), "__index__")):
        handle = stream
    elif hasattr(stream, "__cuda_stream__"):
        try:
            pair = stream.__cuda_stream__()
        except Exception as e:
            raise producer_error("stream", "__cuda_stream__()", e) from e
        if not isinstance(pair, tuple) or len(pair) != 2:
            raise TypeError(f"stream: __cuda_stream__() returned {pair!r}, not a (version, handle) pair")
        handle = pair[1]
    elif hasattr(stream, "cuda_stream"):
        handle = stream.cuda_stream
    elif hasattr(stream, "ptr"):
        handle = stream.ptr
    else:
        raise TypeError(f"stream: expected None, an integer cudaStream_t or a stream object "
                        f"(__cuda_stream__, .cuda_stream or .ptr), got {type(stream).__name__}")
    return integer("stream", "cudaStream_t", handle, 0, UINT64_MAX)


def _check_arguments(a_out, a_x, a_weight, a_bias) -> None:
    """Raises for the first argument that the library cannot take."""
    rows, cols = a_x.shape
    if rows > INT32_MAX or cols > INT32_MAX:
        raise ValueError(f"x: shape ({rows} x {cols}) is beyond the kernels' limit of {INT32_MAX} rows and columns")
    if a_out.shape != a_x.shape:
        raise ValueError(f"out: expected shape ({rows} x {cols}), got {a_out.shape}")
    for a in (a_weight, a_bias):
        if a.shape[0] != cols:
            raise ValueError(f"{a.name}: expected shape ({cols}), got {a.shape}")
    arrays = (a_out, a_x, a_weight, a_bias)
    for a in arrays:
        if a.strides is not None and not a.is_c_contiguous():
            raise ValueError(f"{a.name}: expected a C-contiguous array, got element strides {a.strides}")
    if a_out.read_only:
        raise ValueError("out: the array is read-only")
    if (a_out.address | a_x.address | a_weight.address | a_bias.address) % ALIGNMENT:
        for a in arrays:
            if a.address % ALIGNMENT and a.nbytes:
                raise ValueError(f"{a.name}: device address {a.address:#x} is not {ALIGNMENT}-byte aligned")
    if cols % GROUP:
        raise ValueError(f"x: the row width {cols} is not a multiple of {GROUP}")
    if a_out.nbytes:
        start, end = a_out.address, a_out.address + a_out.nbytes
        for a in (a_x, a_weight, a_bias):
            if a.nbytes and start < a.address + a.nbytes and a.address < end:
                raise ValueError(f"out: overlaps {a.name}")
    if not a_out.device_id == a_x.device_id == a_weight.device_id == a_bias.device_id:
        devices = {a.device_id for a in arrays if a.device_id is not None}
        if len(devices) > 1:
            raise ValueError(f"out, x, weight, bias: on different CUDA devices {sorted(devices)}")


def _check_interface_memory(lib, a, current: int) -> None:
    """Refuses an array-interface array that is not device memory of the current device."""
    kind, device = lib.memory(a.address)
    if kind not in (MEMORY_DEVICE, MEMORY_MANAGED):
        raise ValueError(f"{a.name}: {a.address:#x} is {MEMORY_TYPES.get(kind, f'memory of type {kind}')}, "
                         "not CUDA device memory")
    if kind == MEMORY_DEVICE and device != current:
        raise ValueError(f"{a.name}: on CUDA device {device}, but the current device is {current}")


def layer_norm_bias(out: Array, x: Any, weight: Any, bias: Any, *, eps: float = 1e-5, reload_x: bool = False,
                    stream: Any = None) -> Array:
    """Normalises every row of `x` (rows x cols) into `out` (rows x cols) on `stream`; returns `out`.

    `weight` and `bias` hold `cols` values; all four are bf16, C-contiguous, in the memory of the
    current CUDA device, and `out` overlaps none of the others. `cols` is a multiple of 8. The call
    enqueues the kernel and returns; read `out` after `stream` has run it. It allocates nothing.

    `stream` is None (the legacy default stream), an integer cudaStream_t, or a stream object
    (`__cuda_stream__()`, `.cuda_stream` or `.ptr`). Each array's pending work is ordered before
    the kernel as its protocol says: DLPack producers are handed `stream`; for the CUDA array
    interface, `stream` is made to wait for the stream the array names.

    `reload_x` (a bool or an int) selects, for cols 1152 and 2048 with more than 32 rows, the kernel
    that reads each row twice instead of holding it in registers; the output is the same. `eps` is
    any real number; it is rounded once to the nearest float and not otherwise examined.

    Raises TypeError or ValueError, naming the argument first, for arguments that the library
    cannot take, before any runtime or library call but the device checks' queries
    (cudaGetDevice, and cudaPointerGetAttributes for array-interface arrays); CudaError for a
    nonzero status of the library or the runtime.
    """
    handle = _stream_handle(stream)
    if type(eps) is not float and (isinstance(eps, bool) or not isinstance(eps, numbers.Real)):
        raise TypeError(f"eps: expected a real number, got {eps!r}")
    eps = float(eps)
    if type(reload_x) is not bool:
        reload_x = integer("reload_x", "flag", reload_x, -INT64_MAX - 1, INT64_MAX) != 0
    lib = library()
    arrays = []
    try:
        arrays.append(device_array("out", out, handle, 2))
        arrays.append(device_array("x", x, handle, 2))
        arrays.append(device_array("weight", weight, handle, 1))
        arrays.append(device_array("bias", bias, handle, 1))
        a_out, a_x, a_weight, a_bias = arrays
        _check_arguments(a_out, a_x, a_weight, a_bias)
        rows, cols = a_x.shape
        if rows and cols:
            # DLPack says which device an array is on; for the array interface the runtime does.
            current = lib.current_device()
            device = next((a.device_id for a in arrays if a.device_id is not None), current)
            if device != current:
                raise ValueError(f"out, x, weight, bias: on CUDA device {device}, "
                                 f"but the current device is {current}")
            for a in arrays:
                if a.device_id is None:
                    _check_interface_memory(lib, a, current)
            waited = []
            for a in arrays:
                p = a.producer_stream
                if p is not None and not same_stream(p, handle) and p not in waited:
                    lib.stream_wait(handle, p)
                    waited.append(p)
        status = lib.layernorm(a_out.address, a_x.address, a_weight.address, a_bias.address, rows, cols,
                               1 if reload_x else 0, handle, eps)
        if status:
            raise lib.launch_error(status)
    finally:
        for a in arrays:
            a.release()
    return out
