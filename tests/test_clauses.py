import gc
import itertools
import math
import warnings

import numpy as np
import pytest
import torch

from tovarin.utils import utils
from tovarin.utils.utils import find_max_reasoning_cycles, get_onehot_encoding, get_Q, helper_function1, helper_function2

LIMIT = 200000


def reference_clauses(n, k):
    """(bit set, signs) per clause, in the documented numbering."""
    return [
        (bits, signs)
        for bits in itertools.combinations(range(n), k)
        for signs in itertools.product((1, -1), repeat=k)
    ]


# ---------------------------------------------------------------- numbering


@pytest.mark.parametrize("n, k", [(3, 1), (3, 2), (10, 2), (6, 3), (4, 4), (5, 5), (8, 7)])
def test_numbering_matches_the_reference(n, k):
    reference = reference_clauses(n, k)
    count = 2**k * math.comb(n, k)
    A, Q = helper_function1(n, k), get_Q(n, k)
    bitsets, membership = helper_function2(n, k)

    assert len(reference) == count
    for array, dtype, shape in [
        (A, np.int8, (n, count)),
        (Q, np.int64, (count, k)),
        (bitsets, np.int64, (math.comb(n, k), k)),
        (membership, np.float32, (count, n)),
    ]:
        assert array.dtype == dtype and array.shape == shape and array.flags.c_contiguous

    assert Q.tolist() == [[s * (b + 1) for b, s in zip(bits, signs)] for bits, signs in reference]
    assert bitsets.tolist() == [list(c) for c in itertools.combinations(range(n), k)]
    for i, (bits, signs) in enumerate(reference):
        column = np.zeros(n, np.int8)
        column[list(bits)] = signs
        assert (A[:, i] == column).all()
        assert (membership[i] == (column != 0)).all()
    assert len({(bits, signs) for bits, signs in reference}) == count
    assert len({tuple(row) for row in Q.tolist()}) == count


@pytest.mark.parametrize("n, k", [(40, 3), (1001, 1)])
def test_numbering_holds_across_fill_blocks(n, k):
    # Large enough for the fills to work through several cache-sized blocks.
    Q = get_Q(n, k)
    expected_q = [[s * (b + 1) for b, s in zip(bits, signs)] for bits, signs in reference_clauses(n, k)]
    assert np.array_equal(Q, np.array(expected_q))
    expected_a = np.zeros((n, len(Q)), np.int8)
    expected_a[np.abs(Q) - 1, np.arange(len(Q))[:, None]] = np.sign(Q)
    assert np.array_equal(helper_function1(n, k), expected_a)
    bitsets, membership = helper_function2(n, k)
    assert np.array_equal(membership, np.abs(expected_a).T)
    assert np.array_equal(bitsets, np.array(list(itertools.combinations(range(n), k))))


def test_clause_semantics_on_the_small_fixture():
    A = helper_function1(3, 2).astype(np.float32)
    Q = get_Q(3, 2)
    assert Q.tolist() == [
        [1, 2], [1, -2], [-1, 2], [-1, -2], [1, 3], [1, -3], [-1, 3], [-1, -3], [2, 3], [2, -3], [-2, 3], [-2, -3],
    ]
    x = np.array([1, 0, 1], np.float32)
    assert np.flatnonzero((2 * x - 1) @ A == -2).tolist() == [2, 7, 9]
    mask = np.array([1, 1, 0], np.float32)
    assert np.flatnonzero(mask @ np.abs(A) == 2).tolist() == [0, 1, 2, 3]


@pytest.mark.parametrize("n, k", [(1, 2), (0, 1), (3, 4), (0, 3)])
def test_more_literals_than_bits_give_no_clause(n, k):
    assert helper_function1(n, k).shape == (n, 0)
    assert get_Q(n, k).shape == (0, k)
    bitsets, membership = helper_function2(n, k)
    assert bitsets.shape == (0, k) and membership.shape == (0, n)


# ---------------------------------------------------------------- arguments


@pytest.mark.parametrize("function", [helper_function1, get_Q, helper_function2])
@pytest.mark.parametrize(
    "n, k, message",
    [
        (-1, 2, "'n' must be an integer >= 0, but got -1"),
        (2.5, 2, "'n' must be an integer >= 0, but got 2.5"),
        ("3", 2, "'n' must be an integer >= 0, but got 3"),
        (None, 2, "'n' must be an integer >= 0, but got None"),
        (-1, 0, "'n' must be an integer >= 0, but got -1"),
        (3, 0, "'k' must be an integer >= 1, but got 0"),
        (3, -1, "'k' must be an integer >= 1, but got -1"),
        (3, 1.5, "'k' must be an integer >= 1, but got 1.5"),
    ],
)
def test_bad_arguments_are_refused(function, n, k, message, reported):
    with reported(message):
        function(n, k)


@pytest.mark.parametrize("function", [helper_function1, get_Q, lambda n, k: helper_function2(n, k)[1]])
def test_numpy_integers_and_keywords_give_the_same_arrays(function):
    expected = function(10, 2).copy()
    assert np.array_equal(function(np.int64(10), np.int32(2)), expected)
    assert np.array_equal(function(n=10, k=2), expected)
    assert np.array_equal(function(True, True), function(1, 1))


@pytest.mark.parametrize("function", [helper_function1, get_Q, helper_function2])
@pytest.mark.parametrize("n, k", [(10**6, 30), (2**70, 1), (3, 2**70), (3, 2**62), (2**62, 2**62 + 1)])
def test_unaddressable_clause_sets_raise_memory_error(function, n, k):
    with pytest.raises(MemoryError) as caught:
        function(n, k)
    assert str(caught.value) == f"The clause set for n={n}, k={k} is too large to build."


