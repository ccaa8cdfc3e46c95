"""Solver programs run through tied_start: held to their time limit, ended
with their whole process tree when the caller dies, named when they fail,
started directly where tied_start cannot run, and never waited for through a
pipe that a process the caller forked meanwhile holds. Each solve runs in a
child interpreter with scripted stand-in programs on PATH; the tests signal
only the processes they started, by their ids."""

import collections
import os
import pathlib
import signal
import struct
import subprocess
import sys
import textwrap
import time
from concurrent.futures import ThreadPoolExecutor

import pytest

from conftest import (HANG_SECONDS, PROGRAM, ended_within, reachable_temporary_directory, run_python, run_pythons,
                      running)
from solver_doubles import INSTALLED

TESTS = str(pathlib.Path(__file__).resolve().parent)

SOLVE = """
import sys, time
import pyomo.environ as pyo
from tovarin.optimization.Solver.solver import solve_pyomo_model
m = pyo.ConcreteModel()
m.x = pyo.Var(domain=pyo.Integers, bounds=(0, 3))
m.o = pyo.Objective(expr=m.x)
began = time.monotonic()
params = {{"time_limit": {limit}}}
for _ in range({solves}):
    print(solve_pyomo_model({{}}, {{}}, m, "{solver}", lambda p, c, m: ({{"x": 1}}, None), params)[:2])
print(f"seconds {{time.monotonic() - began:.1f}}")
"""

SOLVED = "(True, [({'x': 1}, None, 1)])"
OUT_OF_TIME = "The couenne solver found no solution (termination condition: maxTimeLimit).\n"
FAILED = "The couenne solver failed ({}); no solution is returned.\n"
FAILED_KEPT = "The couenne solver failed ({}); the solutions found before are kept.\n"

# A child that ignores SIGTERM, noted in $TOVARIN_PIDS.
STUBBORN_CHILD = "(trap '' TERM; exec sleep 60) &\necho $! >> \"$TOVARIN_PIDS\""


def solve(env, cwd, limit, solves=1, timeout=HANG_SECONDS, solver="couenne"):
    done = run_python(SOLVE.format(limit=limit, solves=solves, solver=solver), env=env, cwd=cwd, timeout=timeout)
    *lines, took = done.stdout.splitlines()
    return lines, float(took.split()[1]), done.stderr


# ---------------------------------------------------------------- the time bound


@pytest.mark.parametrize("body, noted", [
    ("exec sleep 60", 1),
    ("trap '' TERM\nsleep 60", 1),
    (f"{STUBBORN_CHILD}\nwait", 2),
    # The program waits for nothing, but its child holds the output open.
    (f"{STUBBORN_CHILD}\ntrap '' TERM\nsleep 60", 2),
], ids=["sleeps", "ignores-sigterm", "waits-for-a-child-ignoring-sigterm", "child-holds-the-output"])
def test_a_program_past_its_time_limit_is_stopped_with_everything_it_started(program, tmp_path, body, noted):
    env = program(body)
    lines, seconds, err = solve(env, tmp_path, limit=1, timeout=50)
    assert lines == ["(False, [])"] and err == OUT_OF_TIME
    # The limit, a grace of 3 s, SIGTERM, and SIGKILL 3 s later.
    assert seconds < 1 + 10
    assert len(program.pids()) == noted and ended_within(program.pids(), 2)


def test_a_later_solve_stopped_at_its_bound_keeps_the_solutions_found_before(program, tmp_path):
    env = program('if [ -e "$TOVARIN_PIDS.solved" ]; then exec sleep 60; fi\ntouch "$TOVARIN_PIDS.solved"\n'
                  'solved "$1"')
    done = run_python(SOLVE.format(limit='2, "PoolSolutions": 2', solves=1, solver="couenne"), env=env, cwd=tmp_path,
                      timeout=50)
    assert done.stdout.splitlines()[0] == SOLVED and done.stderr == ""
    assert len(program.pids()) == 2 and ended_within(program.pids(), 2)


def test_what_a_program_leaves_behind_ends_with_it(program, tmp_path):
    env = program(f"{STUBBORN_CHILD}\nsolved \"$1\"")
    lines, seconds, err = solve(env, tmp_path, limit=30, timeout=50)
    assert lines == [SOLVED] and err == ""
    assert seconds < 10 and ended_within(program.pids(), 2)


def test_a_program_within_its_limit_keeps_its_solution(program, tmp_path):
    env = program("sleep 0.2\nsolved \"$1\"")
    lines, _, err = solve(env, tmp_path, limit=1, solves=2)
    assert lines == [SOLVED, SOLVED] and err == ""


# ---------------------------------------------------------------- the caller's death

CALLER = """
import pyomo.environ as pyo
from tovarin.optimization.Solver.solver import solve_pyomo_model
m = pyo.ConcreteModel()
m.x = pyo.Var(domain=pyo.Integers, bounds=(0, 3))
m.o = pyo.Objective(expr=m.x)
solve_pyomo_model({}, {}, m, "couenne", lambda p, c, m: ({"x": 1}, None), {"time_limit": 60})
"""


def test_a_killed_caller_takes_the_programs_whole_tree_with_it(program, tmp_path):
    env = program(f"trap '' TERM\n{STUBBORN_CHILD}\n{STUBBORN_CHILD}\nwait")
    for _ in range(3):
        (tmp_path / "pids").write_text("")
        caller = subprocess.Popen([sys.executable, "-c", CALLER], env=env, cwd=tmp_path)
        try:
            deadline = time.monotonic() + HANG_SECONDS
            while len(program.pids()) < 3:
                assert caller.poll() is None and time.monotonic() < deadline
                time.sleep(0.02)
        finally:
            caller.kill()
            caller.wait()
        assert ended_within(program.pids(), 10)


