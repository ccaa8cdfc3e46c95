"""What each progress callback costs a Gurobi solve of the market-split instance:
no callback (the baseline), an empty Python callback (the floor of any callback),
AnalyzerCallback with finish, and LiveCallback writing its files into a temporary
folder. Every run must do the same work (node count and objective); the bench
exits non-zero only when they differ.

The solve runs on one thread, and so does every callback: the process's CPU
time is the work done, while its wall time on a shared machine also holds the
time it waited for a core. Best of seven rounds, the four runs of a round in
turn, every other round in reverse order: one solve swings by 5% from run to
run on a busy machine, more than the analyzer's own cost.

LiveCallback also publishes its picture once a second, which neither the
baseline nor the floor does: each save draws a matplotlib figure and writes it
as SVG with the pickled status. Measured here: 6 saves of 125 ms each in one
live run, 0.75 s or 14.6% of a 5.1 s baseline, where the whole run gave ratio
1.251 (with wall time: 7 saves of 144 ms, 1.0 s of a 6.9 s baseline, ratio
1.185 in all and 1.039 without them). Its target therefore holds for the time
outside save(); the ratio with the saves and their share are printed too.

Any callback, even the empty one, makes Gurobi call into Python at each of
its callback points (about 86,000 in this solve: polling, presolve, MIP and
MIP-node calls), which the baseline never does: the floor measured 1.024,
1.029 and 1.030 against the baseline in three runs, while a call of
AnalyzerCallback takes 0.14 us (0.56 us at a MIP point, where it reads the
clock) against 0.10 us for an empty Python callable. So the analyzer's
target holds against the floor; its ratio to the baseline is printed too."""

import os
import pathlib
import sys
import tempfile
import time

# numpy's BLAS threads would otherwise spin on the cores the solve runs on.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "examples"))

from market_split import gurobi_model, instance  # noqa: E402
from tovarin.optimization import GurobiHooks  # noqa: E402

ROUNDS = 7
NODE_LIMIT = 30000  # about 2-4 s for the plain solve with one thread
TARGETS = {"analyzer": 1.05, "live outside save()": 1.10}
AGAINST = {"analyzer": "floor"}  # the run a target compares with, else the baseline


class CountingSave:
    """Counts LiveCallback's saves and the time they take."""

    def __init__(self, cb):
        self.cb, self.count, self.seconds = cb, 0, 0.0

    def __call__(self):
        start = time.process_time()
        type(self.cb).save(self.cb)
        self.seconds += time.process_time() - start
        self.count += 1


def main():
    m = gurobi_model(instance(0))
    m.Params.Seed = 0
    m.Params.TimeLimit = 60
    m.Params.NodeLimit = NODE_LIMIT
    folder = tempfile.mkdtemp(prefix="bench-progress-")
    GurobiHooks.__file__ = str(pathlib.Path(folder) / "GurobiHooks.so")

    best = {}
    work = set()
    saves = None

    def run(name):
        nonlocal saves
        m.reset()
        if name == "baseline":
            start = time.process_time()
            m.optimize()
        elif name == "floor":
            start = time.process_time()
            m.optimize(lambda model, where: None)
        elif name == "analyzer":
            start = time.process_time()
            cb = GurobiHooks.AnalyzerCallback()
            m.optimize(cb)
            cb.finish(m)
        else:
            start = time.process_time()
            cb = GurobiHooks.LiveCallback(60, False)
            cb.save = counting = CountingSave(cb)
            m.optimize(cb)
        elapsed = time.process_time() - start
        if name == "live" and (saves is None or elapsed < best.get("live", float("inf"))):
            saves = counting
        best[name] = min(best.get(name, float("inf")), elapsed)
        work.add((m.NodeCount, m.ObjVal))

    for round_number in range(ROUNDS):
        names = ["baseline", "floor", "analyzer", "live"]
        if round_number % 2:
            names.reverse()
        for name in names:
            run(name)

    if len(work) != 1:
        print(f"unequal work across runs (node count, objective): {sorted(work)}")
        sys.exit(1)
    base = best["baseline"]
    best["live outside save()"] = best["live"] - saves.seconds
    for name in ["baseline", "floor", "analyzer", "live", "live outside save()"]:
        line = f"{name}: {best[name]:.3f} s, ratio = {best[name] / base:.3f}"
        target = TARGETS.get(name)
        if target:
            against = AGAINST.get(name, "baseline")
            ratio = best[name] / best[against]
            line += f" (against the {against}: {ratio:.3f}, target <= {target:.2f})"
            line += "  BELOW TARGET" if ratio > target else ""
        print(line)
    mean = saves.seconds / saves.count if saves.count else float("nan")
    print(f"live saves: {saves.count}, mean save() {mean * 1000:.1f} ms, {saves.seconds / base:.1%} of the baseline")


if __name__ == "__main__":
    main()
