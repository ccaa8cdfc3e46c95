"""What each progress callback costs a Gurobi solve of the market-split
instance, the whole cost the user gets.

The other side is the same solve with no callback (the baseline): a user who
needs no progress picture and no log passes none. Beside it run an empty
Python callback (the floor of any callback: Gurobi then calls into Python at
each of its callback points, about 86,000 in this solve, which the baseline
never does), AnalyzerCallback with finish, and LiveCallback writing its files
into a temporary folder. LiveCallback's cost includes its once-a-second
picture: each save draws a matplotlib figure and writes it as SVG with the
pickled status, work the user gets as much as the sampling.

Every run must do the same work (node count and objective); the bench exits
non-zero only when they differ. The solve runs on one thread, and so does
every callback: the process's CPU time is the work done, while its wall time
on a shared machine also holds the time it waited for a core, so the runs
are timed with time.process_time. One solve's CPU time still swings by
several per cent with what the other cores do to the shared caches and
memory, more than the callbacks' own costs, and a solve with the picture
drawn twice instead of three times (it is drawn by the wall clock) is as much
cheaper: the least of a few rounds moved the live line between 1.05 and 1.16
from run to run. So the sides take rounds in turns (one solve each, after
one warm-up round) through timing.times_in_turns, each compared pair side
by side in every round (the floor and the analyzer with the baseline on
short solves, the baseline and the live callback on long ones; every other
round in reverse order), and a ratio is the median over
the rounds of the ratio of the pair's two solves in that round: both ran
back to back on the same machine in the same state. Every solve starts from
a collected heap (timing.after_collection): a full collection walks every
object of the process, Gurobi's and matplotlib's included, and fell due in
whichever solve ran when LiveCallback's figures had filled the heap enough,
often the next side's. The times shown are the medians of each side's
rounds.

Targets: LiveCallback, pictures included, at most 1.10 of the baseline
(measured 1.087 and 1.099 at load 22-25 when it was set; then 1.101, 1.107
and 1.097 in three runs alone on one core at load 15-20, with 2.9-3.1 saves
a solve of 48-49 ms each, its verdict flipping on the target); AnalyzerCallback
at most 1.05 of the floor (set at 1.031, measured 1.021 and 1.031; then
1.029, 1.034 and 1.031 in the same three runs, rounds 0.86-1.25), its ratio
to the baseline shown too (the floor measured 1.02-1.04 against the
baseline). Since then a save draws its tick labels once (sized by the axes'
tick_params instead of pyplot's xticks and yticks, which made and formatted
them a second time; the picture is the same to the byte), 39-44 ms a save,
and the callbacks read the names and numbers of their hot path made once.
With the collected heap, live and analyzer: 1.068 and 1.002, 1.021 and
1.029 in two runs of 15 rounds; 1.073 and 1.028, 1.064 and 1.049, 1.122
and 1.023 in three runs of 25 rounds, alone on one core at load 15-20. The
live line still missed now and then: most of a callback's own cost was the
binding's dispatch of each call (about 1,300 instructions a call against an
empty Python callable, 86,000 calls a solve), then the saves (2.4-2.8 a
solve). Since then the callbacks' __call__ is called through vectorcall,
without pybind11's dispatcher (a short solve: 3,400 instructions a callback
call in gurobipy's stub and below, against 2,600 with the empty callable and
4,000 before, the body's own 360 included). Three runs of 25 rounds alone on
one core: live 1.075, 1.070 and 1.073 (rounds 0.93-1.19, 2.1-2.4 saves a
solve of 37-39 ms each), the analyzer 1.004, 1.015 and 1.014 (rounds
0.85-1.11); a fourth run 1.071 and 1.007; the floor 1.035-1.049 against
the baseline. What is left of the live line beyond the floor is mostly its
saves. Three make bench runs at once on two cores each (the machine's other
two running the test suite): live 1.095, 1.077 and 1.102, a miss (rounds
0.83-1.44), the analyzer 1.009, 1.013 and 1.015: on a shared machine the
live line still flipped. Since then a save draws on a figure kept from an
earlier save, of any callback, instead of a new one whose axes and ticks it
made anew (the picture is the same to the byte): 24 ms a save instead of
37-39, 2.0-2.1 saves a solve. Alone on one core, the test suite running on
six others for part of it: live 1.061 (rounds 1.005-1.139), the analyzer
1.020, the floor 1.041 against the baseline. Three make bench runs one after
another on two cores: live 1.066, 1.065 and 1.113, a miss in a run where
the machine ran slower (the plain solve 3.25 s against 2.9-3.0, 2.9 saves a
solve of 30.5 ms against 2.0 of 23) and the live solve's rounds spread from
1.000 to 1.316. In place of a solve, an empty callback object costs more
than an empty function (its __call__ is looked up on its class), and the
callbacks' __call__ cost a method object and two calls more still: the
callback with its saves left out 1.049 of the baseline against the floor's
1.035. Since then the callbacks' __call__ is a method descriptor called
through vectorcall with the instance in front: 1.042 against the floor's
1.035. Alone on two cores: live 1.062 (rounds 1.035-1.114), the analyzer
1.010, the floor 1.033.

On a slower machine (2.0 GHz cores in a nested virtual machine, the plain
solve 8-9.5 s) a save took 60-100 ms, 9-10 of them a solve: live 1.157 and
1.146, a miss, the analyzer 1.045 and 0.996 (rounds 0.74-1.35). Since then
an axis of a kept figure writes again the SVG text it wrote last when its
limits and its place in the picture are those of the save before (the same
bytes, ids included): a save 10 ms when the best value stayed, 31-34 ms
over a solve's saves. And the analyzer is timed apart, on solves of 5,000
nodes in 60 rounds with the baseline and the floor, where 25 rounds of the
long solve left its median 2-3 per cent from where it flipped: its cost
is per callback call, which a short solve shows as well, and more pairs,
each closer in time, narrow the median. The live line keeps the long solve
and its 25 rounds, beside the baseline alone. On that machine, alone on one
core while three builds ran on six others: live 1.057 and 1.066 (rounds
0.880-1.514, 0.896-1.244), the analyzer against the floor 1.052 in the
last 25 rounds of the long solves, then 1.000 (rounds 0.683-1.181) in the
60 short ones, the floor 1.074 of the baseline there. Later, from a fresh
clone on a quieter machine whose plain solve had slowed to 9.1-9.3 s: live
1.207 in a make bench run on two cores (rounds 0.669-1.512) and 1.191 alone
on one core (rounds 0.853-1.860), with 10.1-10.4 saves a solve of 38.9 ms,
about 0.4 s of the 2.2-2.4 s between the medians; the analyzer against the
floor 1.023 and 1.030, the floor 1.030 and 1.069 of the baseline on the
short solves. What the live solve pays beyond its saves there is not
found yet. Since then each axis is keyed on its own limits, so that a new
best value, which moves the y limits, draws the y axis alone (a save with
new y limits 40-43 ms instead of 77-92), and the style is compared by
rcParams' stored entries (a save that draws nothing new 8 ms instead of
11). In a solve here the first save draws both axes (the first sample's
time sets the x limits), 110-190 ms, each of the two later best values
about 65 ms, every other save about 10: 9.1-9.2 saves a solve of 28.9-31.5
ms. From a fresh clone on two cores: live 1.133 in a make bench run
(rounds 0.845-1.386), its one miss, and 1.123 alone (rounds 0.888-1.285);
the analyzer against the floor 1.039 and 1.000, the floor 1.025 and 1.021
of the baseline. So here an empty callback costs 2-7 per cent of the solve
(2-7 us for each of the 89,000 calls Gurobi makes into Python), the saves
about 3, the callbacks' own work under 1 (0.6 us a call at a MIP point),
and the live median lies 2-3 per cent above what these add up to in every
run from a fresh clone: still not found."""

