"""Helpers of the tests of captured source and of the models built from it:
a user's folder of modules, a run of a captured text where that folder cannot
be imported, and the knapsack of the examples."""

import importlib
import itertools
import pathlib
import runpy
import sys
import textwrap

import pytest

EXAMPLES = pathlib.Path(__file__).resolve().parent.parent / "examples"
BUILDER_FOLDER = EXAMPLES / "pyomo_builder"
KNAPSACK_FILES = ("knapsack.py", "knapsack_terms.py", "knapsack_limits.py")
KNAPSACK = runpy.run_path(str(EXAMPLES / "knapsack_instance.py"))
BANNER = "#" * 40

# one_file(knapsack.build) of the example's three files.
KNAPSACK_TEXT = (
    "import pyomo.environ as pyo\n"
    f"\n\n{BANNER}\n# Objective function\n{BANNER}\n\n\n"
    "def build(p, c):\n"
    "    m = pyo.ConcreteModel()\n"
    '    n = len(p["values"])\n'
    "    m.x = pyo.Var(range(n), domain=pyo.Binary)\n"
    '    m.value = pyo.Objective(expr=terms.total(m.x, p["values"]), sense=pyo.maximize)\n'
    '    m.cap = pyo.Constraint(expr=limit(m.x, p["weights"], c["capacity"]))\n'
    "    return m\n"
    f"\n\n{BANNER}\n# Helper functions for the objective function\n{BANNER}\n\n\n"
    "def total(x, coeffs):\n"
    "    return sum(float(a) * x[i] for i, a in enumerate(coeffs))\n"
    "\n\n"
    "def weight_limit(x, weights, cap):\n"
    "    return total(x, weights) <= cap\n"
    "\n\n"
    "limit = weight_limit\n"
    "\n\n"
    "import types as _types\n"
    "\n"
    "terms = _types.ModuleType('knapsack_terms')\n"
    "terms.total = total\n"
)


def knapsack_files():
    """The example's builder folder, file name to text."""
    return {name: (BUILDER_FOLDER / name).read_text() for name in KNAPSACK_FILES}


def knapsack_optimum():
    """The best value and choice of the example's knapsack, by trying every choice."""
    values, weights, cap = KNAPSACK["p"]["values"], KNAPSACK["p"]["weights"], KNAPSACK["c"]["capacity"]
    best = max(
        (sum(values[list(pick)]), list(pick))
        for k in range(len(values) + 1)
        for pick in itertools.combinations(range(len(values)), k)
        if sum(weights[list(pick)]) <= cap
    )
    return int(best[0]), best[1]


def feasible(x):
    """Whether a 0/1 vector is a choice within the knapsack's capacity."""
    chosen = [i for i, v in enumerate(x) if v > 0.5]
    return sum(KNAPSACK["p"]["weights"][chosen]) <= KNAPSACK["c"]["capacity"]


def model_size(model):
    """Counts of variables and constraints of a Pyomo model."""
    import pyomo.environ as pyo

    return (
        sum(1 for _ in model.component_data_objects(pyo.Var)),
        sum(1 for _ in model.component_data_objects(pyo.Constraint)),
    )


class UserFolders:
    """Makes user folders of modules; every module is imported by its dotted
    name, relative to the folder or to the subfolder on sys.path that holds it."""

    def __init__(self, tmp_path_factory):
        self._factory = tmp_path_factory
        self.path_entries = []
        self.module_names = []
        self._saved = {}

    def __call__(self, files, path_entries=()):
        folder = self._factory.mktemp("user")
        for name, text in files.items():
            target = folder / name
            target.parent.mkdir(parents=True, exist_ok=True)
            target.write_text(textwrap.dedent(text))
        entries = [folder / entry for entry in path_entries] + [folder]
        for entry in reversed(entries):
            sys.path.insert(0, str(entry))
            self.path_entries.append(str(entry))
        importlib.invalidate_caches()
        modules = {}
        for name in files:
            if not name.endswith(".py"):
                continue
            path = folder / name
            entry = next(e for e in entries if e in path.parents)
            dotted = ".".join(path.relative_to(entry).with_suffix("").parts)
            dotted = dotted.removesuffix(".__init__")
            if dotted not in self._saved:
                self._saved[dotted] = sys.modules.pop(dotted, None)
                self.module_names.append(dotted)
            modules[dotted] = importlib.import_module(dotted)
        modules["__folder__"] = folder
        return modules

    def close(self):
        for entry in self.path_entries:
            while entry in sys.path:
                sys.path.remove(entry)
        for name in self.module_names:
            sys.modules.pop(name, None)
            if self._saved[name] is not None:
                sys.modules[name] = self._saved[name]
        importlib.invalidate_caches()


@pytest.fixture
def user_folder(tmp_path_factory):
    """user_folder(files[, path_entries]): writes the modules (name to text,
    dedented) into a fresh folder, puts it (and its listed subfolders) first
    on sys.path and imports them; returns the modules by dotted name and the
    folder under "__folder__". Afterwards their names leave sys.modules."""
    folders = UserFolders(tmp_path_factory)
    yield folders
    folders.close()


@pytest.fixture
def run_detached(user_folder):
    """run_detached(text, call): execs the text in a fresh namespace while no
    user folder is on sys.path and none of their modules is loaded, then
    evaluates call there (an expression, or a function of the namespace)."""

    def run(text, call):
        with pytest.MonkeyPatch.context() as mp:
            mp.setattr(sys, "path", [e for e in sys.path if e not in user_folder.path_entries])
            for name in list(sys.modules):
                if name.split(".")[0] in {n.split(".")[0] for n in user_folder.module_names}:
                    mp.delitem(sys.modules, name)
            importlib.invalidate_caches()
            namespace = {}
            exec(text, namespace)
            return call(namespace) if callable(call) else eval(call, namespace)

    return run
