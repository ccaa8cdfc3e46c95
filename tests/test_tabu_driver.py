import builtins
import copy
import math
import pathlib

import numpy as np
import pytest
from numba.typed import List as TypedList
from conftest import error_records

import tovarin.optimization.Solver.TabuSearch as T
from tovarin.optimization.Bounds import DecisionVars
from tovarin.optimization.Functions import Python_Objective_Function
from tovarin.optimization.Solver.TabuSearch import TabuSearch

PACKAGE = "from tovarin.optimization.Solver.MAC.scip.docs."
WARNING = "Objective function is not jit compatible. Fallback to pure Python."
GOLDEN = ("from tovarin.optimization.Solver.MAC.scip.docs.t_drv import optimize_func_tabusearch as "
          "_kernel_entry\n\n"
          "_kernel_best_vars, _kernel_best_value, _kernel_counter = _kernel_entry((units, share), "
          "(rate, demand), maximize=True, min_evaluations=10, cont_divisor=10000, tabu_size=1, "
          "minimum_bounds=[0.0, 0.0], maximum_bounds=[5.0, 1.5], types=[1, 2], time_limit=2.0, reset_after=1000, "
          "previous_solutions=_kernel_previous_solutions, min_distance=3)\n")
OBJ = "import numpy as np\ndef obj(p, c, x):\n    return float(np.sum(x['units']) + np.sum(x['share']))\n"
P, C = {"demand": 3}, {"rate": 2.0}


def registry(*declarations):
    def dvars(p, c):
        d = DecisionVars()
        for adder, *args in declarations:
            getattr(d, "add_" + adder + "_vars")(*args)
        return d

    return dvars


STANDARD = registry(("integer", "units", 3, 0, 5), ("continuous", "share", 2, np.float64(0.0), np.float64(1.5)))


def model(dvars=STANDARD, name="t_drv", maximize=True):
    f = Python_Objective_Function.from_callables(lambda p, c, x: 0.0, dvars, maximize)
    f.func_code = OBJ
    return TabuSearch("drv-key", name, f, maximize)


class FakeExec:
    """builtins.exec with the kernel's statement recorded and answered: the
    start's own arrays come back with the next scripted value."""

    def __init__(self, values=None, raise_at=None):
        self.calls, self.locals, self.values, self.raise_at = [], [], list(values or []), raise_at
        self.real = builtins.exec

    def __call__(self, code, globals=None, locals=None):
        if isinstance(code, str) and code.startswith(PACKAGE):
            self.calls.append(code)
            self.locals.append(dict(globals))
            if self.raise_at is not None and len(self.calls) == self.raise_at[0]:
                raise self.raise_at[1]
            names = [n for n in globals if not n.startswith("_kernel_") and isinstance(globals[n], np.ndarray)]
            globals["_kernel_best_vars"] = [globals[n].copy() for n in names]
            globals["_kernel_best_value"] = self.values.pop(0) if self.values else 1.0
            globals["_kernel_counter"] = 10
            return None
        return self.real(code, globals, locals)


@pytest.fixture
def fake_exec(monkeypatch):
    def make(**kwargs):
        fake = FakeExec(**kwargs)
        monkeypatch.setattr(builtins, "exec", fake)
        return fake

    return make


def recording_fallback(ts):
    calls = []
    ts.search_fallback = lambda *args: (calls.append(args), ["fallback"])[1]
    return calls


# --- checks ----------------------------------------------------------------------


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"time_limit": 0}, "'time_limit' must be a number be > 0, but got 0"),
        ({"time_limit": math.nan}, "'time_limit' must be a number be > 0, but got nan"),
        ({"time_limit": "1"}, "'time_limit' must be a number be > 0, but got 1"),
        ({"num_solutions": 0}, "'num_solutions' must be an int > 0, but got 0"),
        ({"min_evaluations": 0}, "'min_evaluations' must be an int > 0, but got 0"),
        ({"cont_divisor": 10}, "'cont_divisor' must be an int > 10, but got 10"),
        ({"tabu_size": 1.0}, "'tabu_size' must be an int, but got type <class 'float'>"),
        ({"model_solutions": ()}, "'model_solutions' must be a list, but got type <class 'tuple'>"),
        ({"search_level": 2.0}, "'search_level' must be an int, but got type <class 'float'>"),
        ({"use_jit": 1}, "'use_jit' must be a bool, but got type <class 'int'>"),
        ({"min_distance": 0}, "'min_distance' must be an int > 0, but got 0"),
    ],
)
def test_argument_checks(reported, fake_exec, kwargs, message):
    ts = model()
    fallback = recording_fallback(ts)
    exec_ = fake_exec()
    with reported(message):
        ts.search(P, C, **{"time_limit": 1, **kwargs})
    assert fallback == [] and exec_.calls == []


