"""One Ctrl-C on every road: a terminal's Ctrl-C (SIGINT to the caller's
whole group) stops every solve under way or waiting for its turn, on HiGHS,
SCIP and Gurobi in process and on solver programs, on every thread; each
keeps what it found; the interpreter's handler decides what the main thread
sees; threads never get a KeyboardInterrupt of the front's; a Ctrl-C that
is over leaves later solves alone; an ignored one stops nothing. Each case
runs in a fresh child that leads a session of its own, twice, with a time
limit on the child; the Ctrl-C comes once a solver (or program) runs."""

import collections
import os
import pathlib
import re
import signal

import pytest
from conftest import run_pythons

EXAMPLES = str(pathlib.Path(__file__).resolve().parents[1] / "examples")
TESTS = str(pathlib.Path(__file__).resolve().parent)
# A solve that no Ctrl-C stops runs this long; a stopped one returns at once.
LIMIT = 20
# The solves that must run as usual.
SHORT = 2
HANG_LIMIT = 180

CHILD = """
import asyncio, atexit, inspect, os, signal, sys, threading, time
sys.path.insert(0, {examples!r})
sys.path.insert(0, {tests!r})
import mid_solve
ROAD, CASE, LIMIT, SHORT = {road!r}, {case!r}, {limit}, {short}
noted = []
if CASE == "joined-exit-before":
    atexit.register(print, "user exit function ran")


def note(number, frame):
    noted.append(number)


if CASE == "handler-before":
    signal.signal(signal.SIGINT, note)
if CASE == "ignored":
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    LIMIT = SHORT

import market_split
import pyomo.environ as pyo
import pyomo.contrib.solver.solvers.highs as highs_interface
import pyomo.contrib.solver.solvers.scip.scip_direct as scip_interface
import pyomo.solvers.plugins.solvers.gurobi_direct as gurobi_interface
from tovarin.optimization.Solver.solver import solve_pyomo_model

P = market_split.instance(0)


def small_model():
    m = pyo.ConcreteModel()
    m.x = pyo.Var(domain=pyo.Integers, bounds=(0, 3))
    m.o = pyo.Objective(expr=m.x)
    return m


def solving(name, limit=None):
    model, get_x = ((small_model(), lambda p, c, m: ({{"x": 1}}, None)) if ROAD == "couenne"
                    else (market_split.pyomo_model(P), market_split.get_x))
    began = time.monotonic()
    try:
        found = solve_pyomo_model(P, {{}}, model, ROAD, get_x, {{"time_limit": limit or LIMIT, "PoolSolutions": 2}})
        outcome = f"{{len(found[1])}} found"
    except KeyboardInterrupt:
        outcome = "interrupted"
    # One write each, so that the threads' lines never run together.
    sys.stdout.write(f"{{name}}: {{outcome}} in {{time.monotonic() - began:.1f}} s\\n")


def call_at(function, text):
    lines, first = inspect.getsourcelines(function)
    return function.__code__, first + next(i for i, line in enumerate(lines) if text in line)


RUNS = {{call_at(highs_interface.Highs._solve, "_solver_model.run()"),
         call_at(scip_interface.ScipDirect.solve, "scip_model.optimize()"),
         call_at(gurobi_interface.GurobiDirect._apply_solver, "_solver_model.optimize(")}}
inside = threading.Event()


def solver_runs():
    if ROAD == "couenne":
        return open(os.environ["TOVARIN_PIDS"]).read() != ""
    for frame in sys._current_frames().values():
        while frame is not None:
            if (frame.f_code, frame.f_lineno) in RUNS:
                return True
            frame = frame.f_back
    return False


def look_for_the_solver():
    while not solver_runs():
        time.sleep(0.001)
    inside.set()


threading.Thread(target=look_for_the_solver, daemon=True).start()


def counting_in_front():
    # The front's count stands in front of whatever handler is in place
    # within moments of its being set, by the user or a solver library.
    while not mid_solve.counting_in_front():
        time.sleep(0.001)


def every_solve_under_way():
    mid_solve.wait_until_inside(solving, "solve_pyomo_model", 3)


def ready():
    inside.wait()
    every_solve_under_way()
    if CASE != "ignored":
        counting_in_front()
    print("solving", flush=True)


def wait_for_ctrl_c():
    # The interpreter looks at signals between bytecodes: one that comes just
    # before a long blocking wait begins waits with it, so the waits are short.
    deadline = time.monotonic() + LIMIT * 3
    while time.monotonic() < deadline:
        time.sleep(0.05)


def solving_twice(name):
    solving(name)
    solving(name + " later")


def threads(count=3):
    target = solving_twice if CASE == "main-ended" else solving
    started = [threading.Thread(target=target, args=(f"thread {{n}}",)) for n in range(count)]
    for thread in started:
        thread.start()
    return started


def handler_report():
    print(f"handler ran {{len(noted)}} times; still in place: {{signal.getsignal(signal.SIGINT) is note}}")


if CASE == "joined-cleared":
    # The exit functions reset after a solve: later solves register the
    # front's exit wait again.
    solving("first", SHORT)
    atexit._clear()
if CASE.startswith("joined-"):
    started = threads()
    if CASE == "joined-exit-after":
        atexit.register(print, "user exit function ran")
    ready()
    for thread in started:
        thread.join()
elif CASE in ("threads", "main-ended", "joined", "handler-before", "ignored", "lacking"):
    if CASE == "lacking":
        import highspy
        del highspy.Highs.cancelSolve
    started = threads()
    ready()
    if CASE in ("threads", "main-ended", "lacking"):
        wait_for_ctrl_c()
    for thread in started:
        thread.join()
    if CASE == "handler-before":
        handler_report()
elif CASE == "main-solves":
    started = threads(2)
    threading.Thread(target=ready).start()
    solving("main")
    for thread in started:
        thread.join()
elif CASE == "handler-during":
    started = threads()
    inside.wait()
    signal.signal(signal.SIGINT, note)
    ready()
    for thread in started:
        thread.join()
    handler_report()
elif CASE == "handled-goes-on":
    started = threads()
    try:
        ready()
        wait_for_ctrl_c()
    except KeyboardInterrupt:
        print("main interrupted")
    for thread in started:
        thread.join()
    solving("main again", SHORT)
    again = threading.Thread(target=solving, args=("worker again", SHORT))
    again.start()
    again.join()
else:
    async def main():
        loop = asyncio.get_running_loop()
        solves = [loop.run_in_executor(None, solving, f"thread {{n}}") for n in range(3)]
        if CASE == "asyncio-handler-during":
            await loop.run_in_executor(None, inside.wait)
            loop.add_signal_handler(signal.SIGINT, note, signal.SIGINT, None)
        await loop.run_in_executor(None, ready)
        await asyncio.gather(*solves)

    asyncio.run(main())
    if CASE == "asyncio-handler-during":
        print(f"handler ran {{len(noted)}} times")
"""