import pathlib
import statistics
import sys
import tempfile
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "examples"))

from market_split import gurobi_model, instance  # noqa: E402
from tovarin.optimization import GurobiHooks  # noqa: E402

from timing import after_collection, median_ratio, round_ratios, times_in_turns, timed  # noqa: E402

# The live line: solves long enough for several saves each.
ROUNDS = 25
NODE_LIMIT = 30000  # about 2-4 s for the plain solve with one thread
# The analyzer line: its cost is per callback call, which a shorter solve
# shows as well, and shorter solves give more pairs, each closer in time.
SHORT_ROUNDS = 60
SHORT_NODE_LIMIT = 5000
WARM_UPS = 1
TARGETS = {"analyzer": 1.05, "live": 1.10}
AGAINST = {"analyzer": "floor"}  # the run a target compares with, else the baseline


class CountingSave:
    """Counts LiveCallback's saves and the CPU time they take, for the
    information line; the time stays inside the solve's."""

    def __init__(self, cb, saves):
        self.cb, self.saves = cb, saves

    def __call__(self):
        seconds, _ = timed(lambda: type(self.cb).save(self.cb), clock=time.process_time)
        self.saves.append(seconds)


def report(times, names):
    for name in names:
        line = f"{name}: {statistics.median(times[name]):.3f} s, ratio = {median_ratio(times, name, 'baseline'):.3f}"
        target = TARGETS.get(name)
        if target:
            against = AGAINST.get(name, "baseline")
            ratios = round_ratios(times, name, against)
            ratio = statistics.median(ratios)
            line += (f" (against the {against}: {ratio:.3f}, rounds {min(ratios):.3f}-{max(ratios):.3f}, "
                     f"target <= {target:.2f})")
            line += "  BELOW TARGET" if ratio > target else ""
        print(line)


