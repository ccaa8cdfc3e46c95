import copy
import json
import math
import pathlib
import pickle
import random
import re
import textwrap
import time
import traceback
import warnings

import numpy as np
import pytest
from conftest import run_python

import tovarin.optimization.Solver.TabuSearch as T
from tovarin.optimization.Functions import Python_Objective_Function
from tovarin.optimization.Solver.TabuSearch import TabuSearch

METHODS = ["__repr__", "__init__", "to_string", "load_from_string", "_get_objective_code", "compile_from_objective", "compile_from_pyomo", "_create_previous_solutions_tuple", "_write_code_to_file", "search", "_is_better", "_evaluate_variable", "_greedy",
           "_get_tabu_size", "_tabu", "search_fallback"]
FIELDS = ["_TabuSearch__key", "file_name", "python_objective_function", "maximize", "code", "decision_var_names",
          "constant_names", "problem_var_names", "minimum_bounds", "maximum_bounds", "types"]
MEMBERS = FIELDS[4:]
NEW_TEXT = ('{"code": "", "decision_var_names": [], "constant_names": [], "problem_var_names": [], '
            '"minimum_bounds": [], "maximum_bounds": [], "types": []}')


def objective():
    return Python_Objective_Function("def obj(p, c, x):\n    return 1\n", "def d(p, c):\n    return None\n", False)


# --- module load ---------------------------------------------------------------


def test_load_silences_numba_warnings_and_loads_no_heavy_library():
    done = run_python(textwrap.dedent("""
        import sys, warnings
        import tovarin.optimization.Solver.TabuSearch
        from numba.core.errors import NumbaWarning
        warnings.warn("w", NumbaWarning)
        print(sorted(m for m in ("torch", "rdkit", "gurobipy") if m in sys.modules))
    """))
    assert done.returncode == 0, done.stderr
    assert done.stdout == "[]\n" and done.stderr == ""


def test_a_functions_module_without_the_class_fails_the_load():
    done = run_python(textwrap.dedent("""
        import sys, types
        sys.modules["tovarin.optimization.Functions"] = types.ModuleType("tovarin.optimization.Functions")
        try:
            import tovarin.optimization.Solver.TabuSearch
        except ImportError as e:
            print(type(e).__name__, e)
    """))
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith("ImportError cannot import name 'Python_Objective_Function' from "
                                  "'tovarin.optimization.Functions'")


def test_module_attributes_are_the_bound_objects():
    import numba.core.errors

    import tovarin.optimization.Bounds as Bounds
    import tovarin.optimization.Functions as Functions
    import tovarin.utils.utils as utils

    expected = {"deepcopy": copy.deepcopy, "random": random, "time": time, "math": math, "os": __import__("os"),
                "json": json, "textwrap": textwrap, "traceback": traceback, "re": re, "warnings": warnings,
                "Path": pathlib.Path, "np": np, "NumbaWarning": numba.core.errors.NumbaWarning,
                "DecisionVars": Bounds.DecisionVars, "Python_Objective_Function": Functions.Python_Objective_Function,
                "error": utils.error, "assert_error": utils.assert_error, "warning": utils.warning,
                "error_log": utils.error_log}
    for name, obj in expected.items():
        assert getattr(T, name) is obj, name


def test_the_class():
    assert TabuSearch.__bases__ == (object,)
    assert TabuSearch.__module__ == "tovarin.optimization.Solver.TabuSearch"
    assert TabuSearch.__qualname__ == "TabuSearch"
    assert [name for name, v in vars(TabuSearch).items() if callable(v)] == METHODS


def test_a_model_holding_a_stand_in_objective_pickles():
    f = objective()
    f.evaluate({}, {}, {})
    m = TabuSearch("key", "t_pickle", f, True)
    m.code = "# c"
    back = pickle.loads(pickle.dumps(m))
    assert back.to_string() == m.to_string() and back.file_name == "t_pickle.py"
    assert back._TabuSearch__key == "key" and back.python_objective_function.evaluate({}, {}, {}) == 1.0


# --- constructor --------------------------------------------------------------


@pytest.mark.parametrize(
    "model_name, maximize, message",
    [
        ("t_m", 1, "'maximize' must be a bool, but got type <class 'int'>"),
        (5, True, "'model_name' must be a string, bot got type <class 'int'>"),
        (5, 1, "'model_name' must be a string, bot got type <class 'int'>"),
    ],
)
def test_constructor_checks(reported, model_name, maximize, message):
    with reported(message):
        TabuSearch("key", model_name, None, maximize)


class Name(str):
    pass


@pytest.mark.parametrize("model_name, file_name", [("", ".py"), (Name("t_sub"), "t_sub.py"), ("t_a", "t_a.py")])
def test_constructor_accepts(model_name, file_name):
    m = TabuSearch(None, model_name, 42, False)
    assert m.file_name == file_name and m._TabuSearch__key is None and m.python_objective_function == 42


