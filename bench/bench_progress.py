"""What LiveCallback's saves cost against those of the callback a user would
write for the same files, what it costs a Gurobi solve of the market-split
instance beside that callback, and what AnalyzerCallback costs against an
empty callback.

LiveCallback samples the best objective every 0.3 s and, once a second of
wall clock, on the solving thread, publishes the picture progress.svg and
the status progress.pkl, each written to a temporary and moved into place.
The user's side is PlainProgress below, what a competent user writes with
pyplot for the same files: the same samples on the same schedule, and at
each save a new figure saved as SVG to a temporary, the status pickled to
another, both moved into place, the figure closed. Its files are
LiveCallback's to the byte (checked before the rounds).

Target: LiveCallback's mean save at most 0.5 of the plain callback's, both
timed by CPU inside the solves of the same run. The two spend the same on
sampling, and the saves, the only work where they differ, are 3-4 per cent
of the solve here, less than one solve's swing from round to round: in five
runs alone the whole solve read 0.978-1.005 of the plain callback while a
save took 19.3 ms against 45.3 (0.43); 17.9 against 47.2 (0.38) in a make
bench run, the whole solve 0.987 (rounds 0.947-1.018). When the target was
set, two runs alone: 18.3 and 18.0 ms against 48.1 and 48.3 (0.38 and 0.37,
rounds 0.34-0.40), the whole solve 0.988 and 0.989 (rounds 0.967-1.012).
The whole-solve ratios to the plain callback, to the solve without a
callback (the baseline) and to an empty Python callback (the floor) are
shown without a target, with their rounds.

AnalyzerCallback with finish: at most 1.05 of the floor, on solves of 5,000
nodes in 60 rounds (its cost is per callback call, which a short solve shows
as well, and more pairs, each closer in time, narrow the median); set at
1.031, 1.004-1.022 in the five runs above.

Every run must do the same work (node count and objective); the bench exits
non-zero otherwise. The solve and every callback run on one thread and are
timed by time.process_time: on a shared machine wall time also holds the
waits for a core. One solve's CPU time still swings by several per cent with
what the other cores do to the shared caches, more than a callback's own
cost, so the sides take rounds in turns after a warm-up round
(timing.times_in_turns, every other round in reverse order), each solve from
a collected heap (timing.after_collection), and a ratio is the median over
the rounds of the ratio of two sides' solves in the same round."""

import os
import pathlib
import pickle
import statistics
import sys
import tempfile
import time
import traceback

import matplotlib

matplotlib.use("Agg")

import gurobipy as gp  # noqa: E402
import matplotlib.pyplot as plt  # noqa: E402
from gurobipy import GRB  # noqa: E402

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "examples"))

from market_split import gurobi_model, instance  # noqa: E402
from tovarin.optimization import GurobiHooks  # noqa: E402

from timing import after_collection, round_ratios, times_in_turns, timed  # noqa: E402

# The live line: solves long enough for a few saves each.
ROUNDS = 25
NODE_LIMIT = 30000  # about 3 s for the solve without a callback, on one thread
# The analyzer line: its cost is per callback call, which a shorter solve
# shows as well, and shorter solves give more pairs, each closer in time.
SHORT_ROUNDS = 60
SHORT_NODE_LIMIT = 5000
WARM_UPS = 1
# name: [(a side it is compared with, the target, or None for a ratio shown only)]
COMPARED = {
    "floor": [("baseline", None)],
    "analyzer": [("floor", 1.05), ("baseline", None)],
    "plain": [("baseline", None), ("floor", None)],
    "live": [("plain", None), ("baseline", None), ("floor", None)],
}
# LiveCallback's mean save against the plain callback's, in the same run.
SAVE_TARGET = 0.5


