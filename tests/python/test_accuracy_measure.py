"""The yardstick of the accuracy benchmark (bench/accuracy.py): the rounding of float64 to bf16, the
bf16 step, the distance in steps and the tally of outputs against the float64 result.

    test_accuracy_measure.py --torch-python .toolchain/torch/bin/python

Run by any Python: it runs itself again in the PyTorch environment of scripts/setup
(LAYERNORM_TORCH=1), which has numpy, or exits 77, which ctest reports as a skip.
"""
import argparse
import math
import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "bench"))

np = accuracy = None


class Rounding(unittest.TestCase):
    def test_round_bf16_once(self):
        step = 2.0 ** -7  # at 1
        cases = [  # (float64, the nearest bf16)
            (1 + step / 2, 1.0),                      # a tie goes to the even neighbour
            (1 + 3 * step / 2, 1 + 2 * step),
            (1 + step / 2 + 2.0 ** -40, 1 + step),    # just above the tie: through float32 it would be 1
            (-(1 + step / 2 + 2.0 ** -40), -(1 + step)),
            (2.0 ** -133 * 0.75, 2.0 ** -133),        # subnormal spacing
            (2.0 ** -133 * 0.25, 0.0),
            (0.0, 0.0),
        ]
        got = accuracy.round_bf16(np.array([v for v, _ in cases]))
        for (v, want), g in zip(cases, got):
            with self.subTest(v=v):
                self.assertEqual(g, want)

    def test_step_and_distance(self):
        values = np.array([1.0, 1.99, 2.0, 0.75, 2.0 ** -126, 2.0 ** -130, 0.0, -3.0])
        steps = [2.0 ** -7, 2.0 ** -7, 2.0 ** -6, 2.0 ** -8, 2.0 ** -133, 2.0 ** -133, 2.0 ** -133, 2.0 ** -6]
        self.assertEqual(accuracy.bf16_step(values).tolist(), steps)
        a = np.array([1.0, -0.0, -2.0 ** -133, 1.0, -1.0])
        b = np.array([1.0 + 2.0 ** -7 * 3, 0.0, 2.0 ** -133, 2.0, -1.0 - 2.0 ** -7])
        self.assertEqual(np.abs(accuracy.ordinal(a) - accuracy.ordinal(b)).tolist(), [3, 0, 2, 128, 1])


class Tallying(unittest.TestCase):
    def test_exact_one_step_and_cancelled(self):
        y = np.array([[1.0 + 2.0 ** -9, -0.3, 1e-3]])  # the last: weight times x-hat cancelled by the bias
        largest = np.array([[1.0 + 2.0 ** -9, 0.3, 0.5]])
        want = accuracy.round_bf16(y)
        t = accuracy.Tally()
        t.add(want, y, largest)
        self.assertEqual((t.exact, t.buckets[0]), (3, 3))
        self.assertLessEqual(t.worst, 0.5)
        off = want.copy()
        off[0, 0] += 2.0 ** -7       # one step of 1
        off[0, 2] += 4 * 2.0 ** -17  # four steps of 1e-3, a tiny fraction of one step of its largest term 0.5
        t.add(off, y, largest)
        self.assertEqual((t.outputs, t.exact), (6, 4))
        self.assertEqual(t.buckets, [4, 1, 0, 1, 0])
        self.assertEqual(t.worst, 0.75)  # 1 + 2^-7 against y = 1 + 2^-9, in steps of 2^-7

    def test_an_output_without_scale_is_not_an_error(self):
        t = accuracy.Tally()  # x at the row's mean and no bias: every term 0, a float32 result of 2^-30
        t.add(np.array([[2.0 ** -30]]), np.array([[0.0]]), np.array([[0.0]]))
        self.assertEqual((t.exact, t.buckets[-1], t.worst), (0, 1, 0.0))

    def test_nan_is_the_worst(self):
        t = accuracy.Tally()
        t.add(np.array([[math.nan]]), np.array([[1.0]]), np.array([[1.0]]))
        self.assertEqual((t.exact, t.worst), (0, math.inf))


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--torch-python", required=True)
    parser.add_argument("--inner", action="store_true")
    a, rest = parser.parse_known_args()
    if not a.inner:
        python = os.path.abspath(a.torch_python)
        if not os.path.exists(python):
            print(f"skipped: no PyTorch environment at {a.torch_python}; LAYERNORM_TORCH=1 ./scripts/setup installs it")
            sys.exit(77)
        os.execv(python, [python, os.path.abspath(__file__), "--inner", "--torch-python", python, *rest])
    import numpy as np  # noqa: F811
    import accuracy  # noqa: F811
    globals().update(np=np, accuracy=accuracy)
    unittest.main(argv=[sys.argv[0], *rest])
