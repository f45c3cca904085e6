"""layer_norm_bias as PyTorch operators, so that torch.compile, torch.export and CUDA graphs keep
the call in their graphs instead of breaking at it, and a module that takes nn.LayerNorm's place.
Importing this module registers the operators:

    torch.ops.layernorm_cuda.layer_norm_bias(x, weight, bias, eps=1e-5, reload_x=False) -> Tensor
    torch.ops.layernorm_cuda.layer_norm_bias_out(out, x, weight, bias, eps=1e-5, reload_x=False)  (writes out)

`x` is a contiguous bf16 tensor of shape (..., hidden) and is normalised over its last dimension,
as F.layer_norm(x, (hidden,), weight, bias, eps) normalises it; `weight` and `bias` are bf16
tensors of shape (hidden,), `out` one of x's shape; hidden is a multiple of 8. The functional
operator has a backward, computed with PyTorch operations; the out variant has none, and refuses
inputs that require grad while grad mode is on.

Both run on CUDA tensors: the launch goes to x's device and PyTorch's current stream there (so a
CUDA graph being captured on it records the launch). Their fake implementations, which also serve
meta tensors, refuse exactly what the CUDA body refuses and describe the output, for tracing and
shape inference.

`LayerNorm` is the module; `replace_layer_norms(model)` swaps it in for every nn.LayerNorm of a
model that the kernels can take.
"""

import torch
from torch import Tensor
from torch.fx.experimental.symbolic_shapes import statically_known_true

from . import GROUP, _call

__all__ = ["LayerNorm", "layer_norm_bias", "layer_norm_bias_out", "replace_layer_norms"]

# The device types that the operators take: CUDA, which has the kernels, and meta, whose tensors
# have shapes only (the fake implementation serves them). Tracing refuses tensors of any other.
DEVICE_TYPES = {"cuda", "meta"}
INT32_MAX = 2**31 - 1  # the kernels' limit on rows and on hidden
BF16 = torch.bfloat16
AUTOCAST_HINT = ("an nn.LayerNorm's parameters stay float32 under autocast: convert them once, as "
                 "layernorm_cuda.torch.LayerNorm.from_layer_norm(module) does, or pass weight.bfloat16()")


def _overlaps(out: Tensor, storage: int, t: Tensor) -> bool:
    """Whether contiguous `out`, of the storage `storage` (its _cdata, which fake tensors have too),
    and `t` share memory, as far as their storages show it."""
    if t.untyped_storage()._cdata != storage:
        return False
    start, other = out.storage_offset(), t.storage_offset()
    return start < other + t.numel() and other < start + out.numel() and t.numel() > 0 and out.numel() > 0


def _check(x: Tensor, weight: Tensor, bias: Tensor, out: "Tensor | None" = None) -> None:
    """Raises for what the kernels cannot take, naming the argument first. It reads the tensors'
    metadata only, so that the fake implementation and the CUDA body refuse the same calls
    (symbolic sizes included); the package's checked call then checks the addresses again."""
    named = (("x", x), ("weight", weight), ("bias", bias)) + ((("out", out),) if out is not None else ())
    device = None
    for name, t in named:
        if not isinstance(t, Tensor):
            raise TypeError(f"{name}: expected a tensor, got {type(t).__name__}"
                            + (": the kernels always scale and shift (pass ones or zeros)" if t is None else ""))
        if device is None or t.device != device:  # tensors on x's device are of an accepted type
            if t.device.type not in DEVICE_TYPES:
                raise ValueError(f"{name}: expected a CUDA tensor, got device {t.device}: move it with .cuda()")
            if device is not None:
                raise ValueError(f"{name}: on device {t.device}, but x is on {device}: move it with .to(x.device)")
            device = t.device
        if t.dtype != BF16:
            parameter = name in ("weight", "bias") and t.dtype == torch.float32
            hint = AUTOCAST_HINT if parameter else "convert it with .bfloat16()"
            raise TypeError(f"{name}: expected torch.bfloat16, got {t.dtype}: {hint}")
    if x.dim() == 0:
        raise ValueError("x: expected a tensor of shape (..., hidden), got a scalar")
    hidden = x.shape[-1]
    for name, t in (("weight", weight), ("bias", bias)):
        if t.dim() != 1 or t.shape[0] != hidden:
            raise ValueError(f"{name}: expected shape ({hidden},), the last dimension of x, got {tuple(t.shape)}")
    if out is not None and out.shape != x.shape:
        raise ValueError(f"out: expected x's shape {tuple(x.shape)}, got {tuple(out.shape)}")
    if hidden % GROUP != 0:
        raise ValueError(f"x: the last dimension {hidden} is not a multiple of {GROUP}: pad it, or use "
                         f"torch.nn.functional.layer_norm")
    rows = x.numel() // hidden if hidden != 0 else 0
    beyond = rows > INT32_MAX
    if beyond if isinstance(beyond, bool) else statically_known_true(beyond):  # a symbolic size may be anything
        raise ValueError(f"x: {rows} rows of {hidden} is beyond the kernels' limit of {INT32_MAX} rows: split it")
    for name, t in named:
        if not t.is_contiguous():
            raise ValueError(f"{name}: expected a contiguous tensor, got strides {t.stride()}: call .contiguous()")
        # Storages are 16-byte aligned (PyTorch's allocators align them further), so a tensor is
        # aligned as the kernels need when its offset is a whole number of 8-element groups.
        if t.storage_offset() % GROUP != 0:
            raise ValueError(f"{name}: starts {t.storage_offset()} elements into its storage, not a multiple of "
                             f"{GROUP} (16 bytes): call .clone()")
    if out is not None:
        storage = out.untyped_storage()._cdata
        for name, t in named[:3]:
            if _overlaps(out, storage, t):
                raise ValueError(f"out: overlaps {name}: use the functional operator, or another tensor")


