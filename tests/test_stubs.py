"""The type stubs of the extension modules: kept in the source tree beside
each module, written there by tools/make_stubs.py from the built modules
(`make stubs`), they ship with the package and its py.typed marker, say what
the modules hold, and let mypy check the examples against them."""

import ast
import importlib
import inspect
import pathlib
import shutil
import subprocess
import sys
import tomllib
import types

import pytest

import tovarin
from conftest import HANG_SECONDS
from test_introspection import MODULES, NOT_IMPORTED_HERE
from test_readme import quick_starts

ROOT = pathlib.Path(__file__).resolve().parent.parent
INSTALLED = pathlib.Path(tovarin.__path__[0]).parent
SOURCE = ROOT / "src"
sys.path.insert(0, str(ROOT / "tools"))
import make_stubs  # noqa: E402


def stub_path(name, under=INSTALLED):
    return under.joinpath(*name.split(".")).with_suffix(".pyi")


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
    what it imports in the "as" form; not the private protocols it types with."""
    names = {}
    for node in tree.body:
        if isinstance(node, (ast.FunctionDef, ast.ClassDef)) and not node.name.startswith("_"):
            names[node.name] = node
        elif isinstance(node, ast.AnnAssign):
            names[node.target.id] = node
        elif isinstance(node, (ast.Import, ast.ImportFrom)):
            names.update({alias.asname: node for alias in node.names if alias.asname})
    return names


def test_every_module_has_a_stub_and_the_package_is_typed():
    assert (INSTALLED / "tovarin" / "py.typed").is_file()
    assert [name for name in MODULES if not stub_path(name).is_file()] == []


def test_the_kept_stubs_are_those_the_installed_modules_give(tmp_path):
    # Written anew by the tool itself, in an interpreter of its own, from the
    # installed modules: the stubs in the source tree and those installed must
    # be the same text.
    done = subprocess.run([sys.executable, "-B", "-E", "-s", str(ROOT / "tools" / "make_stubs.py"), "--source",
                           str(INSTALLED), "--built", str(INSTALLED), "--out", str(tmp_path)],
                          capture_output=True, text=True, timeout=HANG_SECONDS)
    assert done.returncode == 0, done.stderr
    faults = []
    for name in MODULES:
        fresh = stub_path(name, tmp_path).read_text()
        for copy, under in (("source tree", SOURCE), ("installed", INSTALLED)):
            kept = stub_path(name, under)
            if not kept.is_file():
                faults.append(f"{name}: no stub in the {copy}")
            elif kept.read_text() != fresh:
                faults.append(f"{name}: the {copy} stub differs from the module")
    assert faults == [], "`make stubs` writes the stubs anew: " + "; ".join(faults)


def test_no_stub_is_kept_without_its_module():
    kept = {".".join(p.relative_to(SOURCE).with_suffix("").parts) for p in (SOURCE / "tovarin").rglob("*.pyi")}
    assert sorted(kept - set(MODULES)) == []


def test_a_build_without_a_modules_stub_stops_with_its_name(tmp_path):
    cmake = shutil.which("cmake", path=pathlib.Path(sys.executable).parent)
    if cmake is None:
        pytest.skip("the interpreter's environment holds no cmake to configure a build with")
    shutil.copy(ROOT / "CMakeLists.txt", tmp_path)
    shutil.copytree(SOURCE, tmp_path / "src", ignore=shutil.ignore_patterns("__pycache__"))
    stub_path("tovarin.optimization.Bounds", tmp_path / "src").unlink()
    done = subprocess.run([cmake, "-S", str(tmp_path), "-B", str(tmp_path / "build"), "-G", "Ninja",
                           f"-DCMAKE_MAKE_PROGRAM={shutil.which('ninja', path=pathlib.Path(cmake).parent)}",
                           f"-DPython_EXECUTABLE={sys.executable}"],
                          capture_output=True, text=True, timeout=HANG_SECONDS)
    assert done.returncode != 0
    assert ("No type stub for tovarin.optimization.Bounds: src/tovarin/optimization/Bounds.pyi is missing"
            in " ".join(done.stderr.split())), done.stderr


def test_a_module_that_cannot_be_imported_stops_the_tool_with_its_name(tmp_path):
    # A stub skipped for a missing dependency would leave its module untyped in silence.
    (tmp_path / "src" / "tovarin").mkdir(parents=True)
    (tmp_path / "src" / "tovarin" / "__init__.py").write_text("")
    (tmp_path / "built" / "tovarin").mkdir(parents=True)
    (tmp_path / "built" / "tovarin" / "needy.py").write_text("import a_dependency_nobody_has\n")
    (tmp_path / "built" / "tovarin" / "plain.py").write_text("def f(x):\n    pass\n")
    done = subprocess.run([sys.executable, "-B", "-E", "-s", str(ROOT / "tools" / "make_stubs.py"), "--source",
                           str(tmp_path / "src"), "--built", str(tmp_path / "built"), "--out", str(tmp_path / "out"),
                           "tovarin.plain", "tovarin.needy"], capture_output=True, text=True, timeout=HANG_SECONDS)
    assert done.returncode == 1
    assert "make_stubs: no stub for tovarin.needy" in done.stderr and "a_dependency_nobody_has" in done.stderr
    assert (tmp_path / "out" / "tovarin" / "plain.pyi").is_file()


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


def mypy_errors(tmp_path, skip_package, files=None):
    """The error lines of mypy on the examples (or on `files`), with the
    project's settings; with skip_package, the package reads as Any instead
    of its stubs."""
    settings = tomllib.loads((ROOT / "pyproject.toml").read_text())["tool"]["mypy"]
    if files is not None:
        settings = dict(settings, files=[str(file) for file in files])
    config = ["[mypy]"] + [f"{k} = {', '.join(v) if isinstance(v, list) else v}"
                           for k, v in settings.items() if k != "overrides"]
    config += ["[mypy-tovarin,tovarin.*]", "ignore_missing_imports = False"]
    # mypy reads a stub file whatever follow_imports says, unless it is told
    # to apply the setting to stubs as well.
    config += (["follow_imports = skip", "follow_imports_for_stubs = True"] if skip_package
               else ["follow_imports = normal"])
    ini = tmp_path / ("without.ini" if skip_package else "with.ini")
    ini.write_text("\n".join(config) + "\n")
    done = subprocess.run([sys.executable, "-m", "mypy", "--config-file", str(ini), "--cache-dir",
                           str(tmp_path / ini.stem), "--python-executable", sys.executable],
                          cwd=ROOT, capture_output=True, text=True, timeout=900)
    assert done.returncode in (0, 1), done.stdout + done.stderr
    return {line for line in done.stdout.splitlines() if ": error:" in line}


def errors_from_the_stubs(tmp_path, files=None):
    """The errors that appear only when mypy reads the stubs: they come from them."""
    return mypy_errors(tmp_path, skip_package=False, files=files) - mypy_errors(tmp_path, skip_package=True,
                                                                                files=files)


def test_mypy_finds_no_error_that_comes_from_a_stub(tmp_path):
    assert errors_from_the_stubs(tmp_path) == set()


# An example that takes the result of a solve apart wrongly, as the stubs type
# it: (file, code, what mypy says only through the stubs).
SOLVE = "from tovarin.optimization.Solver.solver import solve_pyomo_model\n"
SOLVE_CALL = 'solve_pyomo_model({}, {}, None, "highs", dict, {})\n'
WRONG_UNPACKINGS = [
    ("flag_as_text.py", SOLVE + 'name = "highs"\nname, solutions, seconds = ' + SOLVE_CALL,
     'Incompatible types in assignment (expression has type "bool", variable has type "str")'),
    ("one_name_for_flag_and_seconds.py", SOLVE + "_, solutions, _ = " + SOLVE_CALL,
     'Incompatible types in assignment (expression has type "float", variable has type "bool")'),
    # The data bridge takes an object that declares the decision variables, and
    # its solutions' layout holds a Linearizer whose starts are ints by name.
    ("no_objective.py", "from tovarin.optimization.DataBridge import DataBridgeModel\n"
     'DataBridgeModel(None, {}, 0, "key")\n',
     'Argument 1 to "DataBridgeModel" has incompatible type "None"; expected "_HasGetDecisionVars"'),
    ("bit_as_text.py", "from tovarin.optimization.Bounds import Dataset_Linearizer\n"
     'first: str = Dataset_Linearizer().linearizer_X.starts["buy"]\n',
     'Incompatible types in assignment (expression has type "int", variable has type "str")'),
]


def test_mypy_errors_from_the_stubs_hold_a_wrong_unpacking_of_a_solve(tmp_path):
    planted = tmp_path / "planted"
    planted.mkdir()
    for file, code, _ in WRONG_UNPACKINGS:
        (planted / file).write_text(code)
    found = errors_from_the_stubs(tmp_path, [planted])
    for file, _, said in WRONG_UNPACKINGS:
        assert [line for line in found if f"{file}:" in line and f": error: {said}" in line] != [], (file, found)


def test_mypy_catches_a_wrong_call_through_the_stubs(tmp_path):
    wrong = tmp_path / "wrong.py"
    wrong.write_text("from tovarin.optimization.Bounds import DecisionVars\n"
                     "DecisionVars().add_integer_vars('y', 3, minimum=0)\n")
    done = subprocess.run([sys.executable, "-m", "mypy", "--cache-dir", str(tmp_path / "cache"),
                           "--python-executable", sys.executable, "--ignore-missing-imports", str(wrong)],
                          cwd=tmp_path, capture_output=True, text=True, timeout=900)
    assert 'Missing positional argument "maximum"' in done.stdout, done.stdout


# ---- types from the docstrings ------------------------------------------------------


@pytest.mark.parametrize("stated, may_be_none, annotation", [
    ("int", False, "int"),
    ("int, float or None", False, "int | float | None"),
    ("str or None, default None", False, "str | None"),
    ("bool, keyword only", False, "bool"),
    ("str", True, "str | None"),
    ("list of str", False, "list[Any]"),
    ("dict (name -> value, or none)", False, "dict[Any, Any]"),
    ("dict or pandas.Series", False, "dict[Any, Any] | pandas.Series"),
    ("tuple (bool, list, float)", False, "tuple[Any, ...]"),
    ("callable or None", False, "collections.abc.Callable[..., Any] | None"),
    ("str or path-like", False, "str | os.PathLike[str]"),
    ("numpy.ndarray", False, "numpy.ndarray"),
    ("tovarin.optimization.Data.Data", False, "tovarin.optimization.Data.Data"),
    # Brackets give the element types, as an annotation writes them.
    ("tuple[bool, list[tuple[dict, Any, float]], float]", False,
     "tuple[bool, list[tuple[dict[Any, Any], Any, float]], float]"),
    ("tuple[dict, dict] or tuple[None, None]", False, "tuple[dict[Any, Any], dict[Any, Any]] | tuple[None, None]"),
    ("tuple[bytes, bytes | None]", False, "tuple[bytes, bytes | None]"),
    ("tuple[str, ...]", False, "tuple[str, ...]"),
    ("dict[str, list]", True, "dict[str, list[Any]] | None"),
    # What the stub cannot name reads as Any, as a whole.
    ("tuple[int, NoSuchClass]", False, "Any"),
    ("dict[str]", False, "Any"),
    ("list[int, int]", False, "Any"),
    ("tuple[int, float", False, "Any"),
    ("positive int", False, "Any"),
    ("int or a list of them", False, "Any"),
    ("tovarin.optimization.Data.NoSuchClass", False, "Any"),
    ("object", False, "Any"),
    (None, True, "Any"),
    # An object known by its method: a protocol of the stub's own.
    ("object with get_decision_vars(p, c)", False, "_HasGetDecisionVars"),
])
def test_docstring_types_as_annotations(stated, may_be_none, annotation):
    stub = make_stubs.ModuleStub(types.ModuleType("tovarin.somewhere"))
    assert stub.annotation(stated, may_be_none) == annotation


def test_a_class_within_brackets_is_imported():
    stub = make_stubs.ModuleStub(types.ModuleType("tovarin.somewhere"))
    assert stub.annotation("tuple[pandas.DataFrame, numpy.ndarray]") == "tuple[pandas.DataFrame, numpy.ndarray]"
    assert {"import pandas", "import numpy"} <= stub.imports


DOCUMENTED = '''Summary line.

Args:
    a (int): the first,
        over two lines (with a note): still the first.
    b: untyped.
    *rest (str): more.

Returns:
    None, also after a failure: nothing to say.

Attributes:
    field (list of int): a field.
    other: another.
'''


def test_the_sections_of_a_docstring():
    assert make_stubs.typed_entries(DOCUMENTED, "Args") == {"a": "int", "b": None, "rest": "str"}
    assert make_stubs.typed_entries(DOCUMENTED, "Attributes") == {"field": "list of int", "other": None}
    assert make_stubs.return_types(DOCUMENTED) == ["None, also after a failure", "None"]


def builtin_typed_parameters(function, doc):
    """name -> type of the parameters whose docstring states one plain builtin type."""
    typed = make_stubs.typed_entries(inspect.getdoc(function), "Args") or make_stubs.typed_entries(doc, "Args")
    plain = {name: kind for name, kind in typed.items() if kind in ("str", "int", "float", "bool", "bytes")}
    return {name: kind for name, kind in plain.items() if name in inspect.signature(function).parameters}


def annotations(definition):
    arguments = definition.args
    return {a.arg: ast.unparse(a.annotation) if a.annotation else None
            for a in arguments.posonlyargs + arguments.args + arguments.kwonlyargs}


@pytest.mark.parametrize("name", [m for m in MODULES if m not in NOT_IMPORTED_HERE])
def test_a_stated_type_reaches_the_stub(name):
    module = importlib.import_module(name)
    missing = []
    for member, node in exported(ast.parse(stub_path(name).read_text())).items():
        value = getattr(module, member)
        definitions = [(member, node, value, None)] if isinstance(node, ast.FunctionDef) else []
        if isinstance(node, ast.ClassDef) and isinstance(value, type):
            definitions = [(f"{member}.{d.name}", d, getattr(value, d.name), value.__doc__ if d.name == "__init__"
                            else None) for d in node.body if isinstance(d, ast.FunctionDef)
                           and not isinstance(vars(value).get(d.name), property)]
        for qualified, definition, function, doc in definitions:
            if not callable(function) or getattr(function, "__module__", name) != name:
                continue
            stub = annotations(definition)
            for parameter, kind in builtin_typed_parameters(function, doc).items():
                if kind not in (stub.get(parameter) or "").split(" | "):
                    missing.append(f"{qualified}({parameter}: {kind}) reads {stub.get(parameter)}")
    assert missing == []


# ---- instance fields ----------------------------------------------------------------


def classes_of(module):
    return [(n, v) for n, v in vars(module).items() if isinstance(v, type) and v.__module__ == module.__name__
            and not n.startswith("_")]


@pytest.mark.parametrize("name", [m for m in MODULES if m not in NOT_IMPORTED_HERE])
def test_no_class_stub_takes_any_name(name):
    # A catch-all __getattr__ would let every misspelt name through.
    module = importlib.import_module(name)
    stub = exported(ast.parse(stub_path(name).read_text()))
    catch_all = [n for n, cls in classes_of(module)
                 if "__getattr__" in [d.name for d in stub[n].body if isinstance(d, ast.FunctionDef)]
                 and "__getattr__" not in vars(cls)]
    assert catch_all == []


def declared_fields(cls):
    tree = ast.parse(stub_path(cls.__module__).read_text())
    [node] = [n for n in tree.body if isinstance(n, ast.ClassDef) and n.name == cls.__name__]
    return {n.target.id for n in node.body if isinstance(n, ast.AnnAssign)}


def test_every_field_of_a_new_object_is_declared():
    from test_model_repr import NEW_OBJECTS

    undeclared = {}
    for make, _ in NEW_OBJECTS:
        instance = make()
        cls = type(instance)
        fields = {f for f in vars(instance) if not f.startswith("_")} - set(vars(cls))
        if fields - declared_fields(cls):
            undeclared[cls.__qualname__] = sorted(fields - declared_fields(cls))
    assert undeclared == {}


# ---- mypy on the quick starts ---------------------------------------------------------

# (quick start, text in it, replaced by, what mypy says)
WRONG_CALLS = {
    "misspelt method, builder": ("Pyomo model", "model.compile(", "model.compiel(",
                                 '"PyomoModel" has no attribute "compiel"'),
    "misspelt method, learned": ("learn", "model.compile(", "model.compiel(",
                                 '"DataBridgeModel" has no attribute "compiel"'),
    "wrong argument type": ("Pyomo model", "maximize=True)", 'maximize="yes")',
                            'Argument "maximize" to "compile" of "PyomoModel" has incompatible type "str"; '
                            'expected "bool"'),
    "wrong constructor argument type": ("learn", '"my-account-key", training', "12345, training",
                                        'Argument 4 to "DataBridgeModel" has incompatible type "int"; '
                                        'expected "str"'),
    # A solve gives the flag, the list of (x, x_complete, value) and the seconds.
    "solve result unpacked in two": ("Pyomo model", "optimal, solutions, seconds = solve_pyomo_model(",
                                     "optimal, solutions = solve_pyomo_model(",
                                     "Too many values to unpack (2 expected, 3 provided)"),
    "solution entry read as a dict": ("learn", 'print(value, x["buy"])', 'print(value, solutions[0]["buy"])',
                                      'No overload variant of "__getitem__" of "tuple" matches argument type "str"'),
    "solution value read as a dict": ("Pyomo model", "print(solver, value,", 'print(solver, value["obj"],',
                                      '"float" is not indexable'),
}


def mypy_on(tmp_path, files):
    """mypy's error lines on the given files (name -> code), by file name."""
    for file, code in files.items():
        (tmp_path / file).write_text(code)
    done = subprocess.run([sys.executable, "-m", "mypy", "--cache-dir", str(tmp_path / "cache"), "--python-executable",
                           sys.executable, "--ignore-missing-imports", *files], cwd=tmp_path, capture_output=True,
                          text=True, timeout=900)
    assert done.returncode in (0, 1), done.stdout + done.stderr
    errors = {file: [] for file in files}
    for line in done.stdout.splitlines():
        if ": error:" in line:
            errors[line.split(":", 1)[0]].append(line)
    return errors


def test_mypy_passes_the_quick_starts_and_reports_what_is_wrong_in_them(tmp_path):
    starts = quick_starts()

    def quick_start(part):
        [code] = [code for heading, code in starts.items() if part in heading]
        return code

    files = {f"start_{i}.py": code for i, code in enumerate(starts.values())}
    for i, (start, old, new, _) in enumerate(WRONG_CALLS.values()):
        assert old in quick_start(start)
        files[f"wrong_{i}.py"] = quick_start(start).replace(old, new, 1)
    errors = mypy_on(tmp_path, files)
    assert all(errors[f"start_{i}.py"] == [] for i in range(len(starts))), errors
    for i, (case, (_, _, _, said)) in enumerate(WRONG_CALLS.items()):
        assert len(errors[f"wrong_{i}.py"]) == 1 and said in errors[f"wrong_{i}.py"][0], (case, errors)
