"""The preference model's clause weights for problem vectors and the value of
one solution under them."""

import numpy as np
import pytest
import torch

from preference_support import model, network, record
from tovarin.utils.utils import helper_function1

pytestmark = pytest.mark.usefixtures("private_tempdir")

D, N = 6, 8


def ready(k=1, is_const=False):
    """A model after init_model, as training leaves it before its epochs."""
    f = model(k=k, is_const=is_const, nHiddens=[5])
    f.input_dim, f.output_dim = D, N
    f.init_model(np.zeros((1, N)))
    return f


def outputs(f, rows):
    with torch.no_grad():
        return network(f)(torch.tensor(np.array(rows), dtype=torch.float32)).numpy()


# ------------------------------------------------------------------- predict


def test_learnable_weights_per_row():
    f = ready()
    rows = np.random.default_rng(0).normal(size=(3, D))
    C = f.numClauses
    one = f.predict(rows[0], just_weights=True)
    assert one.dtype == np.float32 and one.shape == (C,) and np.array_equal(one, outputs(f, rows[:1])[0])
    three = f.predict(rows, just_weights=True)
    assert three.shape == (3 * C,) and np.array_equal(three, outputs(f, rows).reshape(-1))
    assert np.array_equal(f.predict(rows.tolist(), just_weights=True), three)


@pytest.mark.parametrize("shape", [(D,), (3, D), (2, 9)])
def test_constant_weights_whatever_the_rows(shape):
    f = ready(is_const=True)
    weights = f.predict(np.ones(shape), just_weights=True)
    with torch.no_grad():
        expected = network(f)(None).numpy()
    assert weights.shape == (f.numClauses,) and np.array_equal(weights, expected)


@pytest.mark.parametrize("arguments", [dict(num_predictions=0, just_weights=True),
                                       dict(time_limit=-5, hamming_distance="x", just_weights=True),
                                       dict(just_weights=1)], ids=["no predictions", "odd limits", "true int"])
def test_the_search_arguments_are_never_read(arguments):
    f = ready()
    p = np.ones(D)
    assert np.array_equal(f.predict(p, **arguments), f.predict(p, just_weights=True))


def test_only_weights(reported, shown):
    f = ready()
    with reported("'just_weights' must be True"):
        f.predict(np.ones(D))
    untrained = model()
    with pytest.raises(AttributeError):
        untrained.predict(np.ones(D), just_weights=True)
    assert shown() == ""


def test_predict_leaves_the_network_in_eval_mode_and_the_model_as_it_was():
    f = ready()
    network(f).train()
    before = dict(vars(f))
    f.predict(np.ones(D), just_weights=True)
    assert not network(f).training and vars(f) == before
    with pytest.raises(TypeError):
        f.predict(np.ones(D), None, 1, 1, None, True)


# ----------------------------------------------------------------- get_value

P, X, M = np.ones((1, D)), np.ones(N), np.ones(N)
CHECKS = [
    ((list(P), X, list(M)), "'p_lin' must be a numpy array, but got type <class 'list'>"),
    ((P, list(X), M), "'x_lin' must be a numpy array, but got type <class 'list'>"),
    ((P, X, list(M)), "'x_mask' must be a numpy array, but got type <class 'list'>"),
    ((np.ones(D), X, M), "'p_lin' must have 2 dimension, but got 1"),
    ((P, X[None], M), "'x_lin' must have 1 dimension, but got 2"),
    ((P, X, M[None]), "'x_mask' must have 1 dimension, but got 2"),
]


@pytest.mark.parametrize("arguments, message", CHECKS, ids=[m[:30] for _, m in CHECKS])
def test_valuation_checks_in_order(monkeypatch, reported, arguments, message):
    calls = record(monkeypatch, "get_value", answer=(0.0, 0.0))
    with reported(message):
        ready().get_value(*arguments)
    assert calls == []


@pytest.mark.parametrize("k", [1, 2])
@pytest.mark.parametrize("alpha", [None, 0.25])
def test_valuation_forwards_to_the_utility(monkeypatch, k, alpha):
    calls = record(monkeypatch, "get_value", answer=[3, 4])
    f = ready(k=k)
    f.offset = 1
    p, x, mask = np.random.default_rng(1).normal(size=(1, D)), np.arange(N), np.ones(N)
    result = f.get_value(p, x, mask) if alpha is None else f.get_value(p, x, mask, alpha)
    assert result == (3, 4) and type(result) is tuple
    [(args, kwargs)] = calls
    assert kwargs == {} and len(args) == 8
    assert np.array_equal(args[0], x - 1) and np.array_equal(args[1], mask)
    assert np.array_equal(args[2], f.predict(p, just_weights=True))
    assert args[3:6] == ("binary", 2, k)
    assert np.array_equal(args[6], np.asarray(helper_function1(N, k))) and type(args[6]) is np.ndarray
    assert args[7] == (0.0 if alpha is None else 0.25)


@pytest.mark.parametrize("answer, message", [((1, 2, 3), "too many values to unpack (expected 2)"),
                                             ((1,), "not enough values to unpack (expected 2, got 1)")])
def test_exactly_two_values(monkeypatch, answer, message):
    record(monkeypatch, "get_value", answer=answer)
    with pytest.raises(ValueError, match=message.replace("(", r"\(").replace(")", r"\)")):
        ready().get_value(P, X, M)


@pytest.mark.parametrize("k", [1, 2])
def test_values_differ_by_the_training_scores(k):
    f = ready(k=k)
    rng = np.random.default_rng(2)
    p = rng.normal(size=(1, D))
    x, a = rng.integers(0, 2, N).astype(float), rng.integers(0, 2, N).astype(float)
    mask = np.ones(N)
    mask[[1, 6]] = 0
    weights = torch.tensor(f.predict(p, just_weights=True))
    clauses = torch.tensor(helper_function1(N, k), dtype=torch.float32)
    present = torch.where(torch.tensor(mask[None], dtype=torch.float32) @ clauses.abs() == k, 1, 0)[0]
    truth = f._Finetuning__create_O(torch.tensor(np.stack([x, a]), dtype=torch.float32), clauses)
    s_x, s_a = (weights * present * truth).sum(1).tolist()
    difference = f.get_value(p, x, mask)[0] - f.get_value(p, a, mask)[0]
    assert difference == pytest.approx(s_x - s_a, abs=1e-5)
