"""The clause-weight model learns a small known problem: pick items of positive
value, but never both items of a pair.

An instance p holds 8 values drawn from [-1, 1]; a solution x holds 8 bits; the
objective is f(p, x) = sum_j p_j x_j - 2 sum_i x_(2i) x_(2i+1). The good
solution of an instance is the best of all 256 bit vectors. BitModel2 learns
from pairs (instance, good solution) and is then asked for solutions of
instances it has never seen. Exits with status 1 unless the learned model
does clearly better than chance, finds the optimum on at least half of the
held-out instances, and reloads from its checkpoint unchanged."""

import itertools
import os
import pickle
import sys

import numpy as np
import pandas as pd
import torch

from tovarin.optimization.Bounds import Dataset_Linearizer, DecisionVars
from tovarin.optimization.TovarinModel.BitModel2 import BitModel2

ITEMS = 8
ALL_X = np.array(list(itertools.product([0, 1], repeat=ITEMS)))
TRAIN, VALIDATION, HELD_OUT = 400, 100, 200


def f(v, x):
    x = np.asarray(x)
    return float(v @ x - 2 * np.sum(x[0::2] * x[1::2]))


def optimum(v):
    values = ALL_X @ v - 2 * np.sum(ALL_X[:, 0::2] * ALL_X[:, 1::2], axis=1)
    return ALL_X[np.argmax(values)]


def regret(p, x, x_pred):
    """Validation value during training: how much the searched solution loses
    against the good one (lower is better)."""
    return f(p["v"], x["x"]) - f(p["v"], x_pred["x"])


class PairedItems:
    def get_decision_vars(self, p, c):
        x = DecisionVars()
        x.add_binary_vars("x", ITEMS)
        return x


def main():
    rng = np.random.default_rng(0)
    torch.manual_seed(0)
    # A network this small trains fastest on one thread; more only wait for each other.
    torch.set_num_threads(1)
    values = rng.uniform(-1, 1, (TRAIN + VALIDATION + HELD_OUT, ITEMS))
    P = pd.DataFrame({"v": list(values)})
    X = pd.DataFrame({"x": [optimum(v) for v in values]})
    linearizer = Dataset_Linearizer()
    P_lin, P_mask, X_lin, X_mask = linearizer.compile(PairedItems(), {}, P, X)
    train = slice(0, TRAIN)
    val = slice(TRAIN, TRAIN + VALIDATION)
    held_out = slice(TRAIN + VALIDATION, None)

    params = {"nEpochs": 40, "val_freq": 10, "nHiddens": [32], "batchSize": 32, "lr": 0.005, "obj_function": regret}
    model = BitModel2(params, "demo-key", 1)
    model.train_model(P_lin[train], X_lin[train], P_mask[train], X_mask[train], P_lin[val], X_lin[val], P_mask[val],
                      X_mask[val], linearizer, None, None, P_lin[train], P_mask[train], P_lin[val], P_mask[val])

    predicted, random, best = [], [], []
    for v, p_lin in zip(values[held_out], P_lin[held_out]):
        x = model.predict(p_lin, np.ones(ITEMS))[0]
        predicted.append(f(v, x))
        random.append(f(v, rng.integers(0, 2, ITEMS)))
        best.append(f(v, optimum(v)))
    predicted, random, best = np.array(predicted), np.array(random), np.array(best)
    found = np.mean(np.isclose(predicted, best))
    gap_closed = (predicted.mean() - random.mean()) / (best.mean() - random.mean())
    print(f"held-out: {len(best)} instances, mean objective predicted {predicted.mean():.2f}, "
          f"random {random.mean():.2f}, optimum {best.mean():.2f}; optimum found on {found:.0%}")

    with open(os.path.join(model.log_dir, "model.tov"), "rb") as file:
        text = pickle.load(file)
    reloaded = BitModel2({}, "demo-key", 0)
    reloaded.load_from_string(text)
    same = all(
        np.array_equal(model.predict(p_lin, None, just_weights=True), reloaded.predict(p_lin, None, just_weights=True))
        for p_lin in P_lin[held_out]
    )
    print(f"checkpoint reload: {'same' if same else 'different'} clause weights")

    failures = []
    if predicted.mean() <= random.mean():
        failures.append("the prediction does no better than random bit vectors")
    if gap_closed < 0.8:
        failures.append(f"the prediction closes only {gap_closed:.0%} of the gap from random to optimum")
    if found < 0.5:
        failures.append(f"the optimum is found on only {found:.0%} of the held-out instances")
    if not same:
        failures.append("the reloaded model predicts other clause weights")
    for failure in failures:
        print(f"FAILED: {failure}", file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
