import collections

import numpy as np
import pandas as pd
import pytest

from tovarin.optimization import Bounds
from tovarin.optimization.Bounds import DecisionVars

I64 = "<class 'numpy.int64'>"


def registry(*declarations):
    d = DecisionVars()
    for method, *args in declarations:
        getattr(d, method)(*args)
    return d


@pytest.fixture
def d():
    return registry(("add_binary_vars", "x", 3), ("add_integer_vars", "y", (2, 2), 0, 5))


class StrName(str):
    pass


class TupleShape(tuple):
    pass


# --- registration ---------------------------------------------------------------------------

REGISTRATION_FAILURES = [
    (("add_binary_vars", 5, 3), "'name' must be a string, but got <class 'int'>"),
    (("add_binary_vars", 5, [2]), "'name' must be a string, but got <class 'int'>"),
    (("add_binary_vars", "my__tovarin_aux_binary_var1", 3),
     "the name '__tovarin_aux_binary_var' is reserved. Please rename your variable."),
    (("add_binary_vars", "", 3), "'name' must not be an empty string"),
    (("add_continuous_vars", "x", 1, 0, 1), "There is already a variable with name x"),
    (("add_binary_vars", "n", 0), "'shape' must be > 0, but got 0"),
    (("add_binary_vars", "n", [2, 3]), "'shape' must be an int or a tuple of ints, but got <class 'list'>"),
    (("add_binary_vars", "n", ()), "'shape' tuple must not be empty"),
    (("add_binary_vars", "n", (2, 0)), "All dimensions must be > 0, but got 0"),
    (("add_binary_vars", "n", (2, 2.0)), "All dimensions must be ints, but got <class 'float'>"),
    (("add_binary_vars", "n", np.int64(5)), f"'shape' must be an int or a tuple of ints, but got {I64}"),
    (("add_binary_vars", "n", (2, np.int64(3))), f"All dimensions must be ints, but got {I64}"),
    (("add_integer_vars", "n", 2, 3, 3), "'minimum' must be smaller than 'maximum', got 3, 3"),
    (("add_integer_vars", "n", 2, 0.0, 3), "'minimum' must be an int, but got <class 'float'>"),
    (("add_integer_vars", "n", 2, 0, np.int64(3)), f"'maximum' must be an int, but got {I64}"),
    (("add_continuous_vars", "n", 2, float("nan"), 1.0), "'minimum' must be smaller than 'maximum', got nan, 1.0"),
    (("add_continuous_vars", "n", 2, "0", 1), "'minimum' must be a number, but got <class 'str'>"),
    (("add_continuous_vars", "n", 2, 0, None), "'maximum' must be a number, but got <class 'NoneType'>"),
    (("add_categorical_vars", "n", (2,), 2, 1), "'minimum' must be smaller than 'maximum', got 2, 1"),
    (("add_categorical_vars", "n", 2, 1, "5"), "'maximum' must be an int, but got <class 'str'>"),
]


@pytest.mark.parametrize("call, message", REGISTRATION_FAILURES)
def test_registration_failure_changes_nothing(d, reported, call, message):
    method, *args = call
    before = list(d.vars)
    with reported(message):
        getattr(d, method)(*args)
    assert d.vars == before
    if isinstance(args[0], str) and args[0] not in ("x", "y"):
        assert args[0] not in d.get_var_names()


def test_patched_assert_error_gets_the_message_and_the_flow_goes_on(d, monkeypatch):
    seen = []
    monkeypatch.setattr(Bounds, "assert_error", lambda cond, msg: seen.append(msg))
    d.add_integer_vars("z", 2, 3, 3)
    assert seen == ["'minimum' must be smaller than 'maximum', got 3, 3"]
    assert d.vars[-1] == ("z", 1, 2, 3, 3)


def test_accepted_declarations_keep_the_callers_objects():
    lo, hi = np.float64(-1.5), np.float64(2.5)
    shape = TupleShape((2, 1))
    name = StrName("s")
    d = registry(
        ("add_binary_vars", "t", True),
        ("add_continuous_vars", "f", 2, lo, hi),
        ("add_continuous_vars", "i", 1, 0, 10),
        ("add_continuous_vars", "inf", 1, -float("inf"), float("inf")),
        ("add_integer_vars", "b", 1, False, True),
        ("add_categorical_vars", name, shape, 1, 3),
    )
    assert [v[0] for v in d.vars] == ["t", "f", "i", "inf", "b", "s"]
    assert d.vars[0] == ("t", 0, True, 0, 1)
    assert d.vars[1][3] is lo and d.vars[1][4] is hi
    assert type(d.vars[2][3]) is int and type(d.vars[2][4]) is int
    assert d.vars[5][0] is name and d.vars[5][2] is shape
    assert len(d.get_minimum_bounds()) == 1 + 2 + 1 + 1 + 1 + 2


