"""Solves started by several threads of one process at once: each ends, and
with the same results as the same calls made one after the other. Every
case runs in a fresh child interpreter with a time limit, since a hang is
what the threads would show; the child reports its results as JSON."""

import json
import pathlib
import textwrap

import pytest

from conftest import run_python

# Generous for a child that imports the solvers and makes some fifty solves
# of five binary variables; a hang ends the test here.
HANG_LIMIT = 120
THREADS = 8
SOLVES_PER_THREAD = 3
ROUNDS = 3

# The child's part: model(k) is a knapsack of five binaries whose values are
# powers of two, so that every choice has its own objective value and the
# best two are unique; each call asks for both.
CHILD = """
import json, sys, threading
sys.path.insert(0, {tests!r})
import pyomo.environ as pyo
from tovarin.optimization.Solver.solver import solve_pyomo_model

SOLVERS = {solvers!r}
THREADS, SOLVES = {threads}, {solves}
PARAMS = {{"highs": {{}}, "scip": {{}}, "gurobi": {{"PoolSearchMode": 2, "OutputFlag": 0}}}}


def model(k):
    m = pyo.ConcreteModel()
    m.x = pyo.Var(range(5), domain=pyo.Binary)
    weights = [(k + 2 * i) % 7 + 1 for i in range(5)]
    m.c = pyo.Constraint(expr=sum(w * m.x[i] for i, w in enumerate(weights)) <= 9)
    m.o = pyo.Objective(expr=sum(2 ** i * m.x[i] for i in range(5)), sense=pyo.maximize)
    return m


def get_x(p, c, model, opt=None):
    if opt is None:
        return {{"x": [round(pyo.value(v)) for v in model.x.values()]}}, None
    to_gurobi = opt._pyomo_var_to_solver_var_map
    return {{"x": [round(to_gurobi[v].Xn) for v in opt._pyomo_model.x.values()]}}, None


def solve(t, i):
    name = SOLVERS[(t + i) % len(SOLVERS)]
    params = dict(PARAMS[name], PoolSolutions=2, time_limit=60)
    optimal, solutions, _ = solve_pyomo_model({{}}, {{}}, model(SOLVES * t + i), name, get_x, params)
    return [name, optimal, [[x["x"], obj] for x, _, obj in solutions]]


calls = [(t, i) for t in range(THREADS) for i in range(SOLVES)]
sequential = {{f"{{t}},{{i}}": solve(t, i) for t, i in calls}}
threaded = {{}}
start = threading.Barrier(THREADS)


def worker(t):
    start.wait()
    for i in range(SOLVES):
        threaded[f"{{t}},{{i}}"] = solve(t, i)


threads = [threading.Thread(target=worker, args=(t,)) for t in range(THREADS)]
for thread in threads:
    thread.start()
for thread in threads:
    thread.join()
print("RESULTS " + json.dumps({{"sequential": sequential, "threaded": threaded}}))
"""


def child_results(code):
    done = run_python(code, timeout=HANG_LIMIT)
    assert done.returncode == 0, done.stderr
    lines = [line for line in done.stdout.splitlines() if line.startswith("RESULTS ")]
    assert len(lines) == 1, done.stdout
    return json.loads(lines[0][len("RESULTS "):]), done.stdout


@pytest.mark.parametrize("round_nr", range(ROUNDS))
@pytest.mark.parametrize("solvers", [["highs"], ["scip"], ["gurobi"], ["highs", "scip", "gurobi"]],
                         ids=["highs", "scip", "gurobi", "mixed"])
def test_threads_solving_at_once_get_the_sequential_results(solvers, round_nr):
    code = CHILD.format(tests=str(pathlib.Path(__file__).parent), solvers=solvers, threads=THREADS,
                        solves=SOLVES_PER_THREAD)
    results, shown = child_results(code)
    assert results["threaded"] == results["sequential"]
    # Every call found its two solutions; no solve failed on the way.
    assert all(len(solutions) == 2 for _, _, solutions in results["sequential"].values())
    assert "failed" not in shown
