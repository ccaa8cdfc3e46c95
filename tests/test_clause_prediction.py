import itertools
import textwrap

import numpy as np
import pytest
import torch

from conftest import run_python, set_up
from tovarin.optimization.TovarinModel import BitModel2 as module
from tovarin.optimization.TovarinModel.BitModel2 import BitModel2
from tovarin.utils.utils import helper_function1

pytestmark = pytest.mark.usefixtures("private_tempdir")

KEY = "account-key-0123"


class RecordingThinker:
    """Records the search calls and answers with zero rows of the asked shape
    (or with `answer` when given)."""

    def __init__(self, answer=None):
        self.calls, self.answer = [], answer

    def _reply(self, method, args, kwargs):
        self.calls.append((method, args, kwargs))
        if self.answer is not None:
            return self.answer
        return np.zeros((kwargs["numSolutions"], self.columns), dtype=np.int64)

    def thinking_binary(self, *args, **kwargs):
        self.columns = args[2]
        return self._reply("binary", args, kwargs)

    def thinking_categorical(self, *args, **kwargs):
        self.columns = args[2] // kwargs["numCategories"]
        return self._reply("categorical", args, kwargs)


def model(columns=3, output_type="binary", values=2, thinker=None, **params):
    torch.manual_seed(0)
    m = BitModel2(dict({"nHiddens": [8], "output_type": output_type}, **params), KEY, 1)
    P = np.random.default_rng(1).random((12, 4))
    X = np.random.default_rng(0).integers(0, values, (12, columns)).astype(float)
    X[0, 0], X[1, 0] = 0, values - 1
    set_up(m, P, X)
    if thinker is not None:
        m.thinker = thinker
    return m


def clauses_on(m, bits):
    return np.isin(np.abs(m.Q) - 1, bits).any(axis=1)


WEIGHTS = np.linspace(0.05, 1.0, 12, dtype=np.float32)


@pytest.mark.parametrize(
    "mask, zeroed",
    [
        ([1, 1, 1], []),
        ([1, 0, 1], [1]),
        ([0, 1, 1], [0]),
        ([0, 0, 0], [0, 1, 2]),
        ([1, 1, 0], [2]),
    ],
)
def test_binary_mask_keeps_the_clauses_wholly_inside(mask, zeroed):
    thinker = RecordingThinker()
    m = model(thinker=thinker)
    m.optimize(WEIGHTS, np.array(mask), 1, 0, 0.1)
    (_, args, kwargs), = thinker.calls
    Q, masked, n, k = args
    assert Q is m.Q and (n, k) == (3, 2) and kwargs == dict(time_limit=0.1, numSolutions=1, hammingDistance=0)
    assert masked.dtype == np.float64
    gone = clauses_on(m, zeroed)
    assert np.all(masked[gone] == 0) and np.array_equal(masked[~gone], WEIGHTS[~gone].astype(np.float64))
    if mask == [1, 1, 0]:
        assert np.flatnonzero(masked).size == 4 and not clauses_on(m, [2])[masked > 0].any()


@pytest.mark.parametrize("mask_type", [np.array, list, lambda v: np.array(v, dtype=bool)])
def test_categorical_mask_covers_each_elements_bits(mask_type):
    thinker = RecordingThinker()
    m = model(3, "categorical", values=2, thinker=thinker, offset=1)
    assert (m.num_categories, m.output_dim_encoded, m.numClauses) == (2, 6, 60)
    weights = np.linspace(0.1, 1.0, 60, dtype=np.float32)
    m.optimize(weights, mask_type([1, 0, 1]), 2, 1, 0.1)
    (method, args, kwargs), = thinker.calls
    assert method == "categorical"
    assert kwargs == dict(time_limit=0.1, numSolutions=2, hammingDistance=1, numCategories=2, offset=1)
    gone = clauses_on(m, [2, 3])
    assert np.all(args[1][gone] == 0) and np.all(args[1][~gone] == weights[~gone])


