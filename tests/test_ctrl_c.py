"""Ctrl-C as Python has it. The package puts no handler of any signal in
place: SIGINT's disposition stays whatever the program set, before, during
and after every solve, on every road and thread. A solve of the main thread
runs the interpreter's pending signal handlers as it goes: what one raises
stops the solver through its own stop and leaves from the caller's line,
the package's state whole (its turn, its run folders, its programs), and a
handler that returns lets the solve go on. A solve of another thread runs on
to its answer. Every case runs in fresh child interpreters, each with a time
limit; a terminal's Ctrl-C goes to the child's whole group."""

import os
import pathlib
import re
import shutil
import signal
import subprocess
from concurrent.futures import ThreadPoolExecutor

import pytest
from conftest import run_python, run_pythons

EXAMPLES = str(pathlib.Path(__file__).resolve().parents[1] / "examples")
TESTS = str(pathlib.Path(__file__).resolve().parent)
# A solve that nothing stops runs this long.
LIMIT = 20
# The solves that run to their end.
SHORT = 2
HANG_LIMIT = 180
# Solvers in process, Gurobi's callback road, and a program.
ROADS = ["highs", "scip", "gurobi", "gurobi-callback", "couenne"]

# Every child's first lines: the examples' and the tests' helpers on its
# path, then `before` (what comes before the package's import), the front,
# the market split instance (which no solver finishes within the limits
# here), and how the child tells that the solver of the solve under way runs.
PREAMBLE = """
import asyncio, os, signal, sys, tempfile, threading, time, traceback, _thread
sys.path.insert(0, {examples!r})
sys.path.insert(0, {tests!r})
import mid_solve
ROAD = {road!r}
{before}
import market_split
import pyomo.environ as pyo
import pyomo.contrib.solver.solvers.highs as highs_interface
import pyomo.contrib.solver.solvers.scip.scip_direct as scip_interface
import pyomo.solvers.plugins.solvers.gurobi_direct as gurobi_interface
from tovarin.optimization.Solver.solver import solve_pyomo_model
P = market_split.instance(0)
# Pyomo's calls of the solvers' runs; a program's start; Gurobi's callback.
RUNS = {{mid_solve.call_at(highs_interface.Highs._solve, "_solver_model.run()"),
         mid_solve.call_at(scip_interface.ScipDirect.solve, "scip_model.optimize()"),
         mid_solve.call_at(gurobi_interface.GurobiDirect._apply_solver, "_solver_model.optimize(")}}
called = threading.Event()
programs_before = [0]


def programs_started():
    return len(open(os.environ["TOVARIN_PIDS"]).read().split())


def begin_a_solve():
    called.clear()
    programs_before[0] = programs_started() if ROAD == "couenne" else 0


def runs_now():
    if ROAD == "couenne":
        return programs_started() > programs_before[0]
    if ROAD == "gurobi-callback":
        return called.is_set()
    return any(mid_solve.stands_at(frame, RUNS) for frame in sys._current_frames().values())


def wait_for_the_run():
    while not runs_now():
        time.sleep(0.001)


def one_integer():
    m = pyo.ConcreteModel()
    m.x = pyo.Var(domain=pyo.Integers, bounds=(1, 3))
    m.o = pyo.Objective(expr=m.x)
    return m


def read_one(p, c, m, opt=None):
    return {{"x": 1}}, None


def solving(name, limit, get_x=None):
    solver = "gurobi" if ROAD == "gurobi-callback" else ROAD
    model, read = (one_integer(), read_one) if ROAD == "couenne" else (market_split.pyomo_model(P), market_split.get_x)
    callback = (lambda model, where: called.set()) if ROAD == "gurobi-callback" else None
    began = time.monotonic()
    try:
        found = solve_pyomo_model(P, {{}}, model, solver, get_x or read, {{"time_limit": limit}},
                                  live_callback=callback)
        outcome = f"{{len(found[1])}} found"
    except KeyboardInterrupt as raised:
        # From the caller's own line, the child's code.
        last = traceback.extract_tb(raised.__traceback__)[-1].filename
        outcome = "interrupted" + ("" if last == "<string>" else f" in {{last}}")
    # One write each, so that the threads' lines never run together.
    sys.stdout.write(f"{{name}}: {{outcome}} in {{time.monotonic() - began:.1f}} s\\n")


def warm_up():
    # A first solve imports the solver's libraries, which a loaded machine
    # takes seconds over, and a solve whose set-up took a quarter of its
    # limit would not start: the solves that count come after this one.
    if ROAD != "couenne":
        solver = "gurobi" if ROAD == "gurobi-callback" else ROAD
        solve_pyomo_model({{}}, {{}}, one_integer(), solver, read_one, {{"time_limit": 60}})


def run_folders_left():
    # The child's own: other children may share the temporary folder.
    own = f"tovarin-solve-{{os.getpid()}}-"
    return [name for name in os.listdir(tempfile.gettempdir()) if name.startswith(own)]
"""


