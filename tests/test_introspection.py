"""help() and inspect.signature on the whole package: every public class,
method and function of every extension module has a signature that names its
parameters and a docstring that says what it does."""

import enum
import importlib
import inspect
import json
import pathlib
import re
import types

import pytest
from conftest import run_python

ROOT = pathlib.Path(__file__).resolve().parent.parent
MODULES = re.findall(r"^tovarin_add_module\(([\w.]+)\)", (ROOT / "CMakeLists.txt").read_text(), re.M)
# Importing the encoder is the build step that writes the prompt example files
# (it defines no callables); importing the template lab runs its searches, so
# it is looked at in a child interpreter.
NOT_IMPORTED_HERE = {"tovarin.optimization.User.Access.encode", "tovarin.optimization.Solver.dev.TabuSearchLab"}
# A class's docstring tells its constructor's arguments, as help() shows it
# beside the class's signature; __call__ is called by name like a method.
DOCUMENTED_DUNDERS = {"__call__"}
# Builders whose help texts are fixed word for word (their own test holds
# them): they keep their layout rather than sections.
FIXED_DOCSTRINGS = {"tovarin.optimization.Solver.dev.casebook": {"demo_bonmin", "demo_highs", "demo_ipopt"}}


def defined_here(module, value):
    return getattr(value, "__module__", None) == module.__name__


def class_members(cls):
    """(name, function, needs a docstring) for every callable in the class body."""
    for name, value in vars(cls).items():
        function = value.fget if isinstance(value, property) else getattr(cls, name)
        if callable(function) and not isinstance(function, type):
            yield name, function, not name.startswith("_") or name in DOCUMENTED_DUNDERS


def callables_of(module):
    """(qualified name, object, needs a docstring) for the module's own classes,
    their methods and its own functions; private ones need only a signature."""
    for name, value in vars(module).items():
        if not defined_here(module, value):
            continue
        public = not name.startswith("_")
        if isinstance(value, type):
            yield name, value, public
            for member, function, documented in class_members(value):
                yield f"{name}.{member}", function, public and documented
        elif callable(value):
            yield name, value, public


def introspection_faults(module):
    """Every callable of the module whose signature inspect cannot read or
    leaves unnamed, or that needs a docstring and has none."""
    faults = []
    for name, value, documented in callables_of(module):
        try:
            signature = inspect.signature(value)
        except (TypeError, ValueError) as error:
            # Exception classes take Python's own arguments, which have no signature.
            if not (isinstance(value, type) and issubclass(value, BaseException)):
                faults.append(f"{module.__name__}.{name}: no signature ({error})")
        else:
            unnamed = [p for p in signature.parameters if re.fullmatch(r"arg\d+", p)]
            if unnamed:
                faults.append(f"{module.__name__}.{name}: unnamed parameters {unnamed}")
        # Its own docstring: inspect.getdoc would lend it one from a base class.
        if documented and not (getattr(value, "__doc__", None) or "").strip():
            faults.append(f"{module.__name__}.{name}: no docstring")
    return faults


def documented_arguments(doc):
    """The parameter names an "Args:" section lists, in order; None without one."""
    section = re.search(r"^Args:\n((?:[ \t]+.*\n?|\n)*)", doc, re.M)
    if section is None:
        return None
    return re.findall(r"^    \*{0,2}(\w+) \(", section.group(1), re.M)


def docstring_style_faults(module):
    """Every public callable with parameters whose docstring has no Args
    section naming them in the signature's order. A class's docstring names
    its constructor's."""
    faults = []
    fixed = FIXED_DOCSTRINGS.get(module.__name__, set())
    for name, value, documented in callables_of(module):
        if not documented or name in fixed:
            continue
        if isinstance(value, type) and issubclass(value, (BaseException, enum.Enum)):
            continue
        try:
            signature = inspect.signature(value)
        except (TypeError, ValueError):
            continue
        parameters = [p for p in signature.parameters if p not in ("self", "cls")]
        listed = documented_arguments(inspect.cleandoc(value.__doc__ or "") + "\n")
        if parameters and listed != parameters:
            faults.append(f"{module.__name__}.{name}: Args {listed} for the parameters {parameters}")
    return faults