# How each case ends: its exit status, how many solves a Ctrl-C stopped, how
# many raised KeyboardInterrupt, and what is said of the user's handler.
CASES = {
    # The main thread's KeyboardInterrupt ends it; the threads' solves stop.
    "threads": (-signal.SIGINT, 3, 0, None),
    # The same from join(), which in Python 3.11 leaves the thread it waited
    # for as ended while it runs on: the exit waits for its stopped solve.
    "joined": (-signal.SIGINT, 3, 0, None),
    # The main thread's own solve raises, as the interpreter's handler does.
    "main-solves": (0, 2, 1, None),
    # The user's handler runs once and stays; no call raises.
    "handler-before": (0, 3, 0, "handler ran 1 times; still in place: True"),
    "handler-during": (0, 3, 0, "handler ran 1 times; still in place: True"),
    # asyncio.run's own handler ends the run with KeyboardInterrupt.
    "asyncio-run": (-signal.SIGINT, 3, 0, None),
    "asyncio-handler-during": (0, 3, 0, "handler ran 1 times"),
    # After the main thread went on, its later solves run as usual.
    "handled-goes-on": (0, 3, 0, None),
    # An ignored Ctrl-C stops nothing.
    "ignored": (0, 0, 0, None),
}

# The first program sleeps; those started after it solve.
SLEEPS_FIRST = ('if [ -e "$TOVARIN_PIDS.slept" ]; then solved "$1"; exit; fi\n'
                'touch "$TOVARIN_PIDS.slept"\nexec sleep 60')

# What the solvers would say of a Ctrl-C of their own.
SOLVERS_OWN_WORDS = ("pressed CTRL-C", "Interrupt request received", "Waiting for HiGHS", "Forcing termination")

SOLVE_LINE = re.compile(r"^(?P<name>.+): (?P<outcome>\d+ found|interrupted) in (?P<seconds>[\d.]+) s$")


