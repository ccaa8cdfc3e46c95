"""BlankModel: the bare decision variables as a Pyomo model, and the
read-back of a fine-tuned blank model through a core model."""

import numpy as np
import pandas as pd
import pyomo.environ as pyo
import pytest
from pyomo.common.collections import ComponentMap

import tovarin.optimization.BlankModel as module
from bridge_support import (AUX, CREATING_FAILED, KEY, PYOMO_MISSING, FakeCore, add_aux_binaries, chosen,
                            is_fresh_sentinel, record_error_log, same_solution)  # noqa: F401
from conftest import error_records, run_python
from core_support import MixedChoice, mixed_data
from tovarin.optimization.BlankModel import BlankModel
from tovarin.optimization.Bounds import Dataset_Linearizer

READING_2 = "'model' must be a Pyomo ConcreteModel or a gurobipy.Model, but got type "
OPT_MISSING = "'opt' must be passed when `model` is a gurobipy.Model."


class Declared:
    """An objective object whose variables are given entries; records its
    calls."""

    def __init__(self, *entries, failure=None):
        self.entries, self.failure, self.calls = list(entries), failure, []

    def get_decision_vars(self, p, c):
        self.calls.append((p, c))
        if self.failure is not None:
            raise self.failure
        declared = type("Vars", (), {})()
        declared.vars = self.entries
        return declared


def blank(*entries, maximize=True, failure=None):
    return BlankModel(maximize, Declared(*entries, failure=failure), {"stored": 1}, 0, KEY)


def test_module_binds_its_names():
    import gurobipy

    import tovarin.utils.utils as utils
    from tovarin.optimization.Bounds import DecisionVars
    from tovarin.optimization.TovarinModel.CoreModel import Model

    assert module.pd is pd and module.np is np and module.pyo is pyo and module.gurobipy is gurobipy
    for name in ["assert_error", "info", "error", "error_log"]:
        assert getattr(module, name) is getattr(utils, name)
    assert module.DecisionVars is DecisionVars and module.Model is Model
    assert BlankModel.__bases__ == (object,)


@pytest.mark.parametrize("key, message", [
    (5, "'key' must be a string, but got type <class 'int'>"),
    ("", "'key' must be a non-empty string."),
])
def test_the_key_is_checked(reported, key, message):
    with reported(message):
        BlankModel(True, None, {}, 0, key)


def test_fields_and_text():
    objective, c = Declared(), {"a": 1}
    with pytest.raises(TypeError):
        BlankModel(True, objective, c, 0)
    model = BlankModel([], objective, c, 3, KEY)
    assert list(vars(model)) == ["maximize", "python_objective_function", "c", "verbose", "_BlankModel__key"]
    assert model.python_objective_function is objective and model.c is c and model.maximize == []
    before = dict(vars(model))
    assert model.to_string() == ""
    assert model.load_from_string(None) is None and model.load_from_string(42) is None
    assert model.to_string() == "" and vars(model) == before
    assert KEY not in repr(model)


@pytest.mark.parametrize("entry, keys, domain, bounds, scalar", [
    (("b", 0, 1, 0, 1), [None], "Binary", (0, 1), True),
    (("b", 0, True, 0, 1), [None], "Binary", (0, 1), True),
    (("b", 0, 3, 0, 1), [0, 1, 2], "Binary", (0, 1), False),
    (("b", 0, (2, 3), 0, 1), [(0, 0), (0, 1), (0, 2), (1, 0), (1, 1), (1, 2)], "Binary", (0, 1), False),
    (("b", 0, (1,), 0, 1), [0], "Binary", (0, 1), False),
    (("n", 1, 2, 5, 9), [0, 1], "Integers", (0.0, 0.0), False),
    (("k", 3, 1, 0, 2), [None], "Integers", (0.0, 0.0), True),
    (("y", 2, 2, -1.5, 1.5), [0, 1], "Reals", (0.0, 0.0), False),
    (("t", True, 1, 5, 9), [None], "Integers", (0.0, 0.0), True),
])
def test_variables_by_type_and_shape(entry, keys, domain, bounds, scalar):
    m = blank(entry).get_pyomo_model({}, {}, None)
    var = getattr(m, entry[0])
    assert list(var.keys()) == keys and var.is_indexed() is not scalar
    assert {v.domain.name for v in var.values()} == {domain}
    assert {v.bounds for v in var.values()} == {bounds}


def test_registration_order_and_the_constant_objective():
    m = blank(("z", 2, 1, 0, 1), ("a", 0, 2, 0, 1), ("m", 1, 1, 0, 4)).get_pyomo_model({}, {}, None)
    assert [c.name for c in m.component_objects()] == ["z", "a", "m", "obj"]
    assert pyo.value(m.obj) == 0.0 and m.obj.polynomial_degree() == 0
    assert [c.name for c in blank().get_pyomo_model({}, {}, None).component_objects()] == ["obj"]


