"""The solver front against the same solves written by hand.

The other side is what a Pyomo user writes for each: SolverFactory with the
time limit and one solve, the model read back; for several distinct
solutions, the classic loop that adds a no-good cut after each solve. A
200-item knapsack, built afresh for every run outside the timing:
1. one HiGHS solve through solve_pyomo_model against SolverFactory("highs");
2. five distinct solutions through solve_pyomo_model against the hand loop;
3. one SCIP solve through solve_pyomo_model (no program, so the SCIP library
   in-process) against SolverFactory("scip_direct").
Both sides take turns round by round, every other round the hand side first,
each run from a collected heap after one warm-up round, wall time; a ratio is
the median over the rounds of the ratio of the two runs of a round (75 rounds
for a single solve, 25 for five solutions). A single SCIP solve takes about
9 ms, of which the machine's other work can add as much again. What the
front adds to a SCIP solve is mostly its search for a SCIP program (the
shipped folder, then the PATH) before it falls back to the library.

The front hands each solver's run to a thread of its own, where the main
thread's signal handlers cannot run inside it, and runs HiGHS on one thread;
the hand side runs both on the calling thread, HiGHS with its default
threads. SCIP allocates from the run thread's own memory arena (the C
library gives each thread one), which is slower for SCIP than the main
thread's: pyscipopt alone solves this knapsack in 2.4 ms on the main thread
and in 4.0 ms on any other.

Target: front / hand at most 1.10 for each, the front's checks and read-back
beside the solver's own work. When it was set, under a machine load of 20
to 25 on 8 cores, the lines swung from run to run: one HiGHS solve 0.71 and
1.40, five solutions 1.19 and 0.90, SCIP 1.02 and 1.03. With the runs on a
thread of their own: one HiGHS solve 0.96 to 0.99, five solutions 0.94 to
0.98, SCIP 1.08 to 1.16. Prints one line each, with "BELOW TARGET" beside a
miss."""

import statistics

import numpy as np
import pyomo.environ as pyo
from pyomo.opt import SolverFactory

from tovarin.optimization.Solver.solver import solve_pyomo_model

from timing import after_collection, round_ratios, times_in_turns

RUNS = 75  # a single solve: about 25 ms a round, both sides and the build
RUNS_OF_FIVE = 25  # five solutions: about 0.7 s a round
TARGET = 1.10
ITEMS = range(200)

rng = np.random.default_rng(0)
VALUES = rng.integers(10, 101, size=200).tolist()
WEIGHTS = rng.integers(10, 101, size=200).tolist()
CAPACITY = sum(WEIGHTS) // 2


def knapsack():
    m = pyo.ConcreteModel()
    m.x = pyo.Var(ITEMS, domain=pyo.Binary)
    m.capacity = pyo.Constraint(expr=sum(WEIGHTS[i] * m.x[i] for i in ITEMS) <= CAPACITY)
    m.value = pyo.Objective(expr=sum(VALUES[i] * m.x[i] for i in ITEMS), sense=pyo.maximize)
    return m


def get_x(p, c, m):
    return {"x": tuple(round(pyo.value(m.x[i])) for i in ITEMS)}, None


def front(name, pool=1):
    def run(m):
        params = {"time_limit": 60}
        if pool > 1:
            params["PoolSolutions"] = pool
        _optimal, solutions, _seconds = solve_pyomo_model({}, {}, m, name, get_x, params)
        return [(s[0]["x"], s[2]) for s in solutions]

    return run


def direct(factory_name, option):
    def run(m):
        opt = SolverFactory(factory_name)
        opt.options[option] = 60
        opt.solve(m, tee=False)
        x, _ = get_x({}, {}, m)
        return [(x["x"], round(pyo.value(m.value)))]

    return run


def hand_loop(m, count=5):
    opt = SolverFactory("highs")
    opt.options["time_limit"] = 60
    found = []
    for k in range(count):
        opt.solve(m, tee=False)
        x, _ = get_x({}, {}, m)
        found.append((x["x"], round(pyo.value(m.value))))
        cut = pyo.ConstraintList()
        m.add_component(f"cut_{k}", cut)
        cut.add(sum(m.x[i] if x["x"][i] == 0 else 1 - m.x[i] for i in ITEMS) >= 1)
    return found


def compare(label, ours, theirs, distinct=1, runs=RUNS):
    """`runs` runs each in turns, every other round the hand side first, each
    on a knapsack built afresh before it, untimed."""
    model, found = [], {"front": [], "hand": []}

    def build():
        model[:] = [knapsack()]

    def side(name, run):
        return lambda: found[name].append(run(model[0]))

    times = times_in_turns({"front": side("front", ours), "hand": side("hand", theirs)}, runs,
                           before=after_collection(build), warm_ups=1)
    for found_ours, found_theirs in zip(found["front"], found["hand"]):
        assert [v for _, v in found_ours] == [v for _, v in found_theirs], (found_ours, found_theirs)
        assert len({x for x, _ in found_ours}) == len({x for x, _ in found_theirs}) == distinct
    ratios = round_ratios(times, "front", "hand")
    ratio = statistics.median(ratios)
    miss = "" if ratio <= TARGET else "  BELOW TARGET"
    print(f"{label:<28} front {statistics.median(times['front']) * 1e3:8.1f} ms   "
          f"hand {statistics.median(times['hand']) * 1e3:8.1f} ms   ratio {ratio:.2f} "
          f"(rounds {min(ratios):.2f}-{max(ratios):.2f}, target <= {TARGET:.2f}){miss}")


def main():
    compare("highs, one solve", front("highs"), direct("highs", "time_limit"))
    compare("highs, 5 distinct solutions", front("highs", 5), hand_loop, distinct=5, runs=RUNS_OF_FIVE)
    compare("scip in-process, one solve", front("scip"), direct("scip_direct", "limits/time"))


if __name__ == "__main__":
    main()
