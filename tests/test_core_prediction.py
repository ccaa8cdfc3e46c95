import numpy as np
import pandas as pd
import pytest

from model_threads import mixed_reads
from core_support import (KEY, SMALL, BinaryItems, FlatLinearizer, Recorder, binary_data, failed, is_sentinel,
                          logged, preference_inputs, trained_aside)  # noqa: F401
from tovarin.optimization.TovarinModel.CoreModel import Model

pytestmark = pytest.mark.usefixtures("private_tempdir", "one_thread")

ENSURE = "Ensure that 'num_predictions,' 'hamming_distance,' and 'time_limit' are all numeric values."
CAND = np.array([[2.0, 5.0], [1.0, 3.0]], dtype=np.float32)


@pytest.fixture(scope="module")
def binary_model(tmp_path_factory):
    return trained_aside(tmp_path_factory, rows=30)


@pytest.fixture(scope="module")
def preference_model(tmp_path_factory):
    P, X = binary_data(30)
    A, Obj_X, Obj_A = preference_inputs(P, X)
    return trained_aside(tmp_path_factory, rows=30, mode=1, A=A, Obj_X=Obj_X, Obj_A=Obj_A)


def p_of(seed=1):
    return {"v": np.random.default_rng(seed).uniform(-1, 1, 8)}


def flat_model(n=2, binary_only=False, cand=CAND, found=None):
    """A model over plain vectors whose parts record their calls: the search
    answers `found`, the proposal network `cand`, get_value (value, value)."""
    m = Model(BinaryItems(), {}, {}, KEY, 0)
    m.dataset_linearizer = FlatLinearizer(n)
    m.binary_only = binary_only
    m.tovarinModel, m.proposal_net = Recorder(), Recorder()
    m.tovarinModel.answers = {"predict": found if found is not None else [np.array([0, 1])],
                              "get_value": lambda p_lin, bits, mask, use_saved, alpha: (float(sum(int(b) for b in bits)), 0.0)}
    m.proposal_net.answers = {"predict": cand}
    return m


# ----------------------------------------------------------- arguments


def test_search_arguments_are_coerced():
    m = flat_model()
    m.predict(BinaryItems(), {"v": [0.5, 0.5]}, {}, 2.9, "3", "0.5")
    (name, args, kwargs), = [c for c in m.tovarinModel.calls if c[0] == "predict"]
    assert args[2:] == (2, 3, 0.5, False) and type(args[4]) is float


@pytest.mark.parametrize("kwargs, message", [
    (dict(hamming_distance=-1), "'hamming_distance' must be >= 0"),
    (dict(time_limit=0), "'time_limit' must be > 0"),
    (dict(num_predictions=0), "'num_predictions' must be >= 1"),
])
def test_search_argument_checks(kwargs, message, capsys, logged):
    m = flat_model()
    capsys.readouterr()
    with pytest.raises(Exception) as caught:
        m.predict(BinaryItems(), {"v": [0.5, 0.5]}, {}, **kwargs)
    assert is_sentinel(caught.value) and capsys.readouterr().err == message + "\n" and logged == []


def test_a_word_for_a_number_is_reported(capsys, logged):
    m = flat_model()
    capsys.readouterr()
    with pytest.raises(Exception) as caught:
        m.predict(BinaryItems(), {"v": [0.5, 0.5]}, {}, "abc")
    assert is_sentinel(caught.value)
    assert capsys.readouterr().err == ENSURE + "\n" + failed("Prediction") + "\n"
    assert len(logged) == 1 and logged[0][0] == KEY and "ValueError" in logged[0][1]


def test_series_equals_dict_and_the_argument_objective_is_used(binary_model):
    m = binary_model
    m.python_objective_function = None
    p = p_of()
    by_dict = m.predict(BinaryItems(), p, {}, num_predictions=3)
    by_series = m.predict(BinaryItems(), pd.Series(p), {}, num_predictions=3)
    assert len(by_dict) == 3
    for (x1, v1), (x2, v2) in zip(by_dict, by_series):
        assert np.array_equal(x1["x"], x2["x"]) and v1 == v2


def test_instance_must_be_a_dict(binary_model, capsys):
    capsys.readouterr()
    with pytest.raises(Exception) as caught:
        binary_model.predict(BinaryItems(), [1, 2], {})
    assert is_sentinel(caught.value) and capsys.readouterr().err == "'p' must be a dict, but got type <class 'list'>\n"


# ---------------------------------------------------------- candidates


def test_weights_only():
    weights = np.arange(4.0)
    m = flat_model()
    m.tovarinModel.answers["predict"] = weights
    assert m.predict(BinaryItems(), {"v": [0.5, 0.5]}, {}, just_weights=True) is weights
    assert m.proposal_net.calls == [] and "delinearize_x" not in m.dataset_linearizer.names()


