"""Tuning constants to a user's choices.

A user picks items for a knapsack by a taste the model does not know: its item
values and a cost per unit of weight. The model starts from other constants,
within bounds around them, and a greedy search moves the constants until the
user's picks score best among all feasible picks of each instance.
"""
import itertools

import numpy as np
import pyomo.environ as pyo

from tovarin.optimization.Bounds import Bounds, DecisionVars
from tovarin.optimization.Data import Dataset
from tovarin.optimization.Finetuning.TuningConstants import (delinearize_c, greedy_search_pyomo, linearize_bounds,
                                                           linearize_c)
from tovarin.optimization.Model import Model

ITEMS = 6
MARGIN = 0.1
INSTANCES = [
    {"weight": np.array([2.0, 3.0, 4.0, 5.0, 1.0, 3.0]), "capacity": 9.0},
    {"weight": np.array([4.0, 1.0, 3.0, 2.0, 5.0, 2.0]), "capacity": 8.0},
    {"weight": np.array([3.0, 3.0, 2.0, 4.0, 2.0, 5.0]), "capacity": 9.0},
    {"weight": np.array([1.0, 4.0, 5.0, 2.0, 3.0, 4.0]), "capacity": 7.0},
    {"weight": np.array([5.0, 2.0, 1.0, 3.0, 4.0, 1.0]), "capacity": 6.0},
    {"weight": np.array([2.0, 5.0, 3.0, 1.0, 2.0, 4.0]), "capacity": 11.0},
]
C_START = {"value": np.array([6.0, 3.0, 4.0, 4.0, 3.5, 6.0]), "cost": 0.6}
C_USER = {"value": np.array([5.0, 4.0, 3.0, 6.0, 2.0, 7.0]), "cost": 0.5}


def decision_vars(p, c):
    x = DecisionVars()
    x.add_binary_vars("pick", ITEMS)
    return x


def build(p, c):
    model = pyo.ConcreteModel()
    model.pick = pyo.Var(range(ITEMS), within=pyo.Binary)
    weight = [float(w) for w in p["weight"]]
    gain = [float(c["value"][i]) - float(c["cost"]) * weight[i] for i in range(ITEMS)]
    model.capacity = pyo.Constraint(expr=sum(weight[i] * model.pick[i] for i in range(ITEMS)) <= float(p["capacity"]))
    model.objective = pyo.Objective(expr=sum(gain[i] * model.pick[i] for i in range(ITEMS)), sense=pyo.maximize)
    return model


def feasible_picks(p):
    return [np.array(bits, dtype=float) for bits in itertools.product((0, 1), repeat=ITEMS)
            if float(np.dot(bits, p["weight"])) <= p["capacity"]]


def value_of(model, pick):
    for i in range(ITEMS):
        model.pick[i].set_value(float(pick[i]))
    return pyo.value(model.objective)


def get_error(vec, info, chosen, alternatives, selected=None):
    c = delinearize_c(vec, info)
    if selected is None:
        selected = list(range(len(INSTANCES)))
    error = 0.0
    for k in selected:
        model = build(INSTANCES[k], c)
        best = value_of(model, chosen[k])
        error += sum(max(0.0, value_of(model, alt) - best + MARGIN) for alt in alternatives[k])
    return error, selected


def matched_picks(model, picks):
    return sum(int(np.array_equal(np.rint(model.optimize(p, 1).list_of_x[0]["pick"]), pick))
               for p, pick in zip(INSTANCES, picks))


def main():
    bounds = Bounds(C_START)
    bounds.add_relative_bound("value", 0.5, 1.5)
    bounds.add_absolute_bound("cost", -0.2, 0.2)
    bounds.check()
    limits = bounds.to_dict()

    model = Model(key="example-key", model_name="picks", solver="highs")
    model.compile(decision_vars_func=decision_vars, pyomo_func=build, sense=-1)
    model.c = C_USER
    dataset = Dataset()
    for p in INSTANCES:
        data = model.optimize(p, 1, time_limit=10)
        data.set_chosen_idx(0)
        dataset.append(data)
    chosen = [np.rint(pick) for pick in dataset.get_X()["pick"]]
    alternatives = [[alt for alt in feasible_picks(p) if not np.array_equal(alt, pick)]
                    for p, pick in zip(INSTANCES, chosen)]

    c_lin, info = linearize_c(C_START)
    lo, hi = linearize_bounds(c_lin, C_START, limits)
    np.random.seed(0)
    tuned = greedy_search_pyomo(c_lin, info, chosen, alternatives, get_error, lo, hi, 15, 10)

    e0 = get_error(c_lin, info, chosen, alternatives)[0]
    e1 = get_error(linearize_c(tuned)[0], info, chosen, alternatives)[0]
    model.c = C_START
    m0 = matched_picks(model, chosen)
    model.c = tuned
    m1 = matched_picks(model, chosen)
    tuned_lin = linearize_c(tuned)[0]
    within = bool(np.all((tuned_lin >= np.minimum(lo, hi) - 1e-12) & (tuned_lin <= np.maximum(lo, hi) + 1e-12)))
    print(f"untuned: error {e0:.3f}, {m0} of {len(INSTANCES)} picks matched")
    print(f"tuned: error {e1:.3f}, {m1} of {len(INSTANCES)} picks matched")
    print(f"tuned constants within bounds: {within}")


if __name__ == "__main__":
    main()
