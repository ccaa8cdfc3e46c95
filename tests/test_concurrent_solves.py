"""Solves started by several threads of one process at once: each ends, and
with the same results as the same calls made one after the other. Every
case runs in a fresh child interpreter with a time limit, since a hang is
what the threads would show; the child reports its results as JSON."""

import json
import pathlib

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


# The child scripts' model: three items, two of which fit, worth 6 at best.
KNAPSACK = """
def knapsack():
    m = pyo.ConcreteModel()
    m.x = pyo.Var(range(3), domain=pyo.Binary)
    m.c = pyo.Constraint(expr=m.x[0] + m.x[1] + m.x[2] <= 2)
    m.o = pyo.Objective(expr=m.x[0] + 2 * m.x[1] + 4 * m.x[2], sense=pyo.maximize)
    return m
"""

# A Gurobi callback runs on the thread that runs the optimisation for the
# call, within the call's turn: a solve it starts goes on at once.
CALLBACK_SOLVES = """
import pyomo.environ as pyo
from tovarin.optimization.Solver.solver import solve_pyomo_model


{knapsack}

inner = []


def get_x(p, c, model, opt=None):
    return {{"x": 1}}, None


def callback(model, where):
    if not inner:
        inner.append(solve_pyomo_model({{}}, {{}}, knapsack(), "highs", get_x, {{"time_limit": 60}})[1])


found = solve_pyomo_model({{}}, {{}}, knapsack(), "gurobi", get_x, {{"time_limit": 60}}, live_callback=callback)
print("RESULTS", len(found[1]), len(inner[0]))
"""


def test_a_gurobi_callback_that_solves_again_goes_on():
    done = run_python(CALLBACK_SOLVES.format(knapsack=KNAPSACK), timeout=HANG_LIMIT)
    assert (done.returncode, done.stdout) == (0, "RESULTS 1 1\n"), done.stdout + done.stderr


# A child forked while another thread has its turn starts with the turn
# free: its own solve does not wait for a thread it does not have.

FORK_CHILD = """
import json, os, select, signal, threading
import pyomo.environ as pyo
from tovarin.optimization.Solver.solver import solve_pyomo_model


{knapsack}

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
    code = FORK_CHILD.format(limit=HANG_LIMIT // 2, knapsack=KNAPSACK)
    answer, _ = child_results(code)
    assert answer == "[0, 1, 1]"


# While one thread solves the market-split instance for its whole time limit,
# the main thread writes to sys.stdout, a second thread to sys.stderr and a
# third through a log handler on sys.stderr made before the solve, each line
# in one write, until the solve has ended. What the child shows on its two
# streams must then be these lines and nothing else: every line once, in its
# thread's order, none of the solver's own output (which the solve still
# captures), no failed write. The solve's streams and handler are put back.
# With OWN_STDOUT, sys.stdout is a stream object of the user's (as a
# notebook's): it hands out a descriptor but keeps what it is given, and
# keeps the main thread's lines then.
OUTPUT_CHILD = """
import json, logging, os, sys, threading
sys.path.insert(0, {examples!r})
import market_split
import pyomo.common.tee
from tovarin.optimization.Solver.solver import solve_pyomo_model

SOLVER, OWN_STDOUT = {solver!r}, {own_stdout!r}
PARAMS = {{"highs": {{}}, "scip": {{}}, "gurobi": {{"OutputFlag": 0, "Threads": 1}}}}[SOLVER]


class Kept:
    def __init__(self):
        self.text, self.descriptor = [], os.dup(1)

    def write(self, text):
        self.text.append(text)
        return len(text)

    def flush(self):
        pass

    def fileno(self):
        return self.descriptor


if OWN_STDOUT:
    sys.stdout = Kept()
user_out, user_err = sys.stdout, sys.stderr
handler = logging.StreamHandler(sys.stderr)
handler.setFormatter(logging.Formatter("%(message)s"))
log = logging.getLogger("side")
log.addHandler(handler)
log.setLevel(logging.INFO)
log.propagate = False

solving, done = threading.Event(), threading.Event()
during = {{}}
answer = {{}}


def solve():
    p = market_split.instance(0)
    solving.set()
    try:
        answer["found"] = len(solve_pyomo_model(p, {{}}, market_split.pyomo_model(p), SOLVER, market_split.get_x,
                                                 dict(PARAMS, time_limit=2))[1])
    finally:
        solving.clear()
        done.set()


def write(kind, line):
    if kind == "out":
        sys.stdout.write(line + "\\n")
    elif kind == "err":
        sys.stderr.write(line + "\\n")
    else:
        log.info(line)


def writer(kind):
    i = 0
    during[kind] = 0
    while not done.is_set():
        write(kind, f"{{kind}} {{i}}")
        during[kind] += solving.is_set()
        i += 1
        done.wait(0.002)
    answer[kind] = i


threads = [threading.Thread(target=solve)] + [threading.Thread(target=writer, args=(kind,)) for kind in ("err", "log")]
for thread in threads:
    thread.start()
solving.wait()
writer("out")
for thread in threads:
    thread.join()
