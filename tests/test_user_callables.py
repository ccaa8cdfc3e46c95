import enum
import math
import pickle
import subprocess
import sys

import numpy as np
import pytest

import tovarin.optimization.ObjectiveBridge.UserCallables as UC
from conftest import HANG_SECONDS, FORWARDED
from tovarin.optimization.ObjectiveBridge.UserCallables import Types, allDifferent, equal, error, norm, numCommon
from tovarin.utils import utils

VECTOR_TYPE = "'vector' must be a list, tuple, or 1D numpy array, but got {}"
ONE_D = "'vector' must be 1D, got {}D array"
ELEMENTS = "All elements of 'vector' must be numbers"
TYPE_ID = "'typeID' must be a positive number, but got type {}"


class TestModule:
    def test_public_names(self):
        assert sorted(n for n in vars(UC) if not n.startswith("_")) == sorted(
            ["Types", "error", "allDifferent", "norm", "numCommon", "equal", "np", "Enum"]
        )
        assert not hasattr(UC, "__all__") and not hasattr(UC, "assert_error")
        assert UC.np is np and UC.Enum is enum.Enum

    def test_types_is_a_plain_enumeration(self):
        assert issubclass(Types, enum.Enum) and not issubclass(Types, int)
        assert [(m.name, m.value) for m in Types] == [("BINARY", 0), ("INTEGER", 1), ("CONTINUOUS", 2), ("CATEGORICAL", 3)]
        assert Types.BINARY != 0 and Types(2) is Types.CONTINUOUS
        assert Types.__module__ == UC.__name__ and Types.__qualname__ == "Types"
        assert pickle.loads(pickle.dumps(Types.CATEGORICAL)) is Types.CATEGORICAL


class TestError:
    def test_raises_an_empty_assertion(self):
        with pytest.raises(AssertionError) as caught:
            error()
        assert caught.value.args == ()

    def test_returns_none_without_assertions(self):
        code = "from tovarin.optimization.ObjectiveBridge.UserCallables import error; print(error())"
        done = subprocess.run([sys.executable, "-O", "-c", code], capture_output=True, text=True, timeout=HANG_SECONDS)
        assert (done.returncode, done.stdout, done.stderr) == (0, "None\n", "")


class TestAllDifferent:
    @pytest.mark.parametrize(
        "value, expected", [([], True), ([1, 2, 2], False), ([1, 1.0], False), ([1, True], False), ("abc", True), ((3, 4), True)]
    )
    def test_values(self, value, expected):
        result = allDifferent(value)
        assert type(result) is bool and result is expected

    @pytest.mark.parametrize("value", [[[1], [2]], np.array([[1, 2], [3, 4]]), 5])
    def test_unhashable_or_sizeless(self, value):
        with pytest.raises(TypeError):
            allDifferent(list=value)


