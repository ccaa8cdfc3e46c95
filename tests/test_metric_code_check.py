import pytest

from metric_support import assembled, reference, same
from tovarin.optimization.User.Access import metric_samples
from tovarin.optimization.User.ScoreFunction import ScoreFunction
from tovarin.utils.utils import check_func_code

GOLDEN = (
    "\ndef metric(p, c, x):\n    try:\n        \n\n        def metric(p, c, x):\n            # Metric name:  Total "
    "weight \n            return ['w'], [1]\n\n\n        return metric(p, c, x)\n    except BaseException:\n        \n"
    "        def metric(p, c, x):\n            return ['w'], [2]\n        return metric(p, c, x)"
)
TEMPLATE = """def metric(p, c, x):
    # Metric name: Root of the load
    # Metric description: The square root of the packed weight.
    import numpy as np
    from math import sqrt
    labels = ["Root"]
    values = [sqrt(float(np.sum(x["take"])))]
    return labels, values
"""
HELPER = """def share(a, b):
    return a / b if b else 0.0

def metric(p, c, x):
    return ["Share"], [share(x["a"], 2)]
"""


def example_metrics():
    text = metric_samples.get_metric_samples()
    pieces = ["def metric" + piece for piece in text.split("def metric")[1:]]
    assert len(pieces) >= 5
    return pieces


def rejected(reason):
    return "Metric code rejected: " + reason


@pytest.mark.parametrize(
    "source",
    [GOLDEN, TEMPLATE, HELPER, "def other(p, c, x):\n    return [], []\n", "import numpy as np\nimport math\n"],
    ids=["golden", "template", "helper", "no-metric", "imports-only"],
)
def test_accepted(source, capsys):
    assert check_func_code(source) is None
    assert check_func_code(source=source) is None
    assert capsys.readouterr() == ("", "")


def test_every_installed_example_is_accepted(capsys):
    for source in example_metrics():
        assert check_func_code(source) is None, source
    assert check_func_code(metric_samples.get_metric_samples()) is None
    assert capsys.readouterr() == ("", "")


def test_the_assembled_golden_source_is_what_the_generator_builds():
    answer1 = "```python\ndef metric(p, c, x):\n    # Metric name:  Total weight \n    return ['w'], [1]\n```\n"
    assert assembled(answer1, "def metric(p, c, x):\n    return ['w'], [2]") == GOLDEN


# Sources that the parser refuses: nothing of them can run, even with the
# call line appended, so they pass and their run gives the failure pair.
@pytest.mark.parametrize(
    "source",
    [
        "def metric(p, c, x):\n    return ([1], [2]",
        'def metric(p, c, x):\n    """never closed\n    return [], []',
        "def metric(p, c, x):\n    return [], [] +\\",
        "def metric(p, c, x):\n    return [], []\0",
    ],
    ids=["bracket", "triple-quote", "backslash", "nul"],
)
def test_unparsable_source_passes_and_fails_when_run(source, capsys):
    assert check_func_code(source) is None
    assert capsys.readouterr() == ("", "")
    pair, logged = reference(source, {}, {}, {})
    assert pair[0] == ["RUNTIME ERROR"] and logged is not None
    assert same(ScoreFunction(source).evaluate({}, {}, {}), pair)


