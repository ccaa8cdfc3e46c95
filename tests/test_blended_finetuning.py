"""The blended model's state, construction, text form, guarded load and
training call."""

import json
import pickle
import textwrap

import pandas as pd
import pytest

import tovarin.utils.utils as utils
from finetuning_fixtures import KEY, LOADING_FAILED, FakeCore, Mixed, blended, error_log, is_sentinel, with_core  # noqa: F401

FIELDS = ["python_objective_function", "c", "maximize", "verbose", "key", "mainModelType", "alpha", "finetunedModel"]


def test_module_attributes():
    import numpy, pandas, json as json_, traceback, os, pyomo.environ, scipy.optimize
    from tovarin.optimization.TovarinModel.CoreModel import Model

    expected = {"np": numpy, "pd": pandas, "json": json_, "traceback": traceback, "os": os, "Model": Model,
                "error": utils.error, "assert_error": utils.assert_error, "info": utils.info,
                "error_log": utils.error_log, "warning": utils.warning, "pyo": pyomo.environ,
                "Var": pyomo.environ.Var, "Objective": pyomo.environ.Objective,
                "ConstraintList": pyomo.environ.ConstraintList, "Binary": pyomo.environ.Binary,
                "minimize_scalar": scipy.optimize.minimize_scalar}
    for name, value in expected.items():
        assert getattr(blended, name) is value, name
    assert blended.FinetuningModelTovarin.__bases__ == (object,)


def test_pickle_round_trip(monkeypatch):
    f = with_core(monkeypatch, FakeCore(text="t"))
    del f.constructed
    twin = pickle.loads(pickle.dumps(f))
    assert type(twin) is blended.FinetuningModelTovarin and list(vars(twin)) == FIELDS and twin.alpha == 1e-05


@pytest.mark.parametrize("given, expected", [
    ({}, {"num_reasoning_cycles": 2, "train_val_split": 0.85, "buffer": 0.05}),
    ({"num_reasoning_cycles": 3, "train_val_split": 0.7}, {"num_reasoning_cycles": 2, "train_val_split": 0.7,
                                                          "buffer": 0.05}),
    ({"buffer": 0.2, "train_val_split": None}, {"buffer": 0.2, "train_val_split": None, "num_reasoning_cycles": 2}),
])
def test_params_written_into_the_callers_dict(monkeypatch, given, expected):
    seen = []
    monkeypatch.setattr(blended, "Model", lambda *a, **k: seen.append(k["params"]) or FakeCore())
    blended.FinetuningModelTovarin(Mixed(), {}, True, 0, KEY, 0, given)
    assert given == expected and list(given) == list(expected) and seen[0] is given


def test_omitted_params_are_fresh_dicts(monkeypatch):
    seen = []
    monkeypatch.setattr(blended, "Model", lambda *a, **k: seen.append(k["params"]) or FakeCore())
    blended.FinetuningModelTovarin(Mixed(), {}, True, 0, KEY, 0)
    blended.FinetuningModelTovarin(Mixed(), {}, True, 0, KEY, 0)
    assert seen[0] is not seen[1] and seen[0] == {"num_reasoning_cycles": 2, "train_val_split": 0.85, "buffer": 0.05}


def test_core_construction(monkeypatch):
    objective, c, params = Mixed(), {"k": 1}, {}
    constructed = []
    monkeypatch.setattr(blended, "Model", lambda *a, **k: constructed.append((a, k)) or FakeCore())
    f = blended.FinetuningModelTovarin(python_objective_function=objective, c=c, maximize=False, verbose=2, key=KEY,
                                       mainModelType=3, params=params)
    [(args, kwargs)] = constructed
    assert args[0] is objective and args[1] is c and len(args) == 2
    assert list(kwargs) == ["params", "key", "verbose"] and kwargs["params"] is params
    assert kwargs["key"] == KEY and kwargs["verbose"] == 2
    assert list(vars(f)) == FIELDS and f.alpha == 1e-05 and f.mainModelType == 3 and f.maximize is False


@pytest.mark.parametrize("alpha, text", [(1e-05, '{"alpha": 1e-05, '), (0.5, '{"alpha": 0.5, ')])
def test_text(monkeypatch, alpha, text):
    f = with_core(monkeypatch, FakeCore(text='co"re \u00f6'))
    f.alpha = alpha
    assert f.to_string() == text + '"model": "co\\"re \\u00f6"}'


@pytest.mark.parametrize("model", [5, None, b"x"])
def test_load_refuses_a_non_text(monkeypatch, shown, error_log, model):
    f = with_core(monkeypatch, FakeCore())
    with pytest.raises(Exception) as caught:
        f.load_from_string(model)
    assert is_sentinel(caught.value)
    assert shown() == f"'model' must be a string, but got type {type(model)}\n" and error_log == []


class Failing(FakeCore):
    def __init__(self, failure):
        super().__init__()
        self.failure = failure

    def load_from_string(self, text):
        raise self.failure


