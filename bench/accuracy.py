#!/usr/bin/env python3
"""How close the library's outputs are to an exact layer norm, on real models and on constructed
rows, beside PyTorch's own layer norm in float32 and in bf16.

    .toolchain/torch/bin/python bench/accuracy.py [--build build] [--models NAME,...] [--no-envelope]
        [--tokens 128] [--csv] [--allow-changes] [--check] [--torch-python PYTHON]

Run it with the PyTorch environment of `LAYERNORM_TORCH=1 ./scripts/setup`, which has transformers
(or name that environment's interpreter with --torch-python).
Each model is loaded by name from the Hugging Face hub (its weights stay in the hub's cache) in
bf16 and run once on the CPU on a fixed input: a fixed English text for a model that reads tokens,
fixed pseudo-random pixels or audio features for one that reads those. A forward pre-hook on every torch.nn.LayerNorm
captures its bf16 input, weight, bias and eps. The library then normalises each captured input on
the CPU stand-in through every kernel its width reaches (the whole matrix; with reload_x at widths
1152 and 2048; in batches of at most 32 rows for the warp-per-row kernel), and so do PyTorch's
layer norm on float32 copies (rounded to bf16) and on the bf16 tensors. The envelope
(layernorm_support.envelope) does the same on constructed rows at widths that reach all eight
kernels.

Every output is compared with a float64 two-pass layer norm rounded once to bf16. Per model, width
and kernel (per envelope case, width and kernel): the share of outputs equal to it; the histogram
of the distance in bf16 steps; and the worst error in steps of the output's largest term, the
largest of |(x - mean) * inv_std * weight|, |bias| and |y| in float64, in which correct rounding
is at most 0.5 whatever the terms cancel (an output whose terms are all 0 has no scale, and no
such error). Beside them: whether the library's bits are the
reference model's (reference.h, through the build's reference_bits), and the largest |mean| / std
and E[x^2] / var of the rows.

--csv appends the rows to bench/accuracy-models.csv and bench/accuracy-envelope.csv with the
build's commit; a build with uncommitted changes is refused unless --allow-changes (its rows are
then marked "+changes"). --check exits 1 if any output of the library differs from the reference
model's or lies more than 1 step of its largest term from the float64 result; where transformers or
the hub is missing it exits 77, saying why. `document` renders the CSVs as docs/accuracy.md.
"""
import argparse
import array
import csv
import datetime
import math
import os
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "support"))
from layernorm_support import envelope, problems  # noqa: E402
from layernorm_support.runs import build_commit, machine  # noqa: E402

try:
    import numpy as np  # the PyTorch environment's; the document needs none
except ImportError:
    np = None

BENCH = os.path.join(ROOT, "bench")
MODELS_CSV = os.path.join(BENCH, "accuracy-models.csv")
ENVELOPE_CSV = os.path.join(BENCH, "accuracy-envelope.csv")
SKIP = 77
SETUP = "LAYERNORM_TORCH=1 ./scripts/setup"
STATIC_TLS = "glibc.rtld.optional_static_tls=131072"  # what a dlopen of the stand-in needs of glibc

# Small public models whose layer norms are 384, 768, 1152 and 2048 wide; the first is the smallest.
DEFAULT_MODELS = ["sentence-transformers/all-MiniLM-L6-v2", "distilbert/distilgpt2",
                  "google/siglip-so400m-patch14-384", "EleutherAI/pythia-1b"]
CHECK_LIMIT = 1.0  # --check: the worst error allowed, in steps of the largest term
TEXT = (
    "Layer normalisation rescales every token's activations to zero mean and unit variance before a learned "
    "scale and shift. It sits between the attention and feed-forward blocks of almost every transformer, so its "
    "accuracy touches each layer of the model. The statistics of a row are its mean and its variance; a kernel "
    "that reads the row once sums the values and their squares together, and derives the variance from the "
    "difference of two large numbers when the row has a common offset. Real activations are mostly centred, but "
    "some channels carry large values in every token. The quick brown fox jumps over the lazy dog, and the five "
    "boxing wizards jump quickly. On the morning of the third day the ship reached the harbour, where the "
    "fishermen were mending their nets and the market opened at seven. Numbers such as 3.14159, 2048 and "
    "1,152 appear in the text as well, with punctuation: commas, semicolons; dashes - and (parentheses).")
