import ast
import functools
import hashlib
import inspect
import json
import pickle
import re
import sys
import textwrap
import traceback

import numpy as np
import orjson
import pyomo.environ as pyo
import pytest

from conftest import HANG_SECONDS, FORWARDED, error_records, run_python
from source_support import (EXAMPLES, KNAPSACK, feasible, knapsack_files, knapsack_optimum, model_size,  # noqa: F401
                            user_folder)
from tovarin.optimization import Functions, ModelBridge, SourceText
from tovarin.optimization.ModelBridge import PyomoModel
from tovarin.utils import utils

KEY = "account-key-0123"
SOURCE_UNAVAILABLE = (
    "Source code is not available for the provided function. Ensure it is not defined within another function or "
    "class."
)
NOT_COMPILED = "You need to compile a pyomo model before creating a pyomo model for some 'p'"
FAILED = "Creating a pyomo model failed. Please contact support@tovarin.invalid"
COMPILE_FIRST = "Compile a pyomo model before fine-tuning its constants."
GOLDEN_TEXT = (
    '{"maximize":false,"pyomo_func":"{\\"code\\": \\"def b(p, c):\\\\n    return None\\", \\"maximize\\": false}"}'
)


def records():
    return re.split(r"^(?=--- \d{4}-)", error_records(), flags=re.M)[1:]


def assert_sentinel(caught):
    e = caught.value
    assert type(e) is Exception and e.args == FORWARDED
    assert e.__cause__ is None and e.__suppress_context__ is True


@pytest.fixture
def knapsack_build(user_folder):
    return user_folder(knapsack_files())["knapsack"].build


@pytest.fixture
def compiled(knapsack_build):
    pm = PyomoModel(0, KEY)
    pm.compile(knapsack_build, True)
    return pm


# --- load, class --------------------------------------------------------------


def test_bound_names():
    import pyomo.environ

    for name in ("assert_error", "error", "info", "error_log"):
        assert getattr(ModelBridge, name) is getattr(utils, name)
    assert ModelBridge.one_file is SourceText.one_file
    assert ModelBridge.Pyomo_Function is Functions.Pyomo_Function
    assert ModelBridge.np is np and ModelBridge.pyo is pyomo.environ and ModelBridge.orjson is orjson
    assert (ModelBridge.inspect, ModelBridge.textwrap, ModelBridge.ast, ModelBridge.traceback) == (
        inspect, textwrap, ast, traceback)


def test_load_fails_without_the_builder_class():
    done = run_python(
        "import sys, types\n"
        "sys.modules['tovarin.optimization.Functions'] = types.ModuleType('tovarin.optimization.Functions')\n"
        "import tovarin.optimization.ModelBridge\n"
    )
    assert done.returncode == 1
    assert done.stderr.splitlines()[-1] == (
        "ImportError: cannot import name 'Pyomo_Function' from 'tovarin.optimization.Functions' (unknown location)")


def test_class_fields_and_pickling(compiled):
    assert PyomoModel.__bases__ == (object,)
    assert "trust as code" in PyomoModel.load_from_string.__doc__
    assert list(vars(PyomoModel(0, KEY))) == ["verbose", "key", "pyomo_func", "maximize"]
    twin = pickle.loads(pickle.dumps(compiled))
    assert type(twin) is PyomoModel and twin.to_string() == compiled.to_string()


# --- constructor, text -----------------------------------------------------------


@pytest.mark.parametrize(
    "key, message", [(5, "'key' must be a string, but got type <class 'int'>"), ("", "'key' must not be empty")]
)
def test_key_checks(reported, key, message):
    with reported(message):
        PyomoModel(0, key)


def test_new_model_text_and_loading_it():
    pm = PyomoModel(verbose=2, key=KEY)
    assert (pm.verbose, pm.key, pm.pyomo_func, pm.maximize) == (2, KEY, None, True)
    assert pm.to_string() == '{"maximize":true,"pyomo_func":""}'
    other = PyomoModel(0, KEY)
    other.maximize = False
    other.pyomo_func = Functions.Pyomo_Function("x", False)
    assert other.load_from_string(pm.to_string()) is None
    assert other.pyomo_func is None and other.maximize is True


