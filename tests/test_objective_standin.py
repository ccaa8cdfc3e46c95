import copy
import pickle

import numpy as np
import pytest

from tovarin.optimization.Bounds import DecisionVars
from tovarin.optimization.Functions import Python_Objective_Function

DVARS = '''
from tovarin.optimization.Bounds import DecisionVars
def dvars(p, c):
    d = DecisionVars()
    d.add_integer_vars("units", 2, 0, 9)
    return d
'''


def objective_text(body):
    return "import numpy as np\ndef obj(p, c, x):\n    return " + body + "\n"


def module_level_objective(p, c, x):
    return 1.0


def test_a_failing_top_level_runs_nothing_at_construction_and_fails_each_use():
    f = Python_Objective_Function("import not_a_module\ndef obj(p, c, x):\n    return 1\n", DVARS, False)
    for _ in range(2):
        with pytest.raises(ModuleNotFoundError):
            f.evaluate({}, {}, {})
    assert f.get_decision_vars({}, {}).get_var_names() == ["units"]


def test_fields_bases_and_decision_vars():
    code = objective_text("1")
    f = Python_Objective_Function(code, DVARS, True)
    assert f.func_code is code and f.decision_vars_code is DVARS and f.maximize is True
    assert list(vars(f)) == ["func_code", "decision_vars_code", "maximize"]
    assert type(f).__bases__ == (object,)
    assert type(f.get_decision_vars({}, {})) is DecisionVars


@pytest.mark.parametrize("body", ["np.int64(3)", "3", "np.float64(3.0)", "np.sum(x['units'])"])
@pytest.mark.parametrize("smooth", [True, False])
def test_evaluate_gives_a_float(body, smooth):
    f = Python_Objective_Function(objective_text(body), DVARS, False)
    value = f.evaluate({}, {}, {"units": np.array([1, 2])}, smooth=smooth)
    assert type(value) is float and value == 3.0


def test_the_first_top_level_def_is_the_entry():
    code = "def helper(p, c, x):\n    return 7\n\ndef obj(p, c, x):\n    return 1\n"
    assert Python_Objective_Function(code, DVARS, False).evaluate({}, {}, {}) == 7.0


@pytest.mark.parametrize(
    "python_code, decision_vars_code, exc, message",
    [
        ("f = lambda p, c, x: 1\n", DVARS, ValueError, "'python_code' defines no top-level function"),
        (objective_text("1"), "x = 1\n", ValueError, "'decision_vars_code' defines no top-level function"),
        (5, DVARS, TypeError, "'python_code' must be a str, but got type <class 'int'>"),
        (objective_text("1"), b"def f(): pass", TypeError, "'decision_vars_code' must be a str, but got type <class 'bytes'>"),
        ("def obj(p, c, x:\n", DVARS, SyntaxError, None),
    ],
)
def test_construction_errors(python_code, decision_vars_code, exc, message):
    with pytest.raises(exc) as caught:
        Python_Objective_Function(python_code, decision_vars_code, False)
    if message is not None:
        assert str(caught.value) == message


@pytest.mark.parametrize("error", ["ZeroDivisionError", "KeyboardInterrupt"])
def test_user_exceptions_pass_unchanged(error):
    f = Python_Objective_Function(f"def obj(p, c, x):\n    raise {error}('mine')\n", DVARS, False)
    with pytest.raises(BaseException) as caught:
        f.evaluate({}, {}, {})
    assert type(caught.value).__name__ == error and caught.value.args == ("mine",)


def test_from_callables():
    f = Python_Objective_Function.from_callables(module_level_objective, len, True)
    assert f.func_code == "def module_level_objective(p, c, x):\n    return 1.0\n"
    assert f.decision_vars_code == "" and f.maximize is True
    assert f.evaluate({}, {}, {}) == 1.0


@pytest.mark.parametrize("method", ["finetune_with_preferences", "finetune_with_real_world_obj_values"])
def test_finetuning_is_not_provided(method):
    f = Python_Objective_Function(objective_text("1"), DVARS, False)
    with pytest.raises(NotImplementedError, match="^constant fine-tuning is not provided by this build$"):
        getattr(f, method)(None, {}, None, 8, 10, 2)


@pytest.mark.parametrize("duplicate", [lambda f: pickle.loads(pickle.dumps(f)), copy.deepcopy])
def test_copies_after_use_rebuild_on_first_use(duplicate):
    f = Python_Objective_Function(objective_text("float(np.sum(x['units'] * p['w']))"), DVARS, False)
    p, x = {"w": np.array([2.0, 3.0])}, {"units": np.array([1, 2])}
    assert f.evaluate(p, {}, x) == 8.0
    g = duplicate(f)
    assert list(vars(g)) == ["func_code", "decision_vars_code", "maximize"]
    assert g.evaluate(p, {}, x) == 8.0 and g.get_decision_vars(p, {}).get_var_names() == ["units"]
