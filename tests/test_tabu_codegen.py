import ast
import importlib
import importlib.util
import json
import math
import pathlib
import py_compile
import sys
import textwrap

import numpy as np
import pandas as pd
import pytest
from conftest import error_records, run_python

import tovarin.optimization.Solver.TabuSearch as T
from tovarin.optimization.Bounds import DecisionVars
from tovarin.optimization.Functions import Python_Objective_Function
from tovarin.optimization.Solver.TabuSearch import TabuSearch

PACKAGE = "tovarin.optimization.Solver.MAC.scip.docs."

OBJ = "import numpy as np\ndef obj(p, c, x):\n    return {factor} * np.sum(x['units']) + np.sum(x['share'])\n"
DVARS = '''
import numpy as np
from tovarin.optimization.Bounds import DecisionVars
def dvars(p, c):
    d = DecisionVars()
    d.add_integer_vars("units", 3, 0, 5)
    d.add_continuous_vars("share", 2, np.float64(0.0), np.float64(1.5))
    return d
'''
NAME_MESSAGE = ("Names in p, c and x must be plain Python identifiers (not keywords, not beginning with '_kernel_', "
                "not '__builtins__'); these cannot be compiled: ")


def model(name="t_gen", factor="1.0", dvars=DVARS, objective=None):
    f = objective or Python_Objective_Function(OBJ.format(factor=factor), dvars, False)
    return TabuSearch("key", name, f, False)


class Registry:
    """A registry as the search reads it, with whatever bounds it is given."""

    def __init__(self, entries):
        self.vars = entries

    def get_var_names(self):
        return [e[0] for e in self.vars]


def with_registry(entries, name="t_duck"):
    f = Python_Objective_Function.from_callables(lambda p, c, x: 0.0, lambda p, c: Registry(entries), False)
    return TabuSearch("key", name, f, False)


@pytest.fixture
def private_docs(search_folder):
    """The test's own folder of generated sources."""
    return search_folder


# --- texts ------------------------------------------------------------------------


@pytest.mark.parametrize(
    "c, p, problem_text, call",
    [
        ({"rate": 2.0}, {"demand": 3, "supply": 4},
         "\n    units = _kernel_working[0]\n    share = _kernel_working[1]\n    rate = _kernel_problem_vars[0]\n"
         "    demand = _kernel_problem_vars[1]\n    supply = _kernel_problem_vars[2]\n",
         "_kernel_objective(units, share, rate, demand, supply)"),
        ({}, {"demand": 3}, "\n    units = _kernel_working[0]\n    share = _kernel_working[1]\n"
         "    demand = _kernel_problem_vars[0]\n",
         "_kernel_objective(units, share, demand)"),
    ],
)
def test_generated_texts(private_docs, c, p, problem_text, call):
    m = model()
    m.compile_from_objective(p, c)
    objective = m._get_objective_code()
    expected = T.template.replace("OBJECTIVE_FUNCTION", objective).replace("PROBLEM_VARIABLES", problem_text)
    assert m.code == expected.replace("FUNCTION_CALL", call)
    assert m.code.count(call) == 7 and "FUNCTION_CALL" not in m.code
    assert (private_docs / "t_gen.py").read_text(encoding="utf-8") == m.code


def test_placeholders_inside_the_objective_are_replaced(private_docs):
    code = "def obj(p, c, x):\n    # PROBLEM_VARIABLES FUNCTION_CALL\n    return 1.0\n"
    m = model(objective=Python_Objective_Function(code, DVARS, False))
    m.compile_from_objective({"demand": 1}, {})
    assert ("# \n    units = _kernel_working[0]\n    share = _kernel_working[1]\n"
            "    demand = _kernel_problem_vars[0]\n _kernel_objective(units, share, demand)") in m.code


# --- fields -------------------------------------------------------------------------


def test_fields(private_docs):
    m = model()
    m.compile_from_objective(pd.Series({"demand": 3, "supply": 1}), {"rate": 2.0})
    assert (m.decision_var_names, m.constant_names, m.problem_var_names) == (["units", "share"], ["rate"],
                                                                            ["demand", "supply"])
    assert m.types == [1, 2] and m.minimum_bounds == [0, 0.0] and m.maximum_bounds == [5, 1.5]
    assert [type(b) for b in m.minimum_bounds + m.maximum_bounds] == [int, float, int, float]
    assert json.loads(m.to_string())["maximum_bounds"] == [5, 1.5]


# --- checks -------------------------------------------------------------------------


def entry(name, code, lo, hi):
    return (name, code, 2, lo, hi)


