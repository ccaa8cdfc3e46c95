import hashlib
import inspect
import json
import os
import pickle
import re
import textwrap
import traceback

import numpy as np
import orjson
import pandas as pd
import pyomo.environ as pyo
import pytest
import requests

from conftest import FORWARDED, error_records, run_python
from objective_support import FIELDS, KEY, VALID_CODE, assert_unchanged, field_values
from source_support import KNAPSACK
from tovarin.optimization import Functions, SourceText
from tovarin.optimization.ObjectiveBridge import ObjectiveBridge as bridge
from tovarin.optimization.ObjectiveBridge import utils as bridge_utils
from tovarin.optimization.ObjectiveBridge.ObjectiveBridge import ObjectiveBridgeModel
from tovarin.utils import utils

FRESH_TEXT = '{"maximize":true,"python_code":"","decision_vars_code":"","pyomo_func":""}'
GOLDEN_TEXT = (
    '{"maximize":false,"python_code":"A","decision_vars_code":"B",'
    '"pyomo_func":"{\\"code\\": \\"def b(p, c):\\\\n    return None\\", \\"maximize\\": false}"}'
)
NOT_COMPILED = "You need to compile a Pyomo model before creating a pyomo model for some 'p'"
FAILED = "Creating a pyomo model failed. Please contact support@tovarin.invalid"
COMPILE_FIRST = "Compile a Pyomo model before fine-tuning its constants."
FORWARDS = [
    ("finetune_constants_with_preferences", "finetune_with_preferences"),
    ("finetune_constants_with_real_world_obj_values", "finetune_with_real_world_obj_values"),
]


def records():
    return re.split(r"^(?=--- \d{4}-)", error_records(), flags=re.M)[1:]


def assert_sentinel(caught):
    e = caught.value
    assert type(e) is Exception and e.args == FORWARDED
    assert e.__cause__ is None and e.__suppress_context__ is True


def with_builder(code, maximize=True, key=KEY):
    model = ObjectiveBridgeModel(0, key)
    model.maximize = maximize
    model.python_code, model.decision_vars_code = "def f(p, c, x):\n    return 0\n", "def d(p, c):\n    return 0\n"
    model.pyomo_func = Functions.Pyomo_Function(code, maximize)
    return model


@pytest.fixture
def compiled():
    return with_builder(VALID_CODE)


# --- load, class ----------------------------------------------------------------


def test_module_names_in_order():
    names = list(vars(bridge))
    expected = ["np", "pd", "requests", "orjson", "pyo", "traceback", "inspect", "os", "textwrap", "json",
                "one_file", "IP", "error", "assert_error", "info", "error_log", "encrypt",
                "get_id_and_date_encrypted", "check_response", "Pyomo_Function", "Python_Objective_Function",
                "ObjectiveBridge", "ObjectiveBridgeModel"]
    assert [n for n in names if n in expected] == expected
    assert (bridge.np, bridge.pd, bridge.requests, bridge.orjson, bridge.pyo) == (np, pd, requests, orjson, pyo)
    assert (bridge.traceback, bridge.inspect, bridge.os, bridge.textwrap, bridge.json) == (
        traceback, inspect, os, textwrap, json)
    assert bridge.one_file is SourceText.one_file and bridge.ObjectiveBridge is bridge_utils
    for name in ("IP", "error", "assert_error", "info", "error_log", "encrypt", "get_id_and_date_encrypted",
                 "check_response"):
        assert getattr(bridge, name) is getattr(utils, name)
    assert bridge.Pyomo_Function is Functions.Pyomo_Function
    assert bridge.Python_Objective_Function is Functions.Python_Objective_Function


