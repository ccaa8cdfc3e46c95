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
import shutil
import signal
import subprocess
import sys
import time

import pytest
from conftest import run_python, run_pythons

EXAMPLES = str(pathlib.Path(__file__).resolve().parents[1] / "examples")
TESTS = str(pathlib.Path(__file__).resolve().parent)
# A solve that no Ctrl-C stops runs this long; a stopped one returns at once.
LIMIT = 20
# The solves that must run as usual.
SHORT = 2
HANG_LIMIT = 180

# Every child's first lines: the examples' and the tests' helpers on its
# path, then `before` (what must come before the package's import), the
# front, the market split instance (which no solver finishes within the
# limits here) and a model of one integer, which any road solves (the
# stand-in program's reading always gives it a solution).
PREAMBLE = """
import asyncio, atexit, os, signal, sys, threading, time
sys.path.insert(0, {examples!r})
sys.path.insert(0, {tests!r})
{before}
import market_split
import mid_solve
import pyomo.environ as pyo
from tovarin.optimization.Solver.solver import solve_pyomo_model
P = market_split.instance(0)


def one_integer():
    m = pyo.ConcreteModel()
    m.x = pyo.Var(domain=pyo.Integers, bounds=(1, 3))
    m.o = pyo.Objective(expr=m.x)
    return m


def read_one(p, c, m, opt=None):
    return {{"x": 1}}, None
"""


def child_code(body, before="", **fields):
    """The code of a child: the preamble, then `body` with `fields` filled in."""
    return (PREAMBLE + body).format(examples=EXAMPLES, tests=TESTS, before=before.format(**fields), **fields)


def ctrl_c_code(road, case, limit):
    """The child of the table below, for `case` on `road`."""
    return child_code(CHILD, before=BEFORE_THE_IMPORT, road=road, case=case, limit=limit, short=SHORT)


BEFORE_THE_IMPORT = """
ROAD, CASE, LIMIT, SHORT = {road!r}, {case!r}, {limit}, {short}
RUN_ON = ("ignored", "faulthandler-alone", "faulthandler-alone-early", "faulthandler-alone-aside", "faulthandler-main")
EARLY = CASE.endswith(("-early", "-aside"))
noted = []
if CASE == "joined-exit-before":
    atexit.register(print, "user exit function ran")


def note(number, frame):
    noted.append(number)


if CASE == "handler-before":
    signal.signal(signal.SIGINT, note)
if CASE == "ignored":
    signal.signal(signal.SIGINT, signal.SIG_IGN)
if CASE == "asyncio-handler-before-import":
    # asyncio's handler turns system calls' restart on: the flags CPython
    # gave its handler are not the ones it has when the package first looks.
    loop = asyncio.new_event_loop()
    loop.add_signal_handler(signal.SIGINT, note, signal.SIGINT, None)
if CASE in RUN_ON:
    LIMIT = SHORT
if EARLY:
    # Before the package is imported (aside: on another thread than the
    # main one): faulthandler keeps the interpreter's handler, to pass
    # signals on to with `chain`.
    import faulthandler
    faulthandler.register(signal.SIGINT, file=sys.stdout, all_threads=False, chain=CASE.startswith(
        "faulthandler-chain"))
if CASE.endswith("-aside"):
    importing = threading.Thread(target=__import__, args=("tovarin.optimization.Solver.solver",))
    importing.start()
    importing.join()
if CASE.startswith("faulthandler"):
    # faulthandler dumps the stack of the thread the signal lands on, and a
    # solver's own thread has none: every thread started from here on, and
    # the solver threads they start, leave SIGINT to the main thread, which
    # takes it back once they run (main_takes_ctrl_c).
    signal.pthread_sigmask(signal.SIG_BLOCK, {{signal.SIGINT}})


def main_takes_ctrl_c():
    if CASE.startswith("faulthandler"):
        signal.pthread_sigmask(signal.SIG_UNBLOCK, {{signal.SIGINT}})
"""