def test_per_element_vectors(d):
    assert d.get_minimum_bounds() == [0] * 7
    assert d.get_maximum_bounds() == [1, 1, 1, 5, 5, 5, 5]
    assert d.get_variable_types() == [0, 0, 0, 1, 1, 1, 1]
    assert d.get_var_names() == ["x", "y"]
    lo = 2.5
    e = registry(("add_continuous_vars", "c", (2,), lo, 9.0))
    assert all(v is lo for v in e.get_minimum_bounds())
    empty = DecisionVars()
    assert empty.get_minimum_bounds() == empty.get_var_names() == empty.get_variable_types() == []


# --- text forms ------------------------------------------------------------------------------

GOLDEN = """Decision variables:
Integer    count           shape=(2, 3)  bounds=[0, 10]
Categorical c               shape=(4,)  bounds=[1, 5]
Continuous a_very_long_name_here shape=True  bounds=[0.0, inf]
Continuous größe           shape=2  bounds=[-1, 1.5]"""


def test_text_forms():
    d = registry(
        ("add_integer_vars", "count", (2, 3), 0, 10),
        ("add_categorical_vars", "c", (4,), 1, 5),
        ("add_continuous_vars", "a_very_long_name_here", True, 0.0, float("inf")),
        ("add_continuous_vars", "größe", 2, -1, 1.5),
    )
    assert str(d) == GOLDEN
    assert repr(d) == "DecisionVars(values=None)"
    assert str(DecisionVars()) == "Decision variables:"
    e = registry(("add_binary_vars", "x", 1))
    e.set_value({"x": 1})
    assert str(e) == "{'x': 1}" and repr(e) == "DecisionVars(values={'x': 1})"


# --- flattening ------------------------------------------------------------------------------

def _generator():
    yield 1
    yield [2.5]


@pytest.mark.parametrize(
    "value, flat",
    [
        (np.array(5), [5]),
        (np.float32(1.5), [1.5]),
        ([[1, 2], [3]], [1, 2, 3]),
        (True, [True]),
        (np.array([[1, 2], [3, 4]]), [1, 2, 3, 4]),
        (np.array([[1, 2], [3, 4]]).T, [1, 3, 2, 4]),
        ({1: "a"}, [1]),
        (pd.Series([4, 5]), [4, 5]),
        (_generator(), [1, 2.5]),
        (np.array([[1, 2], [3]], dtype=object), [1, 2, 3]),
        ((x for x in ()), []),
    ],
)
def test_flatten(value, flat):
    out = DecisionVars()._flatten(value)
    assert out == flat
    assert all(type(a) is type(b) for a, b in zip(out, flat))


@pytest.mark.parametrize(
    "value, type_text",
    [("s", "<class 'str'>"), (None, "<class 'NoneType'>"), (1j, "<class 'complex'>"), ([1, None], "<class 'NoneType'>"),
     (b"x", "<class 'bytes'>")],
)
def test_flatten_refuses(value, type_text, reported):
    with reported(f"Unsupported data type {type_text} for flattening."):
        DecisionVars()._flatten(value)


def test_flatten_of_a_self_containing_list_is_a_recursion_error():
    loop = [1]
    loop.append(loop)
    with pytest.raises(RecursionError):
        DecisionVars()._flatten(loop)


# --- element checks --------------------------------------------------------------------------

@pytest.fixture
def typed():
    return registry(
        ("add_binary_vars", "b", 2),
        ("add_integer_vars", "i", 2, 0, 5),
        ("add_categorical_vars", "k", 1, 1, 3),
        ("add_continuous_vars", "f", (2, 3), 0.0, 1.0),
        ("add_continuous_vars", "big", 1, 0, 2.0**53),
    )


@pytest.mark.parametrize(
    "name, value",
    [
        ("b", [0, 1]), ("b", [False, True]), ("b", [0.0, 1.0]), ("b", np.array([1, 0], dtype=np.int8)),
        ("i", np.array([0, 5], dtype=np.int32)), ("i", [np.int64(2), 3]), ("k", 2),
        ("f", [[0.5], [0.25, 1, 0], 0.0, True]), ("f", np.zeros((3, 2), dtype=np.float32)),
        ("big", 2**53), ("big", np.array([2**53])),
    ],
)
def test_validate_value_accepts(typed, name, value, shown):
    assert typed._validate_value(name, value) is None
    assert shown() == ""


