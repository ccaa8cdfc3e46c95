"""Solver programs run through tied_start: held to their time limit, ended
with their whole process tree when the caller dies, named when they fail,
started directly where tied_start cannot run, and never waited for through a
pipe that a process the caller forked meanwhile holds. Each solve runs in a
child interpreter with scripted stand-in programs on PATH; the tests signal
only the processes they started, by their ids."""

import os
import pathlib
import signal
import struct
import subprocess
import sys
import time

import pytest

from conftest import HANG_SECONDS, run_python, run_pythons
from solver_doubles import INSTALLED

# A Couenne stand-in: answers the version query, notes its own pid (and
# those of the children it starts) in $TOVARIN_PIDS, then runs BODY; solved
# writes a solution (x = 1) beside the problem file it was given.
PROGRAM = """#!/bin/sh
case "$1" in -v|-version|--version) echo "Couenne 9.9.9"; exit 0;; esac
solved() {{ printf 'stand-in\\n\\nOptions\\n3\\n1\\n1\\n0\\n0\\n0\\n1\\n1\\n1\\nobjno 0 0\\n' > "${{1%.nl}}.sol"; }}
echo $$ >> "$TOVARIN_PIDS"
{body}
"""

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
    print(solve_pyomo_model({{}}, {{}}, m, "couenne", lambda p, c, m: ({{"x": 1}}, None), params)[:2])
print(f"seconds {{time.monotonic() - began:.1f}}")
"""

SOLVED = "(True, [({'x': 1}, None, 1)])"
OUT_OF_TIME = "The couenne solver found no solution (termination condition: maxTimeLimit).\n"
FAILED = "The couenne solver failed ({}); the solutions found before are kept.\n"

# A child that ignores SIGTERM, noted in $TOVARIN_PIDS.
STUBBORN_CHILD = "(trap '' TERM; exec sleep 60) &\necho $! >> \"$TOVARIN_PIDS\""


@pytest.fixture
def program(tmp_path):
    """Installs a stand-in `couenne` with the given body on a PATH of its
    own; returns the environment for a child interpreter. Every process it
    noted is checked to have ended, and ended, at the end of the test."""
    programs = tmp_path / "bin"
    programs.mkdir()
    pids = tmp_path / "pids"
    pids.write_text("")

    def install(body):
        path = programs / "couenne"
        path.write_text(PROGRAM.format(body=body))
        path.chmod(0o755)
        return dict(os.environ, PATH=f"{programs}{os.pathsep}{os.environ['PATH']}", TOVARIN_PIDS=str(pids))

    install.pids = lambda: [int(pid) for pid in pids.read_text().split()]
    yield install
    for pid in install.pids():
        if running(pid):
            os.kill(pid, signal.SIGKILL)


def running(pid):
    """Whether the process runs (a zombie has ended)."""
    try:
        state = pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0]
    except (FileNotFoundError, ProcessLookupError):
        return False
    return state != "Z"


def ended_within(pids, seconds):
    deadline = time.monotonic() + seconds
    while any(running(pid) for pid in pids):
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)
    return True


def solve(env, cwd, limit, solves=1, timeout=HANG_SECONDS):
    done = run_python(SOLVE.format(limit=limit, solves=solves), env=env, cwd=cwd, timeout=timeout)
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
    done = run_python(SOLVE.format(limit='2, "PoolSolutions": 2', solves=1), env=env, cwd=tmp_path, timeout=50)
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


# ---------------------------------------------------------------- a program's own failure


@pytest.mark.parametrize("body, named", [
    ("echo 'licence expired for this host' >&2\necho 'checking licence'\nexit 3",
     "exit status 3, its last line on stderr: licence expired for this host"),
    ("echo 'first' >&2\necho \"$(printf 'x%.0s' $(seq 500))\" >&2\necho >&2\nexit 1",
     f"exit status 1, its last line on stderr: {'x' * 200}..."),
    ("exit 5", "exit status 5, nothing on stderr"),
    ("kill -9 $$", "exit status 137, nothing on stderr"),
], ids=["licence", "long-line", "silent", "killed"])
def test_a_failing_program_is_named_by_its_status_and_last_line(program, tmp_path, body, named):
    lines, _, err = solve(program(body), tmp_path, limit=30)
    assert lines == ["(False, [])"]
    assert err == FAILED.format(f"ApplicationError: Solver (asl) did not exit normally: {named}")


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


# Forks over and over from the end of Pyomo's own version query (its
# subprocess.run waits for its pipe's end, before any program of the front
# starts) until the solve returns; every forked child holds what the process
# had open at its fork, for at most 30 s. A start of tied_start that another
# fork catches between making its pipes and closing the child's ends must
# not wait for that child.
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
    query = pathlib.Path("/proc", versioned.read_text().strip())
    while query.exists():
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
        # It ran, and its parent or a signal ended it.
        assert os.read(reader, 64) == struct.pack("ii", 0, 2)
        assert ended_within([int(pid) for pid in pids.read_text().split()], 2)
    finally:
        os.close(reader)
        if watcher.poll() is None:
            watcher.kill()
            watcher.wait()