def test_clause_matrix_of_another_type_gives_the_same_mask():
    thinker = RecordingThinker()
    m = model(thinker=thinker)
    m.optimize(WEIGHTS, np.array([1, 0, 1]), 1, 0, 0.1)
    m.all_clauses = m.all_clauses.astype(np.float64)
    m.optimize(WEIGHTS, np.array([1, 0, 1]), 1, 0, 0.1)
    assert np.array_equal(thinker.calls[0][1][1], thinker.calls[1][1][1])


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda m: m.optimize(list(WEIGHTS), np.ones(3), 1, 0, 0.1),
         "'weights' must be a numpy array, but got type <class 'list'>"),
        (lambda m: m.optimize(WEIGHTS.reshape(1, 12), np.ones(3), 1, 0, 0.1), "Shape mismatch: (1, 12)"),
        (lambda m: m.optimize(WEIGHTS[:7], np.ones(3), 1, 0, 0.1), "Shape mismatch: (7,) vs. 12"),
        (lambda m: m.predict(np.ones((2, 4)), np.ones(3)), "Shape mismatch: (24,) vs. 12"),
    ],
)
def test_weight_checks(call, message, reported):
    m = model(thinker=RecordingThinker())
    with reported(message):
        call(m)


def test_binary_width_must_match_the_solution_width(reported):
    m = model(thinker=RecordingThinker())
    m.output_dim = 4
    with reported("Shape mismatch: 3 vs. 4"):
        m.optimize(WEIGHTS, np.ones(3), 1, 0, 0.1)


@pytest.mark.parametrize(
    "answer, message",
    [
        ([[0, 1, 0, 1, 1]], "'predictions' must be a numpy array, but got type <class 'list'>"),
        (np.zeros(5, dtype=np.int64), "Shape mismatch: (5,)"),
        (np.zeros((2, 5), dtype=np.int64), "Shape mismatch: (2, 5) vs. (3, 5)"),
    ],
)
def test_search_result_checks(answer, message, reported):
    m = model(5, thinker=RecordingThinker(answer))
    with reported(message):
        m.optimize(np.ones(m.numClauses, dtype=np.float32), np.ones(5), 3, 1, 0.1)


def test_search_result_is_returned_as_given():
    answer = np.array([[1, 0, 1]], dtype=np.int64)
    m = model(thinker=RecordingThinker(answer))
    assert m.optimize(WEIGHTS, np.ones(3), 1, 0, 0.1) is answer


def test_predict_shapes():
    thinker = RecordingThinker()
    m = model(thinker=thinker)
    p = np.random.default_rng(2).random(4)
    one_row = m.predict(p, np.ones(3), just_weights=True)
    assert one_row.dtype == np.float32 and one_row.shape == (12,)
    assert np.array_equal(m.predict(p.reshape(1, 4), np.ones(3), just_weights=True), one_row)
    assert np.array_equal(m.predict(list(p), np.ones(3), just_weights=True), one_row)
    assert m.predict(np.vstack([p, p]), np.ones(3), just_weights=True).shape == (24,)
    assert thinker.calls == []
    assert not m._BitModel2__model.training

    solutions = m.predict(p, np.ones(3), num_predictions=2)
    assert type(solutions) is list and len(solutions) == 2 and solutions[0].shape == (3,)
    assert thinker.calls[-1][2] == dict(time_limit=m.time_limit, numSolutions=2, hammingDistance=1)
    m.predict(p, np.ones(3), 1, 0, 0.5)
    assert thinker.calls[-1][2] == dict(time_limit=0.5, numSolutions=1, hammingDistance=0)
    assert np.array_equal(thinker.calls[-1][1][1], one_row.astype(np.float64))


def test_predict_keeps_the_users_array():
    m = model(thinker=RecordingThinker())
    p = np.random.default_rng(2).random(4)
    before = p.copy()
    m.predict(p, np.ones(3), just_weights=True)
    assert np.array_equal(p, before)


def test_real_search_finds_the_best_solution():
    m = model(4)
    p = np.random.default_rng(3).random(4)
    weights = m.predict(p, np.ones(4), just_weights=True)
    solutions = m.predict(p, np.ones(4), num_predictions=2, hamming_distance=1)
    assert len(solutions) == 2 and all(s.ndim == 1 and s.dtype == np.int64 for s in solutions)

    def value(x):
        return m.get_value(p.reshape(1, 4), np.array(x, dtype=float), np.ones(4), use_saved=True)[0]

    m.get_value(p.reshape(1, 4), np.zeros(4), np.ones(4))
    best = max(value(x) for x in itertools.product([0, 1], repeat=4))
    assert value(solutions[0]) == pytest.approx(best, abs=1e-9)
    assert np.array_equal(m.saved_weights, weights)


