# The extension module's interface (python/call.c), for type checkers.
from typing import Any, TypeVar

Array = TypeVar("Array")

def layer_norm_bias(out: Array, x: Any, weight: Any, bias: Any, eps: float, reload_x: bool, stream: Any, /) -> Array: ...
def bind(library: Any, tovrane_layernorm_bias_cuda: int, cudaGetDevice: int, cudaPointerGetAttributes: int,
         cudaEventCreateWithFlags: int, cudaEventRecord: int, cudaStreamWaitEvent: int, cudaEventDestroy: int,
         cudaStreamGetCaptureInfo_v2: int, /) -> None: ...
def use_attribute_lookup(address: int, /) -> None: ...