# ---------------------------------------------------------------- the caller's exit

# The main thread exits while a daemon thread waits for its program, which
# has noted its pid in a file of this caller's own.
EXITING_CALLER = """
import os, sys, threading, time
import pyomo.environ as pyo
from tovarin.optimization.Solver.solver import solve_pyomo_model
os.environ["TOVARIN_PIDS"] = {pids!r}
m = pyo.ConcreteModel()
m.x = pyo.Var(domain=pyo.Integers, bounds=(0, 3))
m.o = pyo.Objective(expr=m.x)


def solving():
    solve_pyomo_model({{}}, {{}}, m, "couenne", lambda p, c, m: ({{"x": 1}}, None), {{"time_limit": 60}})


threading.Thread(target=solving, daemon=True).start()
while not open({pids!r}).read():
    time.sleep(0.02)
sys.exit(3)
"""
EXITING_CALLERS = 10


def test_a_thread_waiting_for_its_program_at_the_exit_leaves_the_process_its_status(program, tmp_path):
    env = program("exec sleep 60")
    noted = [tmp_path / f"pids{i}" for i in range(EXITING_CALLERS)]
    for path in noted:
        path.write_text("")
    done = run_pythons([EXITING_CALLER.format(pids=str(path)) for path in noted], env=env, cwd=tmp_path, timeout=50)
    # The fixture ends whatever the callers left running.
    pids = [pid for path in noted for pid in path.read_text().split()]
    (tmp_path / "pids").write_text("\n".join(pids))
    ends = [(caller.returncode, "terminate called" in caller.stderr) for caller in done]
    assert ends == [(3, False)] * EXITING_CALLERS, [caller.stderr[-400:] for caller in done]
    assert ended_within(program.pids(), 10)


# ---------------------------------------------------------------- the caller's standard input

# Solves once, then shows what is left of its standard input. Given a
# terminal, it first makes that its controlling terminal (it leads a session
# of its own): its own group is then the terminal's foreground group, and the
# programs' groups are in the background, where a read of the terminal stops
# them.
READING_CALLER = """
import os, sys
if {terminal!r}:
    os.dup2(os.open({terminal!r}, os.O_RDWR), 0)
import pyomo.environ as pyo
from tovarin.optimization.Solver.solver import solve_pyomo_model
m = pyo.ConcreteModel()
m.x = pyo.Var(domain=pyo.Integers, bounds=(0, 3))
m.o = pyo.Objective(expr=m.x)
print(solve_pyomo_model({{}}, {{}}, m, "couenne", lambda p, c, m: ({{"x": 1}}, None), {{"time_limit": 1}})[:2])
if not {terminal!r}:
    print("left:", sys.stdin.read().strip())
"""

# Reads a line of its standard input and notes it, then solves.
READS_A_LINE = 'read line\necho "[$line]" >> "$TOVARIN_PIDS.read"\nsolved "$1"'


@pytest.mark.parametrize("road", ["tied", "direct"])
@pytest.mark.parametrize("given", ["pipe", "terminal"])
def test_a_program_reads_nothing_of_the_callers_standard_input(program, tmp_path, road, given):
    env = program(READS_A_LINE)
    if road == "direct":
        package_without_tied_start(tmp_path / "site", "missing")
        env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(tmp_path / "site"), env.get("PYTHONPATH")]))
    controller, terminal = os.openpty()
    try:
        if given == "terminal":
            done = run_python(READING_CALLER.format(terminal=os.ttyname(terminal)), env=env, cwd=tmp_path,
                              start_new_session=True, timeout=60)
        else:
            done = run_python(READING_CALLER.format(terminal=""), env=env, cwd=tmp_path,
                              input="the caller's own line\n", timeout=60)
    finally:
        os.close(controller)
        os.close(terminal)
    left = ["left: the caller's own line"] if given == "pipe" else []
    assert done.stdout.splitlines() == [SOLVED, *left], done.stderr
    assert (tmp_path / "pids.read").read_text() == "[]\n"


# ---------------------------------------------------------------- a program's own failure


@pytest.mark.parametrize("body, named", [
    ("echo 'licence expired for this host' >&2\necho 'checking licence'\nexit 3",
     "exit status 3, its last line on stderr: licence expired for this host"),
    ("echo 'first' >&2\necho \"$(printf 'x%.0s' $(seq 500))\" >&2\necho >&2\nexit 1",
     f"exit status 1, its last line on stderr: {'x' * 200}..."),
    ("exit 5", "exit status 5, nothing on stderr"),
    ("echo 'checking licence'\necho 'licence expired for this host'\nexit 4",
     "exit status 4, nothing on stderr, its last line of output: licence expired for this host"),
    ("kill -9 $$", "killed by signal 9 (SIGKILL), nothing on stderr"),
    ("echo 'segmentation fault ahead' >&2\nkill -SEGV $$",
     "killed by signal 11 (SIGSEGV), its last line on stderr: segmentation fault ahead"),
    # An exit of its own with the status a shell gives a killed program.
    ("exit 139", "exit status 139, nothing on stderr"),
], ids=["licence", "long-line", "silent", "cause-on-output", "killed", "segfault", "exits-139"])
def test_a_failing_program_is_named_by_its_status_and_last_line(program, tmp_path, body, named):
    lines, _, err = solve(program(body), tmp_path, limit=30)
    assert lines == ["(False, [])"]
    assert err == FAILED.format(f"ApplicationError: Solver (asl) did not exit normally: {named}")


