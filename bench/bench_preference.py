"""Preference training: its speed against the plain torch loop it replaces, and
the memory its chunked validation holds against validating all pairs in one
batch.

Speed: the other side is tests/plain_preference_loop.py, the training a torch
user writes for the same model and data (4,500 pairs, n = 40, k = 2, 20
epochs). Three runs each in turns from the same seeds; the best counts.
Memory: the same plain loop validating all pairs in one batch, as it is
written most simply; each case runs in a child of its own, which resets its
peak before the training call. torch runs on one thread. The checkpoint
folders the models make go into a temporary folder removed at the end
(tempfile.tempdir), on both sides alike. Prints one line for each, with
"BELOW TARGET" beside a miss.

Targets: the training at most 1.15 of the plain loop's time (0.46 when this
header was written, under a machine load of about 20 on 8 cores); the plain
loop's memory on 64 pairs at least 4 times what the extension holds on 2,048
(12.1 then).
"""

import contextlib
import io
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.join(HERE, os.pardir, "tests")
sys.path.insert(0, TESTS)

import numpy as np  # noqa: E402
import torch  # noqa: E402

import plain_preference_loop as plain  # noqa: E402
from tovarin.optimization.Finetuning.TuningNets import Finetuning  # noqa: E402

from timing import best_in_turns  # noqa: E402

# Training speed.
D, N, K = 16, 40, 2
TRAIN, VAL, ALTERNATIVES = 1500, 200, 3
SETTINGS = {"nEpochs": 20, "val_freq": 5, "batchSize": 500, "lr": 0.001, "nHiddens": [32]}
RUNS = 3
SPEED_TARGET = 1.15

# Validation memory.
MEMORY_BITS, MEMORY_D = 400, 8
MEMORY_TARGET = 4.0


def planted(rng, count, d, n, alternatives):
    """Chosen solutions with bit 0 set, alternatives without it, and every
    alternative with the better objective (maximising)."""
    P = rng.normal(size=(count, d))
    X = rng.integers(0, 2, (count, n)).astype(float)
    X[:, 0] = 1
    A = []
    for _ in range(count):
        a = rng.integers(0, 2, (alternatives, n)).astype(float)
        a[:, 0] = 0
        A.append(a)
    u = rng.uniform(0.1, 1.0, (count, alternatives))
    return P, X, np.ones((count, n)), A, [10.0] * count, [list(10 + v) for v in u]


def tovarin_run(train, val):
    (P, X, M, A, ox, oa), (Pv, Xv, Mv, Av, oxv, oav) = train, val
    torch.manual_seed(0)
    model = Finetuning(SETTINGS, "bench", 0, K, False, True)
    # The validations' accuracy lines would bury the result line.
    with contextlib.redirect_stdout(io.StringIO()):
        return model.train_model(P, X, M, M, Pv, Xv, Mv, Mv, A, Av, ox, oa, oxv, oav)


def plain_run(train, val):
    torch.manual_seed(0)
    s = SETTINGS
    return plain.train(train, val, K, False, True, s["nHiddens"], s["batchSize"], s["lr"], s["nEpochs"],
                       s["val_freq"])[2]


