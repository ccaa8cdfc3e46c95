"""Processes forked at any moment solve on their own: after a solve, while
another thread's solve runs, from within a run of the program's own
highspy. The front runs HiGHS on one thread, so no pool of HiGHS threads
exists for a fork child to wait for, and its runs take place on threads of
its own, which a child starts afresh. Each case runs in fresh child
interpreters, several at once, each with a time limit: a hang shows as a
child that never answers, a crash as a parent that dies."""

import os
import pathlib
import shutil
import subprocess

import pytest

from conftest import run_pythons

TESTS = str(pathlib.Path(__file__).resolve().parent)
EXAMPLES = str(pathlib.Path(__file__).resolve().parents[1] / "examples")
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
    # A first solve's set-up (its solver's interface imported) takes up to a
    # quarter of the limit before no time is left for the solve itself: a
    # loaded machine takes seconds; the knapsack is solved at once.
    return len(solve_pyomo_model({{}}, {{}}, knapsack(), solver, get_x_knapsack, {{"time_limit": 60}})[1])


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


def assert_each_answered(done, lines):
    for child in done:
        assert child.returncode == 0, child.stderr[-600:]
        assert child.stdout.splitlines() == lines, child.stdout + child.stderr[-600:]


@pytest.mark.parametrize("fork", list(FORKS))
@pytest.mark.parametrize("solver", ["highs", "scip"])
def test_a_child_forked_after_a_solve_solves(solver, fork):
    code = PRELUDE.format(tests=TESTS, grandchild_limit=HANG_LIMIT // 2, solver=solver, before="", after=FORKS[fork])
    assert_each_answered(run_pythons([code] * CHILDREN, timeout=HANG_LIMIT), ["PARENT 1", "CHILD 0"])


# A thread that runs out of work locks its condition's mutex and waits on
# it: the front's run threads do so between runs. A fork inside that moment
# leaves the child a mutex that no thread of its own will unlock. This
# library, preloaded, stretches the moment to 300 ms while `stretching` is
# set, and wakes the waiting threads on demand (a spurious wake-up, which
# every waiter allows for), so that each goes through it again: the first
# fork then lands inside it every time. Set only for that fork: every wait
# of the process stretched, the interpreter's for its GIL among them, a
# solve's set-up takes seconds.
STRETCHED_WAITS = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <pthread.h>
#include <time.h>

#define SLOTS 256

/* Whether waits are stretched, and the threads now inside a stretched
   moment of pthread_cond_wait, mutex held. */
int stretching;
int stretched_waits;
/* The conditions that threads now wait on, past their stretch. */
static pthread_cond_t *waited_on[SLOTS];

static void stretch(void) {
    struct timespec moment = {0, 300 * 1000 * 1000};
    if (__atomic_load_n(&stretching, __ATOMIC_SEQ_CST)) nanosleep(&moment, 0);
}

static int note(pthread_cond_t *cond) {
    for (int slot = 0; slot < SLOTS; ++slot) {
        pthread_cond_t *empty = 0;
        if (__atomic_compare_exchange_n(&waited_on[slot], &empty, cond, 0, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
            return slot;
    }
    return -1;
}

int pthread_cond_wait(pthread_cond_t *cond, pthread_mutex_t *mutex) {
    static int (*wait)(pthread_cond_t *, pthread_mutex_t *);
    if (!wait) wait = dlsym(RTLD_NEXT, "pthread_cond_wait");
    __atomic_add_fetch(&stretched_waits, 1, __ATOMIC_SEQ_CST);
    stretch();
    __atomic_sub_fetch(&stretched_waits, 1, __ATOMIC_SEQ_CST);
    int slot = note(cond);
    int answer = wait(cond, mutex);
    if (slot >= 0) __atomic_store_n(&waited_on[slot], 0, __ATOMIC_SEQ_CST);
    return answer;
}

int pthread_cond_timedwait(pthread_cond_t *cond, pthread_mutex_t *mutex, const struct timespec *until) {
    static int (*wait)(pthread_cond_t *, pthread_mutex_t *, const struct timespec *);
    if (!wait) wait = dlsym(RTLD_NEXT, "pthread_cond_timedwait");
    stretch();
    return wait(cond, mutex, until);
}

void wake_waiters(void) {
    for (int slot = 0; slot < SLOTS; ++slot) {
        pthread_cond_t *cond = __atomic_load_n(&waited_on[slot], __ATOMIC_SEQ_CST);
        if (cond) pthread_cond_broadcast(cond);
    }
}
"""

# Every fork child ends by its own alarm, set before any other step of the
# child can hang.
ALARM_FIRST = """
os.register_at_fork(after_in_child=lambda: signal.alarm(GRANDCHILD_LIMIT))
"""
# Set after the parent's solve: the first fork waits until a waiting thread
# (a run thread of the front's, idle) is inside its stretched moment, its
# mutex held; no later wait is stretched, in the parent or the child. Later
# forks go as they come.
AT_A_HELD_LOCK = """
import ctypes, time
stretched = ctypes.CDLL({library!r})
first_fork = [True]


def inside_a_stretched_wait():
    if first_fork:
        ctypes.c_int.in_dll(stretched, "stretching").value = 1
    while first_fork and not ctypes.c_int.in_dll(stretched, "stretched_waits").value:
        stretched.wake_waiters()
        time.sleep(0.001)
    ctypes.c_int.in_dll(stretched, "stretching").value = 0
    first_fork.clear()


os.register_at_fork(before=inside_a_stretched_wait)
"""


def built_library(folder, name, source, what):
    """The shared library `name` built from C `source` in `folder`, to
    preload; `what` names it where no compiler can build it."""
    compiler = shutil.which("cc")
    if compiler is None:
        pytest.skip(f"no C compiler (cc) to build {what}")
    source_file, library = folder / f"{name}.c", folder / f"{name}.so"
    source_file.write_text(source)
    subprocess.run([compiler, "-shared", "-fPIC", "-o", str(library), str(source_file), "-ldl"], check=True)
    return library


@pytest.fixture
def stretched_waits(tmp_path):
    """The library that stretches the moment before a condition wait, built
    in this test's folder."""
    return built_library(tmp_path, "stretched_waits", STRETCHED_WAITS,
                         "the library that stretches HiGHS's workers' waits")


@pytest.mark.parametrize("fork", list(FORKS))
def test_a_child_forked_while_a_waiting_thread_holds_its_lock_solves(fork, stretched_waits):
    code = PRELUDE.format(tests=TESTS, grandchild_limit=HANG_LIMIT // 2, solver="highs", before=ALARM_FIRST,
                          after=AT_A_HELD_LOCK.format(library=str(stretched_waits)) + FORKS[fork])
    done = run_pythons([code] * CHILDREN, timeout=HANG_LIMIT, env=dict(os.environ, LD_PRELOAD=str(stretched_waits)))
    assert_each_answered(done, ["PARENT 1", "CHILD 0"])


# A fork while the front's HiGHS run goes on on another thread: the child
# solves, and so does the thread, in the parent.
DURING_ANOTHER_THREADS_RUN = """
sys.path.insert(0, {examples!r})
import market_split
import mid_solve
P = market_split.instance(0)


def solving():
    found = solve_pyomo_model(P, {{}}, market_split.pyomo_model(P), "highs", market_split.get_x, {{"time_limit": 4}})
    print("THREAD", len(found[1]), flush=True)


thread = threading.Thread(target=solving)
thread.start()
mid_solve.wait_until_running("highs.py")
print("CHILD", forked_solve(), flush=True)
thread.join()
"""


def test_a_child_forked_during_another_threads_highs_run_solves():
    after = DURING_ANOTHER_THREADS_RUN.format(examples=EXAMPLES)
    code = PRELUDE.format(tests=TESTS, grandchild_limit=HANG_LIMIT // 2, solver="highs", before="", after=after)
    assert_each_answered(run_pythons([code] * CHILDREN, timeout=HANG_LIMIT), ["PARENT 1", "CHILD 0", "THREAD 1"])


# A fork from within a run of the program's own highspy on the main thread,
# with HiGHS's default threads (its pool on that thread), from a callback
# set in each of highspy's ways: the child solves, and the parent's own run
# goes on, then its solve through the front.
WITHIN_OWN_RUN = """
import highspy
from solver_doubles import VALUES, WEIGHTS
own = highspy.Highs()
own.silent()
# Without presolve the model reaches the search, whose callbacks run.
own.setOptionValue("presolve", "off")
take = [own.addBinary() for _ in VALUES]
own.addConstr(sum(w * x for w, x in zip(WEIGHTS, take)) <= 60)
forked = []


def fork_once(*_):
    if not forked:
        forked.append(forked_solve())


{callback}
own.maximize(sum(v * x for v, x in zip(VALUES, take)))
print("CHILD", forked[0], flush=True)
print("AFTER", solve(), flush=True)
"""
INTERRUPT = "highspy.cb.HighsCallbackType.kCallbackMipInterrupt"
# highspy's events call the callback from a Python function of highspy's; its
# low-level setCallback has HiGHS call it directly; the last way forks from a
# signal handler that the interpreter runs within such a call.
OWN_CALLBACKS = {
    "an event's callback": "own.cbMipInterrupt += fork_once",
    "setCallback's callback": f"own.setCallback(fork_once, None)\nown.startCallback({INTERRUPT})",
    "a signal handler in setCallback's callback": (
        "signal.signal(signal.SIGUSR1, fork_once)\n"
        f"own.setCallback(lambda *_: signal.raise_signal(signal.SIGUSR1), None)\nown.startCallback({INTERRUPT})"),
}


@pytest.mark.parametrize("way", list(OWN_CALLBACKS))
def test_a_child_forked_within_a_run_of_the_programs_own_highspy_solves(way):
    code = PRELUDE.format(tests=TESTS, grandchild_limit=HANG_LIMIT // 2, solver="highs", before="",
                          after=WITHIN_OWN_RUN.format(callback=OWN_CALLBACKS[way]))
    for child in run_pythons([code] * CHILDREN, timeout=HANG_LIMIT):
        assert child.returncode == 0, child.stderr[-600:]
        ours = [line for line in child.stdout.splitlines() if line.split(" ")[0] in ("PARENT", "CHILD", "AFTER")]
        assert ours == ["PARENT 1", "CHILD 0", "AFTER 1"], child.stdout + child.stderr[-600:]
