from types import SimpleNamespace

import pytest

from tovarin.optimization.Solver.TabuSearch import TabuSearch


def rewrite(code, x=("sel",), c=("w",), p=("n",)):
    ts = TabuSearch("k", "t_rewrite", SimpleNamespace(func_code=code), False)
    ts.decision_var_names, ts.constant_names, ts.problem_var_names = list(x), list(c), list(p)
    return ts._get_objective_code()


GOLDEN_IN = ('import numpy as np\ndef obj(p, c, x):\n    n = p["n"]  # size\n    sel = x[ "sel\' ]\n\n\n\n'
             '    total = np.sum(sel[:n]) * c["w"][0]\n    return total\n')
GOLDEN_OUT = '    def _objective_function(sel, w, n):\n\n        total = np.sum(sel[:n]) * w[0]\n        return total\n'


@pytest.mark.parametrize(
    "code, names, expected",
    [
        ("def f(p, c, x):\n    return 1\n", (("a", "b"), ("w",), ("n", "m")),
         "    def _objective_function(a, b, w, n, m):\n        return 1\n"),
        ("def f(p, c, x):\n    return 1\n", (("a", "b"), (), ("n", "m")),
         "    def _objective_function(a, b, n, m):\n        return 1\n"),
        (GOLDEN_IN, (("sel",), ("w",), ("n",)), GOLDEN_OUT),
        ("def f(p, c, x, scale=2):\n    return scale * x['a']\n", (("a",), (), ("n",)),
         "    def _objective_function(a, n):\n        return scale * a\n"),
    ],
)
def test_recognised_headers(code, names, expected):
    assert rewrite(code, *names) == expected


@pytest.mark.parametrize(
    "code",
    [
        "def f(p, c, x) -> float:\n    return p['n']\n",
        "def f(p: dict, c, x):\n    return p['n']\n",
        "def f(p, c, x =1):\n    return p['n']\n",
        "def f(c, p, x):\n    return p['n']\n",
        "if True:\n    def f(p, c, x):\n        return p['n']\n",
        "def f(p, c):\n    return p['n']\n",
        "def helper(a, b):\n    return a\n\ndef f(p, c, x):\n    return p['n']\n",
    ],
)
def test_the_copy_comes_back_unchanged(code):
    result = rewrite(code)
    assert result == code


def body(line):
    return rewrite("def f(p, c, x):\n    " + line + "\n").split("\n")[1]


@pytest.mark.parametrize(
    "line, expected",
    [
        ('return p[ "n" ]', "        return n"),
        ('return p["n\']', "        return n"),
        ('return p["g"][i]', "        return g[i]"),
        ('return c["w"]["k"]', '        return w["k"]'),
        ("return np.sum(p[key])", "        return np.sum(p[key])"),
        ('return 1  # p["n"]', "        return 1  # n"),
        ('m2 = p["n"]', "        m2 = n"),
        ("n = n + 1", "        n = n + 1"),
    ],
)
def test_subscripts_and_assignments(line, expected):
    assert body(line) == expected


def test_lines():
    code = ('def f(p, c, x):\n    import math\n    from math import sqrt\n    v = p["v"]  # own name\n'
            '    a = 1\n\n\n\n\n    return sqrt(a)\n')
    assert rewrite(code) == ("    def _objective_function(sel, w, n):\n        from math import sqrt\n\n"
                             "        a = 1\n\n        return sqrt(a)\n")


def test_a_missing_source_fails_as_the_interpreter_does():
    with pytest.raises(TypeError):
        rewrite(None)
