import copy
import hashlib
import os
import pickle
import re
import shutil
import subprocess
import sys
from pathlib import Path

import numpy as np
import pandas as pd
import pytest
import torch
from torch import nn
from torch.utils.data import DataLoader

import plain_training_loop as plain
from conftest import HANG_SECONDS, error_records
from tovarin.optimization.Bounds import Dataset_Linearizer, DecisionVars
from tovarin.optimization.TovarinModel import BitModel2 as module
from tovarin.optimization.TovarinModel.BitModel2 import BitModel2
from tovarin.utils.utils import helper_function1

pytestmark = pytest.mark.usefixtures("private_tempdir")

KEY = "training-key"
SUPPORT = "support@tovarin.invalid"
DEBUG = 61740385
NOT_BINARY = "'X' is not binary data. Consider using output_type='categorical'."
FINAL = "Loading best model according to validation accuracy [Epoch {}].\n"
ROOT = Path(__file__).resolve().parent.parent
ARGUMENTS = ["P_lin_train", "X_lin_train", "P_mask_train", "X_mask_train", "P_lin_val", "X_lin_val", "P_mask_val",
             "X_mask_val", "dataset_linearizer_full", "A_lin_train", "A_lin_val", "P_lin_train_full",
             "P_mask_train_full", "P_lin_val_full", "P_mask_val_full"]


def tables(n_train=40, n_val=20, columns=6, low=0, high=1, seed=0):
    """The fifteen arguments of train_model: 5 instance values per row,
    solutions of whole values from low to high (both present), full masks."""
    rng = np.random.default_rng(seed)

    def solutions(n):
        X = rng.integers(low, high + 1, (n, columns))
        X[0, 0], X[-1, -1] = low, high
        return X

    P, Pv = rng.normal(size=(n_train, 5)), rng.normal(size=(n_val, 5))
    X, Xv = solutions(n_train), solutions(n_val)
    full = np.ones_like
    return dict(P_lin_train=P, X_lin_train=X, P_mask_train=full(P), X_mask_train=full(X), P_lin_val=Pv, X_lin_val=Xv,
                P_mask_val=full(Pv), X_mask_val=full(Xv), dataset_linearizer_full=None, A_lin_train=None,
                A_lin_val=None, P_lin_train_full=P, P_mask_train_full=full(P), P_lin_val_full=Pv,
                P_mask_val_full=full(Pv))


def model(verbose=0, **params):
    settings = {"nEpochs": 2, "val_freq": 100, "nHiddens": [8], "batchSize": 16, **params}
    return BitModel2(settings, KEY, verbose)


def checkpoint(m):
    return os.path.join(m.log_dir, "model.tov")


def network(m):
    return m._BitModel2__model


def reloaded(m):
    """A fresh model restored from m's checkpoint file."""
    with open(checkpoint(m), "rb") as file:
        text = pickle.load(file)
    fresh = BitModel2({}, KEY, 0)
    fresh.load_from_string(text)
    return fresh


def assert_same_weights(a, b):
    torch.testing.assert_close(network(a).state_dict(), network(b).state_dict(), rtol=0, atol=0)


def test_train_model_sits_between_set_up_and_search():
    methods = [name for name, value in vars(BitModel2).items() if callable(value)]
    assert methods == ["__repr__", "__init__", "to_string", "save", "load_from_string", "load", "_BitModel2__create_O_W",
                       "init_model", "train_model", "optimize", "predict", "get_value"]


# --- set-up ------------------------------------------------------------------------------------


def nan_in(*names):
    def change(t):
        for name in names:
            t[name] = t[name].astype(float)
            t[name][3, 1] = np.nan

    return change


def mask_row_of(name, ones):
    def change(t):
        t[name][2] = 0
        t[name][2, :ones] = 1

    return change


def replaced(**arrays):
    def change(t):
        t.update({name: make(t) for name, make in arrays.items()})

    return change


def one_d(name):
    return replaced(**{name: lambda t: t[name][0]})


def value_at(name, value):
    def change(t):
        t[name][1, 2] = value

    return change


