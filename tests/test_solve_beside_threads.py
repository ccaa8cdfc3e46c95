"""A solve beside the process's other threads: they run while SCIP solves,
and a thread still solving when the interpreter exits leaves the process the
status it exits with. Every case runs in fresh child interpreters, several at
once, each with a time limit: a crash or a hang shows in some runs only."""

import pathlib

import pytest

from conftest import run_pythons

EXAMPLES = str(pathlib.Path(__file__).resolve().parents[1] / "examples")
# Generous for a child that imports the solvers and solves for a few seconds.
HANG_LIMIT = 120
CHILDREN = 10

# The market-split instance keeps SCIP busy for its whole time limit.
PRELUDE = """
import sys, threading
sys.path.insert(0, {examples!r})
import market_split
from tovarin.optimization.Solver.solver import solve_pyomo_model
P = market_split.instance(0)
"""

# A daemon thread asks for three solutions; the main thread exits once the
# thread has begun, or once get_x has read the first solution, the next
# solve following.
EXITING = PRELUDE + """
began, read = threading.Event(), threading.Event()


def get_x(p, c, model, opt=None):
    read.set()
    return market_split.get_x(p, c, model, opt)


def solving():
    began.set()
    params = {{"time_limit": 2, "PoolSolutions": 3}}
    solve_pyomo_model(P, {{}}, market_split.pyomo_model(P), "scip", get_x, params)


threading.Thread(target=solving, daemon=True).start()
{event}.wait()
sys.exit(3)
"""


@pytest.mark.parametrize("event", ["began", "read"])
def test_a_thread_still_solving_at_the_exit_leaves_the_process_its_status(event):
    done = run_pythons([EXITING.format(examples=EXAMPLES, event=event)] * CHILDREN, timeout=HANG_LIMIT)
    ends = [(child.returncode, "terminate called" in child.stderr) for child in done]
    assert ends == [(3, False)] * CHILDREN, [child.stderr[-400:] for child in done if child.returncode != 3]


# A thread ticking every 50 ms counts its ticks while the main thread
# solves; SCIP takes its whole time limit of 2 s.
TICKING = PRELUDE + """
ticks, solving, stop = [], threading.Event(), threading.Event()


def ticking():
    while not stop.wait(0.05):
        if solving.is_set():
            ticks.append(1)


ticker = threading.Thread(target=ticking)
ticker.start()
model = market_split.pyomo_model(P)
solving.set()
solve_pyomo_model(P, {{}}, model, "scip", market_split.get_x, {{"time_limit": 2}})
solving.clear()
stop.set()
ticker.join()
print("TICKS", len(ticks))
"""


def test_other_threads_run_while_scip_solves():
    done = run_pythons([TICKING.format(examples=EXAMPLES)] * 3, timeout=HANG_LIMIT)
    for child in done:
        assert child.returncode == 0, child.stderr
        ticks = [int(line.split()[1]) for line in child.stdout.splitlines() if line.startswith("TICKS ")]
        # Some forty while SCIP solves; one or two when SCIP holds the GIL.
        assert ticks and ticks[0] >= 5, child.stdout