def test_golden_compiled_text(user_folder):
    b = user_folder({"bmod.py": "def b(p, c):\n    return None\n"})["bmod"].b
    pm = PyomoModel(0, KEY)
    pm.compile(b, False)
    assert pm.to_string() == GOLDEN_TEXT
    loaded = PyomoModel(0, KEY)
    loaded.load_from_string(GOLDEN_TEXT)
    assert loaded.maximize is False and loaded.pyomo_func.code == "def b(p, c):\n    return None"


@pytest.mark.parametrize(
    "text, message",
    [
        (5, "'model_as_string' must be a string, but got type <class 'int'>"),
        (None, "'model_as_string' must be a string, but got type <class 'NoneType'>"),
        ('{"maximize": 1, "pyomo_func": ""}', "'maximize' must be a bool, but got type <class 'int'>"),
        ('{"maximize": "false", "pyomo_func": ""}', "'maximize' must be a bool, but got type <class 'str'>"),
        ('{"maximize": false, "pyomo_func": 5}', "'pyomo_func' must be a string, but got type <class 'int'>"),
        ('{"maximize": false, "pyomo_func": null}', "'pyomo_func' must be a string, but got type <class 'NoneType'>"),
    ],
)
def test_loading_a_non_text(compiled, reported, text, message):
    builder = compiled.pyomo_func
    with reported(message):
        compiled.load_from_string(text)
    assert compiled.pyomo_func is builder and compiled.maximize is True


@pytest.mark.parametrize(
    "text, exc",
    [
        ("not json", orjson.JSONDecodeError),
        ('{"maximize": false}', KeyError),
        ('{"pyomo_func": ""}', KeyError),
        ('{"maximize": false, "pyomo_func": "[]"}', ValueError),
    ],
)
def test_a_bad_text_changes_nothing(compiled, text, exc):
    builder = compiled.pyomo_func
    with pytest.raises(exc):
        compiled.load_from_string(text)
    assert compiled.pyomo_func is builder and compiled.maximize is True


def test_round_trip_builds_the_same_model(compiled):
    text = compiled.to_string()
    loaded = PyomoModel(0, KEY)
    loaded.load_from_string(text)
    assert loaded.to_string() == text
    p, c = KNAPSACK["p"], KNAPSACK["c"]
    assert model_size(loaded.get_pyomo_model(p, c, {})) == model_size(compiled.get_pyomo_model(p, c, {})) == (8, 1)


# --- compile -------------------------------------------------------------------


def test_maximize_must_be_a_bool(compiled, reported, knapsack_build):
    compiled.maximize = False
    with reported("'maximize' must be a bool, but got type <class 'int'>"):
        compiled.compile(knapsack_build, 1)
    assert compiled.maximize is False


def three(p, c, d):
    return None


def swapped(c, p):
    return None


@pytest.mark.parametrize(
    "func, message",
    [
        (three, "Function 'three' must have exactly two parameters: (p, c)"),
        (swapped, "Function 'swapped' parameters must be named ['p', 'c']. Found ['c', 'p']"),
    ],
)
def test_signature_checks(compiled, reported, func, message):
    builder = compiled.pyomo_func
    with reported(message):
        compiled.compile(func, False)
    assert compiled.maximize is False and compiled.pyomo_func is builder


def test_objects_without_a_name_or_source(compiled):
    builder = compiled.pyomo_func
    with pytest.raises(AttributeError):
        compiled.compile(functools.partial(lambda p, c, d: None, d=1), True)

    class Builder:
        __name__ = "build"

        def __call__(self, p, c):
            return None

    with pytest.raises(TypeError):
        compiled.compile(Builder(), True)
    assert compiled.pyomo_func is builder


def test_unreadable_source(reported, knapsack_build, monkeypatch):
    def unreadable(func):
        raise OSError("could not get source code")

    monkeypatch.setattr(ModelBridge, "one_file", unreadable)
    pm = PyomoModel(0, KEY)
    with reported(SOURCE_UNAVAILABLE):
        pm.compile(knapsack_build, True)
    assert pm.pyomo_func is None


def test_a_function_typed_at_the_prompt():
    code = (
        'def build(p, c):\n    return None\n\nfrom tovarin.optimization.ModelBridge import PyomoModel\n'
        'pm = PyomoModel(0, "k")\npm.compile(build, True)\nprint("builder", pm.pyomo_func)\n'
    )
    import subprocess

    done = subprocess.run([sys.executable, "-i"], input=code, capture_output=True, text=True, timeout=HANG_SECONDS)
    assert SOURCE_UNAVAILABLE + "\n" in done.stderr
    assert "Exception: InternalErrorForwarding" in done.stderr and "KeyError" not in done.stderr
    assert "builder None" in done.stderr + done.stdout


