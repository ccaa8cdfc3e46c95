import collections
import copy
import json
import pickle
import re
import threading

import numpy as np
import orjson
import pytest
from conftest import FORWARDED, error_records, run_python
from heuristic_support import C, KEY, P, HM, Heuristic, model, starts, table_objective

import tovarin.optimization.Functions as Functions
import tovarin.utils.utils as utils

FIELDS = ["python_objective_function", "c", "heuristic_func_code", "neighbor_func_code", "improve_func_code",
          "_Heuristic__key", "maximize", "verbose"]
TEXTS = FIELDS[2:5]
START_LINE = "\nlist_of_x = start(p, c)"


def texts(h):
    return [getattr(h, f) for f in TEXTS]


def record_bodies():
    """The failure records, without their header lines."""
    parts = re.split(r"^--- .* key=[0-9a-f]{8}\n", error_records(), flags=re.M)
    return [p[:-1] for p in parts[1:]]


# --- load, class ---------------------------------------------------------------------


def test_module_binds_the_utility_and_standard_names():
    for name in ["error", "assert_error", "warning", "error_log", "info"]:
        assert getattr(HM, name) is getattr(utils, name)
    assert HM.Python_Objective_Function is Functions.Python_Objective_Function
    assert HM.deque is collections.deque and HM.np is np and HM.orjson is orjson
    assert (HM.copy, HM.json, HM.re) == (copy, json, re)


def test_plain_class_with_eight_fields_in_order():
    h = Heuristic("objective", {"a": 1}, 2, KEY, False)
    assert Heuristic.__bases__ == (object,)
    assert list(vars(h)) == FIELDS
    assert [getattr(h, f) for f in FIELDS] == ["objective", {"a": 1}, "", "", "", KEY, False, 2]


@pytest.mark.parametrize("round_trip", [lambda h: pickle.loads(pickle.dumps(h)), copy.deepcopy])
def test_pickle_and_deep_copy(round_trip):
    h = Heuristic(None, {"a": [1]}, 1, KEY, True)
    h.compile_manually(starts({"s": 1}), "def n(p, c, x):\n    return []", "")
    again = round_trip(h)
    assert type(again) is Heuristic and vars(again) == vars(h)


def test_objective_class_missing_fails_the_load():
    done = run_python(
        "import sys, types\n"
        "import tovarin.optimization\n"
        "sys.modules['tovarin.optimization.Functions'] = types.ModuleType('tovarin.optimization.Functions')\n"
        "import tovarin.optimization.Solver.Heuristic\n")
    assert done.returncode == 1
    assert ("ImportError: cannot import name 'Python_Objective_Function' from 'tovarin.optimization.Functions'"
            in done.stderr)


# --- constructor and text form ----------------------------------------------------


@pytest.mark.parametrize(
    "key, message",
    [
        (5, "'key' must be a string, but got type <class 'int'>"),
        (b"", "'key' must be a string, but got type <class 'bytes'>"),
        ("", "'key' must be a non-empty string."),
    ],
)
def test_constructor_refuses_a_bad_key(reported, key, message):
    with reported(message):
        Heuristic(None, {}, 0, key, True)


def test_fresh_text():
    h = Heuristic(None, {}, 0, KEY, True)
    assert h.to_string() == '{"heuristic_func_code": "", "neighbor_func_code": "", "improve_func_code": ""}'


def test_text_escapes_and_restores_exactly():
    h = model(starts({"s": "ä→\"'"}) + "\n# tail\n", "def n(p, c, x):\n\treturn ['\\n']", "")
    text = h.to_string()
    assert "\\u00e4" in text and "\\u2192" in text and text.isascii()
    again = Heuristic(None, {}, 0, "other", False)
    again.load_from_string(text)
    assert texts(again) == texts(h) and again.to_string() == text


def test_load_refuses_a_non_string(reported):
    h = Heuristic(None, {}, 0, KEY, True)
    with reported("'model_as_string' must be a string, got <class 'int'>"):
        h.load_from_string(5)


@pytest.mark.parametrize(
    "text, exc",
    [("nope", json.JSONDecodeError), ('{"heuristic_func_code": "a"}', KeyError), ("[]", TypeError)],
)
def test_failed_load_changes_nothing(text, exc):
    h = model(starts({"s": 1}), "def n(p, c, x):\n    return []", "")
    before = texts(h)
    with pytest.raises(exc):
        h.load_from_string(text)
    assert all(now is then for now, then in zip(texts(h), before))


def test_load_takes_texts_as_they_are():
    h = Heuristic(None, {}, 0, KEY, True)
    h.load_from_string('{"heuristic_func_code": "x = 1", "neighbor_func_code": "", "improve_func_code": ""}')
    assert texts(h) == ["x = 1", "", ""]