ULP_BUCKETS = ["0", "1", "2", "3_7", "8_up"]  # distance to the float64 result in bf16 steps
ULP_EDGES = [0, 1, 2, 3, 8, math.inf]


def _columns(who):
    return ([f"{who}_exact", *(f"{who}_ulp_{b}" for b in ULP_BUCKETS), f"{who}_worst_term_ulps"])


METRICS = [*_columns("library"), "library_reference_differ", *_columns("torch_float32"), *_columns("torch_bf16"),
           "max_abs_mean_over_std", "max_ex2_over_var"]
MODEL_FIELDS = ["model", "width", "kernel", "layer_norms", "rows", "outputs", *METRICS, "tokens", "torch",
                "transformers", "commit", "date", "machine"]
ENVELOPE_FIELDS = ["case", "family", "offset", "step", "per_row", "width", "kernel", "rows", "outputs",
                   "median_ex2_over_var", *METRICS, "torch", "commit", "date", "machine"]


class Unavailable(Exception):
    """A model that the hub does not give this machine."""


# ---- measuring ------------------------------------------------------------------------------------

def f64(bits):
    return (np.frombuffer(bits, dtype=np.uint16).astype(np.uint32) << 16).view(np.float32).astype(np.float64)


def exact_layer_norm(x, w, b, eps):
    """(y, the largest term of each output) in float64, from the two-pass mean and variance."""
    mean = x.mean(axis=1, keepdims=True)
    d = x - mean
    inv_std = 1.0 / np.sqrt((d * d).mean(axis=1, keepdims=True) + eps)
    term = d * inv_std * w
    y = term + b
    return y, np.maximum(np.maximum(np.abs(term), np.abs(b)), np.abs(y))


def bf16_step(v):
    """The spacing of bf16 values at |v| (8 significant bits; subnormal spacing below 2^-126 and at 0)."""
    _, e = np.frexp(v)
    return np.where(v == 0, 2.0 ** -133, np.ldexp(1.0, np.maximum(e - 8, -133)))


def round_bf16(y):
    """float64 to the nearest bf16 value, ties to even, rounded once; as float64."""
    _, e = np.frexp(y)
    exponent = np.maximum(e - 8, -133)
    return np.ldexp(np.rint(np.ldexp(y, -exponent)), exponent)


def ordinal(values):
    """bf16 values as integers in the order of the values, one apart per bf16 step."""
    bits = (values.astype(np.float32).view(np.uint32) >> 16).astype(np.int64)
    return np.where(bits & 0x8000, -(bits & 0x7FFF), bits)


class Tally:
    """Outputs against the float64 result, summed over calls."""

    def __init__(self):
        self.outputs = self.exact = 0
        self.buckets = [0] * len(ULP_BUCKETS)
        self.worst = 0.0

    def add(self, got, y, largest):
        want = round_bf16(y)
        self.outputs += got.size
        self.exact += int(np.count_nonzero(got == want))
        steps = np.abs(ordinal(got) - ordinal(want))
        counts, _ = np.histogram(steps, bins=ULP_EDGES)
        self.buckets = [n + int(c) for n, c in zip(self.buckets, counts)]
        # An output whose terms are all 0 (x at the row's mean, no bias) has no scale to err in.
        error = np.where(largest > 0, np.abs(got - y) / bf16_step(largest), 0.0)
        self.worst = max(self.worst, float(np.nan_to_num(error, nan=math.inf).max()))

    def row(self, who):
        return {f"{who}_exact": f"{self.exact / self.outputs:.6f}",
                **{f"{who}_ulp_{b}": n for b, n in zip(ULP_BUCKETS, self.buckets)},
                f"{who}_worst_term_ulps": f"{self.worst:.4f}"}