@pytest.mark.parametrize(
    "maker, p, c, message",
    [
        (model, {}, {}, "'problem_var_names' must contain at least one entry"),
        (model, {"demand": 1, 5: 2}, {}, "'problem_var_names' must be a list of strings, but got ['demand', 5]"),
        (lambda: with_registry([entry("units", 2, 0.0, math.inf)]), {"demand": 1}, {},
         "bounds at index 0 must be finite, got 0.0 and inf"),
        (lambda: with_registry([entry("units", 1, 0, 3), entry("share", 2, math.nan, 1.0)]), {"demand": 1}, {},
         "bounds at index 1 must be finite, got nan and 1.0"),
        (lambda: with_registry([entry("units", 1, 3, 2)]), {"demand": 1}, {},
         "maximum_bound < minimum_bound at index 0: 2 < 3"),
        (model, {"units": 1, "rate": 2}, {"rate": 1.0},
         "Variable names must be unique across p, c, and x; found duplicates: ['rate', 'units']"),
    ],
)
def test_compile_checks(reported, private_docs, maker, p, c, message):
    m = maker()
    m.code = "before"
    with reported(message):
        m.compile_from_objective(p, c)
    assert m.code == "before" and not private_docs.exists()


def test_equal_bounds_pass(private_docs):
    m = with_registry([entry("units", 1, 3, 3)])
    m.compile_from_objective({"demand": 1}, {})
    assert m.minimum_bounds == [3] and (private_docs / "t_duck.py").exists()


@pytest.mark.parametrize(
    "x_name, c, p, bad",
    [
        ("units", {"_kernel_state": 1.0}, {"demand": 1}, ["_kernel_state"]),
        ("units", {}, {"_kernel_": 1, "_kernel_np": 2, "_kernelx": 3}, ["_kernel_", "_kernel_np"]),
        ("_kernel_entry", {}, {"demand": 1}, ["_kernel_entry"]),
        ("units", {}, {"__builtins__": 1}, ["__builtins__"]),
        ("units", {"1a": 1, "a-b": 2, "class": 3}, {"ｃounter": 1}, ["1a", "a-b", "class", "ｃounter"]),
        ("units", {5: 1}, {"demand": 1}, [5]),
    ],
)
def test_names_pasted_into_code_are_checked(reported, private_docs, x_name, c, p, bad):
    d = DecisionVars()
    d.add_integer_vars(x_name, 2, 0, 5)
    m = TabuSearch("key", "t_names", Python_Objective_Function.from_callables(lambda p, c, x: 0.0, lambda p, c: d,
                                                                                False), False)
    with reported(NAME_MESSAGE + str(bad)):
        m.compile_from_objective(p, c)
    assert m.code == "" and not private_docs.exists()
    assert m.decision_var_names == [x_name] and m.constant_names == list(c)


def kernel_identifiers():
    """Every identifier of the search module and of the statement that runs
    it, except the kernel's own reserved ones, and names that earlier
    versions of the search used for themselves."""
    filled = (T.template.replace("OBJECTIVE_FUNCTION", "    def _objective_function():\n        return 0.0\n")
              .replace("PROBLEM_VARIABLES", "\n").replace("FUNCTION_CALL", "_kernel_objective()"))
    names = {"size", "target", "counter", "worst", "value", "index", "indices", "flat", "decision_vars",
             "tuple_of_problem_vars", "previous_solutions", "overall_best_decision_vars", "overall_best_obj_value",
             "optimize_func_tabusearch", "tabu_lists", "best", "old", "cand", "step", "direction", "draws", "span"}
    for node in ast.walk(ast.parse(filled)):
        if isinstance(node, ast.Name):
            names.add(node.id)
        elif isinstance(node, ast.FunctionDef):
            names.add(node.name)
        elif isinstance(node, ast.arg):
            names.add(node.arg)
        elif isinstance(node, ast.alias):
            names.add(node.asname or node.name.split(".")[0])
    return sorted(name for name in names if not name.startswith("_kernel_"))


NAMED_OBJECTIVE = """
def obj(p, c, x):
    chosen = x["{x}"]
    return chosen[0] * p["{weight}"] + chosen[1] - chosen[2] * c["{penalty}"]
"""


def test_every_kernel_identifier_compiles_and_searches(private_docs, shown):
    names = kernel_identifiers()
    assert {"np", "range", "len", "float", "maximize", "types", "time", "List", "objmode", "njit",
            "tuple_of_decision_vars", "_objective_function", "size", "target", "counter"} <= set(names)
    x_name, weight, penalty, *rest = names
    d = DecisionVars()
    d.add_integer_vars(x_name, 3, 0, 5)
    code = NAMED_OBJECTIVE.format(x=x_name, weight=weight, penalty=penalty)
    m = TabuSearch("key", "t_any", Python_Objective_Function.from_callables(lambda p, c, x: 0.0, lambda p, c: d, True),
                   True)
    m.python_objective_function.func_code = code
    p = {weight: 2.0, **{name: 1.0 for name in rest}}
    c = {penalty: 3.0}
    shown()
    results = m.search(p, c, 0.3, model_solutions=[({x_name: np.array([1, 1, 1])}, None, 0.0)])
    assert shown() == "" and error_records() == ""
    assert m.problem_var_names == [weight] + rest and m.constant_names == [penalty]
    (x, _, value, _), = results
    assert x[x_name].tolist() == [5.0, 5.0, 0.0] and value == 15.0


