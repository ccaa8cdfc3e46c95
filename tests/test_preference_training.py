"""Preference training's epochs: the hinge on corrected objectives, the
validation schedule with the best-epoch keeper, interrupts and failures,
validation in chunks, parity with a plain torch loop, and learning a taste
that the objective does not show."""

import hashlib
import math
import os
import re
import shutil
import types
import warnings

import numpy as np
import pytest
import torch

import plain_preference_loop as plain
from conftest import FORWARDED
from preference_support import (KEY, LOADING_FAILED, NAMES, TRAINING_FAILED, checkpoint, fixed_weights,
                                held_out_ranking, logged, model, network, one_pair, planted, pref_args, record,
                                same_state, scripted_keeper, stored_state)
from proposal_support import records as error_records
from tovarin.optimization.Finetuning import TuningNets as module
from tovarin.optimization.Finetuning.TuningNets import Finetuning

pytestmark = pytest.mark.usefixtures("private_tempdir")
TESTS = os.path.dirname(os.path.abspath(__file__))
EPOCH_LINE = re.compile(r"^Epoch (\d+) / (\d+),  Training duration: (\d+\.\d+)s,  Loss: (.*)$")


def final_line(epoch):
    return "Loading best model according to validation accuracy [Epoch " + str(epoch) + "].\n"


def epoch_lines(messages):
    return [m for m in messages if EPOCH_LINE.match(m)]


def losses(messages):
    return [EPOCH_LINE.match(m).group(4) for m in epoch_lines(messages)]


def accuracies(out):
    return [line[len("Accuracy: "):] for line in out.splitlines() if line.startswith("Accuracy: ")]


def saves(monkeypatch):
    """Counts the model's saves."""
    count = []
    original = Finetuning.save

    def save(self):
        count.append(1)
        return original(self)

    monkeypatch.setattr(Finetuning, "save", save)
    return count


# ---------------------------------------------------------- worked examples

X, A, FULL = [1, 1, 1], [0, 0, 0], None
# Clauses for n 3, k 1: +b0, -b0, +b1, -b1, +b2, -b2.
WORKED = [
    (True, 10, 12, [1, 0, 1, 0, 1, 0], FULL, "0.0", "1.0"),
    (True, 10, 12, [1, 0, 0, 0, 0, 0], FULL, "1.0", "0.0"),
    (True, 10, 10, [0, 1, 0, 0, 0, 0], FULL, "1.0", "0.0"),
    (True, 10, 12, [1, 0, 1, 0, 1, 0], [0, 1, 1], "0.0", "0.0"),
    (False, 10, 9, [1, 0, 1, 0, 0, 0], FULL, "0.0", "1.0"),
    (True, 10, 10, [0] * 6, FULL, "0.0", "0.0"),
    (False, 10, 10, [0] * 6, FULL, "0.0", "0.0"),
]


@pytest.mark.parametrize("maximize, obj_x, obj_a, weights, mask, loss, accuracy", WORKED,
                         ids=["won", "lost", "alternative's clause", "masked tie", "minimised", "tie up",
                              "tie down"])
def test_worked_examples(monkeypatch, capsys, maximize, obj_x, obj_a, weights, mask, loss, accuracy):
    fixed_weights(monkeypatch, weights)
    calls = record(monkeypatch, "log")
    f = model(maximize=maximize, verbose=1, lr=1e-12)
    result = f.train_model(**one_pair(X, A, obj_x, obj_a, mask))
    assert losses(logged(calls)) == [loss]
    assert accuracies(capsys.readouterr().out) == [accuracy]
    assert result == float(accuracy)


def test_the_loss_is_a_mean_of_batch_means(monkeypatch):
    fixed_weights(monkeypatch, [0.0] * 6)
    calls = record(monkeypatch, "log")
    args = dict(zip(NAMES, [np.zeros((4, 2)), np.ones((4, 3)), np.zeros((4, 2)), np.ones((4, 3))] * 2))
    A = [np.zeros((1, 3))] * 4
    args.update(A_lin_train=A, A_lin_val=A, Obj_X_train=[10.0] * 4, Obj_A_train=[14.0, 9.0, 9.0, 9.0],
                Obj_X_val=[10.0] * 4, Obj_A_val=[9.0] * 4)
    model(verbose=1, lr=1e-12, batchSize=3, nEpochs=6, val_freq=10).train_model(**args)
    texts = losses(logged(calls))
    assert len(texts) == 6 and set(texts) <= {"0.66667", "2.0"}


