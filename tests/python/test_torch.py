"""layernorm_cuda.torch, the PyTorch operators, on a machine without a GPU.

    test_torch.py --torch-python .toolchain/torch/bin/python --wheel WHEEL --work DIR

Run by any Python: it installs the wheel for the PyTorch environment of scripts/setup
(LAYERNORM_TORCH=1) into DIR and runs the tests there. Without that environment it exits 77,
which ctest reports as a skip. What is tested: the schemas; that real CPU tensors find no kernel;
that the fake implementation and the CUDA body refuse the same calls with the same errors; the
fake output's metadata and meta tensors; torch.export, make_fx and torch.compile(fullgraph=True)
tracing each operator as one node, (batch, seq, hidden) inputs with dynamic shapes too; the
module and the swap helper; opcheck and the backward against F.layer_norm's gradients on real
CPU tensors with a reference CPU kernel (in a child process, since a kernel cannot be
unregistered); and what the CUDA body hands the package. What only a GPU shows (the launch
itself, CUDA graph capture, Inductor) is not.
"""

import argparse
import contextlib
import functools
import json
import logging
import os
import re
import subprocess
import sys
import unittest
from unittest import mock

SKIP = 77
HERE = os.path.dirname(os.path.abspath(__file__))
SWITCH = "LAYERNORM_TORCH=1 ./scripts/setup"

torch = None
ops = None  # layernorm_cuda.torch


def launch(a):
    """Outside the PyTorch environment: install the wheel for it and run this file there."""
    python = os.path.abspath(a.torch_python)
    if not os.path.exists(python):
        print(f"skipped: no PyTorch environment at {a.torch_python}; {SWITCH} installs it")
        sys.exit(SKIP)
    site = os.path.join(os.path.abspath(a.work), "site")
    subprocess.run([python, "-m", "pip", "install", "--no-deps", "--no-index", "--disable-pip-version-check",
                    "-q", "--upgrade", "--target", site, a.wheel], check=True)
    env = dict(os.environ, PYTHONPATH=site, LAYERNORM_TORCH_TEST_SITE=site)
    os.chdir(a.work)
    os.execve(python, [python, os.path.abspath(__file__), "--inner"] + a.rest, env)


def bf16(*shape, device="cuda"):
    return torch.empty(*shape, dtype=torch.bfloat16, device=device)


def fake_mode():
    from torch._subclasses.fake_tensor import FakeTensorMode
    return FakeTensorMode()


def calls_of(graph, target):
    return [n for n in graph.nodes if n.op == "call_function" and n.target == target]


class Schemas(unittest.TestCase):
    def test_schemas(self):
        want = {
            "layer_norm_bias": "layernorm_cuda::layer_norm_bias(Tensor x, Tensor weight, Tensor bias, "
                               "float eps=1.0000000000000001e-05, bool reload_x=False) -> Tensor",
            "layer_norm_bias_out": "layernorm_cuda::layer_norm_bias_out(Tensor(a0!) out, Tensor x, Tensor weight, "
                                   "Tensor bias, float eps=1.0000000000000001e-05, bool reload_x=False) -> ()",
        }
        for name, schema in want.items():
            with self.subTest(name):
                self.assertEqual(str(getattr(torch.ops.layernorm_cuda, name).default._schema), schema)


@contextlib.contextmanager
def cpu_as_a_device():
    """The CUDA body on CPU tensors: CPU counts as a device type and the package's call is
    recorded instead of made."""
    calls = []
    with mock.patch.object(ops, "DEVICE_TYPES", {"cpu"}), \
            mock.patch.object(ops._call, "layer_norm_bias_pointers", side_effect=lambda *a: calls.append(a)), \
            mock.patch.object(ops, "_current_device", return_value=-1), \
            mock.patch.object(ops, "_current_stream", return_value=0x5000):
        yield calls


DEVICE_NAME = re.compile(r"\b(?:cpu|meta|cuda)(?::\d+)?\b(?!\()")  # in a message, not in .cuda()


