import _thread
import itertools
import threading

import numpy as np
import pytest

from plain_clause_values import oracle, values_of
from tovarin.utils.InferenceEngine import Thinker
from tovarin.utils.utils import get_Q


@pytest.mark.parametrize("n, k", [(1, 1), (3, 2), (8, 2), (12, 3), (16, 3)])
def test_binary_row_zero_is_the_optimum(n, k):
    Q = get_Q(n, k)
    weights = np.random.default_rng(n * 10 + k).random(len(Q))
    rows = Thinker().thinking_binary(Q, weights, n, k, time_limit=0.05, numSolutions=1, hammingDistance=0)
    assert rows.dtype == np.int64 and rows.shape == (1, n)
    assert values_of(rows, Q, weights)[0] == pytest.approx(oracle(Q, weights, n), abs=1e-12)


def test_categorical_row_zero_is_the_optimum():
    Q = get_Q(9, 2)
    weights = np.random.default_rng(9).random(len(Q))
    rows = Thinker().thinking_categorical(Q, weights, 9, 2, 0.05, 1, 0, 3, 0)
    assert rows.shape == (1, 3)
    assert values_of(rows, Q, weights, nc=3)[0] == pytest.approx(oracle(Q, weights, 3, nc=3), abs=1e-12)


def test_small_space_repeats_the_best_row_after_the_others():
    Q = get_Q(2, 2)
    weights = np.random.default_rng(2).random(len(Q))
    rows = Thinker().thinking_binary(Q, weights, 2, 2, time_limit=0.05, numSolutions=6, hammingDistance=1)
    assert rows.shape == (6, 2)
    values = values_of(rows, Q, weights)
    assert np.all(np.diff(values) <= 0)
    assert len({tuple(r) for r in rows}) == 4
    assert np.array_equal(rows[0], rows[1])


def test_rows_keep_their_distance():
    Q = get_Q(8, 2)
    weights = np.random.default_rng(8).random(len(Q))
    rows = Thinker().thinking_binary(Q, weights, 8, 2, time_limit=0.05, numSolutions=4, hammingDistance=3)
    assert rows.shape == (4, 8)
    assert np.all(np.diff(values_of(rows, Q, weights)) <= 0)
    for a, b in itertools.combinations(rows, 2):
        assert (a != b).sum() >= 3


def test_ties_go_to_the_smaller_row():
    Q = get_Q(4, 1)
    rows = Thinker().thinking_binary(Q, np.zeros(len(Q)), 4, 1, 0.05, 3, 1)
    assert rows.tolist() == [[0, 0, 0, 0]] * 3  # every bit is fixed
    weights = np.ones(len(Q))  # every assignment has the value -4
    rows = Thinker().thinking_binary(Q, weights, 4, 1, 0.05, 3, 1)
    assert rows.tolist() == [[0, 0, 0, 0], [0, 0, 0, 1], [0, 0, 1, 0]]


def test_masked_bits_stay_zero():
    n, k = 6, 2
    Q = get_Q(n, k)
    weights = np.random.default_rng(1).random(len(Q))
    weights[(np.abs(Q) == 2).any(axis=1) | (np.abs(Q) == 5).any(axis=1)] = 0.0
    rows = Thinker().thinking_binary(Q, weights, n, k, 0.05, 3, 1)
    assert np.all(rows[:, [1, 4]] == 0)


@pytest.mark.parametrize("offset, dtype", [(1, np.int64), (0.5, np.float64), (np.int32(2), np.int64)])
def test_categorical_rows_are_category_indices_plus_offset(offset, dtype):
    nc, elements = 3, 4
    Q = get_Q(nc * elements, 2)
    weights = np.random.default_rng(4).random(len(Q))
    weights[(np.abs(Q) - 1 >= 9).any(axis=1)] = 0.0  # element 3 is absent
    rows = Thinker().thinking_categorical(Q, weights, nc * elements, 2, 0.05, 2, 1, nc, offset)
    assert rows.dtype == dtype and rows.shape == (2, elements)
    assert np.all((rows >= offset) & (rows < offset + nc))
    assert np.all(rows - offset == np.round(rows - offset))
    assert np.all(rows[:, 3] == offset)


def single_changes(row, nc):
    for e in range(len(row)):
        for value in range(nc or 2):
            if value != row[e]:
                changed = row.copy()
                changed[e] = value
                yield changed