@pytest.mark.parametrize("member", ["heuristic_func_code", "neighbor_func_code", "improve_func_code"])
@pytest.mark.parametrize("value", [5, None, ["def f(p, c): pass"]], ids=repr)
def test_load_refuses_code_that_is_no_text(reported, member, value):
    h = model(starts({"s": 1}), "def n(p, c, x):\n    return []", "")
    before = texts(h)
    stored = {"heuristic_func_code": "x = 1", "neighbor_func_code": "", "improve_func_code": "", member: value}
    with reported(f"'{member}' must be a string, but got type {type(value)}"):
        h.load_from_string(json.dumps(stored))
    assert all(now is then for now, then in zip(texts(h), before))


# --- compile checks and naming ------------------------------------------------------


@pytest.mark.parametrize(
    "given, message",
    [
        ((5, "", ""), "'heuristic_func_code' must be a string"),
        (("", None, ""), "'neighbor_func_code' must be a string"),
        (("", "", b""), "'improve_func_code' must be a string"),
        ((5, None, b""), "'heuristic_func_code' must be a string"),
    ],
)
def test_compile_checks(reported, given, message):
    h = model(starts({"s": 1}))
    before = texts(h)
    with reported(message):
        h.compile_manually(*given)
    assert all(now is then for now, then in zip(texts(h), before))


def test_str_subclass_passes():
    class Source(str):
        pass

    h = model(Source("def s(p, c):\n    return []"))
    assert h.heuristic_func_code == "def s(p, c):\n    return []\nlist_of_x = s(p, c)"


@pytest.mark.parametrize(
    "start, name",
    [
        ("def s(p, c):\n    return []", "s"),
        ("def helper(v):\n    return v\n\ndef s(p, c):\n    return [helper({})]", "helper"),
        ("# def fake(p, c):\nx = 1", "fake"),
        ("text = 'def quoted (p, c)'", "quoted"),
        ("def  f  (p, c):\n    return []", "f"),
    ],
)
def test_start_code_is_named_by_its_first_def(start, name):
    h = model(start)
    assert texts(h) == [start + f"\nlist_of_x = {name}(p, c)", "", ""]


def test_neighbour_and_improvement_lines():
    h = model("def s(p, c): pass", "def nb(p, c, x): pass", "def better(p, c, l, t): pass")
    assert h.neighbor_func_code == "def nb(p, c, x): pass\nlist_of_x = nb(p, c, x)"
    assert h.improve_func_code == "def better(p, c, l, t): pass\nlist_of_x = better(p, c, list_of_x, time_limit)"


def test_blank_start_fails_naming(reported):
    h = Heuristic(None, {}, 0, KEY, True)
    with reported("Heuristic code must define a function(p, c) \u2192 list[dict]"):
        h.compile_manually(" \n ", "", "")
    assert texts(h) == [" \n ", "", ""]


def test_naming_failure_keeps_earlier_texts_named(reported):
    h = Heuristic(None, {}, 0, KEY, True)
    with reported("Neighbour code must define a function(p, c, x) \u2192 list[dict]"):
        h.compile_manually("def s(p, c): pass", "x = 1", "def imp(p, c, l, t): pass")
    assert texts(h) == ["def s(p, c): pass\nlist_of_x = s(p, c)", "x = 1", "def imp(p, c, l, t): pass"]


def test_improvement_naming_message(reported):
    h = Heuristic(None, {}, 0, KEY, True)
    with reported("Improve code must define a function(p, c, list_of_x, time_limit) \u2192 list[dict]"):
        h.compile_manually("", "", "pass")


# --- naming a named text again ----------------------------------------------------------


def test_naming_stored_texts_again_changes_nothing():
    h = model(starts({"s": 1}), "def n(p, c, x):\n    return []", "def imp(p, c, l, t):\n    return l")
    first = h.to_string()
    for _ in range(2):
        h.compile_manually(*texts(h))
        assert h.to_string() == first
    h._get_names()
    assert h.to_string() == first


def test_llm_compile_keeps_a_named_improvement(reported):
    h = model(starts({"s": 1}), "def n(p, c, x):\n    return []", "def imp(p, c, l, t):\n    return l")
    improvement = h.improve_func_code
    h.compile_with_LLM()
    assert texts(h) == ["", "", improvement]
    with reported("Solving terminated unexpectedly [1]\nSolving terminated unexpectedly"):
        h.optimize(P, 1.0)


def test_a_text_ending_in_another_call_gets_its_own():
    start = starts({"s": 1}) + "\nlist_of_x = other(p, c)"
    h = model(start)
    assert h.heuristic_func_code == start + START_LINE


# --- runners ---------------------------------------------------------------------------


def test_scope_order():
    peek = "    return [{'k': list(globals())[:4]}]"
    h = model("def s(p, c):\n" + peek, "def n(p, c, x):\n" + peek, "")
    assert h._heuristic(P, C)[0]["k"][:3] == ["list_of_x", "p", "c"]
    assert h._neighbors(P, C, {})[0]["k"] == ["list_of_x", "p", "c", "x"]
    h.compile_manually("", "", "def imp(p, c, l, t):\n" + peek)
    assert h._improve(P, C, [], 1.0)[0]["k"] == ["list_of_x", "p", "c", "time_limit"]