def refusal_table(device):
    """(case, the tensors replaced, the exception, the argument its message starts with, a text the
    message holds) on `device`; the good call normalises a (2, 20, 64) x."""
    other = "cpu" if device != "cpu" else "meta"
    base = bf16(41 * 64, device=device)
    return [
        ("x on another device type", {"x": bf16(2, 20, 64, device=other)}, ValueError, "x", ""),
        ("bias on another device type", {"bias": bf16(64, device=other)}, ValueError, "bias", ""),
        ("x float16", {"x": torch.empty(2, 20, 64, dtype=torch.float16, device=device)}, TypeError, "x", ""),
        ("weight float32, as nn.LayerNorm's under autocast", {"weight": torch.empty(64, device=device)}, TypeError,
         "weight", "autocast"),
        ("weight None", {"weight": None}, TypeError, "weight", ""),
        ("x a scalar", {"x": torch.empty((), dtype=torch.bfloat16, device=device)}, ValueError, "x", ""),
        ("x a vector, weight of another width", {"x": bf16(2560, device=device)}, ValueError, "weight", ""),
        ("weight longer than a row", {"weight": bf16(72, device=device)}, ValueError, "weight", ""),
        ("bias a matrix", {"bias": bf16(1, 64, device=device)}, ValueError, "bias", ""),
        ("width not a multiple of 8", {"x": bf16(2, 20, 12, device=device), "weight": bf16(12, device=device),
                                       "bias": bf16(12, device=device), "out": bf16(2, 20, 12, device=device)},
         ValueError, "x", ""),
        ("x transposed", {"x": bf16(2, 64, 20, device=device).transpose(1, 2)}, ValueError, "x", "contiguous"),
        ("x 8 bytes into its storage", {"x": base[4:4 + 40 * 64].view(2, 20, 64)}, ValueError, "x", "clone"),
        ("out of another shape", {"out": bf16(41, 64, device=device)}, ValueError, "out", ""),
        ("out transposed", {"out": bf16(2, 64, 20, device=device).transpose(1, 2)}, ValueError, "out", ""),
        ("out is x", {"out": base[:40 * 64].view(2, 20, 64), "x": base[:40 * 64].view(2, 20, 64)}, ValueError,
         "out", "overlaps x"),
        ("out one row past x, overlapping it", {"out": base[64:].view(2, 20, 64), "x": base[:40 * 64].view(2, 20, 64)},
         ValueError, "out", "overlaps x"),
    ]


class Refusals(unittest.TestCase):
    def test_real_cpu_tensors_find_no_kernel(self):
        x, w, b = bf16(40, 64, device="cpu"), bf16(64, device="cpu"), bf16(64, device="cpu")
        for name, call in (("functional", lambda: ops.layer_norm_bias(x, w, b)),
                           ("mutating", lambda: ops.layer_norm_bias_out(torch.empty_like(x), x, w, b))):
            with self.subTest(name):
                with self.assertRaises(NotImplementedError):
                    call()

    def test_fake_implementation_and_cuda_body_refuse_alike(self):
        """Each refusal as the fake implementation makes it while tracing, and as the CUDA body makes
        it running (on CPU tensors standing in for CUDA ones): the same exception and message."""
        logging.getLogger("torch._subclasses.fake_tensor").setLevel(logging.CRITICAL)  # it logs each refusal

        def calls(t):
            yield "mutating", lambda: ops.layer_norm_bias_out(t["out"], t["x"], t["weight"], t["bias"])
            if "out" not in t["replaced"]:
                yield "functional", lambda: ops.layer_norm_bias(t["x"], t["weight"], t["bias"])

        def outcomes(device, body):
            good = {"out": bf16(2, 20, 64, device=device), "x": bf16(2, 20, 64, device=device),
                    "weight": bf16(64, device=device), "bias": bf16(64, device=device)}
            found = {}
            for case, replace, error, name, text in refusal_table(device):
                t = dict(good, **replace, replaced=replace)
                for op, call in calls(t):
                    with self.subTest(case, op=op, mode="CUDA body" if body else "fake"):
                        args = [t[k] for k in ("out", "x", "weight", "bias")]
                        with self.assertRaises(error) as caught:
                            if not body:
                                call()
                            elif op == "mutating":
                                ops._mutating(*args)
                            else:
                                ops._functional(*args[1:])
                        message = str(caught.exception)
                        self.assertTrue(message.startswith(name), f"{case}: {message}")
                        self.assertIn(text, message)
                        found[case, op] = (type(caught.exception), DEVICE_NAME.sub("DEVICE", message))
            return found

        with fake_mode():
            fake = outcomes("cuda", body=False)
        with cpu_as_a_device() as launched:
            real = outcomes("cpu", body=True)
        self.assertEqual(launched, [], "a refused call reached the package")
        self.assertEqual(real, fake)
        with fake_mode():
            with self.subTest("weight on another CUDA device"):
                with self.assertRaises(ValueError) as caught:
                    ops.layer_norm_bias(bf16(40, 64), bf16(64, device="cuda:1"), bf16(64))
                self.assertTrue(str(caught.exception).startswith("weight: on device cuda:1"), str(caught.exception))

    def test_out_variant_refuses_inputs_that_require_grad(self):
        x, w, b = bf16(40, 64, device="cpu"), bf16(64, device="cpu"), bf16(64, device="cpu")
        w.requires_grad_(True)
        with self.assertRaises(RuntimeError) as caught:
            ops.layer_norm_bias_out(torch.empty_like(x), x, w, b)
        self.assertTrue(str(caught.exception).startswith("weight: requires grad"), str(caught.exception))
        with torch.no_grad(), self.assertRaises(NotImplementedError):  # let through, to find no CPU kernel
            ops.layer_norm_bias_out(torch.empty_like(x), x, w, b)


