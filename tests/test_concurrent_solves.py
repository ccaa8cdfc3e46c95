"""Solves started by several threads of one process at once: each ends, and
with the same results as the same calls made one after the other. Every
case runs in a fresh child interpreter with a time limit, since a hang is
what the threads would show; the child reports its results as JSON."""

import json

import pytest

from conftest import run_python

# Generous for a child that imports the solvers and makes some fifty solves
# of five binary variables; a hang ends the test here.
HANG_LIMIT = 120
THREADS = 8
SOLVES_PER_THREAD = 3
ROUNDS = 3

# The child's part: model_of(k) is a knapsack of five binaries whose values are
# powers of two, so that every choice has its own objective value and the
# best two are unique; each call asks for both.
CHILD = """
import json, threading
import pyomo.environ as pyo
from tovarin.optimization.Solver.solver import solve_pyomo_model

SOLVERS = {solvers!r}
THREADS, SOLVES = {threads}, {solves}
NESTED = {nested!r}
# Gurobi's pool search mode 2 gives the two best, as the no-good cuts do; on
# one thread it takes a tenth of the time on such a small model.
PARAMS = {{"highs": {{}}, "scip": {{}}, "gurobi": {{"PoolSearchMode": 2, "OutputFlag": 0, "Threads": 1}}}}


def model_of(k):
    m = pyo.ConcreteModel()
    m.x = pyo.Var(range(5), domain=pyo.Binary)
    weights = [(k + 2 * i) % 7 + 1 for i in range(5)]
    m.c = pyo.Constraint(expr=sum(w * m.x[i] for i, w in enumerate(weights)) <= 9)
    m.o = pyo.Objective(expr=sum(2 ** i * m.x[i] for i in range(5)), sense=pyo.maximize)
    return m


def get_x(p, c, model, opt=None):
    if opt is None:
        x = {{"x": [round(pyo.value(v)) for v in model.x.values()]}}
    else:
        to_gurobi = opt._pyomo_var_to_solver_var_map
        x = {{"x": [round(to_gurobi[v].Xn) for v in opt._pyomo_model.x.values()]}}
    if NESTED and "k" in p:
        # A solve of its own, on the thread that holds the turn.
        x["inner"] = solve_pyomo_model({{}}, {{}}, model_of(p["k"] + 100), NESTED, get_x, {{"time_limit": 60}})[1]
    return x, None


def solve(t, i):
    name = SOLVERS[(t + i) % len(SOLVERS)]
    params = dict(PARAMS[name], PoolSolutions=2, time_limit=60)
    k = SOLVES * t + i
    optimal, solutions, _ = solve_pyomo_model({{"k": k}}, {{}}, model_of(k), name, get_x, params)
    return [name, optimal, [[x, obj] for x, _, obj in solutions]]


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


def child_code(solvers, nested=None):
    return CHILD.format(solvers=solvers, threads=THREADS, solves=SOLVES_PER_THREAD, nested=nested)


def child_results(code):
    done = run_python(code, timeout=HANG_LIMIT)
    assert done.returncode == 0, done.stderr
    lines = [line for line in done.stdout.splitlines() if line.startswith("RESULTS ")]
    assert len(lines) == 1, done.stdout
    return json.loads(lines[0][len("RESULTS "):]), done.stdout


def check_results(results, shown):
    assert results["threaded"] == results["sequential"]
    # Every call found its two solutions; no solve failed on the way.
    assert all(len(solutions) == 2 for _, _, solutions in results["sequential"].values())
    assert "failed" not in shown


@pytest.mark.parametrize("round_nr", range(ROUNDS))
@pytest.mark.parametrize("solvers", [["highs"], ["scip"], ["gurobi"], ["highs", "scip", "gurobi"]],
                         ids=["highs", "scip", "gurobi", "mixed"])
def test_threads_solving_at_once_get_the_sequential_results(solvers, round_nr):
    check_results(*child_results(child_code(solvers)))


# A get_x that solves again runs on the thread holding the turn: its solve
# goes on at once, beside the other threads waiting for theirs.
@pytest.mark.parametrize("outer, inner", [("highs", "scip"), ("gurobi", "highs")])
def test_a_get_x_that_solves_again_goes_on(outer, inner):
    results, shown = child_results(child_code([outer], nested=inner))
    check_results(results, shown)
    for _, _, solutions in results["sequential"].values():
        assert all(len(x["inner"]) == 1 for x, _ in solutions)


# A child forked while another thread has its turn starts with the turn
# free: its own solve does not wait for a thread it does not have.
FORK_CHILD = """
import json, os, select, signal, threading
import pyomo.environ as pyo
from tovarin.optimization.Solver.solver import solve_pyomo_model


def knapsack():
    m = pyo.ConcreteModel()
    m.x = pyo.Var(range(3), domain=pyo.Binary)
    m.c = pyo.Constraint(expr=m.x[0] + m.x[1] + m.x[2] <= 2)
    m.o = pyo.Objective(expr=m.x[0] + 2 * m.x[1] + 4 * m.x[2], sense=pyo.maximize)
    return m


inside, go = threading.Event(), threading.Event()


def get_x(p, c, model, opt=None):
    if p.get("hold"):
        inside.set()
        go.wait()
    return {{"x": [round(pyo.value(v)) for v in model.x.values()]}}, None


def solve(p):
    return solve_pyomo_model(p, {{}}, knapsack(), "highs", get_x, {{"time_limit": 60}})[1][0][0]["x"]


holder = threading.Thread(target=solve, args=({{"hold": True}},))
holder.start()
inside.wait()
reader, writer = os.pipe()
pid = os.fork()
if pid == 0:
    os.close(reader)
    os.write(writer, json.dumps(solve({{}})).encode())
    os._exit(0)
os.close(writer)
ready, _, _ = select.select([reader], [], [], {limit})
answer = os.read(reader, 1000).decode() if ready else None
if answer is None:
    os.kill(pid, signal.SIGKILL)
os.waitpid(pid, 0)
go.set()
holder.join()
print("RESULTS " + json.dumps(answer))
"""


@pytest.mark.parametrize("round_nr", range(ROUNDS))
def test_a_child_forked_during_a_solve_solves(round_nr):
    # The child waits for its fork's answer half the time limit, then ends it.
    code = FORK_CHILD.format(limit=HANG_LIMIT // 2)
    answer, _ = child_results(code)
    assert answer == "[0, 1, 1]"
