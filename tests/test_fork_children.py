"""Processes forked after a solve solve on their own: HiGHS keeps a pool of
worker threads for the process, which a fork child does not have, and the
front drops the parent's pool in every fork child. Each case runs in fresh
child interpreters, several at once, each with a time limit: a hang shows as
a child that never answers."""

import importlib.metadata
import pathlib

import pytest

from conftest import run_pythons

TESTS = str(pathlib.Path(__file__).resolve().parent)
# Generous for a child that imports the solvers and solves a few times.
HANG_LIMIT = 120
CHILDREN = 3

PRELUDE = """
import atexit, os, signal, sys, threading
sys.path.insert(0, {tests!r})
# A grandchild that hangs ends by its own alarm, before the test's limit.
GRANDCHILD_LIMIT = {grandchild_limit}
{before}
from solver_doubles import knapsack, get_x_knapsack
from tovarin.optimization.Solver.solver import solve_pyomo_model


def solve(solver={solver!r}):
    return len(solve_pyomo_model({{}}, {{}}, knapsack(), solver, get_x_knapsack, {{"time_limit": 10}})[1])


def forked_solve():
    pid = os.fork()
    if pid == 0:
        signal.alarm(GRANDCHILD_LIMIT)
        os._exit(0 if solve() == 1 else 3)
    return os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])


print("PARENT", solve(), flush=True)
{after}
"""

# How the child is forked once the parent has solved.
FORKS = {
    "os.fork": 'print("CHILD", forked_solve(), flush=True)',
    "os.fork on another thread": """
answer = []
thread = threading.Thread(target=lambda: answer.append(forked_solve()))
thread.start()
thread.join()
print("CHILD", answer[0], flush=True)
""",
    "fork pool": """
import multiprocessing
with multiprocessing.get_context("fork").Pool(2, initializer=signal.alarm, initargs=(GRANDCHILD_LIMIT,)) as pool:
    print("CHILD", 0 if pool.map(solve, ["highs"] * 2) == [1, 1] else 3, flush=True)
""",
    "os.fork in an exit function": 'atexit.register(lambda: print("CHILD", forked_solve(), flush=True))',
}


@pytest.mark.parametrize("fork", list(FORKS))
@pytest.mark.parametrize("solver", ["highs", "scip"])
def test_a_child_forked_after_a_solve_solves(solver, fork):
    code = PRELUDE.format(tests=TESTS, grandchild_limit=HANG_LIMIT // 2, solver=solver, before="", after=FORKS[fork])
    done = run_pythons([code] * CHILDREN, timeout=HANG_LIMIT)
    for child in done:
        assert child.returncode == 0, child.stderr[-600:]
        assert child.stdout.splitlines() == ["PARENT 1", "CHILD 0"], child.stdout + child.stderr[-600:]


# The user's own fork steps, set before the front's and after it, run in the
# child as ever, and the child solves.
OWN_STEPS = """
os.register_at_fork(after_in_child=lambda: print("OWN {when}", flush=True))
"""


@pytest.mark.parametrize("when", ["before", "after"])
def test_the_users_own_fork_steps_run_beside_the_fronts(when):
    step = OWN_STEPS.format(when=when)
    code = PRELUDE.format(tests=TESTS, grandchild_limit=HANG_LIMIT // 2, solver="highs", before=step if when == "before" else "",
                          after=(step if when == "after" else "") + FORKS["os.fork"])
    done = run_pythons([code] * CHILDREN, timeout=HANG_LIMIT)
    for child in done:
        assert child.returncode == 0, child.stderr[-600:]
        assert child.stdout.splitlines() == ["PARENT 1", f"OWN {when}", "CHILD 0"], child.stdout + child.stderr[-600:]


# A highspy without the call that drops the pool: the child's HiGHS solve is
# refused, in one line and the front's error, rather than hang.
WITHOUT_RESET = """
import highspy.highs
for owner in highspy.highs.Highs.__mro__:
    if "resetGlobalScheduler" in vars(owner):
        delattr(owner, "resetGlobalScheduler")
"""
REFUSED_CHILD = """
pid = os.fork()
if pid == 0:
    signal.alarm(GRANDCHILD_LIMIT)
    try:
        solve()
    except Exception as caught:
        print("REFUSED", caught, flush=True)
        os._exit(0)
    os._exit(3)
print("CHILD", os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]), flush=True)
"""


def test_without_highs_pool_reset_a_forked_highs_solve_is_refused():
    code = PRELUDE.format(tests=TESTS, grandchild_limit=HANG_LIMIT // 2, solver="highs", before=WITHOUT_RESET, after=REFUSED_CHILD)
    done = run_pythons([code] * CHILDREN, timeout=HANG_LIMIT)
    version = importlib.metadata.version("highspy")
    name = "highspy.highs:Highs.resetGlobalScheduler"
    for child in done:
        assert child.returncode == 0, child.stderr[-600:]
        assert child.stdout.splitlines() == ["PARENT 1", "REFUSED InternalErrorForwarding", "CHILD 0"], \
            child.stdout + child.stderr[-600:]
        assert child.stderr.count(f"highspy {version} lacks {name}: solves with HiGHS are refused in a process "
                                  "forked after a HiGHS solve.") == 1, child.stderr
        assert f"highspy {version} lacks {name}, which this solve cannot do without." in child.stderr, child.stderr