class Fake(unittest.TestCase):
    def test_output_metadata(self):
        shapes = ((40, 64), (1, 1152), (33, 24504), (2, 7, 64), (64,), (2, 3, 0, 8), (5, 0))
        with fake_mode():
            for shape in shapes:
                with self.subTest(shape=shape):
                    cols = shape[-1]
                    y = ops.layer_norm_bias(bf16(*shape), bf16(cols), bf16(cols), eps=0.5, reload_x=True)
                    self.assertEqual((tuple(y.shape), y.is_contiguous(), y.dtype, y.device.type),
                                     (shape, True, torch.bfloat16, "cuda"))
                    self.assertIsNone(ops.layer_norm_bias_out(bf16(*shape), bf16(*shape), bf16(cols), bf16(cols)))

    def test_meta_tensors_infer_shapes(self):
        """As F.layer_norm on meta tensors: the operators and the module give the output's shape."""
        x, w, b = bf16(3, 7, 64, device="meta"), bf16(64, device="meta"), bf16(64, device="meta")
        for name, call in (("functional", lambda: ops.layer_norm_bias(x, w, b)),
                           ("module", lambda: ops.LayerNorm(64, device="meta")(x))):
            with self.subTest(name):
                y = call()
                self.assertEqual((y.shape, y.dtype, y.device.type), (x.shape, torch.bfloat16, "meta"))
        self.assertIsNone(ops.layer_norm_bias_out(torch.empty_like(x), x, w, b))


def models():
    class Functional(torch.nn.Module):
        def forward(self, x, w, b):
            return ops.layer_norm_bias(x, w, b, 1e-3, True) * 2

    class Mutating(torch.nn.Module):
        def forward(self, out, x, w, b):
            ops.layer_norm_bias_out(out, x, w, b, 1e-3, True)
            return out

    return Functional(), Mutating()


