"""The type stubs that the build writes for every extension module: they
ship with the package and its py.typed marker, say what the modules hold,
and let mypy check the examples against them."""

import ast
import importlib
import inspect
import pathlib
import subprocess
import sys
import tomllib

import pytest

import tovarin
from test_introspection import MODULES, NOT_IMPORTED_HERE

ROOT = pathlib.Path(__file__).resolve().parent.parent
INSTALLED = pathlib.Path(tovarin.__path__[0]).parent


def stub_path(name):
    return INSTALLED.joinpath(*name.split(".")).with_suffix(".pyi")


def parameters(arguments):
    """Parameter names of a stub's def, in the order inspect lists them."""
    names = [a.arg for a in arguments.posonlyargs + arguments.args]
    names += ["*" + arguments.vararg.arg] if arguments.vararg else []
    names += [a.arg for a in arguments.kwonlyargs]
    names += ["**" + arguments.kwarg.arg] if arguments.kwarg else []
    return names


def signature_names(function):
    prefix = {inspect.Parameter.VAR_POSITIONAL: "*", inspect.Parameter.VAR_KEYWORD: "**"}
    return [prefix.get(p.kind, "") + p.name for p in inspect.signature(function).parameters.values()]


def exported(tree):
    """Name -> node for what a stub exports: its defs, classes and fields, and
    what it imports in the "as" form."""
    names = {}
    for node in tree.body:
        if isinstance(node, (ast.FunctionDef, ast.ClassDef)):
            names[node.name] = node
        elif isinstance(node, ast.AnnAssign):
            names[node.target.id] = node
        elif isinstance(node, (ast.Import, ast.ImportFrom)):
            names.update({alias.asname: node for alias in node.names if alias.asname})
    return names


def test_every_module_has_a_stub_and_the_package_is_typed():
    assert (INSTALLED / "tovarin" / "py.typed").is_file()
    assert [name for name in MODULES if not stub_path(name).is_file()] == []


def stub_mismatches(module):
    """Where the installed stub of `module` differs from the module: the names
    it exports, and the parameters of its functions and of its classes' methods."""
    stub = exported(ast.parse(stub_path(module.__name__).read_text()))
    public = sorted(n for n in vars(module) if not n.startswith("_"))
    if sorted(stub) != public:
        return [f"names: stub {sorted(stub)} module {public}"]
    found = []
    for member, node in stub.items():
        value = getattr(module, member)
        if isinstance(node, ast.FunctionDef) and parameters(node.args) != signature_names(value):
            found.append(member)
        elif isinstance(node, ast.ClassDef) and not any(isinstance(b, ast.Attribute) and b.attr == "Enum"
                                                          for b in node.bases):
            for definition in node.body:
                if not isinstance(definition, ast.FunctionDef) or definition.name == "__getattr__":
                    continue
                raw = vars(value).get(definition.name)
                if raw is None:
                    found.append(f"{member}.{definition.name}: not in the class")
                elif not isinstance(raw, property):
                    function = raw.__func__ if isinstance(raw, (staticmethod, classmethod)) else raw
                    if parameters(definition.args) != signature_names(function):
                        found.append(f"{member}.{definition.name}")
    return found


@pytest.mark.parametrize("name", [m for m in MODULES if m not in NOT_IMPORTED_HERE])
def test_a_stub_names_what_its_module_holds(name):
    assert stub_mismatches(importlib.import_module(name)) == []


def mypy_errors(tmp_path, skip_package):
    """The error lines of mypy on the examples, with the project's settings;
    with skip_package, the package reads as Any instead of its stubs."""
    settings = tomllib.loads((ROOT / "pyproject.toml").read_text())["tool"]["mypy"]
    config = ["[mypy]"] + [f"{k} = {', '.join(v) if isinstance(v, list) else v}"
                           for k, v in settings.items() if k != "overrides"]
    config += ["[mypy-tovarin,tovarin.*]", "ignore_missing_imports = False",
               f"follow_imports = {'skip' if skip_package else 'normal'}"]
    ini = tmp_path / ("without.ini" if skip_package else "with.ini")
    ini.write_text("\n".join(config) + "\n")
    done = subprocess.run([sys.executable, "-m", "mypy", "--config-file", str(ini), "--cache-dir",
                           str(tmp_path / ini.stem), "--python-executable", sys.executable],
                          cwd=ROOT, capture_output=True, text=True, timeout=900)
    assert done.returncode in (0, 1), done.stdout + done.stderr
    return {line for line in done.stdout.splitlines() if ": error:" in line}


def test_mypy_finds_no_error_that_comes_from_a_stub(tmp_path):
    # An error that appears only when mypy reads the stubs comes from them.
    assert mypy_errors(tmp_path, skip_package=False) - mypy_errors(tmp_path, skip_package=True) == set()


def test_mypy_catches_a_wrong_call_through_the_stubs(tmp_path):
    wrong = tmp_path / "wrong.py"
    wrong.write_text("from tovarin.optimization.Bounds import DecisionVars\n"
                     "DecisionVars().add_integer_vars('y', 3, minimum=0)\n")
    done = subprocess.run([sys.executable, "-m", "mypy", "--cache-dir", str(tmp_path / "cache"),
                           "--python-executable", sys.executable, "--ignore-missing-imports", str(wrong)],
                          cwd=tmp_path, capture_output=True, text=True, timeout=900)
    assert 'Missing positional argument "maximum"' in done.stdout, done.stdout
