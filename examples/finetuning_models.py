"""Fine-tuning a user's Pyomo model to the solutions users chose.

An instance p holds five values v in [-1, 1]. The user's Pyomo model
(finetune_builder.py, captured by PyomoModel) has two yes/no choices b, two
whole numbers n in [0, 10] with n[0] + n[1] <= 12 and a share y in [0, 1], and
maximises E = sum_j v_j b_j + 0.1 sum_i v_(2+i) n_i + v_4 y. The users' chosen
solutions also pay a penalty the model lacks: 1.5 when both b are 1, plus
0.05 (n[0] - n[1])^2.

The blended model learns clause weights from the chosen solutions, rewrites
held-out Pyomo models so that their objective blends E with the learned term,
and picks the blend weight on validation records. The best-of-four model
trains the four preference types on the choice of b and keeps the best.
Exits with status 1 when a check fails.
"""
import itertools
import json
import pathlib
import random
import sys
import tempfile

import numpy as np
import pandas as pd
import pyomo.environ as pyo
import torch

from tovarin.optimization.Bounds import DecisionVars
from tovarin.optimization.Data import Data, Dataset
from tovarin.optimization.Finetuning.Finetuning import FinetuningModel
from tovarin.optimization.Finetuning.Tovarin import FinetuningModelTovarin
from tovarin.optimization.ModelBridge import PyomoModel
from tovarin.optimization.Solver.solver import solve_pyomo_model

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import finetune_builder  # noqa: E402

TRAINING = {"nEpochs": 8, "batchSize": 32, "lr": 0.01}
GUROBI = {"PoolSolutions": 1, "time_limit": 10, "OutputFlag": 0}
FAILED: list[str] = []


class Problem:
    """The decision variables of every instance."""

    def get_decision_vars(self, p, c):
        x = DecisionVars()
        x.add_binary_vars("b", 2)
        x.add_integer_vars("n", 2, 0, 10)
        x.add_continuous_vars("y", 1, 0.0, 1.0)
        return x


class OffersOnly:
    """Only b, the variable the preference models learn. The preference
    networks need at least three bits, so this part offers four choices."""

    def get_decision_vars(self, p, c):
        x = DecisionVars()
        x.add_binary_vars("b", 4)
        return x


def own_value(p, x):
    v = p["v"]
    b, n = x["b"], x["n"]
    return float(v[0] * b[0] + v[1] * b[1] + 0.1 * (v[2] * n[0] + v[3] * n[1]) + v[4] * x["y"])


def true_value(p, x):
    b, n = x["b"], x["n"]
    return own_value(p, x) - 1.5 * b[0] * b[1] - 0.05 * float(n[0] - n[1]) ** 2


def solution(b0, b1, n0, n1, y):
    return {"b": np.array([b0, b1]), "n": np.array([n0, n1]), "y": float(y)}


# Every feasible solution with y at either end (E and the penalty are linear in y).
FEASIBLE = [solution(b0, b1, n0, n1, y) for b0, b1 in itertools.product((0, 1), repeat=2)
            for n0, n1 in itertools.product(range(11), repeat=2) if n0 + n1 <= 12 for y in (0.0, 1.0)]


def chosen(p):
    return max(FEASIBLE, key=lambda x: true_value(p, x))


def instance(rng):
    return {"v": rng.uniform(-1, 1, 5)}


def check(condition, what):
    if not condition:
        FAILED.append(what)


def learned_term(core, p, bits):
    """objective2 at 0/1 values of the binary quantities: minus the weights of
    the kept clauses that they make false."""
    weights = core.predict(core.python_objective_function, p, {}, just_weights=True)
    total = 0.0
    for w, row in zip(weights, core.tovarinModel.Q):
        if all((bits[abs(l) - 1] == 0) if l > 0 else (bits[abs(l) - 1] == 1) for l in row):
            total -= float(w)
    return total


def binary_values(m):
    aux = [m.component(f"__tovarin_aux_binary_var_{i}") for i in (2, 3, 4)]
    return [round(pyo.value(v)) for v in [m.b[0], m.b[1], *aux]]


def solved_x(pm, p, m):
    _optimal, solutions, _seconds = solve_pyomo_model(p, {}, m, "gurobi", pm.get_x, GUROBI)
    return solutions[0][0]