def child_code(body, road="highs", before="", **fields):
    """A child's code: the preamble, then `body`, each with `fields` filled
    in."""
    return (PREAMBLE + body).format(examples=EXAMPLES, tests=TESTS, road=road, before=before.format(**fields),
                                    **fields)


SOLVE_LINE = re.compile(r"^(?P<name>.+): (?P<outcome>\d+ found|interrupted\S*.*) in (?P<seconds>[\d.]+) s$", re.M)

# What the solvers would say of a Ctrl-C of their own.
SOLVERS_OWN_WORDS = ("pressed CTRL-C", "Interrupt request received", "Waiting for HiGHS", "Forcing termination")


def solves(out):
    """The solve lines of a child, as {name: (outcome, seconds)}."""
    return {line["name"]: (line["outcome"], float(line["seconds"])) for line in SOLVE_LINE.finditer(out)}


def in_parallel(run, cases):
    """run(case) for each case, all at once; their answers in order."""
    with ThreadPoolExecutor(len(cases)) as pool:
        return list(pool.map(run, cases))


@pytest.fixture
def programs(program, tmp_path):
    """Installs the stand-in Couenne with `body`; returns the environments of
    `count` children, each noting its programs in a file of its own, so that
    a child tells its own program's start. Every program noted is checked
    for its end at the test's end."""
    noted = []

    def environments(body, count):
        installed = program(body)
        for number in range(count):
            noted.append(tmp_path / f"pids-{len(noted)}")
            noted[-1].write_text("")
        return [dict(installed, TOVARIN_PIDS=str(pids)) for pids in noted[-count:]]

    yield environments
    (tmp_path / "pids").write_text("".join(pids.read_text() for pids in noted))


@pytest.fixture
def on_every_road(programs, ctrl_c_child, tmp_path):
    """Runs `body` in a child for each road, all at once, with the stand-in
    program `program_body`; each child is sent a terminal's Ctrl-C at its
    "solving" line, `ctrl_cs` of them (none: it runs to its end). Returns
    (road, exit status, stdout, stderr) for each road."""

    def run(body, program_body, ctrl_cs=1, **fields):
        def child(road_and_env):
            road, env = road_and_env
            code = child_code(body, road=road, **fields)
            if ctrl_cs == 0:
                done = run_python(code, env=env, cwd=tmp_path, timeout=HANG_LIMIT)
                return road, done.returncode, done.stdout, done.stderr
            return (road, *ctrl_c_child(code, marker="solving", to_group=True, ctrl_cs=ctrl_cs, env=env,
                                        cwd=tmp_path, timeout=HANG_LIMIT))

        return in_parallel(child, list(zip(ROADS, programs(program_body, len(ROADS)))))

    return run


# ---------------------------------------------------------------- SIGINT's disposition

# Each handler, set before the package's import, as the program, a library
# or the interpreter leaves it. asyncio's turns system calls' restart on,
# faulthandler's passes the signal on to the interpreter's.
HANDLERS_SET_FIRST = {
    "the interpreter's": "",
    "the program's": "signal.signal(signal.SIGINT, lambda number, frame: None)",
    "ignored": "signal.signal(signal.SIGINT, signal.SIG_IGN)",
    "the default": "signal.signal(signal.SIGINT, signal.SIG_DFL)",
    "asyncio's": "loop = asyncio.new_event_loop()\nloop.add_signal_handler(signal.SIGINT, print)",
    "faulthandler's": "import faulthandler\nfaulthandler.register(signal.SIGINT, chain=True)",
}

