"""Time-window and multi-agent tour instances, 20 instances of 100 cities
(4,950 distance draws each): the extension against the same steps in numpy
and written plainly in Python.

The numpy side is what a numpy user writes: all pairs of one instance drawn
by one np.random.choice over the upper triangle, which gives the same draws
in the same order as one scalar choice per pair; the literal side makes that
scalar call per pair (tests/plain_tour_instances.py), as the steps are
written down. All are seeded alike and must give equal tables before
anything is timed (else MISMATCH, exit 1). The three sides take turns, five
runs each, the seed set before each; the best wall time counts.

Targets: at least 50 times the literal speed (255 and 543 when this header
was written, under a machine load of about 36 on 8 cores) and at least the
numpy speed (1.6 and 2.1 then).
"""
import pathlib
import sys

import numpy as np
import pandas as pd

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests"))
from plain_tour_instances import (AGENT_COLUMNS, AGENT_VALUES, WINDOW_COLUMNS, WINDOW_VALUES,  # noqa: E402
                                  literal_agents, literal_windows)

from tovarin.Demos import MultiAgentTour, TourTimeWindows  # noqa: E402

from timing import best_in_turns  # noqa: E402

RUNS, TARGET, NUMPY_TARGET, SEED = 5, 50.0, 1.0, 7


def numpy_graph(num_cities, values):
    """All pairs in one np.random.choice: the same draws in the same order."""
    upper = np.triu_indices(num_cities, 1)
    drawn = np.random.choice(values, size=len(upper[0]))
    matrix = np.zeros((num_cities, num_cities))
    matrix[upper] = drawn
    matrix.T[upper] = drawn
    return matrix


def numpy_windows(n, num_cities, num_cities_with_time_window):
    P_val = []
    for _ in range(n):
        distances = numpy_graph(num_cities, WINDOW_VALUES)
        time_window_start = [-1] * num_cities
        time_window_end = [-1] * num_cities
        for i in np.random.choice(num_cities, size=num_cities_with_time_window, replace=False):
            start = np.random.randint(8, 12)
            time_window_start[i] = start
            time_window_end[i] = start + 2
        P_val.append([distances, num_cities, time_window_start, time_window_end])
    return pd.DataFrame(P_val, columns=WINDOW_COLUMNS)


def numpy_agents(n, num_cities, num_agents):
    return pd.DataFrame([[num_cities, num_agents, numpy_graph(num_cities, AGENT_VALUES)] for _ in range(n)],
                        columns=AGENT_COLUMNS)


def equal_tables(a, b):
    if list(a.columns) != list(b.columns) or len(a) != len(b):
        return False
    for column in a.columns:
        for u, v in zip(a[column], b[column]):
            if not np.array_equal(np.asarray(u), np.asarray(v)):
                return False
    return True


def seeded(call):
    np.random.seed(SEED)
    return call()


def main():
    cases = [
        ("time windows n=20 c=100", lambda: literal_windows(20, 100, 10), lambda: numpy_windows(20, 100, 10),
         lambda: TourTimeWindows.generate_P(20, 100, 10)),
        ("multi-agent n=20 c=100", lambda: literal_agents(20, 100, 4), lambda: numpy_agents(20, 100, 4),
         lambda: MultiAgentTour.generate_P(20, 100, 4)),
    ]
    for name, literal, vectorised, module in cases:
        module_table = seeded(module)
        if not (equal_tables(seeded(literal), module_table) and equal_tables(seeded(vectorised), module_table)):
            print(f"{name}: MISMATCH")
            return 1
    for name, literal, vectorised, module in cases:
        best = best_in_turns({"literal": literal, "numpy": vectorised, "module": module}, RUNS,
                             before=lambda: np.random.seed(SEED))
        slow, fast = best["literal"], best["module"]
        for label, other, target in (("literal", slow, TARGET), ("numpy", best["numpy"], NUMPY_TARGET)):
            ratio = other / fast
            miss = "" if ratio >= target else "  BELOW TARGET"
            print(f"{name}: {label} {other:.4f} s | module {fast:.4f} s | ratio {ratio:.1f} "
                  f"(target >= {target:g}){miss}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