def test_the_builder_holds_the_dedented_capture(compiled, knapsack_build, monkeypatch):
    assert compiled.pyomo_func.code == textwrap.dedent(SourceText.one_file(knapsack_build))
    assert compiled.pyomo_func.maximize is True
    monkeypatch.setattr(ModelBridge, "one_file", lambda func: "    def build(p, c):\n        return 1\n")
    calls = []
    monkeypatch.setattr(ModelBridge, "Pyomo_Function", lambda code, maximize: calls.append((code, maximize)) or 7)
    compiled.compile(knapsack_build, False)
    assert calls == [("def build(p, c):\n    return 1\n", False)] and compiled.pyomo_func == 7


# --- get_pyomo_model -----------------------------------------------------------


def test_building_before_compile(capsys):
    pm = PyomoModel(0, KEY)
    with pytest.raises(Exception) as caught:
        pm.get_pyomo_model({}, {}, {})
    assert_sentinel(caught)
    assert capsys.readouterr().err == NOT_COMPILED + "\n"
    assert records() == []


def test_a_failing_builder(user_folder, capsys):
    build = user_folder({"bad.py": "def build(p, c):\n    return p / c\n"})["bad"].build
    pm = PyomoModel(0, KEY)
    pm.compile(build, True)
    with pytest.raises(Exception) as caught:
        pm.get_pyomo_model(1, 0, {})
    assert_sentinel(caught)
    out, err = capsys.readouterr()
    assert err == "Error in the function for creating the pyomo model:\n"
    assert out.startswith("Traceback (most recent call last):") and out.endswith(
        "ZeroDivisionError: division by zero\n\n")
    assert records() == []


@pytest.mark.parametrize("exc", [ValueError("bad builder"), SystemExit(3)])
def test_an_unexpected_failure_is_reported(compiled, capsys, monkeypatch, exc):
    def evaluate(p, c, solver_params):
        raise exc

    monkeypatch.setattr(compiled.pyomo_func, "evaluate", evaluate)
    with pytest.raises(Exception) as caught:
        compiled.get_pyomo_model({}, {}, {})
    assert_sentinel(caught)
    assert capsys.readouterr().err == FAILED + "\n"
    [record] = records()
    assert f" key={hashlib.sha256(KEY.encode()).hexdigest()[:8]}\n" in record and KEY not in record
    assert type(exc).__name__ in record


def test_an_interrupt_ends_the_process(user_folder, ends_at_interrupt):
    folder = user_folder(knapsack_files())["__folder__"]
    code = textwrap.dedent(
        f"""
        import sys
        sys.path.insert(0, {str(folder)!r})
        import knapsack
        from tovarin.optimization.ModelBridge import PyomoModel
        pm = PyomoModel(0, "k")
        pm.compile(knapsack.build, True)
        def interrupted(p, c, solver_params):
            raise KeyboardInterrupt
        pm.pyomo_func.evaluate = interrupted
        try:
            pm.get_pyomo_model({{}}, {{}}, {{}})
        except BaseException:
            print("caught")
        print("after")
        """
    )
    ends_at_interrupt(code, message="Keyboard interrupt.", before="")


# --- forwards, get_x ------------------------------------------------------------

FORWARDS = ["finetune_constants_with_preferences", "finetune_constants_with_real_world_obj_values"]


@pytest.mark.parametrize("method", FORWARDS)
def test_forwards_before_compile(reported, method):
    with reported(COMPILE_FIRST):
        getattr(PyomoModel(0, KEY), method)(*range(7))


class Recorder:
    def __init__(self):
        self.calls = []
        self.result = object()

    def __getattr__(self, name):
        def record(*args, **kwargs):
            self.calls.append((name, args, kwargs))
            return self.result

        return record


@pytest.mark.parametrize("method", FORWARDS)
def test_forwards_after_compile(method):
    pm = PyomoModel(0, KEY)
    pm.pyomo_func = recorder = Recorder()
    args = [object() for _ in range(7)]
    assert getattr(pm, method)(*args) is recorder.result
    [(name, passed, kwargs)] = recorder.calls
    assert name == method and kwargs == {} and all(a is b for a, b in zip(passed, args, strict=True))