# The handler as the C library holds it, looked at while every road's solver
# runs (Gurobi's environment, as it starts, puts its own in place for a
# moment, as without the package) and after each solve, on the main thread
# and on another.
DISPOSITION = """
def action():
    # The kernel's mask is the first word of the C library's.
    held = mid_solve.sigint_action()
    return held.handler, held.flags, held.mask[0]


# Gurobi's environment, as it starts, puts back the handler it found through
# the C library's signal(), with restarting system calls turned on, as
# without the package: from then on the handler alone is the one set, and
# Gurobi's roads come last.
def held(action):
    return action[:1] if ROAD.startswith("gurobi") else action


seen = []


def looking(done):
    while not done.is_set():
        if runs_now():
            seen.append(action())
        else:
            time.sleep(0.0005)


for ROAD in {roads!r}:
    warm_up()
    for where in ("main", "thread"):
        begin_a_solve()
        seen.clear()
        done = threading.Event()
        looker = threading.Thread(target=looking, args=(done,))
        looker.start()
        if where == "main":
            solving(where, {short})
        else:
            thread = threading.Thread(target=solving, args=(where, {short}))
            thread.start()
            thread.join()
        done.set()
        looker.join()
        print(ROAD, where, len(seen) > 0, set(map(held, seen)) == {{held(BEFORE)}}, held(action()) == held(BEFORE))
"""

GUROBI_LAST = sorted(ROADS, key=lambda road: road.startswith("gurobi"))
LOOKED_BEFORE = "\nBEFORE = (mid_solve.sigint_action().handler, mid_solve.sigint_action().flags, " \
                "mid_solve.sigint_action().mask[0])"


def test_sigints_disposition_stays_what_was_set_before_the_import(programs, tmp_path):
    def child(handler_and_env):
        handler, env = handler_and_env
        code = child_code(DISPOSITION, before=HANDLERS_SET_FIRST[handler] + LOOKED_BEFORE, roads=GUROBI_LAST,
                          short=SHORT)
        return run_python(code, env=env, cwd=tmp_path, timeout=HANG_LIMIT)

    envs = programs('sleep 0.5\nsolved "$1"', len(HANDLERS_SET_FIRST))
    for handler, done in zip(HANDLERS_SET_FIRST, in_parallel(child, list(zip(HANDLERS_SET_FIRST, envs)))):
        looked = [line for line in done.stdout.splitlines() if line.split(" ")[0] in ROADS]
        assert done.returncode == 0, (handler, done.stdout + done.stderr)
        assert looked == [f"{road} {where} True True True" for road in GUROBI_LAST for where in ("main", "thread")], \
            (handler, done.stdout + done.stderr)


# The threads a worker's solve adds, the package's run thread and those a
# solver starts from it (Gurobi's), block SIGINT: the kernel hands a
# process's Ctrl-C to a thread that takes it, and one taken there would not
# wake the main thread's wait for the interpreter's handler.
ADDED_THREADS = """
def blocks_sigint(task):
    status = open(f"/proc/self/task/{{task}}/status").read()
    blocked = int(next(line.split()[1] for line in status.splitlines() if line.startswith("SigBlk:")), 16)
    return bool(blocked & (1 << (signal.SIGINT - 1)))


# Before any solve: the first makes the run thread.
before = set(os.listdir("/proc/self/task"))
begin_a_solve()
worker = threading.Thread(target=solving, args=("worker", {short}))
worker.start()
wait_for_the_run()
added = set(os.listdir("/proc/self/task")) - before - {{str(worker.native_id)}}
print("added", len(added) > 0, "taking a Ctrl-C", sorted(task for task in added if not blocks_sigint(task)))
worker.join()
"""


def test_the_threads_a_solve_adds_leave_a_ctrl_c_to_pythons_threads():
    done = run_python(child_code(ADDED_THREADS, road="gurobi", short=SHORT), timeout=HANG_LIMIT)
    assert done.returncode == 0 and "added True taking a Ctrl-C []" in done.stdout, done.stdout + done.stderr


# ---------------------------------------------------------------- the main thread's solve