class Measure:
    """Everything measured on the problems of one model and width (or one envelope case and width)."""

    def __init__(self, library, reference_helper):
        self.library, self.reference_helper = library, reference_helper
        self.kernels = {}  # kernel -> {"tally": Tally, "rows": rows run, "differ": outputs off the reference model}
        self.torch = {"torch_float32": Tally(), "torch_bf16": Tally()}
        self.ratios = []  # E[x^2] / var of every row
        self.max_mean_over_std = 0.0

    def add(self, p):
        import torch
        x = f64(p.x).reshape(p.rows, p.cols)
        w, b = f64(p.weight), f64(p.bias)
        y, largest = exact_layer_norm(x, w, b, p.eps)
        mean, var = x.mean(axis=1), x.var(axis=1)
        with np.errstate(divide="ignore", invalid="ignore"):
            self.ratios.extend(np.where(var > 0, (mean * mean + var) / var, math.inf).tolist())
            self.max_mean_over_std = max(self.max_mean_over_std,
                                         float(np.where(var > 0, np.abs(mean) / np.sqrt(var), math.inf).max()))
        for run in problems.kernel_runs(p):
            got, want = array.array("H"), array.array("H")
            for _, part in run:
                out, kernel = self.library.run(part)
                modelled, _ = problems.reference(self.reference_helper, part)
                got.extend(out)
                want.extend(modelled)
            k = self.kernels.setdefault(kernel, {"tally": Tally(), "rows": 0, "differ": 0})
            k["tally"].add(f64(got).reshape(p.rows, p.cols), y, largest)
            k["rows"] += p.rows
            k["differ"] += int(np.count_nonzero(np.frombuffer(got, np.uint16) != np.frombuffer(want, np.uint16)))
        as_tensor = lambda bits: torch.frombuffer(bytearray(bits), dtype=torch.bfloat16)
        tx, tw, tb = as_tensor(p.x).reshape(p.rows, p.cols), as_tensor(p.weight), as_tensor(p.bias)
        with torch.no_grad():
            f32 = torch.nn.functional.layer_norm(tx.float(), (p.cols,), tw.float(), tb.float(), p.eps)
            bf16 = torch.nn.functional.layer_norm(tx, (p.cols,), tw, tb, p.eps)
        for who, out in (("torch_float32", f32.to(torch.bfloat16)), ("torch_bf16", bf16)):
            self.torch[who].add(out.float().double().numpy(), y, largest)

    def rows(self):
        """One CSV row's measurements per kernel."""
        common = {"max_abs_mean_over_std": f"{self.max_mean_over_std:.4g}",
                  "max_ex2_over_var": f"{max(self.ratios):.4g}"}
        for who, tally in self.torch.items():
            common.update(tally.row(who))
        for kernel, k in sorted(self.kernels.items()):
            yield kernel, k["rows"], k["tally"].outputs, {**common, **k["tally"].row("library"),
                                                          "library_reference_differ": k["differ"]}


# ---- real models ----------------------------------------------------------------------------------

def load(name):
    """The model in bf16, and its tokenizer where it reads tokens."""
    import torch
    import transformers
    from huggingface_hub import snapshot_download
    try:
        snapshot_download(name, allow_patterns=["*.json", "*.safetensors", "*.txt", "*.model"])
    except Exception as e:  # noqa: BLE001: no connection, no such model, refused: the hub's to say
        raise Unavailable(f"{name} cannot be had from the hub: {type(e).__name__}: {e}") from e
    model = transformers.AutoModel.from_pretrained(name, dtype=torch.bfloat16).eval()
    try:
        tokenizer = transformers.AutoTokenizer.from_pretrained(name)
    except (OSError, ValueError, TypeError):
        tokenizer = None
    return model, tokenizer


def model_inputs(model, tokenizer, tokens):
    """The fixed input: the text's first `tokens` tokens (fewer where the model takes fewer), and
    pseudo-random pixels or audio features of the model's size where it takes them."""
    import inspect
    import torch
    accepted = inspect.signature(model.forward).parameters
    inputs = {}
    if "input_ids" in accepted and tokenizer is not None:
        text_config = getattr(model.config, "text_config", model.config)
        positions = getattr(text_config, "max_position_embeddings", None) or tokens
        encoded = tokenizer(TEXT, return_tensors="pt", truncation=True, max_length=min(tokens, positions))
        inputs.update({k: v for k, v in encoded.items() if k in accepted})
        if "decoder_input_ids" in accepted:
            inputs["decoder_input_ids"] = encoded["input_ids"]
    generator = torch.Generator().manual_seed(0)
    noise = lambda *shape: torch.randn(*shape, generator=generator).to(torch.bfloat16)
    if "pixel_values" in accepted:
        config = getattr(model.config, "vision_config", model.config)
        inputs["pixel_values"] = noise(1, config.num_channels, config.image_size, config.image_size)
    if "input_features" in accepted:  # log-mel frames (Whisper: twice its encoder's positions)
        config = model.config
        inputs["input_features"] = noise(1, config.num_mel_bins, 2 * config.max_source_positions)
    elif "input_values" in accepted:  # a second of 16 kHz audio
        inputs["input_values"] = noise(1, 16000)
    if "decoder_input_ids" in accepted and "decoder_input_ids" not in inputs:
        inputs["decoder_input_ids"] = torch.tensor([[model.config.decoder_start_token_id]])
    if not inputs:
        raise ValueError(f"{model.config.model_type}: takes neither tokens, pixels nor audio")
    return inputs


