"""The best of four preference trainings: checks, the reduction to one
variable, the run list, the choice of the best accuracy and the text."""

import json
import math
import textwrap

import numpy as np
import pandas as pd
import pytest

from finetuning_fixtures import KEY, LOADING_FAILED, best_of_four, error_log, is_sentinel, mixed_model  # noqa: F401

FIELDS = ["verbose", "key", "params", "var", "maximize", "num_repetitions", "best_finetuned_type", "finetunedModel",
          "python_objective_function", "c"]
OBJECTIVE = object()


class Recorder:
    """Core models built during a test, each with its construction and calls;
    accuracies are handed out in order."""

    def __init__(self, accuracies=(), fail_at=None, text="core"):
        self.models, self.accuracies, self.fail_at, self.text = [], list(accuracies), fail_at, text

    def __call__(self, **kwargs):
        recorder = self

        class Core:
            def __init__(self):
                self.kwargs, self.calls, self.text = kwargs, [], recorder.text

            def train_model(self, *args, **kw):
                self.calls.append((args, kw))
                index = len(recorder.models) - 1
                if recorder.fail_at == index:
                    raise ValueError("training")
                return recorder.accuracies[index] if index < len(recorder.accuracies) else 0.5

            def to_string(self):
                return self.text

            def load_from_string(self, text):
                self.loaded = text

        core = Core()
        self.models.append(core)
        return core


def model(monkeypatch, recorder=None, **kwargs):
    recorder = Recorder() if recorder is None else recorder
    monkeypatch.setattr(best_of_four, "Model", recorder)
    kwargs.setdefault("python_objective_function", OBJECTIVE)
    kwargs.setdefault("c", {})
    return best_of_four.FinetuningModel(0, KEY, {"p": 1}, "b", **kwargs), recorder


def data(rows=3):
    P = pd.DataFrame({"v": range(rows)})
    X = pd.DataFrame({"b": [[0, 1]] * rows, "n": [[1]] * rows})
    A = [[{"b": [1, 1], "n": [2]}, {"b": [0, 0], "n": [3]}] for _ in range(rows)]
    return P, X, A, [1.0] * rows, [[0.5, 0.25]] * rows


@pytest.mark.parametrize("value, message", [
    (0, "'num_repetitions' must be >= 1, but got 0"),
    (2.0, "'num_repetitions' must be an int, but got type <class 'float'>"),
    ("2", "'num_repetitions' must be an int, but got type <class 'str'>"),
    (np.int64(2), "'num_repetitions' must be an int, but got type <class 'numpy.int64'>"),
])
def test_num_repetitions_checks(reported, value, message):
    with reported(message):
        best_of_four.FinetuningModel(0, KEY, num_repetitions=value)


def test_construction(monkeypatch):
    f = best_of_four.FinetuningModel(0, KEY)
    assert list(vars(f)) == FIELDS and f.params == {} and f.var == "" and f.maximize is True
    assert (f.num_repetitions, f.best_finetuned_type, f.finetunedModel, f.python_objective_function, f.c) == \
        (1, 0, None, None, None)
    assert best_of_four.FinetuningModel(0, KEY).params is not f.params
    f, recorder = model(monkeypatch, num_repetitions=True)
    f.compile(*data())
    assert len(recorder.models) == 4


@pytest.mark.parametrize("index, value, message", [
    (0, [1], "'P' must be a pandas DataFrame, but got type <class 'list'>"),
    (1, [1], "'X_complete' must be a pandas DataFrame, but got type <class 'list'>"),
    (2, (1,), "'A_complete' must be a list, but got type <class 'tuple'>"),
    (2, [[{"b": 1}], "x"], "'A_complete' must be a list of lists, but it contained an item of type <class 'str'>"),
    (2, [[{"b": 1}, 5]], "'A_complete' must be a list of lists of dicts, but it contained an item of type <class 'int'>"),
    (3, (1,), "'Obj_X' must be a list, but got type <class 'tuple'>"),
    (4, (1,), "'Obj_A' must be a list, but got type <class 'tuple'>"),
])
def test_type_checks(monkeypatch, reported, index, value, message):
    f, recorder = model(monkeypatch)
    args = list(data())
    args[index] = value
    with reported(message):
        f.compile(*args)
    assert recorder.models == [] and f.finetunedModel is None


