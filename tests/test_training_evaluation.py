import math

import numpy as np
import pandas as pd
import pytest
import torch
from torch import nn

from conftest import FORWARDED, error_records
from tovarin.optimization.Bounds import Dataset_Linearizer, DecisionVars
from tovarin.optimization.TovarinModel import Saving
from tovarin.optimization.TovarinModel.Saving import SavingJob

WIDTH = 4
PREDICTED = 10.0
NOT_FOUND = "In {} out of {} evaluations on the {} data, the optimum was not found. Consider increasing 'time_limit'.\n"
OBJECTIVE_ERROR = "The following error occurred in the custom objective function:\n"
PEER_ERROR = "The following error occurred while valuing the peer answers:\n"


class FakeModel:
    def __init__(self):
        self.output_type = "binary"
        self.num_reasoning_cycles = 2
        self.time_limit = 0.03
        self.saves = 0

    def save(self):
        self.saves += 1


class Echo(nn.Module):
    """Gives each instance row itself as its clause weights, so that every
    valuation shows which row's weights it got."""

    def __init__(self):
        super().__init__()
        self.gradients = []

    def forward(self, x):
        self.gradients.append(torch.is_grad_enabled())
        return x * 1.0


class Valuer:
    """Stands in for Saving.get_value: a solution is worth its first entry."""

    def __init__(self):
        self.calls = []
        self.result = lambda x: (float(x[0]), 0.0)

    def __call__(self, x, mask, weights, output_type, num_categories, k, all_clauses, *more):
        self.calls.append(dict(x=np.array(x), mask=np.array(mask), row=float(weights[0]), output_type=output_type,
                               num_categories=num_categories, k=k, all_clauses=all_clauses, more=more,
                               gradients=torch.is_grad_enabled()))
        return self.result(x)

    def rows_valued(self):
        """How many valuations each instance row's weights went into."""
        counts = {}
        for call in self.calls:
            counts[call["row"]] = counts.get(call["row"], 0) + 1
        return counts


class Search:
    """Stands in for BitModel2.optimize: one row worth PREDICTED."""

    def __init__(self):
        self.calls = []
        self.raises = None
        self.gradients = None

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        self.gradients = torch.is_grad_enabled()
        if self.raises:
            raise self.raises
        row = np.zeros(WIDTH)
        row[0] = PREDICTED
        return np.array([row])


class RecordingLinearizer:
    def __init__(self):
        self.calls = []

    def delinearize_p(self, p_lin, p_mask):
        self.calls.append(("p", np.array(p_lin), np.array(p_mask)))
        return {"p": p_lin}

    def delinearize_x(self, x_lin, x_mask):
        self.calls.append(("x", np.array(x_lin), np.array(x_mask)))
        return {"x": x_lin}


def rows(values, first_instance):
    """Instance rows numbered from first_instance, solution rows worth the
    given values, full masks."""
    n = len(values)
    P = np.zeros((n, WIDTH))
    P[:, 0] = first_instance + np.arange(n)
    X = np.zeros((n, WIDTH))
    X[:, 0] = values
    return P, X, np.ones((n, WIDTH))


class Bench:
    def __init__(self, monkeypatch):
        self.model = FakeModel()
        self.valuer = Valuer()
        self.search = Search()
        self.linearizer = RecordingLinearizer()
        self.network = Echo()
        monkeypatch.setattr(Saving, "get_value", self.valuer)

    def job(self, obj_function=None):
        return SavingJob(self.model, obj_function, WIDTH, 2, self.linearizer)

    def evaluate(self, job, train_values, val_values, *, offset=0, peers=(None, None), verbose=1, masks=None):
        P, X, M = rows(train_values, 0)
        Pv, Xv, Mv = rows(val_values, 100)
        if masks is not None:
            M, Mv = masks
        return job.evaluate(P, X + offset, Pv, Xv + offset, M, Mv, 2, offset, self.network, self.search, *peers,
                            P, np.ones_like(P), Pv, np.ones_like(Pv), verbose=verbose)


@pytest.fixture
def bench(monkeypatch):
    return Bench(monkeypatch)