# Each solver program, and the name its Pyomo interface goes by.
PROGRAM_ROADS = [("couenne", "asl"), ("ipopt", "ipopt")]


@pytest.mark.parametrize("solver, interface", PROGRAM_ROADS, ids=[road[0] for road in PROGRAM_ROADS])
@pytest.mark.parametrize("body, named", [
    ("echo 'no licence for this host' >&2\nexit 0", "exit status 0, its last line on stderr: no licence for this host"),
    ("exit 0", "exit status 0, nothing on stderr"),
    # Ipopt names the cause on its output only.
    ("echo 'EXIT: Problem has too few degrees of freedom.'\necho\nexit 0",
     "exit status 0, nothing on stderr, its last line of output: EXIT: Problem has too few degrees of freedom."),
], ids=["with-a-line", "silent", "cause-on-output"])
def test_a_program_that_ends_well_without_a_solution_is_named_by_its_status_and_last_line(program, tmp_path, body,
                                                                                            named, solver, interface):
    lines, _, err = solve(program(body, name=solver), tmp_path, limit=30, solver=solver)
    assert lines == ["(False, [])"]
    assert err == (f"The {solver} solver failed (ApplicationError: Solver ({interface}) wrote no solution: {named}); "
                   "no solution is returned.\n")


# ---------------------------------------------------------------- a start that fails

# Solves once, to load all it needs while it may read folders that only root
# may read, then again as a user other than root (the process limit binds
# no root process): no_more_processes leaves it no process to start, from
# the start of that solve or from its get_x on.
WITHOUT_PROCESSES = """
import os, resource
import pyomo.environ as pyo
from tovarin.optimization.Solver.solver import solve_pyomo_model


def no_more_processes():
    resource.setrlimit(resource.RLIMIT_NPROC, (0, resource.getrlimit(resource.RLIMIT_NPROC)[1]))


def get_x(p, c, m):
    {in_get_x}
    return {{"x": round(pyo.value(m.x))}}, None


def model():
    m = pyo.ConcreteModel()
    m.x = pyo.Var(domain=pyo.Integers, bounds=(0, 3))
    m.o = pyo.Objective(expr=m.x)
    return m


params = {{"time_limit": 30, "PoolSolutions": 2}}
solve_pyomo_model({{}}, {{}}, model(), "couenne", lambda p, c, m: ({{"x": 1}}, None), params)
if os.getuid() == 0:
    os.setgroups([])
    os.setgid(54321)
    os.setuid(54321)
{before}
print(solve_pyomo_model({{}}, {{}}, model(), "couenne", get_x, params)[:2])
"""


@pytest.mark.parametrize("when, outcome", [
    ("before", "(False, [])"),
    ("in_get_x", "(True, [({'x': 1}, None, 1)])"),
], ids=["from-the-start", "after-a-solution"])
def test_a_start_that_fails_is_named_as_one_and_keeps_the_solutions_found(tmp_path, when, outcome):
    with reachable_temporary_directory() as shared:
        # Folders the other user may enter: the program's, and the temporary
        # folder, where the solve makes its run folder.
        shared = pathlib.Path(shared)
        shared.chmod(0o755)
        stand_in = shared / "bin" / "couenne"
        stand_in.parent.mkdir()
        stand_in.write_text(PROGRAM.format(body='solved "$1"'))
        stand_in.chmod(0o755)
        work = shared / "work"
        work.mkdir()
        work.chmod(0o777)
        pids = shared / "pids"
        pids.write_text("")
        pids.chmod(0o666)
        env = dict(os.environ, PATH=f"{stand_in.parent}{os.pathsep}{os.environ['PATH']}", TOVARIN_PIDS=str(pids),
                   TMPDIR=str(work))
        code = WITHOUT_PROCESSES.format(before="no_more_processes()" if when == "before" else "",
                                        in_get_x="no_more_processes()" if when == "in_get_x" else "pass")
        done = run_python(code, env=env, cwd=work, timeout=120)
        assert ended_within([int(pid) for pid in pids.read_text().split()], 10)
    assert done.stdout.splitlines() == [outcome], done.stderr
    failed = FAILED if when == "before" else FAILED_KEPT
    assert done.stderr == failed.format(f"ApplicationError: Solver (asl) could not start the solver program "
                                        f"{stand_in}: [Errno 11] Resource temporarily unavailable")


# ---------------------------------------------------------------- a caller that ignores SIGCHLD

# Solves once, then once more with SIGCHLD ignored (or ignores it from the
# start), as a caller that wants no zombies does.
SIGCHLD_IGNORED = """
import signal
import pyomo.environ as pyo
from tovarin.optimization.Solver.solver import solve_pyomo_model
m = pyo.ConcreteModel()
m.x = pyo.Var(domain=pyo.Integers, bounds=(0, 3))
m.o = pyo.Objective(expr=m.x)

def solve(limit):
    return solve_pyomo_model({{}}, {{}}, m, "couenne", lambda p, c, m: ({{"x": 1}}, None), {{"time_limit": limit}})

if {from_the_start}:
    signal.signal(signal.SIGCHLD, signal.SIG_IGN)
print(solve(30)[:2])
signal.signal(signal.SIGCHLD, signal.SIG_IGN)
print(solve(1)[:2])
"""


