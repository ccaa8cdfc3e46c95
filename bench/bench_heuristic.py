"""Heuristic.optimize in tabu mode against a direct Python loop doing the same
search, on a 100-city tour improved by 2-opt moves.

The other side is the tabu search a user writes around the same start,
neighbour and objective functions: a plain loop that runs them without exec
and copies nothing, with the same tabu list, the same cache of evaluated
solutions (orjson keys) and the same time limit. Both sides draw the same
shuffles after random.seed(3) and the neighbour code lists only shorter
tours, so the search ends at a local optimum after a fixed number of moves:
they must reach the same best length with the same number of moves, or the
run fails. What the ratio shows is the driver's cost around the user's code:
its fresh scopes, deep copies and bookkeeping. Five runs each, in turns,
every other round the direct loop first; the best counts.

Target: driver / direct at most 1.2 (0.96 when this header was written,
under a machine load of about 20 on 8 cores).
"""

import random
import sys
import time
import types
from collections import deque
from operator import itemgetter

import numpy as np
import orjson

from tovarin.optimization.Functions import Python_Objective_Function
from tovarin.optimization.Solver.Heuristic import Heuristic

from timing import best_in_turns

TARGET = 1.2
RUNS = 5
TIME_LIMIT = 120.0
TABU_SIZE = 100
MAX_NEIGH_EVAL = 200

TOUR_LENGTH = """
def tour_length(p, c, x):
    t = x["tour"]
    return float(p["dist"][t, t[1:] + t[:1]].sum())
"""

DECISION_VARS = """
def decision_vars(p, c):
    from tovarin.optimization.Bounds import DecisionVars
    d = DecisionVars()
    d.add_integer_vars("tour", len(p["dist"]), 0, len(p["dist"]) - 1)
    return d
"""

START = """
import random

def one_tour(p, c):
    tour = list(range(len(p["dist"])))
    random.Random(0).shuffle(tour)
    return [{"tour": tour}]
"""

SHORTER_2OPT = """
import numpy as np
import bench_heuristic_moves as moves

def shorter_tours(p, c, x):
    moves.count += 1
    d = p["dist"]
    t = x["tour"]
    n = len(t)
    order = np.array(t)
    i, j = np.triu_indices(n - 1, 1)
    i, j = i[i >= 1], j[i >= 1]
    a, b, e, f = order[i - 1], order[i], order[j], order[(j + 1) % n]
    delta = d[a, e] + d[b, f] - d[a, b] - d[e, f]
    return [{"tour": t[:u] + t[u:v + 1][::-1] + t[v + 1:]} for u, v in zip(i[delta < -1e-9].tolist(),
                                                                          j[delta < -1e-9].tolist())]
"""


def instance():
    rng = np.random.default_rng(0)
    cities = rng.random((100, 2))
    return {"dist": np.sqrt(((cities[:, None, :] - cities[None, :, :]) ** 2).sum(axis=-1))}


def entry(source):
    scope = {}
    exec(source, scope)
    return next(v for v in scope.values() if isinstance(v, types.FunctionType))


def direct(objective, start, neighbours, p, c, maximize=False):
    """The same tabu search as a plain loop: no exec per move, no copies."""
    option = orjson.OPT_SORT_KEYS | orjson.OPT_SERIALIZE_NUMPY

    def key(x):
        return orjson.dumps(x, option=option)

    def better(a, b):
        return a > b if maximize else a < b

    stop_at = time.perf_counter() + TIME_LIMIT
    cache, seeds = {}, []
    for x in start(p, c):
        k = key(x)
        if k not in cache:
            cache[k] = objective.evaluate(p, c, x, smooth=True)
        seeds.append((x, cache[k]))
    best_pool = []
    for x0, val0 in sorted(seeds, key=itemgetter(1), reverse=maximize):
        if time.perf_counter() >= stop_at:
            break
        tabu_q, tabu_s = deque(maxlen=TABU_SIZE), set()
        best_x = current_x = x0
        best_val = current_val = val0
        while time.perf_counter() < stop_at:
            neighs = neighbours(p, c, current_x)
            if not neighs:
                break
            random.shuffle(neighs)
            candidate, cand_val, eval_cnt = None, (-np.inf if maximize else np.inf), 0
            for nx in neighs:
                if eval_cnt >= MAX_NEIGH_EVAL or time.perf_counter() >= stop_at:
                    break
                nk = key(nx)
                if nk in tabu_s:
                    continue
                v = cache.get(nk)
                if v is None:
                    v = cache[nk] = objective.evaluate(p, c, nx, smooth=True)
                eval_cnt += 1
                if better(v, best_val):
                    candidate, cand_val = nx, v
                    break
                if better(v, cand_val):
                    candidate, cand_val = nx, v
            if candidate is None:
                break
            current_x, current_val = candidate, cand_val
            if better(current_val, best_val):
                best_x, best_val = current_x, current_val
            ck = key(current_x)
            tabu_q.append(ck)
            tabu_s.add(ck)
            if len(tabu_q) == TABU_SIZE:
                tabu_s.discard(tabu_q[0])
        best_pool.append((best_x, best_val))
    dedup = {}
    for x, v in best_pool:
        k = key(x)
        if k not in dedup:
            dedup[k] = (x, v)
        elif better(v, dedup[k][1]):
            dedup[k] = (x, v)
    return sorted(dedup.values(), key=itemgetter(1), reverse=maximize)[:1]


moves = types.ModuleType("bench_heuristic_moves")
moves.count = 0
sys.modules["bench_heuristic_moves"] = moves


def fresh_draws():
    moves.count = 0
    random.seed(3)


def main():
    p, c = instance(), {}
    objective = Python_Objective_Function(TOUR_LENGTH, DECISION_VARS, False)
    h = Heuristic(objective, c, 0, "bench", False)
    h.compile_manually(START, SHORTER_2OPT, "")
    start, neighbours = entry(START), entry(SHORTER_2OPT)

    def driver():
        return h.optimize(p, TIME_LIMIT, tabu_size=TABU_SIZE, max_neigh_eval=MAX_NEIGH_EVAL)

    def plain():
        return direct(objective, start, neighbours, p, c)

    runs = {"driver": [], "direct": []}

    def side(name, run):
        return lambda: runs[name].append((run(), moves.count))

    # In turns, every other round the direct loop first.
    best = best_in_turns({"driver": side("driver", driver), "direct": side("direct", plain)}, RUNS,
                         before=fresh_draws)
    for (driven, driven_moves), (planned, plain_moves) in zip(runs["driver"], runs["direct"]):
        if driven[0][1] != planned[0][1] or driven_moves != plain_moves:
            print(f"MISMATCH: driver {driven[0][1]} in {driven_moves} moves, "
                  f"direct {planned[0][1]} in {plain_moves} moves")
            sys.exit(1)
    best_driver, best_direct = best["driver"], best["direct"]
    ratio = best_driver / best_direct
    print(f"best tour length: {driven[0][1]:.4f} after {driven_moves} moves")
    print(f"driver: {best_driver:.3f} s   direct loop: {best_direct:.3f} s   (best of {RUNS})")
    print(f"overhead per move: {(best_driver - best_direct) / driven_moves * 1e6:.1f} us")
    print(f"ratio = driver / direct = {ratio:.3f} (target <= {TARGET})" + ("" if ratio <= TARGET else "  BELOW TARGET"))


if __name__ == "__main__":
    main()
