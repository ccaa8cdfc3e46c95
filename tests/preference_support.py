"""Helpers of the preference training tests: the fourteen arguments, scripted
stand-ins for the keeper and the network, recorders of what training hands
to torch and to the utility module, and planted preference data."""

import os

import numpy as np
import torch

from tovarin.optimization.Finetuning import TuningNets as module
from tovarin.optimization.Finetuning.TuningNets import Finetuning

KEY = "account-key-0123"
NAMES = ["P_lin_train", "X_lin_train", "P_mask_train", "X_mask_train", "P_lin_val", "X_lin_val", "P_mask_val",
         "X_mask_val", "A_lin_train", "A_lin_val", "Obj_X_train", "Obj_A_train", "Obj_X_val", "Obj_A_val"]
TRAINING_FAILED = "Training failed. Please contact support@tovarin.invalid"
LOADING_FAILED = "Loading failed. Please contact support@tovarin.invalid"


def model(k=1, is_const=True, maximize=True, verbose=0, **params):
    settings = {"nEpochs": 1, "val_freq": 1, "batchSize": 4, "lr": 0.01, "nHiddens": [4], **params}
    return Finetuning(settings, KEY, verbose, k, is_const, maximize)


def side(rng, counts, d, n):
    """One side's inputs: P, X, P mask, X mask, A, Obj_X, Obj_A."""
    N = len(counts)
    return (rng.normal(size=(N, d)), rng.integers(0, 2, (N, n)).astype(float), np.ones((N, d)), np.ones((N, n)),
            [rng.integers(0, 2, (c, n)).astype(float) for c in counts], [float(v) for v in rng.uniform(5, 10, N)],
            [list(rng.uniform(5, 10, c)) for c in counts])


def pref_args(train=(2,) * 10, val=(2,) * 5, d=6, n=8, seed=0):
    """The fourteen arguments by name, from the alternative counts of every
    training and validation instance, the widths and a seed."""
    rng = np.random.default_rng(seed)
    P, X, PM, XM, A, ox, oa = side(rng, train, d, n)
    Pv, Xv, PMv, XMv, Av, oxv, oav = side(rng, val, d, n)
    return dict(zip(NAMES, [P, X, PM, XM, Pv, Xv, PMv, XMv, A, Av, ox, oa, oxv, oav]))


def one_pair(x, a, obj_x, obj_a, mask=None):
    """One instance with one alternative, validated on itself."""
    x = np.array([x], dtype=float)
    mask = np.ones_like(x) if mask is None else np.array([mask], dtype=float)
    p, A = np.zeros((1, 2)), [np.array([a], dtype=float)]
    return dict(zip(NAMES, [p, x, p, mask, p, x, p, mask, A, A, [obj_x], [obj_a], [obj_x], [obj_a]]))


def network(f):
    return f._Finetuning__model


def checkpoint(f):
    return os.path.join(f.log_dir, "model.tov")


def stored_state(f):
    """The state dict in f's checkpoint, read by a new model."""
    g = Finetuning({}, KEY, 0, 1, True, True)
    g.log_dir = f.log_dir
    g.load()
    return network(g).state_dict()


def same_state(a, b):
    return list(a) == list(b) and all(torch.equal(a[k], b[k]) for k in a)


def snapshot(net):
    return {k: v.detach().clone() for k, v in net.state_dict().items()}


def scripted_keeper(monkeypatch, answers):
    """A keeper patched in as SavingJob that answers from the list (an
    exception in it is raised), has the model save itself on True, and
    records what it was told, the network's mode and its weights."""

    class ScriptedKeeper:
        built = []

        def __init__(self, model):
            self.model, self.values, self.training, self.states = model, [], [], []
            self.answers = list(answers)
            ScriptedKeeper.built.append(self)

        def update(self, value):
            net = network(self.model)
            self.values.append(value)
            self.training.append(net.training)
            self.states.append(snapshot(net))
            answer = self.answers.pop(0)
            if isinstance(answer, BaseException):
                raise answer
            if answer:
                self.model.save()
            return answer

    monkeypatch.setattr(module, "SavingJob", ScriptedKeeper)
    return ScriptedKeeper


def fixed_weights(monkeypatch, weights, fail_at=None, failure=None, mode="train"):
    """A network patched in as Constant whose output is one parameter of the
    given clause weights. Its fail_at-th call in the given mode ("train" or
    "eval") raises failure; the count spans every instance."""

    class FixedWeights(torch.nn.Module):
        calls = {"train": 0, "eval": 0}

        def __init__(self, numClauses, device):
            super().__init__()
            self.numClauses = numClauses
            self.weights = torch.nn.Parameter(torch.tensor(weights, dtype=torch.float32))

        def forward(self, x):
            kind = "train" if self.training else "eval"
            FixedWeights.calls[kind] += 1
            if kind == mode and FixedWeights.calls[kind] == fail_at:
                raise failure
            return self.weights

    monkeypatch.setattr(module, "Constant", FixedWeights)
    return FixedWeights


def record(monkeypatch, name, answer=None):
    """Replaces module.<name> by a recorder of its calls that forwards to the
    original, or returns answer when one is given."""
    original = getattr(module, name)
    calls = []

    def recorder(*args, **kwargs):
        calls.append((args, kwargs))
        return original(*args, **kwargs) if answer is None else answer

    monkeypatch.setattr(module, name, recorder)
    return calls


def logged(calls):
    """The messages of the recorded log calls."""
    return [args[1] for args, _ in calls]


def planted(rng, N, maximize, d=6, n=8, alternatives=3, taste="bit"):
    """Instances whose chosen solution has a taste that the objective does
    not see: bit 0 set ("bit"), or bit 0 = [p0 > 0] with the alternatives
    opposite ("sign"). Every alternative has the better objective."""
    P = rng.normal(size=(N, d))
    X = rng.integers(0, 2, (N, n)).astype(float)
    A = [rng.integers(0, 2, (alternatives, n)).astype(float) for _ in range(N)]
    wanted = np.ones(N) if taste == "bit" else (P[:, 0] > 0).astype(float)
    X[:, 0] = wanted
    for i, a in enumerate(A):
        a[:, 0] = 1 - wanted[i]
    u = rng.uniform(0.1, 1.0, (N, alternatives))
    obj_a = [list(10 + v) if maximize else list(10 - v) for v in u]
    return P, X, np.ones((N, n)), A, [10.0] * N, obj_a


def held_out_ranking(f, data, maximize, use_objective_only=False):
    """The share of held-out pairs whose chosen solution's corrected
    objective strictly wins, valued by get_value."""
    P, X, M, A, obj_x, obj_a = data
    won = total = 0
    for i in range(len(P)):
        value_x = 0.0 if use_objective_only else f.get_value(P[i][None], X[i], M[i])[0]
        for j, a in enumerate(A[i]):
            value_a = 0.0 if use_objective_only else f.get_value(P[i][None], a, M[i])[0]
            if maximize:
                won += obj_x[i] + value_x > obj_a[i][j] + value_a
            else:
                won += obj_x[i] - value_x < obj_a[i][j] - value_a
            total += 1
    return won / total