@pytest.mark.parametrize("from_the_start", [False, True], ids=["after-a-solve", "from-the-start"])
def test_a_caller_that_ignores_sigchld_keeps_the_bound_and_the_tie(program, tmp_path, from_the_start):
    # The second run leaves a child that ignores SIGTERM and sleeps.
    env = program(f'if [ -e "$TOVARIN_PIDS.solved" ]; then {STUBBORN_CHILD}\nexec sleep 60; fi\n'
                  'touch "$TOVARIN_PIDS.solved"\nsolved "$1"')
    done = run_python(SIGCHLD_IGNORED.format(from_the_start=from_the_start), env=env, cwd=tmp_path, timeout=60)
    # No false "cannot run" line: the runs went through tied_start.
    assert done.stdout.splitlines() == [SOLVED, "(False, [])"] and done.stderr == OUT_OF_TIME
    assert len(program.pids()) == 3 and ended_within(program.pids(), 2)


# ---------------------------------------------------------------- a watcher that does not end

# Stops its watcher (noted too) and sleeps.
STOPS_ITS_WATCHER = 'echo $PPID >> "$TOVARIN_PIDS"\nkill -STOP $PPID\nexec sleep 60'


def test_a_stopped_watcher_holds_the_call_no_longer_than_its_bound(program, tmp_path):
    env = program(STOPS_ITS_WATCHER)
    lines, _, err = solve(env, tmp_path, limit=1, timeout=60)
    assert lines == ["(False, [])"] and err == OUT_OF_TIME
    assert len(program.pids()) == 2 and ended_within(program.pids(), 2)


INTERRUPTED = """
import pyomo.environ as pyo
from tovarin.optimization.Solver.solver import solve_pyomo_model
m = pyo.ConcreteModel()
m.x = pyo.Var(domain=pyo.Integers, bounds=(0, 3))
m.o = pyo.Objective(expr=m.x)
try:
    solve_pyomo_model({}, {}, m, "couenne", lambda p, c, m: ({"x": 1}, None), {"time_limit": 60})
except KeyboardInterrupt:
    print("interrupted")
"""


def test_a_stopped_watcher_holds_ctrl_c_only_a_few_seconds(program, tmp_path, ctrl_c_child):
    env = program(STOPS_ITS_WATCHER)
    # The watcher is noted before the program stops it.
    def watcher_stopped():
        return len(program.pids()) >= 2 and running_state(program.pids()[1]) == "T"

    _, out, err = ctrl_c_child(INTERRUPTED, marker=None, ready=watcher_stopped, env=env, cwd=tmp_path, timeout=120)
    assert out == "interrupted\n", err
    assert ended_within(program.pids(), 2)


def running_state(pid):
    """The process's state letter (R, S, T, Z...), or "" when it is gone."""
    try:
        return pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0]
    except (FileNotFoundError, ProcessLookupError):
        return ""


# ---------------------------------------------------------------- Ctrl-C and threads

# Three threads solve (in turns), each telling how its solve ended, while
# the main thread does as MAIN_THREAD says; the caller's pid comes first.
# A Ctrl-C is the main thread's: its own program solve ends with its
# program's group, and the threads' solves run on to their answers.
THREADS_SOLVING = """
import os, sys, threading, time
import pyomo.environ as pyo
sys.path.insert(0, {tests!r})
import mid_solve
from tovarin.optimization.Solver.solver import solve_pyomo_model
print("caller", os.getpid())


def solving(name):
    m = pyo.ConcreteModel()
    m.x = pyo.Var(domain=pyo.Integers, bounds=(0, 3))
    m.o = pyo.Objective(expr=m.x)
    try:
        outcome = solve_pyomo_model({{}}, {{}}, m, "couenne", lambda p, c, m: ({{"x": 1}}, None),
                                    {{"time_limit": 20}})[:2]
    except KeyboardInterrupt:
        outcome = "interrupted"
    # One write each, so that the threads' lines never run together.
    sys.stdout.write(f"{{name}}: {{outcome}}\\n")


def tell_once_solving():
    main_went_on.wait()
    mid_solve.wait_until_inside(solving, "solve_pyomo_model", {solving})
    print("solving", flush=True)


main_went_on = threading.Event()
threads = [threading.Thread(target=solving, args=(f"thread {{number}}",)) for number in range(3)]
for thread in threads + [threading.Thread(target=tell_once_solving, daemon=True)]:
    thread.start()
{main}
"""

# The interpreter looks at signals between bytecodes: one that comes just
# before a long blocking wait begins waits with it, so the main thread waits
# in short steps.
WAIT_FOR_CTRL_C = "for _ in range(1200):\n    time.sleep(0.05)"

# The Ctrl-C comes once the main thread has gone on to its part, past the
# threads' starts, and every solve is inside the front's call.
MAIN_WENT_ON = "main_went_on.set()\n"
MAIN_THREAD = {
    # Its KeyboardInterrupt ends it; the interpreter then waits for the threads.
    "main-ends": MAIN_WENT_ON + WAIT_FOR_CTRL_C,
    # It solves too: its call raises, at its program's wait or its turn's.
    "main-solves-too": MAIN_WENT_ON + "solving('main')",
    # It takes its KeyboardInterrupt and goes on: its later solve runs as usual.
    # (Not from join(): in Python 3.11 a join that a Ctrl-C interrupts marks
    # the thread ended while it still runs.)
    "main-goes-on": "try:\n" + textwrap.indent(MAIN_WENT_ON + WAIT_FOR_CTRL_C, "    ") + "\nexcept KeyboardInterrupt:\n"
                    "    print('main interrupted')\nfor thread in threads:\n    thread.join()\nsolving('main again')",
}

