"""The search for the blend weight: the metric of a trial weight, the search
call, clipping, interrupts and records without candidates."""

import types

import numpy as np
import pytest

from finetuning_fixtures import FakeCore, StubSearch, blended, with_core
from tovarin.optimization.Data import Data, Dataset


class Record:
    """A validation record that counts how often its instance is asked for."""

    def __init__(self, pyomo_values, finetune, objective_values, core):
        self.list_of_x = [{"x": i} for i in range(len(finetune))]
        self.pyomo_values, self.objective_values = list(pyomo_values), list(objective_values)
        self.p = {"m": 2}
        self.asked = 0
        for x, value in zip(self.list_of_x, finetune):
            core.values[id(x)] = value

    def get_p(self):
        self.asked += 1
        return self.p


def setup(monkeypatch, search, maximize=True, verbose=0, records=(([3.0, 5.0], [0.0, -10.0], [7.0, 4.0]),)):
    core = FakeCore()
    f = with_core(monkeypatch, core, maximize=maximize, verbose=verbose)
    data = types.SimpleNamespace(data=[Record(*record, core) for record in records])
    monkeypatch.setattr(blended, "minimize_scalar", search)
    return f, data, core


def test_metric_when_maximising(monkeypatch):
    search = StubSearch([1.0, 0.0])
    f, data, _ = setup(monkeypatch, search)
    f.optimize_alpha(data)
    assert search.answers == [-4.0, -7.0]


def test_metric_when_minimising_and_ties(monkeypatch):
    search = StubSearch([0.0])
    f, data, _ = setup(monkeypatch, search, maximize=False)
    f.optimize_alpha(data)
    assert search.answers == [7.0]
    search = StubSearch([0.5])
    f, data, _ = setup(monkeypatch, search, records=(([2.0, 2.0], [1.0, 1.0], [7.0, 4.0]),))
    f.optimize_alpha(data)
    assert search.answers == [-7.0]


def test_mismatch_and_empty_data(monkeypatch, reported):
    f, data, _ = setup(monkeypatch, StubSearch([0.3]), records=(([3.0, 5.0], [0.0, -10.0], [7.0]),))
    with reported("Mismatch in number of candidate solutions."):
        f.optimize_alpha(data)
    assert f.alpha == 1e-05
    search = StubSearch([0.3, 0.9])
    f, data, _ = setup(monkeypatch, search, records=())
    f.optimize_alpha(data)
    assert search.answers == [-0.0, -0.0] and all(type(a) is float for a in search.answers)


def test_search_call_and_valuations(monkeypatch):
    search = StubSearch([0.25])
    f, data, core = setup(monkeypatch, search)
    f.optimize_alpha(data)
    [(objective, kwargs)] = search.calls
    assert callable(objective) and kwargs == {"bracket": (0.0, 1.0), "method": "brent", "options": {"xtol": 1e-05}}
    record = data.data[0]
    valuations = [c for c in core.calls if c[0] == "get_value"]
    assert len(valuations) == 4 and record.asked == 4  # two evaluations, two candidates
    for (_, (p, x), kwargs), expected in zip(valuations, record.list_of_x * 2):
        assert p is record.p and x is expected and kwargs == {"alpha": 0.0}


@pytest.mark.parametrize("x, alpha", [(1.7, 1.0), (-0.3, 0.0)])
def test_result_is_clipped(monkeypatch, capsys, x, alpha):
    search = StubSearch([0.2, 0.7], x=x)
    f, data, _ = setup(monkeypatch, search)
    f.optimize_alpha(data)
    assert type(f.alpha) is float and f.alpha == alpha
    assert capsys.readouterr().out == f"testing alpha=0.2\ntesting alpha=0.7\ntesting alpha={alpha}\n"


def test_status_lines(monkeypatch, capsys):
    f, data, _ = setup(monkeypatch, StubSearch([0.2], x=1.7), verbose=1)
    f.optimize_alpha(data)
    assert capsys.readouterr().out == ("Starting to optimize alpha\ntesting alpha=0.2\ntesting alpha=1.0\n"
                                       "alpha: 1.0, metric: 4.0\n")


class Interrupting(StubSearch):
    def __call__(self, objective, **kwargs):
        for t in self.trials:
            self.answers.append(objective(np.float64(t)))
        raise KeyboardInterrupt


def test_interrupt_after_a_trial_clips(monkeypatch, capsys):
    f, data, _ = setup(monkeypatch, Interrupting([0.4, 1.6]), verbose=1)
    f.optimize_alpha(data)
    assert f.alpha == 1.0
    assert capsys.readouterr().out == ("Starting to optimize alpha\ntesting alpha=0.4\ntesting alpha=1.6\n"
                                       "Optimizing alpha interrupted.\ntesting alpha=1.0\nalpha: 1.0, metric: 4.0\n")


def test_interrupt_before_any_trial(monkeypatch, capsys):
    f, data, core = setup(monkeypatch, Interrupting([]), verbose=1)
    f.alpha = 0.25
    f.optimize_alpha(data)
    assert f.alpha == 0.25 and [c for c in core.calls if c[0] == "get_value"] == []
    assert capsys.readouterr().out == "Starting to optimize alpha\nOptimizing alpha interrupted.\n"


def test_record_without_candidates(monkeypatch, capsys):
    search = StubSearch([0.0, 1.0], x=0.0)
    f, data, _ = setup(monkeypatch, search, verbose=1,
                       records=(([], [], []), ([3.0, 5.0], [0.0, -10.0], [7.0, 4.0])))
    f.optimize_alpha(data)
    assert search.answers == [-7.0, -4.0]
    warning = "Record 0 of 'dataset_val' has no candidate solutions; it adds 0 to the metric.\n"
    assert capsys.readouterr().err == warning


def test_failures(monkeypatch):
    failure = ValueError("search")
    f, data, _ = setup(monkeypatch, StubSearch([0.3], failure=failure))
    with pytest.raises(ValueError) as caught:
        f.optimize_alpha(data)
    assert caught.value is failure and f.alpha == 1e-05

    class Twice(Interrupting):
        def __call__(self, objective, **kwargs):
            objective(np.float64(0.5))
            data.data[0].get_p = lambda: (_ for _ in ()).throw(KeyboardInterrupt())
            raise KeyboardInterrupt

    f, data, _ = setup(monkeypatch, Twice([]))
    with pytest.raises(KeyboardInterrupt):
        f.optimize_alpha(data)
    assert f.alpha == 1e-05


def test_real_search(monkeypatch):
    core = FakeCore()
    f = with_core(monkeypatch, core)
    data = Dataset()
    for pyomo_values, finetune, objective in (([3.0, 5.0], [0.0, -10.0], [7.0, 4.0]),):
        xs = [{"x": 0}, {"x": 1}]
        for x, v in zip(xs, finetune):
            core.values[id(x)] = v
        data.append(Data({"m": 2}, {}, xs, pyomo_values, objective))
    f.optimize_alpha(data)
    assert 0.0 <= f.alpha <= 1.0 and type(f.alpha) is float
