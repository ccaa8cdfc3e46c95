"""Clause truths of a preference-training batch: the preference model's
_Finetuning__create_O against what a user would compute instead.

The other sides:
- the dense torch formula, torch.where(torch.matmul(2 * X - 1, A) == -k, 0,
  1): one matrix product of the batch with the clause matrix and one
  comparison, what a torch user writes for "is the clause false", and the
  formula the method replaces (every result must equal it, else exit 1);
- the floor: one allocation and one write of an int64 result of the same
  shape (torch.ones), which no way of computing the truths can undercut.

For n in {20, 100, 300} bits, k in {1, 2} literals and 500 rows. Torch runs
on one thread on every side. The three sides take 5 rounds in turns through
timing.best_in_turns; the best round counts.

Targets: at least 2x faster than the formula at the largest case (n = 300,
k = 2), and within 2x of the floor wherever the result has 10**6 entries or
more (the method then writes little beyond its result). Measured when this
header was written, best of rounds (the figures at the time the targets
were set were not recorded): 2.3-2.7x faster at the largest case, 1.2-1.6x
the floor where the result is large. Exits non-zero when a result differs
from the formula."""

import math
import sys
import tempfile

import numpy as np
import torch

from tovarin.optimization.Finetuning.TuningNets import Finetuning
from tovarin.utils.utils import helper_function1

from timing import best_in_turns

BITS = (20, 100, 300)
LITERALS = (1, 2)
ROWS = 500
RUNS = 5
# Targets: at least this much faster than the formula at the largest case,
# and within this factor of the floor wherever the result is large.
SPEEDUP_AT_LARGEST = 2.0
FLOOR_SLACK = 2.0
LARGE_RESULT = 10**6


def formula(X, A, k):
    return torch.where(torch.matmul(2 * X - 1, A) == -k, 0, 1)


def cases():
    rng = np.random.default_rng(7)
    for n in BITS:
        for k in LITERALS:
            A = torch.tensor(helper_function1(n, k), dtype=torch.float32)
            X = torch.from_numpy(rng.integers(0, 2, (ROWS, n)).astype(np.float32))
            yield n, k, A, X


def main(model):
    largest = (BITS[-1], LITERALS[-1])
    clauses = 2 ** largest[1] * math.comb(*largest)
    result_mb = ROWS * clauses * 8 / 1e6
    print(f"Memory: the largest case (n={largest[0]} k={largest[1]}) makes {ROWS} x {clauses} int64 results of "
          f"{result_mb:.0f} MB each; the formula also holds its float32 sums ({result_mb / 2:.0f} MB).")
    all_cases = list(cases())
    create_O = model._Finetuning__create_O
    for n, k, A, X in all_cases:
        model.num_reasoning_cycles = k
        if not torch.equal(create_O(X, A), formula(X, A, k)):
            print(f"n={n} k={k}: the clause truths differ from the formula")
            return 1
    for n, k, A, X in all_cases:
        model.num_reasoning_cycles = k
        C = A.shape[1]
        best = best_in_turns({"ours": lambda: create_O(X, A), "formula": lambda: formula(X, A, k),
                              "floor": lambda: torch.ones((ROWS, C), dtype=torch.int64)}, RUNS)
        ours, base, floor = best["ours"], best["formula"], best["floor"]
        below = ((n, k) == largest and base / ours < SPEEDUP_AT_LARGEST) or (
            ROWS * C >= LARGE_RESULT and ours / floor > FLOOR_SLACK)
        print(f"n={n} k={k} C={C} B={ROWS}: torch {base:.4f} s | tovarin {ours:.4f} s "
              f"({base / ours:.1f}x faster, {ours / floor:.1f}x floor)" + (" BELOW TARGET" if below else ""))
    return 0


if __name__ == "__main__":
    # One thread on each side: on a shared machine, more would measure the
    # other work as much as this one.
    torch.set_num_threads(1)
    # The model's checkpoint folder goes away with the run.
    with tempfile.TemporaryDirectory() as folder:
        tempfile.tempdir = folder
        sys.exit(main(Finetuning({}, "bench", 0, 1, False, True)))