CHILD = """
import traceback
import pyomo.contrib.solver.solvers.highs as highs_interface
import pyomo.contrib.solver.solvers.scip.scip_direct as scip_interface
import pyomo.solvers.plugins.solvers.gurobi_direct as gurobi_interface


def solving(name, limit=None):
    model, get_x = ((one_integer(), read_one) if ROAD == "couenne"
                    else (market_split.pyomo_model(P), market_split.get_x))
    began = time.monotonic()
    try:
        found = solve_pyomo_model(P, {{}}, model, ROAD, get_x, {{"time_limit": limit or LIMIT, "PoolSolutions": 2}})
        outcome = f"{{len(found[1])}} found"
    except KeyboardInterrupt as raised:
        # Raised from the caller's line or the solver's own code, never from
        # the standard library's.
        last = traceback.extract_tb(raised.__traceback__)[-1].filename
        outcome = "interrupted" if not last.startswith(os.path.dirname(os.__file__)) else f"interrupted in {{last}}"
    # One write each, so that the threads' lines never run together.
    sys.stdout.write(f"{{name}}: {{outcome}} in {{time.monotonic() - began:.1f}} s\\n")


RUNS = {{mid_solve.call_at(highs_interface.Highs._solve, "_solver_model.run()"),
         mid_solve.call_at(scip_interface.ScipDirect.solve, "scip_model.optimize()"),
         mid_solve.call_at(gurobi_interface.GurobiDirect._apply_solver, "_solver_model.optimize(")}}
inside = threading.Event()


def solver_runs():
    if ROAD == "couenne":
        return open(os.environ["TOVARIN_PIDS"]).read() != ""
    return any(mid_solve.stands_at(frame, RUNS) for frame in sys._current_frames().values())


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
    # faulthandler's handler stands in front of the count, or alone.
    if CASE != "ignored" and not CASE.startswith("faulthandler"):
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


if CASE.startswith("faulthandler"):
    # A solve first, which starts the main thread's solver threads while
    # they leave SIGINT to it; then faulthandler, unless it came before,
    # as a user who wants stack dumps at Ctrl-C would set it, written where
    # the test counts them.
    import faulthandler
    solving("warm-up", SHORT)
    # The current thread's stack alone: a dump of every thread reads the
    # frames other threads are changing, and can crash the process.
    if not EARLY:
        faulthandler.register(signal.SIGINT, file=sys.stdout, all_threads=False, chain=CASE == "faulthandler-chain")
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
elif CASE in ("threads", "main-ended", "joined", "handler-before", "ignored", "lacking", "faulthandler-chain",
              "faulthandler-alone", "faulthandler-chain-early", "faulthandler-alone-early", "faulthandler-alone-aside"):
    if CASE == "lacking":
        import highspy
        del highspy.Highs.cancelSolve
    started = threads()
    main_takes_ctrl_c()
    ready()
    if CASE in ("threads", "main-ended", "lacking", "faulthandler-chain", "faulthandler-chain-early"):
        wait_for_ctrl_c()
    for thread in started:
        thread.join()
    if CASE == "handler-before":
        handler_report()
elif CASE in ("main-solves", "faulthandler-main", "faulthandler-chain-main-early"):
    started = threads(2)
    threading.Thread(target=ready).start()
    main_takes_ctrl_c()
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
        # The main thread's own solve, in its handling of the Ctrl-C.
        solving("main again", SHORT)
    for thread in started:
        thread.join()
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

    if CASE == "asyncio-handler-before-import":
        loop.run_until_complete(main())
    else:
        asyncio.run(main())
    if CASE != "asyncio-run":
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
    "asyncio-handler-before-import": (0, 3, 0, "handler ran 1 times"),
    # The main thread's solve in its own handling of the Ctrl-C, and a
    # worker's once it went on, run as usual.
    "handled-goes-on": (0, 3, 0, None),
    # An ignored Ctrl-C stops nothing.
    "ignored": (0, 0, 0, None),
    # faulthandler's dump, once, then the interpreter's handler it chains to,
    # registered after a solve or before the package's import.
    "faulthandler-chain": (-signal.SIGINT, 3, 0, None),
    "faulthandler-chain-early": (-signal.SIGINT, 3, 0, None),
    # On the main thread's solve, the KeyboardInterrupt leaves the call.
    "faulthandler-chain-main-early": (0, 2, 1, None),
    # faulthandler's dump alone, on a thread's solve or the main thread's:
    # nothing stops, as without the package.
    "faulthandler-alone": (0, 0, 0, None),
    "faulthandler-alone-early": (0, 0, 0, None),
    "faulthandler-alone-aside": (0, 0, 0, None),
    "faulthandler-main": (0, 0, 0, None),
}
# The cases whose Ctrl-C stops nothing.
RUN_ON = ("ignored", "faulthandler-alone", "faulthandler-alone-early", "faulthandler-alone-aside", "faulthandler-main")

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
    if road == "couenne" and case.startswith("faulthandler"):
        pytest.skip("the terminal's Ctrl-C ends a solver program itself where no solve stops")
    env = program(SLEEPS_FIRST)
    code = ctrl_c_code(road, case, LIMIT)
    returned, out, err = ctrl_c_child(code, marker="solving", to_group=True, env=env, cwd=tmp_path,
                                      timeout=HANG_LIMIT)
    status, stopped, interrupted, handler = CASES[case]
    solves = [SOLVE_LINE.match(line) for line in out.splitlines() if SOLVE_LINE.match(line)]
    first_solves = [solve for solve in solves if "again" not in solve["name"] and solve["name"] != "warm-up"]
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
    if case not in RUN_ON:
        assert len(quick) == told - interrupted, out + err
    else:
        assert sum(int(solve["outcome"].split()[0]) for solve in first_solves) > 0, out + err
    assert len(re.findall(rf"A Ctrl-C stopped the {road} solve", err)) == stopped, out + err
    if handler is not None:
        assert handler in out, out + err
    if case.startswith("faulthandler"):
        # As without the package: Gurobi's own handler, which takes the
        # signal in front of faulthandler's, hands it on twice.
        most = 2 if road == "gurobi" and case.startswith("faulthandler-chain") else 1
        assert 1 <= out.count("Stack (most recent call first)") <= most, out + err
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
    code = ctrl_c_code(road, "main-ended", LIMIT)
    returned, out, err = ctrl_c_child(code, marker="solving", to_group=True, env=program("exec sleep 60"),
                                      cwd=tmp_path, timeout=HANG_LIMIT)
    solves = [SOLVE_LINE.match(line) for line in out.splitlines() if SOLVE_LINE.match(line)]
    assert returned == -signal.SIGINT and len(solves) == 6, out + err
    assert all(float(solve["seconds"]) < LIMIT / 2 for solve in solves), out + err
    assert err.count(f"A Ctrl-C stopped the {road} solve") == 6, out + err


# Without the solver's own interrupt (an older highspy), its solves run on
# to their limit at a Ctrl-C, and one line says so; the rest stops as usual.
def test_a_solver_lacking_its_interrupt_runs_on_with_one_line(program, tmp_path, ctrl_c_child):
    code = ctrl_c_code("highs", "lacking", SHORT * 2)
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
    code = ctrl_c_code("highs", case, LIMIT)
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
import random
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
    for child in run_pythons([child_code(SETTING_UP, limit=LIMIT * 3)] * 3, timeout=HANG_LIMIT):
        seconds = re.fullmatch(r"interrupted ([\d.]+) s after the Ctrl-C\n", child.stdout)
        # SCIP stops at its next look between LP solves: this model's first
        # LP takes a few seconds.
        assert seconds and float(seconds[1]) < LIMIT, child.stdout + child.stderr
        assert child.stderr == "", child.stderr


# Gurobi would put a handler of its own over an ignored SIGINT as each of
# its calls starts; during the front's solves it puts none: the Ctrl-C comes
# as the optimisation runs (the child sends it itself), nothing stops, and
# the ignoring stays.
IGNORED_UNDER_GUROBI = """


def ctrl_c_as_gurobi_runs():
    mid_solve.wait_until_running("gurobi_direct.py")
    os.kill(os.getpid(), signal.SIGINT)
    print("sent", flush=True)


threading.Thread(target=ctrl_c_as_gurobi_runs, daemon=True).start()
found = solve_pyomo_model(P, {{}}, market_split.pyomo_model(P), "gurobi", market_split.get_x, {{"time_limit": {short}}})
print(len(found[1]), "found", signal.getsignal(signal.SIGINT) is signal.SIG_IGN)
"""


def test_an_ignored_ctrl_c_stops_nothing_during_a_gurobi_solve():
    code = child_code(IGNORED_UNDER_GUROBI, before="signal.signal(signal.SIGINT, signal.SIG_IGN)", short=SHORT)
    for child in run_pythons([code] * 3, timeout=HANG_LIMIT):
        assert child.returncode == 0 and child.stdout == "sent\n1 found True\n", child.stdout + child.stderr
        assert "Ctrl-C" not in child.stderr and "Interrupt request" not in child.stdout, child.stderr


# What other code set for SIGINT stays its own. A C library's handler set
# after the import (after a solve, or while a thread solves) gets the signal,
# once, and nothing stops; a default set while a thread solves ends the
# process.
C_HANDLER = r"""
#include <signal.h>
static volatile sig_atomic_t taken = 0;
static void take(int number) { (void)number; taken = taken + 1; }
int install(void) {
    struct sigaction action = {0};
    action.sa_handler = take;
    sigemptyset(&action.sa_mask);
    return sigaction(SIGINT, &action, 0);
}
int taken_count(void) { return taken; }
"""


@pytest.fixture(scope="module")
def c_handler(tmp_path_factory):
    """A shared library whose install() puts a C handler of its own in place
    for SIGINT, and whose taken_count() says how often it ran."""
    folder = tmp_path_factory.mktemp("c_handler")
    (folder / "handler.c").write_text(C_HANDLER)
    compiler = shutil.which("cc") or shutil.which("gcc")
    subprocess.run([compiler, "-shared", "-fPIC", "-o", str(folder / "handler.so"), str(folder / "handler.c")],
                   check=True)
    return str(folder / "handler.so")


OTHER_HANDLER = """
import ctypes
from solver_doubles import knapsack, get_x_knapsack
library = ctypes.CDLL({library!r})
CASE = {case!r}


def solving():
    found = solve_pyomo_model(P, {{}}, market_split.pyomo_model(P), "highs", market_split.get_x, {{"time_limit": {short}}})
    sys.stdout.write(f"thread: {{len(found[1])}} found\\n")


if CASE == "c-after":
    library.install()
    solve_pyomo_model({{}}, {{}}, knapsack(), "highs", get_x_knapsack, {{"time_limit": 5}})
else:
    thread = threading.Thread(target=solving)
    thread.start()
    mid_solve.wait_until_running("highs.py")
    if CASE == "c-during":
        library.install()
    else:
        signal.signal(signal.SIGINT, signal.SIG_DFL)
print("solving", flush=True)
deadline = time.monotonic() + {limit}
while library.taken_count() == 0 and time.monotonic() < deadline:
    time.sleep(0.01)
if CASE != "c-after":
    thread.join()
