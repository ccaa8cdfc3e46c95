"""What a failure carries to the caller: the forwarding sentinel keeps its
type and text and brings what was shown as notes, and a builder captured
from the user's files fails at the user's own file and line."""

import itertools
import re
import traceback

import pyomo.environ as pyo
import pytest

from conftest import FORWARDED, error_records
from core_support import KEY, SMALL, BinaryItems, Model, encoded, failed
from source_support import user_folder  # noqa: F401
from tovarin.optimization import SourceText
from tovarin.optimization.Functions import Pyomo_Function
from tovarin.optimization.ModelBridge import PyomoModel
from tovarin.utils import utils

BUILDER_SHOWN = "Error in the function for creating the pyomo model:"

# A builder whose helper lives in a second file and fails there; module
# names are new for each test, as a user's folder is imported only once.
SHOP = (
    "import pyomo.environ as pyo\n"
    "from {rules} import stock\n"
    "\n"
    "\n"
    "def build(p, c):\n"
    "    m = pyo.ConcreteModel()\n"
    "    n = stock(p)\n"
    "    m.x = pyo.Var(range(n), domain=pyo.Binary)\n"
    "    m.o = pyo.Objective(expr=sum(m.x[i] for i in range(n)), sense=pyo.maximize)\n"
    "    return m\n"
)
RULES = (
    '"""Rules of the shop."""\n'
    "from typing import no_type_check\n"
    "\n"
    "\n"
    "@no_type_check\n"
    "def stock(p):\n"
    '    if p["n"] > 3:\n'
    '        raise ValueError(f"only 3 in stock, asked {p[\'n\']}")\n'
    '    return p["n"]\n'
)
SHOPS = itertools.count()


def sentinel(caught):
    e = caught.value
    assert type(e) is Exception and e.args == FORWARDED
    return e


@pytest.mark.parametrize("call", [lambda m: utils.assert_error(False, m), lambda m: utils.error(m)])
def test_a_shown_check_goes_along_as_the_note(call):
    with pytest.raises(Exception) as caught:
        call("'n' must be > 0, but got -1")
    assert sentinel(caught).__notes__ == ["'n' must be > 0, but got -1"]
    assert traceback.format_exception(caught.value)[-1] == "'n' must be > 0, but got -1\n"


def test_a_reported_failure_notes_the_message_and_what_went_wrong():
    m = Model(BinaryItems(), {}, dict(SMALL), KEY, 0, -1)
    with pytest.raises(Exception) as caught:
        m.load_from_string(encoded([("finetuning_mode", -1)]))
    e = sentinel(caught)
    assert e.__cause__ is None and e.__suppress_context__ is True
    assert e.__notes__ == [failed("Loading"), "KeyError: 'binary_only'"]
    shown = "".join(traceback.format_exception(e))
    assert shown.endswith("Exception: InternalErrorForwarding\n" + failed("Loading") +
                          "\nKeyError: 'binary_only'\n")


def test_a_check_inside_a_guard_is_forwarded_with_its_note():
    with pytest.raises(Exception) as caught:
        Model(BinaryItems(), {}, dict(SMALL), KEY, 0, 7)
    e = sentinel(caught)
    assert e.__notes__ == ["'finetuning_mode' value of 7 is not supported."]


def record_texts():
    """The texts of this test's failure records, each without its header line."""
    records = re.split(r"^(?=--- \d{4}-)", error_records(), flags=re.M)[1:]
    return [record.split("\n", 1)[1].rstrip("\n") for record in records]