# ----------------------------------------------------------------- schedule

SCHEDULES = [
    (100, 10, [True] + [False] * 9, 10, 1, 10),
    (30, 10, [True, True, False], 3, 2, 20),
    (5, 10, [], 0, 1, 5),
    (0, 10, [], 0, 1, 0),
    (3, 1, [False] * 3, 3, 1, 3),
]


@pytest.mark.parametrize("nEpochs, val_freq, answers, validations, stores, best", SCHEDULES,
                         ids=["100 by 10", "30 by 10", "5 by 10", "no epoch", "3 by 1 never better"])
def test_schedule(monkeypatch, capsys, nEpochs, val_freq, answers, validations, stores, best):
    keepers = scripted_keeper(monkeypatch, answers)
    calls = record(monkeypatch, "log")
    saved = saves(monkeypatch)
    f = model(nEpochs=nEpochs, val_freq=val_freq, batchSize=20, verbose=1)
    names = list(vars(f))
    result = f.train_model(**pref_args())
    printed = accuracies(capsys.readouterr().out)
    [keeper] = keepers.built
    assert keeper.model is f and len(printed) == validations and len(saved) == stores
    assert keeper.values == [1 - float(a) for a in printed]
    assert keeper.training == [False] * validations and not network(f).training
    assert logged(calls)[-1] == final_line(best) and len(epoch_lines(logged(calls))) == nEpochs
    assert type(result) is float and list(vars(f)) == names
    assert same_state(stored_state(f), network(f).state_dict())
    if stores == 2:
        assert same_state(keeper.states[1], network(f).state_dict())
        assert not same_state(keeper.states[0], network(f).state_dict())


# -------------------------------------------------------------------- lines


def test_epoch_lines(monkeypatch, capsys):
    calls = record(monkeypatch, "log")
    model(nEpochs=3, val_freq=10, verbose=1).train_model(**pref_args())
    lines = epoch_lines(logged(calls))
    assert [EPOCH_LINE.match(m).groups()[:2] for m in lines] == [("1", "3"), ("2", "3"), ("3", "3")]
    assert re.match(r"^Epoch 2 / 3,  Training duration: \d+\.\d+s,  Loss: \d", lines[1])
    assert [line for line in capsys.readouterr().out.splitlines() if line.startswith("Epoch")] == lines


def test_an_epochs_duration_leaves_out_the_validation_before_it(monkeypatch):
    now = [0.0]
    monkeypatch.setattr(module, "time", types.SimpleNamespace(perf_counter=lambda: now[0]))
    keepers = scripted_keeper(monkeypatch, [False] * 3)
    original = keepers.update

    def slow_update(self, value):
        now[0] += 100.0
        return original(self, value)

    monkeypatch.setattr(keepers, "update", slow_update)
    calls = record(monkeypatch, "log")
    model(nEpochs=3, val_freq=1, verbose=1).train_model(**pref_args())
    durations = [EPOCH_LINE.match(m).group(3) for m in epoch_lines(logged(calls))]
    assert durations == ["0.0", "0.0", "0.0"]


def test_at_verbose_0_only_the_accuracy_lines_show(monkeypatch, capsys):
    scripted_keeper(monkeypatch, [False, True])
    calls = record(monkeypatch, "log")
    model(nEpochs=2, val_freq=1, verbose=0).train_model(**pref_args())
    out = capsys.readouterr().out
    assert len(accuracies(out)) == 2 and out == "".join("Accuracy: " + a + "\n" for a in accuracies(out))
    assert calls == [((0, final_line(2)), {})]


