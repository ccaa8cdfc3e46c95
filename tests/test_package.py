import copy
import importlib
import pickle
import textwrap
import types

import pytest

from conftest import run_python

HEAVY = ("torch", "rdkit", "gurobipy", "numpy", "pandas")

LAYOUT = [
    "tovarin",
    "tovarin.utils",
    "tovarin.optimization",
    "tovarin.optimization.TovarinModel",
    "tovarin.optimization.Finetuning",
    "tovarin.optimization.Solver",
    "tovarin.optimization.Solver.dev",
    "tovarin.optimization.ObjectiveBridge",
    "tovarin.optimization.User",
    "tovarin.optimization.User.Access",
    "tovarin.Demos",
]


def _loaded_after(statement):
    code = f"import sys\n{statement}\nprint(sorted(m for m in sys.modules if m.split('.')[0] in {HEAVY!r} or m.startswith('tovarin.')))"
    done = run_python(code)
    assert done.returncode == 0, done.stderr
    return eval(done.stdout)


def test_package_top_imports_nothing_heavy():
    assert _loaded_after("import tovarin") == []


def test_bounds_module_loads_no_torch_rdkit_or_gurobipy():
    loaded = _loaded_after("import tovarin.optimization.Bounds")
    assert not [m for m in loaded if m.split(".")[0] in ("torch", "rdkit", "gurobipy")]


@pytest.mark.parametrize("package", LAYOUT)
def test_layout_packages_import(package):
    assert importlib.import_module(package).__name__ == package


def test_package_top_names():
    import tovarin

    assert tovarin.__all__ == ["convert_to_pandas", "Dataset", "GUI"]
    with pytest.raises(RuntimeError, match="The graphical front end is not part of this package."):
        tovarin.GUI()
    assert isinstance(tovarin.Demos, types.ModuleType) and tovarin.Demos.__name__ == "tovarin.Demos"
    with pytest.raises(AttributeError):
        tovarin.nope


def test_missing_utility_name_fails_the_load():
    code = textwrap.dedent(
        """
        import sys, types
        fake = types.ModuleType("tovarin.utils.utils")
        for name in ("error", "assert_error", "info", "error_log"):
            setattr(fake, name, print)
        import tovarin.utils
        sys.modules["tovarin.utils.utils"] = fake
        try:
            import tovarin.optimization.Bounds
        except ImportError as e:
            print(e)
        """
    )
    done = run_python(code)
    assert done.stdout.startswith("cannot import name 'warning' from 'tovarin.utils.utils'")


def test_bounds_module_attributes():
    import collections.abc

    import numpy
    import orjson
    import pandas

    from tovarin.optimization import Bounds
    from tovarin.utils import utils

    for name in ("error", "assert_error", "info", "warning", "error_log"):
        assert getattr(Bounds, name) is getattr(utils, name)
    assert Bounds.np is numpy and Bounds.pd is pandas and Bounds.orjson is orjson
    assert Bounds.Iterable is collections.abc.Iterable
    public_callables = {
        n for n, v in vars(Bounds).items() if callable(v) and not n.startswith("_") and not isinstance(v, types.ModuleType)
    }
    utility = {"error", "assert_error", "info", "warning", "error_log", "Iterable"}
    assert public_callables - utility <= {"Bounds", "DecisionVars", "Linearizer", "Dataset_Linearizer"}


PYTHON_DUNDERS = {"__module__", "__qualname__", "__doc__", "__dict__", "__weakref__", "__slotnames__"}


@pytest.mark.parametrize("name, fields", [("DecisionVars", ["vars", "value"]), ("Bounds", ["c", "bounds"])])
def test_system_classes_are_plain_python_classes(name, fields):
    from tovarin.optimization import Bounds

    cls = getattr(Bounds, name)
    assert cls.__bases__ == (object,)
    assert cls.__module__ == "tovarin.optimization.Bounds" and cls.__qualname__ == name
    for key, value in vars(cls).items():
        assert key in PYTHON_DUNDERS or callable(value), key
    instance = cls() if name == "DecisionVars" else cls({})
    assert list(vars(instance)) == fields


def test_registry_and_bounds_pickle_and_deepcopy():
    import numpy as np

    from tovarin.optimization.Bounds import Bounds, DecisionVars

    d = DecisionVars()
    d.add_integer_vars("y", (2, 2), 0, 5)
    d.set_value({"y": np.array([[1, 2], [3, 4]])})
    for twin in (pickle.loads(pickle.dumps(d)), copy.deepcopy(d)):
        assert type(twin) is DecisionVars and twin.vars == d.vars
        assert (twin["y"] == d["y"]).all() and twin["y"] is not d["y"]
    b = Bounds({"a": 1.0})
    b.add_absolute_bound("a", -1, 1)
    for twin in (pickle.loads(pickle.dumps(b)), copy.deepcopy(b)):
        assert twin.c == {"a": 1.0} and twin.bounds == {"a": (1, -1, 1)}


def test_repr_docstring():
    from tovarin.optimization.Bounds import DecisionVars

    assert DecisionVars.__repr__.__doc__ == "In the interactive prompt you still get the class name + values."


def test_a_test_and_its_children_write_in_its_own_temporary_folder(own_temporary_folder, tmp_path_factory):
    """What a test writes to the temporary folder, in this interpreter and in
    the ones it starts (a network model's checkpoint folder, matplotlib's
    cache), stays among the run's own folders, out of the system's."""
    import pathlib
    import tempfile

    from tovarin.optimization.TovarinModel.BitModel2 import BitModel2

    assert own_temporary_folder.is_relative_to(tmp_path_factory.getbasetemp())
    assert tempfile.gettempdir() == str(own_temporary_folder)
    assert pathlib.Path(BitModel2({}, "k", 0).log_dir).parent == own_temporary_folder
    done = run_python("import os, tempfile\n"
                      "from tovarin.optimization.TovarinModel.BitModel2 import BitModel2\n"
                      "print(tempfile.gettempdir(), os.environ['MPLCONFIGDIR'], BitModel2({}, 'k', 0).log_dir)\n")
    assert done.returncode == 0, done.stderr
    folders = [pathlib.Path(folder) for folder in done.stdout.split()]
    assert folders[0] == own_temporary_folder
    assert all(folder.is_relative_to(own_temporary_folder) for folder in folders)


def test_the_package_help_names_the_solvers_as_they_are_here():
    import tovarin

    doc = " ".join(tovarin.__doc__.split())
    assert "shipped solvers" not in doc
    assert ("Pyomo models solved on HiGHS, SCIP and Gurobi, or on Couenne, Bonmin and Ipopt with programs you "
            "install, since none ships with the package") in doc