class PlainProgress:
    """The progress files as a user writes them with pyplot: LiveCallback's
    samples and saves on its schedule, a new figure for each picture."""

    def __init__(self, time_limit, maximize, folder):
        self.time_limit, self.maximize = int(time_limit), maximize
        self.best, self.feasible, self.times, self.values = None, False, [], []
        self.interrupted = False
        self.info = {"current_time": "0", "feasible_found": "False", "best_obj": "None"}
        # The clocks start as LiveCallback's do, 0.4 s ahead, so that both
        # save at the same moments of a solve.
        self.start = self.last_sample = self.last_save = time.perf_counter() + 0.4
        self.stop_file = os.path.join(folder, "interrupt.txt")
        self.svg, self.pkl = os.path.join(folder, "progress.svg"), os.path.join(folder, "progress.pkl")

    def sample(self, model, now):
        value = model.cbGet(GRB.Callback.MIP_OBJBST)
        if os.path.exists(self.stop_file):
            self.interrupted = True
            model.terminate()
        if -GRB.INFINITY < value < GRB.INFINITY:
            if self.best is None or (value > self.best if self.maximize else value < self.best):
                self.best = value
            self.feasible = True
        elapsed = now - self.start
        if self.feasible:
            self.times.append(max(min(elapsed, self.time_limit), 0))
            self.values.append(self.best)
        self.info = {"current_time": int(elapsed), "feasible_found": str(self.feasible), "best_obj": str(self.best)}

    def save(self):
        try:
            fig, ax = plt.subplots(figsize=(10, 6))
            ax.set_xlabel("Time (s)", fontsize=13, labelpad=10)
            ax.set_ylabel("Objective Value", fontsize=13, labelpad=25)
            ax.yaxis.set_label_position("left")
            ax.yaxis.tick_right()
            ax.grid(True, linestyle="--", alpha=0.7, linewidth=1)
            ax.tick_params(labelsize=13)
            # Invisible: stretches the axes over the whole time limit.
            level = self.values[0] if self.feasible else 0
            ax.plot(range(1, self.time_limit + 2), [level] * (self.time_limit + 1), color="white", alpha=0)
            if self.feasible:
                ax.plot(self.times, self.values, color="#DF6F65", linewidth=3)
            fig.savefig(self.svg + ".tmp", format="svg")
            plt.close(fig)
            with open(self.pkl + ".tmp", "wb") as file:
                pickle.dump(self.info, file)
            os.replace(self.svg + ".tmp", self.svg)
            os.replace(self.pkl + ".tmp", self.pkl)
        except Exception:
            traceback.print_exc()

    def callback(self):
        """The function handed to optimize: all but MIP points leave at once."""
        mip, clock = GRB.Callback.MIP, time.perf_counter

        def callback(model, where):
            if where != mip:
                return
            now = clock()
            if now - self.last_sample >= 0.3:
                try:
                    self.sample(model, now)
                except gp.GurobiError:
                    print("Error retrieving values during callback.")
                self.last_sample = now
            if now - self.last_save >= 1.0:
                self.save()
                self.last_save = now

        return callback


class CountingSave:
    """Counts a callback's saves and the CPU time they take, for the
    information line; the time stays inside the solve's."""

    def __init__(self, save, saves):
        self.save, self.saves = save, saves

    def __call__(self):
        seconds, _ = timed(self.save, clock=time.process_time)
        self.saves.append(seconds)


def same_files(folder):
    """Whether PlainProgress publishes what LiveCallback does, to the byte,
    from the same state with a curve."""
    published = {}
    date = os.environ.get("SOURCE_DATE_EPOCH")
    os.environ["SOURCE_DATE_EPOCH"] = "0"  # no date of the moment in the pictures
    try:
        with matplotlib.rc_context({"svg.hashsalt": "fixed"}):
            live, plain = GurobiHooks.LiveCallback(60, False), PlainProgress(60, False, folder)
            times, values = [0.7, 1.0, 1.3], [9.0, 8.0, 7.5]
            live.feasible_found, live.times, live.obj_values, live.best_obj = True, times, values, values[-1]
            plain.feasible, plain.times, plain.values, plain.best = True, times, values, values[-1]
            live.info_dict["best_obj"] = plain.info["best_obj"] = "7.5"
            for name, cb in (("live", live), ("plain", plain)):
                cb.save()
                published[name] = [pathlib.Path(folder, file).read_bytes() for file in ("progress.svg", "progress.pkl")]
    finally:
        if date is None:
            del os.environ["SOURCE_DATE_EPOCH"]
        else:
            os.environ["SOURCE_DATE_EPOCH"] = date
    return published["live"] == published["plain"]