@pytest.mark.parametrize("name", ["../evil", "a.b", "class", "", "x\nimport os"])
def test_the_model_name_must_be_an_identifier(reported, private_docs, name):
    m = model(name)
    with reported("'model_name' must be a Python identifier that is not a keyword to write a search module, but got "
                  + repr(name)):
        m.compile_from_objective({"demand": 1}, {})
    assert "_kernel_objective(units, share" in m.code and not private_docs.exists()
    with reported("'model_name' must be a Python identifier that is not a keyword to write a search module, but got "
                  + repr(name)):
        m._write_code_to_file()


# --- the module file (a changed source is the one imported) ----------------------


def test_missing_folders_are_created(private_docs):
    m = model("demo")
    m.compile_from_objective({"demand": 1}, {})
    assert (private_docs / "demo.py").is_file() and m._write_code_to_file() == "demo"
    assert sorted(p.name for p in private_docs.iterdir()) == ["demo.py"]


def nested_constants(module):
    return module._kernel_objective.py_func.__code__.co_consts


def test_an_identical_compile_keeps_the_file_and_a_changed_one_is_imported(search_folder):
    name = "t_recompile"
    path = search_folder / f"{name}.py"
    m = model(name, factor="1.0")
    m.compile_from_objective({"demand": 1}, {})
    module = importlib.import_module(PACKAGE + name)
    assert 1.0 in nested_constants(module)
    stamp = path.stat().st_mtime_ns
    m.compile_from_objective({"demand": 1}, {})
    assert path.stat().st_mtime_ns == stamp and sys.modules[PACKAGE + name] is module

    py_compile.compile(str(path))
    cached = pathlib.Path(importlib.util.cache_from_source(str(path)))
    assert cached.exists()
    changed = model(name, factor="2.0")
    changed.compile_from_objective({"demand": 1}, {})
    assert len(changed.code) == len(m.code)
    assert PACKAGE + name not in sys.modules and not cached.exists()
    assert 2.0 in nested_constants(importlib.import_module(PACKAGE + name))


def test_write_code_to_file_rewrites_a_foreign_file(private_docs):
    m = model("t_foreign")
    m.compile_from_objective({"demand": 1}, {})
    (private_docs / "t_foreign.py").write_text("# someone else's\n", encoding="utf-8")
    assert m._write_code_to_file() == "t_foreign"
    assert (private_docs / "t_foreign.py").read_text(encoding="utf-8") == m.code
    assert sorted(p.name for p in private_docs.iterdir()) == ["t_foreign.py"]


# --- the rest ----------------------------------------------------------------------


def test_compile_from_pyomo_always_fails(reported, private_docs):
    m = model()
    m.compile_from_objective({"demand": 1}, {})
    with reported("TabuSearch.compile_from_pyomo is currently not implemented"):
        m.compile_from_pyomo("anything")
    assert m.code == "" and m.decision_var_names == ["units", "share"] and m.problem_var_names == ["demand"]


def test_previous_solutions():
    m = model()
    m.decision_var_names = ["units", "share"]
    own = np.array([0.5, 1.0])
    start = {"units": 3, "share": own}
    final = [({"units": np.array([1, 2]), "share": np.array([0.0, 1.5])}, None, 1.0, 1.0)]
    (first, second) = m._create_previous_solutions_tuple(start, final)
    assert first[0].shape == () and first[0].dtype == np.float64 and first[1] is own
    assert second[0].dtype == np.float64 and second[0].tolist() == [1.0, 2.0]
    with pytest.raises(ValueError, match=r"^not enough values to unpack \(expected 4, got 3\)$"):
        m._create_previous_solutions_tuple(start, [final[0][:3]])


def test_the_numba_warning_filter_and_a_missing_numba():
    done = run_python(textwrap.dedent("""
        import warnings
        import tovarin.optimization.Solver.TabuSearch
        from numba.core.errors import NumbaWarning
        print(any(f[0] == "ignore" and f[2] is NumbaWarning for f in warnings.filters))
    """))
    assert done.stdout == "True\n", done.stderr
    done = run_python("import sys\nsys.modules['numba'] = None\nimport tovarin.optimization.Solver.TabuSearch\n")
    assert done.returncode != 0 and "ModuleNotFoundError" in done.stderr
