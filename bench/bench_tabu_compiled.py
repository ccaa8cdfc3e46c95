"""The compiled tabu search (TabuSearch.search) on a clique problem of 10, 40,
100 and 1,000 nodes, against what a user would write instead:

- a hand-written numba tabu loop: the same objective under njit, every
  non-tabu node flipped in the search's scan orders (100 random orders of the
  nodes, drawn as the search draws its own from numba's generator, which
  both sides seed alike in each round, so that they are the very orders the
  search visits; one order an iteration, in turn), the best flip taken, with
  the tenure the compiled search chooses, and the search's restart: new
  random values after 1,000 iterations without a new best since the last
  restart (without it, the loop settles into a short cycle whose branches
  the processor learns, which the search never does). A user at home in
  numba writes this in a few lines and gets compiled speed without the
  package. Target: the compiled search makes at least 0.8 of its moves per
  second at every size.
- at 40 nodes, search_fallback, the package's own search without generated
  code (what runs when an objective cannot be compiled), and a plain Python
  tabu loop, what a user without numba writes. Targets: the compiled search at
  least 50 times the moves per second of either.

A move is one objective evaluation: the objective counts its calls in
p["calls"] on every side. Rates are per second of the process's CPU time
(every side runs on one thread; on a shared machine its wall time also holds
the time it waited for a core). Every side has one untimed warm-up run and
then ROUNDS timed rounds of SECONDS each, the sides taken in turns, every
other round in reverse order; the best round of each counts. Also the
kernel's cold compile and warm load times, in child interpreters.

Figures when the targets were set, runs of this file alone on one pinned
core (load average 3 to 8): compiled / numba loop 1.12 to 1.42 at 10 nodes,
1.10 to 1.12 at 40, 1.14 to 1.15 at 100, 1.00 to 1.06 at 1,000;
ratio_fallback 63 to 64, ratio_python 589 to 631."""

import os
import pathlib
import subprocess
import sys
import tempfile
import textwrap
import time

import numpy as np
from numba import njit

from tovarin.optimization.Functions import Python_Objective_Function
from tovarin.optimization.Solver.TabuSearch import TabuSearch

from timing import times_in_turns

SIZES = (10, 40, 100, 1000)
# The compiled search's default: a restart from random values after this many
# iterations without a new best since the last one.
RESET_AFTER = 1000
SECONDS = 2.0
ROUNDS = 3
FALLBACK_SIZE = 40
# Round r of either side seeds numba's generator with SEEDS[r] (the warm-up
# with WARM_UP_SEED): the compiled search draws its 100 scan orders from it
# first thing, and the numba loop draws its own the same way, so that in
# each round both sides visit the nodes in the same orders.
SEEDS = tuple(range(ROUNDS))
WARM_UP_SEED = 1000

OBJECTIVE = '''
def clique(p, c, x):
    sel = x["sel"]
    graph = p["graph"]
    p["calls"][0] += 1.0
    value = 0.0
    n = sel.shape[0]
    for i in range(n):
        if sel[i] > 0.5:
            value += 1.0
            for j in range(i + 1, n):
                if sel[j] > 0.5 and graph[i, j] < 0.5:
                    value -= 2.0
    return value
'''
SELECTION = '''
from tovarin.optimization.Bounds import DecisionVars
def selection(p, c):
    d = DecisionVars()
    d.add_binary_vars("sel", {n})
    return d
'''


def graph(n):
    rng = np.random.default_rng(0)
    upper = np.triu(rng.random((n, n)) < 0.5, 1)
    return (upper | upper.T).astype(np.float64)


def problem(n):
    return {"graph": graph(n), "calls": np.zeros(1)}


def model(name, n):
    return TabuSearch("bench", name, Python_Objective_Function(OBJECTIVE, SELECTION.format(n=n), True), True)


def start(n):
    x = {"sel": np.zeros(n)}
    return [(x, x, 0.0)]


def tenure(n):
    """The tenure the compiled search chooses for n nodes."""
    ts = model("bench_clique", n)
    return ts._get_tabu_size(ts.python_objective_function.get_decision_vars({}, {}))


