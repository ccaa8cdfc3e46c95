import copy
import json
import pickle

import numpy as np
import pyomo.environ as pyo
import pytest

from conftest import run_python
from tovarin.optimization.Functions import Pyomo_Function

BUILDER = 'print("RAN")\n\n\ndef build(p, c):\n    return p + c\n'
NO_BUILDER = "The Pyomo builder text defines no top-level function of (p, c)."


def test_loading_runs_nothing_and_the_text_runs_once(capsys):
    f = Pyomo_Function(None, True)
    assert f.load_from_string(json.dumps({"code": BUILDER, "maximize": False})) is None
    assert capsys.readouterr().out == ""
    assert (f.code, f.maximize) == (BUILDER, False)
    assert f.evaluate(1, 2, {}) == 3
    assert f.evaluate(3, 4, None) == 7
    assert capsys.readouterr().out == "RAN\n"


@pytest.mark.parametrize(
    "code",
    [
        "def build(c, p):\n    return 1\n",
        "def build(p, c, d):\n    return 1\n",
        "def build(p, *, c):\n    return 1\n",
        "class B:\n    def build(p, c):\n        return 1\n",
        "if True:\n    def build(p, c):\n        return 1\n",
        None,
    ],
)
def test_no_builder(code):
    with pytest.raises(ValueError) as caught:
        Pyomo_Function(code, True).evaluate(1, 2, {})
    assert str(caught.value) == NO_BUILDER


@pytest.mark.parametrize(
    "code, expected",
    [
        ("build = lambda p, c: p * c\n", 6),
        ("def first(p, c):\n    return 'first'\n\n\ndef second(p, c):\n    return 'second'\n", "first"),
        ("def helper(x):\n    return x\n\n\ndef build(p, /, c):\n    return helper(p) - c\n", -1),
    ],
)
def test_the_first_builder_is_used(code, expected):
    assert Pyomo_Function(code, True).evaluate(2, 3, {}) == expected


def test_exec_errors_propagate_and_nothing_is_cached(capsys):
    f = Pyomo_Function("print('RAN')\nfail = 1 / 0\n\n\ndef build(p, c):\n    return p\n", True)
    for _ in range(2):
        with pytest.raises(ZeroDivisionError):
            f.evaluate(1, 2, {})
    assert capsys.readouterr().out == "RAN\nRAN\n"


def test_a_failing_builder_gives_its_traceback_text():
    f = Pyomo_Function("def build(p, c):\n    return p / c\n", True)
    text = f.evaluate(1, 0, {})
    assert text.startswith("Traceback (most recent call last):") and text.endswith(
        "ZeroDivisionError: division by zero\n")


@pytest.mark.parametrize("exc", [KeyboardInterrupt, SystemExit])
def test_interrupts_and_exits_propagate(exc):
    f = Pyomo_Function(f"def build(p, c):\n    raise {exc.__name__}\n", True)
    with pytest.raises(exc):
        f.evaluate(1, 2, {})


def test_text_and_copies():
    f = Pyomo_Function("def build(p, c):\n    return c\n", True)
    assert f.to_string() == json.dumps({"code": "def build(p, c):\n    return c\n", "maximize": True})
    assert Pyomo_Function(None, False).to_string() == '{"code": null, "maximize": false}'
    f.evaluate(1, 2, {})
    for twin in (copy.deepcopy(f), pickle.loads(pickle.dumps(f))):
        assert "_namespace" not in vars(twin)
        assert (twin.code, twin.maximize) == (f.code, f.maximize)
        assert twin.evaluate(5, 6, {}) == 6


def test_the_class_says_its_text_is_code():
    assert "trusted like code" in Pyomo_Function.__doc__


def test_code_must_be_text():
    with pytest.raises(TypeError) as caught:
        Pyomo_Function(b"def build(p, c): pass", True)
    assert str(caught.value) == "'code' must be a str or None, but got type <class 'bytes'>"


@pytest.mark.parametrize(
    "text, exc",
    [
        (5, TypeError),
        ("not json", json.JSONDecodeError),
        ("[]", ValueError),
        ('{"code": 1, "maximize": true}', ValueError),
        ('{"code": "x = 1"}', ValueError),
    ],
)
def test_failed_loading_changes_nothing(text, exc):
    f = Pyomo_Function(BUILDER, True)
    code = f.code
    with pytest.raises(exc) as caught:
        f.load_from_string(text)
    if exc is ValueError:
        assert str(caught.value) == "Not a Pyomo builder text: expected a JSON object with 'code' and 'maximize'."
    assert f.code is code and f.maximize is True


def test_fine_tuning_is_not_provided():
    f = Pyomo_Function(BUILDER, True)
    for method in (f.finetune_constants_with_preferences, f.finetune_constants_with_real_world_obj_values):
        with pytest.raises(NotImplementedError, match="constant fine-tuning is not provided by this build"):
            method(None, {}, None, False, 8, 10, 2)
        with pytest.raises(TypeError):
            method(None, {}, None, False, 8, 10)


def solved(build):
    """A model with every variable given a value, as a solver leaves it."""
    m = pyo.ConcreteModel()
    build(m)
    for k, v in enumerate(m.component_data_objects(pyo.Var)):
        if v.value is None:
            v.set_value(k + 0.5)
    return m


def read(m):
    return Pyomo_Function(None, True).get_x({}, {}, m)