@pytest.mark.parametrize("nc, n, k", [(None, 200, 2), (None, 40, 3), (3, 90, 2), (4, 48, 3)])
def test_local_search_ends_on_a_local_optimum(nc, n, k):
    Q = get_Q(n, k)
    weights = np.random.default_rng(n).random(len(Q))
    thinker = Thinker(seed=11)
    if nc:
        rows = thinker.thinking_categorical(Q, weights, n, k, 0.02, 3, 2, nc, 0)
    else:
        rows = thinker.thinking_binary(Q, weights, n, k, 0.02, 3, 2)
    assert rows.shape == (3, n // (nc or 1))
    best = values_of(rows[0], Q, weights, nc)[0]
    neighbours = values_of(np.array(list(single_changes(rows[0], nc))), Q, weights, nc)
    assert neighbours.max() <= best + 1e-9
    assert np.all(np.diff(values_of(rows, Q, weights, nc)) <= 1e-9)


def test_ctrl_c_reaches_the_caller():
    Q = get_Q(300, 2)
    weights = np.random.default_rng(3).random(len(Q))
    timer = threading.Timer(0.3, _thread.interrupt_main)
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            Thinker().thinking_binary(Q, weights, 300, 2, time_limit=60.0, numSolutions=1, hammingDistance=0)
    finally:
        timer.cancel()


def call_arguments(**changes):
    Q = get_Q(4, 2)
    base = dict(Q=Q, weights=np.ones(len(Q)), n=4, k=2, time_limit=0.05, numSolutions=1, hammingDistance=0)
    base.update(changes)
    return base


BAD = [
    (dict(Q=get_Q(4, 2).tolist()), TypeError, "'Q' must be a 2-D integer numpy array"),
    (dict(Q=get_Q(4, 2).astype(float)), TypeError, "'Q' must be a 2-D integer numpy array"),
    (dict(Q=get_Q(4, 2)[:, 0]), ValueError, "'Q' must be 2-D"),
    (dict(k=3), ValueError, "'Q' must have k = 3 columns"),
    (dict(Q=np.where(get_Q(4, 2) == 2, 0, get_Q(4, 2))), ValueError, "but got 0 at row"),
    (dict(Q=np.where(get_Q(4, 2) == 2, 5, get_Q(4, 2))), ValueError, "but got 5 at row"),
    (dict(Q=np.where(get_Q(4, 2) == -2, -5, get_Q(4, 2)).astype(np.int32)), ValueError, "but got -5 at row"),
    (dict(Q=np.abs(get_Q(4, 2)[:, [0, 0]])), ValueError, "'Q' repeats bit 1"),
    (dict(Q=get_Q(4, 2).astype(np.uint64)), ValueError, "'Q' entries must be bit numbers"),
    (dict(weights=np.ones((24, 1))), ValueError, "'weights' must be 1-D"),
    (dict(weights=np.ones(23)), ValueError, "'weights' must have one entry per row of 'Q' (24)"),
    (dict(weights=list(np.ones(24))), TypeError, "'weights' must be a 1-D numpy array"),
    (dict(weights=np.ones(24, dtype=bool)), TypeError, "'weights' must be a 1-D numpy array of numbers"),
    (dict(weights=np.where(np.arange(24) == 3, np.inf, 1.0)), ValueError, "'weights' must be finite, but holds inf at 3"),
    (dict(weights=np.where(np.arange(24) == 3, -np.inf, 1.0)), ValueError, "'weights' must be finite"),
    (dict(n=0), ValueError, "'n' must be >= 1, but got 0"),
    (dict(n=4.0), TypeError, "'n' must be an integer"),
    (dict(numSolutions=0), ValueError, "'numSolutions' must be >= 1"),
    (dict(hammingDistance=-1), ValueError, "'hammingDistance' must be >= 0"),
    (dict(time_limit=0), ValueError, "'time_limit' must be finite and > 0"),
    (dict(time_limit=float("inf")), ValueError, "'time_limit' must be finite and > 0"),
    (dict(time_limit="1"), TypeError, "'time_limit' must be a number"),
    (dict(numCategories=3), ValueError, "'numCategories' must divide n = 4, but is 3"),
    (dict(numCategories=2, offset="0"), TypeError, "'offset' must be a number"),
    (dict(numCategories=None), TypeError, "'numCategories' must be an integer"),
]


@pytest.mark.parametrize("changes, error, words", BAD)
def test_bad_input_is_refused_and_left_unchanged(changes, error, words):
    given = call_arguments(**changes)
    before = {name: value.copy() for name, value in given.items() if isinstance(value, np.ndarray)}
    categorical = "numCategories" in given
    if categorical:
        given.setdefault("offset", 0)
    method = Thinker().thinking_categorical if categorical else Thinker().thinking_binary
    with pytest.raises(error) as caught:
        method(**given)
    assert words in str(caught.value)
    for name, value in before.items():
        assert given[name].tobytes() == value.tobytes()


def test_seed_must_be_an_integer():
    with pytest.raises(TypeError, match="'seed' must be an integer or None"):
        Thinker(seed=1.5)


def test_nan_weights_count_as_zero_and_stay_in_the_callers_array():
    Q = get_Q(8, 2)
    weights = np.random.default_rng(3).random(len(Q))
    weights[::5] = np.nan
    kept = weights.copy()
    rows = Thinker().thinking_binary(Q, weights, 8, 2, time_limit=0.05, numSolutions=3, hammingDistance=0)
    assert rows.shape == (3, 8)
    zeroed = np.nan_to_num(weights, nan=0.0)
    assert values_of(rows[:1], Q, zeroed)[0] == pytest.approx(oracle(Q, zeroed, 8), abs=1e-12)
    np.testing.assert_array_equal(weights, kept)