def test_a_failure_record_is_the_python_traceback_of_the_failure(shop):
    # Inside the compiled code: no Python frame, the failure's one line.
    m = Model(BinaryItems(), {}, dict(SMALL), KEY, 0, -1)
    with pytest.raises(Exception):
        m.load_from_string(encoded([("finetuning_mode", -1)]))
    # Through a function of the user's: its frames, then the line.
    pm = PyomoModel(0, KEY)
    pm.compile(shop[0], True)

    def evaluate(p, c, solver_params):
        raise ValueError("bad builder")

    pm.pyomo_func.evaluate = evaluate
    with pytest.raises(Exception):
        pm.get_pyomo_model({}, {}, {})
    compiled_code, user_code = record_texts()
    assert compiled_code == "KeyError: 'binary_only'"
    assert user_code.startswith("Traceback (most recent call last):\n")
    assert ', in evaluate\n    raise ValueError("bad builder")\nValueError: bad builder' in user_code


@pytest.fixture
def shop(user_folder):  # noqa: F811
    """build, and the files of build and of its helper."""
    n = next(SHOPS)
    shop, rules = f"shop{n}", f"shop_rules{n}"
    folder = user_folder({f"{shop}.py": SHOP.format(rules=rules), f"{rules}.py": RULES})
    return folder[shop].build, folder["__folder__"] / f"{shop}.py", folder["__folder__"] / f"{rules}.py"


def test_the_builder_knows_where_its_functions_were_written(shop):
    build, shop_file, rules_file = shop
    origins = SourceText.source_origins(build)
    assert origins == {"build": (str(shop_file), 5), "stock": (str(rules_file), 5)}
    pm = PyomoModel(0, KEY)
    pm.compile(build, True)
    assert pm.pyomo_func.origins == origins
    assert "origins" not in pm.to_string()
    assert isinstance(pm.get_pyomo_model({"n": 2}, {}, {}), pyo.ConcreteModel)


def test_a_failing_builder_names_the_users_files_and_lines(shop, capsys):
    build, shop_file, rules_file = shop
    pm = PyomoModel(0, KEY)
    pm.compile(build, True)
    with pytest.raises(Exception) as caught:
        pm.get_pyomo_model({"n": 5}, {}, {})
    out = capsys.readouterr().out
    expected = [
        f'  File "{shop_file}", line 7, in build\n    n = stock(p)\n',
        f'  File "{rules_file}", line 8, in stock\n'
        "    raise ValueError(f\"only 3 in stock, asked {p['n']}\")\n",
    ]
    assert all(frame in out for frame in expected)
    [note] = sentinel(caught).__notes__
    assert note.startswith(BUILDER_SHOWN + "\nTraceback (most recent call last):\n")
    assert all(frame in note for frame in expected)
    assert note.endswith("ValueError: only 3 in stock, asked 5")


def test_a_reloaded_builder_runs_as_plain_text(shop, capsys):
    build, _, _ = shop
    pm = PyomoModel(0, KEY)
    pm.compile(build, True)
    loaded = PyomoModel(0, KEY)
    loaded.load_from_string(pm.to_string())
    assert loaded.pyomo_func.origins is None
    with pytest.raises(Exception):
        loaded.get_pyomo_model({"n": 5}, {}, {})
    out = capsys.readouterr().out
    assert 'File "<string>"' in out and "shop_rules" not in out


@pytest.mark.parametrize(
    "origins",
    [None, {}, {"build": ("elsewhere.py",)}, {"build": ("elsewhere.py", 0)}, {"build": ("elsewhere.py", True)}],
)
def test_origins_that_place_nothing_leave_the_text_as_it_is(origins):
    builder = Pyomo_Function("def build(p, c):\n    return 1 / 0\n", True)
    builder.origins = origins
    report = builder.evaluate({}, {}, {})
    assert 'File "<string>", line 2, in build' in report and "elsewhere.py" not in report


def test_future_imports_reach_the_later_statements():
    code = ("from __future__ import annotations\n\n"
            "def build(p, c) -> Undefined:\n    return build.__annotations__['return']\n")
    builder = Pyomo_Function(code, True)
    builder.origins = {"build": ("/nowhere/b.py", 40)}
    assert builder.evaluate({}, {}, {}) == "Undefined"