def blended_part(rng, pm):
    params = dict(TRAINING)
    model = FinetuningModelTovarin(Problem(), {}, True, 1, "demo-key", 0, params)
    print("params:", params)
    data = Dataset()
    for _ in range(300):
        p = instance(rng)
        record = Data(p, {}, [chosen(p)], [0.0])
        record.set_chosen_idx(0)
        data.append(record)
    model.compile(data)

    p = instance(rng)
    m = model.add_finetuning(p, pm.get_pyomo_model(p, {}, {}))
    components = [c.name for c in m.component_objects(descend_into=False)]
    constraints = len(m.__tovarin_indicator_constraints)
    sense = "maximize" if m.objective.sense == pyo.maximize else "minimize"
    print("components:", components)
    print(f"indicator constraints: {constraints}, sense: {sense}")
    check(components == ["b", "n", "y", "cap", "__tovarin_aux_binary_var_2", "__tovarin_aux_binary_var_3",
                         "__tovarin_aux_binary_var_4", "__tovarin_indicator_constraints", "objective"], "components")
    check(constraints == 6 and sense == "maximize", "constraint count and sense")

    validation = Dataset()
    for _ in range(40):
        p = instance(rng)
        candidates = [FEASIBLE[i] for i in rng.choice(len(FEASIBLE), 8, replace=False)]
        validation.append(Data(p, {}, candidates, [own_value(p, x) for x in candidates],
                               [true_value(p, x) for x in candidates]))
    model.optimize_alpha(validation)
    print("alpha:", model.alpha)
    check(0.0 <= model.alpha <= 1.0, "alpha within [0, 1]")

    equal, plain, tuned = True, [], []
    for _ in range(20):
        p = instance(rng)
        plain.append(true_value(p, solved_x(pm, p, pm.get_pyomo_model(p, {}, {}))))
        m = model.add_finetuning(p, pm.get_pyomo_model(p, {}, {}))
        x = solved_x(pm, p, m)
        tuned.append(true_value(p, x))
        values = {"b": [pyo.value(m.b[i]) for i in range(2)], "n": [pyo.value(m.n[i]) for i in range(2)],
                  "y": pyo.value(m.y)}
        blend = model.alpha * own_value(p, values) + (1 - model.alpha) * learned_term(
            model.finetunedModel, p, binary_values(m))
        value = pyo.value(m.objective)
        equal = equal and abs(value - blend) <= 1e-6 * (1 + abs(value))
    print("20 held-out solves: objective " + ("equals" if equal else "DIFFERS from") + " the blend at every solution")
    check(equal, "blend equality")
    print(f"mean true value: plain {np.mean(plain):.4f}, fine-tuned {np.mean(tuned):.4f}")

    copy = FinetuningModelTovarin(Problem(), {}, True, 1, "demo-key", 0)
    copy.load_from_string(model.to_string())
    p = instance(rng)
    a, b = model.add_finetuning(p, pm.get_pyomo_model(p, {}, {})), copy.add_finetuning(p, pm.get_pyomo_model(p, {}, {}))
    same = (json.loads(copy.to_string())["alpha"] == model.alpha
            and str(a.objective.expr) == str(b.objective.expr)
            and [str(c.expr) for c in a.__tovarin_indicator_constraints.values()]
            == [str(c.expr) for c in b.__tovarin_indicator_constraints.values()])
    print("text round trip: " + ("identical" if same else "DIFFERENT"))
    check(same, "blended round trip")


OFFERS = [np.array(bits) for bits in itertools.product((0, 1), repeat=4)]


def offer_value(p, b):
    """The users' value of taking the offers b: v_j each, minus 1.5 when both
    of the first two are taken."""
    return float(np.dot(p["v"][:4], b) - 1.5 * b[0] * b[1])


def offer(p, b):
    """A solution with the offers b; n and y reach the models only to be
    dropped by the reduction to b."""
    return {"b": b, "n": np.array([1, 2]), "y": 0.5}


def preference_part(rng):
    params = dict(TRAINING, train_val_split=0.75)
    model = FinetuningModel(1, "demo-key", params, var="b", python_objective_function=OffersOnly(), c={})
    instances = [instance(rng) for _ in range(80)]
    picks = [offer(p, max(OFFERS, key=lambda b: offer_value(p, b))) for p in instances]
    alternatives = [[offer(p, OFFERS[i]) for i in rng.choice(len(OFFERS), 3, replace=False)] for p in instances]
    model.compile(pd.DataFrame(instances), pd.DataFrame(picks), alternatives,
                  [offer_value(p, x["b"]) for p, x in zip(instances, picks)],
                  [[offer_value(p, a["b"]) for a in alts] for p, alts in zip(instances, alternatives)])
    check(model.best_finetuned_type in (0, 1, 2, 3), "best type")
    copy = FinetuningModel(1, "demo-key", dict(params), python_objective_function=OffersOnly(), c={})
    copy.load_from_string(model.to_string())
    p = instance(rng)
    same = (copy.var, copy.maximize, copy.best_finetuned_type) == (model.var, model.maximize,
                                                                   model.best_finetuned_type) and np.array_equal(
        copy.finetunedModel.predict(OffersOnly(), p, {}, just_weights=True),
        model.finetunedModel.predict(OffersOnly(), p, {}, just_weights=True))
    print("text round trip: " + ("identical" if same else "DIFFERENT"))
    check(same, "preference round trip")


def main():
    random.seed(0)
    np.random.seed(0)
    torch.manual_seed(0)
    torch.set_num_threads(1)
    rng = np.random.default_rng(0)
    pm = PyomoModel(0, "demo-key")
    pm.compile(finetune_builder.build, True)
    # The models keep their training checkpoints in folders of the temporary
    # folder, named from the seeded `random`: a scratch folder of this run
    # keeps them from meeting the folders of earlier runs.
    with tempfile.TemporaryDirectory() as scratch:
        tempfile.tempdir = scratch
        try:
            blended_part(rng, pm)
            preference_part(rng)
        finally:
            tempfile.tempdir = None
    if FAILED:
        print("FAILED:", ", ".join(FAILED))
        sys.exit(1)


if __name__ == "__main__":
    main()
