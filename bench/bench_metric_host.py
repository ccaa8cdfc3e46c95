"""What the metric process's operating-system layers add to one run.

Workload: a trivial metric (the number of entries of x), one evaluate per
call, so that the fixed cost of a run (fork, containment, result) is all
there is. Baseline: the same host with the layers switched off through the
metric guard's internal switch (the host restarts with each switch). The
modes alternate in pairs of blocks of 50 calls after a warm-up, so that a
change in the machine's load falls on both; the ratio is the median over
the pairs of the ratio of their block medians. Target: the layers add at
most 20 % (ratio <= 1.2). Also prints the layers the host reported.
Exits non-zero when a result differs."""

import statistics
import sys
import time

import tovarin.optimization.User._metric_guard as guard
from tovarin.optimization.User.ScoreFunction import ScoreFunction

TARGET = 1.2
PAIRS = 10
CALLS = 50
TRIVIAL = "def metric(p, c, x):\n    return ['n'], [len(x)]"


def block(metric, contained):
    guard.contained = contained
    for _ in range(5):  # starts the host in this mode and warms it
        metric.evaluate({}, {}, {"a": 1})
    times = []
    for _ in range(CALLS):
        start = time.perf_counter()
        got = metric.evaluate({}, {}, {"a": 1})
        times.append(time.perf_counter() - start)
        if got != (["n"], [1]):
            print("result differs:", got)
            sys.exit(1)
    return times


def main():
    metric = ScoreFunction(TRIVIAL)
    off, on, ratios = [], [], []
    for _ in range(PAIRS):
        off.append(statistics.median(block(metric, False)))
        on.append(statistics.median(block(metric, True)))
        ratios.append(on[-1] / off[-1])
    layers = list(guard.layers)
    guard.contained = True
    ratio = statistics.median(ratios)
    print(f"layers: {', '.join(layers) if layers else '(none)'}")
    print(f"trivial metric, {PAIRS} pairs of {CALLS} calls: without layers {statistics.median(off) * 1e3:.2f} ms   "
          f"with layers {statistics.median(on) * 1e3:.2f} ms   ratio = {ratio:.2f} (target <= {TARGET:.1f})"
          + ("" if ratio <= TARGET else "  BELOW TARGET"))


if __name__ == "__main__":
    main()