NOT_FINITE = float("nan")


@pytest.mark.parametrize(
    "name, value, message",
    [
        ("b", [0, 2], "Binary 'b' must be 0/1, got 2"),
        ("b", [NOT_FINITE, 0], "Binary 'b' must be 0/1, got nan"),
        ("b", np.array([1.0, 2.0]), "Binary 'b' must be 0/1, got 2.0"),
        ("i", [1, 2.0], "Integer 'i' must be int, got <class 'float'>"),
        ("i", np.array([1.0, 2.0]), "Integer 'i' must be int, got <class 'float'>"),
        ("i", [1, 6], "Value 6 for 'i' violates bounds [0,5]"),
        ("k", 2.0, "Integer 'k' must be int, got <class 'float'>"),
        ("k", 0, "Value 0 for 'k' violates bounds [1,3]"),
        ("f", [NOT_FINITE] * 6, "Value nan for 'f' violates bounds [0.0,1.0]"),
        ("f", np.array(["a"] * 6), "Continuous 'f' must be numeric, got <class 'str'>"),
        ("f", np.array([[0, 0.5], [2, 0], [0, 3]]).T, "Value 2.0 for 'f' violates bounds [0.0,1.0]"),
        ("f", np.arange(6)[::-1].reshape(2, 3), "Value 5 for 'f' violates bounds [0.0,1.0]"),
        ("f", [1, 2, 3, 4, 5], "Value for 'f' has wrong size (expected 6)"),
        ("f", np.zeros(5), "Value for 'f' has wrong size (expected 6)"),
        ("big", np.array([2**53 + 1]), "Value 9007199254740993 for 'big' violates bounds [0,9007199254740992.0]"),
        ("big", [2**53 + 1], "Value 9007199254740993 for 'big' violates bounds [0,9007199254740992.0]"),
        ("zz", 1, "Unknown variable 'zz'"),
    ],
)
def test_validate_value_refuses(typed, reported, name, value, message):
    with reported(message):
        typed._validate_value(name, value)


def test_fast_and_generic_paths_agree_on_the_first_failing_element(typed, capsys):
    rng = np.random.default_rng(7)
    for _ in range(50):
        arr = rng.normal(0.5, 0.6, size=(2, 3)).astype(rng.choice([np.float32, np.float64]))
        arr = arr.T if rng.random() < 0.5 else arr
        outcomes = []
        for value in (arr, arr.tolist()):
            try:
                typed._validate_value("f", value)
                outcomes.append(None)
            except Exception:
                outcomes.append(capsys.readouterr().err)
        assert outcomes[0] == outcomes[1]


def outcome_of(check, capsys):
    capsys.readouterr()
    try:
        check()
    except Exception:
        return capsys.readouterr().err
    return None


# Long arrays (several thousand elements) with at most one bad element placed
# early, in the middle or in the last, partial stretch of the buffer.
BOUND_CASES = [
    (("add_continuous_vars", "v", 3000, -0.5, 2.5), np.int8, [0, 1, 2]),
    (("add_continuous_vars", "v", 3000, -0.5, 2.5), np.uint64, [0, 2, 3]),
    (("add_continuous_vars", "v", 3000, 0, 2**60), np.float64, [0.0, 2.0**60, 2.0**61]),
    (("add_continuous_vars", "v", 3000, -(2**60) - 1, 1), np.float64, [0.5, -(2.0**60), -(2.0**61)]),
    (("add_continuous_vars", "v", 3000, float("-inf"), float("inf")), np.int64, [0, -(2**63), 2**63 - 1]),
    (("add_continuous_vars", "v", 3000, float("-inf"), float("inf")), np.float32, [0.0, 1e30, float("nan")]),
    (("add_continuous_vars", "v", 3000, 1e30, 1e31), np.uint64, [2**64 - 1]),
    (("add_continuous_vars", "v", 3000, -1e30, -1e29), np.int16, [0]),
    (("add_continuous_vars", "v", 3000, -0.0, 0.5), np.float64, [0.0, -0.0, 0.25, 0.75]),
    (("add_integer_vars", "v", 3000, -3, 300), np.uint8, [0, 255]),
    (("add_integer_vars", "v", 3000, 2**63, 2**64 + 5), np.uint64, [2**63, 2**64 - 1, 0]),
    (("add_integer_vars", "v", 3000, -5, 5), np.int32, [0, -5, 5, 6, -6]),
    (("add_binary_vars", "v", 3000), np.int8, [0, 1, 2, -1]),
    (("add_binary_vars", "v", 3000), np.float64, [0.0, 1.0, -0.0, 0.5, float("nan")]),
    (("add_binary_vars", "v", 3000), np.bool_, [False, True]),
]