def test_load_fails_without_the_objective_class():
    done = run_python(
        "import sys, types\n"
        "import tovarin.optimization.Functions as real\n"
        "stub = types.ModuleType('tovarin.optimization.Functions')\n"
        "stub.Pyomo_Function = real.Pyomo_Function\n"
        "sys.modules['tovarin.optimization.Functions'] = stub\n"
        "import tovarin.optimization.ObjectiveBridge.ObjectiveBridge\n"
    )
    assert done.returncode == 1
    assert done.stderr.splitlines()[-1] == (
        "ImportError: cannot import name 'Python_Objective_Function' from 'tovarin.optimization.Functions' "
        "(unknown location)")


def test_class_fields_and_pickling(compiled):
    assert ObjectiveBridgeModel.__bases__ == (object,)
    assert ObjectiveBridgeModel.__module__ == "tovarin.optimization.ObjectiveBridge.ObjectiveBridge"
    assert list(vars(ObjectiveBridgeModel(0, KEY))) == list(FIELDS)
    methods = [n for n in vars(ObjectiveBridgeModel) if not n.startswith("__") or n == "__init__"]
    assert methods == ["__init__", "to_string", "load_from_string", "compile", "compile_approximative",
                       "finetune_constants_with_preferences", "finetune_constants_with_real_world_obj_values",
                       "get_pyomo_model", "get_x"]
    assert "trust" in ObjectiveBridgeModel.load_from_string.__doc__
    assert "not a sandbox" in ObjectiveBridgeModel.compile.__doc__.replace("no sandbox", "not a sandbox")
    twin = pickle.loads(pickle.dumps(compiled))
    assert type(twin) is ObjectiveBridgeModel and twin.to_string() == compiled.to_string()


# --- constructor ------------------------------------------------------------------


@pytest.mark.parametrize(
    "key, message", [(5, "'key' must be a string, but got type <class 'int'>"), ("", "'key' must not be empty")]
)
def test_key_checks(reported, key, message):
    with reported(message):
        ObjectiveBridgeModel(0, key)


def test_constructor_fields():
    model = ObjectiveBridgeModel(verbose="loud", key=KEY)
    assert field_values(model) == ["loud", KEY, None, True, "", ""]


def test_empty_key_in_a_child():
    done = run_python("from tovarin.optimization.ObjectiveBridge.ObjectiveBridge import ObjectiveBridgeModel as M\n"
                      "print(M(1, ''))")
    # The message is shown, then the sentinel's traceback carries it again as its note.
    assert done.stderr.splitlines()[0] == "'key' must not be empty"
    assert done.stderr.splitlines()[-2:] == ["Exception: InternalErrorForwarding", "'key' must not be empty"]


# --- text ------------------------------------------------------------------------


def test_fresh_and_golden_texts():
    assert ObjectiveBridgeModel(1, "k").to_string() == FRESH_TEXT
    model = ObjectiveBridgeModel(0, KEY)
    model.maximize, model.python_code, model.decision_vars_code = False, "A", "B"
    model.pyomo_func = Functions.Pyomo_Function("def b(p, c):\n    return None", False)
    assert model.to_string() == GOLDEN_TEXT
    loaded = ObjectiveBridgeModel(0, KEY)
    assert loaded.load_from_string(GOLDEN_TEXT) is None
    assert (loaded.maximize, loaded.python_code, loaded.decision_vars_code) == (False, "A", "B")
    assert loaded.pyomo_func.code == "def b(p, c):\n    return None" and loaded.pyomo_func.maximize is False


def test_the_stored_sense_reaches_the_builder(compiled):
    target = ObjectiveBridgeModel(0, KEY)
    target.maximize = False
    target.load_from_string(compiled.to_string())
    assert target.maximize is True and target.pyomo_func.maximize is True
    assert target.pyomo_func is not compiled.pyomo_func and target.pyomo_func.code == VALID_CODE


def test_a_fresh_text_makes_a_model_not_compiled(compiled):
    compiled.load_from_string(FRESH_TEXT)
    assert field_values(compiled)[2:] == [None, True, "", ""]


