"""Processes forked after a solve solve on their own: HiGHS keeps a pool of
worker threads for each thread that solves with it, which a fork child does
not have, so before every fork the front shuts the forking thread's pool
down in the parent, unless a HiGHS run is under way on that thread: a child
forked during one refuses HiGHS solves with a clear error. Each case runs in
fresh child interpreters, several at once, each with a time limit: a hang
shows as a child that never answers, a crash as a parent that dies."""

import importlib.metadata
import os
import pathlib
import shutil
import subprocess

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


# A HiGHS worker that runs out of work spins for a few milliseconds, then
# locks its semaphore's mutex and waits on its condition. A fork inside that
# moment leaves the child a mutex that no thread of its own will unlock: one
# fork in thousands lands there. This library, preloaded, stretches the
# moment to 300 ms, and wakes the waiting threads on demand (a spurious
# wake-up, which every waiter allows for), so that each goes through it
# again: the first fork then lands inside it every time.
STRETCHED_WAITS = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <pthread.h>
#include <time.h>

#define SLOTS 256

/* Threads now inside a stretched moment of pthread_cond_wait, mutex held. */
int stretched_waits;
/* The conditions that threads now wait on, past their stretch. */
static pthread_cond_t *waited_on[SLOTS];

static void stretch(void) {
    struct timespec moment = {0, 300 * 1000 * 1000};
    nanosleep(&moment, 0);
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
# Set after the parent's solve, so that it runs before the front's own step:
# the first fork waits until a waiting thread (a HiGHS worker) is inside its
# stretched moment, its mutex held. Later forks go as they come: a pool the
# front has shut down has no worker left to wait for.
AT_A_HELD_LOCK = """
import ctypes, time
stretched = ctypes.CDLL({library!r})
first_fork = [True]


def inside_a_stretched_wait():
    while first_fork and not ctypes.c_int.in_dll(stretched, "stretched_waits").value:
        stretched.wake_waiters()
        time.sleep(0.001)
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
    if len(os.sched_getaffinity(0)) < 2:
        pytest.skip("HiGHS starts no worker threads on a single core")
    return built_library(tmp_path, "stretched_waits", STRETCHED_WAITS,
                         "the library that stretches HiGHS's workers' waits")


@pytest.mark.parametrize("fork", list(FORKS))
def test_a_child_forked_while_a_highs_worker_holds_its_lock_solves(fork, stretched_waits):
    code = PRELUDE.format(tests=TESTS, grandchild_limit=HANG_LIMIT // 2, solver="highs", before=ALARM_FIRST,
                          after=AT_A_HELD_LOCK.format(library=str(stretched_waits)) + FORKS[fork])
    done = run_pythons([code] * CHILDREN, timeout=HANG_LIMIT, env=dict(os.environ, LD_PRELOAD=str(stretched_waits)))
    assert_each_answered(done, ["PARENT 1", "CHILD 0"])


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
    assert_each_answered(run_pythons([code] * CHILDREN, timeout=HANG_LIMIT), ["PARENT 1", f"OWN {when}", "CHILD 0"])


# A child whose forking thread had to keep the parent's HiGHS pool refuses
# its HiGHS solves, in the front's error, rather than hang; the parent solves
# on. The child's fork comes after REFUSED_CHILD's definitions.
REFUSED_CHILD = """
def refused_solve():
    pid = os.fork()
    if pid == 0:
        signal.alarm(GRANDCHILD_LIMIT)
        try:
            solve()
        except Exception as caught:
            print("REFUSED", caught, flush=True)
            os._exit(0)
        os._exit(3)
    return os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])
"""
# highspy without the call that shuts the pool down.
WITHOUT_RESET = """
import highspy.highs
for owner in highspy.highs.Highs.__mro__:
    if "resetGlobalScheduler" in vars(owner):
        delattr(owner, "resetGlobalScheduler")