print("taken", library.taken_count())
"""

# Each case's exit status and what its handler took.
OTHER_CASES = {"c-after": (0, "taken 1"), "c-during": (0, "taken 1"), "default-during": (-signal.SIGINT, None)}


@pytest.mark.parametrize("case", OTHER_CASES)
def test_a_handler_set_by_other_code_gets_the_signal_as_without_the_package(ctrl_c_child, c_handler, case):
    code = child_code(OTHER_HANDLER, library=c_handler, case=case, short=SHORT,
                                limit=LIMIT)
    returned, out, err = ctrl_c_child(code, marker="solving", to_group=True, timeout=HANG_LIMIT)
    status, taken = OTHER_CASES[case]
    assert returned == status, out + err
    if taken is not None:
        assert taken in out and "KeyboardInterrupt" not in err, out + err
    assert "A Ctrl-C stopped" not in err, out + err


# The main thread switches SIGINT between the interpreter's handler and
# SIG_IGN while a thread solves: each swap of the count's finds what the
# user set last, so the ignoring set last holds, and the Ctrl-C the user
# ignores stops nothing.
TOGGLING = """
found = []
thread = threading.Thread(target=lambda: found.append(solve_pyomo_model(
    P, {{}}, market_split.pyomo_model(P), "highs", market_split.get_x, {{"time_limit": {limit}}})))
thread.start()
mid_solve.wait_until_running("highs.py")
overwritten = 0
for _ in range(300):
    signal.signal(signal.SIGINT, signal.default_int_handler)
    time.sleep(0.005)
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    time.sleep(0.01)
    overwritten += mid_solve.counting_in_front()
print("ignoring overwritten", overwritten, "times")
os.kill(os.getpid(), signal.SIGINT)
thread.join()
print("found", len(found[0][1]))
"""


def test_an_ignoring_set_while_a_thread_solves_is_never_written_over():
    code = child_code(TOGGLING, limit=SHORT * 4)
    for child in run_pythons([code] * 4, timeout=HANG_LIMIT):
        assert child.returncode == 0, child.stdout + child.stderr
        assert "ignoring overwritten 0 times" in child.stdout and "found 0" not in child.stdout, child.stdout
        assert child.stderr == "", child.stderr


# Gurobi's callback road on the main thread: the Ctrl-C comes once Gurobi
# calls the callback, and the call raises KeyboardInterrupt at once, as the
# road without callback does.
CALLBACK_ROAD = """
called = threading.Event()


def ready():
    called.wait()
    while not mid_solve.counting_in_front():
        time.sleep(0.001)
    print("solving", flush=True)


threading.Thread(target=ready, daemon=True).start()
began = time.monotonic()
try:
    found = solve_pyomo_model(P, {{}}, market_split.pyomo_model(P), "gurobi", market_split.get_x,
                              {{"time_limit": {limit}}}, live_callback=lambda model, where: called.set())
    print("returned", len(found[1]))
except KeyboardInterrupt:
    print(f"interrupted in {{time.monotonic() - began:.1f}} s")
"""


@pytest.mark.parametrize("round_", [1, 2])
def test_gurobis_callback_road_raises_keyboard_interrupt_on_the_main_thread(ctrl_c_child, round_):
    code = child_code(CALLBACK_ROAD, limit=LIMIT)
    returned, out, err = ctrl_c_child(code, marker="solving", to_group=True, timeout=HANG_LIMIT)
    seconds = re.search(r"interrupted in ([\d.]+) s", out)
    assert returned == 0 and seconds and float(seconds[1]) < LIMIT / 2, out + err
    assert not any(words in out + err for words in SOLVERS_OWN_WORDS), out + err


# A SCIP solve that keeps the GIL (pyscipopt relays SCIP's messages to Python
# once any model asked it to) stops at a Ctrl-C as any other, on the main
# thread and on another. No Python code of the child runs while it solves,
# so the Ctrl-C comes once the child has worked a second past its last line.
RELAYED = """
import pyscipopt
pyscipopt.Model().redirectOutput()


def solving():
    try:
        found = solve_pyomo_model(P, {{}}, market_split.pyomo_model(P), "scip", market_split.get_x,
                                  {{"time_limit": {limit}}})
        sys.stdout.write(f"returned at {{time.monotonic():.3f}}\\n")
    except KeyboardInterrupt:
        sys.stdout.write(f"interrupted at {{time.monotonic():.3f}}\\n")


with open({noted!r}, "w") as noted:
    noted.write(f"{{os.getpid()}} {{time.process_time()}}")
print("solving", flush=True)
if {on_main}:
    solving()
else:
    thread = threading.Thread(target=solving)
    thread.start()
    thread.join()
"""


def worked_a_second_more(noted):
    """Whether the child named in `noted` has used a second of processor time
    more than it noted there."""
    try:
        pid, at = noted.read_text().split()
        fields = pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    except (FileNotFoundError, ValueError):
        return False
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK") > float(at) + 1


@pytest.mark.parametrize("on_main, status", [(True, 0), (False, -signal.SIGINT)])
def test_a_scip_solve_that_keeps_the_gil_stops_at_a_ctrl_c(ctrl_c_child, tmp_path, on_main, status):
    noted = tmp_path / "noted"
    code = child_code(RELAYED, limit=LIMIT, noted=str(noted), on_main=on_main)
    sent = []

    def ready():
        if worked_a_second_more(noted):
            sent.append(time.monotonic())
            return True
        return False

    returned, out, err = ctrl_c_child(code, marker="solving", to_group=True, ready=ready, timeout=HANG_LIMIT)
    ended = re.search(r"(returned|interrupted) at ([\d.]+)", out)
    assert returned == status and ended, out + err
    assert ended[1] == ("interrupted" if on_main else "returned") and float(ended[2]) - sent[0] < 2, out + err
    assert not any(words in out + err for words in SOLVERS_OWN_WORDS), out + err


# A console records the KeyboardInterrupt it handled (sys.last_value); the
# main thread then returns as usual, and a worker's later solve is left alone.
HANDLED = """


def solving():
    return len(solve_pyomo_model({{}}, {{}}, one_integer(), {road!r}, read_one, {{"time_limit": 10}})[1])


solving()
try:
    os.kill(os.getpid(), signal.SIGINT)
    time.sleep(60)
except KeyboardInterrupt:
    sys.last_type, sys.last_value, sys.last_traceback = sys.exc_info()


def worker():
    threading.main_thread().join()
    print("worker found", solving(), flush=True)


threading.Thread(target=worker).start()
"""


@pytest.mark.parametrize("road", ["highs", "couenne"])
def test_a_handled_ctrl_c_a_console_recorded_leaves_later_solves_alone(program, tmp_path, road):
    env = program('solved "$1"')
    done = run_python(child_code(HANDLED, road=road), env=env, cwd=tmp_path, timeout=HANG_LIMIT)
    assert done.returncode == 0 and "worker found 1" in done.stdout, done.stdout + done.stderr
    assert "Ctrl-C" not in done.stderr, done.stderr


# Four solves in a pool of two threads, the main thread waiting for them:
# the Ctrl-C's KeyboardInterrupt leaves the main thread through a wait for
# the pool's queued work (the futures' results and the interpreter's wait for
# the pool at its exit, the `with` block's exit, multiprocessing's ThreadPool
# and its daemon workers), and the two solves still queued start while it
# unwinds, or after it ended, and end at once; so do they where the queued
# work waits for the main thread's end and evaluates a string first (which
# resets the interpreter's note of a KeyboardInterrupt that ended the last
# code it ran). So does one where the KeyboardInterrupt rises only once it
# runs its solver (solves take turns), having looked at the main thread
# before it rose.
POOL = """
import multiprocessing.pool
from concurrent.futures import ThreadPoolExecutor
ROAD, KIND = {road!r}, {kind!r}
NAMES = [f"solve {{n}}" for n in range(4)]


