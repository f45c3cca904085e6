"""Layer normalisation with a per-column scale and shift for bf16 matrices in CUDA device memory.

    out[r][c] = bf16((x[r][c] - mean_r) * inv_std_r * weight[c] + bias[c])

`layer_norm_bias` takes any array that exposes DLPack or the CUDA array interface (PyTorch, JAX,
CuPy, Numba, ...) and enqueues one kernel of liblayernorm_cuda.so, which ships with this package.
With PyTorch installed, `layernorm_cuda.torch` registers the same call as PyTorch operators.
"""

from __future__ import annotations

from importlib import metadata
from typing import Any, TypeVar

from . import _call
from ._library import CudaError

__all__ = ["CudaError", "layer_norm_bias", "__version__"]

try:
    __version__ = metadata.version("layernorm-cuda")
except metadata.PackageNotFoundError:  # imported from a source tree, not an installed package
    __version__ = "0+unknown"

GROUP = 8  # the row width is a multiple of this many bf16 values (one 16-byte access)

Array = TypeVar("Array")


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
    return _call.layer_norm_bias(out, x, weight, bias, eps, reload_x, stream)