def categorical(low, high, val_high=None):
    def change(t):
        fresh = tables(low=low, high=high)
        t.update(fresh)
        if val_high is not None:
            t["X_lin_val"][4, 4] = val_high

    return change


def categorical_range(name, low, high):
    return (f"'{name}' minus 'offset' must lie in [0, 4) for output_type 'categorical' (num_categories is taken "
            f"from the training data), but ranges from {low} to {high}.")


SET_UP_REFUSALS = {
    **{f"NaN in {name}": (nan_in(name), {}, f"'{name}' contains NaN values")
       for name in ["P_lin_train", "X_lin_train", "P_mask_train", "X_mask_train", "X_lin_val", "P_mask_val",
                    "X_mask_val"]},
    "NaN in X_lin_train and P_lin_train": (nan_in("X_lin_train", "P_lin_train"), {},
                                           "'P_lin_train' contains NaN values"),
    "one 1 in a training mask row": (mask_row_of("X_mask_train", 1), {},
                                     "Each row in 'X_mask_train' must contain at least three 1s"),
    "one 1 in a validation mask row": (mask_row_of("X_mask_val", 1), {},
                                       "Each row in 'X_mask_val' must contain at least three 1s"),
    "no instance columns": (replaced(P_lin_train=lambda t: np.zeros((40, 0))), {}, "dimension of 'p' must be >= 1."),
    "no solution columns": (replaced(X_lin_train=lambda t: np.zeros((40, 0))), {}, "dimension of 'x' must be >= 1."),
    "a 2 in the training solutions": (value_at("X_lin_train", 2), {}, NOT_BINARY),
    "a 2 in the validation solutions": (value_at("X_lin_val", 2), {}, NOT_BINARY),
    **{f"1-D {name}": (one_d(name), {}, f"'{name}' must have shape 2, but got shape ({width},)")
       for name, width in [("P_mask_train", 5), ("P_lin_val", 5), ("X_lin_val", 6), ("P_mask_val", 5)]},
    "7 validation columns": (replaced(X_lin_val=lambda t: np.ones((20, 7))), {}, "Shape mismatch: (40, 6) vs. (20, 7)"),
    "39 training instances": (replaced(P_lin_train=lambda t: t["P_lin_train"][:39]), {},
                              "Shape mismatch: (40, 6) vs. (39, 5)"),
    "19 validation instances": (replaced(P_lin_val=lambda t: t["P_lin_val"][:19]), {},
                                "Shape mismatch: (20, 6) vs. (19, 5)"),
    "3 binary columns": (replaced(**{name: (lambda name: lambda t: t[name][:, :3])(name)
                                     for name in ["X_lin_train", "X_mask_train", "X_lin_val", "X_mask_val"]}),
                         {}, "Encoded 'x' has a length of 3, which is smaller than the minimum required size of 4."),
    "categories 1..4 with offset 0": (categorical(1, 4), {"output_type": "categorical"},
                                      categorical_range("X_lin_train", 1, 4)),
    "a validation category beyond training": (categorical(1, 4, val_high=5),
                                              {"output_type": "categorical", "offset": 1},
                                              categorical_range("X_lin_val", 0, 4)),
    "one training row": (replaced(**{name: (lambda name: lambda t: t[name][:1])(name)
                                     for name in ["P_lin_train", "X_lin_train", "P_mask_train", "X_mask_train"]}),
                         {}, "len(loss_batches) == 0"),
}


def call_with(change, params):
    t = tables()
    change(t)
    return t, model(**params)


def assert_unchanged(given, before):
    for name in ARGUMENTS:
        if isinstance(before[name], np.ndarray):
            np.testing.assert_array_equal(given[name], before[name])


@pytest.mark.parametrize("change, params, message", SET_UP_REFUSALS.values(), ids=SET_UP_REFUSALS.keys())
def test_set_up_refusals(reported, change, params, message):
    t, m = call_with(change, params)
    before = copy.deepcopy(t)
    with reported(message):
        m.train_model(**t)
    assert not os.path.exists(checkpoint(m))
    assert_unchanged(t, before)