def raise_late(number, frame):
    import pyomo.contrib.solver.solvers.highs as highs_interface
    import pyomo.solvers.plugins.solvers.gurobi_direct as gurobi_interface
    runs = {{mid_solve.call_at(highs_interface.Highs._solve, "_solver_model.run()"),
            mid_solve.call_at(gurobi_interface.GurobiDirect._apply_solver, "_solver_model.optimize(")}}
    while not any(map(queued_solve_at(runs), sys._current_frames().values())):
        time.sleep(0.001)
    raise KeyboardInterrupt


def queued_solve_at(runs):
    def at(frame):
        if not mid_solve.stands_at(frame, runs):
            return False
        while frame.f_code is not solving.__code__:
            frame = frame.f_back
        return frame.f_locals["name"] in NAMES[2:]
    return at


def solving(name):
    if KIND == "eval first" and name in NAMES[2:]:
        # Once the main thread has ended, as the interpreter waits for the
        # pool: nothing run afterwards undoes that.
        main = threading.main_thread().ident
        while not mid_solve.inside_function(sys._current_frames().get(main), "_python_exit"):
            time.sleep(0.001)
        eval("0")
    model = market_split.pyomo_model(P)
    began = time.monotonic()
    found = solve_pyomo_model(P, {{}}, model, ROAD, market_split.get_x, {{"time_limit": {limit}}})
    sys.stdout.write(f"{{name}}: {{len(found[1])}} found in {{time.monotonic() - began:.1f}} s\\n")


def under_way():
    mid_solve.wait_until_inside(solving, "solve_pyomo_model", 2)
    mid_solve.wait_until_running({{"highs": "highs.py", "gurobi": "gurobi_direct.py"}}.get(ROAD, "shellcmd.py"))
    # The Ctrl-C comes once the front's count stands in front.
    while not mid_solve.counting_in_front():
        time.sleep(0.001)
    print("solving", flush=True)


if KIND == "raised late":
    signal.signal(signal.SIGINT, raise_late)
if KIND in ("with", "raised late"):
    with ThreadPoolExecutor(2) as pool:
        futures = [pool.submit(solving, name) for name in NAMES]
        under_way()
        for future in futures:
            future.result()
elif KIND == "thread pool":
    pool = multiprocessing.pool.ThreadPool(2)
    done = pool.map_async(solving, NAMES, chunksize=1)
    under_way()
    done.wait()
else:
    pool = ThreadPoolExecutor(2)
    futures = [pool.submit(solving, name) for name in NAMES]
    under_way()
    for future in futures:
        future.result()
"""

POOL_KINDS = ["futures", "with", "thread pool", "eval first", "raised late"]


@pytest.mark.parametrize("kind", POOL_KINDS)
@pytest.mark.parametrize("road", ["highs", "gurobi", "couenne"])
def test_solves_queued_in_a_pool_end_at_once_after_the_ctrl_c(program, tmp_path, ctrl_c_child, road, kind):
    if (road, kind) == ("couenne", "raised late"):
        pytest.skip("a program's solve looks at the main thread at each of its waits")
    env = program("exec sleep 60")
    code = child_code(POOL, road=road, kind=kind, limit=LIMIT)
    returned, out, err = ctrl_c_child(code, marker="solving", to_group=True, env=env, cwd=tmp_path,
                                      timeout=HANG_LIMIT)
    solves = [SOLVE_LINE.match(line) for line in out.splitlines() if SOLVE_LINE.match(line)]
    # multiprocessing's workers are daemon threads: the interpreter may end
    # before the last of them writes its line. A string evaluated after the
    # main thread ended resets the interpreter's note of its KeyboardInterrupt,
    # and with it the exit status the interpreter gives.
    status = 1 if kind == "eval first" else -signal.SIGINT
    assert returned == status and len(solves) >= (2 if kind == "thread pool" else 4), out + err
    assert all(float(solve["seconds"]) < LIMIT / 2 for solve in solves), out + err
    assert err.count(f"A Ctrl-C stopped the {road} solve") == len(solves), out + err
    assert not any(words in out + err for words in SOLVERS_OWN_WORDS), out + err


# A Ctrl-C at each moment of a process's first solve, as it imports the
# solver's interface (at the n-th module it loads), caught by the caller:
# nothing is left half made, and the next solve finds its solution.
# Its own first lines, not the preamble's: the fewer modules loaded before
# the call, the more moments its set-up has.
FIRST_SET_UP = """
import os, signal, sys
sys.path.insert(0, {tests!r})
from solver_doubles import knapsack, get_x_knapsack
from tovarin.optimization.Solver.solver import solve_pyomo_model
loaded = 0


def at_each_load(event, arguments):
    global loaded
    if event == "import":
        loaded += 1
        if loaded == {moment}:
            os.kill(os.getpid(), signal.SIGINT)


sys.addaudithook(at_each_load)
try:
    solve_pyomo_model({{}}, {{}}, knapsack(), {road!r}, get_x_knapsack, {{"time_limit": 10}})
    print("ran on")
except KeyboardInterrupt:
    print("interrupted")
print("found", len(solve_pyomo_model({{}}, {{}}, knapsack(), {road!r}, get_x_knapsack, {{"time_limit": 10}})[1]))
"""

SET_UP_MOMENTS = [1, 3, 10, 25, 50, 75, 100, 120]


@pytest.mark.parametrize("road", ["highs", "scip"])
def test_a_ctrl_c_during_a_first_solves_set_up_breaks_nothing(road):
    codes = [FIRST_SET_UP.format(tests=TESTS, road=road, moment=moment) for moment in SET_UP_MOMENTS]
    for moment, child in zip(SET_UP_MOMENTS, run_pythons(codes, timeout=HANG_LIMIT)):
        assert child.returncode == 0, (moment, child.stdout + child.stderr)
        # The held Ctrl-C is handed over as the set-up ends: the first call
        # raises, and the next finds its solution.
        assert child.stdout == "interrupted\nfound 1\n", (moment, child.stdout + child.stderr)
        assert child.stderr == "", (moment, child.stderr)


# The exit functions reset or run by the host while daemon threads solve on
# HiGHS; a Ctrl-C then ends the process with Python's own status, the exit
# still waiting for the solves it stopped (HiGHS aborts the process when a
# thread is inside it as the interpreter finalizes).
RESET_THEN_CTRL_C = """


def solving():
    model = market_split.pyomo_model(P)
    solve_pyomo_model(P, {{}}, model, "highs", market_split.get_x, {{"time_limit": {limit}}})


for _ in range(2):
    threading.Thread(target=solving, daemon=True).start()
mid_solve.wait_until_inside(solving, "solve_pyomo_model", 2)
mid_solve.wait_until_running("highs.py")
atexit.{reset}()
print("solving", flush=True)
while True:
    time.sleep(0.05)
"""


@pytest.mark.parametrize("round_", [1, 2, 3])
@pytest.mark.parametrize("reset", ["_clear", "_run_exitfuncs"])
def test_a_ctrl_c_after_the_exit_functions_were_reset_ends_with_pythons_status(ctrl_c_child, reset, round_):
    code = child_code(RESET_THEN_CTRL_C, limit=LIMIT, reset=reset)
    returned, out, err = ctrl_c_child(code, marker="solving", to_group=True, timeout=HANG_LIMIT)
    assert (returned, "terminate called" in err) == (-signal.SIGINT, False), out + err


# Solves on every road leave the exit functions as they found them: nothing
# is registered per call.
MANY_SOLVES = """
ROADS = ["highs", "scip", "gurobi", "couenne"]


def solve_on_every_road():
    for road in ROADS:
        assert len(solve_pyomo_model({{}}, {{}}, one_integer(), road, read_one, {{"time_limit": 10}})[1]) == 1


solve_on_every_road()
before = atexit._ncallbacks()
for _ in range(25):
    solve_on_every_road()