@njit
def seed_numba(seed):
    np.random.seed(seed)


@njit
def scan_orders(n):
    """100 random orders of the n nodes, drawn as the compiled search draws
    its own."""
    orders = np.empty((100, n), dtype=np.int64)
    for row in range(100):
        orders[row] = np.random.permutation(n)
    return orders


class Seeded:
    """A side whose runs seed numba's generator, run r with SEEDS[r]."""

    def __init__(self):
        self.runs = 0

    def next_seed(self):
        seed = SEEDS[self.runs % len(SEEDS)]
        self.runs += 1
        return seed


class CompiledSearch(Seeded):
    def __init__(self, n):
        super().__init__()
        self.n, self.ts, self.p = n, model("bench_clique", n), problem(n)

    def warm_up(self):
        seed_numba(WARM_UP_SEED)
        self.ts.search(self.p, {}, 0.05, model_solutions=start(self.n))

    def run(self):
        self.p["calls"][0] = 0.0
        seed_numba(self.next_seed())
        best = self.ts.search(self.p, {}, SECONDS, model_solutions=start(self.n))[0][2]
        return self.p["calls"][0], best


class FallbackSearch(CompiledSearch):
    def warm_up(self):
        self.ts.search_fallback(self.p, {}, 0.05, model_solutions=start(self.n))

    def run(self):
        self.p["calls"][0] = 0.0
        best = self.ts.search_fallback(self.p, {}, SECONDS, model_solutions=start(self.n))[0][3]
        return self.p["calls"][0], best


class PythonLoop:
    def __init__(self, n):
        self.n, self.tenure, self.p = n, tenure(n), problem(n)
        self.objective = Python_Objective_Function(OBJECTIVE, SELECTION.format(n=n), True)

    def warm_up(self):
        self.loop(0.05)

    def run(self):
        return self.loop(SECONDS)

    def loop(self, seconds):
        n, evaluate = self.n, self.objective.evaluate
        self.p["calls"][0] = 0.0
        sel = np.zeros(n, dtype=np.int64)
        tabu = np.zeros(n, dtype=np.int64)
        best = evaluate(self.p, {}, {"sel": sel})
        t0 = time.perf_counter()
        while time.perf_counter() - t0 < seconds:
            move, move_value = -1, -np.inf
            for i in range(n):
                if tabu[i] > 0:
                    continue
                trial = sel.copy()
                trial[i] = 1 - trial[i]
                value = evaluate(self.p, {}, {"sel": trial})
                if value > move_value:
                    move, move_value = i, value
            tabu = np.maximum(tabu - 1, 0)
            sel[move] = 1 - sel[move]
            tabu[move] = self.tenure
            best = max(best, move_value)
        return self.p["calls"][0], best


@njit
def clique_value(sel, adjacency, calls):
    calls[0] += 1.0
    value = 0.0
    n = sel.shape[0]
    for i in range(n):
        if sel[i] > 0.5:
            value += 1.0
            for j in range(i + 1, n):
                if sel[j] > 0.5 and adjacency[i, j] < 0.5:
                    value -= 2.0
    return value


@njit
def numba_tabu(sel, tabu, adjacency, calls, iterations, best, tenure, orders, counter, restart):
    """`iterations` iterations from iteration `counter` on, each visiting the
    nodes in order counter % 100, restarting from random values after
    RESET_AFTER iterations without a new best since the last restart;
    `restart` holds (best since the restart, iterations since it):
    (best, counter)."""
    n = sel.shape[0]
    for _ in range(iterations):
        move, move_value = -1, -np.inf
        order = orders[counter % 100]
        counter += 1
        for k in range(n):
            i = order[k]
            if tabu[i] > 0:
                continue
            sel[i] = 1.0 - sel[i]
            value = clique_value(sel, adjacency, calls)
            sel[i] = 1.0 - sel[i]
            if value > move_value:
                move, move_value = i, value
        for i in range(n):
            if tabu[i] > 0:
                tabu[i] -= 1
        sel[move] = 1.0 - sel[move]
        tabu[move] = tenure
        current = move_value
        if current > restart[0]:
            restart[0], restart[1] = current, 0.0
        else:
            restart[1] += 1.0
        if restart[1] >= RESET_AFTER:
            for i in range(n):
                sel[i] = np.random.randint(0, 2)
                tabu[i] = 0
            current = clique_value(sel, adjacency, calls)
            restart[0], restart[1] = current, 0.0
        if current > best:
            best = current
    return best, counter


