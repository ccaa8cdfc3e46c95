"""What each progress callback costs a Gurobi solve of the market-split instance:
no callback (the baseline), an empty Python callback (the floor of any callback),
AnalyzerCallback with finish, and LiveCallback writing its files into a temporary
folder. Every run must do the same work (node count and objective); the bench
exits non-zero only when they differ."""

import pathlib
import sys
import tempfile
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "examples"))

from market_split import gurobi_model, instance  # noqa: E402
from tovarin.optimization import GurobiHooks  # noqa: E402

ROUNDS = 5
NODE_LIMIT = 30000  # about 2-4 s for the plain solve with one thread
TARGETS = {"analyzer": 1.05, "live": 1.10}


class CountingSave:
    """Counts LiveCallback's saves and the time they take."""

    def __init__(self, cb):
        self.cb, self.count, self.seconds = cb, 0, 0.0

    def __call__(self):
        start = time.perf_counter()
        type(self.cb).save(self.cb)
        self.seconds += time.perf_counter() - start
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
            start = time.perf_counter()
            m.optimize()
        elif name == "floor":
            start = time.perf_counter()
            m.optimize(lambda model, where: None)
        elif name == "analyzer":
            start = time.perf_counter()
            cb = GurobiHooks.AnalyzerCallback()
            m.optimize(cb)
            cb.finish(m)
        else:
            start = time.perf_counter()
            cb = GurobiHooks.LiveCallback(60, False)
            cb.save = counting = CountingSave(cb)
            m.optimize(cb)
        elapsed = time.perf_counter() - start
        if name == "live" and (saves is None or elapsed < best.get("live", float("inf"))):
            saves = counting
        best[name] = min(best.get(name, float("inf")), elapsed)
        work.add((m.NodeCount, m.ObjVal))

    for _ in range(ROUNDS):
        for name in ["baseline", "floor", "analyzer", "live"]:
            run(name)

    if len(work) != 1:
        print(f"unequal work across runs (node count, objective): {sorted(work)}")
        sys.exit(1)
    base = best["baseline"]
    for name in ["baseline", "floor", "analyzer", "live"]:
        ratio = best[name] / base
        target = TARGETS.get(name)
        note = f" (target <= {target:.2f})" if target else ""
        miss = "  BELOW TARGET" if target and ratio > target else ""
        print(f"{name}: {best[name]:.3f} s, ratio = {ratio:.3f}{note}{miss}")
    mean = saves.seconds / saves.count if saves.count else float("nan")
    print(f"live saves: {saves.count}, mean save() {mean * 1000:.1f} ms")


if __name__ == "__main__":
    main()
