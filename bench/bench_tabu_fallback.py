"""The tabu search without generated code (search_fallback, which every
objective takes that cannot be compiled) against a plain Python search with
the same moves and draws (tests/plain_tabu_search.py): what a user writes who
wants this search in Python without the package. On an assignment problem of
50 facilities.

First both sides must make the same moves (greedy descent plus 200 tabu
iterations on a counting clock, three seeds), or the run fails; that pass
also warms both sides up. Then, each side three rounds taken in turns, the
best round counting: moves (scored trials) per second with the real
objective, the same with an objective that replays the recorded scores (the
search's own cost), and the best values both reach in equal time.

Target: the search's own cost ("search only") at most half the plain
search's, a ratio of at least 2; 4.55 when last checked (8-core machine
shared with other builds, load average about 20)."""

import random
import sys
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
from plain_tabu_search import PlainTabuSearch  # noqa: E402
from tabu_support import CountingClock  # noqa: E402

from tovarin.optimization.Bounds import DecisionVars  # noqa: E402
from tovarin.optimization.Functions import Python_Objective_Function  # noqa: E402
from tovarin.optimization.Solver.TabuSearch import TabuSearch  # noqa: E402

from timing import best_in_turns, time_inside  # noqa: E402

N = 50
TARGET = 2.0
ITERATIONS = 200


def problem():
    rng = np.random.default_rng(0)
    flow = rng.integers(0, 10, (N, N)) * (rng.random((N, N)) < 0.3)
    cells = np.array([(i // 10, i % 10) for i in range(N)])
    dist = np.abs(cells[:, None, :] - cells[None, :, :]).sum(axis=2)
    return {"flow": flow, "dist": dist}


def dvars(p, c):
    d = DecisionVars()
    d.add_integer_vars("a", N, 0, N - 1)
    return d


def assignment_cost(p, c, x):
    a = x["a"]
    return float((p["flow"] * p["dist"][a[:, None], a]).sum())


class Recorder:
    """The objective with its scores recorded, or replayed."""

    def __init__(self, replay=None):
        self.scores = []
        self.replay = replay
        self.position = 0
        self.cost, self.inside = time_inside(assignment_cost)

    def __call__(self, p, c, x):
        if self.replay is not None:
            value = self.replay[self.position]
            self.position += 1
            return value
        value = self.cost(p, c, x)
        self.scores.append(value)
        return value


def workload(side, seed, objective, p):
    """Greedy descent plus ITERATIONS tabu iterations from a seeded start."""
    f = Python_Objective_Function.from_callables(objective, dvars, False)
    ts = TabuSearch("bench", "t_bench", f, False) if side == "kernel" else PlainTabuSearch(f, False)
    d = dvars(p, {})
    rng = random.Random(seed)
    x = {"a": np.array([rng.randint(0, N - 1) for _ in range(N)])}
    random.seed(seed)
    real_clock = time.perf_counter
    time.perf_counter = CountingClock()
    try:
        x, _ = ts._greedy(p, {}, x, d, 10000)
        x, score = ts._tabu(p, {}, x, d, ITERATIONS + 1, 10, 10000, -1)
    finally:
        time.perf_counter = real_clock
    return x["a"].tolist(), score, random.getstate()


def same_moves(p):
    recorded = {}
    for seed in (0, 1, 2):
        runs = {}
        for side in ("kernel", "plain"):
            rec = Recorder()
            runs[side] = workload(side, seed, rec, p) + (rec.scores,)
        if runs["kernel"] != runs["plain"]:
            print(f"same moves: FAILED for seed {seed}")
            sys.exit(1)
        recorded[seed] = runs["kernel"][3]
    print(f"same moves: passed (3 seeds, {sum(len(s) for s in recorded.values())} trials)")
    return recorded


def rates(p, label, make_objective, moves, target=None):
    objectives = {"kernel": [], "plain": []}

    def runner(side):
        def run():
            objectives[side].append(make_objective())
            workload(side, 0, objectives[side][-1], p)

        return run

    elapsed = best_in_turns({side: runner(side) for side in objectives}, 3)
    results = {}
    for side, made in objectives.items():
        inside = min(objective.inside.seconds for objective in made)
        results[side] = (moves / elapsed[side], inside / elapsed[side])
    ratio = results["kernel"][0] / results["plain"][0]
    line = (f"{label}: kernel {results['kernel'][0]:,.0f} moves/s, plain {results['plain'][0]:,.0f} moves/s, "
            f"ratio {ratio:.2f}")
    if target is not None:
        line += f" (target >= {target:g})" + ("" if ratio >= target else "  BELOW TARGET")
    print(line)
    return results


def equal_time(p):
    best = {}
    for side in ("kernel", "plain"):
        f = Python_Objective_Function.from_callables(assignment_cost, dvars, False)
        ts = TabuSearch("bench", "t_bench", f, False) if side == "kernel" else PlainTabuSearch(f, False)
        random.seed(5)
        best[side] = ts.search_fallback(p, {}, 3.0, num_solutions=2)[0][3]
    gap = (best["plain"] - best["kernel"]) / abs(best["plain"])
    print(f"equal time (3 s): kernel best {best['kernel']:.0f}, plain best {best['plain']:.0f}, "
          f"relative gap {gap:+.2%} (positive: the kernel is lower)")


def main():
    p = problem()
    recorded = same_moves(p)
    moves = len(recorded[0])
    end_to_end = rates(p, "end-to-end", Recorder, moves)
    print(f"time inside the objective: kernel {end_to_end['kernel'][1]:.0%}, plain {end_to_end['plain'][1]:.0%}")
    rates(p, "search only", lambda: Recorder(replay=recorded[0]), moves, TARGET)
    equal_time(p)


if __name__ == "__main__":
    main()