# The main thread solves twice, each time stopped once its solver runs (a
# program, on Couenne's road), then once more to its end. The way: a
# terminal's Ctrl-C to the default handler; the same with faulthandler
# chained, whose dump comes once per signal; the interpreter told by
# _thread.interrupt_main(), which sends no signal.
STOPPED_ON_THE_MAIN_THREAD = """
WAY = {way!r}
if WAY == "faulthandler":
    import faulthandler
    faulthandler.register(signal.SIGINT, file=sys.stdout, all_threads=False, chain=True)


def tell_once_running():
    wait_for_the_run()
    if WAY == "interrupt_main":
        _thread.interrupt_main()
    else:
        print("solving", flush=True)


for round_ in (1, 2):
    begin_a_solve()
    threading.Thread(target=tell_once_running, daemon=True).start()
    solving(f"round {{round_}}", {limit})
open(os.environ["TOVARIN_PIDS"] + ".solves", "w").close()
solving("after", {short})
print("run folders left:", run_folders_left())
"""

# The stand-in program sleeps, but once the child asks it to solve.
SLEEPS_UNTIL_ASKED = 'if [ -e "$TOVARIN_PIDS.solves" ]; then solved "$1"; exit; fi\nexec sleep 60'


@pytest.mark.parametrize("round_", [1, 2])
@pytest.mark.parametrize("way", ["ctrl-c", "faulthandler", "interrupt_main"])
def test_the_main_threads_solve_raises_from_the_callers_line_on_every_road(on_every_road, way, round_):
    ctrl_cs = 0 if way == "interrupt_main" else 2
    for road, returned, out, err in on_every_road(STOPPED_ON_THE_MAIN_THREAD, SLEEPS_UNTIL_ASKED, ctrl_cs, way=way,
                                                  limit=LIMIT, short=SHORT):
        found = solves(out)
        assert returned == 0 and set(found) == {"round 1", "round 2", "after"}, (road, out + err)
        for round_ in ("round 1", "round 2"):
            assert found[round_][0] == "interrupted" and found[round_][1] < LIMIT / 2, (road, out + err)
        assert found["after"][0] != "0 found" and "run folders left: []" in out, (road, out + err)
        assert "Traceback" not in err and not any(words in out + err for words in SOLVERS_OWN_WORDS), (road, err)
        if way == "faulthandler":
            # Once per Ctrl-C; twice after Gurobi's environment start, whose
            # put-back through signal() leaves SIGINT blocked in faulthandler's
            # handler, so that the signal it passes on comes back to it, as
            # without the package.
            dumps = out.count("Stack (most recent call first)")
            assert dumps == 2 or (road.startswith("gurobi") and 2 <= dumps <= 4), (road, out)


# A handler of the program's own that returns: the solve goes on to its
# end, and the handler ran once.
HANDLER_RETURNS = """
handled = []
signal.signal(signal.SIGINT, lambda number, frame: handled.append(number))


def tell_once_running():
    wait_for_the_run()
    print("solving", flush=True)


warm_up()
begin_a_solve()
threading.Thread(target=tell_once_running, daemon=True).start()
solving("main", {short})
print("handled", len(handled))
"""


def test_a_handler_that_returns_lets_the_main_threads_solve_go_on(on_every_road):
    for road, returned, out, err in on_every_road(HANDLER_RETURNS, 'sleep 2\nsolved "$1"', short=SHORT * 2):
        outcome, _ = solves(out)["main"]
        assert returned == 0 and outcome != "0 found" and "found" in outcome, (road, out + err)
        assert "handled 1" in out and "Traceback" not in err, (road, out + err)


# ---------------------------------------------------------------- other threads' solves

# A worker solves while the main thread waits for its future: the Ctrl-C's
# KeyboardInterrupt leaves the wait at once, and the worker's solve runs on
# to its answer, which the pool's end waits for.
WORKER_RUNS_ON = """
from concurrent.futures import ThreadPoolExecutor
warm_up()
with ThreadPoolExecutor(1) as pool:
    begin_a_solve()
    future = pool.submit(solving, "worker", {limit})
    try:
        # Within the try: the Ctrl-C comes once this is read.
        wait_for_the_run()
        print("solving", flush=True)
        future.result()
    except KeyboardInterrupt:
        sys.stdout.write("main interrupted\\n")
"""


