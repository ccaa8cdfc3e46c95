import numpy as np
import pytest

from proposal_fixtures import FixedNet, Getters
from proposal_support import KEY
from tovarin.optimization.TovarinModel.ProposalNet import ProposalNet

pytestmark = pytest.mark.usefixtures("private_tempdir")


def model(outputs, input_dim=1, calls=None):
    p = ProposalNet({}, KEY, 0)
    p._ProposalNet__model = FixedNet(outputs, calls)
    p.input_dim, p.output_dim = input_dim, len(outputs) // 2
    return p


def raw(value, lo, hi):
    """The network output that de-normalises to `value`."""
    return (value - lo) / (hi - lo) * 2.0 - 1.0


def candidates(code, bounds, outputs):
    return model(outputs).predict([0.0], Getters([bounds[0]], [bounds[1]], [code]))


@pytest.mark.parametrize("code, bounds, outputs, expected", [
    (0, (0.0, 1.0), (0.3, 0.9), (0.0, 1.0)),
    (2, (0.0, 10.0), (3.0, -7.0), (10.0, 0.0)),
    (2, (2.0, 10.0), (raw(4.5, 2, 10), raw(5.5, 2, 10)), (4.5, 5.5)),
    (1, (2.0, 10.0), (raw(4.5, 2, 10), raw(5.5, 2, 10)), (4.0, 6.0)),
    (1, (2.0, 10.0), (raw(2.4, 2, 10), raw(9.6, 2, 10)), (2.0, 10.0)),
    (1, (2.7, 7.7), (raw(7.6, 2.7, 7.7), raw(2.75, 2.7, 7.7)), (7.0, 3.0)),
    (3, (2.3, 7.7), (-1.0, 1.0), (3.0, 7.0)),
    (1, (2.2, 2.8), (-1.0, 1.0), (np.float32(2.2), np.float32(2.8))),
    (1, (0.0, 0.0), (0.4, -0.9), (0.0, 0.0)),
    (2, (3.5, 3.5), (0.4, -0.9), (3.5, 3.5)),
    (1.0, (0.0, 10.0), (raw(4.5, 0, 10), 0.0), (4.0, 5.0)),
    (np.int64(1), (0.0, 10.0), (raw(5.5, 0, 10), 0.0), (6.0, 5.0)),
    (np.float64(0.0), (0.0, 1.0), (0.9, 0.3), (0.0, 1.0)),
    (1, (0.0, 10.0), (raw(8, 0, 10), raw(2, 0, 10)), (8.0, 2.0)),
], ids=["binary", "continuous beyond the scale", "continuous", "integer halves", "integer near the bounds",
        "integer within whole bounds", "categorical within whole bounds", "integer without a whole bound",
        "integer zero range", "continuous zero range", "code 1.0", "code numpy 1", "code numpy 0.0",
        "order kept"])
def test_candidates_of_one_element(code, bounds, outputs, expected):
    table = candidates(code, bounds, outputs)
    assert table.dtype == np.float32 and table.shape == (1, 2)
    assert table.tolist() == [list(np.float32(expected).tolist())]


def test_arithmetic_equals_numpy():
    rng = np.random.default_rng(7)
    n = 40
    outputs = rng.uniform(-1.5, 1.5, 2 * n).astype(np.float32)
    mins = rng.uniform(-5.0, 5.0, n).astype(np.float32)
    maxs = (mins + rng.uniform(0.0, 10.0, n)).astype(np.float32)
    maxs[:4] = mins[:4] + np.float32(0.3)  # some without a whole number inside
    codes = [2, 1] * (n // 2)
    table = model(outputs).predict([0.0], Getters(mins.tolist(), maxs.tolist(), codes))
    r = (maxs - mins)[:, None]
    values = 0.5 * (np.clip(outputs.reshape(n, 2), -1, 1) + 1.0) * r + mins[:, None]
    lo, hi = np.ceil(mins), np.floor(maxs)
    empty = lo > hi
    lo[empty], hi[empty] = mins[empty], maxs[empty]
    whole = np.clip(np.rint(values), lo[:, None], hi[:, None])
    assert np.array_equal(table[0::2], values[0::2]) and np.array_equal(table[1::2], whole[1::2])


# ------------------------------------------------------------ checks


def test_no_network_comes_before_the_length(reported):
    p = ProposalNet({}, KEY, 0)
    p.input_dim = 5
    getters = Getters([0.0], [1.0], [2])
    with reported("model must not be None"):
        p.predict([1.0, 2.0], getters)
    assert getters.calls == []


@pytest.mark.parametrize("p_lin, length", [([0.0] * 6, 6), (np.zeros((1, 5)), 1)], ids=["long", "one row in 2-D"])
def test_wrong_length(p_lin, length, reported):
    p = model([0.0, 0.0], input_dim=5)
    with reported(f"p_lin has wrong length ({length} vs. 5)"):
        p.predict(p_lin, Getters([0.0], [1.0], [2]))
    assert p._ProposalNet__model.calls == []


@pytest.mark.parametrize("p_lin", [[0.0, 1.0, 2.0], (0.0, 1.0, 2.0), np.array([0.0, 1.0, 2.0])],
                         ids=["list", "tuple", "array"])
def test_accepted_vectors(p_lin):
    assert model([0.5, -0.5], input_dim=3).predict(p_lin, Getters([0.0], [2.0], [2])).tolist() == [[1.5, 0.5]]


# ------------------------------------------------------------ state


def test_evaluation_mode_and_call_order(shown):
    calls = []
    p = model([0.0, 1.0, -1.0, 0.0], calls=calls)
    net = p._ProposalNet__model
    assert net.training
    table = p.predict([0.0], Getters([0.0, 0.0], [1.0, 4.0], [2, 1], calls))
    assert table.tolist() == [[0.5, 1.0], [0.0, 2.0]]
    assert not net.training and net.modes == [False] and calls == ["forward", "min", "max", "types"]
    assert shown() == ""


def test_short_bounds_raise_without_a_message(shown):
    with pytest.raises(IndexError):
        model([0.0] * 4).predict([0.0], Getters([0.0], [1.0], [2, 2]))
    assert shown() == ""


def test_wrong_argument_count(shown):
    with pytest.raises(TypeError):
        model([0.0, 0.0]).predict([0.0])
    assert shown() == ""