def capture(model, inputs):
    """[Problem] of every torch.nn.LayerNorm call over the last dimension, in call order."""
    import torch
    captured = []

    def hook(module, args):
        x = args[0].detach().to(torch.bfloat16)
        cols = x.shape[-1]
        x = x.reshape(-1, cols).contiguous()
        weight = module.weight if module.weight is not None else torch.ones(cols)
        bias = module.bias if module.bias is not None else torch.zeros(cols)
        bits = lambda t: array.array("H", t.detach().to(torch.bfloat16).contiguous().view(torch.int16).numpy().tobytes())
        captured.append(problems.Problem(x.shape[0], cols, bits(x), bits(weight), bits(bias), module.eps))

    handles = [m.register_forward_pre_hook(hook) for m in model.modules()
               if isinstance(m, torch.nn.LayerNorm) and len(m.normalized_shape) == 1]
    try:
        with torch.no_grad():
            model(**inputs)
    finally:
        for h in handles:
            h.remove()
    return captured


def measure_model(name, library, helper, tokens):
    """[CSV row] of one model, per width and kernel."""
    import torch
    import transformers
    model, tokenizer = load(name)
    captured = capture(model, model_inputs(model, tokenizer, tokens))
    del model
    if not captured:
        raise ValueError(f"{name}: no torch.nn.LayerNorm ran")
    widths = {}
    for p in captured:
        widths.setdefault(p.cols, []).append(p)
    rows = []
    for cols, ps in sorted(widths.items()):
        if cols % 8:
            print(f"{name}: {len(ps)} layer norms {cols} wide left out: the library takes multiples of 8")
            continue
        m = Measure(library, helper)
        for p in ps:
            m.add(p)
        for kernel, n_rows, outputs, figures in m.rows():
            rows.append({"model": name, "width": cols, "kernel": kernel, "layer_norms": len(ps), "rows": n_rows,
                         "outputs": outputs, **figures, "tokens": tokens, "torch": torch.__version__,
                         "transformers": transformers.__version__})
    return rows


# ---- the envelope ---------------------------------------------------------------------------------

def measure_envelope(library, helper):
    import statistics
    import torch
    rows = []
    for case in envelope.CASES:
        for cols in envelope.WIDTHS:
            m = Measure(library, helper)
            m.add(envelope.problem(case, cols))
            for kernel, n_rows, outputs, figures in m.rows():
                rows.append({"case": case.name, "family": case.family, "offset": f"{case.offset:g}",
                             "step": f"{case.step:g}", "per_row": int(case.per_row), "width": cols, "kernel": kernel,
                             "rows": n_rows, "outputs": outputs,
                             "median_ex2_over_var": f"{statistics.median(m.ratios):.4g}", **figures,
                             "torch": torch.__version__})
    return rows


# ---- the document ---------------------------------------------------------------------------------

def read(path):
    if not os.path.exists(path):
        return []
    with open(path, newline="") as f:
        return list(csv.DictReader(f))


def latest(rows, key):
    """The last row appended for each key, in the order the keys first appear."""
    out = {}
    for r in rows:
        out[key(r)] = r
    return list(out.values())


def short_kernel(name):
    return name.replace("layernorm_bias_bf16_vec8_", "")


def figure(v):
    """Three significant digits, and a short exponent from 10^4 on."""
    return f"{v:.3g}".replace("e+0", "e").replace("e+", "e")


def percent(share):
    return f"{100 * float(share):.3f} %"


def table(header, rows):
    lines = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    lines += ["| " + " | ".join(str(c) for c in r) + " |" for r in rows]
    return "\n".join(lines) + "\n"


def reference_cell(r):
    return "all" if int(r["library_reference_differ"]) == 0 else f"{r['library_reference_differ']} differ"