def test_read_back_shapes():
    def build(m):
        m.s = pyo.Var()
        m.v = pyo.Var(range(3))
        m.grid = pyo.Var(range(2), range(3))
        m.named = pyo.Var(["a", "b"])
        m.gap = pyo.Var([0, 2])

    x, complete = read(solved(build))
    assert list(x) == ["s", "v", "grid", "named", "gap"] and x.keys() == complete.keys()
    assert type(x["s"]) is float and x["s"] == 0.5
    assert x["v"].dtype == np.float64 and x["v"].tolist() == [1.5, 2.5, 3.5]
    assert x["grid"].shape == (2, 3) and x["grid"][1, 0] == 7.5
    assert x["named"] == {"a": 10.5, "b": 11.5}
    assert x["gap"] == {0: 12.5, 2: 13.5}


def test_helper_and_cut_variables_stay_out_of_x():
    def build(m):
        m.x = pyo.Var(range(2))
        m.binary_aux = pyo.Var(range(2))
        m.add_component("__tovarin_aux_binary_var_0", pyo.Var())
        m.add_component("___d_0", pyo.Var())
        m.add_component("___z_3", pyo.Var(range(2)))

    x, complete = read(solved(build))
    assert list(x) == ["x"]
    assert list(complete) == ["x", "binary_aux", "__tovarin_aux_binary_var_0", "___d_0", "___z_3"]


def test_an_unset_value_gives_nothing():
    m = solved(lambda m: setattr(m, "x", pyo.Var(range(3))))
    m.x[1].set_value(None)
    assert read(m) == (None, None)


class GurobiVar:
    """A gurobipy variable's stand-in: Xn and X as given (a missing one
    raises as gurobipy does), every read of them logged."""

    def __init__(self, log, **values):
        self.log, self.values = log, values

    def _read(self, name):
        self.log.append(name)
        value = self.values.get(name, AttributeError(f"Unable to retrieve attribute '{name}'"))
        if isinstance(value, Exception):
            raise value
        return value

    Xn = property(lambda self: self._read("Xn"))
    X = property(lambda self: self._read("X"))


def persistent(m, is_mip, values):
    """A persistent Gurobi object's stand-in over the Pyomo model m: its
    gurobipy model says IsMIP; m.x's variables map to GurobiVars made from
    `values` (one dict each); returns it and the log of their reads."""
    log = []
    opt = type("Opt", (), {})()
    opt._pyomo_model = m
    opt._solver_model = type("GurobiModel", (), {"IsMIP": is_mip})()
    opt._pyomo_var_to_solver_var_map = pyo.ComponentMap(
        (v, GurobiVar(log, **given)) for v, given in zip(m.x.values(), values))
    return opt, log


# A model with integer variables keeps a pool, read through Xn; a continuous
# one has no Xn and its one solution in X. Each variable is read once.
@pytest.mark.parametrize("is_mip, values, read", [
    (1, [{"Xn": 10.0, "X": -1.0}, {"Xn": 11.0, "X": -1.0}], "Xn"),
    (0, [{"X": 10.0}, {"X": 11.0}], "X"),
], ids=["MIP", "continuous"])
def test_read_back_of_the_persistent_solvers_model(is_mip, values, read):
    m = solved(lambda m: setattr(m, "x", pyo.Var(range(2))))
    opt, log = persistent(m, is_mip, values)
    x, complete = Pyomo_Function(None, True).get_x({}, {}, "not read", opt)
    assert x["x"].tolist() == [10.0, 11.0]
    assert log == [read, read]


@pytest.mark.parametrize("failure", [RuntimeError("the licence server went away"),
                                     AttributeError("Unable to retrieve attribute 'Xn'")],
                         ids=["other error", "no solution"])
def test_a_failing_read_of_a_gurobi_value_propagates(failure):
    m = solved(lambda m: setattr(m, "x", pyo.Var(range(2))))
    opt, log = persistent(m, 1, [{"Xn": failure, "X": 1.0}, {"Xn": 2.0, "X": 2.0}])
    with pytest.raises(type(failure), match=str(failure.args[0])) as caught:
        Pyomo_Function(None, True).get_x({}, {}, "not read", opt)
    assert caught.value is failure and log == ["Xn"]


@pytest.mark.parametrize("domain, point", [(pyo.NonNegativeReals, [1.6, 1.2]), (pyo.NonNegativeIntegers, [0.0, 2.0])],
                         ids=["LP", "MIP"])
def test_read_back_of_a_gurobi_solve(domain, point):
    m = pyo.ConcreteModel()
    m.x = pyo.Var(range(2), domain=domain)
    m.first = pyo.Constraint(expr=m.x[0] + 2 * m.x[1] <= 4)
    m.second = pyo.Constraint(expr=3 * m.x[0] + m.x[1] <= 6)
    m.o = pyo.Objective(expr=m.x[0] + 1.1 * m.x[1], sense=pyo.maximize)
    opt = pyo.SolverFactory("gurobi_persistent")
    opt.set_instance(m)
    opt.set_gurobi_param("OutputFlag", 0)
    opt.solve(load_solutions=False)
    x, complete = Pyomo_Function(None, True).get_x({}, {}, opt._solver_model, opt)
    assert x["x"] == pytest.approx(point, abs=1e-6)


def test_importing_the_module_loads_no_solver_or_network_library():
    done = run_python(
        "import sys\nimport tovarin.optimization.Functions\n"
        "print(sorted({m.split('.')[0] for m in sys.modules} & {'pyomo', 'torch', 'gurobipy'}))"
    )
    assert done.returncode == 0 and done.stdout == "[]\n"