def test_fields_in_order_and_never_shared():
    f = objective()
    a, b = TabuSearch(key="k", model_name="t_a", python_objective_function=f, maximize=True), TabuSearch("k", "t_b", f, False)
    assert list(vars(a)) == FIELDS
    assert a.python_objective_function is f and a.maximize is True and a.code == ""
    lists = [getattr(m, name) for m in (a, b) for name in MEMBERS[1:]]
    assert all(v == [] for v in lists) and len({id(v) for v in lists}) == 12


# --- text ------------------------------------------------------------------------


def test_text_of_a_new_model():
    assert TabuSearch("k", "t_new", None, True).to_string() == NEW_TEXT


def test_round_trip_restores_seven_fields_and_keeps_four():
    a = TabuSearch("k", "t_src", None, True)
    a.code = "# größe ∑"
    a.decision_var_names, a.constant_names, a.problem_var_names = ["units"], ["rate"], ["demand"]
    a.minimum_bounds, a.maximum_bounds, a.types = [1e-05, -0.0], [float("nan"), 3], [1, 2]
    text = a.to_string()
    assert text.isascii() and "NaN" in text
    f = objective()
    b = TabuSearch("k2", "t_dst", f, False)
    b.load_from_string(text)
    assert b.code == a.code and b.decision_var_names == ["units"] and b.constant_names == ["rate"]
    assert b.problem_var_names == ["demand"] and b.types == [1, 2] and b.minimum_bounds == [1e-05, -0.0]
    assert math.copysign(1, b.minimum_bounds[1]) == -1 and math.isnan(b.maximum_bounds[0])
    assert b._TabuSearch__key == "k2" and b.file_name == "t_dst.py" and b.python_objective_function is f
    assert b.maximize is False and b.to_string() == text


def snapshot(m):
    return {name: getattr(m, name) for name in FIELDS}


@pytest.mark.parametrize(
    "text, exc, message",
    [
        ("nope", json.JSONDecodeError, None),
        ("[1]", TypeError, "list indices must be integers or slices, not str"),
        ("3", TypeError, "'int' object is not subscriptable"),
        ('{"code": "", "decision_var_names": ["z"], "constant_names": [], "problem_var_names": ["q"]}',
         KeyError, "'minimum_bounds'"),
        ('{"code": "x", "decision_var_names": ["z"], "constant_names": [], "problem_var_names": ["q"], '
         '"minimum_bounds": [0], "maximum_bounds": [1]}', KeyError, "'types'"),
    ],
)
def test_load_failures_change_nothing(text, exc, message):
    m = TabuSearch("k", "t_keep", objective(), True)
    m.load_from_string(NEW_TEXT.replace('"code": ""', '"code": "kept"'))
    before = snapshot(m)
    with pytest.raises(exc) as caught:
        m.load_from_string(text)
    if message is not None:
        assert str(caught.value) == message
    assert all(getattr(m, name) is value for name, value in before.items())


@pytest.mark.parametrize("member, value, rule", [
    ("code", 5, "a string"), ("code", None, "a string"),
    ("decision_var_names", "z", "a list of strings"), ("problem_var_names", [1], "a list of strings"),
    ("constant_names", None, "a list of strings"),
    ("minimum_bounds", ["0"], "a list of numbers"), ("maximum_bounds", [True], "a list of numbers"),
    ("types", [0.0], "a list of ints"),
], ids=repr)
def test_load_refuses_members_a_search_cannot_use(reported, member, value, rule):
    m = TabuSearch("k", "t_refuse", objective(), True)
    m.load_from_string(NEW_TEXT.replace('"code": ""', '"code": "kept"'))
    before = snapshot(m)
    stored = json.loads(NEW_TEXT)
    stored[member] = value
    with reported(f"'{member}' must be {rule}, but got type {type(value)}"):
        m.load_from_string(json.dumps(stored))
    assert all(getattr(m, name) is value for name, value in before.items())


def test_load_refuses_bytes(reported):
    m = TabuSearch("k", "t_bytes", None, True)
    before = snapshot(m)
    with reported("'model_as_string' must be a string, but got type <class 'bytes'>"):
        m.load_from_string(NEW_TEXT.encode())
    assert all(getattr(m, name) is value for name, value in before.items())


def test_extra_members_are_ignored():
    m = TabuSearch("k", "t_extra", None, True)
    m.load_from_string(NEW_TEXT[:-1] + ', "other": 1}')
    assert not hasattr(m, "other") and m.to_string() == NEW_TEXT


def test_loading_a_text_runs_none_of_its_code(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    marker = tmp_path / "marker"
    code = f"open({str(marker)!r}, 'w').close()\nraise RuntimeError('ran')\n"
    m = TabuSearch("k", "t_marker", None, True)
    m.load_from_string(json.dumps({name: (code if name == "code" else []) for name in MEMBERS}))
    assert m.code == code and not marker.exists()
    assert not (pathlib.Path(T.__file__).parent / "MAC" / "scip" / "docs" / "t_marker.py").exists()