@pytest.mark.parametrize("time_limit", [5, True])
def test_whole_number_time_limits_pass(fake_exec, time_limit):
    ts = model()
    recording_fallback(ts)
    assert len(ts.search(P, C, time_limit)) == 1


@pytest.mark.parametrize("kwargs", [{"search_level": 0}, {"search_level": 1}, {"search_level": True},
                                    {"use_jit": False}])
def test_pure_route(fake_exec, kwargs):
    ts = model(name="t_route")
    fallback = recording_fallback(ts)
    exec_ = fake_exec()
    args = (P, C, 1.5, 2, 4, 20, -1, None)
    assert ts.search(*args, **{"search_level": 2, **kwargs}) == ["fallback"]
    level = kwargs.get("search_level", 2)
    assert len(fallback) == 1 and all(a is b for a, b in zip(fallback[0], args + (level,)))
    assert exec_.calls == [] and ts.code == ""


# --- the statement ----------------------------------------------------------------


def test_statement_golden(fake_exec):
    exec_ = fake_exec()
    ts = model()
    result = ts.search(P, C, 6, num_solutions=3)
    assert exec_.calls == [GOLDEN] * 3 and len(result) == 3


@pytest.mark.parametrize(
    "dvars, c, tabu_size, expected",
    [
        (registry(("integer", "units", 3, 0, 5)), C, -1, "_kernel_entry((units,), (rate, demand), "),
        (STANDARD, {}, -1, "_kernel_entry((units, share), (demand,), "),
        (STANDARD, C, 0, "tabu_size=0,"),
        (STANDARD, C, 7, "tabu_size=7,"),
        (STANDARD, C, -1, "tabu_size=1,"),
    ],
)
def test_statement_pieces(fake_exec, dvars, c, tabu_size, expected):
    exec_ = fake_exec()
    model(dvars, name="t_pieces").search(P, c, 1, tabu_size=tabu_size)
    assert expected in exec_.calls[0]


# --- starts --------------------------------------------------------------------------


def test_local_namespaces_and_start_copies(fake_exec):
    exec_ = fake_exec(values=[1.0, 2.0, 3.0])
    units = np.asfortranarray(np.array([[1.0, 2.0, 3.0]]).reshape(1, 3)).ravel()
    share = np.array([0.5, 1.0])
    grid_start = {"units": units, "share": share}
    snapshot = copy.deepcopy(grid_start)
    given = [(grid_start, None, 0.0)]
    result = model().search(P, C, 3, num_solutions=3, model_solutions=given)
    first, second, third = exec_.locals
    assert list(first) == ["units", "share", "rate", "demand", "_kernel_previous_solutions"]
    assert first["units"] is not units and first["units"].dtype == np.float64 and first["units"].flags.c_contiguous
    assert first["share"] is not share and first["rate"] is C["rate"] and first["demand"] is P["demand"]
    assert len(first["_kernel_previous_solutions"]) == 1 and first["_kernel_previous_solutions"][0][1] is share
    assert len(second["_kernel_previous_solutions"]) == 2 and len(third["_kernel_previous_solutions"]) == 3
    for local in (second, third):
        assert local["units"].shape == (3,) and local["share"].shape == (2,)
    assert np.array_equal(units, snapshot["units"]) and np.array_equal(share, snapshot["share"])
    assert [r[2] for r in result] == [3.0, 2.0, 1.0] and all(r[0]["units"].dtype == np.float64 for r in result)


def test_fortran_ordered_starts_become_c_ordered(fake_exec):
    exec_ = fake_exec()
    grid = np.asfortranarray(np.arange(6.0).reshape(2, 3))
    dvars = registry(("integer", "units", (2, 3), 0, 5))
    model(dvars, name="t_fortran").search(P, C, 1, model_solutions=[({"units": grid}, None, 0.0)])
    local = exec_.locals[0]["units"]
    assert local is not grid and local.flags.c_contiguous and np.array_equal(local, grid)


def as_lists(value):
    """Typed Lists and tuples as plain lists and tuples, for comparison."""
    if isinstance(value, TypedList):
        return [as_lists(item) for item in value]
    if isinstance(value, tuple):
        return tuple(as_lists(item) for item in value)
    return value


def plain_lists_inside(value):
    """Whether a Python list stands inside a typed List of the value."""
    if isinstance(value, TypedList):
        return any(isinstance(item, list) or plain_lists_inside(item) for item in value)
    if isinstance(value, (tuple, list)):
        return any(plain_lists_inside(item) for item in value)
    return False