class CallCounter:
    def __init__(self, function):
        self.function, self.count = function, 0

    def __call__(self, *args, **kwargs):
        self.count += 1
        return self.function(*args, **kwargs)


def test_valuation_cache(monkeypatch):
    m = model()
    forwards = []
    m._BitModel2__model.register_forward_hook(lambda *args: forwards.append(1))
    helper = CallCounter(helper_function1)
    monkeypatch.setattr(module, "helper_function1", helper)
    first, second = np.random.default_rng(4).random((2, 1, 4))
    x, mask = np.array([1.0, 0.0, 1.0]), np.ones(3)

    value = m.get_value(first, x, mask, use_saved=True)
    cached = m.saved_weights
    assert len(forwards) == 1 and helper.count == 1
    assert np.array_equal(cached, m.predict(first, mask, just_weights=True))
    assert m.get_value(second, x, mask, use_saved=True) == value
    assert len(forwards) == 2 and helper.count == 1 and m.saved_weights is cached

    m.get_value(second, x, mask, False)
    assert len(forwards) == 3 and helper.count == 2
    assert np.array_equal(m.saved_weights, m.predict(second, mask, just_weights=True))


def test_valuation_arguments_pass_to_the_shared_function(monkeypatch):
    seen = []
    monkeypatch.setattr(module, "get_value", lambda *args: seen.append(args) or (1.5, 2.5))
    m = model(3, "categorical", values=3, offset=2)
    x = np.array([2.0, 4.0, 3.0])
    assert m.get_value(np.ones((1, 4)), x, np.ones(3), False, 0.7) == (1.5, 2.5)
    (args,) = seen
    assert np.array_equal(args[0], x - 2) and args[3:6] == ("categorical", 3, 2) and args[7] == 0.7
    assert args[6] is m.all_clauses and args[2] is m.saved_weights


@pytest.mark.parametrize(
    "result, error, words",
    [
        ((1.0,), ValueError, "not enough values to unpack (expected 2, got 1)"),
        ((1.0, 2.0, 3.0), ValueError, "too many values to unpack (expected 2)"),
        (4.0, TypeError, "cannot unpack non-iterable float object"),
    ],
)
def test_shared_function_must_give_two_values(result, error, words, monkeypatch):
    monkeypatch.setattr(module, "get_value", lambda *args: result)
    m = model()
    with pytest.raises(error) as caught:
        m.get_value(np.ones((1, 4)), np.ones(3), np.ones(3))
    assert str(caught.value) == words


@pytest.mark.parametrize(
    "arguments, message",
    [
        (([1.0] * 4, np.ones(3), np.ones(3)), "'p_lin' must be a numpy array, but got type <class 'list'>"),
        ((np.ones((1, 4)), [1.0] * 3, np.ones(3)), "'x_lin' must be a numpy array, but got type <class 'list'>"),
        ((np.ones((1, 4)), np.ones(3), (1, 1, 1)), "'x_mask' must be a numpy array, but got type <class 'tuple'>"),
        ((np.ones(4), np.ones(3), np.ones(3)), "'p_lin' must have 2 dimension, but got 1"),
        ((np.ones((1, 4)), np.ones((1, 3)), np.ones(3)), "'x_lin' must have 1 dimension, but got 2"),
        ((np.ones((1, 4)), np.ones(3), np.ones((3, 1))), "'x_mask' must have 1 dimension, but got 2"),
    ],
)
def test_valuation_checks(arguments, message, reported):
    m = model()
    with reported(message):
        m.get_value(*arguments)


def test_predict_before_set_up_ends_the_process(private_tempdir):
    code = textwrap.dedent(
        f"""
        import tempfile, numpy as np
        tempfile.tempdir = {str(private_tempdir)!r}
        from tovarin.optimization.TovarinModel.BitModel2 import BitModel2
        m = BitModel2({{}}, "k", 1)
        try:
            m.predict(np.zeros(3), np.ones(3))
        except BaseException:
            print("caught")
        print("after")
        """
    )
    done = run_python(code)
    assert done.returncode == 1 and done.stdout == ""
    assert done.stderr == "Model has not been compiled. Call compile() before invoking solve().\n"
