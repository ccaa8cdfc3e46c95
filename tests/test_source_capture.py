import sys
import sysconfig
import types

import pytest

from source_support import BANNER, KNAPSACK, KNAPSACK_TEXT, knapsack_files, run_detached, user_folder  # noqa: F401
from tovarin.optimization.SourceText import SourceUnavailableError, one_file

# The banners as they stand between the pieces before and after them.
OBJECTIVE_BANNER = f"\n\n\n{BANNER}\n# Objective function\n{BANNER}\n\n\n"
HELPER_BANNER = f"\n\n\n{BANNER}\n# Helper functions for the objective function\n{BANNER}\n\n\n"

WORKED_EXAMPLE = {
    "objective.py": """\
        import numpy as np
        import helpers as h
        from utils import clip
        import os


        def objective(p, c, x):
            return np.sum(clip(x)) + h.scale(p)
        """,
    "helpers.py": """\
        import math


        def scale(p):
            return math.sqrt(p)
        """,
    "utils.py": """\
        def clip(v):
            return max(0, v)
        """,
}

WORKED_TEXT = (
    "import math\nimport numpy as np"
    + OBJECTIVE_BANNER
    + "def objective(p, c, x):\n    return np.sum(clip(x)) + h.scale(p)"
    + HELPER_BANNER
    + "def scale(p):\n    return math.sqrt(p)\n\n\ndef clip(v):\n    return max(0, v)\n"
    + "\n\nimport types as _types\n\nh = _types.ModuleType('helpers')\nh.scale = scale\n"
)


# --- goldens -----------------------------------------------------------------


def test_worked_example_text_and_detached_run(user_folder, run_detached):
    mods = user_folder(WORKED_EXAMPLE)
    objective = mods["objective"].objective
    text = one_file(objective)
    assert text == WORKED_TEXT
    assert run_detached(text, "objective(4, None, 3)") == objective(4, None, 3) == 5.0


def test_knapsack_text_builds_detached(user_folder, run_detached):
    from source_support import model_size

    build = user_folder(knapsack_files())["knapsack"].build
    text = one_file(build)
    assert text == KNAPSACK_TEXT
    p, c = KNAPSACK["p"], KNAPSACK["c"]
    model = run_detached(text, lambda ns: ns["build"](p, c))
    assert model_size(model) == model_size(build(p, c)) == (8, 1)


@pytest.mark.parametrize(
    "module, name, expected",
    [
        ("import os\n\n\ndef plain(p, c):\n    return p + c\n", "plain", "def plain(p, c):\n    return p + c"),
        (
            "import math\n\n\ndef with_import(p, c):\n    return math.floor(p) + c\n",
            "with_import",
            "import math\ndef with_import(p, c):\n    return math.floor(p) + c",
        ),
    ],
)
def test_text_without_helpers(user_folder, module, name, expected):
    assert one_file(getattr(user_folder({"mod.py": module})["mod"], name)) == expected


def test_helpers_without_imports_start_with_the_banner(user_folder):
    mods = user_folder({"mod.py": "def helper(v):\n    return v\n\n\ndef f(p, c):\n    return helper(p)\n"})
    text = one_file(mods["mod"].f)
    assert text.startswith("\n\n" + BANNER)
    assert text == OBJECTIVE_BANNER[1:] + "def f(p, c):\n    return helper(p)" + HELPER_BANNER + (
        "def helper(v):\n    return v"
    )


def test_module_named_like_its_function_and_an_aliased_import(user_folder, run_detached):
    mods = user_folder(
        {
            "tools.py": "def tools(p):\n    return p + 1\n\n\ndef helper(c):\n    return 2 * c\n",
            "builder.py": "import tools\nfrom tools import helper as hh\n\n\ndef build(p, c):\n"
            "    return tools.tools(p) + hh(c)\n",
        }
    )
    text = one_file(mods["builder"].build)
    assert text.endswith(
        "def helper(c):\n    return 2 * c\n\n\nhh = helper\n\n\nimport types as _types\n\n"
        "_tools_orig = tools\ntools = _types.ModuleType('tools')\ntools.tools = _tools_orig\n"
    )
    assert run_detached(text, "build(1, 2)") == 6