def objective(p, x, x_pred):
    return 0


def mean_lines(out):
    return {line.split(": ")[0]: float(line.split(": ")[1]) for line in out.splitlines() if line.startswith("Mean")}


# --- optimum gap -------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "true_value, other, score, not_found",
    [(8, 6, 0.5, 0), (4, 6, 1, 0), (8, 10, 1, 0), (10, 6, 0, 0), (11, 6, 0, 1), (math.nan, 6, 1, 0)],
)
def test_optimum_gap_scores_the_true_solution_between_search_and_alternatives(bench, capsys, true_value, other,
                                                                             score, not_found):
    bench.evaluate(bench.job(), [true_value], [other])
    out, err = capsys.readouterr()
    assert mean_lines(out)["Mean training loss"] == score
    assert err == (NOT_FOUND.format(1, 1, "training") if not_found else "")


@pytest.mark.parametrize("n_train, n_val, scored, alternatives", [(30, 10, 10, 10), (40, 40, 40, 25)])
def test_first_rows_of_both_sets_are_scored(bench, capsys, n_train, n_val, scored, alternatives):
    # Row 0 scores 1, every other training row 0: the mean shows the divisor.
    bench.evaluate(bench.job(), [4] + [10] * (n_train - 1), [6] * n_val)
    assert mean_lines(capsys.readouterr().out)["Mean training loss"] == 1 / scored
    valued = bench.valuer.rows_valued()
    expected = {float(first + i): 2 + alternatives for first in (0, 100) for i in range(scored)}
    assert valued == expected
    assert len(bench.search.calls) == 2 * scored


def test_alternatives_of_a_row_are_the_other_sets_rows_under_its_mask_row(bench):
    val_masks = np.ones((3, WIDTH))
    val_masks[np.arange(3), np.arange(1, 4)] = 0
    bench.evaluate(bench.job(), [8, 8, 8], [6, 6, 6], masks=(np.ones((3, WIDTH)), val_masks))
    for i in range(3):
        calls = [c for c in bench.valuer.calls if c["row"] == i]
        own, alternatives = calls[:2], calls[2:]
        assert [c["x"][0] for c in own] == [8, PREDICTED] and all((c["mask"] == 1).all() for c in own)
        assert [c["x"][0] for c in alternatives] == [6, 6, 6]
        assert all((c["mask"] == val_masks[i]).all() for c in alternatives)


@pytest.mark.parametrize("obj_function", [None, objective], ids=["gap", "objective"])
def test_an_empty_set_is_refused(bench, reported, obj_function):
    job = bench.job(obj_function)
    with reported("'num_evaluations' must be a int > 0, but got 0"):
        bench.evaluate(job, [], [6] * 5)
    assert job.best_value_val == math.inf and bench.model.saves == 0


# --- selection and the three scorings ------------------------------------------------------------

PEER = "Mean training metric (lower is better)"
OBJECTIVE = "Mean training objective value"
GAP = "Mean training loss"
NO_PEERS = [np.zeros((0, WIDTH))]


@pytest.mark.parametrize(
    "peers, obj_function, label",
    [
        ((NO_PEERS, NO_PEERS), objective, PEER),
        ((NO_PEERS, None), objective, OBJECTIVE),
        ((NO_PEERS, None), None, GAP),
        ((None, NO_PEERS), None, GAP),
        ((None, None), objective, OBJECTIVE),
    ],
)
def test_scoring_follows_the_peer_answers_and_the_objective(bench, capsys, peers, obj_function, label):
    bench.evaluate(bench.job(obj_function), [8], [8], peers=peers)
    labels = list(mean_lines(capsys.readouterr().out))
    assert labels == [label, label.replace("training", "validation")]


