"""The rows that bound the one-pass statistics (layernorm_support.envelope), through every kernel of
the built library on the CPU stand-in, bit for bit against the reference model.

    test_envelope.py --run-dir build/tests/run --reference build/tests/reference_bits

These are the rows where float32 sums lose the most: the accuracy benchmark (bench/accuracy.py)
measures how far they are from a float64 layer norm; here the library must give exactly what the
reference model gives on them, kernel by kernel.
"""
import argparse
import sys
import unittest

from layernorm_support import envelope, problems

args = None


class Envelope(unittest.TestCase):
    def test_bit_exact_in_every_kernel(self):
        library = problems.StandinLibrary(args.run_dir)
        reached = set()
        for case in envelope.CASES:
            for cols in envelope.WIDTHS:
                p = envelope.problem(case, cols)
                for run in problems.kernel_runs(p):
                    for first, part in run:
                        got, kernel = library.run(part)
                        want, modelled = problems.reference(args.reference, part)
                        reached.add(kernel)
                        with self.subTest(case.name, cols=cols, rows=part.rows, first_row=first, kernel=kernel):
                            self.assertEqual(kernel, modelled)
                            wrong = [i for i in range(len(want)) if got[i] != want[i]]
                            self.assertFalse(wrong, f"{len(wrong)} of {len(want)} outputs differ, the first at row "
                                             f"{first + wrong[0] // cols if wrong else 0}, column "
                                             f"{wrong[0] % cols if wrong else 0}")
        self.assertEqual(len(reached), 8, f"kernels reached: {sorted(reached)}")


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--run-dir", required=True, help="the build's tests/run: the library and the stand-in")
    parser.add_argument("--reference", required=True, help="the build's reference_bits helper")
    args, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0], *rest])