class Tracing(unittest.TestCase):
    """Each operator is one node of the traced graph (the mutating one, once functionalised,
    inside auto_functionalized_v2), with no graph break."""

    def setUp(self):
        self.functional = torch.ops.layernorm_cuda.layer_norm_bias.default
        self.mutating = torch.ops.layernorm_cuda.layer_norm_bias_out.default
        self.auto = torch.ops.higher_order.auto_functionalized_v2

    def show(self, title, graph):
        if os.environ.get("LAYERNORM_SHOW_GRAPHS"):
            print(f"\n---- {title}\n{graph}", file=sys.stderr)

    def test_export(self):
        Dim = torch.export.Dim
        rows, c8 = Dim("rows"), Dim("c8")
        matrix, vector = {0: rows, 1: 8 * c8}, {0: 8 * c8}
        functional, mutating = models()
        with fake_mode():
            x, w, b, out = bf16(40, 64), bf16(64), bf16(64), bf16(40, 64)
            for case, dynamic in (("static", None), ("dynamic rows", ({0: rows}, None, None)),
                                  ("dynamic rows and cols", (matrix, vector, vector))):
                with self.subTest(case, op="functional"):
                    ep = torch.export.export(functional, (x, w, b), dynamic_shapes=dynamic)
                    self.show(f"export, functional, {case}", ep.graph)
                    self.assertEqual(len(calls_of(ep.graph, self.functional)), 1, str(ep.graph))
                with self.subTest(case, op="mutating"):
                    ep = torch.export.export(mutating, (out, x, w, b),
                                             dynamic_shapes=None if dynamic is None else (dynamic[0],) + dynamic)
                    self.show(f"export, mutating, {case}", ep.graph)
                    self.assertEqual(len(calls_of(ep.graph, self.mutating)), 1, str(ep.graph))
                    decomposed = ep.run_decompositions()
                    self.show(f"export, mutating, {case}, decomposed", decomposed.graph)
                    auto = calls_of(decomposed.graph, self.auto)
                    self.assertEqual(len(auto), 1, str(decomposed.graph))
                    self.assertIs(auto[0].args[0], self.mutating)
                    self.assertEqual(list(decomposed.graph_signature.user_inputs_to_mutate.values()), ["out"])

    def test_make_fx(self):
        from torch.fx.experimental.proxy_tensor import make_fx
        functional, _ = models()
        with fake_mode():
            x, w, b = bf16(40, 64), bf16(64), bf16(64)
        gm = make_fx(functional, tracing_mode="fake")(x, w, b)
        self.show("make_fx", gm.graph)
        self.assertEqual(len(calls_of(gm.graph, self.functional)), 1, str(gm.graph))

    def test_compile_fullgraph(self):
        from torch._dynamo.backends.common import aot_autograd
        graphs = []

        def record(gm, example_inputs):
            graphs.append(gm)
            return gm.forward

        backends = {"eager": record, "aot_eager": aot_autograd(fw_compiler=record)}
        functional, mutating = models()
        for name, backend in backends.items():
            for op, model, target in (("functional", functional, self.functional),
                                      ("mutating", mutating, self.mutating)):
                with self.subTest(backend=name, op=op):
                    torch._dynamo.reset()
                    graphs.clear()
                    compiled = torch.compile(model, backend=backend, fullgraph=True, dynamic=True)
                    with fake_mode():
                        x, w, b, out = bf16(40, 64), bf16(64), bf16(64), bf16(40, 64)
                        compiled(x, w, b) if op == "functional" else compiled(out, x, w, b)
                    self.assertEqual(len(graphs), 1, "one graph, no break")
                    self.show(f"torch.compile {name}, {op}", graphs[0].graph)
                    if name == "aot_eager" and op == "mutating":
                        auto = calls_of(graphs[0].graph, self.auto)
                        self.assertEqual(len(auto), 1, str(graphs[0].graph))
                        self.assertIs(auto[0].args[0], target)
                    else:
                        self.assertEqual(len(calls_of(graphs[0].graph, target)), 1, str(graphs[0].graph))

    def test_activations_of_dynamic_batch_and_sequence(self):
        """A transformer's (batch, seq, hidden) activations: torch.compile(fullgraph=True,
        dynamic=True) makes one graph for two batch shapes, torch.export one node for dynamic batch
        and sequence, each holding the operator once."""
        graphs = []

        def record(gm, example_inputs):
            graphs.append(gm)
            return gm.forward

        class Block(torch.nn.Module):
            def __init__(self):
                super().__init__()
                self.norm = ops.LayerNorm(64, device="cuda")

            def forward(self, x):
                return self.norm(x)

        with fake_mode():
            block = Block()
            torch._dynamo.reset()
            compiled = torch.compile(block, backend=record, fullgraph=True, dynamic=True)
            for shape in ((2, 5, 64), (3, 9, 64)):
                self.assertEqual(compiled(bf16(*shape)).shape, shape)
            ep = torch.export.export(block, (bf16(2, 5, 64),),
                                     dynamic_shapes=({0: torch.export.Dim("batch"), 1: torch.export.Dim("seq")},))
        self.assertEqual(len(graphs), 1, "one graph for both shapes")
        self.show("torch.compile fullgraph dynamic, (batch, seq, hidden)", graphs[0].graph)
        self.show("torch.export, dynamic batch and seq", ep.graph)
        for graph in (graphs[0].graph, ep.graph):
            self.assertEqual(len(calls_of(graph, self.functional)), 1, str(graph))
            self.assertEqual([n for n in graph.nodes if n.op not in ("placeholder", "output")],
                             calls_of(graph, self.functional), "no other node")


