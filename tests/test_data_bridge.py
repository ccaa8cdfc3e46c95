"""DataBridgeModel as a shell around the core model: construction, training,
text and valuation."""

import numpy as np
import pandas as pd
import pytest

import tovarin.optimization.DataBridge as module
from bridge_support import KEY, LOADING_FAILED, is_fresh_sentinel, record_error_log  # noqa: F401
from conftest import error_records, run_python
from model_threads import mixed_reads
from core_support import SMALL, Recorder, binary_data
from problems import BinaryItems
from tovarin.optimization.DataBridge import DataBridgeModel

FIELDS = ["python_objective_function", "c", "_DataBridgeModel__key", "verbose", "mainTovarinModel"]


class ModelRecorder:
    """Stands in for the core Model class: records how it is built."""

    built = []

    def __init__(self, *args, **kwargs):
        ModelRecorder.built.append((args, kwargs))
        self.calls = []


@pytest.fixture
def recorded_model(monkeypatch):
    ModelRecorder.built = []
    monkeypatch.setattr(module, "Model", ModelRecorder)
    return ModelRecorder.built


def test_module_binds_its_names():
    import gurobipy
    import pyomo.environ as pyo

    import tovarin.utils.utils as utils
    from tovarin.optimization.TovarinModel.CoreModel import Model

    assert module.np is np and module.pd is pd and module.gurobipy is gurobipy
    for name in ["ConcreteModel", "Var", "Binary", "Objective", "maximize", "value"]:
        assert getattr(module, name) is getattr(pyo, name)
    for name in ["assert_error", "info", "error", "error_log"]:
        assert getattr(module, name) is getattr(utils, name)
    assert module.Model is Model
    assert DataBridgeModel.__bases__ == (object,) and DataBridgeModel.__module__ == module.__name__


def test_construction_builds_one_core_model(private_tempdir):
    objective, c = BinaryItems(), {"scale": 2}
    dbm = DataBridgeModel(objective, c, 0, KEY)
    assert list(vars(dbm)) == FIELDS
    assert dbm.python_objective_function is objective and dbm.c is c
    core = dbm.mainTovarinModel
    assert type(core).__name__ == "Model" and core.finetuning_mode == -1 and core.maximize is True
    assert core.python_objective_function is objective and core.c is c and core.key == KEY


@pytest.mark.parametrize("given", [None, {"nEpochs": 3}])
def test_the_core_model_gets_the_arguments_by_keyword(recorded_model, given):
    objective, c = object(), {}
    args = (objective, c, 2, KEY) + (() if given is None else (given,))
    dbm = DataBridgeModel(*args)
    (positional, keywords), = recorded_model
    assert positional[0] is objective and positional[1] is c and len(positional) == 2
    assert list(keywords) == ["params", "key", "verbose"]
    assert keywords["key"] == KEY and keywords["verbose"] == 2
    if given is None:
        assert keywords["params"] == {}
        DataBridgeModel(objective, c, 0, KEY)
        assert recorded_model[1][1]["params"] is keywords["params"] == {}
    else:
        assert keywords["params"] is given
    assert isinstance(dbm.mainTovarinModel, ModelRecorder)


@pytest.mark.parametrize("args, message", [
    ((5, {}), "'key' must be a string, but got type <class 'int'>"),
    (("", {}), "'key' must be a non-empty string."),
    ((KEY, None), "'params' must be a dict, but got type <class 'NoneType'>"),
    ((KEY, []), "'params' must be a dict, but got type <class 'list'>"),
])
def test_construction_checks(recorded_model, reported, args, message):
    key, params = args
    with reported(message):
        DataBridgeModel(object(), {}, 0, key, params)
    assert recorded_model == []


def test_a_core_model_failure_reaches_the_caller_as_raised(private_tempdir, capsys, record_error_log):
    calls = record_error_log(module)
    with pytest.raises(Exception) as caught:
        DataBridgeModel(BinaryItems(), {}, 0, KEY, {"output_type": "Binary"})
    assert capsys.readouterr().err == "'output_type' must either 'binary' or 'categorical'\n"
    assert type(caught.value) is Exception and caught.value.args == ("InternalErrorForwarding",)
    assert calls == []


