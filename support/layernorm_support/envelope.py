"""Constructed rows that bound the one-pass statistics: the sum and the sum of squares of a row in
float32, var = E[x^2] - mean^2. The float32 rounding of E[x^2] is relative to E[x^2], so the
error of var grows with E[x^2] / var: rows with a large common offset and a small spread. Two
families:
  - offset: M + z, z standard normal, each value rounded to bf16 (whose step near M then
    quantises z as well);
  - outliers: every value M but for a few M + d, one in every 128 columns or one per row.
Each case is a matrix of ROWS rows at each of WIDTHS, which with problems.kernel_runs reach all
eight kernels. Plain Python; the same seed gives the same bits everywhere.
"""
import array
import random
import struct
from dataclasses import dataclass

from .problems import Problem

ROWS = 36       # more than a short batch, so that the whole matrix goes to the fixed-width and block kernels
WIDTHS = [768, 1152, 2048, 2560, 3200]  # block<128>, the two fixed widths, block<256>, block<512>
EPS = 1e-5
OUTLIER_SPACING = 128  # columns per outlier in the spaced case; every width is a multiple of it


@dataclass(frozen=True)
class Case:
    family: str     # "offset" or "outliers"
    offset: float   # M
    step: float     # the spread's scale (offset: z's standard deviation) or the outlier's excess d
    per_row: bool = False  # outliers: one per row instead of one per OUTLIER_SPACING columns

    @property
    def name(self):
        if self.family == "offset":
            return f"{self.offset:g} + N(0, {self.step:g})"
        where = "per row" if self.per_row else f"in {OUTLIER_SPACING}"
        return f"{self.offset:g} and one {self.offset + self.step:g} {where}"


CASES = ([Case("offset", m, 1.0) for m in (0, 3, 10, 30, 100, 200, 400, 600)]
         + [Case("outliers", 1000, d) for d in (1000, 200, 40, 8)]
         + [Case("outliers", 1000, 4, per_row=True)])  # 1004 among 1000s, one bf16 step above


def _bf16(f):
    """Round-to-nearest-even bf16 bits of a float that float32 holds exactly."""
    u = struct.unpack("<I", struct.pack("<f", f))[0]
    upper, lower = u >> 16, u & 0xFFFF
    return upper + (lower > 0x8000 or (lower == 0x8000 and upper & 1))


def _gauss_on_grid(rng):
    """A standard normal value on a 2^-12 grid: M + z is then exact in float32 for |M| < 1024."""
    return round(rng.gauss(0.0, 1.0) * 4096) / 4096


def affine(cols, seed=0):
    """Weight about 1 and bias about 0, as a trained layer norm has them."""
    rng = random.Random(seed)
    weight = array.array("H", (_bf16(round(rng.gauss(1.0, 0.25) * 4096) / 4096) for _ in range(cols)))
    bias = array.array("H", (_bf16(round(rng.gauss(0.0, 0.1) * 4096) / 4096) for _ in range(cols)))
    return weight, bias


def problem(case, cols, rows=ROWS, seed=1):
    rng = random.Random(f"{seed} {case.name} {cols}")
    if case.family == "offset":
        x = array.array("H", (_bf16(case.offset + case.step * _gauss_on_grid(rng)) for _ in range(rows * cols)))
    else:
        base, high = _bf16(case.offset), _bf16(case.offset + case.step)
        x = array.array("H", [base] * (rows * cols))
        count = 1 if case.per_row else cols // OUTLIER_SPACING
        for r in range(rows):
            for c in rng.sample(range(cols), count):
                x[r * cols + c] = high
    weight, bias = affine(cols)
    return Problem(rows, cols, x, weight, bias, EPS)