# opcheck, the backward and the module run the op for real, so they need a kernel for real
# tensors: a CPU reference, registered in a child process because it stays registered. It computes
# in float32 (or the input's wider type, for gradcheck) and rounds to the output's type.
CHILD = r"""
import json, torch, layernorm_cuda.torch as ops
import torch.nn.functional as F

def reference(out, x, weight, bias, eps, reload_x):
    wide = torch.promote_types(x.dtype, torch.float32)
    out.copy_(F.layer_norm(x.to(wide), x.shape[-1:], weight.to(wide), bias.to(wide), eps).to(out.dtype))

@torch.library.register_kernel("layernorm_cuda::layer_norm_bias_out", "cpu")
def _(out, x, weight, bias, eps=1e-5, reload_x=False):
    reference(out, x, weight, bias, eps, reload_x)

@torch.library.register_kernel("layernorm_cuda::layer_norm_bias", "cpu")
def _(x, weight, bias, eps=1e-5, reload_x=False):
    out = torch.empty_like(x)
    reference(out, x, weight, bias, eps, reload_x)
    return out

ops.DEVICE_TYPES.add("cpu")  # the fake implementation's check follows the kernels registered
g = torch.Generator().manual_seed(1)


def opcheck():
    report = {}
    x = torch.randn(2, 20, 64, generator=g).bfloat16()
    w, b = torch.randn(64, generator=g).bfloat16(), torch.randn(64, generator=g).bfloat16()
    for name, op, args in (("layer_norm_bias", ops.layer_norm_bias, (x, w, b, 1e-3, True)),
                           ("layer_norm_bias, with grad", ops.layer_norm_bias,
                            (x.requires_grad_(), w.requires_grad_(), b, 1e-3, False)),
                           ("layer_norm_bias_out", ops.layer_norm_bias_out,
                            (torch.empty_like(x), x.detach(), w.detach(), b, 1e-3, True))):
        report[name] = torch.library.opcheck(op, args)
    return report


def backward():
    report = {}
    # The gradients through the op against autograd's through F.layer_norm in float32, on the same
    # bf16 values, with a (batch, seq, hidden) input and scaled, shifted statistics.
    for shape, eps in (((2, 24, 1152), 1e-5), ((5, 64), 0.25)):
        hidden = shape[-1]
        x = (torch.randn(shape, generator=g) * 3 + 1.5).bfloat16()
        w = (torch.randn(hidden, generator=g) * 0.5 + 1).bfloat16()
        b = (torch.randn(hidden, generator=g) * 0.1).bfloat16()
        grad = torch.randn(shape, generator=g).bfloat16()
        got = [t.clone().requires_grad_() for t in (x, w, b)]
        ops.layer_norm_bias(*got, eps).backward(grad)
        want = [t.float().requires_grad_() for t in (x, w, b)]
        F.layer_norm(want[0], (hidden,), want[1], want[2], eps).backward(grad.float())
        for name, a, r in zip(("x", "weight", "bias"), got, want):
            # Rounding to bf16 errs by at most 2^-8 of the value; float32 sums in another order by
            # far less than 2^-20 of the largest gradient.
            error, bound = (a.grad.float() - r.grad).abs(), r.grad.abs() * 2**-8 + r.grad.abs().max() * 2**-20
            report[f"{shape} {name}"] = {"dtype": str(a.grad.dtype), "max_abs_error": error.max().item(),
                                         "max_abs_gradient": r.grad.abs().max().item(),
                                         "error_over_bound": (error / bound).max().item()}
    # The formula itself, in float64 against numerical derivatives of the op.
    args = [torch.randn(s, generator=g, dtype=torch.float64, requires_grad=True) for s in ((2, 3, 8), (8,), (8,))]
    report["gradcheck"] = torch.autograd.gradcheck(lambda x, w, b: ops.layer_norm_bias(x, w, b, 1e-3), args)
    return report


def module():
    # A model's nn.LayerNorm swapped for the module, then one step of fine-tuning through it.
    torch.manual_seed(2)
    model = torch.nn.Sequential(torch.nn.Linear(16, 64), torch.nn.LayerNorm(64, eps=1e-3), torch.nn.Linear(64, 8))
    model.to(torch.bfloat16)
    x = torch.randn(4, 3, 16).bfloat16()
    before = model(x)
    left = ops.replace_layer_norms(model)
    after = model(x)
    after.float().square().mean().backward()
    norm = model[1]
    torch.testing.assert_close(after, before, rtol=2**-7, atol=2**-7)  # bf16 rounding, in another order
    return {"left": left, "type": type(norm).__name__, "eps": norm.eps, "weight grad": norm.weight.grad is not None,
            "bias grad": norm.bias.grad is not None}


print(json.dumps({"opcheck": opcheck(), "backward": backward(), "module": module()}, default=str))
"""


