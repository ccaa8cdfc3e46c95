"""Constants as one float vector and back, and the limit vectors of a bounds mapping."""
import collections
import copy

import numpy as np
import pytest

import tovarin.optimization.Finetuning.TuningConstants as tc
from tovarin.optimization.Finetuning.TuningConstants import delinearize_c, linearize_bounds, linearize_c

PUBLIC = ["assert_error", "copy", "delinearize_c", "error", "error_log", "greedy_search", "greedy_search_pyomo",
          "info", "json", "linearize_bounds", "linearize_c", "np", "os", "random", "re", "traceback", "warning"]
FUNCTIONS = ["linearize_c", "delinearize_c", "linearize_bounds", "greedy_search", "greedy_search_pyomo"]


def same(a, b):
    """Deep equality that tells arrays, their dtypes and float scalars apart."""
    if isinstance(a, dict):
        return type(b) is dict and list(a) == list(b) and all(same(a[k], b[k]) for k in a)
    if isinstance(a, (list, tuple)):
        return type(b) is type(a) and len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, np.ndarray):
        return isinstance(b, np.ndarray) and a.dtype == b.dtype and a.shape == b.shape and np.array_equal(a, b)
    return type(a) is type(b) and a == b


# ---- module ---------------------------------------------------------------------------------------------

def test_module_names_and_function_order():
    assert sorted(n for n in vars(tc) if not n.startswith("_")) == PUBLIC
    assert [n for n in vars(tc) if n in FUNCTIONS] == FUNCTIONS


def test_keywords_and_argument_count():
    v, info = linearize_c(c={"a": 1})
    assert same(delinearize_c(info_dict=info, c_lin=v), {"a": np.float64(1.0)})
    lo, hi = linearize_bounds(bounds={"a": (1, -1, 1)}, c={"a": 1}, c_lin=v)
    assert lo.tolist() == [0.0] and hi.tolist() == [2.0]
    for call in (lambda: linearize_c(), lambda: linearize_c(1, 2), lambda: delinearize_c(v),
                 lambda: linearize_bounds(v, {"a": 1})):
        with pytest.raises(TypeError):
            call()


def test_error_is_looked_up_at_each_call(monkeypatch):
    seen = []

    def recording(message):
        seen.append(message)
        raise LookupError(message)

    monkeypatch.setattr(tc, "error", recording)
    with pytest.raises(LookupError):
        linearize_c({"a": "s"})
    assert seen == ["Unsupported type: <class 'str'>"]


def test_a_patched_error_that_returns_leaves_a_gap(monkeypatch):
    monkeypatch.setattr(tc, "error", lambda message: None)
    v, info = linearize_c({"a": "s", "b": 2})
    assert v.tolist() == [2.0]
    assert info == {"type": "dict", "items": {"a": None, "b": {"type": "scalar", "index": 0}}}


@pytest.mark.parametrize("name", ["assert_error", "info"])
def test_assert_error_and_info_are_bound_at_load(monkeypatch, reported, name):
    calls = []
    monkeypatch.setattr(tc, name, lambda *args: calls.append(args))
    with reported("'bounds' must be a dict, but got type <class 'list'>"):
        linearize_bounds(np.zeros(0), {}, [])
    assert calls == []


# ---- round trips ----------------------------------------------------------------------------------------

def test_the_documented_round_trip():
    c = {"a": 2, "b": np.array([[1, 2], [3, 4]])}
    v, info = linearize_c(c)
    assert v.dtype == np.float64 and v.tolist() == [2.0, 1.0, 2.0, 3.0, 4.0]
    assert info == {"type": "dict", "items": {
        "a": {"type": "scalar", "index": 0},
        "b": {"type": "ndarray", "shape": (2, 2), "dtype": "int64", "start": 1, "end": 5}}}
    assert [list(node) for node in info["items"].values()] == [["type", "index"],
                                                               ["type", "shape", "dtype", "start", "end"]]
    back = delinearize_c(v, info)
    assert same(back, {"a": np.float64(2.0), "b": np.array([[1.0, 2.0], [3.0, 4.0]])})


def fortran():
    return np.asfortranarray(np.arange(6).reshape(2, 3))