def models_section(rows):
    if not rows:
        return "`bench/accuracy-models.csv` holds no rows yet (`bench/accuracy.py --csv` appends them).\n"
    body = [[f"`{r['model']}`", r["width"], f"`{short_kernel(r['kernel'])}`", f"{int(r['outputs']):,}",
             percent(r["library_exact"]), f"{float(r['library_worst_term_ulps']):.3f}", reference_cell(r),
             percent(r["torch_float32_exact"]), f"{float(r['torch_float32_worst_term_ulps']):.3f}",
             percent(r["torch_bf16_exact"]), f"{float(r['torch_bf16_worst_term_ulps']):.3f}",
             figure(float(r["max_ex2_over_var"])), r["commit"]] for r in rows]
    return table(["model", "width", "kernel", "outputs", "library exact", "worst", "reference bits",
                  "PyTorch float32 exact", "worst", "PyTorch bf16 exact", "worst", "max E[x²]/var", "commit"], body)


def envelope_cases(rows):
    """{case: [rows]} in the order of the CSV."""
    cases = {}
    for r in rows:
        cases.setdefault(r["case"], []).append(r)
    return cases


def envelope_section(rows):
    if not rows:
        return "`bench/accuracy-envelope.csv` holds no rows yet (`bench/accuracy.py --csv` appends them).\n"
    body = []
    for case, rs in envelope_cases(rows).items():
        ratios = [float(r["median_ex2_over_var"]) for r in rs]
        worst = max(rs, key=lambda r: float(r["library_worst_term_ulps"]))
        least = min(rs, key=lambda r: float(r["library_exact"]))
        differ = sum(int(r["library_reference_differ"]) for r in rs)
        spread = figure(min(ratios)) if figure(min(ratios)) == figure(max(ratios)) else \
            f"{figure(min(ratios))} – {figure(max(ratios))}"
        body.append([case, spread, f"{percent(least['library_exact'])} (`{short_kernel(least['kernel'])}`)",
                     f"{float(worst['library_worst_term_ulps']):.3f} (`{short_kernel(worst['kernel'])}`)",
                     "all" if differ == 0 else f"{differ} differ",
                     percent(min(float(r["torch_float32_exact"]) for r in rs)),
                     f"{max(float(r['torch_float32_worst_term_ulps']) for r in rs):.3f}",
                     percent(min(float(r["torch_bf16_exact"]) for r in rs)),
                     f"{max(float(r['torch_bf16_worst_term_ulps']) for r in rs):.3f}",
                     ", ".join(sorted({r["commit"] for r in rs}))])
    return table(["rows", "E[x²]/var", "library exact (least, kernel)", "worst (kernel)", "reference bits",
                  "PyTorch float32 exact", "worst", "PyTorch bf16 exact", "worst", "commit"], body)


def when_to_worry(model_rows, envelope_rows):
    """The paragraph on when a user should worry, its figures from the rows."""
    cases = sorted(((min(float(r["median_ex2_over_var"]) for r in rs), name, rs)
                    for name, rs in envelope_cases(envelope_rows).items()), key=lambda c: c[0])
    if not cases:
        return ""
    least = lambda rs, column: min(float(r[column]) for r in rs)
    most = lambda rs, column: max(float(r[column]) for r in rs)
    # The smallest E[x^2]/var from which on every case is less often exact than PyTorch float32.
    below = None
    for ratio, _, rs in reversed(cases):
        if least(rs, "library_exact") >= least(rs, "torch_float32_exact"):
            break
        below = ratio
    ratio, name, rs = cases[-1]
    text = ("Worry about rows with a large common offset and a tiny spread, whose E[x²]/var, that is "
            "1 + (mean/std)², is large. ")
    if below is not None:
        text += (f"From E[x²]/var ≈ {figure(below)} on, every case of the table gives the float64 result less often "
                 "through the library than through PyTorch's float32 layer norm. ")
    text += (f"At the far end, in the rows {name} (E[x²]/var ≈ {figure(ratio)}), "
             f"{figure(100 * least(rs, 'library_exact'))} % of the library's outputs are exact and the worst is "
             f"{figure(most(rs, 'library_worst_term_ulps'))} steps off, against "
             f"{figure(100 * least(rs, 'torch_float32_exact'))} % and {figure(most(rs, 'torch_float32_worst_term_ulps'))} "
             "for PyTorch float32.")
    if model_rows:
        text += f" The real models' rows above reach at most {figure(most(model_rows, 'max_ex2_over_var'))}."
    return (text + " A layer norm does not change when a constant is subtracted from the whole row, so a caller "
            "who knows such an offset can subtract it first.\n\n"
            "Read the worst errors beside PyTorch's: where x is close to the mean, x − mean cancels, and the rounding "
            "of the mean to float32 alone moves such an output by steps of its own small largest term, in any "
            "float32 layer norm (the offset rows show it in PyTorch's as well).\n")