print("exit functions", before, atexit._ncallbacks())
"""


def test_many_solves_leave_the_exit_functions_as_they_found_them(program, tmp_path):
    done = run_python(child_code(MANY_SOLVES), env=program('solved "$1"'), cwd=tmp_path, timeout=HANG_LIMIT)
    counts = re.search(r"exit functions (\d+) (\d+)", done.stdout)
    assert done.returncode == 0 and counts and counts[1] == counts[2], done.stdout + done.stderr


# A Ctrl-C taken by the last exit function, its handler run there: what the
# package does after a Ctrl-C's handler comes as the interpreter finalizes,
# with the import system gone, and must neither fail nor print.
CTRL_C_AS_THE_INTERPRETER_ENDS = """
signal.signal(signal.SIGINT, lambda number, frame: None)
atexit.register(os.kill, os.getpid(), signal.SIGINT)
"""

AND_CODE_RUN_THEN = """
solve_pyomo_model({{}}, {{}}, one_integer(), "highs", read_one, {{"time_limit": 10}})


class RunsAsTheInterpreterEnds:
    def __del__(self):
        for _ in range(200):
            time.sleep(0.01)
        print("ran")


last = RunsAsTheInterpreterEnds()
"""


def test_a_ctrl_c_as_the_interpreter_ends_leaves_it_quiet():
    code = child_code(AND_CODE_RUN_THEN, before=CTRL_C_AS_THE_INTERPRETER_ENDS)
    for child in run_pythons([code] * 3, timeout=HANG_LIMIT):
        assert (child.returncode, child.stdout, child.stderr) == (0, "ran\n", ""), child.stdout + child.stderr


# A fork child's own Ctrl-C state is renewed before any Python at-fork hook
# runs: a hook of the user's, registered before the package's import (and so
# before any hook of the package's), solves on SCIP in the child, and a
# Ctrl-C there stops that solve at once.
FORK_HOOK = """
def in_the_child():
    def ctrl_c_once_solving():
        mid_solve.wait_until_running("scip_direct.py")
        os.kill(os.getpid(), signal.SIGINT)

    threading.Thread(target=ctrl_c_once_solving, daemon=True).start()
    began = time.monotonic()
    try:
        solve_pyomo_model(P, {{}}, market_split.pyomo_model(P), "scip", market_split.get_x, {{"time_limit": {limit}}})
        print("ran on", flush=True)
    except KeyboardInterrupt:
        print(f"interrupted in {{time.monotonic() - began:.1f}} s", flush=True)
    os._exit(0)


os.register_at_fork(after_in_child=in_the_child)
"""

AND_THEN_FORK = """
from solver_doubles import knapsack, get_x_knapsack
solve_pyomo_model({{}}, {{}}, knapsack(), "scip", get_x_knapsack, {{"time_limit": 5}})
os.waitpid(os.fork(), 0)
"""


def test_a_fork_childs_ctrl_c_state_is_renewed_before_any_python_hook():
    code = child_code(AND_THEN_FORK, before=FORK_HOOK, limit=LIMIT)
    for child in run_pythons([code] * 3, timeout=HANG_LIMIT):
        seconds = re.fullmatch(r"interrupted in ([\d.]+) s\n", child.stdout)
        assert child.returncode == 0 and seconds and float(seconds[1]) < LIMIT / 2, child.stdout + child.stderr


# _thread.interrupt_main() sends no signal: the package does not see it,
# the main thread's SCIP solve runs on, and its KeyboardInterrupt is raised
# where the interpreter next looks, not held as a Ctrl-C's would be.
INTERRUPT_MAIN = """
import _thread


def interrupt_once_solving():
    # Inside SCIP's optimisation, which lasts its whole limit: Pyomo's check
    # of whether SCIP is there takes any exception for SCIP missing, and the
    # model's making is over before a loaded machine's look may see it.
    import pyomo.contrib.solver.solvers.scip.scip_direct as scip_interface
    runs = {{mid_solve.call_at(scip_interface.ScipDirect.solve, "scip_model.optimize()")}}
    main = threading.main_thread().ident
    while not mid_solve.stands_at(sys._current_frames().get(main), runs):
        time.sleep(0.001)
    _thread.interrupt_main()


threading.Thread(target=interrupt_once_solving, daemon=True).start()
try:
    solve_pyomo_model(P, {{}}, market_split.pyomo_model(P), "scip", market_split.get_x, {{"time_limit": {short}}})
    print("returned")
except KeyboardInterrupt:
    print("interrupted")
"""


def test_interrupt_main_is_not_taken_for_a_ctrl_c_and_never_lost():
    code = child_code(INTERRUPT_MAIN, short=SHORT)
    for child in run_pythons([code] * 2, timeout=HANG_LIMIT):
        assert (child.returncode, child.stdout) == (0, "interrupted\n"), child.stdout + child.stderr
        assert "Ctrl-C" not in child.stderr, child.stderr


# The kernel may hand a process's Ctrl-C to any thread: one handed to a
# worker (by the test, to that thread alone) wakes the main thread blocked in
# a lock's wait, whose handler runs once for it, and stops the worker's
# solve; one handed to the worker once it idles does the same.
HANDED_TO_A_WORKER = """
def handler(number, frame):
    sys.stdout.write("handled\\n")
    raise KeyboardInterrupt


solve_pyomo_model({{}}, {{}}, one_integer(), "highs", read_one, {{"time_limit": 10}})
signal.signal(signal.SIGINT, handler)
answers = []


def solving_then_idling(done):
    answers.append(solve_pyomo_model(P, {{}}, market_split.pyomo_model(P), "highs", market_split.get_x,
                                     {{"time_limit": {limit}}}))
    done.wait()


done = threading.Event()
worker = threading.Thread(target=solving_then_idling, args=(done,))
worker.start()
mid_solve.wait_until_running("highs.py")
for _ in range(2):
    began = time.monotonic()
    try:
        print("blocked; the worker is", worker.native_id, flush=True)
        threading.Event().wait()
    except KeyboardInterrupt:
        sys.stdout.write(f"woken in {{time.monotonic() - began:.1f}} s\\n")
done.set()
worker.join()
print("worker's solve optimal:", answers[0][0])
"""


def test_a_ctrl_c_handed_to_a_worker_wakes_the_main_thread_once(ctrl_c_child):
    code = child_code(HANDED_TO_A_WORKER, limit=LIMIT)
    returned, out, err = ctrl_c_child(code, marker="blocked", to_thread=True, ctrl_cs=2, timeout=HANG_LIMIT)
    woken = [float(seconds) for seconds in re.findall(r"^woken in ([\d.]+) s$", out, re.M)]
    assert returned == 0 and len(woken) == 2 and max(woken) < LIMIT / 2, out + err
    assert out.count("handled") == 2 and "worker's solve optimal: False" in out, out + err
    assert err.count("A Ctrl-C stopped the highs solve") == 1, err


# Once a Ctrl-C came and was handled, a KeyboardInterrupt the program raises
# itself, or that interrupt_main() gives, is not that Ctrl-C's: the main
# thread handling it stops no thread's solve and prints no Ctrl-C line. The
# first comes once both threads have answered, as the package cannot tell a
# KeyboardInterrupt raised in the moments before it saw the main thread run
# the Ctrl-C's handler from the handler's own.
OWN_KEYBOARD_INTERRUPT = """
import _thread
answered = threading.Semaphore(0)


def solving_until(done):
    answers = []
    while not done.is_set():
        answers.append(solve_pyomo_model({{}}, {{}}, one_integer(), {road!r}, read_one, {{"time_limit": 10}})[0])
        if len(answers) == 1:
            answered.release()
    sys.stdout.write(f"stopped {{answers.count(False)}} of {{len(answers)}}\\n")


def wait_for_it():
    for _ in range(1200):
        time.sleep(0.05)