@functools.cache
def child_reports():
    child = subprocess.run([sys.executable, "-c", CHILD], capture_output=True, text=True)
    if os.environ.get("LAYERNORM_SHOW_GRAPHS"):
        print(child.stdout, file=sys.stderr)
    if child.returncode != 0:
        raise AssertionError(child.stdout + child.stderr[-3000:])
    return json.loads(child.stdout.strip().splitlines()[-1])


def run_child(part):
    return dict(child_reports()[part])


class OpCheck(unittest.TestCase):
    def test_opcheck_on_cpu_tensors_with_a_reference_kernel(self):
        report = run_child("opcheck")
        self.assertEqual(len(report), 3, report)
        for name, result in report.items():
            with self.subTest(name):
                self.assertTrue(all(v == "SUCCESS" for v in result.values()), result)


class Backward(unittest.TestCase):
    def test_gradients_agree_with_f_layer_norm(self):
        """Through the op, the gradients are F.layer_norm's float32 ones rounded once to bf16."""
        report = run_child("backward")
        self.assertIs(report.pop("gradcheck"), True)
        self.assertEqual(len(report), 6, report)
        for name, figures in report.items():
            with self.subTest(name):
                self.assertEqual(figures["dtype"], "torch.bfloat16")
                self.assertLessEqual(figures["error_over_bound"], 1.0, figures)


