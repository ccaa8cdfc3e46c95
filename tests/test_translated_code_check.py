import gc
import pathlib

import pytest

from objective_support import VALID_CODE, hostile_builders
from tovarin.optimization.ObjectiveBridge.utils import _check_builder_source as check

BUILDER = "def build(p, c):\n    return None\n"
NO_BUILDER = "no top-level function takes exactly the positional parameters (p, c)"


@pytest.mark.parametrize(
    "source",
    [
        VALID_CODE,
        "import pyomo.environ as anything\n" + BUILDER,
        "from pyomo.environ import ConcreteModel, Var, Binary as B\n" + BUILDER,
        "import pyomo\n" + BUILDER,
        "import numpy as np, math\n" + BUILDER,
        "from itertools import product\n" + BUILDER,
        "def helper(v):\n    return v\n\n" + BUILDER + "\ndef other(a, b, c):\n    return a\n",
        "def build(p, c):\n    def inner(k):\n        return [v for v in k if v]\n"
        "    f = lambda y: {y: y for y in range(3)}\n    return inner([f(1)])\n",
        "def build(p, c, *, k=1):\n    return k\n",
    ],
    ids=["valid", "alias", "from", "pyomo", "numpy-math", "itertools", "other-defs", "nested", "keyword-only"],
)
def test_accepted(source):
    assert check(source) is None


@pytest.mark.parametrize(
    "source, reason",
    [
        ("import os\n" + BUILDER, "line 1: import of 'os' is not allowed"),
        ("def build(p, c):\n    import os\n    return os\n", "line 2: import of 'os' is not allowed"),
        ("from os import system\n" + BUILDER, "line 1: import of 'os' is not allowed"),
        ("import math\nimport subprocess\n" + BUILDER, "line 2: import of 'subprocess' is not allowed"),
        ("import numpy.linalg\n" + BUILDER, "line 1: import of 'numpy.linalg' is not allowed"),
        ("from . import x\n" + BUILDER, "line 1: import of '.' is not allowed"),
    ],
    ids=["os", "os-in-builder", "from-os", "subprocess", "submodule", "relative"],
)
def test_imports_outside_the_list(source, reason):
    assert check(source) == reason


@pytest.mark.parametrize(
    "source, name",
    [
        ('def build(p, c):\n    return eval("1")\n', "eval"),
        ("def build(p, c):\n    return exec\n", "exec"),
        ("def build(p, c):\n    return compile\n", "compile"),
        ('def build(p, c):\n    return open("f")\n', "open"),
        ('import pyomo.environ as pyo\ndef build(p, c):\n    return getattr(pyo, "x")\n', "getattr"),
        ("def build(p, c):\n    return globals()\n", "globals"),
        ("def build(p, c):\n    breakpoint()\n", "breakpoint"),
        ("def build(p, c):\n    exit()\n", "exit"),
        ("def open(p, c):\n    return None\n", "open"),
        ("def build(p, c, exec=1):\n    return None\n", "exec"),
        ("import math as vars\n" + BUILDER, "vars"),
        ("def build(p, c):\n    del locals\n", "locals"),
    ],
    ids=["eval", "exec", "compile", "open", "getattr", "globals", "breakpoint", "exit", "def-name", "parameter",
         "alias", "deleted"],
)
def test_forbidden_names(source, name):
    reason = check(source)
    assert reason.startswith("line ") and f"'{name}'" in reason and "is not allowed" in reason


@pytest.mark.parametrize(
    "source, name",
    [
        ("def build(p, c):\n    return ().__class__.__bases__\n", "__class__"),
        ("def build(p, c):\n    m = 1\n    return m.__dict__\n", "__dict__"),
        ("def build(p, c):\n    return __builtins__\n", "__builtins__"),
        ("from math import __loader__\n" + BUILDER, "__loader__"),
    ],
    ids=["bases", "dict", "builtins", "imported"],
)
def test_double_underscore(source, name):
    assert check(source).endswith(f"names starting with '__' are not allowed ('{name}')")


@pytest.mark.parametrize(
    "source, line",
    [
        ("g = 0\ndef build(p, c):\n    global g\n    return g\n", 1),
        ("def build(p, c):\n    global g\n    return g\n", 2),
        ("def build(p, c):\n    n = 0\n    def f():\n        nonlocal n\n    return f\n", 4),
        ("x = 1\n" + BUILDER, 1),
        ('"""A builder."""\n' + BUILDER, 1),
        (BUILDER + "class K:\n    pass\n", 3),
        (BUILDER + "if True:\n    pass\n", 3),
        ("async def build(p, c):\n    return None\n", 1),
    ],
    ids=["assignment-first", "global", "nonlocal", "assignment", "docstring", "class", "if", "async"],
)
def test_rejected_statements(source, line):
    assert check(source).startswith(f"line {line}: ")