def test_binary_candidates_are_the_search_bits():
    found = [np.array([1, 0]), np.array([0, 1])]
    m = flat_model(binary_only=True, found=found)
    result = m.predict(BinaryItems(), {"v": [0.5, 0.5]}, {}, 2)
    assert [x["x"] for x, _ in result] == found and [v for _, v in result] == [1.0, 1.0]
    assert all(x["x"] is b for (x, _), b in zip(result, found))
    assert m.proposal_net.calls == []


def test_bits_choose_candidates_and_are_valued_raw():
    found = [np.array([0, 1]), np.array([1, 1]), np.array([0, 0])]
    m = flat_model(found=found)
    result = m.predict(BinaryItems(), {"v": [0.5, 0.5]}, {}, 3)
    assert [x["x"].tolist() for x, _ in result] == [[2.0, 3.0], [5.0, 3.0], [2.0, 1.0]]
    assert [v for _, v in result] == [1.0, 2.0, 0.0]
    values_calls = [c for c in m.tovarinModel.calls if c[0] == "get_value"]
    assert all(c[1][1] is b and c[1][3:] == (False, 0.0) and c[1][0].shape == (1, 2) for c, b in zip(values_calls, found))
    assert m.proposal_net.names() == ["predict"]


@pytest.mark.parametrize("bits, cand, message", [
    ([0, 1, 0, 1, 0], CAND, "Shape mismatch 5 vs. 2"),
    ([0, 1], np.array([[1.0, 2, 3], [1, 2, 3]]), "Shape mismatch 3 vs. 2"),
    ([0, 2], CAND, "x_lin_b is not binary, got 2"),
    ([0.0, 1.9], CAND, None),
    (np.array([True, False]), CAND, None),
    (["1", 0], CAND, None),
])
def test_bit_checks(bits, cand, message, capsys):
    m = flat_model(cand=cand, found=[bits])
    capsys.readouterr()
    if message is None:
        (x, _), = m.predict(BinaryItems(), {"v": [0.5, 0.5]}, {})
        expected = cand[np.arange(2), [int(b) for b in bits]]
        assert x["x"].dtype == expected.dtype and np.array_equal(x["x"], expected)
        return
    with pytest.raises(Exception) as caught:
        m.predict(BinaryItems(), {"v": [0.5, 0.5]}, {})
    assert is_sentinel(caught.value) and capsys.readouterr().err == message + "\n"


def trained_with_columns(names, seed):
    """A model of instances that carry the named columns besides the item
    values: numbers the objective never reads, but the layout does."""
    P, X = binary_data(20, seed)
    rng = np.random.default_rng(seed)
    for name in names:
        P[name] = rng.uniform(size=len(P))
    m = Model(BinaryItems(), {}, dict(SMALL), KEY, 0)
    m.train_model(P, X)
    return m


def test_weights_predicted_while_another_thread_loads_are_each_of_one_model(private_tempdir):
    # The layout of the first with the network of the second answers neither.
    texts = [trained_with_columns([], 0).to_string(), trained_with_columns(["s"], 1).to_string()]
    setup = """
        from core_support import BinaryItems, Considered
        from tovarin.optimization.TovarinModel.CoreModel import Model
        fresh = lambda: Model(BinaryItems(), {}, {}, KEY, 0)
        p = {"v": [0.5, -0.25, 0.75, 0.1, 0.2, -0.6, 0.3, 0.9], "s": 0.5}
        read = lambda model: model.predict(Considered(), p, {}, just_weights=True).tolist()
    """
    assert mixed_reads(texts, setup, private_tempdir) == [0, 0]


# ------------------------------------------------------------ valuation


def inner_bits(m):
    (name, args, kwargs), = [c for c in m.tovarinModel.calls if c[0] == "get_value"]
    return args


@pytest.mark.parametrize("p_lin, x_lin, message", [
    ([[0.5, 0.5]], np.array([2.0, 3.0]), "'p_lin' must be a numpy array, but got type <class 'list'>"),
    (np.zeros(2), np.array([2.0, 3.0]), None),
    (np.zeros((1, 1, 2)), np.array([2.0, 3.0]), "'p_lin' must have 2 dimension, but got 3"),
    (np.zeros((1, 2)), np.array([[2.0, 3.0]]), None),
    (np.zeros((1, 2)), np.array([[2.0, 3.0], [2.0, 3.0]]), "'x_lin' must have 1 dimension, but got 2"),
    (np.zeros((1, 2)), np.array([2.0, 3.0]), "mask"),
])
def test_valuation_shapes(p_lin, x_lin, message, capsys):
    m = flat_model()
    mask = np.ones((1, 2)) if message == "mask" else np.ones(2)
    capsys.readouterr()
    if message is None:
        m._get_value_lin(p_lin, x_lin, mask)
        args = inner_bits(m)
        assert args[0].shape == (1, 2) and args[1].tolist() == [0, 1] and args[2] is mask
        assert m.proposal_net.calls[0][1][0].shape == (2,)
        return
    with pytest.raises(Exception) as caught:
        m._get_value_lin(p_lin, x_lin, mask)
    expected = "'x_mask' must have 1 dimension, but got 2" if message == "mask" else message
    assert is_sentinel(caught.value, fresh=False) and capsys.readouterr().err == expected + "\n"