@pytest.mark.parametrize("drop, message", [((slice(None), slice(None, -1)), "Shape mismatch: (6, 59) vs. 60"),
                                           ((slice(None, -1), slice(None)), "Shape mismatch: (5, 60) vs. 6")],
                         ids=["a column", "a row"])
def test_clause_matrix_of_the_wrong_shape_is_refused(monkeypatch, reported, drop, message):
    monkeypatch.setattr(module, "helper_function1", lambda n, k: helper_function1(n, k)[drop])
    m = model()
    with reported(message):
        m.train_model(**tables())
    assert not os.path.exists(checkpoint(m))


def test_a_one_dimensional_instance_table_fails_before_any_check():
    t = tables()
    t["P_lin_train"] = t["P_lin_train"][:, 0]
    with pytest.raises(IndexError):
        model().train_model(**t)


TRAINS = {
    "NaN in P_lin_val": (replaced(P_lin_val=lambda t: np.where(np.eye(20, 5) == 1, np.nan, t["P_lin_val"])), {}),
    "two 1s in a training mask row": (mask_row_of("X_mask_train", 2), {}),
    "4 binary columns": (replaced(**{name: (lambda name: lambda t: t[name][:, :4])(name)
                                     for name in ["X_lin_train", "X_mask_train", "X_lin_val", "X_mask_val"]}), {}),
    "2 categorical columns of 2 categories": (
        replaced(**{name: (lambda name: lambda t: t[name][:, :2])(name)
                    for name in ["X_lin_train", "X_mask_train", "X_lin_val", "X_mask_val"]}),
        {"output_type": "categorical"}),
    "categories 1..4 with offset 1": (categorical(1, 4), {"output_type": "categorical", "offset": 1}),
}


@pytest.mark.parametrize("change, params", TRAINS.values(), ids=TRAINS.keys())
def test_accepted_set_ups_train(change, params):
    t, m = call_with(change, params)
    before = copy.deepcopy(t)
    assert m.train_model(**t) is None
    assert os.path.exists(checkpoint(m))
    assert_unchanged(t, before)


def test_set_up_leaves_sizes_and_clauses_on_the_model():
    m = model(output_type="categorical", offset=1, filterSize=50)
    m.train_model(**tables(low=1, high=4, columns=3))
    assert (m.input_dim, m.output_dim, m.num_categories, m.output_dim_encoded, m.filterSize) == (5, 3, 4, 12, 3)
    np.testing.assert_array_equal(m.all_clauses, helper_function1(12, 2))


# --- the loss against plain torch ----------------------------------------------------------------


def masks_with_zeros(t):
    for name in ["X_mask_train", "X_mask_val"]:
        t[name][::3, 4:] = 0


def two_present_bits(t):
    t["X_mask_train"][::4, 2:] = 0


PARITY = {
    "binary, full masks, whole-batch filter": (lambda t: None, {"intraBatchOptimization": True}, None),
    "binary, masks with zeros, per-row filter": (masks_with_zeros, {"intraBatchOptimization": False}, None),
    "categorical 1..3, offset 1": (categorical(1, 3), {"output_type": "categorical", "offset": 1}, 3),
    "k = 3, rows with two present bits": (two_present_bits, {"num_reasoning_cycles": 3}, None),
    "51 rows, batch 25": (replaced(**{name: (lambda name: lambda t: np.concatenate([t[name], t[name][:11]]))(name)
                                      for name in ["P_lin_train", "X_lin_train", "P_mask_train", "X_mask_train"]}),
                          {"batchSize": 25}, None),
}


@pytest.mark.parametrize("change, params, categories", PARITY.values(), ids=PARITY.keys())
def test_training_equals_the_plain_torch_loop(change, params, categories):
    t, m = call_with(change, {"nEpochs": 4, "lr": 0.01, **params})
    torch.manual_seed(0)
    m.train_model(**t)
    offset = params.get("offset", 0)
    X_enc, mask_enc = plain.encode(t["X_lin_train"], t["X_mask_train"], categories, offset)
    torch.manual_seed(0)
    reference, _ = plain.train(t["P_lin_train"], X_enc, mask_enc, k=params.get("num_reasoning_cycles", 2),
                               nHiddens=[8], nEpochs=4, batchSize=params.get("batchSize", 16), lr=0.01,
                               intraBatchOptimization=params.get("intraBatchOptimization", True))
    torch.testing.assert_close(network(m).state_dict(), reference.state_dict())
    assert all(torch.isfinite(value).all() for value in network(m).state_dict().values())


