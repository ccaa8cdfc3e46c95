"""The names of other libraries that the solver front builds on beyond their
public interfaces. Each must be there in the installed versions: an upgrade
that drops or renames one fails here, at the name. A solve without one takes
that library's plain way and says so in one line."""

import ctypes
import importlib
import importlib.metadata
import inspect
import os
import re

import pytest

import tovarin.optimization.Solver.solver as solver
from conftest import run_python

PINNED = [
    ("pyomo", "pyomo.contrib.solver.solvers.highs:capture_output"),
    ("pyomo", "pyomo.contrib.solver.solvers.scip.scip_direct:capture_output"),
    ("pyomo", "pyomo.solvers.plugins.solvers.gurobi_direct:capture_output"),
    ("highspy", "highspy.highs:Highs.enableCallbacks"),
    ("highspy", "highspy.highs:Highs.run"),
    ("pyomo", "pyomo.contrib.solver.solvers.highs:Highs()._solver_model"),
    ("pyomo", "pyomo.contrib.solver.solvers.scip.scip_direct:ScipDirect._create_solver_model"),
    ("pyscipopt", "pyscipopt:Model.optimizeNogil"),
    ("pyscipopt", "pyscipopt.scip"),
    ("pyomo", "pyomo.contrib.solver.solvers.scip.scip_direct:ScipDirect()._solver_model"),
    ("pyomo", "pyomo.contrib.solver.solvers.scip.scip_direct:ScipDirect._get_tc_map"),
    ("pyomo", "pyomo.solvers.plugins.solvers.gurobi_direct:GurobiDirect()._solver_model"),
    ("pyomo", "pyomo.opt.solver.shellcmd:SystemCallSolver._execute_command"),
    ("pyomo", "pyomo.opt.solver.shellcmd:SystemCallSolver._postsolve"),
    ("pyomo", "pyomo.opt.base.solvers:OptSolver()._tee"),
    ("pyomo", "pyomo.opt.base.solvers:OptSolver()._timelimit"),
    ("pyomo", "pyomo.opt.solver.shellcmd:SystemCallSolver()._results_file"),
    ("pyomo", "pyomo.opt.base.solvers:OptSolver()._soln_file"),
    ("pyomo", "pyomo.opt.solver.shellcmd:SystemCallSolver()._last_solve_time"),
    ("pyomo", "pyomo.opt.base.solvers:OptSolver._convert_problem"),
    ("pyomo", "pyomo.opt.base.solvers:OptSolver._get_version"),
    ("pyomo", "pyomo.opt.base.solvers:_extract_version"),
    ("pyomo", "pyomo.opt.solver.shellcmd:SystemCallSolver.create_command_line"),
]


def resolved(path):
    module, _, rest = path.partition(":")
    found = importlib.import_module(module)
    for step in filter(None, rest.split(".")):
        found = getattr(found, step)
    return found


def set_by_its_class(path):
    """Whether the objects of the class named before "()." get the attribute
    named after it from their own library's code (read, as the objects are
    made only inside a solve)."""
    owner, _, attribute = path.partition("().")
    assignment = re.compile(rf"\bself\.{attribute}\s*=")
    return any(assignment.search(inspect.getsource(cls)) for cls in resolved(owner).__mro__
               if cls.__module__.split(".")[0] == owner.split(".")[0])


def test_the_front_lists_every_name_it_builds_on():
    assert [tuple(name) for name in solver._foreign_names()] == PINNED


@pytest.mark.parametrize("distribution, path", PINNED, ids=[path for _, path in PINNED])
def test_each_name_is_in_the_installed_library(distribution, path):
    assert set_by_its_class(path) if "()." in path else resolved(path) is not None


# The front finds the C function it calls as here: through the library's
# own compiled module, which reaches the library it was linked with, whatever
# that library's file is named or wherever it lies.
def test_scips_error_printer_is_found_through_its_own_module():
    path = importlib.import_module("pyscipopt.scip").__file__
    assert ctypes.PyDLL(path, mode=os.RTLD_NOLOAD).SCIPmessagePrintError


# The capture of Pyomo's HiGHS interface moved where the front does not look
# (Pyomo still finds it): the solves take Pyomo's own way, capture and all,
# and one line in the process names what is missing.
MOVED = """
import builtins
import pyomo.contrib.solver.solvers.highs as highs
builtins.capture_output = highs.capture_output
del highs.capture_output
"""