solve_pyomo_model({{}}, {{}}, one_integer(), {road!r}, read_one, {{"time_limit": 10}})
try:
    os.kill(os.getpid(), signal.SIGINT)
    wait_for_it()
except KeyboardInterrupt:
    pass
done = threading.Event()
workers = [threading.Thread(target=solving_until, args=(done,)) for _ in range(2)]
for worker in workers:
    worker.start()
for worker in workers:
    answered.acquire()
for _ in range(3):
    try:
        {own}
        wait_for_it()
    except KeyboardInterrupt:
        # Handled while the workers solve.
        time.sleep(0.5)
done.set()
for worker in workers:
    worker.join()
"""


@pytest.mark.parametrize("own", ["raise KeyboardInterrupt", "_thread.interrupt_main()"])
@pytest.mark.parametrize("road", ["highs", "couenne"])
def test_a_keyboard_interrupt_of_the_programs_own_stops_no_solve(program, tmp_path, road, own):
    env = program('solved "$1"')
    done = run_python(child_code(OWN_KEYBOARD_INTERRUPT, road=road, own=own), env=env, cwd=tmp_path,
                      timeout=HANG_LIMIT)
    stopped = re.findall(r"^stopped (\d+) of (\d+)$", done.stdout, re.M)
    assert done.returncode == 0 and len(stopped) == 2, done.stdout + done.stderr
    assert all(int(count) == 0 and int(solves) > 0 for count, solves in stopped), done.stdout
    assert "Ctrl-C" not in done.stderr, done.stderr


# faulthandler chained after a solve, and a SIGINT that the process's own
# code sends to one of its threads (idle, here): the dump comes once per
# signal, and the main thread's KeyboardInterrupt once, as without the
# package; the main thread is not woken with a signal of its own, which
# would reach faulthandler's handler a second time.
RAISED_HERE = """
import faulthandler
solve_pyomo_model({{}}, {{}}, one_integer(), "highs", read_one, {{"time_limit": 10}})
faulthandler.register(signal.SIGINT, file=sys.stdout, all_threads=False, chain=True)
idle_until = threading.Event()
idle = threading.Thread(target=idle_until.wait)
idle.start()
interrupted = 0
for _ in range(3):
    try:
        signal.pthread_kill(idle.ident, signal.SIGINT)
        for _ in range(600):
            time.sleep(0.05)
    except KeyboardInterrupt:
        interrupted += 1
idle_until.set()
idle.join()
print("interrupted", interrupted)
"""


def test_a_signal_raised_for_one_thread_reaches_faulthandler_once():
    for done in run_pythons([child_code(RAISED_HERE)] * 3, timeout=HANG_LIMIT):
        assert done.returncode == 0 and done.stdout.endswith("interrupted 3\n"), done.stdout + done.stderr
        assert done.stdout.count("Stack (most recent call first)") == 3, done.stdout


# A SIGINT a worker sends to itself wakes no one, as without the package:
# the main thread, asleep, takes its KeyboardInterrupt once the sleep is
# over. The worker sends it once the main thread is in its sleep.
RAISED_FOR_ITSELF = """
solve_pyomo_model({{}}, {{}}, one_integer(), "highs", read_one, {{"time_limit": 10}})
SLEEP = 3


def sleeping():
    time.sleep(SLEEP)


def raising_for_itself():
    while sys._current_frames()[threading.main_thread().ident].f_code is not sleeping.__code__:
        time.sleep(0.001)
    signal.pthread_kill(threading.get_ident(), signal.SIGINT)


threading.Thread(target=raising_for_itself).start()
began = time.monotonic()
try:
    sleeping()
    for _ in range(600):
        time.sleep(0.05)
except KeyboardInterrupt:
    print("interrupted after the sleep:", time.monotonic() - began >= SLEEP)
"""


def test_a_signal_a_worker_raises_for_itself_wakes_no_one():
    for done in run_pythons([child_code(RAISED_FOR_ITSELF)] * 3, timeout=HANG_LIMIT):
        assert (done.returncode, done.stdout) == (0, "interrupted after the sleep: True\n"), done.stdout + done.stderr


# A Ctrl-C while the front asks a program its version (a program that
# answers slowly, here not at all) stops the solve; the program is not
# reported missing.
VERSION_ASKED = """


def ready():
    while open(os.environ["TOVARIN_PIDS"]).read() == "":
        time.sleep(0.001)
    print("solving", flush=True)


threading.Thread(target=ready, daemon=True).start()
# One write: a join() that a KeyboardInterrupt cut short leaves the worker
# for ended, and the interpreter may finalize between two writes of a print.
worker = threading.Thread(target=lambda: sys.stdout.write("returned {{}}\\n".format(solve_pyomo_model(
    {{}}, {{}}, one_integer(), "couenne", read_one, {{"time_limit": {limit}}})[1])))
worker.start()
while worker.is_alive():
    worker.join(0.05)
"""


def test_a_ctrl_c_while_a_program_is_asked_its_version_stops_the_solve(program, tmp_path, ctrl_c_child):
    env = program("")
    (tmp_path / "bin" / "couenne").write_text('#!/bin/sh\necho $$ >> "$TOVARIN_PIDS"\nexec sleep 60\n')
    returned, out, err = ctrl_c_child(child_code(VERSION_ASKED, limit=LIMIT), marker="solving", to_group=True, env=env,
                                      cwd=tmp_path, timeout=HANG_LIMIT)
    assert (returned, out.splitlines()[-1:]) == (-signal.SIGINT, ["returned []"]), out + err
    assert "not available" not in err and "A Ctrl-C stopped the couenne solve" in err, err


# A KeyboardInterrupt that ends code run from a string (exec or eval, as a
# script step run with exec(open(path).read()) or a console's statement) and
# is caught leaves later solves alone, on the main thread and on another: the
# interpreter's note of it speaks of that string's run, not of the main
# thread's end.
CAUGHT_FROM_A_STRING = """
try:
    {statement}
except KeyboardInterrupt:
    pass
found = []
worker = threading.Thread(target=lambda: found.append(solve_pyomo_model(
    {{}}, {{}}, one_integer(), "scip", read_one, {{"time_limit": 10}})))
worker.start()
worker.join()
print("main found", len(solve_pyomo_model({{}}, {{}}, one_integer(), "highs", read_one, {{"time_limit": 10}})[1]),
      "thread found", len(found[0][1]))
"""


@pytest.mark.parametrize("statement", ['exec("raise KeyboardInterrupt")',
                                       'eval("(_ for _ in ()).throw(KeyboardInterrupt)")'])
def test_a_keyboard_interrupt_caught_from_a_string_leaves_later_solves_alone(statement):
    done = run_python(child_code(CAUGHT_FROM_A_STRING, statement=statement), timeout=HANG_LIMIT)
    assert (done.returncode, done.stdout) == (0, "main found 1 thread found 1\n"), done.stdout + done.stderr
    assert "Ctrl-C" not in done.stderr, done.stderr


# An interactive session: a statement that a Ctrl-C ended, then a worker's
# solve at the next prompt finds its solution.
CONSOLE_STATEMENTS = (
    "os.kill(os.getpid(), signal.SIGINT); time.sleep(60)\n"
    "worker = threading.Thread(target=lambda: print('worker found', len(solve_pyomo_model("
    "{}, {}, one_integer(), 'highs', read_one, {'time_limit': 10})[1]), flush=True)); "
    "worker.start(); worker.join()\n"
)


def test_a_console_statement_ended_by_a_ctrl_c_leaves_a_workers_solve_alone():
    done = subprocess.run([sys.executable, "-i", "-c", child_code("")], input=CONSOLE_STATEMENTS,
                          capture_output=True, text=True, timeout=HANG_LIMIT)
    assert "KeyboardInterrupt" in done.stderr and "worker found 1" in done.stdout, done.stdout + done.stderr
    assert "Ctrl-C" not in done.stderr, done.stderr


# A loop of small Gurobi solves on the main thread, Ctrl-C after Ctrl-C (each
# sent once the last one's KeyboardInterrupt came): every one raises, and no
# solve reads as an error of Gurobi's.
GUROBI_LOOP = """
m = one_integer()
interrupted = 0
while interrupted < {count}:
    try:
        # Within the try: the next Ctrl-C comes once this is read.
        sys.stdout.write(f"solving {{interrupted}}\\n")
        while True:
            solve_pyomo_model({{}}, {{}}, m, "gurobi", read_one, {{"time_limit": 10}})
    except KeyboardInterrupt:
        interrupted += 1