def test_user_code_works_on_copies():
    mutate = ("def m(p, c, x):\n    p['instance'].append(9); c['constants'].clear(); x['s'].append(1)\n"
              "    return [x]")
    improve = "def imp(p, c, xs, t):\n    xs[0]['s'].append(1); xs.append({})\n    return xs"
    p, c, x = {"instance": [1]}, {"constants": [3]}, {"s": [0]}
    h = model("", mutate, improve)
    assert h._neighbors(p, c, x) == [{"s": [0, 1]}]
    xs = [x]
    assert h._improve(p, c, xs, 1.0) == [{"s": [0, 1]}, {}]
    assert (p, c, x, xs) == ({"instance": [1]}, {"constants": [3]}, {"s": [0]}, [{"s": [0]}])


def test_top_level_code_runs_on_every_call(capsys):
    h = model('print("top")\n' + starts({"s": 1}))
    h._heuristic(P, C)
    h._heuristic(P, C)
    assert capsys.readouterr().out == "top\ntop\n"


def test_results_come_back_as_produced():
    h = model("class Tours(list):\n    pass\n\ndef s(p, c):\n    return Tours([{'s': 1}])",
              "", "def imp(p, c, xs, t):\n    return [{'t': t}]")
    assert type(h._heuristic(P, C)).__name__ == "Tours"
    limit = 2.75
    assert h._improve(P, C, [], limit)[0]["t"] is limit


# --- the runners' guard ----------------------------------------------------------------

GUARD_ROWS = {
    "tuple result": (dict(start="def s(p, c):\n    return ({},)"), "_heuristic", "[1]", "InternalErrorForwarding"),
    "neighbour raises": (dict(start="", neigh="def n(p, c, x):\n    return [1 / 0]"), "_neighbors", None,
                         "ZeroDivisionError"),
    "syntax error": (dict(loaded="def s(p, c):\n    return [\nlist_of_x = s(p, c)"), "_heuristic", None,
                     "SyntaxError"),
    "exit request": (dict(start="def s(p, c):\n    raise SystemExit(2)"), "_heuristic", None, "SystemExit: 2"),
    "sentinel": (dict(start="def s(p, c):\n    raise Exception('InternalErrorForwarding')"), "_heuristic", None,
                 "Exception: InternalErrorForwarding"),
    "lock in p": (dict(start=starts({})), "lock", None, "TypeError"),
    "improver gives None": (dict(start="", improve="def imp(p, c, xs, t):\n    return None"), "_improve", "[3]",
                            "InternalErrorForwarding"),
    "neighbour gives nothing": (dict(start="", neigh="def n(p, c, x):\n    pass"), "_neighbors", "[2]",
                                "InternalErrorForwarding"),
}


@pytest.mark.parametrize("row", GUARD_ROWS)
def test_runner_failures_are_logged_reported_and_forwarded(capsys, row):
    texts_given, runner, marker, named = GUARD_ROWS[row]
    if "loaded" in texts_given:
        h = Heuristic(table_objective(), C, 0, KEY, True)
        h.load_from_string(json.dumps({"heuristic_func_code": texts_given["loaded"], "neighbor_func_code": "",
                                       "improve_func_code": ""}))
    else:
        h = model(texts_given["start"], texts_given.get("neigh", ""), texts_given.get("improve", ""))
    calls = {
        "_heuristic": (lambda: h._heuristic(P, C), "heuristic_func_code"),
        "lock": (lambda: h._heuristic({"lock": threading.Lock()}, C), "heuristic_func_code"),
        "_neighbors": (lambda: h._neighbors(P, C, {"s": 1}), "neighbor_func_code"),
        "_improve": (lambda: h._improve(P, C, [{"s": 1}], 1.0), "improve_func_code"),
    }
    call, field = calls[runner]
    capsys.readouterr()
    with pytest.raises(Exception) as caught:
        call()
    e = caught.value
    assert type(e) is Exception and e.args == FORWARDED
    assert e.__cause__ is None and e.__suppress_context__
    lines = ([f"Solving terminated unexpectedly {marker}"] if marker else []) + ["Solving terminated unexpectedly"]
    assert capsys.readouterr().err.splitlines() == lines
    (body,) = record_bodies()
    stored = getattr(h, field)
    assert body.endswith("\n\n\n\n" + stored) and "\nlist_of_x = " in stored
    trace = body[:-len(stored) - 4]
    assert trace.endswith("\n") and named in trace and "NoneType: None" not in trace


def test_ctrl_c_in_user_code_is_a_new_keyboard_interrupt(capsys):
    h = model("def s(p, c):\n    raise KeyboardInterrupt('from user code')")
    capsys.readouterr()
    with pytest.raises(KeyboardInterrupt) as caught:
        h._heuristic(P, C)
    assert caught.value.args == ("KeyboardInterrupt",)
    assert error_records() == "" and capsys.readouterr().err == ""