# ---------------------------------------------------------------- sharing


def _results(n, k):
    return [helper_function1(n, k), get_Q(n, k), *helper_function2(n, k)]


def test_results_are_read_only():
    for array in _results(4, 2):
        assert not array.flags.writeable
        with pytest.raises(ValueError):
            array[0, 0] = 1


def test_held_results_are_shared_and_dropped_ones_rebuilt():
    first = _results(6, 2)
    again = _results(6, 2)
    assert all(a is b for a, b in zip(first, again))
    assert helper_function2(6, 2) is not helper_function2(6, 2)

    copies = [a.copy() for a in first]
    del first, again
    gc.collect()
    fresh = _results(6, 2)
    assert all(np.array_equal(a, c) for a, c in zip(fresh, copies))
    # Another (n, k) never hands out the remembered arrays.
    assert helper_function1(6, 3).shape == (6, 160)


def test_a_half_dropped_pair_is_built_again():
    bitsets, membership = helper_function2(5, 2)
    del bitsets
    gc.collect()
    again = helper_function2(5, 2)
    assert again[1] is not membership and np.array_equal(again[1], membership)


def test_refused_calls_keep_the_remembered_arrays(reported):
    held = helper_function1(4, 2)
    with reported("'k' must be an integer >= 1, but got 0"):
        helper_function1(4, 0)
    assert helper_function1(4, 2) is held


def test_torch_copies_without_warning():
    A = helper_function1(5, 2)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        t = torch.tensor(A, dtype=torch.float32)
    assert t.shape == A.shape and (t.numpy() == A).all()


# ---------------------------------------------------------------- find_max_reasoning_cycles


@pytest.mark.parametrize(
    "n, k",
    [(0, 1), (1, 1), (2, 2), (10, 10), (16, 5), (17, 5), (50, 3), (200, 2), (316, 2), (317, 1), (100000, 1),
     (100001, 1), (10**30, 1), (True, 1), (np.int64(50), 3)],
)
def test_reasoning_cycles_table(n, k):
    result = find_max_reasoning_cycles(n)
    assert type(result) is int and result == k


def test_reasoning_cycles_sweep():
    for n in range(1, 401):
        k = find_max_reasoning_cycles(n)
        assert 2**k * math.comb(n, k) <= LIMIT
        assert k == n or 2 ** (k + 1) * math.comb(n, k + 1) > LIMIT


@pytest.mark.parametrize("n", [-1, 2.5, "3"])
def test_reasoning_cycles_refusals(n, reported):
    with reported(f"'n' must be an integer >= 0, but got {n}"):
        find_max_reasoning_cycles(n)


# ---------------------------------------------------------------- get_onehot_encoding


@pytest.mark.parametrize(
    "values, nc, expected",
    [
        ([[0, 2], [1, 0]], 3, [[1, 0, 0, 0, 0, 1], [0, 1, 0, 1, 0, 0]]),
        ([[1.0, 0.0]], 2, [[0, 1, 1, 0]]),
        (np.zeros((2, 3)), 1, np.ones((2, 3))),
        (np.array([[2.0000000001, -1e-12]]), np.int64(3), [[0, 0, 1, 1, 0, 0]]),
        (np.array([[True, False]]), 2, [[0, 1, 1, 0]]),
        (np.arange(6, dtype=np.uint8).reshape(3, 2)[:, ::-1], 6, np.eye(6)[[1, 0, 3, 2, 5, 4]].reshape(3, 12)),
    ],
)
def test_onehot_codes(values, nc, expected):
    out = get_onehot_encoding(values, nc)
    assert out.dtype == np.float32 and out.flags.writeable and out.flags.c_contiguous
    assert np.array_equal(out, np.asarray(expected, np.float32))


def test_onehot_of_zero_rows_and_result_is_new():
    assert get_onehot_encoding(np.zeros((0, 4)), 3).shape == (0, 12)
    values = np.array([[1.0]])
    a = get_onehot_encoding(values, num_categories=2)
    b = get_onehot_encoding(values=values, num_categories=2)
    assert a is not b and not np.shares_memory(a, b)
    a[0, 0] = 5
    assert b[0, 0] == 0


@pytest.mark.parametrize(
    "values, nc, message",
    [
        ([[0, 3]], 3, "'values' must hold whole numbers from 0 to 2, but got 3"),
        ([[0.0], [-1.0]], 3, "'values' must hold whole numbers from 0 to 2, but got -1.0"),
        ([[0.5, 7.0]], 3, "'values' must hold whole numbers from 0 to 2, but got 0.5"),
        ([[1.0, np.nan]], 3, "'values' must hold whole numbers from 0 to 2, but got nan"),
        ([[0, 1], [2, 9]], np.int8(2), "'values' must hold whole numbers from 0 to 1, but got 2"),
        ([0, 1], 3, "'values' must be a 2-D array, but got shape (2,)"),
        ([[0]], 0, "'num_categories' must be an integer >= 1, but got 0"),
        ([[0]], 2.0, "'num_categories' must be an integer >= 1, but got 2.0"),
        ([0], 0, "'num_categories' must be an integer >= 1, but got 0"),
    ],
)
def test_onehot_refusals(values, nc, message, reported):
    with reported(message):
        get_onehot_encoding(values, nc)


def test_onehot_checks_go_through_the_module_assert_error(monkeypatch):
    seen = []
    monkeypatch.setattr(utils, "assert_error", lambda cond, msg: seen.append((bool(cond), msg)))
    out = get_onehot_encoding([[0, 5]], 2)
    assert seen[-1] == (False, "'values' must hold whole numbers from 0 to 1, but got 5")
    assert out.tolist() == [[1, 0, 0, 0]]