def report(times, names):
    for name in names:
        line = f"{name}: {statistics.median(times[name]):.3f} s"
        misses = False
        for against, target in COMPARED.get(name, ()):
            if against not in times:
                continue
            ratios = round_ratios(times, name, against)
            ratio = statistics.median(ratios)
            line += f"; against the {against} {ratio:.3f} (rounds {min(ratios):.3f}-{max(ratios):.3f}"
            line += f", target <= {target:.2f})" if target is not None else ")"
            misses |= target is not None and ratio > target
        print(line + ("  BELOW TARGET" if misses else ""))


def mean(values):
    return sum(values) / len(values) if values else float("nan")


def report_saves(saves):
    """Each callback's saves a solve and their mean CPU time; LiveCallback's
    mean against the plain callback's, with the range of that ratio over the
    rounds where both saved."""
    timed = {name: runs[WARM_UPS:] for name, runs in saves.items()}
    means = {name: mean([seconds for run in runs for seconds in run]) for name, runs in timed.items()}
    for name in ("plain", "live"):
        count = sum(len(run) for run in timed[name]) / ROUNDS
        print(f"{name} saves: {count:.1f} a solve, {means[name] * 1000:.1f} ms each (inside its solve)")
    ratio = means["live"] / means["plain"]
    rounds = [mean(live) / mean(plain) for live, plain in zip(timed["live"], timed["plain"]) if live and plain]
    spread = f"rounds {min(rounds):.2f}-{max(rounds):.2f}, " if rounds else ""
    # No save on either side leaves the ratio unknown (nan): a miss as well.
    missed = not ratio <= SAVE_TARGET
    print(f"live save against the plain save: {ratio:.2f} ({spread}target <= {SAVE_TARGET:.2f})"
          + ("  BELOW TARGET" if missed else ""))


def main():
    m = gurobi_model(instance(0))
    m.Params.Seed = 0
    m.Params.TimeLimit = 60
    GurobiHooks.__file__ = str(pathlib.Path(tempfile.mkdtemp(prefix="bench-progress-")) / "GurobiHooks.so")
    folder = os.path.dirname(GurobiHooks.LiveCallback(60, False).svg_file_path)
    if not same_files(folder):
        print("the plain callback's files differ from LiveCallback's")
        sys.exit(1)

    work = {}
    saves = {"live": [], "plain": []}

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
        saves["live"].append([])
        cb.save = CountingSave(lambda: type(cb).save(cb), saves["live"][-1])
        return cb

    def plain():
        progress = PlainProgress(60, False, folder)
        saves["plain"].append([])
        progress.save = CountingSave(progress.save, saves["plain"][-1])
        return progress.callback()

    def in_turns(node_limit, sides, rounds):
        m.Params.NodeLimit = node_limit
        return times_in_turns(sides, rounds, before=after_collection(), clock=time.process_time, warm_ups=WARM_UPS)

    # The target pairs side by side in every round, in either order.
    short = in_turns(SHORT_NODE_LIMIT, {"baseline": solved(),
                                        "floor": solved(lambda: (lambda model, where: None)),
                                        "analyzer": solved(GurobiHooks.AnalyzerCallback, lambda cb: cb.finish(m))},
                     SHORT_ROUNDS)
    long = in_turns(NODE_LIMIT, {"baseline": solved(),
                                 "floor": solved(lambda: (lambda model, where: None)),
                                 "plain": solved(plain),
                                 "live": solved(live)}, ROUNDS)

    unequal = {limit: sorted(seen) for limit, seen in work.items() if len(seen) != 1}
    if unequal:
        print(f"unequal work across runs (node limit: node counts, objectives): {unequal}")
        sys.exit(1)
    print(f"{SHORT_NODE_LIMIT} nodes, {SHORT_ROUNDS} rounds:")
    report(short, ("baseline", "floor", "analyzer"))
    print(f"{NODE_LIMIT} nodes, {ROUNDS} rounds:")
    report(long, ("baseline", "floor", "plain", "live"))
    report_saves(saves)


if __name__ == "__main__":
    main()