def document(bench=BENCH):
    """docs/accuracy.md, from the CSVs in `bench`."""
    model_rows = latest(read(os.path.join(bench, "accuracy-models.csv")),
                        lambda r: (r["model"], r["width"], r["kernel"]))
    envelope_rows = latest(read(os.path.join(bench, "accuracy-envelope.csv")),
                           lambda r: (r["case"], r["width"], r["kernel"]))
    return "\n".join([
        "# Accuracy of liblayernorm_cuda\n",
        "Generated by `bench/report.py` from `bench/accuracy-models.csv` and `bench/accuracy-envelope.csv`, which "
        "`bench/accuracy.py` writes; do not edit by hand. The library ran on the CPU stand-in, which runs the "
        "kernels' own code with the reference model's `rsqrtf`; a GPU's `rsqrtf` may move an output by a step.\n",
        "The statistics of a row are one pass: its sum and its sum of squares in float32, with the variance "
        "E[x²] − mean². That is exact enough where a row's mean is small against its spread, as in the models "
        "below, and loses digits as E[x²]/var grows.\n",
        "Every output is compared with a float64 two-pass layer norm rounded once to bf16. *Exact* is the share "
        "of outputs equal to it. *Worst* is the largest error in steps of bf16 (units in the last place) of the "
        "output's largest term: the largest of |(x − mean)·inv_std·weight|, |bias| and |y|; an output whose "
        "terms are all zero (x at the row's mean, a zero bias) has no scale and counts in *exact* only. Correct rounding "
        "is at most 0.5; measuring in the largest term does not count against a result the cancellation of "
        "weight·x̂ and bias made small. *Reference bits* counts the outputs that differ from the project's "
        "reference model (`support/reference.h`) in any bit.\n",
        "## Real models\n",
        "Each model ran once in bf16 on the CPU on a fixed input (`bench/accuracy.py`), and every "
        "`torch.nn.LayerNorm` call's input, weight, bias and eps went through every kernel its width reaches: "
        f"the whole matrix, and batches of at most {problems.SHORT_BATCH} rows for the warp-per-row kernel. "
        "PyTorch's layer norm ran on the same inputs in float32 (rounded to bf16) and in bf16.\n",
        models_section(model_rows),
        "## Where one pass ends\n",
        "Constructed rows (`support/layernorm_support/envelope.py`): an offset plus a standard normal spread, "
        f"and rows of one value with sparse outliers above it, {envelope.ROWS} rows at each of the widths "
        f"{', '.join(map(str, envelope.WIDTHS))}, through all eight kernels. E[x²]/var is the median over the "
        "rows (its range over the widths where they differ); the library's figures are those of its least exact "
        "and its worst kernel.\n",
        envelope_section(envelope_rows),
        when_to_worry(model_rows, envelope_rows),
    ])


def write_document(bench, docs):
    with open(os.path.join(docs, "accuracy.md"), "w") as f:
        f.write(document(bench))


# ---- the command ----------------------------------------------------------------------------------

def append(path, fields, rows):
    new = not os.path.exists(path)
    with open(path, "a", newline="") as f:
        w = csv.DictWriter(f, fieldnames=fields)
        if new:
            w.writeheader()
        w.writerows(rows)


def show(rows, label):
    for r in rows:
        print(f"{label(r)}  {short_kernel(r['kernel'])}: library exact {percent(r['library_exact'])}, worst "
              f"{float(r['library_worst_term_ulps']):.3f}, reference {reference_cell(r)}; PyTorch float32 "
              f"{percent(r['torch_float32_exact'])}, {float(r['torch_float32_worst_term_ulps']):.3f}; bf16 "
              f"{percent(r['torch_bf16_exact'])}, {float(r['torch_bf16_worst_term_ulps']):.3f}; "
              f"max E[x²]/var {float(r['max_ex2_over_var']):.3g}")


