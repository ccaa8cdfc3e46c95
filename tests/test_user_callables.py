import enum
import functools
import math
import pickle
import subprocess
import sys
import warnings
from fractions import Fraction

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


# --- numpy vectors: read from their buffers, answering as the interpreter's walk over their scalars ---


def walked_norm(vector, type_id):
    """The norm as the interpreter computes it over the numpy scalars."""
    if type_id == 1:
        return sum(abs(e) for e in vector)
    if type_id == 2:
        return sum(e**2 for e in vector) ** 0.5
    return sum(abs(e) ** type_id for e in vector) ** (1 / type_id)


def outcome(call, *args):
    """The result (or the exception's type) and the texts of the warnings it gave."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            result = call(*args)
        except Exception as e:  # noqa: BLE001 - the kind of failure is what is compared
            result = type(e)
    return result, [str(w.message) for w in caught]


def same_value(a, b):
    return type(a) is type(b) and (a == b or (a != a and b != b))


def spread_vector(seed, n, dtype):
    rng = np.random.default_rng(seed)
    if dtype == np.int64:
        return rng.integers(-(10**4), 10**4, n)
    return rng.normal(size=n) * 10.0 ** rng.integers(-30, 30, n)


class TestVectors:
    @pytest.mark.parametrize("type_id", [1, 2, 3, 0.5, 2.5, 1.0, 2.0])
    @pytest.mark.parametrize("dtype", [np.float64, np.int64])
    def test_norm_is_the_interpreters_to_the_bit(self, type_id, dtype):
        for seed, n in [(1, 1), (2, 7), (3, 1000)]:
            vector = spread_vector(seed, n, dtype)
            assert same_value(norm(vector, type_id), walked_norm(vector, type_id))
            assert same_value(norm(vector[::-2], type_id), walked_norm(vector[::-2], type_id))

    @pytest.mark.parametrize(
        "vector",
        [
            np.array([1e308, 1e308]),
            np.array([1e200, 1.0]),
            np.array([1e-200, 1.0]),
            np.array([5e-324, 2.0]),
            np.array([np.inf, 1.0]),
            np.array([np.nan, 1.0]),
            np.array([-0.0, 0.0]),
            np.array([2**62, 2**62]),
            np.array([-(2**63), 1]),
            np.array([2**32, 1]),
            np.array([], dtype=np.float64),
            np.array([3.0, -4.0], dtype=">f8"),
            np.array([3, -4], dtype=np.int32),
        ],
    )
    @pytest.mark.parametrize("type_id", [1, 2, 3, 0.5])
    def test_norm_where_numpy_warns_or_stops_is_the_interpreters(self, vector, type_id):
        ours, walked = outcome(norm, vector, type_id), outcome(walked_norm, vector, type_id)
        assert same_value(ours[0], walked[0]) or ours[0] == walked[0]
        assert ours[1] == walked[1]

    @pytest.mark.parametrize(
        "a, b",
        [
            (np.arange(12.0).reshape(3, 4), np.arange(12.0).reshape(3, 4) + 5e-5),
            (np.arange(12.0).reshape(3, 4), np.arange(12.0).reshape(4, 3)),
            (np.arange(12.0).reshape(3, 4), np.arange(12.0)),
            (np.arange(4.0), [0, 1, 2, 3.00002]),
            (np.arange(4), np.arange(4.0) + 2e-4),
            (np.arange(4), np.arange(4)),
            (np.array([0.0, np.inf]), np.array([1.0, np.inf])),
            (np.array([0.0, 1e308]), np.array([0.0, -1e308])),
            (np.array([2**63 - 1, 0]), np.array([-1, 0])),
            (np.arange(6.0).reshape(2, 3).T, np.arange(6.0).reshape(2, 3).T.copy()),
        ],
    )
    def test_equal_of_two_arrays_is_numpys(self, a, b):
        def numpy_expression(a, b):
            a_array, b_array = np.array(a), np.array(b)
            if a_array.shape != b_array.shape:
                return False
            return np.all(np.abs(a_array - b_array) < 0.0001)

        ours, theirs = outcome(equal, a, b), outcome(numpy_expression, a, b)
        assert same_value(ours[0], theirs[0]) and ours[1] == theirs[1]

    @pytest.mark.parametrize(
        "values, number",
        [
            (np.full(1000, 3.0), 3.00001),
            (np.full((10, 10), 3.0), 3),
            (np.array([3.0, 3.1, np.inf]), 3.0),
            (np.array([np.inf, 3.0]), 3.0),
            (np.array([5, 5, 5]), 5),
            (np.array([-(2**63), 0]), 1),
            (np.array([2**60, 2**60]), 2**60),
        ],
    )
    def test_equal_of_an_array_and_a_number_stops_where_the_interpreter_stops(self, values, number):
        def walked(items, number):
            return all(abs(e - number) < 0.0001 for e in np.array(items).flatten())

        ours, theirs = outcome(equal, values, number), outcome(walked, values, number)
        assert ours == theirs
        assert outcome(equal, number, values) == theirs

    @pytest.mark.parametrize(
        "vector",
        [
            np.array([1.0, 2.0, 3.0]),
            np.array([1.0, 2.0, 1.0]),
            np.array([-0.0, 0.0]),
            np.array([np.nan, np.nan, 1.0]),
            np.array([np.nan, 1.0, 1.0]),
            np.array([2**53, 2**53 + 1]),
            np.array([7, 3, 7]),
            np.arange(1000.0)[::-3],
            np.array([], dtype=np.float64),
        ],
    )
    def test_all_different_of_an_array_is_the_sets(self, vector):
        result = allDifferent(vector)
        assert type(result) is bool and result is (len(vector) == len(set(vector)))

    @pytest.mark.parametrize("dtype", [np.float64, np.int64])
    @pytest.mark.parametrize("pair", [0, 254, 255, 256, 511, 512, 997, 998])
    def test_all_different_of_an_array_finds_one_equal_pair_wherever_it_sorts(self, dtype, pair):
        # The sorted values are compared a block at a time: a pair on either
        # side of a block's edge, or the last one, must still be seen.
        values = np.arange(1000).astype(dtype)
        values[pair] = values[pair + 1]
        np.random.default_rng(pair).shuffle(values)
        assert allDifferent(values) is False
        assert allDifferent(np.unique(values)) is True

    @pytest.mark.parametrize(
        "a1, a2",
        [
            (np.array([1.0, 1.0, 2.0, 5.0]), np.array([1.0, 5.0, 5.0])),
            (np.array([np.nan, 1.0, -0.0]), np.array([np.nan, 0.0])),
            (np.array([3, 1, 3, 9]), np.array([[3, 4], [9, 9]])),
            (np.array([1.0, 2.0]), np.array([], dtype=np.float64)),
            (np.array([1, 2, 3]), np.array([2.0, 3.0])),
            (np.arange(2000.0) % 37, np.arange(0.0, 50.0, 2.5)),
        ],
    )
    def test_num_common_of_two_arrays_counts_as_membership_does(self, a1, a2):
        result = numCommon(a1, a2)
        assert type(result) is int and result == sum(1 for i in range(len(a1)) if a1[i] in a2)


# --- squares and cubes of float64 arrays: each term the C library's pow gives, most of them worked out without it ---
#
# A term's last bit can hide behind the root: a square x * x near a midpoint has the root x either way. So each value
# is also tried as two and three equal elements, whose sum lies elsewhere in its binade.


def root_modulo_power_of_two(c, bits, power):
    """The r with r**power == c modulo 2**bits, found bit by bit (c odd; 1 modulo 8 for a square)."""
    r = 1
    for k in range(1, bits):
        if (r**power - c) % 2 ** (k + 1):
            r += 2 ** (k - 1) if power == 2 else 2**k
    assert (r**power - c) % 2**bits == 0
    return r % 2**bits


def near_midpoints(power, digits, offsets):
    """Integers m of `digits` bits whose power lies a hair from a midpoint between two doubles: the bits of m**power
    below a double's 53 (`dropped` of them) read 2**(dropped - 1) + offset, for each offset."""
    found = set()
    for offset in offsets:
        for dropped in range(power * digits - 55, power * digits - 52):
            low_bits = (2 ** (dropped - 1) + offset) % 2**dropped
            if low_bits % (8 if power == 2 else 2) != 1:
                continue
            r = root_modulo_power_of_two(low_bits, dropped, power)
            for root in {r, -r % 2**dropped, (r + 2 ** (dropped - 1)) % 2**dropped}:
                for m in range(root, 2**digits, 2**dropped):
                    powered = m**power
                    if (m.bit_length() == digits and powered.bit_length() - 53 == dropped
                            and powered % 2**dropped == low_bits):
                        found.add(m)
    return sorted(found)