@pytest.mark.parametrize("text, failure", [
    ('{"model": "m"}', None),
    ("not json", None),
    ('{"alpha": 0.5}', None),
    ('{"alpha": 0.5, "model": "m"}', ValueError("bad core")),
    ('{"alpha": 0.5, "model": "m"}', SystemExit(3)),
])
def test_failed_load_changes_nothing(monkeypatch, shown, error_log, text, failure):
    core = FakeCore()
    f = with_core(monkeypatch, core)
    alpha = f.alpha
    monkeypatch.setattr(blended, "Model", lambda *a, **k: Failing(failure) if failure else FakeCore())
    with pytest.raises(Exception) as caught:
        f.load_from_string(text)
    assert is_sentinel(caught.value)
    assert shown() == LOADING_FAILED + "\n"
    [(key, record)] = error_log
    kind = type(failure).__name__ if failure else ("JSONDecodeError" if text == "not json" else "KeyError")
    assert key == KEY and kind in record and KEY not in record
    assert f.alpha is alpha and f.finetunedModel is core and core.calls == []


def test_core_report_passes_on(monkeypatch, shown, error_log):
    core = FakeCore()
    f = with_core(monkeypatch, core)
    monkeypatch.setattr(blended, "Model", lambda *a, **k: Failing(Exception("InternalErrorForwarding")))
    with pytest.raises(Exception) as caught:
        f.load_from_string('{"alpha": 0.5, "model": "m"}')
    assert is_sentinel(caught.value) and shown() == "" and error_log == [] and f.finetunedModel is core


def test_load(monkeypatch):
    f = with_core(monkeypatch, FakeCore())
    fresh = []
    monkeypatch.setattr(blended, "Model", lambda *a, **k: fresh.append((a, k)) or FakeCore())
    f.load_from_string('{"alpha": 1, "model": "stored", "extra": [1]}')
    assert type(f.alpha) is int and f.alpha == 1 and f.finetunedModel.text == "stored"
    [(args, kwargs)] = fresh
    assert args[0] is f.python_objective_function and args[1] is f.c and kwargs["key"] == KEY
    assert f.to_string() == '{"alpha": 1, "model": "stored"}'


def test_interrupt_in_the_core_load_ends_the_process(ends_at_interrupt):
    code = textwrap.dedent("""
        import tovarin.optimization.Finetuning.Tovarin as T
        class Core:
            def load_from_string(self, text):
                raise KeyboardInterrupt
        T.Model = lambda *a, **k: Core()
        f = T.FinetuningModelTovarin(None, {}, True, 0, "k", 0)
        print("before", end="")
        try:
            f.load_from_string('{"alpha": 0.5, "model": "m"}')
        except BaseException:
            print("caught")
        print("after")
    """)
    ends_at_interrupt(code, before="before")


class Data:
    def __init__(self, P, X):
        self.P, self.X, self.asked = P, X, []

    def get_P(self):
        self.asked.append("P")
        return self.P

    def get_X(self):
        self.asked.append("X")
        if isinstance(self.X, BaseException):
            raise self.X
        return self.X


FRAME = pd.DataFrame({"a": range(10)})


@pytest.mark.parametrize("P, X, message", [
    ([1], FRAME, "'P' must be a pandas DataFrame, but got type <class 'list'>"),
    (FRAME, [1], "'X' must be a pandas DataFrame, but got type <class 'list'>"),
    (FRAME, FRAME.iloc[:9], "'P' and 'X' must have the same number of rows, but got 10 vs 9"),
])
def test_compile_checks(monkeypatch, reported, P, X, message):
    f = with_core(monkeypatch, FakeCore())
    with reported(message):
        f.compile(Data(P, X))
    assert f.finetunedModel.calls == []


def test_compile_refuses_a_tuple_before_reading(monkeypatch, reported):
    f = with_core(monkeypatch, FakeCore())
    data = Data(FRAME, FRAME)
    with reported("'p_vars_finetuning' must be a list, but got type <class 'tuple'>"):
        f.compile(data, ("a",))
    assert data.asked == []


def test_compile_trains_the_core(monkeypatch):
    class Columns(list):
        pass

    core = FakeCore()
    f = with_core(monkeypatch, core)
    f.alpha = 0.25
    data, columns = Data(FRAME, FRAME.copy()), Columns(["a"])
    assert f.compile(data, columns) is None
    [(name, args, kwargs)] = core.calls
    assert name == "train_model" and args[0] is data.P and args[1] is data.X and len(args) == 2
    assert list(kwargs) == ["p_vars_finetuning"] and kwargs["p_vars_finetuning"] is columns and f.alpha == 0.25
    core.calls.clear()
    f.compile(data)
    assert core.calls[0][2]["p_vars_finetuning"] == []


def test_interrupted_training(monkeypatch, capsys):
    core = FakeCore()
    f = with_core(monkeypatch, core, verbose=0)
    assert f.compile(Data(FRAME, KeyboardInterrupt())) is None
    assert capsys.readouterr().out == "Training interrupted by user.\n"
    core.train_model = lambda *a, **k: (_ for _ in ()).throw(KeyboardInterrupt())
    assert f.compile(Data(FRAME, FRAME)) is None
    assert capsys.readouterr().out == "Training interrupted by user.\n"
    failure = ValueError("x")
    core.train_model = lambda *a, **k: (_ for _ in ()).throw(failure)
    with pytest.raises(ValueError) as caught:
        f.compile(Data(FRAME, FRAME))
    assert caught.value is failure
