"""What the fine-tuning models' tests share: the mixed problem, a core
double with crafted answers, a real linearizer on a tiny table, a recording
stand-in for the search, and the checks of every failure row."""

import types

import numpy as np
import pandas as pd
import pyomo.environ as pyo
import pytest

import tovarin.optimization.Finetuning.Finetuning as best_of_four
import tovarin.optimization.Finetuning.Tovarin as blended
from conftest import FORWARDED
from tovarin.optimization.Bounds import Dataset_Linearizer, DecisionVars

KEY = "finetune-account-key-51d2"
SUPPORT = "support@tovarin.invalid"
LOADING_FAILED = f"Loading failed. Please contact {SUPPORT}"
AUX = "__tovarin_aux_binary_var_"
LIST = "__tovarin_indicator_constraints"


class Mixed:
    """b (2 bits), n (p["m"] whole numbers in [0, 10]) and y in [0, 1]:
    elements b0, b1, n0, n1, y; m = 1 leaves element 3 absent."""

    def get_decision_vars(self, p, c):
        x = DecisionVars()
        x.add_binary_vars("b", 2)
        x.add_integer_vars("n", (int(p["m"]),), 0, 10)
        x.add_continuous_vars("y", 1, 0.0, 1.0)
        return x


class BinaryOnly:
    def get_decision_vars(self, p, c):
        x = DecisionVars()
        x.add_binary_vars("b", 4)
        return x


def mixed_linearizer():
    P = pd.DataFrame([{"m": 2}, {"m": 1}, {"m": 2}])
    X = pd.DataFrame([{"b": np.array([0, 1]), "n": np.array([3, 4]), "y": 0.5},
                      {"b": np.array([1, 1]), "n": np.array([2]), "y": 0.0},
                      {"b": np.array([0, 0]), "n": np.array([0, 10]), "y": 1.0}])
    linearizer = Dataset_Linearizer()
    linearizer.compile(Mixed(), {}, P, X)
    return linearizer


def binary_linearizer():
    P = pd.DataFrame([{"m": 1}, {"m": 2}])
    X = pd.DataFrame([{"b": np.array([0, 1, 1, 0])}, {"b": np.array([1, 1, 0, 0])}])
    linearizer = Dataset_Linearizer()
    linearizer.compile(BinaryOnly(), {}, P, X)
    return linearizer


def mixed_model(m=2, sense=pyo.maximize, name="obj"):
    """The user's Pyomo model of the mixed problem."""
    model = pyo.ConcreteModel()
    model.b = pyo.Var(range(2), domain=pyo.Binary)
    model.n = pyo.Var(range(m), domain=pyo.Integers, bounds=(0, 10))
    model.y = pyo.Var(domain=pyo.Reals, bounds=(0.0, 1.0))
    expr = 0.5 * model.b[0] - 0.25 * model.b[1] + 0.125 * sum(model.n[i] for i in range(m)) + 0.75 * model.y
    model.add_component(name, pyo.Objective(expr=expr, sense=sense))
    return model


def binary_model(sense=pyo.maximize):
    model = pyo.ConcreteModel()
    model.b = pyo.Var(range(4), domain=pyo.Binary)
    model.obj = pyo.Objective(expr=sum((i + 1) * 0.25 * model.b[i] for i in range(4)), sense=sense)
    return model


class FakeLinearizer:
    """A linearizer with crafted answers, recording the getters asked."""

    def __init__(self, types_, minimum, maximum, minimum_empirical, maximum_empirical, names):
        self.answers = {"get_variable_types": types_, "get_minimum_bounds": minimum,
                        "get_maximum_bounds": maximum, "get_minimum_bounds_empirical": minimum_empirical,
                        "get_maximum_bounds_empirical": maximum_empirical}
        self.names = names
        self.asked = []

    def __getattr__(self, name):
        if name not in self.answers:
            raise AttributeError(name)
        return lambda: (self.asked.append(name), self.answers[name])[1]

    def linearize_p(self, p):
        return np.array([1.0]), np.array([1])

    def get_x_mask(self, p, c, objective):
        return np.ones(len(self.names), dtype=int)

    def get_pyomo_vars(self, model, x_mask):
        return [model.find_component(name) for name in self.names]