# A backslash at the end joins the call line to the source: that text would
# run, so it is the one checked.
def test_a_trailing_backslash_is_checked_as_it_would_run(reported, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    sneaky = "import os\ndef metric(p, c, x):\n    return [], []\nos.system('touch marker') \\"
    with reported(rejected("line 1: import of 'os' is not allowed")):
        ScoreFunction(sneaky)
    with reported(rejected("line 3: only imports and function definitions may stand at the top level")):
        check_func_code("def metric(p, c, x):\n    return [], []\nprint(1) \\")
    joined = "def metric(p, c, x):\n    return ['a'], [1] \\"
    assert check_func_code(joined) is None
    assert same(ScoreFunction(joined).evaluate({}, {}, {}), reference(joined, {}, {}, {})[0])
    assert not (tmp_path / "marker").exists()


BODY = "def metric(p, c, x):\n    {}\n    return [], []\n"


@pytest.mark.parametrize(
    "source, reason",
    [
        ("import os\n" + BODY.format("pass"), "line 1: import of 'os' is not allowed"),
        (BODY.format("import sys"), "line 2: import of 'sys' is not allowed"),
        (BODY.format("import subprocess"), "line 2: import of 'subprocess' is not allowed"),
        (BODY.format("import socket as s"), "line 2: import of 'socket' is not allowed"),
        (BODY.format("import numpy as np, ctypes"), "line 2: import of 'ctypes' is not allowed"),
        (BODY.format("from os import path"), "line 2: import of 'os' is not allowed"),
        (BODY.format("import numpy.linalg"), "line 2: import of 'numpy.linalg' is not allowed"),
        ("from . import x\n" + BODY.format("pass"), "line 1: import of '.' is not allowed"),
        (BODY.format("from .numpy import array"), "line 2: import of '.numpy' is not allowed"),
    ],
)
def test_refused_imports(source, reason, reported):
    with reported(rejected(reason)):
        check_func_code(source)


REFUSED = ["open", "exec", "eval", "compile", "getattr", "setattr", "globals", "vars", "__import__", "input",
           "breakpoint", "locals", "delattr", "exit", "quit"]


@pytest.mark.parametrize("name", REFUSED)
@pytest.mark.parametrize("use", ["{}('1')", "f = {}", "del {}", "from math import sqrt as {}"])
def test_refused_names(name, use, reported):
    with reported(rejected(f"line 2: the name '{name}' is not allowed")):
        check_func_code(BODY.format(use.format(name)))


@pytest.mark.parametrize(
    "source, reason",
    [
        (BODY.format("t = x.__class__"), "line 2: names starting with '__' are not allowed ('__class__')"),
        (BODY.format("b = __builtins__"), "line 2: names starting with '__' are not allowed ('__builtins__')"),
        (BODY.format("def __init__(self):\n        pass"), "line 2: names starting with '__' are not allowed ('__init__')"),
        ("def metric(p, c, x, __p=1):\n    return [], []", "line 1: names starting with '__' are not allowed ('__p')"),
        (BODY.format("f = lambda eval: 1"), "line 2: the name 'eval' is not allowed"),
        (BODY.format("try:\n        pass\n    except Exception as open:\n        pass"),
         "line 4: the name 'open' is not allowed"),
        (BODY.format("np = __import__"), "line 2: the name '__import__' is not allowed"),
    ],
    ids=["attribute", "builtins", "def", "parameter", "lambda", "except-as", "dunder-import"],
)
def test_refused_dunder_and_bound_names(source, reason, reported):
    with reported(rejected(reason)):
        check_func_code(source)


@pytest.mark.parametrize(
    "source, reason",
    [
        (BODY.format("class A:\n        pass"), "line 2: 'class' is not allowed"),
        ("class A:\n    pass\n", "line 1: only imports and function definitions may stand at the top level"),
        (BODY.format("with x as y:\n        pass"), "line 2: 'with' is not allowed"),
        (BODY.format("global g"), "line 2: 'global' is not allowed"),
        (BODY.format("def inner():\n        nonlocal p"), "line 3: 'nonlocal' is not allowed"),
        (BODY.format("yield 1"), "line 2: 'yield' is not allowed"),
        (BODY.format("v = yield from []"), "line 2: 'yield from' is not allowed"),
        (BODY.format("async def inner():\n        await inner()"), "line 2: 'async def' is not allowed"),
        (BODY.format("v = [a async for a in p]"), "line 2: 'async for' is not allowed"),
        ("async def metric(p, c, x):\n    return [], []", "line 1: only imports and function definitions may stand at the top level"),
        (BODY.format("match p:\n        case _:\n            pass"), "line 2: 'match' is not allowed"),
        (BODY.format("try:\n        pass\n    except* ValueError:\n        pass"), "line 2: 'except*' is not allowed"),
        ("print(1)\n" + BODY.format("pass"), "line 1: only imports and function definitions may stand at the top level"),
        ("x = 1\n", "line 1: only imports and function definitions may stand at the top level"),
        ('"""doc"""\n' + BODY.format("pass"),
         "line 1: only imports and function definitions may stand at the top level"),
        ("5", "line 1: only imports and function definitions may stand at the top level"),
        ("#" * 100001, "the code is longer than 100000 characters"),
        ("1+" * 10000 + "1", "the code is nested too deeply to be parsed"),
    ],
    ids=["class", "top-class", "with", "global", "nonlocal", "yield", "yield-from", "async-inner", "async-for", "async", "match", "except-star",
         "top-print", "top-assign", "docstring", "five", "long", "deep"],
)
def test_refused_forms(source, reason, reported):
    with reported(rejected(reason)):
        check_func_code(source)


def test_the_first_fault_in_the_text_is_named(reported):
    source = "def metric(p, c, x):\n    y = eval('1')\n    import os\n    return [], []\n"
    with reported(rejected("line 2: the name 'eval' is not allowed")):
        check_func_code(source)


def test_the_limit_itself_passes():
    assert check_func_code("#" * 100000) is None


@pytest.mark.parametrize("source", [5, None, b"def metric(p, c, x): pass"])
def test_not_a_string(source, reported):
    with reported(rejected("the source must be a string, but got type " + str(type(source)))):
        check_func_code(source)


def test_a_chain_the_parser_cannot_build_is_refused(reported):
    with reported(rejected("the code is nested too deeply to be parsed")):
        check_func_code("def metric(p, c, x):\n    return ['n'], [" + "1+" * 10000 + "1]")


def test_the_source_5_is_refused_by_the_constructor_with_its_type(reported):
    with reported("'func_code' must be a string, but got type <class 'int'>"):
        ScoreFunction(5)


# The numeric names of numpy and math, and the reading and computing methods
# of values, as metrics written by the language model use them.
@pytest.mark.parametrize(
    "body",
    [
        "v = np.linalg.norm(np.array(x['a'])) + np.pi + math.inf",
        "from numpy import linalg\n    v = linalg.det(np.eye(2))",
        "from numpy import random as npr\n    v = npr.default_rng(0).integers(0, 5, size=3).tolist()",
        "from math import sqrt, isnan\n    v = sqrt(2) if not isnan(1.0) else 0",
        "v = np.finfo(np.float64).eps * np.iinfo(np.int32).max",
        "v = [k.upper() for k, w in sorted(p.items())]\n    v.append(len(x))",
        "v = '{:.2f}'.format(np.asarray(x['a']).astype(float).sum()) + f\"{len(c):d}\"",
        "v = np.random.seed(3)",
        "v = {1, 2}.union({3})",
    ],
    ids=["linalg", "from-linalg", "random-generator", "from-math", "limits", "dicts-lists", "texts", "seed", "sets"],
)
def test_numeric_names_and_value_methods_pass(body, capsys):
    source = f"import numpy as np\nimport math\ndef metric(p, c, x):\n    {body}\n    return ['v'], [str(v)]\n"
    assert check_func_code(source) is None
    assert capsys.readouterr() == ("", "")


# Chains to files, addresses, libraries and programs, each refused with the
# name that broke the rule.
@pytest.mark.parametrize(
    "body, reason",
    [
        ("np.f2py.os.system('true')", "the attribute 'f2py' of 'numpy' is not allowed"),
        ("np.ctypeslib.ctypes.CDLL(None)", "the attribute 'ctypeslib' of 'numpy' is not allowed"),
        ("np.lib.npyio.DataSource()", "the attribute 'lib' of 'numpy' is not allowed"),
        ("np.testing.assert_equal(1, 1)", "the attribute 'testing' of 'numpy' is not allowed"),
        ("np.fromfile('/proc/1/environ')", "the attribute 'fromfile' of 'numpy' is not allowed"),
        ("np.loadtxt('f')", "the attribute 'loadtxt' of 'numpy' is not allowed"),
        ("np.genfromtxt('http://127.0.0.1/')", "the attribute 'genfromtxt' of 'numpy' is not allowed"),
        ("np.load('f')", "the attribute 'load' of 'numpy' is not allowed"),
        ("np.savez('f', a=1)", "the attribute 'savez' of 'numpy' is not allowed"),
        ("np.linalg.lapack_lite", "the attribute 'lapack_lite' of 'numpy.linalg' is not allowed"),
        ("np.random.bit_generator", "the attribute 'bit_generator' of 'numpy.random' is not allowed"),
        ("math.os", "the attribute 'os' of 'math' is not allowed"),
        ("x['a'].tofile('f')", "the attribute 'tofile' is not allowed"),
        ("x['a'].ctypes.data", "the attribute 'ctypes' is not allowed"),
        ("x['a'].dump('f')", "the attribute 'dump' is not allowed"),
        ("np.random.default_rng().bit_generator", "the attribute 'bit_generator' is not allowed"),
        ("(i for i in p).gi_frame.f_builtins", "the attribute 'gi_frame' is not allowed"),
        ("np.ndarray.tofile", "the attribute 'tofile' is not allowed"),
        ("x['a']._ctypes", "attributes starting with '_' are not allowed ('_ctypes')"),
        ("m = np", "the module 'np' may be used only through its attributes"),
        ("print(math)", "the module 'math' may be used only through its attributes"),
        ("np.sum = len", "changing the attribute 'sum' of 'numpy' is not allowed"),
        ("del math.pi", "changing the attribute 'pi' of 'math' is not allowed"),
        ("help(np.sum)", "the name 'help' is not allowed"),
        ("license()", "the name 'license' is not allowed"),
    ],
)
def test_refused_chains_name_the_name(body, reason, reported):
    source = f"import numpy as np\nimport math\ndef metric(p, c, x):\n    {body}\n    return [], []\n"
    with reported(rejected("line 4: " + reason)):
        check_func_code(source)


@pytest.mark.parametrize(
    "source, reason",
    [
        ("from numpy import f2py\n" + BODY.format("pass"), "line 1: import of 'f2py' from 'numpy' is not allowed"),
        ("from numpy import fromfile as read\n" + BODY.format("pass"),
         "line 1: import of 'fromfile' from 'numpy' is not allowed"),
        ("from numpy import *\n" + BODY.format("pass"), "line 1: import of '*' from 'numpy' is not allowed"),
        (BODY.format("from math import *"), "line 2: import of '*' from 'math' is not allowed"),
        ("import math\n@math.floor\ndef metric(p, c, x):\n    return [], []\n",
         "line 2: the decorator 'math.floor' is not allowed"),
        ("import math\ndef metric(p, c, x, d=math.floor(2.5)):\n    return [], []\n",
         "line 2: calls in default arguments are not allowed"),
        ("import math\ndef metric(p, c, x, *, d=abs(-1)):\n    return [], []\n",
         "line 2: calls in default arguments are not allowed"),
        ("def metric(p, c, x: print('x')):\n    return [], []\n", "line 1: calls in annotations are not allowed"),
        ("def metric(p, c, x) -> print('x'):\n    return [], []\n", "line 1: calls in annotations are not allowed"),
        (BODY.format("f = lambda a=print('x'): a"), "line 2: calls in default arguments are not allowed"),
        (BODY.format("v: print('x') = 1"), "line 2: calls in annotations are not allowed"),
    ],
    ids=["from-f2py", "from-fromfile", "star", "star-math", "decorator", "default", "keyword-default",
         "annotation", "return-annotation", "lambda-default", "variable-annotation"],
)
def test_refused_imports_and_definition_time_code(source, reason, reported):
    with reported(rejected(reason)):
        check_func_code(source)


def test_plain_defaults_and_annotations_pass():
    source = "import math\ndef metric(p, c, x, scale=math.pi, *, k: int = -1) -> tuple:\n    return [], []\n"
    assert check_func_code(source) is None
