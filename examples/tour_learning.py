"""The tour demo end to end: tours of 150 instances solved on HiGHS under the
assumed durations become a data set marked with their real-world durations;
a data-bridge model trained on it predicts tours for 40 held-out instances
(solved on Gurobi), and those tours are measured in the real world against
random tours and against HiGHS on the assumed durations.

Exits with status 1 unless the data set holds 150 results, each with its
only solution chosen and its real-world duration recorded, every learned
tour is a tour, and the learned tours beat the random ones."""

import random
import sys

import numpy as np
import torch

# Tiny networks: more threads only wait for each other.
torch.set_num_threads(1)

CITIES = 5
TRAIN, HELD_OUT = 150, 40
PARAMS = {"nEpochs": 40, "val_freq": 10, "nHiddens": [64], "batchSize": 32, "lr": 0.005, "train_val_split": 0.8}
GUROBI = {"PoolSolutions": 1, "time_limit": 10, "OutputFlag": 0}


def with_legs(P, c):
    """P with the column "legs": the assumed durations among each instance's
    selected cities, so the network sees what the solver saw."""
    d = np.asarray(c["duration"])
    legs = []
    for cities in P["cities"]:
        sel = np.flatnonzero(np.asarray(cities) == 1)
        legs.append(d[np.ix_(sel, sel)].astype(np.float64))
    P = P.copy()
    P["legs"] = legs
    return P


def one_tour_each(m, n):
    """Every city at one position and every position with one city, on the
    linearised bits of x (binary_aux[n*k + t] is x[k, t])."""
    import pyomo.environ as pyo

    aux = m.binary_aux
    m.one_position = pyo.Constraint(range(n), rule=lambda m, k: sum(aux[n * k + t] for t in range(n)) == 1)
    m.one_city = pyo.Constraint(range(n), rule=lambda m, t: sum(aux[n * k + t] for k in range(n)) == 1)
    return m


def main():
    print(f"Solving {TRAIN + HELD_OUT} tour instances on HiGHS, training a data bridge model on {TRAIN} of them "
          f"and solving the other {HELD_OUT} on Gurobi: about a minute.", flush=True)
    np.random.seed(0)
    torch.manual_seed(0)
    random.seed(0)
    from demo_models import tour_builder, tour_vars
    from tovarin.Demos import TourProblem as T
    from tovarin.optimization.DataBridge import DataBridgeModel
    from tovarin.optimization.Model import Model
    from tovarin.optimization.Solver.solver import solve_pyomo_model

    c = T.get_initial_guess()
    P = with_legs(T.generate_P(TRAIN + HELD_OUT, [CITIES]), c)
    P_train, P_held_out = P.iloc[:TRAIN].reset_index(drop=True), P.iloc[TRAIN:].reset_index(drop=True)

    model = Model(key="demo-key", model_name="tour", solver="highs")
    model.c = T.get_initial_guess()
    model.compile(decision_vars_func=tour_vars, pyomo_func=tour_builder, sense=1)
    ds = T.create_dataset(model, P_train)
    train_real = [d.rw_obj_value for d in ds.data]
    print(f"train: {len(ds.data)} instances of {CITIES} cities solved on highs; "
          f"real-world duration mean {np.mean(train_real):.3f}")

    failures = []
    if len(ds.data) != TRAIN:
        failures.append(f"the data set holds {len(ds.data)} results, not {TRAIN}")
    for i, d in enumerate(ds.data):
        if d.chosen_idx != 0 or type(d.rw_obj_value) is not float:
            failures.append(f"result {i}: chosen {d.chosen_idx}, real-world value {d.rw_obj_value!r}")
        elif d.rw_obj_value != T.simulate_real_world(P_train.iloc[i], d.get_chosen_x()):
            failures.append(f"result {i}: the recorded real-world value is not the tour's")

    class TourObjective:
        def get_decision_vars(self, p, c):
            return tour_vars(p, c)

    dbm = DataBridgeModel(TourObjective(), {}, 0, "demo-key", dict(PARAMS))
    dbm.compile(ds.get_P(), ds.get_X(), None, None)

    rng = np.random.default_rng(1)
    learned, randomly, solver, valid = [], [], [], 0
    for i in range(HELD_OUT):
        p = P_held_out.iloc[i]
        m = one_tour_each(dbm.get_pyomo_model(p, {}, {}), CITIES)
        _optimal, solutions, _seconds = solve_pyomo_model(p, {}, m, "gurobi", dbm.get_x, dict(GUROBI))
        x = solutions[0][0]
        if T.is_valid_solution(p, x):
            valid += 1
            learned.append(T.simulate_real_world(p, x))
        randomly.append(T.simulate_real_world(p, {"x": np.eye(CITIES)[rng.permutation(CITIES)]}))
        solved = model.optimize(p, num_solutions=1)
        solver.append(T.simulate_real_world(p, solved.get_list_of_x()[0]))

    a, b, s = np.mean(learned) if learned else float("nan"), np.mean(randomly), np.mean(solver)
    gap = 100 * (b - a) / (b - s)
    print(f"held-out: {HELD_OUT} instances; real-world duration mean learned {a:.3f}, random {b:.3f}, "
          f"solver on assumed durations {s:.3f} (gap closed {gap:.0f}%)")
    print(f"learned tours valid: {valid}/{HELD_OUT}")
    if valid != HELD_OUT:
        failures.append(f"{HELD_OUT - valid} learned tours are not tours")
    if not a < b:
        failures.append("the learned tours are not shorter than random tours in the real world")
    for failure in failures:
        print(f"FAILED: {failure}", file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