def test_chain_through_a_sub_module(user_folder):
    mods = user_folder(
        {
            "pkg/__init__.py": "",
            "pkg/sub.py": "def f(v):\n    return 3 * v\n",
            "builder.py": "import pkg.sub\n\n\ndef build(p, c):\n    return pkg.sub.f(p)\n",
        }
    )
    text = one_file(mods["builder"].build)
    assert text.endswith("\n\nimport types as _types\n\npkg = _types.ModuleType('pkg.sub')\npkg.f = f\n")
    assert "import pkg" not in text.split(OBJECTIVE_BANNER)[0]


# --- collection --------------------------------------------------------------


def helper_names(text):
    helpers = text.split(HELPER_BANNER)[1]
    return [line[4:].split("(")[0] for line in helpers.splitlines() if line.startswith("def ")]


def test_each_helper_once_in_discovery_order(user_folder, run_detached):
    mods = user_folder(
        {
            "a.py": """\
                def shared(v):
                    return v


                def ping(n):
                    return 0 if n <= 0 else pong(n - 1)


                def pong(n):
                    return ping(n - 1) + shared(n)
                """,
            "builder.py": """\
                from a import ping, shared


                def first(p):
                    return shared(p)


                def build(p, c):
                    return first(p) + ping(c) + shared(c)
                """,
        }
    )
    text = one_file(mods["builder"].build)
    # shared is met one level above first and ping in the tree; pong through ping.
    assert helper_names(text) == ["shared", "first", "ping", "pong"]
    assert run_detached(text, "build(2, 3)") == mods["builder"].build(2, 3)


def test_same_name_in_two_modules_keeps_the_later_text_at_the_earlier_place(user_folder):
    mods = user_folder(
        {
            "m1.py": "def f(v):\n    return v + 1\n",
            "m2.py": "def f(v):\n    return v * 10\n",
            "m3.py": "def g(v):\n    return v\n",
            "builder.py": "import m1\nimport m2\nimport m3\n\n\ndef build(p, c):\n"
            "    return [m1.f(p), m2.f(c), m3.g(c)]\n",
        }
    )
    text = one_file(mods["builder"].build)
    assert helper_names(text) == ["f", "g"]
    assert "return v * 10" in text and "return v + 1" not in text
    assert text.endswith("m1 = _types.ModuleType('m1')\nm1.f = f\nm2 = _types.ModuleType('m2')\nm2.f = f\n"
                         "m3 = _types.ModuleType('m3')\nm3.g = g\n")


def test_installed_names_keep_their_import_line_and_unused_ones_go(user_folder, run_detached):
    mods = user_folder({"builder.py": "from numpy import clip\nimport json\n\n\ndef build(p, c):\n"
                                      "    return clip(p, 0, c)\n"})
    text = one_file(mods["builder"].build)
    assert text == "from numpy import clip\ndef build(p, c):\n    return clip(p, 0, c)"
    assert run_detached(text, "build(5, 3)") == 3


def test_class_used_by_name_is_copied_whole_with_its_helpers(user_folder, run_detached):
    shapes = """\
        def area(w, h):
            return w * h


        def size(obj):
            return -1


        class Box:
            def __init__(self, w, h):
                self.w, self.h = w, h

            def size(self):
                return area(self.w, self.h)

            def twice(self):
                return 2 * self.size()
        """
    mods = user_folder(
        {"shapes.py": shapes, "builder.py": "from shapes import Box\n\n\ndef build(p, c):\n"
                                            "    b = Box(p, c)\n    return b.twice()\n"}
    )
    text = one_file(mods["builder"].build)
    box = shapes.split("class Box:")[1]
    assert "class Box:" + "\n".join(line[8:] for line in box.splitlines()).rstrip() in text
    assert helper_names(text) == ["area"]  # the module's size(obj) is reached only through self
    assert "def size(obj)" not in text
    assert run_detached(text, "build(2, 3)") == 12


def test_constants_of_helpers_are_not_copied(user_folder, run_detached):
    mods = user_folder(
        {
            "consts.py": "LIMIT = 5\n\n\ndef capped(v):\n    return min(v, LIMIT)\n",
            "builder.py": "from consts import capped\n\n\ndef build(p, c):\n    return capped(p)\n",
        }
    )
    text = one_file(mods["builder"].build)
    assert "LIMIT = 5" not in text
    with pytest.raises(NameError, match="LIMIT"):
        run_detached(text, "build(9, 0)")