def test_get_x_passes_four_arguments():
    pm = PyomoModel(0, KEY)
    pm.pyomo_func = recorder = Recorder()
    p, c, model = object(), object(), object()
    assert pm.get_x(p, c, model) is recorder.result
    [(name, passed, kwargs)] = recorder.calls
    assert name == "get_x" and kwargs == {} and len(passed) == 4
    assert passed[0] is p and passed[1] is c and passed[2] is model and passed[3] is None


def test_get_x_before_compile_fails():
    with pytest.raises(AttributeError):
        PyomoModel(0, KEY).get_x({}, {}, None)


# --- end to end -----------------------------------------------------------------


def run_example(script, model_file):
    code = (
        f"import runpy, sys\nsys.argv = [{script!r}, {str(model_file)!r}]\n"
        f"runpy.run_path({str(EXAMPLES / script)!r}, run_name='__main__')\n"
    )
    done = run_python(code, cwd=str(EXAMPLES))
    assert done.returncode == 0, done.stderr
    return done.stdout.splitlines()


def test_the_examples_solve_the_stored_builder_alike(tmp_path):
    model_file = tmp_path / "knapsack.model"
    captured = run_example("capture_builder.py", model_file)
    stored = run_example("solve_stored_builder.py", model_file)
    value, chosen = knapsack_optimum()
    assert captured == ["sense=True", f"objective={value} chosen={chosen}"]
    assert stored == ["helpers importable: False", captured[-1]]
    assert json.loads(model_file.read_text())["maximize"] is True


def test_pool_solutions_through_the_persistent_gurobi_interface(compiled):
    loaded = PyomoModel(0, KEY)
    loaded.load_from_string(compiled.to_string())
    p, c = KNAPSACK["p"], KNAPSACK["c"]
    opt = pyo.SolverFactory("gurobi_persistent")
    opt.set_instance(loaded.get_pyomo_model(p, c, {}))
    opt.set_gurobi_param("PoolSolutions", 3)
    opt.set_gurobi_param("PoolSearchMode", 2)
    opt.set_gurobi_param("OutputFlag", 0)
    opt.solve()
    found = []
    for k in range(opt._solver_model.SolCount):
        opt._solver_model.setParam("SolutionNumber", k)
        x, complete = loaded.get_x(p, c, opt._solver_model, opt)
        assert x["x"].shape == (8,) and feasible(x["x"]) and complete.keys() == x.keys()
        found.append(int(round(float(p["values"] @ x["x"]))))
    value, chosen = knapsack_optimum()
    assert len(found) == 3 and found[0] == value and all(v <= value for v in found)


# --- continuous models on every solver --------------------------------------------

CONTINUOUS_BUILDERS = """
import pyomo.environ as pyo


def lp(p, c):
    m = pyo.ConcreteModel()
    m.x = pyo.Var(range(2), bounds=(0, None))
    m.first = pyo.Constraint(expr=m.x[0] + 2 * m.x[1] <= 4)
    m.second = pyo.Constraint(expr=3 * m.x[0] + m.x[1] <= 6)
    m.o = pyo.Objective(expr=m.x[0] + m.x[1], sense=pyo.maximize)
    return m


def convex_qp(p, c):
    m = pyo.ConcreteModel()
    m.x = pyo.Var(range(2), bounds=(0, None))
    m.budget = pyo.Constraint(expr=m.x[0] + m.x[1] <= 2)
    m.o = pyo.Objective(expr=(m.x[0] - 1) ** 2 + (m.x[1] - 2) ** 2)
    return m


def qcp(p, c):
    m = pyo.ConcreteModel()
    m.x = pyo.Var(range(2))
    m.disc = pyo.Constraint(expr=m.x[0] ** 2 + m.x[1] ** 2 <= 2)
    m.o = pyo.Objective(expr=m.x[0] + m.x[1], sense=pyo.maximize)
    return m
"""

# Each model with its optimum and the other solvers that take it.
CONTINUOUS = [("lp", 2.8, [1.6, 1.2], ["highs", "scip"]), ("convex_qp", 0.5, [0.5, 1.5], ["highs", "scip"]),
              ("qcp", 2.0, [1.0, 1.0], ["scip"])]


