"""What the core model's tests share: the example problems, tiny trained
models, recording doubles and the checks every failure row makes."""

import json
import pathlib
import sys

import numpy as np
import pandas as pd
import pytest

import tovarin.utils.utils as utils
from conftest import FORWARDED
from tovarin.optimization.TovarinModel import CoreModel as module
from tovarin.optimization.TovarinModel.CoreModel import Model

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "examples"))
from problems import BinaryItems, MixedChoice, binary_instances, mixed_instances, tables  # noqa: E402

KEY = "core-account-key-8c1f0e7a"
SUPPORT = "support@tovarin.invalid"
SMALL = {"nEpochs": 2, "val_freq": 1, "nHiddens": [8], "batchSize": 16, "lr": 0.01, "train_val_split": 0.75}
FIELDS = ["python_objective_function", "c", "key", "verbose", "finetuning_mode", "maximize", "train_val_split",
          "dataset_linearizer", "dataset_linearizer_full", "binary_only", "intraBatchOptimization", "proposal_net",
          "tovarinModel"]
TEXT_MEMBERS = ["dataset_linearizer", "dataset_linearizer_full", "finetuning_mode", "binary_only",
                "intraBatchOptimization", "tovarinModel", "proposal_net"]


def failed(what):
    return f"{what} failed. Please contact {SUPPORT}"


def is_sentinel(e, fresh=True):
    """The forwarding sentinel; a guard raises a fresh one, with no link to
    what it replaces (a check before any guard raises the utility's own)."""
    plain = type(e) is Exception and e.args == FORWARDED
    return plain and (not fresh or (e.__cause__ is None and e.__suppress_context__))


class Considered(BinaryItems):
    """BinaryItems whose objective takes its time to name its variables, as
    a user's may: it widens the span of every call that asks for them."""

    def get_decision_vars(self, p, c):
        sum(range(100000))
        return super().get_decision_vars(p, c)


def binary_data(rows, seed=0):
    rng = np.random.default_rng(seed)
    return tables(BinaryItems(), binary_instances(rng, rows))


def mixed_data(rows, seed=0):
    rng = np.random.default_rng(seed)
    return tables(MixedChoice(), mixed_instances(rng, rows))


def trained(problem=None, rows=40, params=None, mode=-1, seed=0, **train):
    """A model trained on a few rows of a problem, for one epoch or two."""
    problem = BinaryItems() if problem is None else problem
    data = binary_data if isinstance(problem, BinaryItems) else mixed_data
    P, X = data(rows, seed)
    m = Model(problem, {}, dict(SMALL if params is None else params), KEY, 0, mode)
    result = m.train_model(P, X, **train)
    return m, result


def decoded(text):
    """The model text unscrambled, as (name, value) pairs in order."""
    return json.loads(utils.xor_decrypt(text, utils._model_text_key()), object_pairs_hook=list)


def encoded(pairs):
    return utils.xor_encrypt(json.dumps(dict(pairs)), utils._model_text_key())


def snapshot(m):
    return dict(vars(m))


def unchanged(m, before):
    now = vars(m)
    return list(now) == list(before) and all(now[k] is v for k, v in before.items())


@pytest.fixture
def logged(monkeypatch):
    """Records the module's error_log calls."""
    calls = []
    monkeypatch.setattr(module, "error_log", lambda key, text: calls.append((key, text)))
    return calls


class Recorder:
    """Stands in for a part: records its construction and every method call
    (name, args, kwargs) into `calls`; `answers` gives a method's result, an
    exception instance is raised."""

    def __init__(self, *args, **kwargs):
        self.args, self.kwargs = args, kwargs
        self.calls = []
        self.answers = {}

    def __getattr__(self, name):
        if name.startswith("__"):
            raise AttributeError(name)

        def method(*args, **kwargs):
            self.calls.append((name, args, kwargs))
            answer = self.answers.get(name)
            if isinstance(answer, BaseException):
                raise answer
            return answer(*args, **kwargs) if callable(answer) else answer

        return method

    def names(self):
        return [c[0] for c in self.calls]


class FakeLinearizer(Recorder):
    """A dataset linearizer whose compile gives crafted arrays and whose
    getters give crafted element lists."""

    def __init__(self, P_lin, P_mask, X_lin, X_mask, types=None, mins=None, maxs=None):
        super().__init__()
        n = X_lin.shape[1] if hasattr(X_lin, "shape") and len(X_lin.shape) == 2 else 0
        self.answers = {
            "compile": (P_lin, P_mask, X_lin, X_mask),
            "get_variable_types": [2] * n if types is None else types,
            "get_minimum_bounds": [-1e9] * n if mins is None else mins,
            "get_maximum_bounds": [1e9] * n if maxs is None else maxs,
        }


def fake_tables(rows=10, p_cols=3, x_cols=2, seed=0):
    rng = np.random.default_rng(seed)
    P_lin, X_lin = rng.normal(size=(rows, p_cols)), rng.uniform(0, 1, size=(rows, x_cols))
    return P_lin, np.ones_like(P_lin), X_lin, np.ones_like(X_lin)


def with_fakes(m, *arrays, **getters):
    """Puts one FakeLinearizer in as both linearizers (the full one answers
    the getters) and recorders as the two parts."""
    arrays = arrays or fake_tables()
    m.dataset_linearizer = FakeLinearizer(*arrays, **getters)
    m.dataset_linearizer_full = FakeLinearizer(*arrays, **getters)
    m.tovarinModel, m.proposal_net = Recorder(), Recorder()
    m.proposal_net.answers["create_binary_dataset"] = lambda *a: (np.zeros_like(a[1]), np.zeros_like(a[4]))
    return m


def frame(rows):
    """A placeholder DataFrame (the fakes ignore the tables)."""
    return pd.DataFrame({"a": range(rows)})


def preference_inputs(P, X, problem=None):
    """One peer answer per instance (the best answer of the negated values)
    and the objective values of both sides."""
    problem = BinaryItems() if problem is None else problem
    A = [[BinaryItems.optimum({"v": -v})] for v in P["v"]]
    Obj_X = [problem.f({"v": v}, {"x": x}) for v, x in zip(P["v"], X["x"])]
    Obj_A = [[problem.f({"v": v}, a) for a in answers] for v, answers in zip(P["v"], A)]
    return A, Obj_X, Obj_A


def trained_aside(tmp_path_factory, **kwargs):
    """trained(**kwargs) with the parts' log folders in a folder of their
    own, for fixtures shared by a module's tests."""
    import tempfile

    import torch

    before, threads = tempfile.tempdir, torch.get_num_threads()
    tempfile.tempdir = str(tmp_path_factory.mktemp("parts"))
    torch.set_num_threads(1)
    try:
        return trained(**kwargs)[0]
    finally:
        tempfile.tempdir = before
        torch.set_num_threads(threads)


class FlatLinearizer(Recorder):
    """A linearizer over plain vectors: p["v"] is the instance, x["x"] the
    solution, every position present; delinearize_x gives the vector back."""

    def __init__(self, n):
        super().__init__()
        self.answers = {
            "linearize_p": lambda p: (np.asarray(p["v"], dtype=float), np.ones(len(p["v"]))),
            "linearize_x": lambda x: (np.asarray(x["x"], dtype=float), np.ones(n)),
            "get_x_mask": lambda p, c, f: np.ones(n),
            "delinearize_x": lambda x_lin, x_mask: {"x": x_lin},
        }