class Module(unittest.TestCase):
    def test_from_layer_norm_converts_the_parameters_once(self):
        old = torch.nn.LayerNorm(64, eps=1e-3)
        with torch.no_grad():
            old.weight.normal_()
            old.bias.normal_()
        old.bias.requires_grad_(False)
        new = ops.LayerNorm.from_layer_norm(old, reload_x=True)
        self.assertEqual((new.normalized_shape, new.eps, new.reload_x), ((64,), 1e-3, True))
        for name in ("weight", "bias"):
            with self.subTest(name):
                p, q = getattr(old, name), getattr(new, name)
                self.assertIsInstance(q, torch.nn.Parameter)
                self.assertEqual((q.dtype, q.device, q.requires_grad), (torch.bfloat16, p.device, p.requires_grad))
                self.assertTrue(torch.equal(q, p.detach().bfloat16()))
                self.assertNotEqual(q.data_ptr(), p.data_ptr())

    def test_replace_layer_norms_swaps_the_eligible_and_names_the_rest(self):
        class Subclass(torch.nn.LayerNorm):
            pass

        shared = torch.nn.LayerNorm(64)
        model = torch.nn.ModuleDict({
            "a": shared, "again": shared, "narrow": torch.nn.LayerNorm(12),
            "plain": torch.nn.LayerNorm(64, elementwise_affine=False), "no_bias": torch.nn.LayerNorm(64, bias=False),
            "two_dims": torch.nn.LayerNorm((4, 64)), "subclass": Subclass(64),
            "inner": torch.nn.Sequential(torch.nn.Linear(8, 64), torch.nn.LayerNorm(64, eps=0.1)),
        })
        left = ops.replace_layer_norms(model)
        self.assertEqual(sorted(left), ["narrow", "no_bias", "plain", "subclass", "two_dims"], left)
        self.assertIn("multiple of 8", left["narrow"])
        self.assertIn("affine", left["plain"])
        for name in ("a", "again", "inner.1"):
            with self.subTest(name):
                self.assertIsInstance(model.get_submodule(name), ops.LayerNorm)
        self.assertIs(model["a"], model["again"], "a module used twice stays one")
        self.assertEqual(model["inner"][1].eps, 0.1)
        self.assertEqual(ops.replace_layer_norms(torch.nn.LayerNorm(64)), {"": mock.ANY}, "the model itself")

    def test_refuses_a_width_the_kernels_cannot_take(self):
        with self.assertRaises(ValueError) as caught:
            ops.LayerNorm(12)
        self.assertTrue(str(caught.exception).startswith("hidden"))

    def test_swapped_model_computes_and_fine_tunes(self):
        report = run_child("module")
        self.assertEqual(report, {"left": {}, "type": "LayerNorm", "eps": 1e-3, "weight grad": True,
                                  "bias grad": True})


class Body(unittest.TestCase):
    def test_cuda_body_hands_the_package_addresses_sizes_eps_reload_x_and_the_stream(self):
        """(..., hidden) becomes rows of hidden, without a copy; the launch is on x's device, made
        current when it is not, and on that device's current stream."""
        entered = []

        class Device:  # torch.cuda.device, which needs a driver
            def __init__(self, device):
                entered.append(device)

            def __enter__(self):
                pass

            def __exit__(self, *exc):
                pass

        x, w, b = bf16(2, 20, 64, device="cpu"), bf16(64, device="cpu"), bf16(64, device="cpu")
        w.requires_grad_(True)
        addresses = [t.data_ptr() for t in (x, w, b)]
        for current, switched in ((-1, []), (0, [-1])):
            with self.subTest(current_device=current), cpu_as_a_device() as calls, \
                    mock.patch.object(ops, "_current_device", return_value=current), \
                    mock.patch.object(torch.cuda, "device", Device):
                entered.clear()
                out = torch.empty_like(x)
                ops._mutating(out, x, w, b, 0.25, True)
                y = ops._functional(x, w, b)
                self.assertEqual(calls, [(out.data_ptr(), *addresses, 40, 64, 0.25, True, 0x5000),
                                         (y.data_ptr(), *addresses, 40, 64, 1e-5, False, 0x5000)])
                self.assertEqual((y.shape, y.dtype), (x.shape, torch.bfloat16))
                self.assertEqual(entered, switched * 2)


def main():
    global torch, ops
    parser = argparse.ArgumentParser()
    parser.add_argument("--inner", action="store_true")
    parser.add_argument("--torch-python")
    parser.add_argument("--wheel")
    parser.add_argument("--work")
    a, a.rest = parser.parse_known_args()
    if not a.inner:
        os.makedirs(a.work, exist_ok=True)
        launch(a)
    import torch as torch_module
    torch = torch_module
    import layernorm_cuda.torch as ops_module
    ops = ops_module
    print(f"torch {torch.__version__}, layernorm_cuda from {os.path.dirname(ops.__file__)}")
    if not ops.__file__.startswith(os.environ.get("LAYERNORM_TORCH_TEST_SITE", "?")):
        sys.exit("the package under test is not the installed wheel")
    unittest.main(argv=[sys.argv[0]] + a.rest, verbosity=2)


if __name__ == "__main__":
    main()
