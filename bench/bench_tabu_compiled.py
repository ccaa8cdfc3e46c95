"""The compiled tabu search against the pure search, a pure-Python tabu loop and
a hand-written numba tabu loop, on a 40-node clique problem, 3 s each from the
all-zero selection. A move is one objective evaluation: the objective counts
its calls in p["calls"] on every route, per second of the process's CPU time
(each route runs on one thread; on a shared machine its wall time also holds
the time it waited for a core). The compiled search and search_fallback, whose
ratio sits nearest its target, take turns for three rounds and the best rate
of each counts. Also the kernel's cold compile and warm load times, in child
interpreters."""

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

SECONDS = 3.0
ROUNDS = 3
N = 40
TENURE = 7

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
SELECTION = f'''
from tovarin.optimization.Bounds import DecisionVars
def selection(p, c):
    d = DecisionVars()
    d.add_binary_vars("sel", {N})
    return d
'''


def graph():
    rng = np.random.default_rng(0)
    upper = np.triu(rng.random((N, N)) < 0.5, 1)
    return (upper | upper.T).astype(np.float64)


def problem():
    return {"graph": graph(), "calls": np.zeros(1)}


def model(name):
    return TabuSearch("bench", name, Python_Objective_Function(OBJECTIVE, SELECTION, True), True)


def start():
    x = {"sel": np.zeros(N)}
    return [(x, x, 0.0)]


def compiled_route():
    ts = model("bench_clique")
    p = problem()
    ts.search(p, {}, 0.05, model_solutions=start())
    p["calls"][0] = 0.0
    t0 = time.process_time()
    best = ts.search(p, {}, SECONDS, model_solutions=start())[0][2]
    return p["calls"][0] / (time.process_time() - t0), best


def fallback_route():
    ts = model("bench_clique")
    p = problem()
    t0 = time.process_time()
    best = ts.search_fallback(p, {}, SECONDS, model_solutions=start())[0][3]
    return p["calls"][0] / (time.process_time() - t0), best


def python_route():
    objective = Python_Objective_Function(OBJECTIVE, SELECTION, True)
    p = problem()
    sel = np.zeros(N, dtype=np.int64)
    tabu = np.zeros(N, dtype=np.int64)
    best = objective.evaluate(p, {}, {"sel": sel})
    t0, cpu0 = time.perf_counter(), time.process_time()
    while time.perf_counter() - t0 < SECONDS:
        move, move_value = -1, -np.inf
        for i in range(N):
            if tabu[i] > 0:
                continue
            trial = sel.copy()
            trial[i] = 1 - trial[i]
            value = objective.evaluate(p, {}, {"sel": trial})
            if value > move_value:
                move, move_value = i, value
        tabu = np.maximum(tabu - 1, 0)
        sel[move] = 1 - sel[move]
        tabu[move] = TENURE
        best = max(best, move_value)
    return p["calls"][0] / (time.process_time() - cpu0), best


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
def numba_tabu(sel, tabu, adjacency, calls, iterations, best):
    for _ in range(iterations):
        move, move_value = -1, -np.inf
        for i in range(sel.shape[0]):
            if tabu[i] > 0:
                continue
            sel[i] = 1.0 - sel[i]
            value = clique_value(sel, adjacency, calls)
            sel[i] = 1.0 - sel[i]
            if value > move_value:
                move, move_value = i, value
        for i in range(tabu.shape[0]):
            if tabu[i] > 0:
                tabu[i] -= 1
        sel[move] = 1.0 - sel[move]
        tabu[move] = TENURE
        if move_value > best:
            best = move_value
    return best


def numba_route():
    adjacency = graph()
    numba_tabu(np.zeros(N), np.zeros(N, dtype=np.int64), adjacency, np.zeros(1), 1, -np.inf)
    sel, tabu, calls = np.zeros(N), np.zeros(N, dtype=np.int64), np.zeros(1)
    best = clique_value(sel, adjacency, calls)
    t0, cpu0 = time.perf_counter(), time.process_time()
    while time.perf_counter() - t0 < SECONDS:
        best = numba_tabu(sel, tabu, adjacency, calls, 200, best)
    return calls[0] / (time.process_time() - cpu0), best


CHILD = textwrap.dedent("""
    import sys, time
    sys.path.insert(0, {bench!r})
    import bench_tabu_compiled as b
    t0 = time.perf_counter()
    b.model({name!r}).search(b.problem(), {{}}, 1e-9, model_solutions=b.start())
    print(time.perf_counter() - t0)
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


def fastest(*route_functions):
    """The best (rate, best value) of each route over ROUNDS rounds in turns."""
    results = [[] for _ in route_functions]
    for _ in range(ROUNDS):
        for runs, route in zip(results, route_functions):
            runs.append(route())
    return [max(runs) for runs in results]


def main():
    compiled, fallback = fastest(compiled_route, fallback_route)
    routes = {
        "compiled search": compiled,
        "search_fallback": fallback,
        "pure-Python loop": python_route(),
        "numba loop": numba_route(),
    }
    for label, (rate, best) in routes.items():
        print(f"{label}: {rate:,.0f} moves/s, best {best:g}")
    a = routes["compiled search"][0]
    for label, other, target in (("ratio_fallback", "search_fallback", 50), ("ratio_python", "pure-Python loop", 50),
                                 ("ratio_numba", "numba loop", 0.5)):
        ratio = a / routes[other][0]
        print(f"{label} = {ratio:.2f} {mark(ratio, target)}")
    cold, warm = compile_times()
    print(f"cold compile: {cold:.1f} s, warm load: {warm:.1f} s")


if __name__ == "__main__":
    main()
