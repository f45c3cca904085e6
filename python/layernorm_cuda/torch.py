"""layer_norm_bias as PyTorch operators, so that torch.compile, torch.export and CUDA graphs keep
the call in their graphs instead of breaking at it. Importing this module registers them:

    torch.ops.layernorm_cuda.layer_norm_bias(x, weight, bias, eps=1e-5, reload_x=False) -> Tensor
    torch.ops.layernorm_cuda.layer_norm_bias_out(out, x, weight, bias, eps=1e-5, reload_x=False)  (writes out)

Both run only on CUDA tensors: they call the package's checked layer_norm_bias on x's device and
PyTorch's current stream there (so a CUDA graph being captured on it records the launch). Their fake
implementations check device, dtype and shapes, and describe the output, for tracing.
"""

import torch
from torch import Tensor

from . import GROUP
from . import layer_norm_bias as _checked_call

__all__ = ["layer_norm_bias", "layer_norm_bias_out", "layer_norm_bias_cuda"]

# The device types with a kernel: tracing refuses tensors of any other, as running would.
DEVICE_TYPES = {"cuda"}


def layer_norm_bias_cuda(out: Tensor, x: Tensor, weight: Tensor, bias: Tensor, eps: float, reload_x: bool) -> None:
    """The CUDA body of both operators: on x's device (made current, as PyTorch's own operators
    do) and that device's current stream. DLPack refuses to export a tensor that requires grad,
    and the data is all the kernel reads: the tensors go detached."""
    with torch.cuda.device(x.device):
        _checked_call(out.detach(), x.detach(), weight.detach(), bias.detach(), eps=eps, reload_x=reload_x,
                      stream=torch.cuda.current_stream())


def _check(x: Tensor, weight: Tensor, bias: Tensor, out: "Tensor | None" = None) -> None:
    """What the CUDA body refuses, as far as tensor metadata shows it (symbolic sizes included)."""
    named = [("x", x), ("weight", weight), ("bias", bias)] + ([("out", out)] if out is not None else [])
    for name, t in named:
        if t.device.type not in DEVICE_TYPES:
            raise ValueError(f"{name}: expected a CUDA tensor, got device {t.device}")
        if t.dtype != torch.bfloat16:
            raise TypeError(f"{name}: expected torch.bfloat16, got {t.dtype}")
    if x.dim() != 2:
        raise ValueError(f"x: expected a matrix (rows x cols), got shape {tuple(x.shape)}")
    rows, cols = x.shape
    if out is not None and tuple(out.shape) != (rows, cols):
        raise ValueError(f"out: expected shape ({rows} x {cols}), got {tuple(out.shape)}")
    for name, t in (("weight", weight), ("bias", bias)):
        if t.dim() != 1 or t.shape[0] != cols:
            raise ValueError(f"{name}: expected shape ({cols}), got {tuple(t.shape)}")
    if cols % GROUP != 0:
        raise ValueError(f"x: the row width {cols} is not a multiple of {GROUP}")
    for name, t in named:
        if not t.is_contiguous():
            raise ValueError(f"{name}: expected a C-contiguous tensor, got strides {t.stride()}")


def _mutating(out: Tensor, x: Tensor, weight: Tensor, bias: Tensor, eps: float = 1e-5,
                         reload_x: bool = False) -> None:
    layer_norm_bias_cuda(out, x, weight, bias, eps, reload_x)


def _functional(x: Tensor, weight: Tensor, bias: Tensor, eps: float = 1e-5, reload_x: bool = False) -> Tensor:
    out = torch.empty_like(x, memory_format=torch.contiguous_format)
    layer_norm_bias_cuda(out, x, weight, bias, eps, reload_x)
    return out


layer_norm_bias_out = torch.library.custom_op("layernorm_cuda::layer_norm_bias_out", _mutating,
                                              mutates_args=("out",), device_types="cuda")
layer_norm_bias = torch.library.custom_op("layernorm_cuda::layer_norm_bias", _functional, mutates_args=(),
                                          device_types="cuda")


@layer_norm_bias_out.register_fake
def _(out, x, weight, bias, eps=1e-5, reload_x=False):
    _check(x, weight, bias, out)


@layer_norm_bias.register_fake
def _(x, weight, bias, eps=1e-5, reload_x=False):
    _check(x, weight, bias)
    return torch.empty_like(x, memory_format=torch.contiguous_format)