# On Gurobi's road the worker's environment start has turned restarting
# system calls on for the interpreter's handler, as without the package: the
# main thread's wait goes on until the worker's answer, and the
# KeyboardInterrupt comes then.
def test_a_workers_solve_runs_on_while_the_main_thread_raises_at_once(on_every_road):
    for road, returned, out, err in on_every_road(WORKER_RUNS_ON, 'sleep 2\nsolved "$1"', limit=SHORT * 2):
        lines = [line for line in out.splitlines() if line != "solving"]
        assert returned == 0 and len(lines) == 2 and "main interrupted" in lines, (road, out + err)
        assert lines[0] == "main interrupted" or road.startswith("gurobi"), (road, out + err)
        outcome, seconds = solves(out)["worker"]
        assert outcome != "0 found" and "found" in outcome and seconds >= SHORT, (road, out + err)


# Two workers of a pool solve (in turns) while the main thread waits for
# them; its KeyboardInterrupt goes uncaught. The pool's end waits for the
# workers' solves, which find their solutions, and the process then ends by
# its own SIGINT, as Python ends it, leaving nothing behind.
POOL_AT_THE_END = """
from concurrent.futures import ThreadPoolExecutor
warm_up()
with ThreadPoolExecutor(2) as pool:
    begin_a_solve()
    futures = [pool.submit(solving, f"worker {{n}}", {limit}) for n in range(2)]
    wait_for_the_run()
    print("solving", flush=True)
    for future in futures:
        future.result()
"""


def test_an_uncaught_ctrl_c_ends_the_process_once_the_pools_solves_answered(on_every_road):
    for road, returned, out, err in on_every_road(POOL_AT_THE_END, 'sleep 1\nsolved "$1"', limit=SHORT):
        found = solves(out)
        assert returned == -signal.SIGINT and set(found) == {"worker 0", "worker 1"}, (road, out + err)
        assert all(outcome != "0 found" and "found" in outcome for outcome, _ in found.values()), (road, out)
        assert "terminate called" not in err and "Fatal Python error" not in err, (road, err)


# A thread solves while the main thread joins it; the Ctrl-C's
# KeyboardInterrupt goes uncaught. Python 3.11's join, broken so, marks the
# thread ended while it runs on, and the interpreter's shutdown no longer
# waits for it: the exit still waits for its solve, which reads its solution
# (get_x says so), whatever exit functions came before the import or after
# it, or were cleared after a first solve.
JOINED = """
def reading(p, c, model, opt=None):
    sys.stdout.write("read\\n")
    return market_split.get_x(p, c, model, opt)


warm_up()
if {case!r} == "cleared":
    atexit._clear()
if {case!r} == "exit function after":
    atexit.register(print, "user exit function ran")
thread = threading.Thread(target=solving, args=("thread", {limit}, reading))
begin_a_solve()
thread.start()
wait_for_the_run()
print("solving", flush=True)
thread.join()
"""

EXIT_FUNCTIONS = {
    "none": "",
    "exit function before": "import atexit\natexit.register(print, 'user exit function ran')",
    "exit function after": "",
    "cleared": "",
}


@pytest.mark.parametrize("round_", [1, 2])
def test_the_exit_waits_for_a_solve_that_a_broken_join_left_for_ended(ctrl_c_child, round_):
    def child(case):
        code = child_code(JOINED, before="import atexit\n" + EXIT_FUNCTIONS[case], case=case, limit=SHORT * 2)
        return ctrl_c_child(code, marker="solving", to_group=True, timeout=HANG_LIMIT)

    for case, (returned, out, err) in zip(EXIT_FUNCTIONS, in_parallel(child, list(EXIT_FUNCTIONS))):
        assert returned == -signal.SIGINT and "read" in out.splitlines(), (case, out + err)
        assert "was still inside a call of the package" not in err and "terminate called" not in err, (case, err)
        if "exit function" in case:
            assert "user exit function ran" in out, (case, out + err)


# ---------------------------------------------------------------- what others set

# Gurobi would put a handler of its own over an ignored SIGINT as it
# optimises on the main thread; the front's optimisation runs elsewhere:
# the Ctrl-C comes as it runs (the child sends it itself), nothing stops,
# and the ignoring stays.
IGNORED_UNDER_GUROBI = """
def ctrl_c_as_gurobi_runs():
    wait_for_the_run()
    os.kill(os.getpid(), signal.SIGINT)
    print("sent", flush=True)


threading.Thread(target=ctrl_c_as_gurobi_runs, daemon=True).start()
found = solve_pyomo_model(P, {{}}, market_split.pyomo_model(P), "gurobi", market_split.get_x, {{"time_limit": {short}}})
print(len(found[1]), "found", signal.getsignal(signal.SIGINT) is signal.SIG_IGN)
"""