# How each caller ends: its exit status and how each of its solves ended.
# Only the main thread's call raises KeyboardInterrupt, as the interpreter's
# handler does; the threads' solves find their solution.
CTRL_C_OUTCOMES = {
    "main-ends": (-signal.SIGINT, {SOLVED: 3}),
    "main-solves-too": (0, {"interrupted": 1, SOLVED: 3}),
    "main-goes-on": (0, {SOLVED: 4}),
}

# Each program solves after a moment, once the Ctrl-C has come: the
# terminal's Ctrl-C reaches none of them (each leads a group of its own).
SOLVES_SOON = 'sleep 1\nsolved "$1"'
CTRL_C_CALLERS = 3


@pytest.mark.parametrize("main", MAIN_THREAD)
def test_a_ctrl_c_ends_the_main_threads_program_solve_and_the_threads_solve_on(program, tmp_path, ctrl_c_child,
                                                                                 main):
    env = program(SOLVES_SOON)
    noted = [tmp_path / f"pids-{number}" for number in range(CTRL_C_CALLERS)]

    def interrupted(pids):
        pids.write_text("")
        # Ctrl-C once a program runs, to the caller's whole group as a terminal sends it.
        code = THREADS_SOLVING.format(tests=TESTS, main=MAIN_THREAD[main],
                                      solving=4 if main == "main-solves-too" else 3)
        return ctrl_c_child(code, marker="solving", to_group=True, ready=lambda: pids.read_text() != "",
                            env=dict(env, TOVARIN_PIDS=str(pids)), cwd=tmp_path, timeout=120)

    with ThreadPoolExecutor(CTRL_C_CALLERS) as pool:
        ends = list(pool.map(interrupted, noted))
    (tmp_path / "pids").write_text("".join(pids.read_text() for pids in noted))
    status, solves = CTRL_C_OUTCOMES[main]
    for returned, out, err in ends:
        caller, *told = [line for line in out.splitlines() if line != "solving"]
        outcomes = collections.Counter(line.split(": ", 1)[1] for line in told if ": " in line)
        main_told = [line for line in told if ": " not in line]
        assert (returned, outcomes) == (status, solves), out + err
        assert main_told == (["main interrupted"] if main == "main-goes-on" else []), out + err
        assert "Traceback" not in err or returned == -signal.SIGINT, err
        assert in_session(int(caller.split()[1])) == []
    assert ended_within(program.pids(), 2)


# ---------------------------------------------------------------- a kill of the caller's whole group


def in_session(session):
    """The processes of the session, but for those that have ended (zombies)."""
    found = []
    for entry in pathlib.Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            fields = (entry / "stat").read_text().rsplit(")", 1)[1].split()
        except (FileNotFoundError, ProcessLookupError):
            continue
        # After the name: state, ppid, pgrp, session.
        if int(fields[3]) == session and fields[0] != "Z":
            found.append(int(entry.name))
    return found


def run_in_a_session(code, timeout=120, **kwargs):
    """Runs code in a child interpreter that leads a session of its own;
    returns the completed run and the processes of its session still running
    once it has ended, which are killed."""
    child = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             start_new_session=True, **kwargs)
    try:
        out, err = child.communicate(timeout=timeout)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    left = in_session(child.pid)
    for pid in left:
        os.kill(pid, signal.SIGKILL)
    return subprocess.CompletedProcess(child.args, child.returncode, out, err), left


def test_a_kill_of_the_callers_whole_group_ends_everything_its_program_started(program, tmp_path):
    env = program(f'{STUBBORN_CHILD}\nsleep 60 &\necho $! >> "$TOVARIN_PIDS"\nwait')
    callers = []
    try:
        # Three callers side by side, each in a session (and group) of its own.
        for round_number in range(3):
            pids = tmp_path / f"pids-{round_number}"
            pids.write_text("")
            caller = subprocess.Popen([sys.executable, "-c", CALLER], env=dict(env, TOVARIN_PIDS=str(pids)),
                                      cwd=tmp_path, start_new_session=True)
            callers.append((caller, pids))
        deadline = time.monotonic() + HANG_SECONDS
        for caller, pids in callers:
            while len(pids.read_text().split()) < 3:
                assert caller.poll() is None and time.monotonic() < deadline
                time.sleep(0.02)
        for caller, _ in callers:
            os.killpg(caller.pid, signal.SIGKILL)
            caller.wait()
        for caller, pids in callers:
            noted = [int(pid) for pid in pids.read_text().split()]
            assert ended_within(noted, 30), [running_state(pid) for pid in noted]
            deadline = time.monotonic() + 30
            while in_session(caller.pid):
                assert time.monotonic() < deadline, in_session(caller.pid)
                time.sleep(0.05)
    finally:
        for caller, pids in callers:
            if caller.poll() is None:
                caller.kill()
                caller.wait()
            for pid in [int(pid) for pid in pids.read_text().split()] + in_session(caller.pid):
                if running(pid):
                    os.kill(pid, signal.SIGKILL)