def failures(rows, limit):
    return [r for r in rows if int(r["library_reference_differ"]) or float(r["library_worst_term_ulps"]) > limit]


def restart(a):
    """Runs this command again under --torch-python, and with the static TLS that a dlopen of the
    stand-in needs, where this process lacks either."""
    python = os.path.abspath(a.torch_python) if a.torch_python else sys.executable
    if not os.path.exists(python):
        print(f"skipped: no PyTorch environment at {a.torch_python}; {SETUP} installs it")
        sys.exit(SKIP if a.check else 1)
    tunables = os.environ.get("GLIBC_TUNABLES", "")
    if a.torch_python or STATIC_TLS not in tunables:
        argv = sys.argv[1:]
        if a.torch_python:  # --torch-python X or --torch-python=X
            i = next(i for i, v in enumerate(argv) if v.startswith("--torch-python"))
            del argv[i:i + (1 if "=" in argv[i] else 2)]
        env = dict(os.environ, GLIBC_TUNABLES=f"{tunables}:{STATIC_TLS}" if tunables else STATIC_TLS)
        os.execve(python, [python, os.path.abspath(__file__), *argv], env)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--models", default=",".join(DEFAULT_MODELS),
                        help="comma-separated model names on the hub; empty for none")
    parser.add_argument("--no-envelope", action="store_true")
    parser.add_argument("--tokens", type=int, default=128, help="tokens of the fixed text a model reads")
    parser.add_argument("--csv", action="store_true", help="append the rows to bench/accuracy-*.csv")
    parser.add_argument("--allow-changes", action="store_true")
    parser.add_argument("--check", action="store_true")
    parser.add_argument("--torch-python", help="run under this interpreter (the PyTorch environment's); "
                        "skipped (77) with --check where it does not exist")
    a = parser.parse_args()
    restart(a)

    commit = build_commit(a.build)
    if a.csv and commit.endswith("+changes") and not a.allow_changes:
        sys.exit(f"accuracy: the build's checkout has uncommitted changes ({commit}); commit, or --allow-changes")
    try:
        if np is None:
            import numpy  # noqa: F401: only to name it as missing
        import torch  # noqa: F401: before the stand-in, whose runtime must not be the one torch finds
        import transformers
    except ImportError as e:
        print(f"skipped: {e.name} is not installed here: {SETUP} installs it; run this with its "
              ".toolchain/torch/bin/python")
        sys.exit(SKIP if a.check else 1)
    transformers.logging.set_verbosity_error()
    transformers.logging.disable_progress_bar()
    library = problems.StandinLibrary(os.path.join(a.build, "tests", "run"))
    helper = os.path.join(a.build, "tests", "reference_bits")
    stamp = {"commit": commit, "date": datetime.date.today().isoformat(), "machine": machine()}

    checked, bad = 0, []
    for name in filter(None, a.models.split(",")):
        try:
            rows = [{**r, **stamp} for r in measure_model(name, library, helper, a.tokens)]
        except Unavailable as e:
            print(f"skipped: {e}")
            sys.exit(SKIP if a.check else 1)
        show(rows, lambda r: f"{r['model']} {r['width']}")
        checked, bad = checked + len(rows), bad + failures(rows, CHECK_LIMIT)
        if a.csv:
            append(MODELS_CSV, MODEL_FIELDS, rows)
    if not a.no_envelope:
        rows = [{**r, **stamp} for r in measure_envelope(library, helper)]
        show(rows, lambda r: f"{r['case']} at {r['width']}")
        # Its rows are there to pass the error limit; only the reference model's bits bind them.
        checked, bad = checked + len(rows), bad + failures(rows, math.inf)
        if a.csv:
            append(ENVELOPE_CSV, ENVELOPE_FIELDS, rows)
    if a.check:
        for r in bad:
            print(f"FAILED: {r.get('model', r.get('case'))} width {r['width']} {short_kernel(r['kernel'])}: "
                  f"{r['library_reference_differ']} outputs differ from the reference model, worst error "
                  f"{float(r['library_worst_term_ulps']):.3f} steps of the largest term (at most {CHECK_LIMIT:g})")
        print(f"{checked - len(bad)} passed, {len(bad)} failed")
        sys.exit(1 if bad else 0)


if __name__ == "__main__":
    main()
