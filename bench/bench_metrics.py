"""Report metrics run in the metric host against the same metric run in this
process with exec, as metric execution is written: three deep copies, a
compile per run, exec in one dict, the output checks and the conversion.

The other side is what a user who trusts the metric code writes: no process
around it at all, each run in the caller's own interpreter. Workload: the
route metric as generate_metric assembles it (two answers of about 30
commented lines), on 200 cities and 100 tours. The host's start-up (first
call) is reported once, outside the ratios. The sides take turns, seven
rounds each: one evaluate against one in-process run, and evaluate_many over
100 tours against 100 runs; the best counts.

Target: below 2.0 at 100 solutions (0.85 when this header was written, under
a machine load of about 20 on 8 cores); at 1 solution the ratio is reported
only (12.5 then: the host's round trip). Exits non-zero when a label, value
or value type differs.
"""

import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))

from metric_support import ROUTE_ANSWER, ROUTE_ANSWER_2, assembled, cities, reference  # noqa: E402
from tovarin.optimization.User.ScoreFunction import ScoreFunction  # noqa: E402

from timing import best_in_turns, timed  # noqa: E402

TARGET = 2.0
CITIES = 200
TOURS = 100
REPEATS = 7


def in_process(func_code, p, c, x):
    """One run in this process, as metric execution is written."""
    pair, _ = reference(func_code, p, c, x)
    return pair


def main():
    source = assembled(ROUTE_ANSWER, ROUTE_ANSWER_2)
    p, rng = cities(CITIES)
    c = {"max_length": 120.0}
    xs = [{"order": rng.permutation(CITIES)} for _ in range(TOURS)]
    metric = ScoreFunction(source)
    print(f"route metric: {len(source)} characters, {CITIES} cities, {TOURS} tours")

    start_up, _ = timed(lambda: metric.evaluate(p, c, xs[0]))
    print(f"metric host start-up (first call): {start_up * 1e3:.1f} ms")

    isolated = metric.evaluate_many(p, c, xs)
    plain = [in_process(source, p, c, x) for x in xs]
    for ours, theirs in zip(isolated, plain):
        same_types = [type(a) for a in ours[1]] == [type(b) for b in theirs[1]]
        if ours[0] != theirs[0] or ours[1] != theirs[1] or not same_types or ours[0][0] == "RUNTIME ERROR":
            print("results differ:", ours, theirs)
            sys.exit(1)

    one = best_in_turns({"ours": lambda: metric.evaluate(p, c, xs[0]),
                         "plain": lambda: in_process(source, p, c, xs[0])}, REPEATS)
    many = best_in_turns({"ours": lambda: metric.evaluate_many(p, c, xs),
                          "plain": lambda: [in_process(source, p, c, x) for x in xs]}, REPEATS)
    one_ours, one_plain, many_ours, many_plain = one["ours"], one["plain"], many["ours"], many["plain"]
    ratio_one = one_ours / one_plain
    ratio_many = many_ours / many_plain
    print(f"1 solution:    isolated {one_ours * 1e3:8.2f} ms   in-process {one_plain * 1e3:8.2f} ms   "
          f"ratio = {ratio_one:.2f} (reported only)")
    print(f"{TOURS} solutions: isolated {many_ours * 1e3:8.2f} ms   in-process {many_plain * 1e3:8.2f} ms   "
          f"ratio = {ratio_many:.2f} (target < {TARGET:.1f})" + ("" if ratio_many < TARGET else "  BELOW TARGET"))


if __name__ == "__main__":
    main()
