"""The data bridge model end to end: problems given only as data (tables of
instances and their best solutions, see examples/problems.py) are learned,
written as binary quadratic Pyomo models and solved on Gurobi, whose answers
come back as solution dicts.

For each problem the script trains a DataBridgeModel, solves 50 held-out
instances with Gurobi's solution pool (three solutions each), and compares
the true objective of the first solution with random and with the best
solutions. It checks that the solver's objective value of every binary
solution equals the model's own valuation, that HiGHS (which has no quadratic integer
solver) does not claim an optimum, and that the model text loads into a
fresh object that builds the same Pyomo models and gets the same solutions.
Exits with status 1 unless the solutions close enough of the gap from random
to optimum (80% for binary items, 50% for the mixed choice) and every check
holds."""

import random
import sys

import numpy as np
import torch

from problems import BinaryItems, MixedChoice, as_arrays, binary_instances, mixed_instances, tables
from tovarin.optimization.DataBridge import DataBridgeModel
from tovarin.optimization.Solver.solver import solve_pyomo_model

PARAMS = {"nEpochs": 40, "val_freq": 10, "nHiddens": [32], "batchSize": 32, "lr": 0.005}
HELD_OUT = 200
SOLVED = 50
POOL = {"PoolSolutions": 3, "PoolSearchMode": 2, "time_limit": 10, "OutputFlag": 0}


def pool_solve(dbm, p, solver="gurobi", params=POOL):
    return solve_pyomo_model(p, {}, dbm.get_pyomo_model(p, {}, {}), solver, dbm.get_x, dict(params))


def distinct(solutions):
    keys = {tuple(np.concatenate([np.ravel(np.asarray(x[k], dtype=float)) for k in sorted(x)]))
            for x, _, _ in solutions}
    return len(keys) == len(solutions)


def solve_held_out(name, problem, dbm, held_out, failures, required_gap, binary_only):
    n = len(dbm.mainTovarinModel.dataset_linearizer.get_variable_types())
    clauses = len(dbm.mainTovarinModel.tovarinModel.Q)
    optimal, counts, all_distinct = 0, set(), True
    solved, randomly, best = [], [], []
    checked, agreeing = 0, 0
    for p in held_out:
        is_optimal, solutions, _ = pool_solve(dbm, p)
        optimal += bool(is_optimal)
        counts.add(len(solutions))
        all_distinct &= distinct(solutions)
        # Mixed values map back to bits through the nearer candidate, and
        # equal candidates make that choice ambiguous: checked on bits only.
        for x, _, obj_val in solutions if binary_only else ():
            v = dbm.get_value(p, x)[1]
            checked += 1
            agreeing += abs(obj_val - v) <= 1e-4 * (1 + abs(v))
        solved.append(problem.f(p, solutions[0][0]))
        randomly.append(problem.f(p, problem.get_decision_vars(p, {}).get_random_x()))
        best.append(problem.f(p, problem.optimum(p)))
    each = f"{counts.pop()} " if len(counts) == 1 else "varying numbers of "
    kind = "distinct solutions" if binary_only else "solutions"
    print(f"{name}: {n} binaries, {clauses} clauses; {len(held_out)} held-out instances on gurobi: "
          f"optimal {optimal}/{len(held_out)}, {each}{kind} each")
    solved, randomly, best = np.mean(solved), np.mean(randomly), np.mean(best)
    gap = (solved - randomly) / (best - randomly)
    print(f"{name}: mean objective solved {solved:.3f}, random {randomly:.3f}, optimum {best:.3f} "
          f"(gap closed {gap:.0%})")
    if binary_only:
        print(f"{name}: solver value equals get_value on {agreeing}/{checked} solutions")
    if optimal != len(held_out):
        failures.append(f"{name}: {len(held_out) - optimal} solves were not optimal")
    if binary_only and not all_distinct:
        failures.append(f"{name}: a pool repeated a solution")
    if agreeing != checked:
        failures.append(f"{name}: {checked - agreeing} solver values differ from the model's valuation")
    if gap < required_gap:
        failures.append(f"{name}: the solutions close only {gap:.0%} of the gap from random to optimum")


def round_trip(problem, dbm, held_out):
    loaded = DataBridgeModel(problem, {}, 0, "demo-key")
    loaded.load_from_string(dbm.to_string())
    for p in held_out:
        a, b = dbm.get_pyomo_model(p, {}, {}), loaded.get_pyomo_model(p, {}, {})
        if str(a.objective.expr) != str(b.objective.expr):
            return False
        first_a, first_b = pool_solve(dbm, p)[1][0][0], pool_solve(loaded, p)[1][0][0]
        if first_a.keys() != first_b.keys() or not all(np.array_equal(first_a[k], first_b[k]) for k in first_a):
            return False
    return True


def main():
    np.random.seed(0)
    torch.manual_seed(0)
    random.seed(0)
    # Tiny networks: more threads only wait for each other.
    torch.set_num_threads(1)
    rng = np.random.default_rng(0)
    failures = []

    problem = BinaryItems()
    instances = binary_instances(rng, 400 + 100 + HELD_OUT)
    P, X = tables(problem, instances[:400])
    P_val, X_val = (as_arrays(t) for t in tables(problem, instances[400:500]))
    binary = DataBridgeModel(problem, {}, 0, "demo-key", dict(PARAMS))
    binary.compile(P, X, P_val, X_val)
    binary_held_out = instances[500:500 + SOLVED]
    solve_held_out("binary", problem, binary, binary_held_out, failures, 0.8, True)

    mixed_problem = MixedChoice()
    instances = mixed_instances(rng, 500 + HELD_OUT)
    P, X = tables(mixed_problem, instances[:500])
    mixed = DataBridgeModel(mixed_problem, {}, 0, "demo-key", dict(PARAMS, train_val_split=0.8))
    mixed.compile(P, X, None, None)
    solve_held_out("mixed", mixed_problem, mixed, instances[500:500 + SOLVED], failures, 0.5, False)

    # The refusal is shown on stderr and raised as an already reported failure.
    try:
        pool_solve(binary, binary_held_out[0], "highs", {"time_limit": 10, "OutputFlag": 0})
        failures.append("highs took a quadratic integer model")
    except Exception as refused:
        if refused.args != ("InternalErrorForwarding",):
            raise
        print("highs on a data-bridge model: refused, as it has no quadratic integer solver")

    identical = round_trip(problem, binary, binary_held_out[:10])
    print(f"text round trip: {'identical' if identical else 'DIFFERENT'}")
    if not identical:
        failures.append("the reloaded model builds other Pyomo models or finds other solutions")

    for failure in failures:
        print(f"FAILED: {failure}", file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
