"""The core surrogate model learns two small problems end to end from tables
of instances and their best solutions (see examples/problems.py).

Binary items: every solution element is a bit, so the clause-weight model
learns the solutions directly; validation data come as tables of their own.
Mixed choice: bits, whole numbers, a continuous value and a category; the
proposal network first learns two candidates per element, and each value
becomes the bit of its nearer candidate. The data are split at random.

For each problem the script prints what training reports, compares the
predicted solutions of 200 held-out instances with random and with the best
solutions, values both, and checks that the model text loads into a fresh
model that predicts and values the same. Exits with status 1 unless the
prediction closes enough of the gap from random to optimum (80% for binary
items, 50% for the mixed choice), the optimum is valued above random, and the
reloaded model answers identically."""

import random
import sys

import numpy as np
import torch

from problems import (BinaryItems, MixedChoice, as_arrays, binary_instances, mixed_instances, tables)
from tovarin.optimization.TovarinModel.CoreModel import Model

PARAMS = {"nEpochs": 40, "val_freq": 10, "nHiddens": [32], "batchSize": 32, "lr": 0.005}
HELD_OUT = 200


def shape_text(value):
    return str(None) if value is None else str(value.shape)


def same_solutions(a, b):
    return len(a) == len(b) and all(
        xa.keys() == xb.keys() and all(np.array_equal(xa[k], xb[k]) for k in xa) and va == vb
        for (xa, va), (xb, vb) in zip(a, b))


def evaluate(name, problem, model, held_out, failures, required_gap):
    predicted, randomly, best, value_best, value_random = [], [], [], [], []
    for p in held_out:
        x = model.predict(problem, p, {})[0][0]
        r = problem.get_decision_vars(p, {}).get_random_x()
        o = problem.optimum(p)
        predicted.append(problem.f(p, x))
        randomly.append(problem.f(p, r))
        best.append(problem.f(p, o))
        value_best.append(model.get_value(p, o)[0])
        value_random.append(model.get_value(p, r)[0])
    predicted, randomly, best = np.mean(predicted), np.mean(randomly), np.mean(best)
    gap = (predicted - randomly) / (best - randomly)
    print(f"held-out {len(held_out)}: mean objective predicted {predicted:.3f}, random {randomly:.3f}, "
          f"optimum {best:.3f} (gap closed {gap:.0%})")
    print(f"model value: optimum {np.mean(value_best):.3f}, random {np.mean(value_random):.3f}")
    if gap < required_gap:
        failures.append(f"{name}: the prediction closes only {gap:.0%} of the gap from random to optimum")
    if np.mean(value_best) <= np.mean(value_random):
        failures.append(f"{name}: the model does not value the optimum above random solutions")

    loaded = Model(problem, {}, {}, "demo-key", 0)
    loaded.load_from_string(model.to_string())
    identical = all(
        np.array_equal(model.predict(problem, p, {}, just_weights=True), loaded.predict(problem, p, {}, just_weights=True))
        and same_solutions(model.predict(problem, p, {}, num_predictions=3),
                           loaded.predict(problem, p, {}, num_predictions=3))
        and model.get_value(p, problem.optimum(p)) == loaded.get_value(p, problem.optimum(p))
        for p in held_out[:20])
    print(f"text round trip: {'identical' if identical else 'DIFFERENT'}")
    if not identical:
        failures.append(f"{name}: the reloaded model answers differently")


def main():
    np.random.seed(0)
    torch.manual_seed(0)
    random.seed(0)
    # Tiny networks: more threads only wait for each other.
    torch.set_num_threads(1)
    rng = np.random.default_rng(0)
    failures = []

    print("== binary items, custom validation data")
    problem = BinaryItems()
    instances = binary_instances(rng, 400 + 100 + HELD_OUT)
    P, X = tables(problem, instances[:400])
    P_val, X_val = (as_arrays(t) for t in tables(problem, instances[400:500]))
    model = Model(problem, {}, dict(PARAMS), "demo-key", 0)
    result = model.train_model(P, X, P_val=P_val, X_val=X_val)
    print(f"binary_only {model.binary_only}, intraBatchOptimization {model.intraBatchOptimization}")
    print("returned:", " ".join(shape_text(v) for v in result))
    evaluate("binary items", problem, model, instances[500:], failures, 0.8)

    print("== mixed choice, random split")
    problem = MixedChoice()
    instances = mixed_instances(rng, 500 + HELD_OUT)
    P, X = tables(problem, instances[:500])
    model = Model(problem, {}, dict(PARAMS, train_val_split=0.8), "demo-key", 0)
    result = model.train_model(P, X)
    print(f"binary_only {model.binary_only}, intraBatchOptimization {model.intraBatchOptimization}")
    print("returned:", " ".join(shape_text(v) for v in result))
    evaluate("mixed choice", problem, model, instances[500:], failures, 0.5)

    for failure in failures:
        print(f"FAILED: {failure}", file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