def training_speed():
    rng = np.random.default_rng(0)
    train = planted(rng, TRAIN, D, N, ALTERNATIVES)
    val = planted(rng, VAL, D, N, ALTERNATIVES)
    accuracies = {"tovarin": [], "plain": []}

    def side(name, run):
        return lambda: accuracies[name].append(run(train, val))

    best = best_in_turns({"tovarin": side("tovarin", tovarin_run), "plain": side("plain", plain_run)}, RUNS)
    mine, base = best["tovarin"], best["plain"]
    clauses = 2 ** K * (N * (N - 1) // 2)
    ratio = mine / base
    print(f"preference training {TRAIN * ALTERNATIVES} pairs, n={N} k={K} ({clauses} clauses), "
          f"{SETTINGS['nEpochs']} epochs: tovarin {mine:.1f} s, plain torch {base:.1f} s, ratio {ratio:.2f}x "
          f"(target <= {SPEED_TARGET}x); accuracy tovarin {accuracies['tovarin'][0]:.3f}, "
          f"plain torch {accuracies['plain'][0]:.3f}"
          + (" BELOW TARGET" if ratio > SPEED_TARGET else ""))


# One case of the memory benchmark, run in a child of its own: everything is
# built first, then the peak is reset and the training call measured.
MEMORY_CHILD = """
import sys, tempfile
sys.path.insert(0, {tests!r})
import numpy as np, torch
import plain_preference_loop as plain
from tovarin.optimization.Finetuning.TuningNets import Finetuning

def status(field):
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith(field + ":"))

# count instances with one alternative each; for none, one instance without
# alternatives (an input without instances is refused).
def one_alternative(rng, count):
    rows, alternatives = max(count, 1), 1 if count else 0
    P = rng.normal(size=(rows, {d}))
    X = rng.integers(0, 2, (rows, {n})).astype(float)
    A = [rng.integers(0, 2, (alternatives, {n})).astype(float) for _ in range(rows)]
    return P, X, np.ones((rows, {n})), A, [10.0] * rows, [[10.5] * alternatives for _ in range(rows)]

rng = np.random.default_rng(0)
train, val = one_alternative(rng, 2), one_alternative(rng, {pairs})
tempfile.tempdir = {folder!r}
if {tovarin}:
    model = Finetuning({{"nEpochs": 1, "val_freq": 1, "batchSize": 2}}, "bench", 0, 2, True, True)
    (P, X, M, A, ox, oa), (Pv, Xv, Mv, Av, oxv, oav) = train, val
    call = lambda: model.train_model(P, X, M, M, Pv, Xv, Mv, Mv, A, Av, ox, oa, oxv, oav)
else:
    call = lambda: plain.train(train, val, 2, True, True, batchSize=2, nEpochs=1, val_freq=1)
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")
before = status("VmRSS")
call()
print(before, status("VmHWM"))
"""


def peak_kb(tovarin, pairs, folder):
    code = MEMORY_CHILD.format(tests=TESTS, d=MEMORY_D, n=MEMORY_BITS, pairs=pairs, folder=folder, tovarin=tovarin)
    child = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    return int(child.stdout.split()[-1])


def validation_memory():
    with tempfile.TemporaryDirectory() as folder:
        mb = {}
        for name, tovarin, sizes in (("tovarin", True, (0, 64, 2048)), ("plain", False, (0, 64))):
            floor = peak_kb(tovarin, 0, folder)
            for pairs in sizes[1:]:
                mb[name, pairs] = (peak_kb(tovarin, pairs, folder) - floor) / 1024
    clauses = 4 * (MEMORY_BITS * (MEMORY_BITS - 1) // 2)
    ratio = mb["plain", 64] / max(mb["tovarin", 2048], 1.0)
    print(f"validation memory n={MEMORY_BITS} k=2 ({clauses} clauses): plain one batch 64 pairs "
          f"+{mb['plain', 64]:.0f} MB | tovarin 64 pairs +{mb['tovarin', 64]:.0f} MB, 2048 pairs "
          f"+{mb['tovarin', 2048]:.0f} MB | ratio plain(64)/tovarin(2048) {ratio:.1f}x (target >= {MEMORY_TARGET:.0f}x)"
          + (" BELOW TARGET" if ratio < MEMORY_TARGET else ""))


if __name__ == "__main__":
    # One thread on each side: on a shared machine, more would measure the
    # other work as much as this one.
    torch.set_num_threads(1)
    with tempfile.TemporaryDirectory() as checkpoints:
        tempfile.tempdir = checkpoints
        training_speed()
    tempfile.tempdir = None
    validation_memory()