class FakeProposal:
    def __init__(self, candidates, calls):
        self.candidates = np.asarray(candidates, dtype=np.float32)
        self.calls = calls

    def predict(self, *args, **kwargs):
        self.calls.append(("proposal", args, kwargs))
        return self.candidates


class FakeCore:
    """Instant answers of a trained core model, each call recorded."""

    def __init__(self, weights=(), Q=np.zeros((0, 2)), linearizer=None, candidates=None, binary_only=False,
                 text="core-text"):
        self.calls = []
        self.weights = np.asarray(weights, dtype=np.float32)
        self.tovarinModel = types.SimpleNamespace(Q=np.asarray(Q, dtype=np.int64))
        self.dataset_linearizer = mixed_linearizer() if linearizer is None else linearizer
        self.dataset_linearizer_full = object.__new__(FakeProposal)  # a marker the proposal call must receive
        self.binary_only = binary_only
        if candidates is None:
            candidates = [[0, 1], [0, 1], [2, 6], [6, 2], [0.25, 0.75]]
        self.proposal_net = FakeProposal(candidates, self.calls)
        self.text = text
        self.values = {}

    def predict(self, *args, **kwargs):
        self.calls.append(("predict", args, kwargs))
        return self.weights

    def train_model(self, *args, **kwargs):
        self.calls.append(("train_model", args, kwargs))

    def to_string(self):
        return self.text

    def load_from_string(self, text):
        self.calls.append(("load_from_string", (text,), {}))
        self.text = text

    def get_value(self, p, x, **kwargs):
        self.calls.append(("get_value", (p, x), kwargs))
        return None, self.values[id(x)]


def with_core(monkeypatch, core, maximize=True, verbose=0, main=0, objective=None):
    """A blended model whose core is `core`; the core class stays patched."""
    constructed = []

    def factory(*args, **kwargs):
        constructed.append((args, kwargs))
        return core

    monkeypatch.setattr(blended, "Model", factory)
    f = blended.FinetuningModelTovarin(Mixed() if objective is None else objective, {}, maximize, verbose, KEY, main)
    f.constructed = constructed
    return f


def is_sentinel(e, fresh=True):
    plain = type(e) is Exception and e.args == FORWARDED
    return plain and (not fresh or (e.__cause__ is None and e.__suppress_context__))


@pytest.fixture
def error_log(monkeypatch):
    """The error_log calls of both modules, as (key, text) pairs."""
    calls = []
    record = lambda key, text: calls.append((key, text))  # noqa: E731
    monkeypatch.setattr(blended, "error_log", record)
    monkeypatch.setattr(best_of_four, "error_log", record)
    return calls


class StubSearch:
    """minimize_scalar's stand-in: calls the objective at the given trials,
    records what it got and what the objective answered, and returns x (or
    raises `failure` after the trials)."""

    def __init__(self, trials, x=0.5, failure=None):
        self.trials, self.x, self.failure = trials, x, failure
        self.calls, self.answers = [], []

    def __call__(self, objective, **kwargs):
        self.calls.append((objective, kwargs))
        for t in self.trials:
            self.answers.append(objective(np.float64(t)))
        if self.failure is not None:
            raise self.failure
        return types.SimpleNamespace(x=np.float64(self.x))


def clause_value(Q, weights, bits, present=None):
    """objective2 at 0/1 values: minus the weights of the kept clauses whose
    literals all fail, subtracted in row order."""
    total = 0.0
    for w, row in zip(weights, Q):
        if present is not None and not all(present[abs(l) - 1] for l in row):
            continue
        if all((bits[abs(l) - 1] == 0) if l > 0 else (bits[abs(l) - 1] == 1) for l in row):
            total -= float(w)
    return total


def dyadic(rng, count):
    return (rng.integers(-512, 512, count) / 256.0).astype(np.float32)
