"""Solution quality of the weighted-clause search in equal time: Thinker against
a random-restart steepest-descent baseline in numpy that gets exactly the
Thinker's wall time, and against the exhaustive optimum at n = 16.
Cost = total weight of the false clauses (lower is better).

The baseline is the local search a numpy user writes for this problem: from
a random assignment, flip the bit with the largest cost decrease, kept
current through a per-bit clause incidence list, until none decreases it,
then restart; it runs for the Thinker's wall time of each run. Three seeds
per case, n in 16, 64, 256 and k in 1, 2, 3.

Targets: Thinker/optimum 1.0000 at n = 16 and baseline/Thinker at least
1.0000 everywhere. When this header was written (machine load about 20 on 8
cores): the optimum at n = 16, and baseline/Thinker 1.0000 to 1.0049.
"""

import argparse
import pathlib
import resource
import sys
import time

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests"))
from plain_clause_values import oracle  # noqa: E402

from tovarin.utils.InferenceEngine import Thinker  # noqa: E402
from tovarin.utils.utils import get_Q  # noqa: E402

from timing import timed  # noqa: E402

GRID = [(n, k) for n in (16, 64, 256) for k in (1, 2, 3)]
SEEDS = (0, 1, 2)
CHUNK = 1 << 20  # clauses per vectorised step of the baseline's set-up


class Baseline:
    """Random-restart greedy: from a uniform random assignment, flip the bit
    with the largest cost decrease until none decreases it, then restart.
    Flip gains are kept current through a per-bit clause incidence list."""

    def __init__(self, Q, weights, n):
        self.bits = np.abs(Q) - 1
        self.positive = Q > 0
        self.weights = weights
        self.n = n
        order = np.argsort(self.bits.ravel(), kind="stable")
        starts = np.searchsorted(self.bits.ravel()[order], np.arange(n + 1))
        clause_of = order // Q.shape[1]
        self.incidence = [clause_of[starts[b] : starts[b + 1]] for b in range(n)]

    def contributions(self, x, rows):
        """Change of cost that flipping each literal's bit alone would make."""
        true = (x[self.bits[rows]] == 1) == self.positive[rows]
        count = true.sum(axis=1, keepdims=True)
        w = self.weights[rows, None]
        return np.where(count == 0, -w, 0.0) + np.where((count == 1) & true, w, 0.0)

    def state(self, x):
        cost, gain = 0.0, np.zeros(self.n)
        for start in range(0, len(self.weights), CHUNK):
            rows = np.arange(start, min(start + CHUNK, len(self.weights)))
            true = ((x[self.bits[rows]] == 1) == self.positive[rows]).any(axis=1)
            cost += self.weights[rows][~true].sum()
            gain += np.bincount(self.bits[rows].ravel(), self.contributions(x, rows).ravel(), minlength=self.n)
        return cost, gain

    def run(self, seconds, rng):
        stop = time.perf_counter() + seconds
        best = np.inf
        while time.perf_counter() < stop:
            x = rng.integers(0, 2, self.n)
            cost, delta = self.state(x)
            best = min(best, cost)
            while time.perf_counter() < stop:
                b = int(np.argmin(delta))
                if delta[b] >= 0:
                    break
                rows = self.incidence[b]
                before = self.contributions(x, rows)
                cost += delta[b]
                x[b] ^= 1
                change = self.contributions(x, rows) - before
                delta += np.bincount(self.bits[rows].ravel(), change.ravel(), minlength=self.n)
                best = min(best, cost)
        return best


def thinker_cost(Q, weights, n, k, seed, limit):
    def think():
        thinker = Thinker(seed=seed)
        return thinker.thinking_binary(Q, weights, n, k, time_limit=limit, numSolutions=1, hammingDistance=0)[0]

    elapsed, row = timed(think)
    true = ((row[np.abs(Q) - 1] == 1) == (Q > 0)).any(axis=1)
    return float(weights[~true].sum()), elapsed


def summary(values, worst):
    return f"{np.mean(values):.4f} (worst {worst(values):.4f})"


def run_case(n, k, limit):
    Q = get_Q(n, k)
    if n == 256:
        print(f"   memory: Q {Q.nbytes / 2**20:.1f} MiB, weights {len(Q) * 8 / 2**20:.1f} MiB, "
              f"peak so far {resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 2**10:.0f} MiB")
    baseline = None
    thinker, base, exact = [], [], []
    for seed in SEEDS:
        weights = np.random.default_rng(seed).random(len(Q))
        cost, elapsed = thinker_cost(Q, weights, n, k, seed, limit)
        if baseline is None:
            baseline = Baseline(Q, weights, n)
        else:
            baseline.weights = weights
        thinker.append(cost)
        base.append(baseline.run(elapsed, np.random.default_rng(100 + seed)))
        if n == 16:
            exact.append(-float(oracle(Q, weights, n)))
    ratio = np.array(base) / np.array(thinker)
    line = (f"n={n:<4d} k={k}  C={len(Q):<9d} Thinker {summary(thinker, max)}  baseline {summary(base, max)}  "
            f"baseline/Thinker {summary(ratio, min)}")
    below = round(float(ratio.min()), 4) < 1.0
    if exact:
        to_optimum = np.array(thinker) / np.array(exact)
        line += f"  Thinker/optimum {summary(to_optimum, max)}"
        below = below or round(float(to_optimum.max()), 4) != 1.0
    print(line + ("  BELOW TARGET" if below else ""), flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--time-limit", type=float, default=1.0, help="seconds per Thinker run (default 1.0)")
    limit = parser.parse_args().time_limit
    print(f"Thinker time limit {limit} s; the baseline gets the Thinker's wall time of each run. "
          "Targets: Thinker/optimum 1.0000 at n = 16, baseline/Thinker >= 1.0000 everywhere.")
    for n, k in GRID:
        try:
            run_case(n, k, limit)
        except MemoryError as failure:
            print(f"n={n:<4d} k={k}  skipped: {failure or 'out of memory'}", flush=True)


if __name__ == "__main__":
    main()