@pytest.mark.parametrize("declaration, dtype, values", BOUND_CASES)
def test_long_arrays_are_checked_as_their_lists_are(declaration, dtype, values, capsys):
    d = registry(declaration)
    for first in values:
        for bad in values:
            for place in (5, 1500, 2999):
                arr = np.full(3000, first, dtype=dtype)
                arr[place] = bad
                for value in (arr, arr[::-1], arr.reshape(60, 50)):
                    fast = outcome_of(lambda: d._validate_value("v", value), capsys)
                    assert fast == outcome_of(lambda: d._validate_value("v", value.tolist()), capsys)


# --- storing and item access -----------------------------------------------------------------

@pytest.mark.parametrize(
    "x, got",
    [(collections.OrderedDict(x=[0, 1, 0]), "OrderedDict"), (None, "NoneType"), (pd.Series({"x": 1}), "Series")],
)
def test_set_value_wants_exactly_a_dict(d, x, got):
    with pytest.raises(TypeError, match=rf"^Argument 'x' has incorrect type \(expected dict, got {got}\)$"):
        d.set_value(x)
    assert d.value is None


@pytest.mark.parametrize(
    "x, message",
    [
        ({}, "Missing values for variable(s): x, y"),
        ({"y": 1, "z": 1}, "Missing values for variable(s): x"),
        ({"x": [0, 0, 0], "y": [1] * 4, "z": 1}, "Unknown variable name(s) supplied: z"),
        ({"x": [0, 0, 0], "y": [1] * 4, 2: 0, 1: 0}, "Unknown variable name(s) supplied: 1, 2"),
        ({"x": [0, 0, 0], "y": [1] * 4, 2: 0, "a": 0}, "Unknown variable name(s) supplied: 2, a"),
        ({"x": [0, 0, 0], "y": [1, 2, 3, 9]}, "Value 9 for 'y' violates bounds [0,5]"),
    ],
)
def test_set_value_failure_keeps_the_stored_value(d, reported, x, message):
    stored = {"x": [1, 1, 1], "y": [0] * 4}
    d.set_value(stored)
    kept = d.value
    with reported(message):
        d.set_value(x)
    assert d.value is kept


def test_set_value_stores_a_new_dict_of_the_callers_objects(d):
    x = {"y": np.ones((2, 2), dtype=int), "x": [0, 1, 0]}
    d.set_value(x)
    assert d.value == x and d.value is not x
    assert list(d.value) == ["y", "x"] and d.value["y"] is x["y"] and d["x"] is x["x"]


def test_item_access_and_assignment(d, reported):
    with pytest.raises(ValueError, match="No values have been assigned yet."):
        d["x"]
    with reported("Missing values for variable(s): y"):
        d["x"] = [0, 0, 0]
    single = registry(("add_integer_vars", "a", 1, 0, 3))
    single["a"] = 1
    assert single["a"] == 1 and single.value == {"a": 1}
    with pytest.raises(KeyError, match="No value stored for variable 'b'"):
        single["b"]
    single.add_binary_vars("b", 1)
    assert single.value == {"a": 1}
    with reported("Missing values for variable(s): b"):
        single["a"] = 2
    assert single.value == {"a": 1}


# --- flat solutions and draws ----------------------------------------------------------------

ROUND_TRIP_REGISTRIES = [
    [("add_binary_vars", "b", 1)],
    [("add_binary_vars", "t", True), ("add_integer_vars", "i", 3, -2, 2)],
    [("add_categorical_vars", "k", (1,), 0, 4), ("add_continuous_vars", "f", (2, 3), -1.0, 1.0)],
    [("add_integer_vars", "i", (2, 3), 0, 10), ("add_continuous_vars", "c", 1, 0, 5), ("add_binary_vars", "b", 4)],
    [],
]


@pytest.mark.parametrize("declarations", ROUND_TRIP_REGISTRIES)
def test_draws_round_trip_through_flat_solutions(declarations):
    d = registry(*declarations)
    x = d.get_random_x()
    assert list(x) == d.get_var_names()
    back = d.delinearize(d.linearize(x))
    for (name, code, shape, lo, hi) in d.vars:
        value = x[name]
        if shape == 1 and isinstance(shape, int):
            assert type(value) is (float if code == 2 else int)
        else:
            expected_shape = (shape,) if isinstance(shape, int) else shape
            assert value.shape == expected_shape
            assert value.dtype == {0: np.int8, 1: np.int64, 2: np.float64, 3: np.int64}[code]
        assert np.all(np.asarray(value) >= lo) and np.all(np.asarray(value) <= hi)
        np.testing.assert_array_equal(back[name], value)
    d.set_value(x)
    assert d.value == x