def exact_midpoints(power, digits):
    """Odd integers of `digits` bits whose power has 54 bits: each power lies exactly halfway between two doubles."""
    return [m for m in range(2**digits - 1, 2**digits - 600, -2) if (m**power).bit_length() == 54]


@functools.cache
def hard_values(power):
    """Doubles whose exact square or cube lies within a hair of a midpoint between two doubles, or on it, at many
    scales and both signs."""
    rng = np.random.default_rng(power)
    if power == 2:
        significands = near_midpoints(2, 53, range(-1199, 1200, 8)) + exact_midpoints(2, 27)
    else:
        significands = near_midpoints(3, 27, range(-599, 600, 2)) + exact_midpoints(3, 18)
    # Half of them with powers within 2**-64 and 2**64, where the bound on pow's error is tightest.
    scales = np.where(np.arange(len(significands)) % 2, rng.integers(-250, 250, len(significands)),
                      rng.integers(-20, 21, len(significands)))
    signs = rng.choice([-1.0, 1.0], len(significands))
    values = [s * math.ldexp(m, int(e) - m.bit_length()) for m, e, s in zip(significands, scales, signs)]
    for x in values:
        exact = abs(Fraction(x)) ** power
        below = math.nextafter(float(exact), 0.0) if Fraction(float(exact)) > exact else float(exact)
        assert abs((exact - Fraction(below)) / Fraction(math.ulp(below)) - Fraction(1, 2)) < Fraction(1, 2**14)
    return values