def test_an_ignored_ctrl_c_stops_nothing_during_a_gurobi_solve():
    code = child_code(IGNORED_UNDER_GUROBI, road="gurobi", before="signal.signal(signal.SIGINT, signal.SIG_IGN)",
                      short=SHORT)
    for child in run_pythons([code] * 3, timeout=HANG_LIMIT):
        assert child.returncode == 0 and child.stdout == "sent\n1 found True\n", child.stdout + child.stderr
        assert "Interrupt request" not in child.stdout, child.stdout


# What other code sets for SIGINT stays its own. A C library's handler set
# after a solve, or while a thread solves, gets the signal, once, and
# nothing stops; a default set while a thread solves ends the process.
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
    if compiler is None:
        pytest.skip("no C compiler to build a C handler")
    subprocess.run([compiler, "-shared", "-fPIC", "-o", str(folder / "handler.so"), str(folder / "handler.c")],
                   check=True)
    return str(folder / "handler.so")


OTHER_HANDLER = """
import ctypes
library = ctypes.CDLL({library!r})
CASE = {case!r}
if CASE == "c-after":
    solve_pyomo_model({{}}, {{}}, one_integer(), "highs", read_one, {{"time_limit": 5}})
    library.install()
else:
    warm_up()
    thread = threading.Thread(target=solving, args=("thread", {short}))
    begin_a_solve()
    thread.start()
    wait_for_the_run()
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
    code = child_code(OTHER_HANDLER, library=c_handler, case=case, short=SHORT, limit=LIMIT)
    returned, out, err = ctrl_c_child(code, marker="solving", to_group=True, timeout=HANG_LIMIT)
    status, taken = OTHER_CASES[case]
    assert returned == status, out + err
    if taken is not None:
        assert taken in out and "KeyboardInterrupt" not in err, out + err
    if case == "c-during":
        assert "thread: 1 found" in out, out + err


# Gurobi used by itself on the main thread, beside the front's Gurobi solve
# on a worker, keeps its own handling of a Ctrl-C, as without the package:
# its optimisation stops Gurobi's way, with no KeyboardInterrupt, and the
# front's solve runs on to its answer.
PLAIN_GUROBIPY_BESIDE = """
import gurobipy as gp
warm_up()
front = threading.Thread(target=solving, args=("front", {short}))
begin_a_solve()
front.start()
wait_for_the_run()
with gp.Env(params={{"OutputFlag": 0}}) as env, gp.Model(env=env) as plain:
    x = plain.addMVar(P["a"].shape[1], vtype=gp.GRB.BINARY)
    s_plus, s_minus = plain.addMVar(len(P["b"])), plain.addMVar(len(P["b"]))
    plain.addConstr(P["a"] @ x + s_plus - s_minus == P["b"])
    plain.setObjective(s_plus.sum() + s_minus.sum())
    plain.Params.TimeLimit = {limit}
    told = []

    def ctrl_c_once_optimizing(model, where):
        if not told:
            told.append(where)
            print("solving", flush=True)

    try:
        plain.optimize(ctrl_c_once_optimizing)
        print("plain:", "interrupted" if plain.Status == gp.GRB.INTERRUPTED else plain.Status)
    except KeyboardInterrupt:
        print("plain: KeyboardInterrupt")