answer["during"] = during
answer["restored"] = [sys.stdout is user_out, sys.stderr is user_err, handler.stream is user_err,
                      pyomo.common.tee.sys is sys]
if OWN_STDOUT:
    sys.stdout = sys.__stdout__
    print("".join(user_out.text), end="")
print("RESULTS " + json.dumps(answer))
"""


def lines_of(text, kind):
    return [line for line in text.splitlines() if line.startswith(kind + " ")]


@pytest.mark.parametrize("own_stdout", [False] * ROUNDS + [True], ids=[f"round{i}" for i in range(ROUNDS)] + ["own"])
@pytest.mark.parametrize("solver", ["highs", "scip", "gurobi"])
def test_other_threads_output_during_a_solve_reaches_its_streams(solver, own_stdout):
    examples = str(pathlib.Path(__file__).resolve().parents[1] / "examples")
    done = run_python(OUTPUT_CHILD.format(examples=examples, solver=solver, own_stdout=own_stdout),
                      timeout=HANG_LIMIT)
    assert done.returncode == 0, done.stderr
    *out_lines, last = done.stdout.splitlines()
    assert last.startswith("RESULTS "), done.stdout
    answer = json.loads(last[len("RESULTS "):])
    assert answer["found"] >= 1
    assert answer["restored"] == [True, True, True, True]
    # Each writer wrote while the solve ran, for as long as it ran.
    assert all(answer["during"][kind] >= 1 for kind in ("out", "err", "log")), answer
    assert out_lines == [f"out {i}" for i in range(answer["out"])]
    assert lines_of(done.stderr, "err") == [f"err {i}" for i in range(answer["err"])]
    assert lines_of(done.stderr, "log") == [f"log {i}" for i in range(answer["log"])]
    assert len(done.stderr.splitlines()) == answer["err"] + answer["log"], done.stderr


# A capture of Pyomo's that another thread begins during a solve (its own
# solve, or any other use) swaps the process-wide sys.stdout as it does
# without the solve, which leaves it alone: it gets that thread's lines; it
# ends while the call still runs (get_x waits for it) or after the call has
# returned, and either way ends cleanly with the streams put back.
CAPTURE_CHILD = """
import json, sys, threading, time
import pyomo.environ as pyo
import pyomo.common.tee
from pyomo.common.tee import capture_output
from tovarin.optimization.Solver.solver import solve_pyomo_model

SOLVER, ENDS = {solver!r}, {ends!r}
PARAMS = {{"highs": {{}}, "scip": {{}}, "gurobi": {{"OutputFlag": 0, "Threads": 1}}}}[SOLVER]
user_out, user_err = sys.stdout, sys.stderr
begun, inside, ended, solved = (threading.Event() for _ in range(4))
answer = {{"x_error": None}}


{knapsack}

calls = []


def get_x(p, c, model, opt=None):
    calls.append(1)
    if len(calls) == 1:
        begun.set()
        inside.wait()
    elif ENDS == "during":
        ended.wait()
    return {{"n": len(calls)}}, None


def solve():
    try:
        answer["found"] = len(solve_pyomo_model({{}}, {{}}, knapsack(), SOLVER, get_x,
                                                 dict(PARAMS, PoolSolutions=2, time_limit=60))[1])
    finally:
        solved.set()


def capturer():
    begun.wait()
    i = 0
    try:
        with capture_output() as buffer:
            inside.set()
            # Lines paced so that the main thread writes between them.
            while i < 50 or (ENDS == "after" and not solved.is_set()):
                print(f"x {{i}}")
                i += 1
                time.sleep(0.001)
            if ENDS == "after":
                for _ in range(50):
                    print(f"x {{i}}")
                    i += 1
                    time.sleep(0.001)
        answer["captured"] = buffer.getvalue()
    except BaseException as caught:
        answer["x_error"] = repr(caught)
    finally:
        answer["x"] = i
        inside.set()
        ended.set()


threads = [threading.Thread(target=solve), threading.Thread(target=capturer)]
for thread in threads:
    thread.start()
begun.wait()
n = 0
for thread in threads:
    thread.join()
answer["out"] = n
answer["restored"] = [sys.stdout is user_out, sys.stderr is user_err, pyomo.common.tee.sys is sys]
print("RESULTS " + json.dumps(answer))
"""


@pytest.mark.parametrize("ends", ["during", "after"])
@pytest.mark.parametrize("solver", ["highs", "scip", "gurobi"])
def test_a_capture_on_another_thread_during_a_solve_gets_its_own_output(solver, ends):
    done = run_python(CAPTURE_CHILD.format(solver=solver, ends=ends, knapsack=KNAPSACK), timeout=HANG_LIMIT)
    assert done.returncode == 0, done.stderr
    *out_lines, last = done.stdout.splitlines()
    assert last.startswith("RESULTS "), done.stdout
    answer = json.loads(last[len("RESULTS "):])
    assert answer["x_error"] is None
    assert answer["found"] == 2
    assert answer["restored"] == [True, True, True]
    assert lines_of(answer["captured"], "x") == [f"x {i}" for i in range(answer["x"])]
    assert done.stderr == ""
