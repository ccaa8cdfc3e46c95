"""What the metric process's operating-system layers add to one run.

Workload: a trivial metric (the number of entries of x), one evaluate per
call, so that the fixed cost of a run (fork, containment, result) is all
there is. Baseline: the same host with the layers switched off through the
metric guard's internal switch (the host restarts with each switch). The
modes alternate in pairs of blocks of 100 calls after a warm-up, so that a
change in the machine's load falls on both.

Cost of a call: the processor time it takes, in this process, the host and
the children the host reaped (from /proc), since on a busy machine the wall
clock mostly measures the wait for a processor. The ratio is the median over
the pairs of the ratio of their blocks' cost. Target: the layers add at most
20 % (ratio <= 1.2). The median wall-clock time per call of each mode is
reported too, with the layers the host reported. Exits non-zero when a
result differs."""

import glob
import os
import resource
import statistics
import sys
import time

import tovarin.optimization.User._metric_guard as guard
from tovarin.optimization.User.ScoreFunction import ScoreFunction

TARGET = 1.2
PAIRS = 10
CALLS = 100
TRIVIAL = "def metric(p, c, x):\n    return ['n'], [len(x)]"
TICK = os.sysconf("SC_CLK_TCK")


def host_seconds():
    """Processor seconds of the metric host and the children it reaped."""
    for path in glob.glob("/proc/[0-9]*/stat"):
        try:
            with open(path) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == os.getpid():
            return sum(int(value) for value in fields[11:15]) / TICK
    return 0.0


def own_seconds():
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def block(metric, contained):
    """(processor seconds per call, median wall seconds per call)."""
    guard.use_layers = contained
    for _ in range(5):  # starts the host in this mode and warms it
        metric.evaluate({}, {}, {"a": 1})
    walls = []
    cpu_before = host_seconds() + own_seconds()
    for _ in range(CALLS):
        start = time.perf_counter()
        got = metric.evaluate({}, {}, {"a": 1})
        walls.append(time.perf_counter() - start)
        if got != (["n"], [1]):
            print("result differs:", got)
            sys.exit(1)
    cpu = (host_seconds() + own_seconds() - cpu_before) / CALLS
    return cpu, statistics.median(walls)


def main():
    metric = ScoreFunction(TRIVIAL)
    results = {False: [], True: []}
    ratios = []
    for _ in range(PAIRS):
        for contained in (False, True):
            results[contained].append(block(metric, contained))
        ratios.append(results[True][-1][0] / results[False][-1][0])
    layers = list(guard.layers)
    guard.use_layers = True
    ratio = statistics.median(ratios)

    def median(contained, which):
        return statistics.median(result[which] for result in results[contained]) * 1e3

    print(f"layers: {', '.join(layers) if layers else '(none)'}")
    print(f"trivial metric, {PAIRS} pairs of {CALLS} calls, wall clock (reported only): without layers "
          f"{median(False, 1):.2f} ms   with layers {median(True, 1):.2f} ms   "
          f"ratio = {median(True, 1) / median(False, 1):.2f}")
    print(f"processor time per call: without layers {median(False, 0):.2f} ms   with layers "
          f"{median(True, 0):.2f} ms   ratio = {ratio:.2f} (target <= {TARGET:.1f})"
          + ("" if ratio <= TARGET else "  BELOW TARGET"))


if __name__ == "__main__":
    main()