@pytest.mark.parametrize("round_", [1, 2])
@pytest.mark.parametrize("case", CASES)
@pytest.mark.parametrize("road", ["highs", "scip", "gurobi", "couenne"])
def test_one_ctrl_c_stops_every_solve_and_the_interpreter_decides(program, tmp_path, ctrl_c_child, road, case,
                                                                 round_):
    env = program(SLEEPS_FIRST)
    code = CHILD.format(examples=EXAMPLES, tests=TESTS, road=road, case=case, limit=LIMIT, short=SHORT)
    returned, out, err = ctrl_c_child(code, marker="solving", to_group=True, env=env, cwd=tmp_path,
                                      timeout=HANG_LIMIT)
    status, stopped, interrupted, handler = CASES[case]
    solves = [SOLVE_LINE.match(line) for line in out.splitlines() if SOLVE_LINE.match(line)]
    first_solves = [solve for solve in solves if "again" not in solve["name"]]
    outcomes = collections.Counter(solve["outcome"] == "interrupted" for solve in first_solves)
    quick = [solve for solve in first_solves if solve["outcome"] != "interrupted"
             and float(solve["seconds"]) < LIMIT / 2]
    assert returned == status, out + err
    assert "terminate called" not in err, err
    # The thread a join() left for ended may not write its line before the
    # interpreter goes; its solve still said it was stopped.
    told = len(first_solves) if case == "joined" and len(first_solves) >= 2 else 3
    assert (outcomes[True], len(first_solves)) == (interrupted, told), out + err
    # A stopped solve returns long before its limit, and says so once; an
    # ignored Ctrl-C leaves every solve to run to its end.
    if case != "ignored":
        assert len(quick) == told - interrupted, out + err
    else:
        assert sum(int(solve["outcome"].split()[0]) for solve in first_solves) > 0, out + err
    assert len(re.findall(rf"A Ctrl-C stopped the {road} solve", err)) == stopped, out + err
    if handler is not None:
        assert handler in out, out + err
    if case == "handled-goes-on":
        again = [solve for solve in solves if "again" in solve["name"]]
        assert len(again) == 2 and all(solve["outcome"] != "interrupted" for solve in again), out + err
        assert all(int(solve["outcome"].split()[0]) > 0 for solve in again), out + err
    assert not any(words in out + err for words in SOLVERS_OWN_WORDS), out + err
    assert "Traceback" not in err or status == -signal.SIGINT, err


# The threads solve again once their first solves stopped: the main thread
# has ended with its KeyboardInterrupt uncaught, or is about to, and their
# later solves end at once too, on every road.
@pytest.mark.parametrize("road", ["highs", "scip", "gurobi", "couenne"])
def test_solves_begun_after_the_main_thread_ended_by_a_ctrl_c_end_at_once(program, tmp_path, ctrl_c_child, road):
    code = CHILD.format(examples=EXAMPLES, tests=TESTS, road=road, case="main-ended", limit=LIMIT, short=SHORT)
    returned, out, err = ctrl_c_child(code, marker="solving", to_group=True, env=program("exec sleep 60"),
                                      cwd=tmp_path, timeout=HANG_LIMIT)
    solves = [SOLVE_LINE.match(line) for line in out.splitlines() if SOLVE_LINE.match(line)]
    assert returned == -signal.SIGINT and len(solves) == 6, out + err
    assert all(float(solve["seconds"]) < LIMIT / 2 for solve in solves), out + err
    assert err.count(f"A Ctrl-C stopped the {road} solve") == 6, out + err


# Without the solver's own interrupt (an older highspy), its solves run on
# to their limit at a Ctrl-C, and one line says so; the rest stops as usual.
def test_a_solver_lacking_its_interrupt_runs_on_with_one_line(program, tmp_path, ctrl_c_child):
    code = CHILD.format(examples=EXAMPLES, tests=TESTS, road="highs", case="lacking", limit=SHORT * 2, short=SHORT)
    returned, out, err = ctrl_c_child(code, marker="solving", to_group=True, env=program("exec sleep 60"),
                                      cwd=tmp_path, timeout=HANG_LIMIT)
    solves = [SOLVE_LINE.match(line) for line in out.splitlines() if SOLVE_LINE.match(line)]
    assert returned == -signal.SIGINT and len(solves) == 3, out + err
    assert err.count("lacks highspy.Highs.cancelSolve: solves on it run on at a Ctrl-C, to their time limit.") == 1
    # The running solve took its limit and kept what it found; the waiting ones stopped.
    assert sorted(int(solve["outcome"].split()[0]) > 0 for solve in solves) == [False, False, True], out + err
    assert err.count("A Ctrl-C stopped the highs solve") == 3, out + err


# A thread a join() left for ended still solves on HiGHS as the interpreter
# exits; the exit waits for the solve the Ctrl-C stopped, whatever exit
# functions the user registered before or after, and after a reset of them.
EXIT_CASES = {
    "joined-exit-before": "user exit function ran",
    "joined-exit-after": "user exit function ran",
    "joined-cleared": None,
}


