"""Learning a user's taste from choices: in every instance the user chose the
solution with bit 0 set, although each of its three alternatives has the
better objective. A preference model learns clause weights under which the
corrected objective ranks the chosen solutions first, also on instances it
has never seen. Exits with status 1 when a run falls short."""

import itertools
import sys
import tempfile

import numpy as np
import torch

from tovarin.optimization.Finetuning.TuningNets import Finetuning

PARAMS = {"nEpochs": 30, "val_freq": 10, "batchSize": 64, "lr": 0.01, "nHiddens": [16]}
WIDTH, BITS, ALTERNATIVES = 6, 8, 3
TARGET = 0.9


def instances(rng, count, maximize):
    """Problem vectors, chosen solutions, masks, alternatives and the
    objective values of both."""
    P = rng.normal(size=(count, WIDTH))
    X = rng.integers(0, 2, (count, BITS))
    X[:, 0] = 1
    A = []
    for _ in range(count):
        a = rng.integers(0, 2, (ALTERNATIVES, BITS))
        a[:, 0] = 0
        A.append(a)
    u = rng.uniform(0.1, 1.0, (count, ALTERNATIVES))
    obj_a = [list(10 + v) if maximize else list(10 - v) for v in u]
    return P, X, np.ones((count, BITS)), A, [10.0] * count, obj_a


def ranking(model, data, maximize, objective_only=False):
    """The share of pairs whose chosen solution strictly wins once each
    objective is corrected by the solution's value under the weights."""
    P, X, M, A, obj_x, obj_a = data
    won = total = 0
    for i in range(len(P)):
        value = (lambda x: 0.0) if objective_only else (lambda x: model.get_value(P[i][None], x, M[i])[0])
        chosen = value(X[i])
        for j, a in enumerate(A[i]):
            other = value(a)
            if maximize:
                won += obj_x[i] + chosen > obj_a[i][j] + other
            else:
                won += obj_x[i] - chosen < obj_a[i][j] - other
            total += 1
    return won / total


def reloads_alike(model, P):
    """A new model reads the run's checkpoint and predicts the same weights."""
    fresh = Finetuning({}, "demo-key", 0, 1, True, True)
    fresh.log_dir = model.log_dir
    fresh.load()
    return np.array_equal(fresh.predict(P, just_weights=True), model.predict(P, just_weights=True))


def run(k, is_const, maximize):
    rng = np.random.default_rng(0)
    torch.manual_seed(0)
    # A network this small trains fastest on one thread; more only wait for each other.
    torch.set_num_threads(1)
    train, val, held_out = (instances(rng, count, maximize) for count in (300, 100, 200))
    (P, X, M, A, obj_x, obj_a), (Pv, Xv, Mv, Av, obj_xv, obj_av) = train, val
    model = Finetuning(PARAMS, "demo-key", 0, k, is_const, maximize)
    result = model.train_model(P, X, M, M, Pv, Xv, Mv, Mv, A, Av, obj_x, obj_a, obj_xv, obj_av)
    held = ranking(model, held_out, maximize)
    alone = ranking(model, held_out, maximize, objective_only=True)
    name = "Constant" if is_const else "Learnable"
    direction = "maximize" if maximize else "minimize"
    print(f"k={k} {name} {direction}: returned {result}, held-out {held:.3f}, objective alone {alone:.3f}")
    return isinstance(result, float) and result >= TARGET and held >= TARGET and reloads_alike(model, held_out[0])


def main():
    # The checkpoint folders go away with the demo.
    with tempfile.TemporaryDirectory() as folder:
        tempfile.tempdir = folder
        try:
            passed = [run(k, is_const, maximize)
                      for k, is_const, maximize in itertools.product((1, 2), (True, False), (True, False))]
        finally:
            tempfile.tempdir = None
    if not all(passed):
        print(f"A run fell short of {TARGET} or did not reload its weights.")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