class TestNorm:
    @pytest.mark.parametrize(
        "vector, type_id, expected",
        [
            ([3, -4], 1, 7),
            ([3, -4], 2, 5.0),
            ([1, 2], 3, 9 ** (1 / 3)),
            ((3, -4), 1.0, 7),
            ([], 1, 0),
            ([], 2, 0.0),
            ([4], 0.5, 4.0),
            ([True, False], 1, 1),
            ([3, -4], True, 7),
            (np.array([3, -4]), 1, np.int64(7)),
            ([3, -4], np.float64(2.0), 5.0),
            ([2**70, 1], 1, 2**70 + 1),
            ([0.1, -0.2, 3, 2**62, 2**62], 1, 0.1 + 0.2 + 3 + 2**62 + 2**62),
            ([1.5, -2, 0.0, -0.25], 2, (1.5**2 + 4 + 0.0 + 0.25**2) ** 0.5),
        ],
    )
    def test_values_and_types(self, vector, type_id, expected):
        result = norm(vector, type_id)
        assert result == expected and type(result) is type(expected)

    def test_matches_the_interpreters_sums_bit_for_bit(self):
        rng = np.random.default_rng(7)
        for _ in range(200):
            vector = [float(v) * 10.0 ** int(e) for v, e in zip(rng.normal(size=12), rng.integers(-9, 9, 12))]
            vector += [int(v) for v in rng.integers(-(2**40), 2**40, 5)] + [float(2**27 - 1)]
            assert norm(vector, 1) == sum(abs(e) for e in vector)
            assert norm(vector, 2) == sum(e**2 for e in vector) ** 0.5

    def test_power_overflow_is_the_interpreters(self):
        with pytest.raises(OverflowError):
            norm([1e200], 2)

    @pytest.mark.parametrize(
        "vector, type_id, message",
        [
            ({1}, 1, VECTOR_TYPE.format("set")),
            ("34", 1, VECTOR_TYPE.format("str")),
            (None, 1, VECTOR_TYPE.format("NoneType")),
            (np.array([[3, -4]]), 1, ONE_D.format(2)),
            (np.array(5), 1, ONE_D.format(0)),
            (np.array([True, False]), 1, ELEMENTS),
            ([1, "a"], 1, ELEMENTS),
            ([1, 1j], 1, ELEMENTS),
            ([3, -4], 0, TYPE_ID.format("<class 'int'>")),
            ([3, -4], -1, TYPE_ID.format("<class 'int'>")),
            ([3, -4], "2", TYPE_ID.format("<class 'str'>")),
            ([3, -4], math.nan, TYPE_ID.format("<class 'float'>")),
            ({1}, "x", VECTOR_TYPE.format("set")),
            ([1, "a"], 0, ELEMENTS),
        ],
    )
    def test_failures(self, reported, vector, type_id, message):
        with reported(message) as caught:
            norm(vector, type_id)
        assert type(caught.value) is Exception and caught.value.args == FORWARDED

    def test_looks_up_assert_error_at_each_call(self, monkeypatch):
        calls = []
        monkeypatch.setattr(utils, "assert_error", lambda condition, message: calls.append((condition, message)))
        assert norm(vector=np.array([3.0, -4.0]), typeID=2) == 5.0
        assert calls == [
            (True, VECTOR_TYPE.format("ndarray")),
            (True, ONE_D.format(1)),
            (True, ELEMENTS),
            (True, TYPE_ID.format("<class 'int'>")),
        ]
        calls.clear()
        norm([3, -4], 1)
        assert [condition for condition, _ in calls] == [True, True, True]


class TestNumCommon:
    @pytest.mark.parametrize(
        "a1, a2, expected",
        [
            ([1, 1, 2], [1], 2),
            ([1, 2], [], 0),
            ([1, 2], {2, 3}, 1),
            ("ab", "xab", 2),
            ([1, 2], {1: "a"}, 1),
            ([1, 2], np.array([2, 5]), 1),
            (set(), [1], 0),
            ((1, 2, 3), (3, 1), 2),
        ],
    )
    def test_counts(self, a1, a2, expected):
        result = numCommon(a1, a2)
        assert type(result) is int and result == expected

    @pytest.mark.parametrize("a1, a2", [({1, 2}, [1]), ([1], 5)])
    def test_failures(self, a1, a2):
        with pytest.raises(TypeError):
            numCommon(a1=a1, a2=a2)


class TestEqual:
    @pytest.mark.parametrize(
        "a, b, expected, kind",
        [
            (0, 0.00009, True, bool),
            (0, 0.0001, False, bool),
            (True, 1, True, bool),
            ([1, 1], 1, True, bool),
            ([1, 2], 1, False, bool),
            ([], 7, True, bool),
            (1, [[1, 1], [1, 1]], True, bool),
            ([1, 2], [1, 2.00005], True, np.bool_),
            ([1, 2], [[1, 2]], False, bool),
            ([1, 2], np.array([1, 2]), True, np.bool_),
            ((1, 2), (1, 2), False, bool),
            ([1, 2], (1, 2), False, bool),
            (None, None, False, bool),
            ("a", "a", False, bool),
            (np.int64(3), 3, False, bool),
            (np.float32(3), 3, False, bool),
            (np.float64(3.0), 3, True, np.bool_),
        ],
    )
    def test_values_and_types(self, a, b, expected, kind):
        result = equal(a, b)
        assert type(result) is kind and bool(result) is expected

    @pytest.mark.parametrize(
        "a, b, error", [([[1, 2], [3]], 1, ValueError), (["a"], 1, TypeError), (["a"], ["a"], TypeError)]
    )
    def test_numpy_errors_pass_on(self, a, b, error):
        with pytest.raises(error):
            equal(a=a, b=b)