"""

CTRL_CS = 10


def test_every_ctrl_c_on_a_loop_of_gurobi_solves_raises(ctrl_c_child):
    # A lost Ctrl-C never gets the next line: the child loops until its time
    # limit.
    returned, out, err = ctrl_c_child(child_code(GUROBI_LOOP, count=CTRL_CS), marker="solving", to_group=True,
                                      ctrl_cs=CTRL_CS, timeout=HANG_LIMIT)
    assert out.splitlines() == [f"solving {sent}" for sent in range(CTRL_CS)], out + err
    assert returned == 0, out + err
    assert "termination condition: error" not in err and "Traceback" not in err, err


# A model large enough that Pyomo loads it into HiGHS for seconds, on the
# main thread; the Ctrl-C comes while it loads and raises there, before
# HiGHS runs, as under plain Pyomo.
LARGE_LOAD = """
import highspy
ran = []
run = highspy.Highs.run
highspy.Highs.run = lambda self, *args: ran.append(1) or run(self, *args)
SIZE = 150000
m = pyo.ConcreteModel()
m.x = pyo.Var(range(SIZE), domain=pyo.Binary)
m.c = pyo.Constraint(expr=sum(m.x[i] for i in range(SIZE)) >= 1)
m.o = pyo.Objective(expr=sum(m.x[i] for i in range(SIZE)))


def ctrl_c_as_it_loads():
    mid_solve.wait_until_running("contrib/solver/solvers/highs.py")
    os.kill(os.getpid(), signal.SIGINT)


threading.Thread(target=ctrl_c_as_it_loads, daemon=True).start()
try:
    solve_pyomo_model({{}}, {{}}, m, "highs", lambda p, c, m: ({{"x": 1}}, None), {{"time_limit": 60}})
    print("returned")
except KeyboardInterrupt:
    print("interrupted", "after HiGHS ran" if ran else "before HiGHS ran")
"""


def test_a_ctrl_c_while_a_large_model_loads_raises_there():
    done = run_python(child_code(LARGE_LOAD), timeout=HANG_LIMIT)
    assert (done.returncode, done.stdout) == (0, "interrupted before HiGHS ran\n"), done.stdout + done.stderr


# A host that runs the exit functions itself and goes on (as embedding hosts
# and test runners do): later solves run as usual on every thread, and
# nothing says the interpreter exited.
AFTER_A_HOSTS_EXIT_RUN = """
solve_pyomo_model({{}}, {{}}, one_integer(), "highs", read_one, {{"time_limit": 10}})
atexit._run_exitfuncs()
found = []
worker = threading.Thread(target=lambda: found.append(solve_pyomo_model(
    {{}}, {{}}, one_integer(), "highs", read_one, {{"time_limit": 10}})))
worker.start()
worker.join()
print("thread found", len(found[0][1]), "main found",
      len(solve_pyomo_model({{}}, {{}}, one_integer(), "scip", read_one, {{"time_limit": 10}})[1]))
"""


def test_solves_after_a_hosts_own_run_of_the_exit_functions_run_as_usual():
    for done in run_pythons([child_code(AFTER_A_HOSTS_EXIT_RUN)] * 2, timeout=HANG_LIMIT):
        assert (done.returncode, done.stdout) == (0, "thread found 1 main found 1\n"), done.stdout + done.stderr
        assert done.stderr == "", done.stderr


# Where this Python lacks a private name the front reads, one line says what
# is lost, and the rest goes on: threading's step at the shutdown's start
# (the main thread's end by a Ctrl-C), or sys._current_exceptions (a thread's
# solve begun while the main thread handles a Ctrl-C then runs as usual,
# where it stops otherwise).
HIDDEN = """
solve_pyomo_model({{}}, {{}}, one_integer(), "highs", read_one, {{"time_limit": 10}})
try:
    os.kill(os.getpid(), signal.SIGINT)
    time.sleep(60)
except KeyboardInterrupt:
    found = []
    worker = threading.Thread(target=lambda: found.append(solve_pyomo_model(
        {{}}, {{}}, one_integer(), "highs", read_one, {{"time_limit": 10}})))
    worker.start()
    worker.join()
    print("thread found", len(found[0][1]))
"""

HIDDEN_NAMES = {
    "threading._register_atexit": ("import threading\ndel threading._register_atexit", 0,
                                   "This Python does not tell whether its main thread ended with a KeyboardInterrupt"),
    "sys._current_exceptions": ("del sys._current_exceptions", 1, "lacks sys._current_exceptions"),
    "nothing": ("", 0, "A Ctrl-C stopped the highs solve"),
}


@pytest.mark.parametrize("hidden", HIDDEN_NAMES)
def test_a_missing_private_name_is_said_once_and_the_rest_goes_on(hidden):
    before, found, line = HIDDEN_NAMES[hidden]
    done = run_python(child_code(HIDDEN, before=before), timeout=HANG_LIMIT)
    assert (done.returncode, done.stdout) == (0, f"thread found {found}\n"), done.stdout + done.stderr
    assert done.stderr.count(line) == 1, done.stderr


# Gurobi used by itself on the main thread, beside the front's Gurobi solves
# on a worker, keeps its own handling of a Ctrl-C, as without the package,
# and leaves SIGINT as it found it. After seconds of both at once (their
# calls race), the handler in place is the count or the interpreter's,
# restarting no call, and a Ctrl-C raises KeyboardInterrupt. Then a plain
# optimisation on the main thread, while a front solve runs on a worker,
# stops at a Ctrl-C Gurobi's way (no KeyboardInterrupt, the front solve runs
# on), and the next Ctrl-C stops the front solve and raises.
BESIDE_THE_FRONT = """
import gurobipy as gp
import pyomo.solvers.plugins.solvers.gurobi_direct as gurobi_interface
RUNS = {{mid_solve.call_at(gurobi_interface.GurobiDirect._apply_solver, "_solver_model.optimize(")}}


def front_solves(until):
    while time.monotonic() < until:
        solve_pyomo_model({{}}, {{}}, one_integer(), "gurobi", read_one, {{"time_limit": 10}})


def plain_optimize():
    with gp.Env(params={{"OutputFlag": 0}}) as env, gp.Model(env=env) as m:
        m.addVar(ub=1, obj=-1)
        m.optimize()


def market_split_in_gurobipy(env):
    m = gp.Model(env=env)
    x = m.addMVar(P["a"].shape[1], vtype=gp.GRB.BINARY)
    s_plus, s_minus = m.addMVar(len(P["b"])), m.addMVar(len(P["b"]))
    m.addConstr(P["a"] @ x + s_plus - s_minus == P["b"])
    m.setObjective(s_plus.sum() + s_minus.sum())
    m.Params.TimeLimit = {limit}
    return m


def whose_handler():
    if mid_solve.counting_in_front():
        return "the count"
    if mid_solve.sigint_action().handler == INTERPRETERS:
        return "the interpreter's"
    return "Gurobi's" if b"/libgurobi" in mid_solve.sigint_handler_image() else "another's"