front.join()
"""


def test_plain_gurobipy_beside_the_fronts_gurobi_solve_keeps_its_own_ctrl_c(ctrl_c_child):
    code = child_code(PLAIN_GUROBIPY_BESIDE, road="gurobi", short=SHORT * 2, limit=LIMIT)
    returned, out, err = ctrl_c_child(code, marker="solving", to_group=True, timeout=HANG_LIMIT)
    assert returned == 0 and "plain: interrupted" in out, out + err
    outcome, _ = solves(out)["front"]
    assert outcome != "0 found" and "found" in outcome, out + err


# ---------------------------------------------------------------- moments of a solve

# SCIP refuses an interrupt while it sets up its search, with an error of its
# own: the Ctrl-C comes at that moment (the child sends it itself), and the
# solve still stops, with nothing said.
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
    for child in run_pythons([child_code(SETTING_UP, road="scip", limit=LIMIT * 3)] * 3, timeout=HANG_LIMIT):
        seconds = re.fullmatch(r"interrupted ([\d.]+) s after the Ctrl-C\n", child.stdout)
        # SCIP stops at its next look between LP solves: this model's first
        # LP takes a few seconds.
        assert seconds and float(seconds[1]) < LIMIT, child.stdout + child.stderr
        assert child.stderr == "", child.stderr


# A SCIP solve that keeps the GIL (pyscipopt relays SCIP's messages to
# Python once any model asked it to) keeps the main thread from its look
# until it ends: the KeyboardInterrupt then leaves the call, as from any
# call that keeps the GIL. On another thread the solve answers, and the
# main thread's KeyboardInterrupt ends the process.
RELAYED = """
import pyscipopt
pyscipopt.Model().redirectOutput()


def reading(p, c, model, opt=None):
    sys.stdout.write("read\\n")
    return market_split.get_x(p, c, model, opt)


with open({noted!r}, "w") as noted:
    noted.write(f"{{os.getpid()}} {{time.process_time()}}")
print("solving", flush=True)
if {on_main}:
    solving("main", {limit}, reading)
else:
    thread = threading.Thread(target=solving, args=("thread", {limit}, reading))
    thread.start()
    thread.join()
"""


def worked_a_second_more(noted):
    """Whether the child named in `noted` has used a second of processor time
    more than it noted there: no Python code of the child runs while such a
    solve runs, to tell that it does."""
    try:
        pid, at = noted.read_text().split()
        fields = pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    except (FileNotFoundError, ValueError):
        return False
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK") > float(at) + 1


@pytest.mark.parametrize("on_main, status", [(True, 0), (False, -signal.SIGINT)])
def test_a_scip_solve_that_keeps_the_gil_leaves_its_ctrl_c_to_its_end(ctrl_c_child, tmp_path, on_main, status):
    noted = tmp_path / "noted"
    code = child_code(RELAYED, road="scip", noted=str(noted), on_main=on_main, limit=SHORT * 3)
    returned, out, err = ctrl_c_child(code, marker="solving", to_group=True, ready=lambda: worked_a_second_more(noted),
                                      timeout=HANG_LIMIT)
    # The KeyboardInterrupt leaves the main thread's call once its solve
    # ended, before any reading; the thread's call reads its solution, and
    # the process then ends.
    assert returned == status and ("read" in out.splitlines()) != on_main, out + err
    assert (solves(out).get("main", ("",))[0] == "interrupted") == on_main, out + err


# A Ctrl-C at each moment of a process's first solve, as it imports the
# solver's interface (at the n-th module it loads), caught by the caller:
# nothing is left half made, and the next solve finds its solution. Its own
# first lines, not the preamble's: the fewer modules loaded before the call,
# the more moments its set-up has.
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
        assert child.stdout == "interrupted\nfound 1\n", (moment, child.stdout + child.stderr)
        assert child.stderr == "", (moment, child.stderr)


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


# A Ctrl-C while the main thread waits for a solver program's answer to the
# version query, part of the solve's set-up: the query's program ends, the
# call raises, and nothing takes the program for a missing one.
VERSION_ASKED = """
def ready():
    while programs_started() == 0:
        time.sleep(0.001)
    print("solving", flush=True)