def test_no_training_pair_trains_nothing(monkeypatch):
    class CountingAdam(torch.optim.Adam):
        steps = 0

        def step(self, *args, **kwargs):
            CountingAdam.steps += 1
            return super().step(*args, **kwargs)

    monkeypatch.setattr(module, "Adam", CountingAdam)
    calls = record(monkeypatch, "log")
    keepers = scripted_keeper(monkeypatch, [True, False])
    f = model(nEpochs=2, val_freq=1, verbose=1)
    with pytest.warns(RuntimeWarning):
        result = f.train_model(**pref_args(train=(0, 0, 0)))
    assert losses(logged(calls)) == ["nan", "nan"] and CountingAdam.steps == 0
    assert len(keepers.built[0].values) == 2 and logged(calls)[-1] == final_line(1)
    assert 0.0 <= result <= 1.0


def test_no_validation_pair_gives_nan(monkeypatch, capsys):
    keepers = scripted_keeper(monkeypatch, [False])
    calls = record(monkeypatch, "log")
    result = model(nEpochs=1, val_freq=1).train_model(**pref_args(val=(0, 0)))
    assert accuracies(capsys.readouterr().out) == ["nan"]
    assert math.isnan(keepers.built[0].values[0]) and math.isnan(result) and type(result) is float
    assert logged(calls)[-1] == final_line(1)


def test_the_real_keeper_never_takes_nan(monkeypatch):
    saved = saves(monkeypatch)
    calls = record(monkeypatch, "log")
    result = model(nEpochs=3, val_freq=1).train_model(**pref_args(val=(0,)))
    assert len(saved) == 1 and logged(calls)[-1] == final_line(3) and math.isnan(result)


# ------------------------------------------------------ interrupts, failures


@pytest.mark.parametrize("nEpochs, val_freq, answers, interrupt_at, stores, best",
                         [(10, 5, [], 3, 1, 10), (30, 10, [True, True], 25, 2, 20)],
                         ids=["before any store", "after two stores"])
def test_an_interrupt_in_the_epochs_reloads_the_best(monkeypatch, capsys, nEpochs, val_freq, answers,
                                                      interrupt_at, stores, best):
    fixed_weights(monkeypatch, [0.0] * 16, fail_at=interrupt_at, failure=KeyboardInterrupt())
    keepers = scripted_keeper(monkeypatch, answers)
    calls = record(monkeypatch, "log")
    saved = saves(monkeypatch)
    f = model(nEpochs=nEpochs, val_freq=val_freq, batchSize=20)
    result = f.train_model(**pref_args())
    assert "Training interrupted by user.\n" in capsys.readouterr().out
    assert len(saved) == stores and logged(calls)[-1] == final_line(best) and type(result) is float
    if stores == 2:
        assert same_state(keepers.built[0].states[1], network(f).state_dict())


def test_an_interrupt_in_the_keeper_takes_the_same_path(monkeypatch, capsys):
    scripted_keeper(monkeypatch, [KeyboardInterrupt()])
    calls = record(monkeypatch, "log")
    saved = saves(monkeypatch)
    f = model(nEpochs=4, val_freq=2)
    result = f.train_model(**pref_args())
    assert "Training interrupted by user.\n" in capsys.readouterr().out
    assert len(saved) == 1 and logged(calls)[-1] == final_line(4) and type(result) is float
    assert not network(f).training


CHILD = """
import sys
sys.path.insert(0, {tests!r})
from preference_support import model, pref_args
{prepare}
f = model(verbose=1, nEpochs={epochs}, val_freq=10**9, batchSize=20)
result = f.train_model(**pref_args())
print("returned", type(result).__name__)
"""


def test_a_real_ctrl_c_ends_the_epochs(private_tempdir, ctrl_c_child):
    code = CHILD.format(tests=TESTS, prepare="", epochs=10**6)
    status, out, err = ctrl_c_child(code, env={**os.environ, "TMPDIR": str(private_tempdir)})
    assert status == 0, err
    lines = out.splitlines()
    assert "Training interrupted by user." in lines
    assert lines[-3:] == [final_line(10**6).rstrip("\n"), "", "returned float"]