@pytest.mark.parametrize("round_", [1, 2, 3])
@pytest.mark.parametrize("case", EXIT_CASES)
def test_the_exit_waits_for_the_solves_a_ctrl_c_stopped(program, tmp_path, ctrl_c_child, case, round_):
    code = CHILD.format(examples=EXAMPLES, tests=TESTS, road="highs", case=case, limit=LIMIT, short=SHORT)
    returned, out, err = ctrl_c_child(code, marker="solving", to_group=True, env=program(SLEEPS_FIRST), cwd=tmp_path,
                                      timeout=HANG_LIMIT)
    assert (returned, "terminate called" in err) == (-signal.SIGINT, False), out + err
    assert err.count("A Ctrl-C stopped the highs solve") == 3, out + err
    if EXIT_CASES[case] is not None:
        assert EXIT_CASES[case] in out, out + err


# SCIP refuses an interrupt while it sets up its search, with an error of its
# own: the Ctrl-C comes at that moment (the child sends it itself), and the
# solve still stops, with nothing said but the front's line.
SETTING_UP = """
import os, random, signal, sys, threading, time
import pyomo.environ as pyo
from tovarin.optimization.Solver.solver import solve_pyomo_model

SIZE, SETTING_UP_ITS_SEARCH, LIMIT = 20000, 8, {limit}
random.seed(1)
m = pyo.ConcreteModel()
m.I = pyo.RangeSet(0, SIZE - 1)
m.x = pyo.Var(m.I, domain=pyo.Integers, bounds=(0, 10))
m.c = pyo.Constraint(m.I, rule=lambda m, i: sum(random.randint(1, 9) * m.x[(i + 7 * k) % SIZE] for k in range(5))
                     >= random.randint(5, 40))
m.o = pyo.Objective(expr=sum(random.randint(1, 9) * m.x[i] for i in m.I))


def scip_model():
    for frame in sys._current_frames().values():
        while frame is not None:
            if frame.f_code.co_name == "solve" and "scip_model" in frame.f_locals:
                return frame.f_locals["scip_model"]
            frame = frame.f_back


def ctrl_c_as_scip_sets_up_its_search():
    global ctrl_c_at
    model = None
    while model is None:
        time.sleep(0.001)
        model = scip_model()
    while model.getStage() < SETTING_UP_ITS_SEARCH:
        pass
    ctrl_c_at = time.monotonic()
    os.kill(os.getpid(), signal.SIGINT)


threading.Thread(target=ctrl_c_as_scip_sets_up_its_search, daemon=True).start()
try:
    solve_pyomo_model(None, {{}}, m, "scip", lambda p, c, m: ({{"x": 1}}, None), {{"time_limit": LIMIT}})
    print("ran on")
except KeyboardInterrupt:
    print(f"interrupted {{time.monotonic() - ctrl_c_at:.1f}} s after the Ctrl-C")
"""


def test_a_ctrl_c_as_scip_sets_up_its_search_stops_the_solve_quietly():
    for child in run_pythons([SETTING_UP.format(limit=LIMIT * 3)] * 3, timeout=HANG_LIMIT):
        seconds = re.fullmatch(r"interrupted ([\d.]+) s after the Ctrl-C\n", child.stdout)
        # SCIP stops at its next look between LP solves: this model's first
        # LP takes a few seconds.
        assert seconds and float(seconds[1]) < LIMIT, child.stdout + child.stderr
        assert child.stderr == "", child.stderr


# Gurobi puts a handler of its own over an ignored SIGINT as each
# optimisation starts, and the front stands in front of it: the Ctrl-C
# comes then (the child sends it itself), and still nothing stops.
IGNORED_UNDER_GUROBI = """
import os, signal, sys, threading
sys.path.insert(0, {examples!r})
sys.path.insert(0, {tests!r})
signal.signal(signal.SIGINT, signal.SIG_IGN)
import mid_solve
import market_split
from tovarin.optimization.Solver.solver import solve_pyomo_model


def ctrl_c_once_stood_in_front():
    while not mid_solve.counting_in_front():
        pass
    os.kill(os.getpid(), signal.SIGINT)
    print("sent", flush=True)


threading.Thread(target=ctrl_c_once_stood_in_front, daemon=True).start()
P = market_split.instance(0)
found = solve_pyomo_model(P, {{}}, market_split.pyomo_model(P), "gurobi", market_split.get_x, {{"time_limit": {short}}})
print(len(found[1]), "found")
"""


def test_an_ignored_ctrl_c_stops_nothing_under_gurobis_own_handler():
    code = IGNORED_UNDER_GUROBI.format(examples=EXAMPLES, tests=TESTS, short=SHORT)
    for child in run_pythons([code] * 3, timeout=HANG_LIMIT):
        assert child.returncode == 0 and child.stdout == "sent\n1 found\n", child.stdout + child.stderr
        assert "Ctrl-C" not in child.stderr and "Interrupt request" not in child.stdout, child.stderr