# Where the terms worked out without pow end and numpy's flags begin: zeros, powers of two, subnormals, the ends of the
# ranges worked out without pow, squares and cubes near the largest double and below the smallest normal one.
EDGE_VALUES = [
    0.0, -0.0, 1.0, -2.0, 0.5, 2.0**-1022, 2.0**1023, 5e-324, -2.5e-320, 2.225073858507201e-308,
    1e-155, 1e-160, 2.0**-511.5, 1e-103, 1e-110, 2.0**-341.5,
    1.3407807929942596e154, 1.3407807929942597e154, 5.643803094122362e102, 5.6438030941223625e102, 1e300,
    *[v for edge in (2.0**-480, 2.0**510, 2.0**-300, 2.0**340) for v in (math.nextafter(edge, 0), edge,
                                                                          math.nextafter(edge, math.inf))],
    3.0, -(2**27 - 1) * 1.0, 1.0000000000000002, 0.9999999999999999, 1.4142135623730951, 1.2599210498948732,
]


class TestSquaresAndCubes:
    @pytest.mark.parametrize("power", [2, 3, 2.0, 3.0])
    def test_terms_near_a_midpoint_are_pows(self, power):
        for x in hard_values(int(power)):
            for copies in (1, 2, 3):
                vector = np.full(copies, x)
                assert same_value(norm(vector, power), walked_norm(vector, power)), (x.hex(), copies)

    @pytest.mark.parametrize("x", EDGE_VALUES, ids=lambda x: float(x).hex())
    @pytest.mark.parametrize("power", [2, 3])
    def test_terms_at_the_edges_are_pows_with_numpys_warnings(self, x, power):
        for vector in (np.array([x]), np.array([x, x]), np.array([1.5, x, x, x, -0.75])):
            ours, walked = outcome(norm, vector, power), outcome(walked_norm, vector, power)
            assert same_value(ours[0], walked[0]) or ours[0] == walked[0]
            assert ours[1] == walked[1]

    @pytest.mark.parametrize("power", [2, 3])
    def test_random_terms_across_exponents_are_pows(self, power):
        rng = np.random.default_rng(10 + power)
        count = 2_000_000
        values = rng.uniform(1.0, 2.0, count) * np.exp2(rng.integers(-340, 336, count)) * rng.choice([-1.0, 1.0], count)
        # Rows of eight with exponents far apart: the largest term shows in the sum.
        for row in values.reshape(-1, 8):
            assert same_value(norm(row, power), walked_norm(row, power)), [v.hex() for v in row]

    @pytest.mark.parametrize("size", [1, 63, 64, 65, 511, 512, 513, 1100])
    @pytest.mark.parametrize("power", [2, 3])
    def test_terms_left_to_pow_at_any_position(self, size, power):
        for place in sorted({0, 62, 63, 64, 510, 511, 512, size - 2, size - 1}):
            for copies in (1, 2, 3):
                if place < 0 or place + copies > size:
                    continue
                for x in hard_values(power)[::97]:
                    vector = np.zeros(size)
                    vector[place : place + copies] = x
                    assert same_value(norm(vector, power), walked_norm(vector, power)), (x.hex(), place, copies)