def test_a_parameter_named_like_a_module_function_pulls_it_in(user_folder):
    mods = user_folder({"mod.py": "def helper(v):\n    return v\n\n\ndef f(p, helper):\n    return helper(p)\n"})
    assert helper_names(one_file(mods["mod"].f)) == ["helper"]


def test_two_calls_give_equal_text(user_folder):
    build = user_folder(knapsack_files())["knapsack"].build
    assert one_file(build) == one_file(build) == KNAPSACK_TEXT


# --- odd callables -----------------------------------------------------------


ODD = """\
    import math

    sq = lambda x: math.sqrt(x)
    FUNCS = [
        lambda p, c: p,
        lambda p, c: c]


    class Maker:
        def meth(self, p, c):
            return p + c


    maker = Maker()


    def f(p, c):
        return p
    """


def test_lambda_on_its_own_line(user_folder):
    assert one_file(user_folder({"odd.py": ODD})["odd"].sq) == "import math\nsq = lambda x: math.sqrt(x)"


def test_lambda_inside_a_larger_expression_does_not_parse(user_folder):
    with pytest.raises(SyntaxError):
        one_file(user_folder({"odd.py": ODD})["odd"].FUNCS[1])


def test_bound_method_and_class(user_folder):
    odd = user_folder({"odd.py": ODD})["odd"]
    assert one_file(odd.maker.meth) == "def meth(self, p, c):\n    return p + c"
    assert one_file(odd.Maker) == "class Maker:\n    def meth(self, p, c):\n        return p + c"


def test_argument_by_keyword_and_missing(user_folder):
    odd = user_folder({"odd.py": ODD})["odd"]
    assert one_file(func=odd.f) == "def f(p, c):\n    return p"
    with pytest.raises(TypeError):
        one_file()


# --- failures ----------------------------------------------------------------


class Callable:
    def __call__(self, p, c):
        return p


@pytest.mark.parametrize("func", [len, Callable()])
def test_objects_without_a_source_file(func):
    with pytest.raises(TypeError):
        one_file(func)


def unavailable_text(name):
    return (
        f"Source of '{name}' is not available: it was not loaded from a source file, or its source lines "
        "cannot be read."
    )


def test_function_of_a_module_without_file(monkeypatch):
    scratch = types.ModuleType("scratch_module")
    monkeypatch.setitem(sys.modules, "scratch_module", scratch)
    exec("def typed(p, c):\n    return p\n", scratch.__dict__)
    with pytest.raises(SourceUnavailableError) as caught:
        one_file(scratch.typed)
    assert isinstance(caught.value, OSError) and isinstance(caught.value, KeyError)
    assert str(caught.value) == unavailable_text("typed")


def test_function_without_source_lines_in_a_real_module(user_folder):
    real = user_folder({"real.py": "def f(p, c):\n    return p\n"})["real"]
    exec(compile("def g(p, c):\n    return c\n", "<scratch>", "exec"), real.__dict__)
    with pytest.raises(OSError) as caught:
        one_file(real.g)
    assert type(caught.value) is SourceUnavailableError and isinstance(caught.value, KeyError)
    assert str(caught.value) == unavailable_text("g")


# --- library folders inside the user's folder ---------------------------------

FAKELIB_BUILDER = "import fakelib\n\n\ndef build(p, c):\n    return fakelib.g(p)\n"
FAKELIB = "def g(v):\n    return v + 1\n"


@pytest.mark.parametrize("packages", ["site-packages", "dist-packages"])
def test_package_folders_below_the_user_folder_are_not_local(user_folder, packages):
    lib = f".venv/lib/python3.11/{packages}"
    mods = user_folder({"builder.py": FAKELIB_BUILDER, f"{lib}/fakelib.py": FAKELIB}, path_entries=[lib])
    assert one_file(mods["builder"].build) == "import fakelib\ndef build(p, c):\n    return fakelib.g(p)"