def test_ctrl_c_while_the_best_is_stored_ends_the_process(private_tempdir, ends_at_interrupt):
    prepare = "import torch\ndef save(*a, **k):\n    raise KeyboardInterrupt\ntorch.save = save"
    result = ends_at_interrupt(CHILD.format(tests=TESTS, prepare=prepare, epochs=2),
                               env={**os.environ, "TMPDIR": str(private_tempdir)})
    assert "returned" not in result.stdout


def test_a_failed_store_is_reported_once(shown):
    f = model(nEpochs=2, val_freq=10)
    shutil.rmtree(f.log_dir)
    with pytest.raises(Exception) as caught:
        f.train_model(**pref_args())
    assert type(caught.value) is Exception and caught.value.args == FORWARDED
    assert caught.value.__suppress_context__ and caught.value.__cause__ is None
    assert shown() == TRAINING_FAILED + "\n"
    [report] = error_records()
    assert "FileNotFoundError" in report
    assert KEY not in report and hashlib.sha256(KEY.encode()).hexdigest()[:8] in report


def test_a_failed_reload_is_reported_by_load_alone(monkeypatch, shown):
    def broken(text, key):
        raise ValueError("unreadable")

    monkeypatch.setattr(module, "xor_decrypt", broken)
    with pytest.raises(Exception) as caught:
        model(nEpochs=1, val_freq=1).train_model(**pref_args())
    assert type(caught.value) is Exception and caught.value.args == FORWARDED
    assert caught.value.__suppress_context__
    assert shown() == LOADING_FAILED + "\n" and len(error_records()) == 1


@pytest.mark.parametrize("mode", ["train", "eval"], ids=["epochs", "final pass"])
def test_other_failures_pass_unchanged(monkeypatch, shown, mode):
    failure = ValueError("broken network")
    fixed_weights(monkeypatch, [0.0] * 16, fail_at=1, failure=failure, mode=mode)
    f = model(nEpochs=2, val_freq=10)
    with pytest.raises(ValueError) as caught:
        f.train_model(**pref_args())
    assert caught.value is failure and shown() == "" and error_records() == []
    assert os.path.exists(checkpoint(f)) == (mode == "eval")


# ------------------------------------------------------ chunked validation


def sizes_seen(monkeypatch):
    """Rows of every forward call of Learnable, with the network's mode."""
    seen = []
    original = module.Learnable.forward

    def forward(self, x):
        seen.append((x.shape[0], self.training))
        return original(self, x)

    monkeypatch.setattr(module.Learnable, "forward", forward)
    return seen


def test_validation_runs_in_chunks_of_pairs(monkeypatch, capsys):
    seen = sizes_seen(monkeypatch)
    args = pref_args(train=(2,) * 5, val=(2,) * 500, n=40, seed=3)
    f = model(k=2, is_const=False, nHiddens=[8], batchSize=20)
    result = f.train_model(**args)
    assert [rows for rows, training in seen if not training] == [336, 336, 328] * 2
    val_pairs = plain.pair_arrays(*[args[name] for name in
                                    ("P_lin_val", "X_lin_val", "X_mask_val", "A_lin_val", "Obj_X_val", "Obj_A_val")])
    clauses, positive = plain.clause_tensors(40, 2)
    p, x, mask, a, obj_x, obj_a = [torch.tensor(v, dtype=torch.float32) for v in val_pairs]
    with torch.no_grad():
        s_x, s_a = plain.scores(network(f), p, x, mask, a, clauses, positive, 2)
    # Chunks may round a pair's scores apart from one batch by a few units in
    # the last place, so a pair this close to a tie may count either way; the
    # trained weights differ by processor, so no fixed data keeps every pair
    # clear of it on every machine.
    margin = (obj_x + s_x) - (obj_a + s_a)
    surely_won, maybe_won = int((margin > 1e-3).sum()), int((margin > -1e-3).sum())
    won = round(result * len(margin))
    assert result == pytest.approx(won / len(margin), abs=1e-6)
    assert surely_won <= won <= maybe_won <= surely_won + 2
    assert accuracies(capsys.readouterr().out) == [str(result)]