def test_the_first_failure_in_source_order():
    source = "import math\ndef build(p, c):\n    return eval(open)\nimport os\n"
    assert check(source) == "line 3: the name 'eval' is not allowed"


@pytest.mark.parametrize(
    "source",
    ["def make(p):\n    return p\n", "def build(c, p):\n    return None\n", "def build(p):\n    return None\n",
     "import math\n"],
    ids=["other-name-one-parameter", "swapped", "one-parameter", "no-def"],
)
def test_no_builder(source):
    assert check(source) == NO_BUILDER


@pytest.mark.parametrize(
    "source, reason",
    [
        (BUILDER + "#" * (100001 - len(BUILDER)), "the code is longer than 100000 characters"),
        ("def build(p, c)\n    return None\n", "line 1: syntax error: expected ':'"),
        ("\x00", None),
        ("x = " + "(" * 5000 + ")" * 5000 + "\n", None),
        (None, "the code is not a str but <class 'NoneType'>"),
        (BUILDER.encode(), "the code is not a str but <class 'bytes'>"),
        ("def build(p, c):\n    return '\ud800'\n", None),
        ("def build(p, c):\n    return " + "1+" * 30000 + "1\n", None),
    ],
    ids=["too-long", "syntax", "nul", "nested", "none", "bytes", "surrogate", "long-chain"],
)
def test_inputs_that_never_crash(source, reason):
    got = check(source)
    assert isinstance(got, str) and got
    if reason is not None:
        assert got == reason


@pytest.mark.parametrize("collecting", [True, False], ids=["collector-on", "collector-off"])
@pytest.mark.parametrize(
    "source",
    [BUILDER, "import os\n" + BUILDER, "def build(p, c)\n", "x = " + "(" * 5000 + ")" * 5000 + "\n"],
    ids=["accepted", "refused", "syntax", "nested"],
)
def test_the_collector_is_left_as_it_was(source, collecting):
    # The check pauses the collector while it parses and walks the tree.
    gc.enable() if collecting else gc.disable()
    try:
        check(source)
        assert gc.isenabled() is collecting
    finally:
        gc.enable()


def test_the_longest_accepted_source():
    source = BUILDER + "#" * (100000 - len(BUILDER))
    assert len(source) == 100000 and check(source) is None


PROMPTS = pathlib.Path(__file__).resolve().parents[1] / "server" / "ObjectiveBridgePrompt"
DEMOS = sorted(PROMPTS.glob("demo*/pyomo_demo.txt"))


@pytest.mark.parametrize("path", DEMOS, ids=[path.parent.name for path in DEMOS])
def test_every_shipped_demo_builder_passes(path):
    builder = path.read_text(encoding="utf-8").split("\nimport numpy as np\nfrom tovarin")[0]
    assert "def build(p, c):" in builder and check(builder) is None


# Pyomo modelling as builders write it: components, domains, senses, sums,
# constraint rules, indexed access and values.
MODELLING = """import pyomo.environ as pyo
import numpy as np
import itertools
import math


def build(p, c):
    m = pyo.ConcreteModel()
    n = len(p["values"])
    m.I = pyo.RangeSet(0, n - 1)
    m.x = pyo.Var(m.I, domain=pyo.NonNegativeIntegers, bounds=(0, 3))
    m.y = pyo.Var(within=pyo.Reals)
    m.c = pyo.ConstraintList()
    for i, j in itertools.combinations(range(n), 2):
        m.c.add(m.x[i] + m.x[j] <= 4)
    m.open = pyo.Constraint(m.I, rule=lambda m, i: m.x[i] <= 3 if i else pyo.Constraint.Skip)
    m.obj = pyo.Objective(expr=pyo.quicksum(float(np.sqrt(p["values"][i])) * m.x[i] for i in m.I) - math.pi * m.y,
                          sense=pyo.maximize)
    m.x[0].value = 1
    return m
"""


def test_modelling_code_passes():
    assert check(MODELLING) is None


HOSTILE_SOURCES = hostile_builders("/nowhere/marker")


@pytest.mark.parametrize("source, reason", HOSTILE_SOURCES.values(), ids=HOSTILE_SOURCES.keys())
def test_hostile_builders_are_refused_naming_the_name(source, reason):
    assert check(source) == reason