def test_the_interpreters_library_folders_are_not_local(user_folder, monkeypatch):
    mods = user_folder({"builder.py": FAKELIB_BUILDER, "lib/fakelib.py": FAKELIB}, path_entries=["lib"])
    folder = mods["__folder__"]
    real = sysconfig.get_paths()
    assert one_file(mods["builder"].build).endswith("def g(v):\n    return v + 1\n\n\nimport types as _types\n\n"
                                                    "fakelib = _types.ModuleType('fakelib')\nfakelib.g = g\n")
    monkeypatch.setattr(sysconfig, "get_paths", lambda *a, **k: dict(real, stdlib=str(folder / "lib")))
    assert one_file(mods["builder"].build) == "import fakelib\ndef build(p, c):\n    return fakelib.g(p)"


def test_a_user_folder_below_the_interpreters_prefix_stays_local(user_folder, monkeypatch):
    mods = user_folder({"helpers.py": "def twice(v):\n    return 2 * v\n",
                        "builder.py": "from helpers import twice\n\n\ndef build(p, c):\n    return twice(p)\n"})
    prefix = str(mods["__folder__"].parent)
    monkeypatch.setattr(sys, "base_prefix", prefix)
    monkeypatch.setattr(sys, "prefix", prefix)
    assert helper_names(one_file(mods["builder"].build)) == ["twice"]


# --- import lines the text needs ---------------------------------------------


def test_needed_import_lines_are_kept(user_folder, run_detached, tmp_path, monkeypatch):
    (tmp_path / "helpersx.py").write_text("VALUE = 100\n")
    monkeypatch.syspath_prepend(str(tmp_path))
    monkeypatch.delitem(sys.modules, "helpersx", raising=False)
    builder = """\
        import helpers
        import helpersx
        from json import (dumps, loads)
        from collections import (
            OrderedDict,
            namedtuple,
        )


        def build(p, c):
            return loads(dumps(helpers.twice(p))) + helpersx.VALUE + len(OrderedDict(a=c))
        """
    mods = user_folder({"helpers.py": "def twice(v):\n    return 2 * v\n", "builder.py": builder})
    text = one_file(mods["builder"].build)
    assert text.startswith(
        "from collections import (\n    OrderedDict,\n    namedtuple,\n)\n"
        "from json import (dumps, loads)\nimport helpersx" + OBJECTIVE_BANNER
    )
    assert run_detached(text, "build(3, 1)") == 107
    sys.modules.pop("helpersx", None)


# --- star imports --------------------------------------------------------------

STAR_BUILDER = """\
{imports}


def build(p, c):
    m = ConcreteModel()
    m.x = Var(range(2), domain=Binary, initialize=1)
    m.value = Objective(expr={weight} * m.x[0] + m.x[1], sense=maximize)
    return m
"""


def objective_value(model):
    import pyomo.environ as pyo

    return pyo.value(model.value)


@pytest.mark.parametrize(
    "imports, weight, kept, value",
    [
        ("from pyomo.environ import *", "2", "from pyomo.environ import *", 3),
        # math's log, which takes a base, over Pyomo's, as in the file.
        ("from pyomo.environ import *\nfrom math import *", "log(8, 2)",
         "from pyomo.environ import *\nfrom math import *", 4.0),
        ("import numpy as np\nimport os\nfrom pyomo.environ import *\nfrom math import *", "np.float64(floor(e))",
         "from pyomo.environ import *\nfrom math import *\nimport numpy as np", 3.0),
    ],
    ids=["pyomo", "pyomo-then-math", "with-named-imports"],
)
def test_star_imports_are_kept_first_in_the_files_order(user_folder, run_detached, imports, weight, kept, value):
    build = user_folder({"builder.py": STAR_BUILDER.format(imports=imports, weight=weight)})["builder"].build
    text = one_file(build)
    assert text.startswith(kept + "\ndef build(p, c):\n")
    assert objective_value(run_detached(text, lambda ns: ns["build"](None, None))) == value
    assert objective_value(build(None, None)) == value


def test_a_star_import_of_inlined_code_goes_and_its_own_star_import_stays(user_folder, run_detached):
    mods = user_folder({
        "roots.py": "from math import *\n\n\ndef root(v):\n    return sqrt(v)\n",
        "builder.py": "from roots import *\n\n\ndef build(p, c):\n    return root(p) + c\n",
    })
    text = one_file(mods["builder"].build)
    assert text.startswith("from math import *" + OBJECTIVE_BANNER) and "from roots" not in text
    assert run_detached(text, "build(9, 1)") == 4.0