@pytest.mark.parametrize(
    "value, typed",
    [
        ([[1.0, 2.0], [3.0]], [True]),
        ([[[1.0], [2.0]], [[3.0]]], [True]),
        (([[1.0]], 2.0), [True, False]),
        ([([1.0], 2.0)], [True]),
        ([1.0, 2.0], []),
        ((1.0, [2.0, 3.0]), []),
        ([(1.0, 2.0)], []),
    ],
)
def test_lists_of_lists_reach_the_search_as_typed_lists(fake_exec, value, typed):
    exec_ = fake_exec()
    model().search({"demand": value}, {"rate": [[2.0]]}, 1)
    passed, rate = exec_.locals[0]["demand"], exec_.locals[0]["rate"]
    assert as_lists(passed) == value and as_lists(rate) == [[2.0]] and isinstance(rate, TypedList)
    assert not plain_lists_inside(passed) and not plain_lists_inside(rate)
    if not typed:
        assert passed is value
    elif typed == [True]:
        assert isinstance(passed, TypedList)
    else:
        assert isinstance(passed, tuple) and [isinstance(item, TypedList) for item in passed] == typed


@pytest.mark.parametrize("given", [None, [], [({"units": np.ones(3), "share": np.zeros(2)}, None, 0.0)] * 4])
def test_random_and_extra_starts(fake_exec, given):
    exec_ = fake_exec()
    model().search(P, C, 1, num_solutions=2, model_solutions=given)
    assert len(exec_.calls) == 2
    if given:
        assert all(np.array_equal(local["units"], np.ones(3)) for local in exec_.locals)


# --- failures ---------------------------------------------------------------------


def test_a_scalar_start_falls_back(fake_exec, shown):
    exec_ = fake_exec()
    ts = model(registry(("integer", "units", 1, 0, 5)), name="t_scalar")
    fallback = recording_fallback(ts)
    shown()
    assert ts.search(P, C, 1) == ["fallback"]
    assert shown() == ("All decision variables must be numpy arrays, not scalars. Variable 'units' is a scalar.\n"
                       + WARNING + "\n")
    records = error_records()
    assert records.count("--- ") == 1 and "NoneType: None" not in records
    assert "InternalErrorForwarding" in records and ("\n\n\n\n" + ts.code) in records
    assert exec_.calls == [] and fallback[0][6] == 1 and fallback[0][7] == []


def test_mixed_dimensions_fall_back(fake_exec, shown):
    fake_exec()
    ts = model(registry(("integer", "units", 3, 0, 5), ("integer", "grid", (2, 2), 0, 5)), name="t_dims")
    recording_fallback(ts)
    shown()
    ts.search(P, C, 1)
    assert shown().startswith("All decision variables must have the **same** number of dimensions (shapes may "
                              "differ). Found: units: 1-D, grid: 2-D\n")


def test_a_missing_name_falls_back(fake_exec):
    fake_exec()
    ts = model()
    fallback = recording_fallback(ts)
    assert ts.search(P, C, 1, model_solutions=[({"units": np.ones(3)}, None, 0.0)]) == ["fallback"]
    assert "KeyError: 'share'" in error_records()


def holding_itself():
    value = [[1.0]]
    value.append(value)
    return value


@pytest.mark.parametrize(
    "value, line",
    [
        (holding_itself(), "RecursionError: maximum recursion depth exceeded"),
        ([{1.0}, {2.0}], "TypeError: a set inside a list cannot be passed to the compiled search"),
    ],
)
def test_a_value_the_search_cannot_pass_falls_back(fake_exec, shown, value, line):
    exec_ = fake_exec()
    ts = model()
    fallback = recording_fallback(ts)
    shown()
    assert ts.search({"demand": value}, C, 1) == ["fallback"]
    assert shown() == WARNING + "\n" and line in error_records() and exec_.calls == []


def test_a_text_reset_after_is_refused_before_exec(fake_exec, shown):
    exec_ = fake_exec()
    ts = model()
    fallback = recording_fallback(ts)
    shown()
    ts.search(P, C, 1, reset_after="1000")
    assert shown() == "'reset_after' must be an int or a float, but got type <class 'str'>\n" + WARNING + "\n"
    assert exec_.calls == [] and fallback[0][6] == 1 and fallback[0][7] is None


def test_a_compile_failure_keeps_the_arguments(fake_exec):
    fake_exec()
    ts = model(name="t_fail_early")
    fallback = recording_fallback(ts)
    ts.search({}, C, 1)
    assert fallback[0][6] == -1 and fallback[0][7] is None


def test_a_failure_after_the_starts_were_read(fake_exec):
    fake_exec(raise_at=(1, ZeroDivisionError("kernel")))
    ts = model(name="t_fail_late")
    fallback = recording_fallback(ts)
    ts.search(P, C, 1, tabu_size=-1, model_solutions=None)
    assert fallback[0][6] == 1 and fallback[0][7] == []
    assert "ZeroDivisionError: kernel" in error_records()