# ---------------------------------------------------------------- a process forked meanwhile

# A process the caller forks: it holds what the caller had open at the fork
# until the caller closes `hold`, 30 s at the most.
FORK_HOLDING = """
import os, select
release, hold = os.pipe()

def fork_holding():
    pid = os.fork()
    if pid == 0:
        os.close(hold)
        select.select([release], [], [], 30)
        os._exit(0)
    return pid
"""

FORKED_MEANWHILE = FORK_HOLDING + """
import threading
import pyomo.environ as pyo
from tovarin.optimization.Solver.solver import solve_pyomo_model
m = pyo.ConcreteModel()
m.x = pyo.Var(domain=pyo.Integers, bounds=(0, 3))
m.o = pyo.Objective(expr=m.x)
forked = []

def fork_while_the_program_runs():
    # The program has started: the caller's pipes for it are open now.
    with open({ready!r}) as ready:
        ready.read()
    forked.append(fork_holding())
    with open({gate!r}, "w") as gate:
        gate.write("go\\n")

thread = threading.Thread(target=fork_while_the_program_runs)
thread.start()
print(solve_pyomo_model({{}}, {{}}, m, "couenne", lambda p, c, m: ({{"x": 1}}, None), {{"time_limit": 30}})[:2])
thread.join()
still_ran = os.waitpid(forked[0], os.WNOHANG) == (0, 0)
print("the forked child still ran:", still_ran)
os.close(hold)
if still_ran:
    os.waitpid(forked[0], 0)
"""


def test_a_solve_never_waits_for_a_process_another_thread_forked(program, tmp_path):
    ready, gate = tmp_path / "ready", tmp_path / "gate"
    os.mkfifo(ready)
    os.mkfifo(gate)
    env = program(f"echo started > '{ready}'\nread go < '{gate}'\nsolved \"$1\"")
    done = run_python(FORKED_MEANWHILE.format(ready=str(ready), gate=str(gate)), env=env, cwd=tmp_path)
    assert done.stdout.splitlines() == [SOLVED, "the forked child still ran: True"], done.stderr


# Forks over and over from the start of the version query of the
# availability check until the solve returns; every forked child holds what
# the process had open at its fork, for at most 30 s. A start (of the version
# query, of tied_start) that another fork catches between making its pipes
# and closing the child's ends must not wait for that child.
FORKED_THROUGHOUT = FORK_HOLDING + """
import pathlib, sys, threading, time
sys.setswitchinterval(1e-6)
import pyomo.environ as pyo
from tovarin.optimization.Solver.solver import solve_pyomo_model
m = pyo.ConcreteModel()
m.x = pyo.Var(domain=pyo.Integers, bounds=(0, 3))
m.o = pyo.Objective(expr=m.x)
forked = []
solved = threading.Event()

def fork_until_solved():
    versioned = pathlib.Path({versioned!r})
    while not versioned.exists() or not versioned.read_text().strip():
        time.sleep(0.001)
    while not solved.is_set() and len(forked) < 400:
        forked.append(fork_holding())
        time.sleep(0.0005)

thread = threading.Thread(target=fork_until_solved)
thread.start()
print(solve_pyomo_model({{}}, {{}}, m, "couenne", lambda p, c, m: ({{"x": 1}}, None), {{"time_limit": 30}})[:2])
solved.set()
thread.join()
first_ran = os.waitpid(forked[0], os.WNOHANG) == (0, 0)
print("forked:", len(forked) > 0, "the first still ran:", first_ran)
os.close(hold)
for pid in forked[0 if first_ran else 1:]:
    os.waitpid(pid, 0)
"""


def test_a_solve_never_waits_for_processes_forked_while_it_starts_its_program(program, tmp_path):
    versioned = tmp_path / "versioned"
    env = program("solved \"$1\"")
    stand_in = pathlib.Path(env["PATH"].split(os.pathsep)[0]) / "couenne"
    asked = 'case "$1" in -v|-version|--version) '
    stand_in.write_text(stand_in.read_text().replace(asked, f"{asked}echo $$ > '{versioned}'; "))
    done = run_python(FORKED_THROUGHOUT.format(versioned=str(versioned)), env=env, cwd=tmp_path)
    assert done.stdout.splitlines() == [SOLVED, "forked: True the first still ran: True"], done.stderr


# A fork at the moment a program's pipes exist and the caller still holds the
# program's ends, as another thread's fork may come: subprocess raises its
# audit event there. Each forked child holds what the process had open at
# its fork, for at most 30 s.
FORKED_AT_A_START = FORK_HOLDING + """
import sys
import pyomo.environ as pyo
from tovarin.optimization.Solver.solver import solve_pyomo_model
forked = []

def fork_at_every_start(event, args):
    if event == "subprocess.Popen":
        forked.append(fork_holding())

sys.addaudithook(fork_at_every_start)
m = pyo.ConcreteModel()
m.x = pyo.Var(domain=pyo.Integers, bounds=(0, 3))
m.o = pyo.Objective(expr=m.x)
print(solve_pyomo_model({}, {}, m, "couenne", lambda p, c, m: ({"x": 1}, None), {"time_limit": 3})[:2])
print("the forked children still ran:", all(os.waitpid(pid, os.WNOHANG) == (0, 0) for pid in forked))
os.close(hold)
for pid in forked:
    os.waitpid(pid, 0)
"""