# --- norm 1 of float64 vectors added a block at a time: the sum of |v0|, |v1|, ... in order, to the bit ---


def in_order(vector):
    """|v0| + |v1| + ... added one at a time from the first (numpy's accumulate adds in order), as the interpreter's
    sum() of the scalars adds them."""
    return np.add.accumulate(np.abs(vector))[-1]


# The first terms of a sum go one at a time; blocks begin after them.
FIRST_IN_ORDER = 512
# Where a block, a part of one or a vector of the block sums may begin or end, for every width the loader may pick:
# among the first terms, where they end, and after them.
OFFSETS = [0, 1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 32, 33, 63, 64, 65, 127, 128, 129]
PLACES = OFFSETS + [FIRST_IN_ORDER - 1] + [FIRST_IN_ORDER + offset for offset in OFFSETS + [255, 256, 257]]
SCALES = [1.0, 2.0**-1000, 2.0**-60, 2.0**400, 2.0**900]
TOP = math.ulp(sys.float_info.max)  # the spacing of the doubles in the top binade, 2**971


def tie_at(place, scale):
    """A running sum that is an odd multiple of its spacing U (2 at 2**53) meets a term halfway between two multiples
    of U at `place`, so that the tie's rounding hangs on the sum's last bit; multiples of U around it."""
    head = [(2.0**53 + 2) * scale] + [4.0 * scale] * place
    return np.array(head + [1.0 * scale, 4.0 * scale, 3.0 * scale] + [4.0 * scale] * 40 + [1.0 * scale] * 3)