def main():
    m = gurobi_model(instance(0))
    m.Params.Seed = 0
    m.Params.TimeLimit = 60
    folder = tempfile.mkdtemp(prefix="bench-progress-")
    GurobiHooks.__file__ = str(pathlib.Path(folder) / "GurobiHooks.so")

    work = {}
    saves_of_runs = []

    def solved(callback=None, after=None):
        def run():
            m.reset()
            if callback is None:
                m.optimize()
            else:
                cb = callback()
                m.optimize(cb)
            if after:
                after(cb)
            work.setdefault(m.Params.NodeLimit, set()).add((m.NodeCount, m.ObjVal))
        return run

    def live():
        cb = GurobiHooks.LiveCallback(60, False)
        saves_of_runs.append([])
        cb.save = CountingSave(cb, saves_of_runs[-1])
        return cb

    def in_turns(node_limit, sides, rounds):
        m.Params.NodeLimit = node_limit
        return times_in_turns(sides, rounds, before=after_collection(), clock=time.process_time, warm_ups=WARM_UPS)

    # Each compared pair side by side in every round, in either order.
    short = in_turns(SHORT_NODE_LIMIT, {"floor": solved(lambda: (lambda model, where: None)),
                                        "analyzer": solved(GurobiHooks.AnalyzerCallback, lambda cb: cb.finish(m)),
                                        "baseline": solved()}, SHORT_ROUNDS)
    long = in_turns(NODE_LIMIT, {"baseline": solved(), "live": solved(live)}, ROUNDS)

    unequal = {limit: sorted(seen) for limit, seen in work.items() if len(seen) != 1}
    if unequal:
        print(f"unequal work across runs (node limit: node counts, objectives): {unequal}")
        sys.exit(1)
    print(f"{SHORT_NODE_LIMIT} nodes, {SHORT_ROUNDS} rounds:")
    report(short, ("baseline", "floor", "analyzer"))
    print(f"{NODE_LIMIT} nodes, {ROUNDS} rounds:")
    report(long, ("baseline", "live"))
    saves = [t for run in saves_of_runs[WARM_UPS:] for t in run]
    mean = sum(saves) / len(saves) if saves else float("nan")
    print(f"live saves: {len(saves) / ROUNDS:.1f} a solve, mean save() {mean * 1000:.1f} ms "
          f"(included in the live line)")


if __name__ == "__main__":
    main()