@pytest.mark.parametrize("c, vector, expected", [
    ({}, [], {}),
    ((1, 2), [1.0, 2.0], [np.float64(1.0), np.float64(2.0)]),
    (True, [1.0], np.float64(1.0)),
    (np.float32(0.1), [float(np.float32(0.1))], np.float64(float(np.float32(0.1)))),
    ({"x": [1, (2.5, {"y": np.zeros(0)})], "z": {"w": np.int8(3)}}, [1.0, 2.5, 3.0],
     {"x": [np.float64(1.0), [np.float64(2.5), {"y": np.zeros(0)}]], "z": {"w": np.float64(3.0)}}),
    (np.array(7), [7.0], np.array(7.0)),
    ({"e": np.zeros((0, 3), dtype=int)}, [], {"e": np.zeros((0, 3))}),
    (np.array([True, False]), [1.0, 0.0], np.array([1.0, 0.0])),
    (fortran(), [0.0, 1.0, 2.0, 3.0, 4.0, 5.0], np.arange(6.0).reshape(2, 3)),
    (np.arange(6).reshape(2, 3).T, [0.0, 3.0, 1.0, 4.0, 2.0, 5.0], np.array([[0.0, 3.0], [1.0, 4.0], [2.0, 5.0]])),
    (np.arange(12).reshape(3, 4)[:, ::2], [0.0, 2.0, 4.0, 6.0, 8.0, 10.0], np.array([[0.0, 2], [4, 6], [8, 10]])),
    (np.array([2**64 - 1], dtype=np.uint64), [float(2**64 - 1)], np.array([float(2**64 - 1)])),
    (np.array([1.5], dtype=np.float16), [1.5], np.array([1.5])),
    (np.array([1, 2.5], dtype=object), [1.0, 2.5], np.array([1.0, 2.5])),
    (np.array([3.0]).view(np.ndarray).astype(">f8"), [3.0], np.array([3.0])),
], ids=["empty", "tuple", "bool", "float32", "nested", "0-d", "0x3", "bools", "fortran", "transposed", "strided",
        "uint64", "float16", "object", "big-endian"])
def test_round_trips(c, vector, expected):
    before = copy.deepcopy(c)
    v, info = linearize_c(c)
    assert v.dtype == np.float64 and v.ndim == 1 and v.tolist() == vector
    assert same(delinearize_c(v, info), expected)
    assert same(c, before) if not isinstance(c, np.ndarray) else np.array_equal(c, before)


def test_node_details():
    _, info = linearize_c({"s": np.array(7), "e": np.zeros((0, 3), dtype=np.int32)})
    assert info["items"]["s"] == {"type": "ndarray", "shape": (), "dtype": "int64", "start": 0, "end": 1}
    assert info["items"]["e"] == {"type": "ndarray", "shape": (0, 3), "dtype": "int32", "start": 1, "end": 1}
    assert linearize_c((1, 2))[1] == {"type": "list", "elements": [{"type": "scalar", "index": 0},
                                                                  {"type": "scalar", "index": 1}]}


def test_dict_subclass_follows_its_own_order():
    c = collections.OrderedDict(a=1, b=2)
    c.move_to_end("a")
    v, info = linearize_c(c)
    assert v.tolist() == [2.0, 1.0] and list(info["items"]) == ["b", "a"]


def test_returned_arrays_are_views():
    v, info = linearize_c({"b": np.zeros((2, 2)), "s": 1.0})
    back = delinearize_c(v, info)
    back["b"][1, 1] = 9.0
    assert v[3] == 9.0
    assert type(back["s"]) is np.float64


# ---- refusals -------------------------------------------------------------------------------------------

@pytest.mark.parametrize("value, shown_type", [
    ("s", "<class 'str'>"), (None, "<class 'NoneType'>"), (np.bool_(True), "<class 'numpy.bool'>"),
    (1j, "<class 'complex'>"), (np.complex128(1), "<class 'numpy.complex128'>"), (object(), "<class 'object'>"),
    ({"a": [1, "x"]}, "<class 'str'>"), ({"a": np.array(["x"]), "b": "s"}, "<class 'str'>"),
])
def test_unsupported_values(reported, value, shown_type):
    with reported("Unsupported type: " + shown_type):
        linearize_c(value)


@pytest.mark.parametrize("value, exc, text", [
    (np.array(["x"]), ValueError, "could not convert string to float: 'x'"),
    (10**400, OverflowError, "int too large to convert to float"),
    ({"a": np.array([10**400], dtype=object)}, OverflowError, "int too large to convert to float"),
])
def test_conversion_errors_are_the_interpreters(value, exc, text):
    with pytest.raises(exc, match=text):
        linearize_c(value)


def test_self_containing_list():
    loop = [1.0]
    loop.append(loop)
    with pytest.raises(RecursionError):
        linearize_c(loop)


@pytest.mark.parametrize("vector, node, exc", [
    (np.zeros(3), {"type": "set"}, None),
    (np.zeros(3), {"type": "scalar", "index": 9}, IndexError),
    (np.zeros(3), {"type": "ndarray", "shape": (2, 2), "dtype": "float64", "start": 0, "end": 4}, ValueError),
])
def test_delinearize_failures(reported, vector, node, exc):
    if exc is None:
        with reported("Unknown type in info_dict: set"):
            delinearize_c(vector, node)
    else:
        with pytest.raises(exc):
            delinearize_c(vector, node)


# ---- linearize_bounds -----------------------------------------------------------------------------------

V3 = np.array([1.0, 2.0, 3.0])