def test_validation_arrays_of_unequal_length_are_refused():
    args = pref_args()
    args["Obj_X_val"] = args["Obj_X_val"][:4]
    with pytest.raises(ValueError, match="Size mismatch between tensors"):
        model().train_model(**args)


# ---------------------------------------------------------------- parity


def parity_case(name):
    args = pref_args(train=(2,) * 40, val=(2,) * 10, seed=5)
    settings = dict(k=1, is_const=True, maximize=True, nHiddens=[16, 8], batchSize=32, lr=0.01)
    if name == "masked":
        rng = np.random.default_rng(9)
        args["X_mask_train"] = (rng.uniform(size=(40, 8)) > 0.2).astype(float)
        settings.update(k=2, is_const=False)
    elif name == "minimised":
        settings.update(maximize=False)
    elif name == "without alternatives":
        for i in (3, 17, 29):
            args["A_lin_train"][i], args["Obj_A_train"][i] = np.zeros((0, 8)), []
        settings.update(is_const=False)
    else:
        args = pref_args(train=(3,) * 33 + (2,), val=(2,) * 10, seed=6)
        settings.update(batchSize=50, is_const=False)
    return args, settings


@pytest.mark.parametrize("name", ["masked", "minimised", "without alternatives", "short last batch"])
def test_parity_with_a_plain_torch_loop(monkeypatch, name):
    args, settings = parity_case(name)
    calls = record(monkeypatch, "log")
    torch.manual_seed(0)
    f = model(k=settings["k"], is_const=settings["is_const"], maximize=settings["maximize"], verbose=1, nEpochs=4,
              val_freq=10, nHiddens=settings["nHiddens"], batchSize=settings["batchSize"], lr=settings["lr"])
    result = f.train_model(**args)
    torch.manual_seed(0)
    sets = [args[name] for name in ("P_lin_train", "X_lin_train", "X_mask_train", "A_lin_train", "Obj_X_train",
                                    "Obj_A_train")]
    val = [args[name] for name in ("P_lin_val", "X_lin_val", "X_mask_val", "A_lin_val", "Obj_X_val", "Obj_A_val")]
    net, texts, accuracy = plain.train(sets, val, settings["k"], settings["is_const"], settings["maximize"],
                                       settings["nHiddens"], settings["batchSize"], settings["lr"], 4, 10)
    torch.testing.assert_close(network(f).state_dict(), net.state_dict())
    assert losses(logged(calls)) == texts and result == accuracy


# ---------------------------------------------------------- learning a taste

TASTES = [("bit", True, 1, True), ("bit", True, 2, False), ("bit", False, 1, False), ("bit", False, 2, True),
          ("sign", False, 2, True), ("sign", True, 2, True)]


@pytest.mark.parametrize("taste, is_const, k, maximize", TASTES,
                         ids=["bit constant 1 max", "bit constant 2 min", "bit learnable 1 min",
                              "bit learnable 2 max", "sign learnable", "sign constant"])
def test_learning_a_taste_the_objective_hides(taste, is_const, k, maximize):
    rng = np.random.default_rng(0)
    torch.manual_seed(0)
    train, val, held_out = [planted(rng, N, maximize, taste=taste) for N in (300, 100, 200)]
    f = Finetuning({"nEpochs": 30, "val_freq": 10, "batchSize": 64, "lr": 0.01, "nHiddens": [16]}, KEY, 0, k,
                   is_const, maximize)
    (P, X, M, A, ox, oa), (Pv, Xv, Mv, Av, oxv, oav) = train, val
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        result = f.train_model(P, X, M, M, Pv, Xv, Mv, Mv, A, Av, ox, oa, oxv, oav)
    ranking = held_out_ranking(f, held_out, maximize)
    assert held_out_ranking(f, held_out, maximize, use_objective_only=True) == 0.0
    if taste == "bit":
        assert result >= 0.9 and ranking >= 0.9
    elif is_const:
        assert ranking <= 0.5
    else:
        assert ranking >= 0.75