@pytest.mark.parametrize("maximize, sense", [
    (1, pyo.maximize), ("x", pyo.maximize), (0, pyo.minimize), ([], pyo.minimize), (None, pyo.minimize),
])
def test_the_sense_follows_the_truth_of_maximize(maximize, sense):
    assert blank(maximize=maximize).get_pyomo_model({}, {}, None).obj.sense == sense


def test_arguments_reach_get_decision_vars():
    model = blank(("b", 0, 2, 0, 1))
    c = {"argument": 2}
    series = pd.Series({"v": 1.5})
    built = [model.get_pyomo_model(series, c, params) for params in (None, {"x": 1}, "anything")]
    built.append(model.get_pyomo_model(series.to_dict(), c, None))
    for p, c_seen in model.python_objective_function.calls:
        assert type(p) is dict and p == {"v": 1.5} and c_seen is c
    texts = {str([(v.name, list(v.keys())) for v in m.component_objects(pyo.Var)]) for m in built}
    assert len(texts) == 1


@pytest.mark.parametrize("entry, failure, name", [
    (("b", 4, 1, 0, 1), None, "ValueError"),
    (("b", 0, 1, 0), None, "ValueError"),
    (None, ValueError("no variables"), "no variables"),
])
def test_failures_are_reported(reported, record_error_log, entry, failure, name):
    calls = record_error_log(module)
    model = blank(*([] if entry is None else [entry]), failure=failure)
    with reported(CREATING_FAILED) as caught:
        model.get_pyomo_model({}, {}, None)
    assert is_fresh_sentinel(caught.value)
    (key, text), = calls
    assert key == KEY and name in text


def test_the_raw_key_stays_out_of_the_record(capsys):
    with pytest.raises(Exception):
        blank(("b", 9, 1, 0, 1)).get_pyomo_model({}, {}, None)
    out = capsys.readouterr()
    assert "ValueError" in error_records() and KEY not in error_records() + out.out + out.err


def test_a_reported_failure_is_not_reported_again(capsys, record_error_log):
    calls = record_error_log(module)
    with pytest.raises(Exception) as caught:
        blank(failure=Exception("InternalErrorForwarding")).get_pyomo_model({}, {}, None)
    assert is_fresh_sentinel(caught.value) and capsys.readouterr().err == "" and calls == []


def test_a_name_error_means_pyomo_is_missing(reported, record_error_log):
    calls = record_error_log(module)
    with reported(PYOMO_MISSING) as caught:
        blank(failure=NameError("name 'pyo' is not defined")).get_pyomo_model({}, {}, None)
    assert is_fresh_sentinel(caught.value) and calls == []


def ending_child(setup):
    """A child that asks a blank model with the decision variables of `setup` for its Pyomo model."""
    return ("import tovarin.optimization.BlankModel as module\n"
            "from tovarin.optimization.BlankModel import BlankModel\n"
            + setup +
            f"BlankModel(True, O(), {{}}, 0, {KEY!r}).get_pyomo_model({{}}, {{}}, None)\n"
            "print('never')\n")


def test_a_returning_error_function_ends_the_process():
    done = run_python(ending_child("module.error = lambda *a, **k: print('shown', a, k)\n"
                                   "class O:\n    def get_decision_vars(self, p, c):\n        return undefined_name\n"))
    assert done.returncode == 1 and done.stdout == f"shown ({PYOMO_MISSING!r},) {{}}\n" and done.stderr == ""


def test_an_interrupt_ends_the_process(ends_at_interrupt):
    done = ends_at_interrupt(ending_child("class O:\n    def get_decision_vars(self, p, c):\n        raise KeyboardInterrupt\n"),
                             message="Keyboard interrupt.", before="")
    assert done.stderr == ""


# ---- read-back ----

class Untouchable:
    def __getattr__(self, name):
        raise AssertionError(f"read {name}")


@pytest.mark.parametrize("flag", [False, 0, None])
def test_without_fine_tuning_there_is_no_solution(flag):
    assert blank().get_x({}, {}, None, flag, Untouchable()) == (None, None)


@pytest.fixture(scope="module")
def mixed_layout():
    P, X = mixed_data(12)
    lin = Dataset_Linearizer()
    lin.compile(MixedChoice(), {}, P, X, None)
    return lin


@pytest.fixture
def tuned(mixed_layout):
    """A fine-tuned core stand-in over the mixed problem's real layout:
    candidates (10 i, 10 i + 1) per element."""
    n = len(mixed_layout.get_variable_types())
    candidates = np.array([[10 * i, 10 * i + 1] for i in range(n)], dtype=np.float32)
    return FakeCore(np.zeros((0, 2), dtype=np.int64), None, binary_only=False, candidates=candidates,
                    linearizer=mixed_layout)