def test_non_ascii_round_trip():
    model = with_builder("def build(p, c):\n    return 'π ✓'\n")
    model.python_code = "# é ∑ 😀\n"
    text = model.to_string()
    other = ObjectiveBridgeModel(0, KEY)
    other.load_from_string(text)
    assert other.to_string().encode() == text.encode()


# --- a text that fails changes nothing ---------------------------------------------------


@pytest.mark.parametrize(
    "text, message",
    [
        (FRESH_TEXT.encode(), "'model_as_string' must be a string, but got type <class 'bytes'>"),
        (None, "'model_as_string' must be a string, but got type <class 'NoneType'>"),
        (FRESH_TEXT.replace('"python_code":""', '"python_code":5'),
         "'python_code' must be a string, but got type <class 'int'>"),
        (FRESH_TEXT.replace('"maximize":true', '"maximize":1'), "'maximize' must be a bool, but got type <class 'int'>"),
        (FRESH_TEXT.replace('"decision_vars_code":""', '"decision_vars_code":[]'),
         "'decision_vars_code' must be a string, but got type <class 'list'>"),
        (FRESH_TEXT.replace('"pyomo_func":""', '"pyomo_func":null'),
         "'pyomo_func' must be a string, but got type <class 'NoneType'>"),
    ],
    ids=["bytes", "none", "numeric-code", "numeric-sense", "list-sources", "null-builder"],
)
def test_reported_load_failures(compiled, reported, text, message):
    before = field_values(compiled)
    with reported(message):
        compiled.load_from_string(text)
    assert_unchanged(compiled, before)


@pytest.mark.parametrize(
    "text, exc",
    [
        ('{"maximize":false,"python_code":"","decision_vars_code":""}', KeyError),
        ('{"maximize":false,"python_code":"","decision_vars_code":"","pyomo_func":"{"}', json.JSONDecodeError),
        ("not json", orjson.JSONDecodeError),
        ("[]", TypeError),
        ("\ud800", UnicodeEncodeError),
    ],
    ids=["no-builder-member", "bad-builder-text", "not-json", "list", "surrogate"],
)
def test_raised_load_failures(compiled, text, exc):
    before = field_values(compiled)
    with pytest.raises(exc):
        compiled.load_from_string(text)
    assert_unchanged(compiled, before)


# --- guard of get_pyomo_model --------------------------------------------------------


def test_building_before_compile(capsys):
    with pytest.raises(Exception) as caught:
        ObjectiveBridgeModel(0, KEY).get_pyomo_model({}, {}, {})
    assert_sentinel(caught)
    assert capsys.readouterr().err == NOT_COMPILED + "\n"
    assert records() == []


@pytest.mark.parametrize(
    "body, report",
    [("return 'bad instance'", "bad instance\n"), ("return 1 / 0", "ZeroDivisionError: division by zero\n\n")],
    ids=["returns-text", "divides"],
)
def test_the_builders_own_report(capsys, body, report):
    model = with_builder(f"def build(p, c):\n    {body}\n")
    with pytest.raises(Exception) as caught:
        model.get_pyomo_model({}, {}, {})
    assert_sentinel(caught)
    out, err = capsys.readouterr()
    assert err == "Error in the function for creating the pyomo model:\n" and out.endswith(report)
    assert records() == []


def test_a_builder_returning_a_dict(reported):
    model = with_builder("def build(p, c):\n    return {}\n")
    with reported("'pyomo_model' must be of type pyo.ConcreteModel, but got type <class 'dict'>") as caught:
        model.get_pyomo_model({}, {}, {})
    assert_sentinel(caught)
    assert records() == []


@pytest.mark.parametrize(
    "code, name",
    [("def build(p):\n    return None\n", "ValueError"), ("def build(p, c):\n    raise SystemExit(3)\n", "SystemExit")],
    ids=["no-builder", "exit"],
)
def test_an_unexpected_failure_is_reported(capsys, code, name):
    model = with_builder(code)
    with pytest.raises(Exception) as caught:
        model.get_pyomo_model({}, {}, {})
    assert_sentinel(caught)
    assert capsys.readouterr().err == FAILED + "\n"
    [record] = records()
    assert f" key={hashlib.sha256(KEY.encode()).hexdigest()[:8]}\n" in record and KEY not in record
    assert name in record