@pytest.mark.parametrize("c_lin, c, bounds, message", [
    (V3, {"a": 1.0}, [], "'bounds' must be a dict, but got type <class 'list'>"),
    (V3, [], {}, "'c' must be a dict, but got type <class 'list'>"),
    (V3, {1: 1.0}, {1: (0, 1, 1)}, "Key '1' in dict 'c' is not a string."),
    (V3, {"a": 1.0}, {"a": (0, 1, 1), 2: (0, 1, 1)}, "Key '2' in dict 'bounds' is not a string."),
    (V3, {"a": 1.0}, {"a": (0, 1, 1), "z": (0, 1, 1)},
     "'c' and 'bounds' must contain the same keys. Keys {'z'} are in bounds but missing in c."),
    (V3, {"a": 1.0, "b": 1.0}, {"a": (0, 1, 1)},
     "'c' and 'bounds' must contain the same keys. Keys {'b'} are in c but missing in bounds."),
    (V3, {"a": 1.0, "b": 1.0}, {"a": (0, 1, 1), "z": (0, 1, 1)},
     "'c' and 'bounds' must contain the same keys. Keys {'z'} are in bounds but missing in c. "
     "Keys {'b'} are in c but missing in bounds."),
    (V3, {"a": 1.0}, {"a": [0, 1, 1]}, "bounds['a'] must be a tuple of size 3, got <class 'list'> instead."),
    (V3, {"a": 1.0}, {"a": (0, 0.5)}, "bounds['a'] must be a tuple of size 3, got tuple of size 2."),
    (V3, {"a": 1.0, "b": 1.0}, {"a": (2, 0, 1), "b": (0, 1)},
     "bounds['b'] must be a tuple of size 3, got tuple of size 2."),
    (V3, {"a": 1.0}, {"a": (2, 0.5, 1.5)},
     "For key 'a', bounds['a'][0] must be either 0 (relative bound) or 1 (absolute bound), got 2."),
    (V3, {"a": 1.0}, {"a": (0.0, 0.5, 1.5)},
     "For key 'a', bounds['a'][0] must be either 0 (relative bound) or 1 (absolute bound), got 0.0."),
    (V3, {"a": 1.0}, {"a": (np.int64(0), 0.5, 1.5)},
     "For key 'a', bounds['a'][0] must be either 0 (relative bound) or 1 (absolute bound), got 0."),
    (V3, {"a": 1.0}, {"a": (0, "x", 1.5)}, "For key 'a', bounds['a'][1] must be a number, got <class 'str'> instead."),
    (V3, {"a": 1.0}, {"a": (0, 0.5, None)},
     "For key 'a', bounds['a'][2] must be a number, got <class 'NoneType'> instead."),
    (V3, {"a": [1.0]}, {"a": (0, 0.5, 1.5)},
     "For key 'a', c['a'] must be a numpy array or a number, got <class 'list'> instead."),
    (V3, {"a": {"b": 1.0}}, {"a": (0, 0.5, 1.5)},
     "For key 'a', c['a'] must be a numpy array or a number, got <class 'dict'> instead."),
    ([1.0], {"a": 1.0}, {"a": (0, 0.5, 1.5)}, "'c_lin' must be a numpy array, but got type <class 'list'>"),
    (np.zeros((1, 1)), {"a": 1.0}, {"a": (0, 0.5, 1.5)}, "Shape mismatch: 2 vs. 1"),
    (np.zeros(2), {"a": np.zeros(3)}, {"a": (0, 0.5, 1.5)}, "Shape mismatch: 3 vs. 2"),
], ids=lambda x: None)
def test_bounds_refusals(reported, c_lin, c, bounds, message):
    before = copy.deepcopy((c_lin, c, bounds))
    with reported(message):
        linearize_bounds(c_lin, c, bounds)
    assert repr((c_lin, c, bounds)) == repr(before)


@pytest.mark.parametrize("value, bound, lower, upper", [
    (2.0, (0, 0.5, 1.5), 1.0, 3.0),
    (2.0, (1, -0.5, 0.5), 1.5, 2.5),
    (-2.0, (0, 0.5, 1.5), -1.0, -3.0),
    (0.0, (0, 0.5, 1.5), 0.0, 0.0),
    (2.0, (True, -0.5, 0.5), 1.5, 2.5),
    (2.0, (False, 0.5, 1.5), 1.0, 3.0),
    (3, (1, -1, 1), 2.0, 4.0),
])
def test_derivation(value, bound, lower, upper):
    v, _ = linearize_c({"a": value})
    lo, hi = linearize_bounds(v, {"a": value}, {"a": bound})
    assert lo.tolist() == [lower] and hi.tolist() == [upper] and lo.dtype == np.float64


def test_array_limits_follow_the_vector():
    c = {"s": 1.0, "m": np.array([[1.0, 2.0], [3.0, 4.0]]), "t": 5.0}
    v, _ = linearize_c(c)
    lo, hi = linearize_bounds(v, c, {"s": (1, 0, 0), "m": (0, 0.5, 2.0), "t": (1, -1, 1)})
    assert lo.tolist() == [1.0, 0.5, 1.0, 1.5, 2.0, 4.0]
    assert hi.tolist() == [1.0, 2.0, 4.0, 6.0, 8.0, 6.0]