@pytest.fixture
def bridge(recorded_model):
    dbm = DataBridgeModel(BinaryItems(), {}, 0, KEY)
    dbm.mainTovarinModel = Recorder()
    return dbm


@pytest.mark.parametrize("P, X, message", [
    ([1], pd.DataFrame(), "'P' must be a pandas DataFrame, but got type <class 'list'>"),
    (pd.DataFrame(), [1], "'X' must be a pandas DataFrame, but got type <class 'list'>"),
])
def test_compile_checks_the_tables(bridge, reported, capsys, P, X, message):
    bridge.verbose = 1
    with reported(message):
        bridge.compile(P, X, None, None)
    assert "Compilation started." not in capsys.readouterr().out
    assert bridge.mainTovarinModel.calls == []


@pytest.mark.parametrize("verbose", [0, 1])
def test_compile_trains_the_core_model(bridge, capsys, verbose):
    P, X, P_val, X_val = pd.DataFrame({"a": [1]}), pd.DataFrame({"b": [2]}), object(), object()
    bridge.verbose = verbose
    bridge.mainTovarinModel.answers["train_model"] = (1, 2, 3, 4, 5)
    assert bridge.compile(P, X, P_val, X_val) is None
    (name, args, kwargs), = bridge.mainTovarinModel.calls
    assert name == "train_model" and kwargs == {} and len(args) == 4
    assert all(a is b for a, b in zip(args, (P, X, P_val, X_val)))
    assert capsys.readouterr().out == ("Compilation started.\n" if verbose else "")


def test_get_value_and_to_string_forward(bridge):
    p, x, result = {"v": 1}, {"x": 2}, (0.5, 0.25)
    bridge.mainTovarinModel.answers = {"get_value": result, "to_string": "the core text"}
    assert bridge.get_value(p, x) is result
    assert bridge.get_value(p, x, True, 0.5) is result
    calls = bridge.mainTovarinModel.calls
    assert calls[0] == ("get_value", (p, x, False, 0.0), {}) and calls[1] == ("get_value", (p, x, True, 0.5), {})
    assert calls[0][1][0] is p and calls[0][1][1] is x
    assert bridge.to_string() == "the core text"


@pytest.mark.parametrize("text", [42, b"x"])
def test_load_from_string_wants_a_string(bridge, reported, text):
    core = bridge.mainTovarinModel
    with reported(f"'model' must be a string, but got type {type(text)}"):
        bridge.load_from_string(text)
    assert bridge.mainTovarinModel is core and core.calls == []


@pytest.mark.parametrize("failure, report", [
    (Exception("InternalErrorForwarding"), False),
    (ValueError("damaged"), True),
    (KeyboardInterrupt(), True),
    (SystemExit(3), True),
])
def test_load_failures_are_reported_once(bridge, capsys, record_error_log, failure, report):
    calls = record_error_log(module)
    core = bridge.mainTovarinModel
    core.answers["load_from_string"] = failure
    before = dict(vars(bridge))
    with pytest.raises(Exception) as caught:
        bridge.load_from_string("some text")
    assert is_fresh_sentinel(caught.value)
    err = capsys.readouterr().err
    if report:
        assert err == LOADING_FAILED + "\n"
        (key, text), = calls
        assert key == KEY and type(failure).__name__ in text
    else:
        assert err == "" and calls == []
    assert vars(bridge) == before and all(vars(bridge)[k] is v for k, v in before.items())


def test_the_raw_key_never_reaches_output_or_the_record(private_tempdir, capsys):
    dbm = DataBridgeModel(BinaryItems(), {}, 0, KEY)
    dbm.mainTovarinModel = Recorder()
    dbm.mainTovarinModel.answers["load_from_string"] = ValueError("damaged")
    with pytest.raises(Exception):
        dbm.load_from_string("text")
    out = capsys.readouterr()
    records = error_records()
    assert "damaged" in records
    assert KEY not in out.out + out.err + records + repr(dbm)