def test_delinearize_example_shapes():
    d = registry(("add_continuous_vars", "a", 1, 0, 9), ("add_integer_vars", "v", 3, 0, 9),
                 ("add_integer_vars", "m", (2, 2), 0, 9))
    out = d.delinearize([1, 2, 3, 4, 5, 6, 7, 8])
    assert out["a"] == 1 and type(out["a"]) is int
    np.testing.assert_array_equal(out["v"], [2, 3, 4])
    np.testing.assert_array_equal(out["m"], [[5, 6], [7, 8]])
    one = registry(("add_binary_vars", "o", (1,)))
    assert one.delinearize((1,))["o"].shape == (1,)


@pytest.mark.parametrize(
    "x_lin, error, message",
    [
        (np.arange(7), TypeError, "'x_lin' must be a list or tuple of scalars"),
        ([0] * 6, ValueError, "Not enough values in x_lin"),
        ([0] * 8, ValueError, "Too many values in x_lin"),
    ],
)
def test_delinearize_refuses(d, x_lin, error, message):
    with pytest.raises(error, match=message):
        d.delinearize(x_lin)


def test_linearize_reads_names_only(d):
    x = {"y": np.arange(4).reshape(2, 2), "x": (1, 0, 1), "extra": "ignored"}
    assert d.linearize(x) == [1, 0, 1, 0, 1, 2, 3]
    assert d.linearize(pd.Series({"x": [1], "y": 2})) == [1, 2]
    with pytest.raises(KeyError, match="Missing value for variable 'y'"):
        d.linearize({"x": [0, 0, 0]})
    assert DecisionVars().linearize({}) == [] and DecisionVars().delinearize([]) == {}
    assert DecisionVars().get_random_x() == {}


@pytest.mark.parametrize(
    "value",
    [
        np.array([[1.5, -0.0], [np.inf, np.nan]]), np.arange(6, dtype=np.int8).reshape(2, 3).T,
        np.array([2**64 - 1, 0], dtype=np.uint64), np.array([-(2**63), 7], dtype=np.int64),
        np.array([0.1, 3e38], dtype=np.float32), np.array([True, False]), np.array(3.25), np.array([0.5], dtype=np.float16),
        np.array([1 + 2j]), np.array([1, 2], dtype=">i4"), np.arange(12.0)[::3], np.array([[1, [2]]], dtype=object),
    ],
)
def test_linearize_gives_the_elements_as_tolist_does(value):
    d = registry(("add_continuous_vars", "a", 1, 0, 1), ("add_continuous_vars", "b", 1, 0, 1))
    flat = d.linearize({"a": value, "b": [7, (8.5,)]})
    expected = d._flatten(value) + [7, 8.5]
    # Compared as text, so that nan equals nan and every type shows.
    assert repr([(type(v), v) for v in flat]) == repr([(type(v), v) for v in expected])
    if value.dtype != object:
        assert repr(flat[: value.size]) == repr(np.ravel(value).tolist())


@pytest.mark.parametrize(
    "declaration, message",
    [
        (("add_continuous_vars", "x", 2, 0, float("inf")), "Cannot draw a random value for 'x': bounds [0, inf] are not finite"),
        (("add_continuous_vars", "x", 2, -float("inf"), 0), "Cannot draw a random value for 'x': bounds [-inf, 0] are not finite"),
        (("add_continuous_vars", "x", 1, 0, 10**400), f"Cannot draw a random value for 'x': bounds [0, {10**400}] are not finite"),
        (("add_continuous_vars", "x", 1, -1e308, 1e308),
         "Cannot draw a random value for 'x': the width of bounds [-1e+308, 1e+308] is not finite"),
        (("add_integer_vars", "x", 1, 0, 2**63),
         f"Cannot draw a random value for 'x': bounds [0, {2**63}] exceed the 64-bit integer range"),
        (("add_categorical_vars", "x", 1, -(2**63) - 1, 0),
         f"Cannot draw a random value for 'x': bounds [{-(2**63) - 1}, 0] exceed the 64-bit integer range"),
    ],
)
def test_draws_from_unbounded_declarations_are_reported(declaration, message, reported):
    d = registry(declaration)
    with reported(message):
        d.get_random_x()


def test_draw_over_the_whole_64_bit_range():
    d = registry(("add_integer_vars", "w", 4, -(2**63), 2**63 - 1))
    assert d.get_random_x()["w"].dtype == np.int64