def _current_device() -> int:
    return torch._C._cuda_getDevice()


def _current_stream(device: int) -> int:
    """The cudaStream_t of PyTorch's current stream on `device`."""
    return torch._C._cuda_getCurrentRawStream(device)


def _launch(out: Tensor, x: Tensor, weight: Tensor, bias: Tensor, eps: float, reload_x: bool) -> None:
    """The CUDA body of both operators, after _check: the package's checked call on the tensors'
    addresses, on x's device (made current, as PyTorch's own operators do) and that device's
    current stream. The tensors say what DLPack would, so they are not exported."""
    hidden = x.shape[-1]
    rows = x.numel() // hidden if hidden else 0
    device = x.get_device()
    call = (out.data_ptr(), x.data_ptr(), weight.data_ptr(), bias.data_ptr(), rows, hidden, eps, reload_x,
            _current_stream(device))
    if device == _current_device():
        _call.layer_norm_bias_pointers(*call)
    else:
        with torch.cuda.device(device):
            _call.layer_norm_bias_pointers(*call)


def _mutating(out: Tensor, x: Tensor, weight: Tensor, bias: Tensor, eps: float = 1e-5,
              reload_x: bool = False) -> None:
    _check(x, weight, bias, out)
    _launch(out, x, weight, bias, eps, reload_x)


def _functional(x: Tensor, weight: Tensor, bias: Tensor, eps: float = 1e-5, reload_x: bool = False) -> Tensor:
    _check(x, weight, bias)
    out = torch.empty_like(x)
    _launch(out, x, weight, bias, eps, reload_x)
    return out


layer_norm_bias_out = torch.library.custom_op("layernorm_cuda::layer_norm_bias_out", _mutating,
                                              mutates_args=("out",), device_types="cuda")
layer_norm_bias = torch.library.custom_op("layernorm_cuda::layer_norm_bias", _functional, mutates_args=(),
                                          device_types="cuda")


def _no_grad_for_out(keyset, out, x, weight, bias, eps=1e-5, reload_x=False):
    """The out variant's autograd kernel: it has no backward, so it refuses to run where one would
    be wanted, instead of leaving the parameters without gradients."""
    if torch.is_grad_enabled() and torch._C._any_requires_grad(x, weight, bias):
        for name, t in (("x", x), ("weight", weight), ("bias", bias)):
            if isinstance(t, Tensor) and t.requires_grad:  # any other is _check's to refuse
                raise RuntimeError(f"{name}: requires grad, and layer_norm_bias_out has no backward: use "
                                   f"layer_norm_bias, which has one, or call it under torch.no_grad()")
    with torch._C._AutoDispatchBelowAutograd():
        return _out_overload.redispatch(keyset & torch._C._after_autograd_keyset, out, x, weight, bias, eps, reload_x)


_out_overload = torch.ops.layernorm_cuda.layer_norm_bias_out.default
# A backend's own autograd key comes before the one that torch.library.custom_op registers, which
# lets such inputs through without a word. CPU has no kernel, but tests give it one.
_library = torch.library.Library("layernorm_cuda", "IMPL")
for _key in ("AutogradCUDA", "AutogradMeta", "AutogradCPU"):
    _library.impl("layer_norm_bias_out", _no_grad_for_out, _key, with_keyset=True)


@layer_norm_bias_out.register_fake
def _(out, x, weight, bias, eps=1e-5, reload_x=False):
    _check(x, weight, bias, out)


@layer_norm_bias.register_fake
def _(x, weight, bias, eps=1e-5, reload_x=False):
    _check(x, weight, bias)
    return torch.empty_like(x)


# ---- the backward ------------------------------------------------------------------------------

def _save(ctx, inputs, output):
    x, weight, bias, eps, reload_x = inputs
    ctx.save_for_backward(x, weight)
    ctx.eps = eps
    ctx.parameter_dtypes = (weight.dtype, bias.dtype)