@pytest.mark.parametrize("whole_batch, sizes", [(True, [1500, 1500, 600]), (False, [3, 3, 3])])
def test_filter_takes_the_worst_scores_of_each_batch(monkeypatch, whole_batch, sizes):
    taken = []
    topk = torch.topk

    def spy(scores, k, *args, **kwargs):
        taken.append((k, scores.dim()))
        return topk(scores, k, *args, **kwargs)

    monkeypatch.setattr(torch, "topk", spy)
    m = model(nEpochs=1, batchSize=500, filterSize=3, intraBatchOptimization=whole_batch)
    m.train_model(**tables(n_train=1200))
    assert taken == [(size, 1 if whole_batch else 2) for size in sizes]


# --- schedule and restore ------------------------------------------------------------------------


class Keeper:
    """Stands in for BitModel2.SavingJob, counting epochs through the loader:
    answers True after the epochs it is given and saves then, as the real
    keeper does; remembers what each evaluation saw."""

    def __init__(self, monkeypatch, true_at=(), raises=None):
        self.true_at, self.raises = true_at, raises
        self.epoch, self.seen, self.snapshots = 0, [], {}
        keeper = self

        class CountingLoader(DataLoader):
            def __iter__(self):
                keeper.epoch += 1
                return super().__iter__()

        class FakeJob:
            def __init__(self, model, obj_function, output_dim_encoded, num_reasoning_cycles, linearizer):
                self.model = model

            def evaluate(self, *args, verbose):
                keeper.evaluated(self.model, args, verbose)
                if keeper.raises:
                    raise keeper.raises
                saved = keeper.epoch in keeper.true_at
                if saved:
                    self.model.save()
                return saved

        monkeypatch.setattr(module, "DataLoader", CountingLoader)
        monkeypatch.setattr(module, "SavingJob", FakeJob)

    def evaluated(self, m, args, verbose):
        net = args[8]
        assert len(args) == 16 and net is network(m) and args[9] == m.optimize and verbose == m.verbose
        self.seen.append((self.epoch, net.training, next(net.parameters()).device.type))
        self.snapshots[self.epoch] = copy.deepcopy(net.state_dict())


SCHEDULES = [
    (100, 20, (20, 60), [20, 40, 60, 80, 100], 2, 60),
    (3, 1, (), [1, 2, 3], 1, 3),
    (5, 20, (), [], 1, 5),
    (0, 20, (), [], 1, 0),
    (-3, 1, (), [], 1, 0),
]


@pytest.mark.parametrize("epochs, frequency, true_at, evaluations, saves, best", SCHEDULES)
def test_schedule_and_restore(monkeypatch, capsys, epochs, frequency, true_at, evaluations, saves, best):
    keeper = Keeper(monkeypatch, true_at)
    m = model(verbose=1, nEpochs=epochs, val_freq=frequency, batchSize=64)
    assert m.train_model(**tables()) is None
    out = capsys.readouterr().out
    assert keeper.seen == [(epoch, False, "cpu") for epoch in evaluations]
    assert out.count("Model saved.\n") == saves
    assert out.endswith(FINAL.format(best) + "\n")
    assert sum(line.startswith("Epoch ") for line in out.splitlines()) == max(epochs, 0)
    assert network(m).training
    assert_same_weights(m, reloaded(m))
    if true_at:
        torch.testing.assert_close(network(m).state_dict(), keeper.snapshots[best], rtol=0, atol=0)


class SixBits:
    def get_decision_vars(self, p, c):
        x = DecisionVars()
        x.add_binary_vars("x", 6)
        return x


