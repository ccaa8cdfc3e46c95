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
import time

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests"))
import plain_constant_search  # noqa: E402

from tovarin.optimization.Finetuning.TuningConstants import (delinearize_c, greedy_search,  # noqa: E402
                                                           linearize_bounds, linearize_c)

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


def timed_run(search, c_lin, info, lo, hi, target):
    inside = [0.0, 0]

    def get_error(x, d, s=None):
        start = time.perf_counter()
        diff = x - target
        value = float(np.dot(diff, diff))
        inside[0] += time.perf_counter() - start
        inside[1] += 1
        return value, None

    np.random.seed(0)
    with contextlib.redirect_stdout(io.StringIO()):
        start = time.perf_counter()
        result = search(c_lin, info, get_error, lo, hi, 100, 10)
        total = time.perf_counter() - start
    return total - inside[0], inside[0], inside[1], result


def main():
    c_lin, info, lo, hi, target = workload()

    def literal(*args):
        return plain_constant_search.greedy_search(*args, delinearize_c, lambda level, text: print(text))

    # In turns, every other round the baseline first.
    ours, theirs = [], []
    for round_number in range(RUNS):
        sides = [(ours, greedy_search), (theirs, literal)]
        for runs, search in sides[::-1] if round_number % 2 else sides:
            runs.append(timed_run(search, c_lin, info, lo, hi, target))
    if ours[0][2] != theirs[0][2] or not np.array_equal(ours[0][3]["w"], theirs[0][3]["w"]):
        print("the two searches did different work")
        sys.exit(1)
    mine, base = min(r[0] for r in ours), min(r[0] for r in theirs)
    ratio = base / mine
    miss = "" if ratio >= TARGET else "  BELOW TARGET"
    print(f"constant search bookkeeping ({ours[0][2]} calls): tovarin {mine:.3f} s, baseline {base:.3f} s, "
          f"ratio {ratio:.1f} (target >= {TARGET}){miss}")
    print(f"inside get_error: tovarin {min(r[1] for r in ours):.3f} s, baseline {min(r[1] for r in theirs):.3f} s")


if __name__ == "__main__":
    main()
