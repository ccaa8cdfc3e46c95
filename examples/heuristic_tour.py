"""Heuristic search with your own moves: a 30-city round trip.

The start code draws six random tours, the neighbour code lists the 2-opt
moves that shorten a tour, and Heuristic runs a tabu search from each start
(best first) until the shared five-second deadline. Since only improving
moves are listed, each search ends at a local optimum ("No neighbors" on
stderr) and leaves time to the next start.
"""

import random

import numpy as np

from tovarin.optimization.Functions import Python_Objective_Function
from tovarin.optimization.Solver.Heuristic import Heuristic

TOUR_LENGTH = """
def tour_length(p, c, x):
    d = p["dist"]
    t = x["tour"]
    return float(sum(d[t[i - 1], t[i]] for i in range(len(t))))
"""

DECISION_VARS = """
def decision_vars(p, c):
    from tovarin.optimization.Bounds import DecisionVars
    n = len(p["dist"])
    d = DecisionVars()
    d.add_integer_vars("tour", n, 0, n - 1)
    return d
"""

STARTS = """
import random

def random_tours(p, c):
    rng = random.Random(c["seed"])
    tours = []
    for _ in range(c["starts"]):
        tour = list(range(len(p["dist"])))
        rng.shuffle(tour)
        tours.append({"tour": tour})
    return tours
"""

SHORTER_2OPT = """
def shorter_tours(p, c, x):
    d = p["dist"].tolist()
    t = x["tour"]
    n = len(t)
    moves = []
    for i in range(1, n - 1):
        for j in range(i + 1, n):
            a, b, e, f = t[i - 1], t[i], t[j], t[(j + 1) % n]
            if d[a][e] + d[b][f] - d[a][b] - d[e][f] < -1e-9:
                moves.append({"tour": t[:i] + t[i:j + 1][::-1] + t[j + 1:]})
    return moves
"""


def main():
    rng = np.random.default_rng(7)
    cities = rng.random((30, 2))
    p = {"dist": np.sqrt(((cities[:, None, :] - cities[None, :, :]) ** 2).sum(axis=-1))}
    c = {"seed": 7, "starts": 6}

    objective = Python_Objective_Function(TOUR_LENGTH, DECISION_VARS, False)
    h = Heuristic(objective, c, 1, "demo-account", False)
    h.compile_manually(STARTS, SHORTER_2OPT, "")

    random.seed(7)
    result = h.optimize(p, 5.0, num_solutions=3, tabu_size=50)

    best_start = min(objective.evaluate(p, c, x) for x in h._heuristic(p, c))
    print(f"best start: {best_start:.4f}")
    for rank, (x, length) in enumerate(result, 1):
        print(f"{rank}: length {length:.4f}, tour {x['tour']}")
    lengths = [length for _, length in result]
    print("found:", len(result))
    print("distinct:", len({tuple(x["tour"]) for x, _ in result}) == len(result))
    print("sorted:", lengths == sorted(lengths))
    print("improved:", lengths[0] < best_start)


if __name__ == "__main__":
    main()