def linearized_tables():
    """Training and validation tables of a real Dataset_Linearizer, which the
    objective scoring needs to rebuild instances and solutions."""
    rng = np.random.default_rng(0)
    P = pd.DataFrame({"v": list(rng.normal(size=(60, 5)))})
    X = pd.DataFrame({"x": list(rng.integers(0, 2, (60, 6)))})
    linearizer = Dataset_Linearizer()
    P_lin, P_mask, X_lin, X_mask = linearizer.compile(SixBits(), {}, P, X)
    train, val = slice(0, 40), slice(40, None)
    return dict(P_lin_train=P_lin[train], X_lin_train=X_lin[train], P_mask_train=P_mask[train],
                X_mask_train=X_mask[train], P_lin_val=P_lin[val], X_lin_val=X_lin[val], P_mask_val=P_mask[val],
                X_mask_val=X_mask[val], dataset_linearizer_full=linearizer, A_lin_train=None, A_lin_val=None,
                P_lin_train_full=P_lin[train], P_mask_train_full=P_mask[train], P_lin_val_full=P_lin[val],
                P_mask_val_full=P_mask[val])


def nan_objective(p, x, x_pred):
    assert list(p) == ["v"] and list(x) == list(x_pred) == ["x"]
    return float("nan")


@pytest.mark.parametrize("obj_function, label, best", [(None, "Mean validation loss: ", 2),
                                                        (nan_objective, "Mean validation objective value: nan", 3)],
                         ids=["optimum gap", "NaN objective"])
def test_real_evaluations_choose_the_checkpoint(capsys, obj_function, label, best):
    m = model(verbose=1, nEpochs=3, val_freq=2, obj_function=obj_function)
    m.train_model(**linearized_tables())
    out = capsys.readouterr().out
    assert label in out and out.count("Model saved.\n") == 1
    assert out.endswith(FINAL.format(best) + "\n")


def epoch_lines(out):
    return [line for line in out.splitlines() if line.startswith(("Epoch", "Starting", "Based"))]


def test_lines_at_verbose_1(monkeypatch, capsys):
    Keeper(monkeypatch)
    model(verbose=1, nEpochs=5, val_freq=5).train_model(**tables(n_val=200))
    lines = epoch_lines(capsys.readouterr().out)
    assert len(lines) == 7
    assert re.fullmatch(r"Epoch 3 / 5,  Training duration: \d+\.\d+s,  Loss: \d+\.\d+", lines[2])
    assert lines[5:] == ["Starting evaluation at epoch 5 / 5.",
                         "Based on time_limit [0.03] and the number of validation data [200] this can take up to "
                         "16.0s."]


def test_no_estimate_with_peer_answers_and_no_lines_at_verbose_0(monkeypatch, capsys):
    Keeper(monkeypatch)
    t = tables(n_val=200)
    t["A_lin_train"] = [np.zeros((0, 6))] * 40
    model(verbose=1, nEpochs=5, val_freq=5).train_model(**t)
    assert epoch_lines(capsys.readouterr().out)[-1] == "Starting evaluation at epoch 5 / 5."
    model(verbose=0, nEpochs=5, val_freq=5).train_model(**tables(n_val=200))
    assert capsys.readouterr().out == ""


def test_debug_level_adds_the_parameter_count(monkeypatch, capsys):
    m = model(verbose=DEBUG, nEpochs=1)
    m.train_model(**tables())
    parameters = sum(p.numel() for p in network(m).parameters())
    assert f"\nParameters of model: {parameters}\nnumClauses: 60\n\n" in capsys.readouterr().out


# --- interrupts and failures -----------------------------------------------------------------------


class InterruptingModule(nn.Module):
    """A custom hidden part that raises KeyboardInterrupt on a given forward
    call. The counter lives on the class: the model trains a deep copy."""

    forwards = 0
    interrupt_at = 7

    def __init__(self):
        super().__init__()
        self.linear = nn.Linear(5, 8)

    def forward(self, x):
        InterruptingModule.forwards += 1
        if InterruptingModule.forwards == InterruptingModule.interrupt_at:
            raise KeyboardInterrupt
        return self.linear(x)