def crossing_at(place, scale):
    """A running sum that leaves its binade (2**53) near `place`: terms of 4 and 0.75 add 5 below it and 4 above, where
    0.75 falls below half the spacing; odd terms of 3 tie above it."""
    pairs = max(place // 2, 1)
    head = [(2.0**53 - 5 * pairs + 3) * scale]
    return np.array(head + [4.0 * scale, 0.75 * scale] * (pairs + 40) + [3.0 * scale] * 5 + [0.75 * scale] * 20)


def overflow_at(place, _scale):
    """Terms of the top binade's spacing that reach the largest double, and then infinity, near `place`."""
    return np.array([sys.float_info.max - place * TOP] + [TOP] * (place + 3))


def top_tie_at(place, _scale):
    """Ties in the top binade, where the end of the range is infinity: half the spacing added to an even and to an odd
    multiple of it, the last one rounding to infinity."""
    start = sys.float_info.max - 2 * (place + 8) * TOP
    return np.array([start] + [TOP / 2, TOP, TOP, TOP / 2, 2 * TOP] * (place + 8) + [TOP / 2])


def subnormal_crossing_at(place, _scale):
    """Subnormal terms whose sum leaves the subnormal range near `place` and goes on past 2**-1021, where odd multiples
    of the least subnormal tie."""
    tiny = 5e-324
    head = [2.0**-1022 - (place * 3) * tiny]
    return np.array(head + [3 * tiny] * (place + 2) + [2.0**-1022] + [tiny, 3 * tiny, 2 * tiny] * 30)


def not_finite_at(place, _scale, value):
    vector = np.random.default_rng(place).normal(size=place + 70)
    vector[place] = value
    return vector


CONSTRUCTED = {
    "tie": tie_at,
    "crossing": crossing_at,
    "overflow": overflow_at,
    "top tie": top_tie_at,
    "subnormal crossing": subnormal_crossing_at,
    "nan": functools.partial(not_finite_at, value=math.nan),
    "inf": functools.partial(not_finite_at, value=math.inf),
    "-inf": functools.partial(not_finite_at, value=-math.inf),
}


def random_sums(seed):
    """Vectors of a few kinds, a million values or so in all, whose sums tie, cross binades and span wide ranges."""
    rng = np.random.default_rng(seed)
    lengths = rng.integers(1, 3000, 120)
    kinds = {
        "normal": lambda n: rng.normal(size=n),
        "wide range": lambda n: rng.normal(size=n) * 10.0 ** rng.integers(-300, 300, n),
        "few bits": lambda n: rng.integers(-64, 64, n) * 2.0 ** rng.integers(-8, 3, n),
        "few bits after a large one": lambda n: np.concatenate(([2.0**50 + 2], rng.integers(0, 8, n) / 2)),
        "subnormal": lambda n: rng.integers(-(2**20), 2**20, n) * 5e-324,
        "rising": lambda n: np.sort(rng.exponential(size=n) * 2.0 ** rng.integers(-40, 40)),
        "falling": lambda n: -np.sort(rng.exponential(size=n))[::-1].copy(),
        "zeros and spikes": lambda n: np.where(rng.random(n) < 0.9, rng.choice([0.0, -0.0], n), rng.normal(size=n) * 1e6),
    }
    return [(kind, make(int(n))) for kind, make in kinds.items() for n in lengths]


class TestBlockSums:
    @pytest.mark.parametrize(
        "case, scale",
        [(case, scale) for case in ("tie", "crossing") for scale in SCALES]
        + [(case, 1.0) for case in CONSTRUCTED if case not in ("tie", "crossing")],
    )
    def test_constructed_sums_are_the_interpreters(self, case, scale):
        for place in PLACES:
            vector = CONSTRUCTED[case](place, scale)
            for start in (0, 1, 3):
                part = vector[start:]
                ours, walked = outcome(norm, part, 1), outcome(walked_norm, part, 1)
                assert same_value(ours[0], walked[0]) and ours[1] == walked[1], (case, place, start)

    def test_constructed_sums_do_tie_and_cross(self):
        """The tables reach what they are there for: the sum after the tie differs from the sum rounded with the first
        term's last bit, and the crossing sum ends past 2**53."""
        tie, binade = tie_at(0, 1.0), 2.0**53
        assert in_order(tie) != tie[0] + ((binade + tie[1:]) - binade).sum()
        assert in_order(crossing_at(16, 1.0)) > binade > crossing_at(16, 1.0)[0]
        with np.errstate(over="ignore"):
            assert math.isinf(in_order(overflow_at(16, 1.0))) and math.isinf(in_order(top_tie_at(0, 1.0)))
        assert 2.0**-1021 < in_order(subnormal_crossing_at(16, 1.0)) < 2.0**-1020

    @pytest.mark.parametrize("length", range(71))
    def test_every_short_length_is_in_order(self, length):
        """Every length up to 70, and as many terms after the first ones: every tail of blocks, parts and vectors."""
        assert outcome(norm, np.zeros(0), 1) == outcome(walked_norm, np.zeros(0), 1)
        rng = np.random.default_rng(length)
        for size in (length, FIRST_IN_ORDER + length):
            for vector in (rng.normal(size=size), tie_at(size, 1.0)[:size], crossing_at(size, 1.0)[:size]):
                if size:
                    assert same_value(norm(vector, 1), in_order(vector)), size

    def test_zeros_keep_their_sum(self):
        for vector in (np.zeros(300), np.full(300, -0.0), np.array([-0.0, 5e-324] * 150)):
            assert same_value(norm(vector, 1), walked_norm(vector, 1))

    @pytest.mark.parametrize("seed", [1, 2])
    def test_random_sums_of_several_kinds_are_in_order(self, seed):
        for kind, vector in random_sums(seed):
            assert same_value(norm(vector, 1), in_order(vector)), (kind, len(vector))

    @pytest.mark.parametrize("power", [2, 3])
    def test_powers_tie_and_cross_in_order(self, power):
        """Whole-number terms after a large first one: their squares and cubes tie with the running sum's spacing and
        carry it across binades, block after block."""
        rng = np.random.default_rng(power)
        first = {2: 3.0 * 2**26, 3: 2.0**18 + 1}[power]
        for length in (40, 129, 600, 1100):
            vector = np.concatenate(([first], rng.integers(0, 9, length).astype(np.float64)))
            assert same_value(norm(vector, power), walked_norm(vector, power)), length