def test_peer_scoring_counts_rows_with_a_strictly_better_peer(bench, capsys):
    def peers(*values):
        return rows(values, 0)[1].reshape(len(values), WIDTH)

    train_peers = [peers(5), peers(3, 7), peers(7, 3), np.zeros((0, WIDTH))]
    bench.evaluate(bench.job(objective), [5, 5, 5, 5], [5] * 4, peers=(train_peers, [peers(5)] * 4))
    assert mean_lines(capsys.readouterr().out) == {PEER: 0.5, PEER.replace("training", "validation"): 0.0}
    assert [c["x"][0] for c in bench.valuer.calls if c["row"] in (1, 2)] == [5, 3, 7, 5, 7, 3]
    assert bench.search.calls == []


def test_objective_scoring_values_shifted_rows_and_delinearizes_stored_ones(bench):
    scores = iter([3, 5])

    def score(p, x, x_pred):
        return next(scores)

    job = bench.job(score)
    bench.evaluate(job, [2], [2], offset=1)
    assert [c["x"][0] for c in bench.valuer.calls] == [2, PREDICTED - 1] * 2
    assert job.best_value_val == 5
    kinds = [(kind, row[0]) for kind, row, _ in bench.linearizer.calls]
    assert kinds == [("p", 0), ("x", 3), ("x", PREDICTED)] + [("p", 100), ("x", 3), ("x", PREDICTED)]


def test_search_gets_the_rows_weights_mask_and_the_models_time_limit(bench):
    bench.model.time_limit = 0.07
    bench.evaluate(bench.job(), [8], [8])
    (args, kwargs), _ = bench.search.calls
    assert args[0].dtype == np.float32 and list(args[0]) == [0, 0, 0, 0] and list(args[1]) == [1] * WIDTH
    assert kwargs == dict(num_predictions=1, hamming_distance=0, time_limit=0.07)


def test_gradients_are_off_for_the_network_and_the_search_only(bench):
    bench.evaluate(bench.job(), [8], [8])
    assert bench.network.gradients == [False, False] and bench.search.gradients is False
    assert all(call["gradients"] for call in bench.valuer.calls) and torch.is_grad_enabled()


def test_valuation_gets_the_models_settings_and_the_jobs_clauses(bench):
    job = bench.job()
    bench.model.output_type, bench.model.num_reasoning_cycles = "categorical", 3
    bench.evaluate(job, [8], [8])
    call = bench.valuer.calls[0]
    assert (call["output_type"], call["num_categories"], call["k"], call["more"]) == ("categorical", 2, 3, ())
    assert call["all_clauses"] is job.all_clauses


def test_objective_gets_dicts_of_the_declared_names():
    class Declared:
        def get_decision_vars(self, p, c):
            d = DecisionVars()
            d.add_binary_vars("x", WIDTH)
            return d

    rng = np.random.default_rng(0)
    P = pd.DataFrame({"v": list(rng.uniform(-1, 1, (4, 3)))})
    X = pd.DataFrame({"x": list(rng.integers(0, 2, (4, WIDTH)))})
    linearizer = Dataset_Linearizer()
    P_lin, P_mask, X_lin, X_mask = linearizer.compile(Declared(), {}, P, X)
    seen = []

    def record(p, x, x_pred):
        seen.append((p, x, x_pred))
        return 0.0

    def search(weights, mask, **kwargs):
        return X_lin[:1]

    job = SavingJob(FakeModel(), record, WIDTH, 2, linearizer)
    network = nn.Sequential(nn.Linear(3, 24), nn.Sigmoid()).eval()
    job.evaluate(P_lin[:2], X_lin[:2], P_lin[2:], X_lin[2:], X_mask[:2], X_mask[2:], 2, 0, network, search, None,
                 None, P_lin[:2], P_mask[:2], P_lin[2:], P_mask[2:], verbose=0)
    assert [list(p) + list(x) + list(x_pred) for p, x, x_pred in seen] == [["v", "x", "x"]] * 4
    np.testing.assert_array_equal(seen[3][0]["v"], P["v"][3])
    np.testing.assert_array_equal(seen[3][1]["x"], X["x"][3])
    np.testing.assert_array_equal(seen[3][2]["x"], X["x"][0])


# --- closing lines and the keeper ----------------------------------------------------------------