def restarting_calls():
    return ", restarting calls" if mid_solve.sigint_action().flags & mid_solve.SA_RESTART else ""


def ctrl_c_raises():
    try:
        print("Ctrl-C", flush=True)
        # Short waits: the interpreter looks at signals between bytecodes.
        deadline = time.monotonic() + {limit}
        while time.monotonic() < deadline:
            time.sleep(0.05)
        return False
    except KeyboardInterrupt:
        return True


def long_front_solve():
    solve_pyomo_model(P, {{}}, market_split.pyomo_model(P), "gurobi", market_split.get_x, {{"time_limit": {limit}}})


# Gurobi's calls are the front's to steer from its first Gurobi solve on:
# before it, Gurobi has its way, as without the package.
solve_pyomo_model({{}}, {{}}, one_integer(), "gurobi", read_one, {{"time_limit": 10}})
until = time.monotonic() + {mixed}
worker = threading.Thread(target=front_solves, args=(until,))
worker.start()
while time.monotonic() < until:
    plain_optimize()
worker.join()
print("after both:", whose_handler() + restarting_calls())
print("a Ctrl-C raises:", ctrl_c_raises())

front = threading.Thread(target=long_front_solve)
front.start()
while not any(mid_solve.stands_at(frame, RUNS) for frame in sys._current_frames().values()):
    time.sleep(0.001)
plain = market_split_in_gurobipy(gp.Env(params={{"OutputFlag": 0}}))
told = []


def ctrl_c_once_optimizing(model, where):
    if not told:
        told.append(where)
        print("optimising under", whose_handler())
        print("Ctrl-C", flush=True)


try:
    plain.optimize(ctrl_c_once_optimizing)
    print("plain optimisation:", "interrupted" if plain.Status == gp.GRB.INTERRUPTED else plain.Status,
          "; front solve", "running" if front.is_alive() else "ended")
except KeyboardInterrupt:
    print("plain optimisation: KeyboardInterrupt")
print("a Ctrl-C raises:", ctrl_c_raises())
front.join()
"""

# The lines of a child above that kept Gurobi to itself, after the handler
# found after both.
GUROBIS_OWN_WORDS = "Interrupt request received"
BESIDE_THE_FRONT_LINES = [
    "a Ctrl-C raises: True",
    "optimising under Gurobi's",
    "plain optimisation: interrupted ; front solve running",
    "a Ctrl-C raises: True",
]


@pytest.mark.parametrize("round_", [1, 2])
def test_plain_gurobipy_beside_the_fronts_gurobi_solves_keeps_its_own_ctrl_c(ctrl_c_child, round_):
    from concurrent.futures import ThreadPoolExecutor

    code = child_code(BESIDE_THE_FRONT, before="INTERPRETERS = __import__('mid_solve').sigint_action().handler",
                      mixed=4, limit=LIMIT * 3)
    with ThreadPoolExecutor(4) as pool:
        children = list(pool.map(lambda _: ctrl_c_child(code, marker="Ctrl-C", to_group=True, ctrl_cs=3,
                                                        timeout=HANG_LIMIT), range(4)))
    for returned, out, err in children:
        lines = [line for line in out.splitlines() if line not in ("", "Ctrl-C", GUROBIS_OWN_WORDS)]
        assert returned == 0 and lines[1:] == BESIDE_THE_FRONT_LINES, out + err
        assert lines[0] in ("after both: the count", "after both: the interpreter's"), out + err
        assert err.count("A Ctrl-C stopped the gurobi solve") == 1, out + err
        # The plain optimisation's Ctrl-C alone was Gurobi's.
        assert out.count(GUROBIS_OWN_WORDS) == 1, out + err


# A library that puts its own SIGINT handler in place with signal(), as a
# Gurobi call does: a package standing in for gurobipy, put first on the
# child's path, whose compiled _core is that library (it holds
# GRBterminate, by which the front finds the Gurobi library). Where the
# loader left its imports writable, its install within a front Gurobi
# object's life (its environment's start) is turned aside, and one outside
# takes place and is put back exactly as it found SIGINT; where the loader
# made them read-only, one line says so and the library's handler stands, as
# without the package.
LIBRARY_CORE = r"""
#include <Python.h>
#include <signal.h>

static void own_handler(int number) { (void)number; }

void GRBterminate(void* model) { (void)model; }

static int own_handler_stands(void) {
    struct sigaction now;
    sigaction(SIGINT, NULL, &now);
    return now.sa_handler == own_handler;
}

static PyObject* install_and_look(PyObject* self, PyObject* unused) {
    void (*found)(int) = signal(SIGINT, own_handler);
    int stood = own_handler_stands();
    signal(SIGINT, found);
    return PyBool_FromLong(stood);
}

static PyMethodDef methods[] = {{"install_and_look", install_and_look, METH_NOARGS, NULL}, {NULL, NULL, 0, NULL}};
static struct PyModuleDef module = {PyModuleDef_HEAD_INIT, "_core", NULL, -1, methods};

PyMODINIT_FUNC PyInit__core(void) { return PyModule_Create(&module); }
"""

# What Pyomo's Gurobi interface asks of gurobipy up to an environment's start.
STAND_IN_GUROBIPY = """
from gurobipy import _core

GRB = None
looks = []


class GurobiError(Exception):
    pass


class gurobi:
    @staticmethod
    def version():
        return (14, 0, 0)


class Env:
    def __init__(self, empty=False):
        pass

    def setParam(self, name, value):
        pass

    def start(self):
        looks.append(_core.install_and_look())

    def close(self):
        pass
"""

LIBRARY_INSTALLS = """
import gurobipy
# A model without variables: the front starts its Gurobi environment, then
# finds nothing to solve.
solve_pyomo_model({{}}, {{}}, pyo.ConcreteModel(), "gurobi", read_one, {{}})
before = mid_solve.sigint_action()
outside = gurobipy._core.install_and_look()
after = mid_solve.sigint_action()
as_found = [(action.handler, action.flags, list(action.mask)) for action in (before, after)]
print("within:", gurobipy.looks, "outside:", outside, "put back as found:", as_found[0] == as_found[1])
"""

CANNOT_KEEP_OUT = "Gurobi's own SIGINT handler cannot be kept out here"

# How the library is linked, what the child prints, and whether the line
# that the front cannot keep Gurobi's handler out comes.
LINKINGS = {
    "writable imports": ("-Wl,-z,norelro", "within: [False] outside: True put back as found: True", False),
    "read-only imports": ("-Wl,-z,relro,-z,now", "within: [True] outside: True", True),
}


@pytest.mark.parametrize("linking", LINKINGS)
def test_a_gurobi_librarys_own_sigint_handler_is_turned_aside_where_its_imports_are_writable(tmp_path, linking):
    import sysconfig

    compiler = shutil.which("cc") or shutil.which("gcc")
    include = sysconfig.get_paths()["include"]
    if compiler is None or not pathlib.Path(include, "Python.h").is_file():
        pytest.skip("no C compiler, or no Python headers")
    flags, printed, told = LINKINGS[linking]
    package = tmp_path / "gurobipy"
    package.mkdir()
    (package / "__init__.py").write_text(STAND_IN_GUROBIPY)
    (tmp_path / "core.c").write_text(LIBRARY_CORE)
    subprocess.run([compiler, "-shared", "-fPIC", "-I", include, flags, "-o", str(package / "_core.so"),
                    str(tmp_path / "core.c")], check=True)
    code = child_code(LIBRARY_INSTALLS, before=f"sys.path.insert(0, {str(tmp_path)!r})")
    done = run_python(code, timeout=HANG_LIMIT, start_new_session=True)
    assert done.returncode == 0 and done.stdout.startswith(printed), done.stdout + done.stderr
    assert done.stderr.count(CANNOT_KEEP_OUT) == told, done.stderr