def fine_tuned_model(core, p, r):
    model = BlankModel(True, MixedChoice(), {}, 0, KEY)
    m = model.get_pyomo_model(p, {}, None)
    expected = add_aux_binaries(m, p, {}, core, MixedChoice(), r)
    return model, m, expected


def set_values(m, values):
    for var, v in values:
        var.set_value(v, skip_validation=True)


@pytest.mark.parametrize("m_count", [1, 2])
def test_pyomo_read_back_through_the_auxiliary_binaries(tuned, m_count):
    p = {"v": np.linspace(-1, 1, 6), "m": m_count}
    r = np.array([1, -1, 1, -1, 1, -1, 1, 1])
    model, m, expected = fine_tuned_model(tuned, p, r)
    set_values(m, [(m.b[0], 0.9999997), (m.b[1], 0.0000003), (m.b[2], 1), (m.b[3], 0.5)])
    set_values(m, [(getattr(m, AUX + str(i)), 1.0 if r[i] > 0 else 0.0) for i in range(4, 8)
                   if hasattr(m, AUX + str(i))])
    x, x_complete = model.get_x(p, {}, m, True, tuned)
    bits = [1, 0, 1, 0] + list(expected[4:])
    assert same_solution(x, chosen(tuned, p, {}, MixedChoice(), bits))
    assert same_solution(x, x_complete)
    assert all(x_complete[k] is not x[k] for k in x if isinstance(x[k], np.ndarray))
    x_complete["b"][0] = 99
    assert x["b"][0] != 99


def test_a_present_element_without_its_auxiliary_binary_fails(tuned):
    p = {"v": np.zeros(6), "m": 2}
    model = BlankModel(True, MixedChoice(), {}, 0, KEY)
    m = model.get_pyomo_model(p, {}, None)
    for v in m.b.values():
        v.set_value(1)
    with pytest.raises(AttributeError, match=AUX + "4"):
        model.get_x(p, {}, m, True, tuned)


def test_binary_only_needs_no_proposal(tuned):
    tuned.binary_only = True
    p = {"v": np.zeros(6), "m": 1}
    model, m, expected = fine_tuned_model(tuned, p, np.ones(8))
    for var in m.component_data_objects(pyo.Var):
        var.set_value(1)
    x, _ = model.get_x(p, {}, m, True, tuned)
    assert "proposal" not in tuned.names()
    assert x["b"].tolist() == [1, 1, 1, 1]


class FakeGurobiVar:
    def __init__(self, **values):
        self.__dict__.update(values)


def fake_opt(pyomo_model, values, with_map=True):
    opt = type("Opt", (), {})()
    opt._pyomo_model = pyomo_model
    if with_map:
        opt._pyomo_var_to_solver_var_map = ComponentMap(
            (var, FakeGurobiVar(**v)) for var, v in zip(pyomo_model.component_data_objects(pyo.Var), values))
    return opt


def gurobi_model(integers=False):
    gurobipy = pytest.importorskip("gurobipy")
    model = gurobipy.Model()
    if integers:
        model.addVar(vtype=gurobipy.GRB.INTEGER)
        model.update()
    return model


# Gurobi keeps Xn (its pool) for a model with integer variables only; a
# continuous model's variables have their one value in X.
@pytest.mark.parametrize("integers, read, other", [(True, "Xn", "X"), (False, "X", "Xn")],
                         ids=["MIP reads Xn", "continuous reads X"])
def test_gurobi_read_back_reads_what_the_model_kind_keeps(tuned, integers, read, other):
    p = {"v": np.zeros(6), "m": 1}
    model, m, expected = fine_tuned_model(tuned, p, np.array([1, 1, 1, 1, -1, 1, -1, 1]))
    count = len(list(m.component_data_objects(pyo.Var)))
    values = [{read: 1.0, other: 0.0} if i % 2 == 0 else {read: 1.0} for i in range(count)]
    opt = fake_opt(m, values)
    x, _ = model.get_x(p, {}, gurobi_model(integers), True, tuned, opt)
    assert x["b"].tolist() == [10 * i + 1 for i in range(4)]


def test_gurobi_read_back_needs_opt_and_its_map(tuned, reported):
    p = {"v": np.zeros(6), "m": 1}
    model, m, _ = fine_tuned_model(tuned, p, np.ones(8))
    with reported(OPT_MISSING):
        model.get_x(p, {}, gurobi_model(), True, tuned)
    with pytest.raises(TypeError):
        model.get_x(p, {}, gurobi_model(), True, tuned, fake_opt(m, [], with_map=False))


@pytest.mark.parametrize("model", [{}, "m"])
def test_other_model_kinds_are_refused(tuned, reported, model):
    with reported(READING_2 + str(type(model))):
        BlankModel(True, MixedChoice(), {}, 0, KEY).get_x({"v": np.zeros(6), "m": 1}, {}, model, True, tuned)
