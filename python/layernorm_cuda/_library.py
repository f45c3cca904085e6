"""Loading liblayernorm_cuda.so and the CUDA runtime it calls.

libcudart.so.12 is found in this order:
  1. one the process has already loaded (by its name libcudart.so.12), e.g. by PyTorch or CuPy;
  2. the one of the nvidia-cuda-runtime-cu12 wheel, when that is installed;
  3. the copy shipped beside liblayernorm_cuda.so in this package, which the library's
     RUNPATH $ORIGIN finds by itself.
Whichever it is, it is loaded before the library, so that the library binds to it.
"""

from __future__ import annotations

import ctypes
import importlib.util
import os
import threading

from . import _call

RUNTIME_NAME = "libcudart.so.12"
LIBRARY_PATH = os.path.join(os.path.dirname(os.path.abspath(__file__)), "liblayernorm_cuda.so")

# What a user can do about the statuses that mean the machine, not the call, is at fault.
HINTS = {
    35: "the NVIDIA driver is older than CUDA 12 needs (or absent): install a driver of CUDA 12 or newer",
    100: "no CUDA device is visible to this process (check the driver, nvidia-smi and CUDA_VISIBLE_DEVICES)",
}


class CudaError(RuntimeError):
    """A nonzero cudaError_t from the library or the CUDA runtime: `.status` is the code, `.name`
    its name (e.g. "cudaErrorInvalidValue"), `.what` the call that returned it."""

    def __init__(self, status: int, name: str, what: str):
        hint = HINTS.get(status)
        super().__init__(f"{what} failed with {name} ({status})" + (f": {hint}" if hint else ""))
        self.status = status
        self.name = name
        self.what = what

    def __reduce__(self):
        return type(self), (self.status, self.name, self.what)


def _loaded_runtime():
    try:
        return ctypes.CDLL(RUNTIME_NAME, mode=os.RTLD_NOLOAD | ctypes.RTLD_GLOBAL)
    except OSError:
        return None


def _wheel_runtime_path():
    try:
        wheel = importlib.util.find_spec("nvidia.cuda_runtime")
    except (ImportError, ValueError):
        return None
    for folder in (wheel.submodule_search_locations or []) if wheel else []:
        path = os.path.join(folder, "lib", RUNTIME_NAME)
        if os.path.isfile(path):
            return path
    return None


def _runtime_origin():
    """Where the runtime that the library will bind to comes from, and its path if it is loaded by path."""
    if _loaded_runtime() is not None:
        return "process", None
    path = _wheel_runtime_path()
    if path is not None:
        return "nvidia-cuda-runtime-cu12", path
    return "package", None


# The runtime's entry points that layernorm_cuda._call calls, in the order bind() takes them.
CALLED_RUNTIME = ("cudaGetDevice", "cudaPointerGetAttributes", "cudaEventCreateWithFlags", "cudaEventRecord",
                  "cudaStreamWaitEvent", "cudaEventDestroy", "cudaStreamGetCaptureInfo_v2")


def _address(function) -> int:
    return ctypes.cast(function, ctypes.c_void_p).value


def _attribute_lookup() -> int:
    """The interpreter's lookup of an attribute that may be missing, which reports it absent without
    making an AttributeError: its C name changed in 3.13, and the limited API has neither."""
    for name in ("PyObject_GetOptionalAttr", "_PyObject_LookupAttr"):
        try:
            return _address(getattr(ctypes.pythonapi, name))
        except AttributeError:
            pass
    return 0


class _Library:
    def __init__(self):
        origin, path = _runtime_origin()
        if path is not None:
            ctypes.CDLL(path, mode=ctypes.RTLD_GLOBAL)
        try:
            self.library = ctypes.CDLL(LIBRARY_PATH)
        except OSError as e:
            raise OSError(f"layernorm_cuda: cannot load {LIBRARY_PATH} ({e}). It needs {RUNTIME_NAME}: the "
                          f"wheel ships one beside it, or install nvidia-cuda-runtime-cu12") from e
        # The library's dependency is resolved by now: the runtime in the process is the one it uses.
        self.runtime = _loaded_runtime()
        self.runtime_origin = origin

        r = self.runtime
        r.cudaGetErrorName.restype = ctypes.c_char_p
        r.cudaGetErrorName.argtypes = [ctypes.c_int]
        for name in ("cudaGetLastError", "cudaPeekAtLastError"):
            getattr(r, name).restype = ctypes.c_int
            getattr(r, name).argtypes = []
        # The call itself is the extension's: it calls the library and the runtime loaded here.
        _call.bind(self, _address(self.library.tovrane_layernorm_bias_cuda),
                   *(_address(getattr(r, name)) for name in CALLED_RUNTIME))
        _call.use_attribute_lookup(_attribute_lookup())

    def error(self, status: int, what: str, from_runtime: bool = True) -> CudaError:
        """The CudaError for a nonzero status. A status the runtime reported is the exception's from
        here, so it is cleared from the thread's last runtime error, as a checked CUDA call does."""
        if from_runtime:
            self.runtime.cudaGetLastError()
        name = self.runtime.cudaGetErrorName(status)
        return CudaError(status, name.decode() if name else "cudaErrorUnknown", what)

    def launch_error(self, status: int) -> CudaError:
        """The library returns either its own refusal, made without a runtime call, or the thread's
        last runtime error: only the latter is cleared, and an unrelated pending error stays."""
        return self.error(status, "tovrane_layernorm_bias_cuda", self.runtime.cudaPeekAtLastError() == status)


_lock = threading.Lock()
_instance: "_Library | None" = None


def library():
    """The loaded library, loaded on first use."""
    global _instance
    if _instance is not None:
        return _instance
    with _lock:
        if _instance is None:
            _instance = _Library()
        return _instance