@pytest.mark.parametrize("x_lin, cand, mask, expected", [
    ([2.0, 3.0], CAND, [1, 1], [0, 1]),
    ([3.5, 2.0], np.array([[2.0, 5.0], [1.0, 3.0]]), [1, 1], [0, 0]),
    ([5.0, 1.0], CAND, [1, 0], [1, 0]),
])
def test_values_become_bits(x_lin, cand, mask, expected):
    m = flat_model(cand=cand)
    m._get_value_lin(np.zeros((1, 2)), np.array(x_lin), np.array(mask), True, 0.5)
    args = inner_bits(m)
    assert args[1].tolist() == expected and args[1].dtype == np.int64 and args[3:] == (True, 0.5)


def test_values_to_bits_equal_numpy():
    rng = np.random.default_rng(4)
    n = 200
    cand = rng.integers(0, 4, (n, 2)).astype(np.float32) / 2
    x = rng.integers(0, 5, n) / 2.0
    x[::17] = np.nan
    cand[::23, 1] = np.nan
    for c in (cand, cand.astype(np.float64), np.asfortranarray(cand)):
        m = flat_model(n=n, cand=c)
        m._get_value_lin(np.zeros(3), x, np.ones(n))
        c64 = c.astype(np.float64)
        reference = np.where(np.abs(x - c64[:, 0]) <= np.abs(x - c64[:, 1]), 0, 1)
        assert np.array_equal(inner_bits(m)[1], reference)


def test_bits_to_values_equal_numpy():
    rng = np.random.default_rng(5)
    n = 50
    cand = rng.normal(size=(n, 2)).astype(np.float32)
    cand[3] = np.nan
    bits = rng.integers(0, 2, n)
    for found in (bits, bits.astype(np.float64), bits.tolist(), bits.astype(np.int8)[::-1].copy()[::-1]):
        m = flat_model(n=n, cand=cand, found=[found])
        (x, _), = m.predict(BinaryItems(), {"v": [0.5]}, {})
        assert np.array_equal(x["x"], cand[np.arange(n), bits], equal_nan=True) and x["x"].dtype == np.float32


def test_get_value_checks_and_linearizer_errors(binary_model, capsys):
    capsys.readouterr()
    with pytest.raises(Exception) as caught:
        binary_model.get_value(p_of(), [1, 0])
    assert is_sentinel(caught.value, fresh=False)
    assert capsys.readouterr().err == "'x' must be a dict, but got type <class 'list'>\n"
    with pytest.raises(KeyError):
        binary_model.get_value({"w": 1}, {"x": np.zeros(8)})


def test_saved_weights_value_like_fresh_ones(binary_model):
    p = p_of(2)
    xs = [{"x": np.random.default_rng(s).integers(0, 2, 8)} for s in range(4)]
    fresh = [binary_model.get_value(pd.Series(p), x) for x in xs]
    saved = [binary_model.get_value(p, xs[0], False)] + [binary_model.get_value(p, x, True) for x in xs[1:]]
    assert fresh == saved


# ---------------------------------------------------- preference network


def test_preference_network_predicts_weights_only(preference_model, capsys, monkeypatch):
    m = preference_model
    monkeypatch.setattr(m, "proposal_net", Recorder())
    p = p_of(3)
    p_lin = m.dataset_linearizer.linearize_p(p)[0]
    weights = m.predict(BinaryItems(), p, {}, just_weights=True)
    assert np.array_equal(weights, m.tovarinModel.predict(p_lin, just_weights=True))
    capsys.readouterr()
    with pytest.raises(Exception) as caught:
        m.predict(BinaryItems(), p, {})
    assert is_sentinel(caught.value) and capsys.readouterr().err == "'just_weights' must be True\n"
    x = {"x": np.array([1, 0, 1, 0, 0, 1, 0, 0])}
    x_lin, x_mask = m.dataset_linearizer.linearize_x(x)
    assert m.get_value(p, x, True, 0.0) == m.tovarinModel.get_value(p_lin.reshape(1, -1), x_lin, x_mask, 0.0)
    assert m.proposal_net.calls == []


def test_interrupt_during_prediction_ends_the_process(ends_at_interrupt):
    ends_at_interrupt(
        "from tovarin.optimization.TovarinModel.CoreModel import Model\n"
        "m = Model(None, {}, {}, 'k', 0)\n"
        "class Interrupting:\n"
        "    linearizer_X = object()\n"
        "    def linearize_p(self, p):\n"
        "        raise KeyboardInterrupt\n"
        "m.dataset_linearizer = Interrupting()\n"
        "m.predict(None, {}, {})\n"
        "print('went on')\n", before="")