def test_the_availability_check_never_waits_for_a_process_forked_meanwhile(program, tmp_path):
    env = program("solved \"$1\"")
    done = run_python(FORKED_AT_A_START, env=env, cwd=tmp_path, timeout=60)
    assert done.stdout.splitlines() == [SOLVED, "the forked children still ran: True"], done.stderr
    assert done.stderr == ""


def test_the_availability_check_takes_none_of_the_solves_time(program, tmp_path):
    env = program("solved \"$1\"")
    stand_in = pathlib.Path(env["PATH"].split(os.pathsep)[0]) / "couenne"
    asked = 'case "$1" in -v|-version|--version) '
    # The version answer alone takes longer than the limit and its margin.
    stand_in.write_text(stand_in.read_text().replace(asked, f"{asked}sleep 2; "))
    lines, _, err = solve(env, tmp_path, limit=1)
    assert lines == [SOLVED] and err == ""


# ---------------------------------------------------------------- tied_start that cannot run


def package_without_tied_start(site, how):
    """The installed package under `site` as links to its files, but for
    tied_start, which is missing or has lost its exec bit."""
    top = INSTALLED.parent.parent
    inside = [INSTALLED.parent, INSTALLED]
    for here in [top, *inside]:
        copy = site / here.relative_to(top.parent)
        copy.mkdir(parents=True)
        for entry in here.iterdir():
            if entry not in inside and entry.name != "tied_start":
                (copy / entry.name).symlink_to(entry)
    if how == "not executable":
        lost = site / INSTALLED.relative_to(top.parent) / "tied_start"
        lost.write_bytes((INSTALLED / "tied_start").read_bytes())
        lost.chmod(0o644)
    return site / INSTALLED.relative_to(top.parent) / "tied_start"


@pytest.mark.parametrize("how, why", [("missing", "No such file or directory"),
                                      ("not executable", "Permission denied")])
def test_without_a_runnable_tied_start_programs_start_directly_after_one_line(program, tmp_path, how, why):
    lost = package_without_tied_start(tmp_path / "site", how)
    env = program("solved \"$1\"")
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(tmp_path / "site"), env.get("PYTHONPATH")]))
    lines, _, err = solve(env, tmp_path, limit=30, solves=2)
    assert lines == [SOLVED, SOLVED]
    (line,) = err.splitlines()
    assert line.startswith(f"The package's own program tied_start at {lost} cannot run (") and why in line
    assert line.endswith("), so solver programs will not end with the caller.")


# ---------------------------------------------------------------- tied_start run by hand


def package_with_tied_start_that_never_ends(site, first=""):
    """The installed package under `site` with a tied_start that never ends,
    once it has run the shell lines `first`."""
    lost = package_without_tied_start(site, "missing")
    lost.write_text(f"#!/bin/sh\n{first}exec sleep 100\n")
    lost.chmod(0o755)
    return lost


@pytest.mark.parametrize("how, why", [("missing", "No such file or directory"),
                                      ("never ends", "it did not end within 5 s")])
@pytest.mark.parametrize("body, limit, expected", [
    (f"{STUBBORN_CHILD}\nsleep 60", 1, OUT_OF_TIME),
    ("echo 'licence expired for this host' >&2\nexit 3", 30, FAILED.format(
        "ApplicationError: Solver (asl) did not exit normally: exit status 3, its last line on stderr: "
        "licence expired for this host")),
    ("kill -SEGV $$", 30, FAILED.format(
        "ApplicationError: Solver (asl) did not exit normally: killed by signal 11 (SIGSEGV), nothing on stderr")),
], ids=["past-its-limit", "failing", "killed"])
def test_without_a_runnable_tied_start_a_program_keeps_its_bound_and_its_failures_named(program, tmp_path, how, why,
                                                                                     body, limit, expected):
    site = tmp_path / "site"
    lost = package_with_tied_start_that_never_ends(site) if how == "never ends" else package_without_tied_start(
        site, how)
    env = program(body)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(site), env.get("PYTHONPATH")]))
    lines, _, err = solve(env, tmp_path, limit=limit, timeout=60)
    line, rest = err.split("\n", 1)
    assert line.startswith(f"The package's own program tied_start at {lost} cannot run (") and why in line
    assert lines == ["(False, [])"] and rest == expected
    assert ended_within(program.pids(), 2)


# A mark on standard error right after the import, then two calls.
MARKED_IMPORT = """
import sys
import pyomo.environ as pyo
from tovarin.optimization.Solver.solver import solve_pyomo_model
print("IMPORTED", file=sys.stderr, flush=True)
m = pyo.ConcreteModel()
m.x = pyo.Var(domain=pyo.Integers, bounds=(0, 3))
m.o = pyo.Objective(expr=m.x)
for _ in range(2):
    print(solve_pyomo_model({}, {}, m, "couenne", lambda p, c, m: ({"x": 1}, None), {"time_limit": 1})[:2])
"""


def test_without_a_runnable_tied_start_the_check_runs_at_the_import_not_in_a_call(program, tmp_path):
    lost = package_with_tied_start_that_never_ends(tmp_path / "site")
    env = program("exec sleep 60")
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(tmp_path / "site"), env.get("PYTHONPATH")]))
    done = run_python(MARKED_IMPORT, env=env, cwd=tmp_path, timeout=120)
    assert done.returncode == 0, done.stderr
    # The check, which waits 5 s for that tied_start, said its line before
    # the import returned: no call waits for it.
    told, marked = done.stderr.splitlines()[:2]
    assert told.startswith(f"The package's own program tied_start at {lost} cannot run ("), done.stderr
    assert marked == "IMPORTED", done.stderr
    assert done.stdout.splitlines() == ["(False, [])"] * 2, done.stdout + done.stderr