def test_reduction(monkeypatch):
    f, recorder = model(monkeypatch)
    P, X, A, obj_x, obj_a = data()
    f.compile(P, X, A, obj_x, obj_a)
    args, kwargs = recorder.models[0].calls[0]
    assert kwargs == {} and args[0] is P and args[2] is None and args[3] is None
    assert args[5] is obj_x and args[6] is obj_a
    assert type(args[1]) is pd.DataFrame and list(args[1].columns) == ["b"] and args[1]["b"].tolist() == [[0, 1]] * 3
    assert args[4] == [[{"b": [1, 1]}, {"b": [0, 0]}]] * 3 and A[0][0] == {"b": [1, 1], "n": [2]}


@pytest.mark.parametrize("broken", ["X", "A"])
def test_missing_variable(monkeypatch, broken):
    f, recorder = model(monkeypatch)
    P, X, A, obj_x, obj_a = data()
    if broken == "X":
        X = X.drop(columns="b")
    else:
        A[1] = [{"n": 1}]
    with pytest.raises(KeyError):
        f.compile(P, X, A, obj_x, obj_a)
    assert recorder.models == []


@pytest.mark.parametrize("change, message", [
    (lambda a: a.__setitem__(0, a[0].iloc[:2]), "Shape mismatch of 'Obj_A' and 'P': 3 vs. 2"),
    (lambda a: a.__setitem__(1, a[1].iloc[:2]), "Shape mismatch of 'Obj_A' and 'X': 3 vs. 2"),
    (lambda a: a.__setitem__(3, a[3][:2]), "Shape mismatch of 'Obj_A' and 'Obj_X': 3 vs. 2"),
    (lambda a: a.__setitem__(2, a[2][:2]), "Shape mismatch of 'Obj_A' and 'A': 3 vs. 2"),
])
def test_length_checks(monkeypatch, reported, change, message):
    f, recorder = model(monkeypatch)
    args = list(data())
    change(args)
    with reported(message):
        f.compile(*args)
    assert recorder.models == []


@pytest.mark.parametrize("missing, message", [
    ("python_objective_function", "'python_objective_function' must be set before compile, but got None"),
    ("c", "'c' must be set before compile, but got None"),
])
def test_objective_and_constants_are_needed(monkeypatch, reported, missing, message):
    f, recorder = model(monkeypatch, **{missing: None})
    with reported(message):
        f.compile(*data())
    assert recorder.models == []


def test_run_list(monkeypatch, capsys):
    f, recorder = model(monkeypatch, num_repetitions=2)
    f.verbose = 1
    f.compile(*data())
    assert [m.kwargs["finetuning_mode"] for m in recorder.models] == [0, 1, 2, 3, 0, 1, 2, 3]
    kwargs = recorder.models[5].kwargs
    assert list(kwargs) == ["params", "key", "verbose", "finetuning_mode", "maximize", "python_objective_function",
                            "c"]
    assert kwargs["params"] is f.params and kwargs["python_objective_function"] is OBJECTIVE
    out = capsys.readouterr().out.splitlines()
    assert out[10] == "Started to train model 6 / 8 with training procedure type 1"
    assert out[11] == "Accuracy of model 6: 0.5" and out[-2:] == ["Best model is model 1",
                                                                   "Fine-tuning successfully completed"]


@pytest.mark.parametrize("accuracies, best", [
    ([0.5, 0.9, 0.9, 0.1], 2),
    ([0.5, 0.5, 0.5, 0.5], 1),
    ([0.5, 0.9, float("nan"), 0.7], 2),
    ([float("nan"), 0.5, 0.7, 0.7], 3),
    ([float("nan")] * 4, 1),
])
def test_best_accuracy(monkeypatch, capsys, accuracies, best):
    f, recorder = model(monkeypatch, recorder=Recorder(accuracies))
    f.verbose = 1
    f.compile(*data())
    assert f.finetunedModel is recorder.models[best - 1] and f.best_finetuned_type == best - 1
    assert f"Best model is model {best}\n" in capsys.readouterr().out


