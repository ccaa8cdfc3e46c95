"""The package top as the demo modules use it: the star import, the package
path, and the names and arguments of the tour and roster demos."""
import importlib

import numpy as np
import pandas as pd
import pytest

from conftest import run_python

LOAD_ORDERS = {
    "TourProblem": ["np", "convert_to_pandas", "Dataset", "GUI", "pd", "c", "c_large", "c_real", "generate_P",
                    "generate_P_large", "is_valid_solution", "simulate_real_world", "get_initial_guess",
                    "create_dataset"],
    "TourTimeWindows": ["pd", "np", "create_random_graph", "generate_P"],
    "MultiAgentTour": ["pd", "np", "create_random_graph", "generate_P"],
    "ShiftRoster": ["np", "convert_to_pandas", "Dataset", "GUI", "tovarin", "employee_0_preference",
                    "employee_1_preference", "employee_2_preference", "employee_3_preference",
                    "employee_4_preference", "team_preference", "generate_P", "create_dataset"],
}


def demo(name):
    return importlib.import_module(f"tovarin.Demos.{name}")


def child(code):
    done = run_python(code)
    assert done.returncode == 0, done.stderr
    return done.stdout


def test_star_import_of_the_top_binds_three_names():
    out = child("ns = {}\nexec('from tovarin import *', ns)\nprint(sorted(k for k in ns if not k.startswith('__')))")
    assert out == "['Dataset', 'GUI', 'convert_to_pandas']\n"


def test_the_roster_reached_through_the_package_path():
    out = child("import sys, tovarin\nf = tovarin.Demos.ShiftRoster.team_preference\n"
                "print(f.__name__, 'tovarin.Demos.TourProblem' in sys.modules, "
                "any(m.split('.')[0] == 'rdkit' for m in sys.modules))")
    assert out == "team_preference False False\n"


@pytest.mark.parametrize("name", ["TourProblem", "ShiftRoster"])
def test_an_unresolvable_top_name_fails_the_load(name):
    out = child(f"""
import sys, tovarin
tovarin.__all__ = tovarin.__all__ + ["Nope"]
try:
    import tovarin.Demos.{name}
except AttributeError as e:
    print(repr(e))
print('tovarin.Demos.{name}' in sys.modules)
""")
    assert out == "AttributeError(\"module 'tovarin' has no attribute 'Nope'\")\nFalse\n"


def test_public_names_in_load_order():
    # A fresh interpreter: tests that patch a module's names reorder its dict.
    out = child(f"""
import importlib
for name in {sorted(LOAD_ORDERS)!r}:
    module = importlib.import_module("tovarin.Demos." + name)
    print([k for k in vars(module) if not k.startswith("_")], hasattr(module, "__all__"))
""")
    assert out.splitlines() == [f"{LOAD_ORDERS[name]!r} False" for name in sorted(LOAD_ORDERS)]


@pytest.mark.parametrize("name", sorted(LOAD_ORDERS))
def test_module_names_bound(name):
    module = demo(name)
    assert not [k for k in vars(module) if "max_consecutive" in k]
    assert module.np is np and getattr(module, "pd", pd) is pd


def test_the_star_import_binds_the_top_objects():
    import tovarin
    from tovarin.utils.PublicTools import convert_to_pandas

    T, R = demo("TourProblem"), demo("ShiftRoster")
    assert T.Dataset is tovarin.Dataset and R.Dataset is tovarin.Dataset
    assert T.convert_to_pandas is convert_to_pandas and R.tovarin is tovarin


def seeded(call):
    np.random.seed(12)
    return call()


def same(a, b):
    if isinstance(a, pd.DataFrame):
        return a.shape == b.shape and all(
            np.array_equal(np.asarray(u), np.asarray(v)) for column in a for u, v in zip(a[column], b[column]))
    return np.array_equal(np.asarray(a), np.asarray(b))


SCHEDULE = {"schedule": np.eye(14, 5, dtype=int)}
WORK = {"working_days_per_employee": [5, 6, 7, 8, 9]}
TOUR = ({"cities": np.array([1, 1] + [0] * 18)}, {"x": np.eye(2)})

CALLS = [
    ("TourProblem", "generate_P", (2, [3]), {"n": 2, "sizes": [3]}),
    ("TourProblem", "generate_P_large", (1, [4]), {"sizes": [4], "n": 1}),
    ("TourProblem", "is_valid_solution", TOUR, {"x": TOUR[1], "p": TOUR[0]}),
    ("TourProblem", "simulate_real_world", TOUR, {"p": TOUR[0], "x": TOUR[1]}),
    ("TourTimeWindows", "create_random_graph", (4,), {"num_cities": 4}),
    ("TourTimeWindows", "generate_P", (2, 4, 1), {"n": 2, "num_cities": 4, "num_cities_with_time_window": 1}),
    ("MultiAgentTour", "create_random_graph", (4,), {"num_cities": 4}),
    ("MultiAgentTour", "generate_P", (2, 4, 3), {"num_agents": 3, "num_cities": 4, "n": 2}),
    ("ShiftRoster", "generate_P", (2,), {"n": 2}),
] + [("ShiftRoster", f"employee_{k}_preference", (WORK, SCHEDULE), {"x": SCHEDULE, "p": WORK}) for k in range(5)] + [
    ("ShiftRoster", "team_preference", (WORK, SCHEDULE), {"p": WORK, "x": SCHEDULE}),
]


@pytest.mark.parametrize("name, function, args, kwargs", CALLS, ids=[f"{c[0]}.{c[1]}" for c in CALLS])
def test_arguments_by_position_or_keyword(name, function, args, kwargs):
    f = getattr(demo(name), function)
    assert same(seeded(lambda: f(*args)), seeded(lambda: f(**kwargs)))
    with pytest.raises(TypeError):
        f(*args[:-1])


@pytest.mark.parametrize("name, function", [("TourProblem", "get_initial_guess")])
def test_no_argument(name, function):
    f = getattr(demo(name), function)
    with pytest.raises(TypeError):
        f(1)


@pytest.mark.parametrize("name", ["TourProblem", "ShiftRoster"])
def test_create_dataset_needs_both_arguments(name):
    with pytest.raises(TypeError):
        demo(name).create_dataset(model=None)
