"""Hundreds of threads queued for the solver front's turn, after a handled
Ctrl-C against never a Ctrl-C.

Solves of one process take turns, and a call waiting for its turn waits in
short waits (0.1 s), asking at each whether a Ctrl-C stopped it. Whether the
main thread unwinds a Ctrl-C's KeyboardInterrupt is read from
sys._current_exceptions(), which walks every thread with the GIL held (about
0.1 ms of CPU with 400 threads alive). Were that looked at in every wait
once any Ctrl-C had come, N threads queued for the turn would cost O(N^2):
each of N waiters walks N threads ten times a second. The front looks at a
call's start and in its watcher's rounds, and only while the main thread may
still unwind a Ctrl-C's KeyboardInterrupt, so a Ctrl-C handled long ago
leaves the queue as fast as never one.

The Ctrl-C state is the process's, so each side runs in a fresh interpreter
of its own (this file with --child), one at a time, the sides taking turns
round by round, every other round in reverse order. A child imports the
front and solves a tiny HiGHS model on its main thread (which puts the
Ctrl-C watcher in place); on the "after" side it then sends itself one
SIGINT and handles the KeyboardInterrupt; both sides pause SETTLE_SECONDS
(five of the watcher's rounds, so that it sees the main thread calm). Then
THREADS threads, started and waiting at one event, are let go together, each
making one solve of its own three-binary model (built beforehand) through
solve_pyomo_model with a time limit of 10 s. The child prints the wall time
(time.perf_counter) from the event to the last join, and the process's CPU
time over the same span, and checks that every solve was optimal, so that no
solve a Ctrl-C stopped makes a side fast. The ratio is the median over the
rounds of after / never in the same round (timing.round_ratios); the times
printed are the sides' medians. The CPU line, without a target, reads the
same work with the waits for a core left out: the looks are CPU work, and on
a busy machine a side's wall time swings by far more than they cost.

Target: after / never at most 1.10 in wall time: a handled Ctrl-C should
cost the queue nothing, and 1.10 leaves room for the swing of a median of six
rounds on a shared machine while staying well below what the O(N^2) looks
cost. When it was set (400 threads, 6 rounds, a machine load of 6 to 60 on 8
cores, 80-130 s a run), the front read 0.93, 0.91, 0.93 and 0.97 (rounds
0.62-1.06; CPU 0.92-1.01); the build of d6ff959, before the looks were
confined, where every wait looked once any Ctrl-C had come, read 1.46, 1.43,
1.59 and 1.53 (rounds 0.83-2.15; CPU 1.23-1.36, rounds 1.11-1.72). Under a
load of 50 to 75 the wall line swings far more (an early trial of the front
with 500 threads and 5 rounds read 1.84, rounds 0.98-2.14), which is why the
CPU line is printed beside it. Prints two lines, with "BELOW TARGET" beside a
miss on the first; exits non-zero if a child fails or a solve was not optimal."""

import os
import signal
import statistics
import subprocess
import sys
import threading
import time

from timing import median_times, round_ratios

THREADS = 400
ROUNDS = 6  # twelve children of 6-11 s each on a loaded machine, most of it the queue
TARGET = 1.10
SETTLE_SECONDS = 0.5
SIDES = ("after", "never")


def child(side, threads):
    # Imported here: the parent only starts children and reads their lines.
    import pyomo.environ as pyo

    from tovarin.optimization.Solver.solver import solve_pyomo_model

    def tiny():
        m = pyo.ConcreteModel()
        m.x = pyo.Var(range(3), domain=pyo.Binary)
        m.pick = pyo.Constraint(expr=m.x[0] + m.x[1] + m.x[2] <= 2)
        m.value = pyo.Objective(expr=3 * m.x[0] + 2 * m.x[1] + m.x[2], sense=pyo.maximize)
        return m

    def get_x(p, c, m):
        return {"x": tuple(round(pyo.value(m.x[i])) for i in range(3))}, None

    def solve(m):
        optimal, solutions, _seconds = solve_pyomo_model({}, {}, m, "highs", get_x, {"time_limit": 10})
        return optimal and len(solutions) > 0

    if not solve(tiny()):
        sys.exit("the warm-up solve was not optimal")
    if side == "after":
        try:
            os.kill(os.getpid(), signal.SIGINT)
            # The interpreter's handler runs at the main thread's next look,
            # which a short sleep gives it at once.
            for _ in range(500):
                time.sleep(0.01)
            sys.exit("the SIGINT raised no KeyboardInterrupt")
        except KeyboardInterrupt:
            pass
    time.sleep(SETTLE_SECONDS)

    models = [tiny() for _ in range(threads)]
    found = []
    go = threading.Event()

    def worker(m):
        go.wait()
        found.append(solve(m))

    workers = [threading.Thread(target=worker, args=(m,)) for m in models]
    for w in workers:
        w.start()
    wall, cpu = time.perf_counter(), time.process_time()
    go.set()
    for w in workers:
        w.join()
    wall, cpu = time.perf_counter() - wall, time.process_time() - cpu
    if found.count(True) != threads:
        sys.exit(f"{found.count(True)} of {threads} solves optimal")
    print(wall, cpu)


def run_child(side):
    """(wall seconds, CPU seconds) of one child's queue."""
    env = dict(os.environ, OMP_NUM_THREADS="1", OPENBLAS_NUM_THREADS="1")
    done = subprocess.run([sys.executable, os.path.abspath(__file__), "--child", side, str(THREADS)],
                          capture_output=True, text=True, env=env, timeout=600)
    if done.returncode != 0:
        sys.exit(f"the {side} child failed ({done.returncode}):\n{done.stdout}{done.stderr}")
    wall, cpu = done.stdout.split()[-2:]
    return float(wall), float(cpu)


def line(label, times, target):
    ratios = round_ratios(times, "after", "never")
    ratio = statistics.median(ratios)
    medians = median_times(times)
    if target is None:
        goal, miss = "no target", ""
    else:
        goal, miss = f"target <= {target:.2f}", "" if ratio <= target else "  BELOW TARGET"
    print(f"{THREADS} threads queued, {label:<9} after a Ctrl-C {medians['after']:6.2f} s   "
          f"never {medians['never']:6.2f} s   "
          f"ratio {ratio:.2f} (rounds {min(ratios):.2f}-{max(ratios):.2f}, {goal}){miss}")


def main():
    walls = {side: [] for side in SIDES}
    cpus = {side: [] for side in SIDES}
    for round_number in range(ROUNDS):
        for side in SIDES if round_number % 2 == 0 else SIDES[::-1]:
            wall, cpu = run_child(side)
            walls[side].append(wall)
            cpus[side].append(cpu)
    line("wall time", walls, TARGET)
    line("CPU time", cpus, None)
    return walls, cpus


if __name__ == "__main__":
    if sys.argv[1:2] == ["--child"]:
        child(sys.argv[2], int(sys.argv[3]))
    else:
        main()
