import collections

import numpy as np
import pytest

from tovarin.optimization.Bounds import Bounds

I64 = "<class 'numpy.int64'>"


def test_constructor_keeps_the_callers_dict(capsys):
    c = {"a": 1.0}
    b = Bounds(c)
    assert b.c is c and b.bounds == {} and b.to_dict() is b.bounds
    assert Bounds(collections.OrderedDict(a=1)).c == {"a": 1}


@pytest.mark.parametrize(
    "c, message",
    [
        ([1], "'c' must be a dict, but got type <class 'list'>"),
        ({"a": 1, 1: 2}, "Key '1' in 'c' is not a string. Got type <class 'int'>"),
    ],
)
def test_constructor_refuses(c, message, reported):
    with reported(message):
        Bounds(c)


@pytest.mark.parametrize("lo, hi", [(0, 1), (1, 1), (0.5, 3), (True, True), (np.float64(0.5), np.float64(2))])
def test_relative_bounds_accepted_as_given(lo, hi):
    b = Bounds({})
    b.add_relative_bound("a", lo, hi)
    assert b.bounds["a"] == (0, lo, hi) and b.bounds["a"][1] is lo and b.bounds["a"][2] is hi


@pytest.mark.parametrize("lo, hi", [(0, 0), (-3, 2)])
def test_absolute_bounds_accepted_as_given(lo, hi):
    b = Bounds({})
    b.add_absolute_bound(key="a", min_deviation=lo, max_deviation=hi)
    assert b.to_dict() == {"a": (1, lo, hi)}


@pytest.mark.parametrize(
    "method, args, message",
    [
        ("add_relative_bound", (1, 0, 1), "'key' must be a string, but got type <class 'int'>"),
        ("add_relative_bound", ("a", -0.1, 1), "'min_ratio' must be in the interval [0,1], but got -0.1"),
        ("add_relative_bound", ("a", float("nan"), 1), "'min_ratio' must be in the interval [0,1], but got nan"),
        ("add_relative_bound", ("a", 0, 0.5), "'max_ratio' must be >= 1, but got 0.5"),
        ("add_relative_bound", ("a", np.int64(1), 1), f"'min_ratio' must be a number, but got type {I64}"),
        ("add_relative_bound", ("a", 0, np.float32(0.5)), "'max_ratio' must be a number, but got type <class 'numpy.float32'>"),
        ("add_absolute_bound", ("a", 1, 1), "'min_deviation' must be <= 0, but got 1"),
        ("add_absolute_bound", ("a", 0, -1), "'max_deviation' must be >= 0, but got -1"),
        ("add_absolute_bound", ("a", "0", 1), "'min_deviation' must be a number, but got type <class 'str'>"),
        ("add_absolute_bound", (None, 0, 1), "'key' must be a string, but got type <class 'NoneType'>"),
    ],
)
def test_add_refuses_and_changes_nothing(method, args, message, reported):
    b = Bounds({"a": 1})
    b.add_absolute_bound("a", -1, 1)
    kept = b.bounds["a"]
    with reported(message):
        getattr(b, method)(*args)
    assert b.bounds == {"a": kept} and b.bounds["a"] is kept


def test_repeated_key_keeps_its_place_with_the_last_triple():
    b = Bounds({})
    b.add_relative_bound("a", 0, 1)
    b.add_absolute_bound("b", 0, 1)
    b.add_absolute_bound("a", -1, 2)
    assert list(b.bounds.items()) == [("a", (1, -1, 2)), ("b", (1, 0, 1))]


def _bounded(**c):
    b = Bounds(c)
    for key in c:
        b.add_relative_bound(key, 0.5, 2)
    return b


def _set(attr, value):
    return lambda b: setattr(b, attr, value)


def _triple(key, triple):
    return lambda b: b.to_dict().__setitem__(key, triple)


def _const(key, value):
    return lambda b: b.c.__setitem__(key, value)


CHECK_FAILURES = [
    (_set("bounds", []), "'bounds' must be a dict, but got type <class 'list'>"),
    (_set("c", 5), "'c' must be a dict, but got type <class 'int'>"),
    (_const(1, 2), "Key '1' in 'c' is not a string."),
    (_triple(2, (0, 1, 1)), "Key '2' in 'bounds' is not a string."),
    (lambda b: b.c.__setitem__("b", 1.0), "'c' and 'bounds' must contain the same keys. Keys {'b'} are in c but missing in bounds."),
    (_triple("z", (0, 1, 1)), "'c' and 'bounds' must contain the same keys. Keys {'z'} are in bounds but missing in c."),
    (lambda b: (b.c.__setitem__("b", 1.0), b.to_dict().__setitem__("z", (0, 1, 1))),
     "'c' and 'bounds' must contain the same keys. Keys {'z'} are in bounds but missing in c. "
     "Keys {'b'} are in c but missing in bounds."),
    (_triple("a", [0, 1, 1]), "bounds['a'] must be a tuple of size 3, got <class 'list'> instead."),
    (_triple("a", (0, 1)), "bounds['a'] must be a tuple of size 3, got tuple of size 2."),
    (_triple("a", (2, 1, 1)), "For key 'a', bounds['a'][0] must be either 0 (relative bound) or 1 (absolute bound), got 2."),
    (_triple("a", (1.0, 1, 1)), "For key 'a', bounds['a'][0] must be either 0 (relative bound) or 1 (absolute bound), got 1.0."),
    (_triple("a", (np.int64(1), 1, 1)),
     "For key 'a', bounds['a'][0] must be either 0 (relative bound) or 1 (absolute bound), got 1."),
    (_triple("a", (0, "x", 1)), "For key 'a', bounds['a'][1] must be a number, got <class 'str'> instead."),
    (_triple("a", (0, 1, None)), "For key 'a', bounds['a'][2] must be a number, got <class 'NoneType'> instead."),
    (_const("a", [1, 2]), "For key 'a', c['a'] must be a numpy array or a number, got <class 'list'> instead."),
    # Pass order: a malformed triple of b is reported before a bad flag of a.
    (lambda b: b.bounds.update({"a": (2, 0, 1), "b": [0, 1, 1]}) or b.c.__setitem__("b", 1),
     "bounds['b'] must be a tuple of size 3, got <class 'list'> instead."),
]


@pytest.mark.parametrize("mutate, message", CHECK_FAILURES)
def test_check_reports_the_first_failing_pass(mutate, message, reported):
    b = _bounded(a=1.0)
    mutate(b)
    before = (b.c, dict(b.c) if isinstance(b.c, dict) else b.c, b.bounds)
    with reported(message):
        b.check()
    assert (b.c, b.bounds) == (before[0], before[2]) and b.c is before[0] and b.bounds is before[2]


@pytest.mark.parametrize(
    "c, triples",
    [
        ({}, {}),
        ({"a": 1}, {"a": (0, 2.0, 0.5)}),
        ({"a": np.array([1.0, 2.0]), "b": np.int32(3)}, {"a": (True, np.float32(-1), np.int8(1)), "b": (1, 0, 1)}),
    ],
)
def test_check_success(c, triples, capsys):
    b = Bounds(c)
    b.to_dict().update(triples)
    assert b.check() is None
    assert capsys.readouterr().out == "Bounds check successfully completed.\n"