def _backward(ctx, grad):
    """The gradients of layer norm with scale and shift, from the saved inputs: the row statistics
    are computed again, in float32 (or the input's wider type), with the variance of two passes."""
    x, weight = ctx.saved_tensors
    need_x, need_weight, need_bias = ctx.needs_input_grad[:3]
    hidden = x.shape[-1]
    wide = torch.promote_types(x.dtype, torch.float32)
    v, g = x.to(wide), grad.to(wide)
    variance, mean = torch.var_mean(v, dim=-1, correction=0, keepdim=True)
    inv_std = torch.rsqrt(variance + ctx.eps)
    normalised = (v - mean) * inv_std
    grad_x = grad_weight = grad_bias = None
    if need_x:
        scaled = g * weight.to(wide)
        grad_x = inv_std * (scaled - scaled.mean(dim=-1, keepdim=True)
                            - normalised * (scaled * normalised).mean(dim=-1, keepdim=True))
        grad_x = grad_x.to(x.dtype)
    if need_weight:
        grad_weight = (g * normalised).reshape(-1, hidden).sum(dim=0).to(ctx.parameter_dtypes[0])
    if need_bias:
        grad_bias = g.reshape(-1, hidden).sum(dim=0).to(ctx.parameter_dtypes[1])
    return grad_x, grad_weight, grad_bias, None, None


layer_norm_bias.register_autograd(_backward, setup_context=_save)


# ---- the module ----------------------------------------------------------------------------------

def _why_not(module: torch.nn.LayerNorm) -> "str | None":
    """Why `module` cannot become a LayerNorm, or None."""
    if type(module) is not torch.nn.LayerNorm:
        return f"a subclass of nn.LayerNorm ({type(module).__name__}), whose forward may differ"
    if len(module.normalized_shape) != 1:
        return f"normalises over {len(module.normalized_shape)} dimensions {tuple(module.normalized_shape)}, not one"
    if not module.elementwise_affine:
        return "has no affine parameters"
    if module.bias is None:
        return "has no bias"
    if module.normalized_shape[0] % GROUP != 0:
        return f"width {module.normalized_shape[0]} is not a multiple of {GROUP}"
    return None


class LayerNorm(torch.nn.Module):
    """nn.LayerNorm over the last dimension, for bf16 activations on CUDA: `weight` and `bias` are
    bf16 parameters, as the kernels read them (ones and zeros to begin with)."""

    def __init__(self, hidden: int, eps: float = 1e-5, reload_x: bool = False, device=None):
        super().__init__()
        if hidden % GROUP != 0:
            raise ValueError(f"hidden: {hidden} is not a multiple of {GROUP}: the kernels move 8 values at once")
        self.normalized_shape = (hidden,)
        # One tuple: torch.compile takes a float attribute of a module for an input with
        # dynamic=True, which costs a node; the items of a tuple are constants of the graph.
        self.options = (eps, reload_x)
        self.weight = torch.nn.Parameter(torch.ones(hidden, dtype=BF16, device=device))
        self.bias = torch.nn.Parameter(torch.zeros(hidden, dtype=BF16, device=device))

    @classmethod
    def from_layer_norm(cls, module: torch.nn.LayerNorm, reload_x: bool = False) -> "LayerNorm":
        """A LayerNorm with `module`'s eps and its parameters converted to bf16 once, on their device
        and as trainable as they were."""
        reason = _why_not(module)
        if reason is not None:
            raise ValueError(f"module: {reason}")
        new = cls(module.normalized_shape[0], module.eps, reload_x, device="meta")
        with torch.no_grad():
            for name in ("weight", "bias"):
                old = getattr(module, name)
                setattr(new, name, torch.nn.Parameter(old.detach().to(BF16, copy=True),
                                                      requires_grad=old.requires_grad))
        return new

    @property
    def eps(self) -> float:
        return self.options[0]

    @property
    def reload_x(self) -> bool:
        return self.options[1]

    def forward(self, x: Tensor) -> Tensor:
        return layer_norm_bias(x, self.weight, self.bias, *self.options)

    def extra_repr(self) -> str:
        return f"{self.normalized_shape}, eps={self.eps}, reload_x={self.reload_x}"


def replace_layer_norms(model: torch.nn.Module, reload_x: bool = False) -> "dict[str, str]":
    """Replaces, in place, every nn.LayerNorm inside `model` that the kernels can take by a
    LayerNorm made from it (one for each, however often a module is reused), and returns those
    left, by name, with the reason."""
    left, made = {}, {}
    for parent_name, parent in list(model.named_modules(remove_duplicate=False)):
        for name, child in list(parent._modules.items()):  # named_children() leaves out a module's second name
            if not isinstance(child, torch.nn.LayerNorm):
                continue
            full = f"{parent_name}.{name}" if parent_name else name
            reason = _why_not(child)
            if reason is not None:
                left[full] = reason
                continue
            if id(child) not in made:
                made[id(child)] = LayerNorm.from_layer_norm(child, reload_x)
            setattr(parent, name, made[id(child)])
    if isinstance(model, torch.nn.LayerNorm):
        left[""] = "is the model itself, which cannot be replaced in place: use LayerNorm.from_layer_norm"
    return left