def test_missing_accuracy_counts_as_zero(monkeypatch, capsys, error_log):
    f, recorder = model(monkeypatch, recorder=Recorder([-1.0, None, -2.0, -3.0]))
    f.verbose = 1
    f.compile(*data())
    assert error_log == [(KEY, "Finetuning: accuracy is None. KeyboardInterrupt?")]
    out = capsys.readouterr().out
    assert "Accuracy of model 2: 0\n" in out and f.finetunedModel is recorder.models[1]


def test_failed_training_keeps_the_previous_state(monkeypatch):
    f, recorder = model(monkeypatch)
    f.compile(*data())
    before = (f.best_finetuned_type, f.finetunedModel)
    monkeypatch.setattr(best_of_four, "Model", Recorder(fail_at=2))
    with pytest.raises(ValueError):
        f.compile(*data())
    assert (f.best_finetuned_type, f.finetunedModel) == before


def test_text_and_round_trip(monkeypatch):
    f, recorder = model(monkeypatch, recorder=Recorder([0.1, 0.2, 0.9, 0.3], text='c"\u00f6'))
    with pytest.raises(AttributeError):
        f.to_string()
    f.compile(*data())
    text = f.to_string()
    assert text == '{"var": "b", "maximize": true, "best_finetuned_type": 2, "model": "c\\"\\u00f6"}'
    fresh, loader = model(monkeypatch, python_objective_function=None, c=None)
    fresh.var, fresh.maximize = "other", False
    assert fresh.load_from_string(text) is None
    [core] = loader.models
    assert (fresh.var, fresh.maximize, fresh.best_finetuned_type) == ("b", True, 2) and fresh.finetunedModel is core
    assert core.kwargs["finetuning_mode"] == 2 and core.kwargs["maximize"] is True
    assert core.kwargs["python_objective_function"] is None and core.loaded == 'c"\u00f6'


def test_failed_loads_change_nothing(monkeypatch, shown, error_log):
    f, _ = model(monkeypatch)
    before = dict(vars(f))

    def unchanged():
        return all(vars(f)[k] is v for k, v in before.items())

    def refusing(**kwargs):
        best_of_four.assert_error(False, "'finetuning_mode' value of 7 is not supported.")

    monkeypatch.setattr(best_of_four, "Model", refusing)
    with pytest.raises(Exception) as caught:
        f.load_from_string('{"var": "x", "maximize": false, "best_finetuned_type": 7, "model": "m"}')
    assert is_sentinel(caught.value) and shown() == "'finetuning_mode' value of 7 is not supported.\n"
    assert unchanged() and error_log == []
    with pytest.raises(Exception) as caught:
        f.load_from_string(5)
    assert shown() == "'model' must be a string, but got type <class 'int'>\n" and error_log == []
    for text in ("not json", '{"var": "x", "maximize": true, "model": "m"}'):
        with pytest.raises(Exception) as caught:
            f.load_from_string(text)
        assert is_sentinel(caught.value) and shown() == LOADING_FAILED + "\n"
        assert unchanged() and len(error_log) == 1 and error_log.pop()[0] == KEY


def test_interrupt_in_the_core_constructor_ends_the_process(ends_at_interrupt):
    code = textwrap.dedent("""
        import tovarin.optimization.Finetuning.Finetuning as F
        def interrupted(**kwargs):
            raise KeyboardInterrupt
        F.Model = interrupted
        f = F.FinetuningModel(0, "k")
        try:
            f.load_from_string('{"var": "b", "maximize": true, "best_finetuned_type": 1, "model": "m"}')
        except BaseException:
            print("caught")
        print("after")
    """)
    ends_at_interrupt(code, before="")


def test_add_finetuning_changes_nothing():
    from pyomo.repn import generate_standard_repn

    m = mixed_model()
    before = str(generate_standard_repn(m.obj.expr))
    assert best_of_four.FinetuningModel(0, KEY).add_finetuning({"m": 2}, m) is None
    assert str(generate_standard_repn(m.obj.expr)) == before and [c.name for c in m.component_objects()] == \
        ["b", "n", "y", "obj"]