def test_a_valid_builder(compiled):
    m = compiled.get_pyomo_model(KNAPSACK["p"], KNAPSACK["c"], {})
    assert type(m) is pyo.ConcreteModel and len(m.take) == 8


def test_an_interrupt_ends_the_process(ends_at_interrupt):
    code = textwrap.dedent(
        """
        from tovarin.optimization.Functions import Pyomo_Function
        from tovarin.optimization.ObjectiveBridge.ObjectiveBridge import ObjectiveBridgeModel
        model = ObjectiveBridgeModel(0, "k")
        model.pyomo_func = Pyomo_Function(
            'def build(p, c):\\n    print("partial", end="")\\n    raise KeyboardInterrupt\\n', True)
        try:
            model.get_pyomo_model({}, {}, {})
        except BaseException:
            print("except block")
        """
    )
    ends_at_interrupt(code, message="Keyboard interrupt.", before="partial")


# --- forwards -----------------------------------------------------------------------


class Recorder:
    def __init__(self, *args):
        self.args = args
        self.calls = []
        self.result = object()

    def __getattr__(self, name):
        def record(*args, **kwargs):
            self.calls.append((name, args, kwargs))
            return self.result

        return record


def test_get_x_forwards():
    with pytest.raises(AttributeError):
        ObjectiveBridgeModel(0, KEY).get_x({}, {}, None)
    model = ObjectiveBridgeModel(0, KEY)
    model.pyomo_func = recorder = Recorder()
    p, c, m, opt = object(), object(), object(), object()
    assert model.get_x(p, c, m, opt) is recorder.result
    assert model.get_x(p, c, model=m) is recorder.result
    [(name, args, kwargs), (_, default_args, _)] = recorder.calls
    assert name == "get_x" and kwargs == {} and all(a is b for a, b in zip(args, (p, c, m, opt)))
    assert default_args[3] is None


@pytest.mark.parametrize("method, target", FORWARDS)
def test_fine_tuning_before_compile(reported, method, target):
    with reported(COMPILE_FIRST):
        getattr(ObjectiveBridgeModel(0, KEY), method)(*range(7))


@pytest.mark.parametrize("method, target", FORWARDS)
def test_fine_tuning_forwards(compiled, monkeypatch, method, target):
    made = []

    class Objective(Recorder):
        def __init__(self, *args):
            super().__init__(*args)
            made.append(self)

    monkeypatch.setattr(bridge, "Python_Objective_Function", Objective)
    args = [object() for _ in range(7)]
    for save_aux_vars in ("a", None):
        args[3] = save_aux_vars
        result = getattr(compiled, method)(*args)
        assert result is made[-1].result
    first, second = made
    assert first.args == (compiled.python_code, compiled.decision_vars_code, compiled.maximize)
    assert first.calls == second.calls
    [(name, forwarded, kwargs)] = first.calls
    expected = args[:3] + args[4:]
    assert name == target and kwargs == {} and all(a is b for a, b in zip(forwarded, expected))
    assert len(forwarded) == 6


@pytest.mark.parametrize("method, target", FORWARDS)
def test_fine_tuning_by_the_real_objective(compiled, method, target):
    with pytest.raises(NotImplementedError, match="^constant fine-tuning is not provided by this build$"):
        getattr(compiled, method)(*range(7))


def test_compile_approximative(compiled, monkeypatch):
    calls = []
    monkeypatch.setattr(bridge_utils, "find_pyomo_code", lambda *args: calls.append(args))
    text = compiled.to_string()
    assert compiled.compile_approximative(*range(7)) is False
    assert calls == [] and compiled.to_string() == text
