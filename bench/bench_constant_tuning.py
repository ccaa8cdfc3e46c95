"""What the greedy constant search costs around the user's error function,
against the same search as a plain Python loop (tests/plain_constant_search.py).

The other side is what a user who wants this search writes: the coordinate
steps, the bookkeeping of the best constants and the calls of the error
function, in Python. The time inside the error function is measured on both
sides and taken out, so that the ratio is the bookkeeping's alone. Both runs
must end on the same constants after the same number of calls. Five runs
each, in turns, every other round the baseline first; the best counts.

Target: the bookkeeping at least 3 times as fast as the loop's (5.3 when this
header was written, under a machine load of about 20 on 8 cores).
"""
import contextlib
import io
import pathlib
import sys

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests"))
import plain_constant_search  # noqa: E402

from tovarin.optimization.Finetuning.TuningConstants import (delinearize_c, greedy_search,  # noqa: E402
                                                           linearize_bounds, linearize_c)

from timing import time_inside, times_in_turns  # noqa: E402

RUNS = 5
TARGET = 3.0


def workload():
    c = {"w": np.arange(1.0, 201.0)}
    c_lin, info = linearize_c(c)
    lo, hi = linearize_bounds(c_lin, c, {"w": (0, 0.5, 1.5)})
    steps = (hi - lo) / 10
    target = c_lin.copy()
    rng = np.random.default_rng(7)
    moved = rng.choice(len(c_lin), 20, replace=False)
    target[moved] += rng.choice([-2, 2], 20) * steps[moved]
    return c_lin, info, lo, hi, target


def main():
    c_lin, info, lo, hi, target = workload()

    def literal(*args):
        return plain_constant_search.greedy_search(*args, delinearize_c, lambda level, text: print(text))

    def squared_error(x, d, s=None):
        diff = x - target
        return float(np.dot(diff, diff)), None

    runs = {"tovarin": [], "baseline": []}

    def side(name, search):
        def run():
            get_error, inside = time_inside(squared_error)
            runs[name].append((inside, search(c_lin, info, get_error, lo, hi, 100, 10)))

        return run

    with contextlib.redirect_stdout(io.StringIO()):
        totals = times_in_turns({"tovarin": side("tovarin", greedy_search), "baseline": side("baseline", literal)},
                                RUNS, before=lambda: np.random.seed(0))
    # What each search costs around get_error: its time less the time inside.
    bookkeeping = {name: min(total - inside.seconds for total, (inside, _) in zip(totals[name], runs[name]))
                   for name in runs}
    (ours, ours_result), (theirs, theirs_result) = runs["tovarin"][0], runs["baseline"][0]
    if ours.calls != theirs.calls or not np.array_equal(ours_result["w"], theirs_result["w"]):
        print("the two searches did different work")
        sys.exit(1)
    mine, base = bookkeeping["tovarin"], bookkeeping["baseline"]
    ratio = base / mine
    miss = "" if ratio >= TARGET else "  BELOW TARGET"
    print(f"constant search bookkeeping ({ours.calls} calls): tovarin {mine:.3f} s, baseline {base:.3f} s, "
          f"ratio {ratio:.1f} (target >= {TARGET}){miss}")
    inside = {name: min(inside.seconds for inside, _ in runs[name]) for name in runs}
    print(f"inside get_error: tovarin {inside['tovarin']:.3f} s, baseline {inside['baseline']:.3f} s")


if __name__ == "__main__":
    main()
