"""What the metric process's operating-system layers add to one run.

Workload: a trivial metric (the number of entries of x), one evaluate per
call, so that the fixed cost of a run (fork, containment, result) is all
there is. Baseline: the same host with the layers switched off through the
metric guard's internal switch (the host restarts with each switch): what a
user gets who runs metric code in a child process without confining it, the
cheapest safe-from-crashes way. The modes take turns through
timing.times_in_turns in pairs of blocks of 100 calls, every other pair the
layers first, each block after a warm-up of five calls, so that a change in
the machine's load falls on both.

Cost of a call: the processor time it takes, in this process, the host and
the children the host reaped (from /proc), since on a busy machine the wall
clock mostly measures the wait for a processor. The ratio is the median over
the pairs of the ratio of their blocks' cost. The median wall-clock time per
call of each mode is reported too, with the layers the host reported. Exits
non-zero when a result differs.

Target: the layers add at most 20 % (ratio <= 1.2; 1.03 when this header was
written, under a machine load of about 20 on 8 cores).
"""

import glob
import os
import resource
import statistics
import sys

import tovarin.optimization.User._metric_guard as guard
from tovarin.optimization.User.ScoreFunction import ScoreFunction

from timing import timed, times_in_turns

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


def processor_seconds():
    return host_seconds() + own_seconds()


def main():
    metric = ScoreFunction(TRIVIAL)
    walls = {False: [], True: []}  # each block's wall seconds per call
    reported = {}  # the layers the host of each mode reported

    def start_block(contained):
        def start():
            guard.use_layers = contained
            for _ in range(5):  # starts the host in this mode and warms it
                metric.evaluate({}, {}, {"a": 1})
            reported[contained] = list(guard.layers)
            walls[contained].append([])

        return start

    def call(contained):
        def evaluate():
            seconds, got = timed(lambda: metric.evaluate({}, {}, {"a": 1}))
            walls[contained][-1].append(seconds)
            if got != (["n"], [1]):
                print("result differs:", got)
                sys.exit(1)

        return evaluate

    modes = (False, True)
    cpu = times_in_turns({contained: call(contained) for contained in modes}, PAIRS,
                         before={contained: start_block(contained) for contained in modes}, number=CALLS,
                         clock=processor_seconds)
    ratio = statistics.median(with_layers / without for without, with_layers in zip(cpu[False], cpu[True]))
    layers = reported[True]
    guard.use_layers = True
    wall = {contained: statistics.median(statistics.median(block) for block in walls[contained]) * 1e3
            for contained in modes}
    processor = {contained: statistics.median(cpu[contained]) * 1e3 for contained in modes}

    print(f"layers: {', '.join(layers) if layers else '(none)'}")
    print(f"trivial metric, {PAIRS} pairs of {CALLS} calls, wall clock (reported only): without layers "
          f"{wall[False]:.2f} ms   with layers {wall[True]:.2f} ms   ratio = {wall[True] / wall[False]:.2f}")
    print(f"processor time per call: without layers {processor[False]:.2f} ms   with layers "
          f"{processor[True]:.2f} ms   ratio = {ratio:.2f} (target <= {TARGET:.1f})"
          + ("" if ratio <= TARGET else "  BELOW TARGET"))


if __name__ == "__main__":
    main()