class NumbaLoop(Seeded):
    def __init__(self, n):
        super().__init__()
        self.n, self.tenure, self.adjacency = n, tenure(n), graph(n)

    def warm_up(self):
        self.loop(0.05, WARM_UP_SEED)

    def run(self):
        return self.loop(SECONDS, self.next_seed())

    def loop(self, seconds, seed):
        seed_numba(seed)
        orders = scan_orders(self.n)
        sel, tabu, calls = np.zeros(self.n), np.zeros(self.n, dtype=np.int64), np.zeros(1)
        best, counter = clique_value(sel, self.adjacency, calls), 0
        restart = np.array([best, 0.0])
        t0 = time.perf_counter()
        while time.perf_counter() - t0 < seconds:
            best, counter = numba_tabu(sel, tabu, self.adjacency, calls, 200, best, self.tenure, orders, counter,
                                       restart)
        return calls[0], best


def fastest(sides):
    """The best (rate, best value) of each side over ROUNDS rounds in turns,
    after one warm-up run each; a rate is moves per CPU second."""
    for side in sides.values():
        side.warm_up()
    runs = {name: [] for name in sides}

    def run(name):
        return lambda: runs[name].append(sides[name].run())

    seconds = times_in_turns({name: run(name) for name in sides}, ROUNDS, clock=time.process_time)
    return {name: max(((moves / cpu, best) for cpu, (moves, best) in zip(seconds[name], runs[name])),
                      key=lambda rate_best: rate_best[0])
            for name in sides}


CHILD = textwrap.dedent("""
    import sys
    sys.path.insert(0, {bench!r})
    import bench_tabu_compiled as b
    from timing import timed
    seconds, _ = timed(lambda: b.model({name!r}, 40).search(b.problem(40), {{}}, 1e-9, model_solutions=b.start(40)))
    print(seconds)
""")


def compile_times():
    name = f"bench_cold_{os.getpid()}"
    times = []
    with tempfile.TemporaryDirectory() as cache:
        env = dict(os.environ, NUMBA_CACHE_DIR=cache)
        code = CHILD.format(bench=str(pathlib.Path(__file__).resolve().parent), name=name)
        for _ in range(2):
            done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=900)
            if done.returncode != 0:
                print(done.stderr)
                sys.exit(1)
            times.append(float(done.stdout))
    import tovarin.optimization.Solver.TabuSearch as T

    generated = pathlib.Path(T.__file__).parent / "MAC" / "scip" / "docs" / f"{name}.py"
    generated.unlink(missing_ok=True)
    return times


def mark(ratio, target):
    return f"(target >= {target:g})" + ("" if ratio >= target else "  BELOW TARGET")


def report(rates, lines):
    compiled = rates["compiled search"][0]
    for label, (rate, best) in rates.items():
        print(f"  {label}: {rate:,.0f} moves/s, best {best:g}")
    for label, other, target in lines:
        ratio = compiled / rates[other][0]
        print(f"  {label} = {ratio:.2f} {mark(ratio, target)}")


def main():
    print(f"load average before: {os.getloadavg()[0]:.1f}")
    for n in SIZES:
        print(f"{n} nodes:")
        sides = {"compiled search": CompiledSearch(n), "numba loop": NumbaLoop(n)}
        lines = [(f"ratio_numba[{n}]", "numba loop", 0.8)]
        if n == FALLBACK_SIZE:
            sides.update({"search_fallback": FallbackSearch(n), "pure-Python loop": PythonLoop(n)})
            lines += [("ratio_fallback", "search_fallback", 50), ("ratio_python", "pure-Python loop", 50)]
        report(fastest(sides), lines)
    cold, warm = compile_times()
    print(f"cold compile: {cold:.1f} s, warm load: {warm:.1f} s")
    print(f"load average after: {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