threading.Thread(target=ready, daemon=True).start()
solving("main", {limit})
"""


def test_a_ctrl_c_while_a_program_is_asked_its_version_raises(program, tmp_path, ctrl_c_child):
    env = program("")
    (tmp_path / "bin" / "couenne").write_text('#!/bin/sh\necho $$ >> "$TOVARIN_PIDS"\nexec sleep 60\n')
    returned, out, err = ctrl_c_child(child_code(VERSION_ASKED, road="couenne", limit=LIMIT), marker="solving",
                                      to_group=True, env=env, cwd=tmp_path, timeout=HANG_LIMIT)
    assert returned == 0 and solves(out)["main"][0] == "interrupted", out + err
    assert "not available" not in err and "Traceback" not in err, err


# A loop of small Gurobi solves on the main thread, Ctrl-C after Ctrl-C (each
# sent once the last one's KeyboardInterrupt came): every one raises, and no
# solve reads as an error of Gurobi's. A Ctrl-C that comes as Gurobi's
# environment starts is Gurobi's, which says so, as without the package: the
# next one follows that line.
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
# What Gurobi prints of a Ctrl-C its own handler took.
GUROBIS_OWN = "Interrupt request received"


def test_every_ctrl_c_on_a_loop_of_gurobi_solves_raises(ctrl_c_child):
    # A lost Ctrl-C never gets the next line: the child loops until its time
    # limit.
    returned, out, err = ctrl_c_child(child_code(GUROBI_LOOP, count=CTRL_CS), marker=("solving", GUROBIS_OWN),
                                      to_group=True, ctrl_cs=2 * CTRL_CS, timeout=HANG_LIMIT)
    raised = [line for line in out.splitlines() if line not in ("", GUROBIS_OWN)]
    assert raised == [f"solving {sent}" for sent in range(CTRL_CS)], out + err
    assert returned == 0, out + err
    assert "termination condition: error" not in err and "Traceback" not in err, err


# ---------------------------------------------------------------- the run's thread

# A solver's run takes place on a thread of the package's. Where none can
# be started, the run takes place on the calling thread, and one line in the
# process says so.
NO_THREAD = """
def refused(function, arguments):
    raise RuntimeError("can't start new thread")


_thread.start_new_thread = refused
for _ in range(2):
    print("found", len(solve_pyomo_model({{}}, {{}}, one_integer(), "highs", read_one, {{"time_limit": 10}})[1]))
"""


def test_a_run_without_a_thread_of_its_own_runs_on_the_callers_with_one_line():
    done = run_python(child_code(NO_THREAD), timeout=HANG_LIMIT)
    assert (done.returncode, done.stdout) == (0, "found 1\nfound 1\n"), done.stdout + done.stderr
    assert done.stderr.count("No thread could be started for a solver's run: solvers run on the calling thread, "
                             "where a Ctrl-C may not stop them.") == 1, done.stderr


# A fork child's own solves get a thread of their own: a user's at-fork
# hook, registered before the package's import, solves on SCIP in the child
# after the parent solved, and a Ctrl-C there stops that solve at once.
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
solve_pyomo_model({{}}, {{}}, one_integer(), "scip", read_one, {{"time_limit": 5}})
os.waitpid(os.fork(), 0)
"""


def test_a_fork_childs_solve_stops_at_its_own_ctrl_c():
    code = child_code(AND_THEN_FORK, before=FORK_HOOK, limit=LIMIT)
    for child in run_pythons([code] * 3, timeout=HANG_LIMIT):
        seconds = re.fullmatch(r"interrupted in ([\d.]+) s\n", child.stdout)
        assert child.returncode == 0 and seconds and float(seconds[1]) < LIMIT / 2, child.stdout + child.stderr


# ---------------------------------------------------------------- the exit functions

# Solves on every road leave the exit functions as they found them: nothing
# is registered per call.
MANY_SOLVES = """
def solve_on_every_road():
    for road in ["highs", "scip", "gurobi", "couenne"]:
        assert len(solve_pyomo_model({{}}, {{}}, one_integer(), road, read_one, {{"time_limit": 10}})[1]) == 1


solve_on_every_road()
before = atexit._ncallbacks()
for _ in range(25):
    solve_on_every_road()
print("exit functions", before, atexit._ncallbacks())
"""


def test_many_solves_leave_the_exit_functions_as_they_found_them(program, tmp_path):
    done = run_python(child_code(MANY_SOLVES, before="import atexit"), env=program('solved "$1"'), cwd=tmp_path,
                      timeout=HANG_LIMIT)
    counts = re.search(r"exit functions (\d+) (\d+)", done.stdout)
    assert done.returncode == 0 and counts and counts[1] == counts[2], done.stdout + done.stderr


# A Ctrl-C taken by the last exit function, its handler run there, with
# code run as the interpreter finalizes: nothing fails or prints.
CTRL_C_AS_THE_INTERPRETER_ENDS = """
import atexit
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
    for done in run_pythons([child_code(AFTER_A_HOSTS_EXIT_RUN, before="import atexit")] * 2, timeout=HANG_LIMIT):
        assert (done.returncode, done.stdout) == (0, "thread found 1 main found 1\n"), done.stdout + done.stderr
        assert done.stderr == "", done.stderr