def test_interrupt_in_an_epoch_ends_training_on_that_epoch(capsys):
    InterruptingModule.forwards = 0
    m = model(verbose=1, nEpochs=10, val_freq=20, batchSize=64, nHiddens=8,
              custom_neural_module=InterruptingModule())
    assert m.train_model(**tables()) is None
    out = capsys.readouterr().out
    assert "Training interrupted by user.\nModel saved.\n" + FINAL.format(7) in out
    assert "Epoch 6 / 10" in out and "Epoch 7 / 10" not in out
    assert_same_weights(m, reloaded(m))


def test_interrupt_during_an_evaluation(monkeypatch, capsys):
    keeper = Keeper(monkeypatch, raises=KeyboardInterrupt())
    m = model(verbose=1, nEpochs=10, val_freq=2)
    assert m.train_model(**tables()) is None
    assert capsys.readouterr().out.endswith("Training interrupted by user.\nModel saved.\n" + FINAL.format(2) + "\n")
    assert keeper.seen == [(2, False, "cpu")]
    assert_same_weights(m, reloaded(m))


CHILD = """
import numpy as np, tempfile, torch
tempfile.tempdir = {tempdir!r}
from tovarin.optimization.TovarinModel.BitModel2 import BitModel2
rng = np.random.default_rng(0)
P, X = rng.normal(size=(40, 5)), rng.integers(0, 2, (40, 6))
m = BitModel2({{"nEpochs": {epochs}, "val_freq": 10**9, "nHiddens": [8], "batchSize": 16}}, "k", 1)
{before}
m.train_model(P, X, np.ones_like(P), np.ones_like(X), P, X, np.ones_like(P), np.ones_like(X), None, None, None,
              P, np.ones_like(P), P, np.ones_like(P))
print("returned", flush=True)
"""


def test_ctrl_c_ends_the_epochs_and_restores(tmp_path, ctrl_c_child):
    status, out, err = ctrl_c_child(CHILD.format(tempdir=str(tmp_path), epochs=10**9, before=""), timeout=HANG_SECONDS)
    assert status == 0, err
    assert "Training interrupted by user.\nModel saved.\nLoading best model according to validation accuracy" in out
    assert out.endswith("].\n\nreturned\n")


@pytest.mark.parametrize("function", ["save", "load"])
def test_interrupt_while_restoring_ends_the_process(tmp_path, function, ends_at_interrupt):
    before = f"def interrupt(*args, **kwargs):\n    raise KeyboardInterrupt\ntorch.{function} = interrupt"
    child = ends_at_interrupt(CHILD.format(tempdir=str(tmp_path), epochs=1, before=before))
    assert "returned" not in child.stdout


def test_failed_restore_is_reported_under_the_redacted_key(reported):
    m = model()
    shutil.rmtree(m.log_dir)
    with reported(f"Training failed. Please contact {SUPPORT}"):
        m.train_model(**tables())
    records = error_records()
    assert f"key={hashlib.sha256(KEY.encode()).hexdigest()[:8]}\n" in records and KEY not in records
    assert "FileNotFoundError" in records


def test_failed_evaluation_leaves_training_unreported(monkeypatch, capsys):
    Keeper(monkeypatch, raises=ValueError("no score"))
    m = model(nEpochs=3, val_freq=1)
    with pytest.raises(ValueError, match="no score"):
        m.train_model(**tables())
    assert capsys.readouterr().err == "" and error_records() == ""
    assert not os.path.exists(checkpoint(m))


# --- learning end to end ---------------------------------------------------------------------------


def test_example_learns_the_paired_items_problem(tmp_path):
    env = dict(os.environ, TMPDIR=str(tmp_path))
    run = subprocess.run([sys.executable, str(ROOT / "examples" / "clause_model_training.py")], capture_output=True,
                         text=True, timeout=HANG_SECONDS, env=env)
    assert run.returncode == 0, run.stdout + run.stderr
    saved_at = re.findall(r"Starting evaluation at epoch (\d+) / 40\.\n(?:.*\n){3}Model saved\.", run.stdout)
    best = re.search(r"Loading best model according to validation accuracy \[Epoch (\d+)\]", run.stdout).group(1)
    assert best in saved_at and int(best) % 10 == 0
    assert "checkpoint reload: same clause weights" in run.stdout