@pytest.mark.parametrize(
    "not_found_train, not_found_val, verbose, out, err",
    [
        (1, 1, 1, "Mean training objective value: 0.0\nMean validation objective value: 0.0\n\n", ""),
        (2, 0, 0, "\n", NOT_FOUND.format(2, 20, "training")),
        (0, 2, 1, "Mean training objective value: 0.0\nMean validation objective value: 0.0\n\n",
         NOT_FOUND.format(2, 20, "validation")),
    ],
)
def test_closing_lines(bench, capsys, not_found_train, not_found_val, verbose, out, err):
    def values(missed):
        return [PREDICTED + 1] * missed + [PREDICTED] * (20 - missed)

    bench.evaluate(bench.job(objective), values(not_found_train), values(not_found_val), verbose=verbose)
    assert capsys.readouterr() == (out, err)


def test_only_a_lower_validation_mean_saves(bench):
    job = bench.job()
    assert [bench.evaluate(job, [8], [8]), bench.evaluate(job, [8], [8])] == [True, False]
    assert bench.model.saves == 1


# --- guards ------------------------------------------------------------------------------------


def raise_in(where, exception):
    def failing(*args, **kwargs):
        raise exception

    def setup(bench):
        if where == "objective":
            return failing
        if where == "search":
            bench.search.raises = exception
        elif where == "network":
            bench.network.forward = failing
        elif where == "valuation":
            bench.valuer.result = failing
        return objective

    return setup


def three_items(bench):
    bench.valuer.result = lambda x: (1.0, 1.0, 1.0)
    return objective


SENTINEL = Exception("InternalErrorForwarding")
OBJECTIVE_NOTE = "\nError occured in the custom objective function:\n"
PEER_NOTE = "\nError occurred while valuing the peer answers:\n"


@pytest.mark.parametrize(
    "scoring, failure, leaves, report",
    [
        ("objective", raise_in("objective", ValueError("bad x")), FORWARDED,
         (OBJECTIVE_ERROR, "bad x", OBJECTIVE_NOTE, "ValueError")),
        ("objective", raise_in("objective", Exception("KeyboardInterrupt")), KeyboardInterrupt, None),
        ("objective", raise_in("search", KeyboardInterrupt()), KeyboardInterrupt, None),
        ("objective", raise_in("valuation", SENTINEL), FORWARDED, None),
        ("peer", raise_in("valuation", Exception("KeyboardInterrupt")), FORWARDED,
         (PEER_ERROR, "KeyboardInterrupt", PEER_NOTE, "Exception")),
        ("peer", three_items, FORWARDED,
         (PEER_ERROR, "too many values to unpack (expected 2)", PEER_NOTE, "ValueError")),
        ("gap", raise_in("valuation", ValueError("no value")), ValueError, None),
        ("gap", three_items, ValueError, None),
        ("gap", raise_in("network", KeyboardInterrupt()), KeyboardInterrupt, None),
    ],
)
def test_guards(bench, capsys, scoring, failure, leaves, report):
    obj_function = failure(bench)
    job = bench.job(None if scoring == "gap" else obj_function)
    peers = (NO_PEERS, NO_PEERS) if scoring == "peer" else (None, None)
    with pytest.raises(BaseException) as caught:
        bench.evaluate(job, [8], [8], peers=peers, verbose=0)
    if leaves is FORWARDED:
        assert type(caught.value) is Exception and caught.value.args == FORWARDED
    else:
        assert type(caught.value) is leaves
    out, err = capsys.readouterr()
    if report is None:
        assert (out, err, error_records()) == ("", "", "")
    else:
        error_text, printed, note, kind = report
        assert (out, err) == (printed + "\n", error_text)
        record = error_records()
        assert "key=None\n" in record and record.endswith(f"{kind}: {printed}\n{note}{printed}\n")
    assert job.best_value_val == math.inf and bench.model.saves == 0


def test_interrupt_text_from_the_objective_becomes_an_interrupt(bench):
    job = bench.job(raise_in("objective", Exception("KeyboardInterrupt"))(bench))
    with pytest.raises(KeyboardInterrupt) as caught:
        bench.evaluate(job, [8], [8], verbose=0)
    assert caught.value.args == ("KeyboardInterrupt",)