def test_a_real_kernel_falls_back_on_a_dict_in_p(shown):
    obj = "def obj(p, c, x):\n    return x['units'][0] + p['cfg']['bias']\n"
    dvars = ("from tovarin.optimization.Bounds import DecisionVars\ndef d(p, c):\n    v = DecisionVars()\n"
             "    v.add_integer_vars('units', 2, 0, 5)\n    return v\n")
    ts = TabuSearch("key", "t_dict_in_p", Python_Objective_Function(obj, dvars, True), True)
    shown()
    result = ts.search({"cfg": {"bias": 0.5}}, {}, 0.05)
    assert shown() == WARNING + "\n" and len(result) == 1 and result[0][3] == 5.5
    assert "numba" in error_records()


def hidden_warning(names):
    return (f"Names in p, c and x hide names the objective uses: {names}. The compiled search passes each of them "
            "to the objective under its own name; rename them to use it. Fallback to pure Python.\n")


@pytest.mark.parametrize(
    "objective, p, c, hidden",
    [
        ("import numpy as np\ndef obj(p, c, x):\n    return p['np'] * float(np.sum(x['units']))\n",
         {"np": 2.0}, C, ["np"]),
        ("def obj(p, c, x):\n    import numpy as np\n    return p['np'] * float(np.sum(x['units']))\n",
         {"np": 2.0}, C, ["np"]),
        ("def obj(p, c, x):\n    return sum(x['units'][k] for k in range(c['range']))\n", P, {"range": 2}, ["range"]),
        ("import numpy as np\ndef obj(p, c, x):\n    return float(np.sum(x['share'])) * c['np'] + p['demand']\n",
         P, {"np": 2.0}, ["np"]),
        # The key is read only through p: numpy stays out of the objective.
        ("def obj(p, c, x):\n    return p['np'] * x['units'][0]\n", {"np": 2.0}, C, []),
        # Names the objective binds itself hide nothing.
        ("import numpy as np\ndef obj(p, c, x):\n    units = x['units']\n    share = [v for v in x['share']]\n"
         "    return float(np.sum(units)) + share[0]\n", P, C, []),
    ],
    ids=["module-name", "imported-in-the-body", "builtin", "constant-and-problem-key", "key-only", "own-bindings"],
)
def test_keys_that_hide_the_objectives_own_names_are_named(fake_exec, shown, objective, p, c, hidden):
    exec_ = fake_exec()
    ts = model(name="t_hidden")
    ts.python_objective_function.func_code = objective
    fallback = recording_fallback(ts)
    shown()
    result = ts.search(p, c, 1)
    if hidden:
        assert result == ["fallback"] and exec_.calls == []
        assert shown() == hidden_warning(hidden) and error_records() == ""
        assert fallback[0][6] == -1 and fallback[0][7] is None
    else:
        assert result != ["fallback"] and len(exec_.calls) == 1 and shown() == ""


def test_a_real_kernel_names_the_key_that_hides_numpy(shown):
    obj = "import numpy as np\ndef obj(p, c, x):\n    return p['np'] * float(np.sum(x['units']))\n"
    dvars = ("from tovarin.optimization.Bounds import DecisionVars\ndef d(p, c):\n    v = DecisionVars()\n"
             "    v.add_integer_vars('units', 2, 0, 5)\n    return v\n")
    ts = TabuSearch("key", "t_np_key", Python_Objective_Function(obj, dvars, True), True)
    shown()
    result = ts.search({"np": 2.0}, {}, 0.05)
    assert shown() == hidden_warning(["np"]) and error_records() == ""
    assert len(result) == 1 and result[0][3] == 20.0


# --- interrupt and order ------------------------------------------------------------


def test_an_interrupt_returns_what_was_collected(fake_exec, shown):
    fake_exec(values=[4.0], raise_at=(2, KeyboardInterrupt()))
    ts = model()
    fallback = recording_fallback(ts)
    shown()
    result = ts.search(P, C, 3, num_solutions=3)
    assert [r[2] for r in result] == [4.0] and fallback == [] and shown() == "" and error_records() == ""


@pytest.mark.parametrize("maximize, order", [(True, [5.0, 3.0, 3.0]), (False, [3.0, 3.0, 5.0])])
def test_results_sort_stably(fake_exec, maximize, order):
    fake_exec(values=[3.0, 5.0, 3.0])
    result = model(maximize=maximize, name="t_sort").search(P, C, 3, num_solutions=3)
    assert [r[2] for r in result] == order
    threes = [r for r in result if r[2] == 3.0]
    assert threes[0][0] is not threes[1][0]
    assert all(r[1] is not r[0] and r[2] is r[3] for r in result)