# Two solves, after a child's change to a library, each finding the
# knapsack's one solution.
TWO_SOLVES = """
import sys
sys.path.insert(0, {tests!r})
import pyomo.environ
{changed}
from solver_doubles import knapsack, get_x_knapsack
from tovarin.optimization.Solver.solver import solve_pyomo_model
for _ in range(2):
    print("FOUND", len(solve_pyomo_model({{}}, {{}}, knapsack(), {solver!r}, get_x_knapsack, {{"time_limit": 10}})[1]))
"""


def two_solves_say_once(changed, solver, line):
    """Both solves after `changed` find their solution, and `line` is said
    once in the process."""
    done = run_python(TWO_SOLVES.format(tests=os.path.dirname(__file__), changed=changed, solver=solver))
    assert done.returncode == 0, done.stderr
    assert done.stdout.count("FOUND 1") == 2, done.stdout
    assert (done.stdout + done.stderr).count(line) == 1, done.stdout + done.stderr


def test_a_missing_name_takes_the_plain_way_with_one_line():
    line = ("pyomo {} lacks pyomo.contrib.solver.solvers.highs:capture_output: solves with HiGHS let Pyomo capture "
            "the process's output.").format(importlib.metadata.version("pyomo"))
    two_solves_say_once(MOVED, "highs", line)


# Pyomo's program runner moved to another name, as a release could move it
# (Pyomo's own solve calls it there): nothing else would hold the program to
# its time limit, so each solve is refused at once, before the program
# starts, naming the library and the name. The stand-in program would sleep
# far past the limit.
RUNNER_MOVED = """
import inspect, os, sys, textwrap, time
sys.path.insert(0, {tests!r})
import pyomo.environ
import pyomo.opt.solver.shellcmd as shellcmd
calling = shellcmd.SystemCallSolver
calling._run_command = calling._execute_command
del calling._execute_command
source = textwrap.dedent(inspect.getsource(calling._apply_solver)).replace("_execute_command", "_run_command")
made = {{}}
exec(source, vars(shellcmd), made)
calling._apply_solver = made["_apply_solver"]
from solver_doubles import knapsack, get_x_knapsack
from tovarin.optimization.Solver.solver import solve_pyomo_model
for _ in range(2):
    began = time.monotonic()
    try:
        solve_pyomo_model({{}}, {{}}, knapsack(), "ipopt", get_x_knapsack, {{"time_limit": 2}})
    except Exception as refused:
        print("REFUSED", refused, round(time.monotonic() - began) < 30)
"""
SLEEPING_IPOPT = """#!/bin/sh
case "$1" in -v|--version) echo "Ipopt 3.14.0 (x86_64-pc-linux-gnu), ASL(20231111)"; exit 0;; esac
echo started >> {started}
sleep 40
"""


def test_a_missing_program_runner_refuses_the_solve_before_the_program_runs(tmp_path):
    programs = tmp_path / "bin"
    programs.mkdir()
    (programs / "ipopt").write_text(SLEEPING_IPOPT.format(started=tmp_path / "started"))
    (programs / "ipopt").chmod(0o755)
    env = dict(os.environ, PATH=f"{programs}{os.pathsep}{os.environ['PATH']}")
    done = run_python(RUNNER_MOVED.format(tests=os.path.dirname(__file__)), env=env)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == ["REFUSED InternalErrorForwarding True"] * 2, done.stdout + done.stderr
    version = importlib.metadata.version("pyomo")
    name = "pyomo.opt.solver.shellcmd:SystemCallSolver._execute_command"
    assert done.stderr.count(f"pyomo {version} lacks {name}: solves with solver programs are refused, as nothing "
                             "else holds a program to its time limit.") == 1, done.stderr
    assert done.stderr.count(f"pyomo {version} lacks {name}, which this solve cannot do without.") == 2, done.stderr
    assert not (tmp_path / "started").exists()


# What Pyomo's SCIP interface makes for a solve, in another shape (a list):
# the front cannot put its stand-in in, and the solves hold the GIL, with
# one line in the process saying so.
SCIP_SHAPE_CHANGED = """
from pyomo.contrib.solver.solvers.scip.scip_direct import ScipDirect
making = ScipDirect._create_solver_model
ScipDirect._create_solver_model = lambda self, *args, **kwargs: list(making(self, *args, **kwargs))
"""


def test_another_shape_of_the_scip_model_made_keeps_the_gil_with_one_line():
    line = ("pyomo {} lacks the SCIP model first in what pyomo.contrib.solver.solvers.scip.scip_direct:"
            "ScipDirect._create_solver_model returns: solves with SCIP hold the GIL.").format(
                importlib.metadata.version("pyomo"))
    two_solves_say_once(SCIP_SHAPE_CHANGED, "scip", line)