@pytest.mark.parametrize("name", [m for m in MODULES if m not in NOT_IMPORTED_HERE])
def test_every_callable_has_a_signature_and_a_docstring(name):
    assert introspection_faults(importlib.import_module(name)) == []


@pytest.mark.parametrize("name", [m for m in MODULES if m not in NOT_IMPORTED_HERE])
def test_docstrings_name_every_parameter_in_an_args_section(name):
    assert docstring_style_faults(importlib.import_module(name)) == []


def test_the_style_check_sees_prose_and_misnamed_arguments():
    def prose(a, b):
        """Adds a (int) to b (int)."""

    def misnamed(a, b):
        """Adds.

        Args:
            b (int): one.
            a (int): two.
        """

    module = types.ModuleType("style_probe")
    for function in (prose, misnamed):
        function.__module__ = module.__name__
        setattr(module, function.__name__, function)
    assert docstring_style_faults(module) == [
        "style_probe.prose: Args None for the parameters ['a', 'b']",
        "style_probe.misnamed: Args ['b', 'a'] for the parameters ['a', 'b']",
    ]


def test_template_lab_functions_have_signatures_docstrings_and_stub(tmp_path):
    # Its import runs the lab's searches: in a child, with numba compiling
    # nothing, so that they run briefly as plain Python.
    code = f"""
import contextlib, io, json, sys
sys.path.insert(0, {str(ROOT / "tests")!r})
from test_introspection import introspection_faults
from test_stubs import stub_mismatches
with contextlib.redirect_stdout(io.StringIO()):
    import tovarin.optimization.Solver.dev.TabuSearchLab as lab
from test_introspection import docstring_style_faults
print(json.dumps(introspection_faults(lab) + stub_mismatches(lab) + docstring_style_faults(lab)))
"""
    import os

    env = dict(os.environ, NUMBA_DISABLE_JIT="1")
    done = run_python(code, timeout=600, cwd=tmp_path, env=env)
    assert done.returncode == 0, done.stderr[-3000:]
    assert json.loads(done.stdout.splitlines()[-1]) == []


def test_the_walk_finds_classes_methods_and_functions():
    import tovarin.optimization.Solver.solver as solver
    from tovarin.optimization import Bounds

    found = {name: documented for name, _, documented in callables_of(Bounds)}
    assert found["DecisionVars"] and found["DecisionVars.add_integer_vars"] and found["DecisionVars.__init__"] is False
    assert "DecisionVars._validate_shape" in found and not found["DecisionVars._validate_shape"]
    assert "error" not in found  # imported from the utility module, looked at there
    assert {"solve_pyomo_model", "get_allowed_solvers"} <= {name for name, _, _ in callables_of(solver)}


def test_signatures_show_the_binding_names_defaults_and_markers():
    from tovarin.optimization.Bounds import DecisionVars
    from tovarin.utils.Plot import plot_convergence

    assert str(inspect.signature(DecisionVars.add_integer_vars)) == "(self, name, shape, minimum, maximum)"
    assert str(inspect.signature(DecisionVars().add_integer_vars)) == "(name, shape, minimum, maximum)"
    assert str(inspect.signature(DecisionVars)) == "()"
    assert str(inspect.signature(plot_convergence)) == "(plot_data, model_names, *, show=True, mode='log_gap')"


def test_docstring_is_the_bindings_own_text():
    from tovarin.optimization.Bounds import DecisionVars

    # The signature lives in __text_signature__; __doc__ keeps the binding's text.
    assert DecisionVars.__repr__.__doc__ == "In the interactive prompt you still get the class name + values."
    assert DecisionVars.__repr__.__text_signature__ == "(self)"
    assert isinstance(DecisionVars.add_integer_vars, types.BuiltinFunctionType)


def test_help_shows_the_signature_and_the_docstring():
    import pydoc

    from tovarin.optimization.Solver.solver import solve_pyomo_model

    text = pydoc.render_doc(solve_pyomo_model, renderer=pydoc.plaintext)
    signature = str(inspect.signature(solve_pyomo_model))
    assert f"solve_pyomo_model{signature}" in text
    assert inspect.getdoc(solve_pyomo_model).splitlines()[0] in text