def test_the_check_of_a_tied_start_that_never_ends_ends_what_that_started(program, tmp_path):
    package_with_tied_start_that_never_ends(tmp_path / "site", first=f"{STUBBORN_CHILD}\n")
    env = program('solved "$1"')
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(tmp_path / "site"), env.get("PYTHONPATH")]))
    done, left = run_in_a_session(SOLVE.format(limit=30, solves=1, solver="couenne"), env=env, cwd=tmp_path)
    assert done.stdout.splitlines()[0] == SOLVED, done.stderr
    # The check's child and the program.
    assert len(program.pids()) == 2 and left == []


def tied_start(parent, report, *command, **kwargs):
    """Runs `command` through tied_start (no time bound) with `parent` as the
    parent it checks and `report` as its report fd (passed on when it is
    open); returns the completed run."""
    passed = (report,) if report > 2 and _is_open(report) else ()
    return subprocess.run([str(INSTALLED / "tied_start"), str(parent), str(report), "-", *command],
                          pass_fds=passed, capture_output=True, text=True, **kwargs)


def _is_open(fd):
    try:
        os.fstat(fd)
    except OSError:
        return False
    return True


@pytest.mark.parametrize("case, status, line", [
    ("report fd 0", 3, "tied_start: the report fd is a standard stream (0, 1 or 2): 0"),
    ("report fd 1", 3, "tied_start: the report fd is a standard stream (0, 1 or 2): 1"),
    ("report fd 2", 3, "tied_start: the report fd is a standard stream (0, 1 or 2): 2"),
    ("closed report fd", 3, "tied_start: the report fd is not open: {fd}"),
    ("report fd on a file", 3, "tied_start: the report fd is not a pipe: {fd}"),
    ("not its parent", 4, "tied_start: the given parent pid is not its parent: 1"),
    ("missing program", 127, "tied_start: cannot run {missing}: No such file or directory"),
])
def test_tied_start_refuses_with_one_line_and_a_status_of_its_own(tmp_path, case, status, line):
    log = tmp_path / "ran"
    program = tmp_path / "program"
    program.write_text(f"#!/bin/sh\necho ran > '{log}'\n")
    program.chmod(0o755)
    reader, writer = os.pipe()
    with open(tmp_path / "file", "w") as file:
        fd, parent, command = writer, os.getpid(), program
        if case.startswith("report fd "):
            fd = file.fileno() if case.endswith("file") else int(case.split()[-1])
        elif case == "closed report fd":
            fd = os.dup(writer)
            os.close(fd)
        elif case == "not its parent":
            parent = 1
        elif case == "missing program":
            command = tmp_path / "missing"
        done = tied_start(parent, fd, str(command), stdin=subprocess.DEVNULL)
    os.close(writer)
    os.set_blocking(reader, False)
    try:
        report = os.read(reader, 64)
    except BlockingIOError:
        report = b""
    os.close(reader)
    assert done.returncode == status
    assert done.stderr == line.format(fd=fd, missing=tmp_path / "missing") + "\n"
    assert not log.exists()
    # Only a program that could not run is reported, with its errno.
    assert report == (struct.pack("i", 2) if case == "missing program" else b"")


def test_tied_start_without_arguments_shows_its_exit_statuses():
    done = subprocess.run([str(INSTALLED / "tied_start")], capture_output=True, text=True)
    assert done.returncode == 2 and done.stderr.startswith("usage: tied_start <parent pid> <report fd>")
    for status in ("3 ", "4 ", "127 "):
        assert f"\n  {status}" in done.stderr


@pytest.mark.parametrize("signal_number", [signal.SIGTERM, signal.SIGINT, signal.SIGHUP],
                         ids=["SIGTERM", "SIGINT", "SIGHUP"])
def test_a_signal_to_tied_start_ends_the_programs_group(tmp_path, signal_number):
    pids = tmp_path / "pids"
    pids.write_text("")
    program = tmp_path / "program"
    program.write_text(f"#!/bin/sh\necho $$ >> '{pids}'\nsleep 60 &\necho $! >> '{pids}'\nwait\n")
    program.chmod(0o755)
    reader, writer = os.pipe()
    watcher = subprocess.Popen([str(INSTALLED / "tied_start"), str(os.getpid()), str(writer), "-", str(program)],
                               pass_fds=(writer,))
    os.close(writer)
    try:
        deadline = time.monotonic() + HANG_SECONDS
        while len(pids.read_text().split()) < 2:
            assert watcher.poll() is None and time.monotonic() < deadline
            time.sleep(0.02)
        watcher.send_signal(signal_number)
        assert watcher.wait(timeout=HANG_SECONDS) == 128 + signal.SIGTERM
        # It ran (with its pid), its parent or a signal ended it, and the
        # program's own wait status says SIGTERM ended it.
        started, pid, ending, status = struct.unpack("iiii", os.read(reader, 64))
        noted = [int(pid) for pid in pids.read_text().split()]
        assert (started, pid, ending) == (0, noted[0], 2)
        assert os.WIFSIGNALED(status) and os.WTERMSIG(status) == signal.SIGTERM
        assert ended_within(noted, 2)
    finally:
        os.close(reader)
        if watcher.poll() is None:
            watcher.kill()
            watcher.wait()
