"""layernorm_cuda.torch, the PyTorch operators, on a machine without a GPU.

    test_torch.py --torch-python .toolchain/torch/bin/python --wheel WHEEL --work DIR

Run by any Python: it installs the wheel for the PyTorch environment of scripts/setup
(LAYERNORM_TORCH=1) into DIR and runs the tests there. Without that environment it exits 77,
which ctest reports as a skip. What is tested: the schemas; that real CPU tensors find no kernel
and fake ones are refused by the fake implementation; the fake output's metadata; torch.export,
make_fx and torch.compile(fullgraph=True) tracing each operator as one node; opcheck on real CPU
tensors with a reference CPU kernel (in a child process, since a kernel cannot be unregistered);
and what the CUDA body hands the package. What only a GPU shows (the launch itself, CUDA graph
capture, Inductor) is not.
"""

import argparse
import logging
import os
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


class Refusals(unittest.TestCase):
    def test_real_cpu_tensors_find_no_kernel(self):
        x, w, b = bf16(40, 64, device="cpu"), bf16(64, device="cpu"), bf16(64, device="cpu")
        for name, call in (("functional", lambda: ops.layer_norm_bias(x, w, b)),
                           ("mutating", lambda: ops.layer_norm_bias_out(torch.empty_like(x), x, w, b))):
            with self.subTest(name):
                with self.assertRaises(NotImplementedError):
                    call()

    def test_fake_implementation_refuses(self):
        logging.getLogger("torch._subclasses.fake_tensor").setLevel(logging.CRITICAL)  # it logs each refusal
        with fake_mode():
            good = {"out": bf16(40, 64), "x": bf16(40, 64), "weight": bf16(64), "bias": bf16(64)}
            # (case, replaced tensors, exception, the argument its message starts with)
            table = [
                ("x on the CPU", {"x": bf16(40, 64, device="cpu")}, ValueError, "x"),
                ("bias on the CPU", {"bias": bf16(64, device="cpu")}, ValueError, "bias"),
                ("x float16", {"x": torch.empty(40, 64, dtype=torch.float16, device="cuda")}, TypeError, "x"),
                ("weight float32", {"weight": torch.empty(64, device="cuda")}, TypeError, "weight"),
                ("x a vector", {"x": bf16(2560)}, ValueError, "x"),
                ("weight longer than a row", {"weight": bf16(72)}, ValueError, "weight"),
                ("bias a matrix", {"bias": bf16(1, 64)}, ValueError, "bias"),
                ("width not a multiple of 8", {"x": bf16(40, 12), "weight": bf16(12), "bias": bf16(12),
                                               "out": bf16(40, 12)}, ValueError, "x"),
                ("x transposed", {"x": bf16(64, 40).t()}, ValueError, "x"),
                ("out of another shape", {"out": bf16(41, 64)}, ValueError, "out"),
                ("out transposed", {"out": bf16(64, 40).t()}, ValueError, "out"),
            ]
            for case, replace, error, name in table:
                t = dict(good, **replace)
                calls = [("mutating", lambda: ops.layer_norm_bias_out(t["out"], t["x"], t["weight"], t["bias"]))]
                if name != "out":
                    calls.append(("functional", lambda: ops.layer_norm_bias(t["x"], t["weight"], t["bias"])))
                for op, call in calls:
                    with self.subTest(case, op=op):
                        with self.assertRaises(error) as caught:
                            call()
                        self.assertTrue(str(caught.exception).startswith(name), f"{case}: {caught.exception}")


class Fake(unittest.TestCase):
    def test_output_metadata(self):
        with fake_mode():
            for rows, cols in ((40, 64), (1, 1152), (33, 24504)):
                with self.subTest(rows=rows, cols=cols):
                    y = ops.layer_norm_bias(bf16(rows, cols), bf16(cols), bf16(cols), eps=0.5, reload_x=True)
                    self.assertEqual((tuple(y.shape), y.stride(), y.dtype, y.device.type),
                                     ((rows, cols), (cols, 1), torch.bfloat16, "cuda"))
                    self.assertIsNone(ops.layer_norm_bias_out(bf16(rows, cols), bf16(rows, cols), bf16(cols),
                                                              bf16(cols)))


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


# opcheck runs the op for real, so it needs a kernel for real tensors: a CPU reference, registered
# in a child process because it stays registered.
OPCHECK = r"""
import torch, layernorm_cuda.torch as ops

def reference(out, x, weight, bias, eps, reload_x):
    v = x.float()
    mean = v.mean(dim=1, keepdim=True)
    var = (v * v).mean(dim=1, keepdim=True) - mean * mean
    out.copy_(((v - mean) * torch.rsqrt(var.clamp(min=0) + eps) * weight.float() + bias.float()).bfloat16())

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
x = torch.randn(40, 64, generator=g).bfloat16()
w, b = torch.randn(64, generator=g).bfloat16(), torch.randn(64, generator=g).bfloat16()
for name, op, args in (("layer_norm_bias", ops.layer_norm_bias, (x, w, b, 1e-3, True)),
                       ("layer_norm_bias_out", ops.layer_norm_bias_out, (torch.empty_like(x), x, w, b, 1e-3, True))):
    result = torch.library.opcheck(op, args)
    print(name, result)
    assert all(v == "SUCCESS" for v in result.values()), result
"""


class OpCheck(unittest.TestCase):
    def test_opcheck_on_cpu_tensors_with_a_reference_kernel(self):
        child = subprocess.run([sys.executable, "-c", OPCHECK], capture_output=True, text=True)
        if os.environ.get("LAYERNORM_SHOW_GRAPHS"):
            print(child.stdout, file=sys.stderr)
        self.assertEqual(child.returncode, 0, child.stdout + child.stderr[-3000:])
        self.assertEqual(len(child.stdout.strip().splitlines()), 2, child.stdout)


class Body(unittest.TestCase):
    def test_cuda_body_hands_the_package_the_tensors_eps_reload_x_and_current_stream(self):
        events = []
        stream = mock.Mock(cuda_stream=0x5000)

        class Device:  # torch.cuda.device, which needs a driver
            def __init__(self, device):
                events.append(("device", device))

            def __enter__(self):
                events.append(("enter",))

            def __exit__(self, *exc):
                events.append(("exit",))

        def current_stream():
            events.append(("current_stream",))
            return stream

        x, w, b = bf16(40, 64, device="cpu"), bf16(64, device="cpu"), bf16(64, device="cpu")
        w.requires_grad_(True)
        out = torch.empty_like(x)
        with mock.patch.object(torch.cuda, "device", Device), \
                mock.patch.object(torch.cuda, "current_stream", current_stream), \
                mock.patch.object(ops, "_checked_call", side_effect=lambda *a, **k: events.append(("call", a, k))):
            for eps, reload_x in ((1e-5, False), (0.25, True)):
                events.clear()
                with self.subTest(eps=eps, reload_x=reload_x):
                    ops.layer_norm_bias_cuda(out, x, w, b, eps, reload_x)
                    self.assertEqual([e[0] for e in events], ["device", "enter", "current_stream", "call", "exit"],
                                     "the stream is x's device's, and the call is made with that device current")
                    self.assertEqual(events[0][1], x.device)
                    _, arrays, kwargs = events[3]
                    self.assertEqual([a.data_ptr() for a in arrays], [t.data_ptr() for t in (out, x, w, b)])
                    self.assertFalse(any(a.requires_grad for a in arrays), "tensors reach DLPack detached")
                    self.assertEqual(kwargs, {"eps": eps, "reload_x": reload_x, "stream": stream})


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