"""
# A fork from within the caller's own HiGHS run on the thread whose pool the
# front's solves use: shut down there, the pool would be freed under the run,
# and the parent would die as the run went on. The callback that forks is set
# in one of OWN_CALLBACKS' ways.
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
        forked.append(refused_solve())


{callback}
own.maximize(sum(v * x for v, x in zip(VALUES, take)))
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
RESET = "highspy.highs:Highs.resetGlobalScheduler"
UNDER_A_RUN = ("This process was forked during a HiGHS run of its parent's thread, whose HiGHS threads it does not "
               "have: a HiGHS solve here would wait for them for ever.")
REFUSALS = {
    "highspy lacks the pool's reset": (
        WITHOUT_RESET, 'print("CHILD", refused_solve(), flush=True)',
        ["highspy {version} lacks " + RESET + ": solves with HiGHS are refused in a process forked after a HiGHS "
         "solve.", "highspy {version} lacks " + RESET + ", which this solve cannot do without."]),
    **{f"forked within a HiGHS run of the caller's own, from {way}": (
        "", WITHIN_OWN_RUN.format(callback=callback) + 'print("CHILD", forked[0], flush=True)', [UNDER_A_RUN])
       for way, callback in OWN_CALLBACKS.items()},
}
# The lines of the parent and its child, among what HiGHS itself prints.
OURS = ("PARENT", "REFUSED", "CHILD", "AFTER")


def assert_each_child_refused(done, lines):
    """Each parent solves before its fork and after it, and its child
    refuses its HiGHS solve, saying each of `lines` once."""
    version = importlib.metadata.version("highspy")
    for child in done:
        assert child.returncode == 0, child.stderr[-600:]
        assert [line for line in child.stdout.splitlines() if line.split(" ")[0] in OURS] == \
            ["PARENT 1", "REFUSED InternalErrorForwarding", "CHILD 0", "AFTER 1"], child.stdout + child.stderr[-600:]
        for line in lines:
            assert child.stderr.count(line.format(version=version)) == 1, child.stderr


@pytest.mark.parametrize("case", list(REFUSALS))
def test_a_child_that_kept_the_parents_highs_pool_refuses_highs_solves(case):
    before, fork, lines = REFUSALS[case]
    code = PRELUDE.format(tests=TESTS, grandchild_limit=HANG_LIMIT // 2, solver="highs", before=before,
                          after=REFUSED_CHILD + fork + '\nprint("AFTER", solve(), flush=True)')
    assert_each_child_refused(run_pythons([code] * CHILDREN, timeout=HANG_LIMIT), lines)


# The unwinder as it is where it meets code it has no tables for (generated
# code, say): it hands over the frames up to that code, here one, and ends
# the walk there, short of the thread's first frame. The parent cannot tell
# whether a HiGHS run is under way on its thread, and keeps the pool rather
# than shut it down under one.
SHORT_WALKS = r"""
#include <dlfcn.h>
#include <unwind.h>

struct walk {
    _Unwind_Trace_Fn trace;
    void *argument;
};

static _Unwind_Reason_Code first_frame_only(struct _Unwind_Context *frame, void *given) {
    struct walk *walk = given;
    walk->trace(frame, walk->argument);
    return _URC_END_OF_STACK;
}

_Unwind_Reason_Code _Unwind_Backtrace(_Unwind_Trace_Fn trace, void *argument) {
    /* The unwinder's library comes in with the extension modules, after
       this one and out of RTLD_NEXT's reach. */
    static _Unwind_Reason_Code (*backtrace)(_Unwind_Trace_Fn, void *);
    if (!backtrace) backtrace = dlsym(dlopen("libgcc_s.so.1", RTLD_LAZY), "_Unwind_Backtrace");
    struct walk walk = {trace, argument};
    return backtrace(first_frame_only, &walk);
}
"""


def test_a_child_forked_where_the_parent_cannot_read_its_stack_refuses_highs_solves(tmp_path):
    library = built_library(tmp_path, "short_walks", SHORT_WALKS, "the library that ends every stack walk short")
    code = PRELUDE.format(tests=TESTS, grandchild_limit=HANG_LIMIT // 2, solver="highs", before="",
                          after=REFUSED_CHILD + 'print("CHILD", refused_solve(), flush=True)\n'
                          'print("AFTER", solve(), flush=True)')
    done = run_pythons([code] * CHILDREN, timeout=HANG_LIMIT, env=dict(os.environ, LD_PRELOAD=str(library)))
    assert_each_child_refused(done, [
        "This process was forked where its parent could not tell whether a HiGHS run was under way on its thread, "
        "and it does not have its parent's HiGHS threads: a HiGHS solve here would wait for them for ever."])
