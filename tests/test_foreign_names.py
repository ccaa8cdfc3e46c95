"""The names of other libraries that the solver front builds on beyond their
public interfaces. Each must be there in the installed versions: an upgrade
that drops or renames one fails here, at the name. A solve without one takes
that library's plain way and says so in one line."""

import ctypes
import glob
import importlib
import importlib.metadata
import os

import pytest

import tovarin.optimization.Solver.solver as solver
from conftest import run_python

PINNED = [
    ("pyomo", "pyomo.contrib.solver.solvers.highs:capture_output"),
    ("pyomo", "pyomo.contrib.solver.solvers.scip.scip_direct:capture_output"),
    ("pyomo", "pyomo.solvers.plugins.solvers.gurobi_direct:capture_output"),
    ("highspy", "highspy.highs:Highs.enableCallbacks"),
    ("pyomo", "pyomo.contrib.solver.solvers.scip.scip_direct:ScipDirect._create_solver_model"),
    ("pyscipopt", "pyscipopt:Model.optimizeNogil"),
    ("pyomo", "pyomo.opt.solver.shellcmd:SystemCallSolver._execute_command"),
    ("pyomo", "pyomo.opt.solver.shellcmd:SystemCallSolver._postsolve"),
    ("pyomo", "pyomo.opt.base.solvers:OptSolver._convert_problem"),
    ("pyomo", "pyomo.opt.base.solvers:OptSolver._get_version"),
    ("pyomo", "pyomo.opt.base.solvers:_extract_version"),
    ("pyomo", "pyomo.opt.solver.shellcmd:SystemCallSolver.create_command_line"),
]


def resolved(path):
    module, _, rest = path.partition(":")
    found = importlib.import_module(module)
    for step in rest.split("."):
        found = getattr(found, step)
    return found


def test_the_front_lists_every_name_it_builds_on():
    assert [tuple(name) for name in solver._foreign_names()] == PINNED


@pytest.mark.parametrize("distribution, path", PINNED, ids=[path for _, path in PINNED])
def test_each_name_is_in_the_installed_library(distribution, path):
    assert resolved(path) is not None


def test_scips_error_printing_is_found_in_the_library_pyscipopt_loads():
    import pyscipopt

    [library] = glob.glob(os.path.join(os.path.dirname(pyscipopt.__file__), "..", "pyscipopt.libs", "libscip-*"))
    assert ctypes.PyDLL(library, mode=os.RTLD_NOLOAD).SCIPmessagePrintError


# The capture of Pyomo's HiGHS interface moved where the front does not look
# (Pyomo still finds it): the solves take Pyomo's own way, capture and all,
# and one line in the process names what is missing.
MOVED = """
import builtins, sys
sys.path.insert(0, {tests!r})
import pyomo.environ
import pyomo.contrib.solver.solvers.highs as highs
builtins.capture_output = highs.capture_output
del highs.capture_output
from solver_doubles import knapsack, get_x_knapsack
from tovarin.optimization.Solver.solver import solve_pyomo_model
for _ in range(2):
    print("FOUND", len(solve_pyomo_model({{}}, {{}}, knapsack(), "highs", get_x_knapsack, {{"time_limit": 10}})[1]))
"""


def test_a_missing_name_takes_the_plain_way_with_one_line():
    done = run_python(MOVED.format(tests=os.path.dirname(__file__)))
    assert done.returncode == 0, done.stderr
    assert done.stdout.count("FOUND 1") == 2, done.stdout
    line = ("pyomo {} lacks pyomo.contrib.solver.solvers.highs:capture_output: solves with HiGHS let Pyomo capture "
            "the process's output.").format(importlib.metadata.version("pyomo"))
    assert (done.stdout + done.stderr).count(line) == 1, done.stdout + done.stderr