@pytest.mark.parametrize("callback", [False, True], ids=["plain", "callback"])
@pytest.mark.parametrize("name, optimum, point, others", CONTINUOUS, ids=[case[0] for case in CONTINUOUS])
def test_a_continuous_model_reads_back_on_gurobi_as_on_the_others(user_folder, name, optimum, point, others,
                                                                  callback):
    from tovarin.optimization.Solver.solver import solve_pyomo_model

    builder = PyomoModel(0, KEY)
    builder.compile(getattr(user_folder({"continuous.py": CONTINUOUS_BUILDERS})["continuous"], name), True)
    gurobi = {"live_callback": lambda model, where: None} if callback else {}
    found = {}
    for solver in ["gurobi", *others]:
        params = {"time_limit": 10, "PoolSolutions": 3, "OutputFlag": 0}
        optimal, solutions, _ = solve_pyomo_model({}, {}, builder.get_pyomo_model({}, {}, {}), solver,
                                                  builder.get_x, params, **(gurobi if solver == "gurobi" else {}))
        assert optimal is True and len(solutions) == 1, solver
        x, complete, value = solutions[0]
        assert list(x) == ["x"] and complete.keys() == x.keys()
        found[solver] = (value, x["x"])
    for solver, (value, x) in found.items():
        assert value == pytest.approx(optimum, abs=1e-4), solver
        assert x == pytest.approx(point, abs=1e-3), solver


# Builders written as Pyomo's tutorials write them, with star imports.
STAR_BUILDERS = {
    "pyomo_star": """\
        from pyomo.environ import *


        def build(p, c):
            m = ConcreteModel()
            n = len(p["values"])
            m.x = Var(range(n), domain=Binary)
            m.value = Objective(expr=sum(float(v) * m.x[i] for i, v in enumerate(p["values"])), sense=maximize)
            m.cap = Constraint(expr=sum(float(w) * m.x[i] for i, w in enumerate(p["weights"])) <= c["capacity"])
            return m
        """,
    "math_star": """\
        import pyomo.environ as pyo
        from math import *


        def build(p, c):
            m = pyo.ConcreteModel()
            n = len(p["values"])
            m.x = pyo.Var(range(n), domain=pyo.Binary)
            m.value = pyo.Objective(expr=sum(float(v) * m.x[i] for i, v in enumerate(p["values"])),
                                    sense=pyo.maximize)
            cap = floor(sqrt(c["capacity"] ** 2 + 0.5))
            m.cap = pyo.Constraint(expr=sum(float(w) * m.x[i] for i, w in enumerate(p["weights"])) <= cap)
            return m
        """,
}

SOLVE_STORED = """
import pathlib, runpy, sys
import pyomo.environ as pyo
from tovarin.optimization.ModelBridge import PyomoModel
knapsack = runpy.run_path({instance!r})
pm = PyomoModel(0, "k")
pm.load_from_string(pathlib.Path({text!r}).read_text())
m = pm.get_pyomo_model(knapsack["p"], knapsack["c"], {{}})
pyo.SolverFactory("appsi_highs").solve(m)
x, _ = pm.get_x(knapsack["p"], knapsack["c"], m)
print(knapsack["report"](knapsack["p"], x))
"""


@pytest.mark.parametrize("name", list(STAR_BUILDERS))
def test_a_builder_with_star_imports_builds_here_and_in_a_fresh_interpreter(user_folder, tmp_path, name):
    build = user_folder({f"{name}.py": STAR_BUILDERS[name]})[name].build
    pm = PyomoModel(0, KEY)
    pm.compile(build, True)
    p, c = KNAPSACK["p"], KNAPSACK["c"]
    m = pm.get_pyomo_model(p, c, {})
    pyo.SolverFactory("appsi_highs").solve(m)
    x, _ = pm.get_x(p, c, m)
    value, chosen = knapsack_optimum()
    assert KNAPSACK["report"](p, x) == f"objective={value} chosen={chosen}"

    stored = tmp_path / "builder.model"
    stored.write_text(pm.to_string())
    done = run_python(SOLVE_STORED.format(instance=str(EXAMPLES / "knapsack_instance.py"), text=str(stored)),
                      cwd=str(tmp_path))
    assert done.returncode == 0, done.stderr
    assert done.stdout == f"objective={value} chosen={chosen}\n"
