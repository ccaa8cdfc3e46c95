"""Time-window and multi-agent tour instances: the extension against the
same steps written plainly in Python (one scalar np.random.choice per pair of
cities), 4,950 distance draws per instance of 100 cities.

Both sides are seeded alike and must give equal tables before anything is
timed (else MISMATCH, exit 1). The sides alternate, five runs each; the best
wall time of each counts. Target: at least 50 times faster."""
import sys
import time

import numpy as np
import pandas as pd

from tovarin.Demos import MultiAgentTour, TourTimeWindows

RUNS, TARGET, SEED = 5, 50.0, 7


def literal_graph(num_cities, values):
    matrix = np.zeros((num_cities, num_cities))
    for i in range(num_cities):
        for j in range(i + 1, num_cities):
            v = np.random.choice(values)
            matrix[i, j] = v
            matrix[j, i] = v
    return matrix


def literal_windows(n, num_cities, num_cities_with_time_window):
    P_val = []
    for _ in range(n):
        distances = literal_graph(num_cities, [0.2, 0.3, 0.4, 0.5, 0.6, 0.7])
        time_window_start = [-1] * num_cities
        time_window_end = [-1] * num_cities
        indices = np.random.choice(num_cities, size=num_cities_with_time_window, replace=False)
        for i in indices:
            start = np.random.randint(8, 12)
            time_window_start[i] = start
            time_window_end[i] = start + 2
        P_val.append([distances, num_cities, time_window_start, time_window_end])
    return pd.DataFrame(P_val, columns=["distances", "num_cities", "time_window_start", "time_window_end"])


def literal_agents(n, num_cities, num_agents):
    P_val = [[num_cities, num_agents, literal_graph(num_cities, [4, 5, 6, 7, 8, 9, 10])] for _ in range(n)]
    return pd.DataFrame(P_val, columns=["num_cities", "num_agents", "distances"])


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


def best_times(literal, module):
    best_literal = best_module = float("inf")
    for _ in range(RUNS):
        for side in ("literal", "module"):
            np.random.seed(SEED)
            start = time.perf_counter()
            (literal if side == "literal" else module)()
            elapsed = time.perf_counter() - start
            if side == "literal":
                best_literal = min(best_literal, elapsed)
            else:
                best_module = min(best_module, elapsed)
    return best_literal, best_module


def main():
    cases = [
        ("time windows n=20 c=100", lambda: literal_windows(20, 100, 10),
         lambda: TourTimeWindows.generate_P(20, 100, 10)),
        ("multi-agent n=20 c=100", lambda: literal_agents(20, 100, 4), lambda: MultiAgentTour.generate_P(20, 100, 4)),
    ]
    for name, literal, module in cases:
        if not equal_tables(seeded(literal), seeded(module)):
            print(f"{name}: MISMATCH")
            return 1
    for name, literal, module in cases:
        slow, fast = best_times(literal, module)
        ratio = slow / fast
        miss = "" if ratio >= TARGET else "  BELOW TARGET"
        print(f"{name}: literal {slow:.2f} s | module {fast:.3f} s | ratio {ratio:.0f} (target >= {TARGET:.0f}){miss}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