def test_a_keyboard_interrupt_while_loading_lets_the_process_go_on():
    code = f"""
import tovarin.optimization.DataBridge as module
from tovarin.optimization.DataBridge import DataBridgeModel
class Core:
    def load_from_string(self, text):
        raise KeyboardInterrupt
module.Model = lambda *a, **k: Core()
dbm = DataBridgeModel(None, {{}}, 0, {KEY!r})
try:
    dbm.load_from_string("x")
except Exception as e:
    print("raised", e)
print("went on")
"""
    done = run_python(code)
    assert done.returncode == 0
    assert done.stdout == "raised InternalErrorForwarding\nwent on\n"
    assert done.stderr == LOADING_FAILED + "\n"


@pytest.fixture(scope="module")
def trained_bridge(tmp_path_factory):
    import tempfile

    import torch

    before, threads = tempfile.tempdir, torch.get_num_threads()
    tempfile.tempdir = str(tmp_path_factory.mktemp("parts"))
    torch.set_num_threads(1)
    try:
        P, X = binary_data(40)
        dbm = DataBridgeModel(BinaryItems(), {}, 0, KEY, dict(SMALL))
        dbm.compile(P, X, None, None)
        return dbm
    finally:
        tempfile.tempdir = before
        torch.set_num_threads(threads)


def test_the_text_is_the_core_models_and_loads_into_a_fresh_object(trained_bridge, private_tempdir):
    text = trained_bridge.to_string()
    fresh = DataBridgeModel(BinaryItems(), {}, 0, KEY)
    assert fresh.load_from_string(text) is None
    rng = np.random.default_rng(5)
    problem = BinaryItems()
    for _ in range(5):
        p = {"v": rng.uniform(-1, 1, 8)}
        x = {"x": rng.integers(0, 2, 8)}
        a = trained_bridge.mainTovarinModel.predict(problem, p, {}, just_weights=True)
        b = fresh.mainTovarinModel.predict(problem, p, {}, just_weights=True)
        assert np.array_equal(a, b)
        assert trained_bridge.get_value(p, x) == fresh.get_value(p, x)


def trained_with_columns(names, seed):
    """A bridge trained on instances that carry the named columns besides
    the item values: numbers the objective never reads, but the layout does."""
    import torch

    P, X = binary_data(20, seed)
    rng = np.random.default_rng(seed)
    for name in names:
        P[name] = rng.uniform(size=len(P))
    torch.manual_seed(seed)
    dbm = DataBridgeModel(BinaryItems(), {}, 0, KEY, dict(SMALL))
    dbm.compile(P, X, None, None)
    return dbm


@pytest.mark.parametrize("read", ["text_values(model.to_string())", "objective_text(model)"],
                         ids=["text", "Pyomo model"])
def test_what_is_read_while_another_thread_loads_is_of_one_model(read, private_tempdir, one_thread):
    # The layout of the first with the network of the second answers neither.
    texts = [trained_with_columns([], 0).to_string(), trained_with_columns(["s"], 1).to_string()]
    setup = f"""
        from core_support import Considered
        from tovarin.optimization.DataBridge import DataBridgeModel
        fresh = lambda: DataBridgeModel(Considered(), {{}}, 0, KEY)
        p = {{"v": [0.5, -0.25, 0.75, 0.1, 0.2, -0.6, 0.3, 0.9], "s": 0.5}}


        def objective_text(model):
            # The Pyomo model is kept while its objective is written: once
            # freed, its variables would print as unattached.
            pyomo_model = model.get_pyomo_model(p, {{}}, {{}})
            return str(pyomo_model.objective.expr)


        read = lambda model: {read}
    """
    assert mixed_reads(texts, setup, private_tempdir) == [0, 0]
