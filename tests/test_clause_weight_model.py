import hashlib
import os
import random
import re
import stat
import string
import tempfile

import numpy as np
import pandas as pd
import pytest
import torch
from torch import nn

from conftest import FORWARDED, error_records, set_up
from tovarin.optimization.TovarinModel import BitModel2 as module
from tovarin.optimization.TovarinModel.BitModel2 import BitModel2

pytestmark = pytest.mark.usefixtures("private_tempdir")

DEBUG = 61740385
KEY = "account-key-0123"


def bits(rows, columns, seed=0):
    return np.random.default_rng(seed).integers(0, 2, (rows, columns)).astype(float)


def instances(rows=12, columns=4):
    return np.random.default_rng(1).random((rows, columns))


# ------------------------------------------------------------ construction


def test_defaults(private_tempdir, capsys):
    m = BitModel2({}, KEY, 1)
    other = BitModel2({}, KEY, 1)
    expected = dict(
        nHiddens=[128, 128, 128], batchSize=500, lr=0.0013, output_type="binary", time_limit=0.03, val_freq=20,
        num_reasoning_cycles=2, filterSize=3, buffer=0.01, numKernels=5, num_predictions=1, offset=0, nEpochs=100,
        intraBatchOptimization=True, use_alternative_architecture=False, use_custom_neural_module=False,
        obj_function=None, custom_neural_module=None, input_dim=-1, output_dim=-1, num_categories=0,
        output_dim_encoded=0, numClauses=0, alpha=0, Q=None, saved_weights=None, all_clauses=None,
        _BitModel2__model=None, key=KEY, verbose=1,
    )
    assert {name: getattr(m, name) for name in expected} == expected
    assert m.nHiddens is not other.nHiddens
    assert m.device == torch.device("cuda" if torch.cuda.is_available() else "cpu")
    assert type(m.thinker).__name__ == "Thinker"
    assert os.path.dirname(m.log_dir) == str(private_tempdir)
    assert re.fullmatch("[a-z]{12}", os.path.basename(m.log_dir))
    assert stat.S_IMODE(os.stat(m.log_dir).st_mode) == 0o700 and os.listdir(m.log_dir) == []
    assert capsys.readouterr() == ("", "")


def test_attributes_in_order():
    names = list(vars(BitModel2({}, KEY, 0)))
    assert names == [
        "key", "device", "input_dim", "output_dim", "verbose", "nEpochs", "num_reasoning_cycles", "nHiddens",
        "batchSize", "lr", "output_type", "log_dir", "time_limit", "val_freq", "obj_function",
        "intraBatchOptimization", "filterSize", "buffer", "use_alternative_architecture", "numKernels",
        "custom_neural_module", "num_predictions", "offset", "use_custom_neural_module", "num_categories",
        "output_dim_encoded", "numClauses", "_BitModel2__model", "alpha", "Q", "saved_weights", "all_clauses",
        "thinker",
    ]


def test_folder_name_comes_from_the_standard_generator():
    random.seed(5)
    m = BitModel2({}, KEY, 0)
    random.seed(5)
    assert os.path.basename(m.log_dir) == "".join(random.choices(string.ascii_lowercase, k=12))


def new_clause_model():
    return BitModel2({}, KEY, 0)


def new_proposal_model():
    from tovarin.optimization.TovarinModel.ProposalNet import ProposalNet

    return ProposalNet({}, KEY, 0)


def new_preference_model():
    from tovarin.optimization.Finetuning.TuningNets import Finetuning

    return Finetuning({}, KEY, 0, 1, False, True)


@pytest.mark.parametrize("make, checkpoint", [(new_clause_model, "model.tov"), (new_proposal_model, "model.sug"),
                                              (new_preference_model, "model.tov")],
                         ids=["clause", "proposal", "preference"])
def test_a_taken_folder_name_is_drawn_again(make, checkpoint, private_tempdir, monkeypatch):
    taken = private_tempdir / ("a" * 12)
    taken.mkdir()
    (taken / checkpoint).write_text("someone else's")
    # A seeded generator repeats the names an earlier run took: the drawing
    # again must not depend on it.
    monkeypatch.setattr(random, "choices", lambda population, k: list("a" * 12))
    m = make()
    assert os.path.dirname(m.log_dir) == str(private_tempdir) and m.log_dir != str(taken)
    assert re.fullmatch("[a-z]{12}", os.path.basename(m.log_dir)) and os.listdir(m.log_dir) == []
    assert os.listdir(taken) == [checkpoint] and (taken / checkpoint).read_text() == "someone else's"



@pytest.mark.parametrize("make", [new_clause_model, new_proposal_model, new_preference_model],
                         ids=["clause", "proposal", "preference"])
def test_a_seeded_program_run_again_gets_a_folder(make, private_tempdir):
    # An earlier run of the same seeded program took the first hundred names
    # the generator gives after the seed.
    random.seed(11)
    for _ in range(100):
        (private_tempdir / "".join(random.choices(string.ascii_lowercase, k=12))).mkdir(exist_ok=True)
    taken = set(os.listdir(private_tempdir))
    random.seed(11)
    m = make()
    assert os.path.basename(m.log_dir) not in taken and os.path.isdir(m.log_dir)


SETTINGS = [
    ({"batchSize": 1}, "'batchSize' must be an integer >= 2"),
    ({"batchSize": 1, "lr": 1}, "'batchSize' must be an integer >= 2"),
    ({"batchSize": 2}, None),
    ({"batchSize": np.int64(2)}, None),
    ({"lr": 1}, "'lr' must be a float > 0"),
    ({"lr": 1.0}, None),
    ({"time_limit": 1}, "'time_limit' must be a float > 0.0"),
    ({"time_limit": 1.0}, None),
    ({"buffer": 0}, "'buffer' must be a float (0.3 >= buffer >= 0)"),
    ({"buffer": 0.0}, None),
    ({"buffer": 0.3}, None),
    ({"buffer": 0.31}, "'buffer' must be a float (0.3 >= buffer >= 0)"),
    ({"output_type": "Binary"}, "'output_type' must either 'binary' or 'categorical'"),
    ({"intraBatchOptimization": None}, "'intraBatchOptimization' must be a boolean"),
    ({"verbose": 3}, "'verbose' must be 0, 1 or 2"),
    ({"verbose": -1}, "'verbose' must be 0, 1 or 2"),
    ({"verbose": DEBUG}, None),
    ({"verbose": True}, None),
    ({"val_freq": 2.0}, "'val_freq' must be an integer"),
    ({"val_freq": 0}, "'val_freq' must be > 0"),
    ({"nHiddens": (64, 32)}, "'nHiddens' must be a list of integers > 0"),
    ({"nHiddens": [64, 0]}, "'nHiddens' must be a list of integers > 0"),
    ({"nHiddens": [64, 32.0]}, "'nHiddens' must be a list of integers > 0"),
    ({"nHiddens": []}, None),
    ({"num_reasoning_cycles": 0}, "'num_reasoning_cycles' must be an integer >= 1"),
    ({"custom_neural_module": print}, "'custom_neural_module' must be None or a valid torch.nn.Module"),
    ({"obj_function": 5}, "'obj_function' must be None, a function, or a method, but got type <class 'int'>"),
]


@pytest.mark.parametrize("settings, message", SETTINGS)
def test_settings_checks(settings, message, private_tempdir, reported):
    settings = dict(settings)
    verbose = settings.pop("verbose", 1)
    if message is None:
        BitModel2(settings, KEY, verbose)
        return
    with reported(message):
        BitModel2(settings, KEY, verbose)
    assert os.listdir(private_tempdir) == []


@pytest.mark.parametrize("params", [[("lr", 1.0)], pd.Series({"lr": 1.0}), None])
def test_params_must_be_a_dict(params, private_tempdir, reported):
    with reported(f"'params' must be a dict, but got type {type(params)}"):
        BitModel2(params, KEY, 1)
    assert os.listdir(private_tempdir) == []


def objective(p, x, x_pred):
    return 0.0


class Scorer:
    def score(self, p, x, x_pred):
        return 0.0


@pytest.mark.parametrize(
    "function, message",
    [
        (objective, None),
        (lambda p, x: 0.0, "'obj_function' must only have the input parameters: 'p,' 'x,' and 'x_pred,' but received "
                           "['p', 'x']"),
        (lambda p, x, x_pred, scale=1: 0.0, "'obj_function' must only have the input parameters: 'p,' 'x,' and "
                                            "'x_pred,' but received ['p', 'x', 'x_pred', 'scale']"),
        (Scorer().score, None),
    ],
)
def test_objective_signature(function, message, reported):
    if message is None:
        assert BitModel2({"obj_function": function}, KEY, 1).obj_function == function
        return
    with reported(message):
        BitModel2({"obj_function": function}, KEY, 1)


@pytest.mark.parametrize(
    "settings, message",
    [
        ({"nHiddens": 64}, None),
        ({"nHiddens": [64]}, "When using a custom neural module 'nHiddens' must be a single integer > 0"),
        ({"nHiddens": 64, "use_alternative_architecture": True, "numKernels": 5},
         "'nHiddens' must be dividable by numKernels."),
        ({"nHiddens": 60, "use_alternative_architecture": True, "numKernels": 5}, None),
    ],
)
def test_custom_module_width(settings, message, reported):
    settings = dict(settings, custom_neural_module=nn.Linear(4, 64))
    if message is None:
        assert BitModel2(settings, KEY, 1).use_custom_neural_module is True
        return
    with reported(message):
        BitModel2(settings, KEY, 1)


def test_folder_failure_is_reported(private_tempdir, monkeypatch, capsys):
    blocker = private_tempdir / "file"
    blocker.write_text("")
    monkeypatch.setattr(tempfile, "tempdir", str(blocker / "below"))
    with pytest.raises(Exception) as caught:
        BitModel2({}, KEY, 1)
    assert type(caught.value) is Exception and caught.value.args == FORWARDED
    assert capsys.readouterr().err == "Failed to create the folders for the log.\n"
    records = error_records()
    assert "Traceback" in records and "NotADirectoryError" in records
    assert KEY not in records and hashlib.sha256(KEY.encode()).hexdigest()[:8] in records


# ---------------------------------------------------------------- set-up


@pytest.mark.parametrize("verbose", [0, 1, 2])
def test_binary_set_up(verbose, capsys):
    m = BitModel2({"nHiddens": [8]}, KEY, verbose)
    set_up(m, instances(), bits(12, 10))
    assert (m.num_categories, m.output_dim_encoded, m.numClauses, m.alpha) == (2, 10, 180, 3.0)
    assert type(m.alpha) is float and m.Q.shape == (180, 2)
    net = m._BitModel2__model
    assert type(net).__name__ == "Net_FF_binary" and net.output_layer.out_features == 180
    assert next(net.parameters()).device.type == "cpu"
    assert capsys.readouterr() == ("", "")


@pytest.mark.parametrize(
    "X, categories, width",
    [
        (np.random.default_rng(2).integers(1, 5, (30, 5)), 4, 20),
        (np.random.default_rng(2).integers(0, 4, (30, 5)), 4, 20),
        (np.full((6, 5), 3.0), 1, 5),
    ],
)
def test_categorical_width(X, categories, width):
    X[0, 0], X[1, 0] = X.min(), X.max()
    m = BitModel2({"nHiddens": [8], "output_type": "categorical"}, KEY, 0)
    set_up(m, instances(len(X)), X.astype(float))
    assert (m.num_categories, m.output_dim_encoded) == (categories, width)
    assert type(m.num_categories) is int and type(m.output_dim_encoded) is int


@pytest.mark.parametrize("output_type", ["binary", "categorical"])
def test_caps_use_the_solution_columns(output_type):
    X = np.tile([[0.0, 1.0, 2.0], [1.0, 0.0, 0.0]], (3, 1)) if output_type == "categorical" else bits(6, 3)
    m = BitModel2({"nHiddens": [8], "output_type": output_type, "num_reasoning_cycles": 5}, KEY, 0)
    set_up(m, instances(6), np.clip(X, 0, 1) if output_type == "binary" else X)
    assert m.num_reasoning_cycles == 3
    m = BitModel2({"nHiddens": [8], "filterSize": 10}, KEY, 0)
    set_up(m, instances(6), bits(6, 4))
    assert m.filterSize == 4


class Spy:
    def __init__(self):
        self.calls = []

    def __call__(self, *args):
        self.calls.append(args)


def test_clause_limit_lowers_k(monkeypatch):
    warning, log = Spy(), Spy()
    monkeypatch.setattr(module, "warning", warning)
    monkeypatch.setattr(module, "log", log)
    m = BitModel2({"nHiddens": [8], "num_reasoning_cycles": 3}, KEY, 1)
    set_up(m, instances(), bits(12, 60))
    assert (m.num_reasoning_cycles, m.numClauses) == (2, 7080) and m.Q.shape == (7080, 2)
    assert warning.calls == [] and log.calls == []

    m = BitModel2({"nHiddens": [8], "num_reasoning_cycles": 3}, KEY, DEBUG)
    set_up(m, instances(), bits(12, 60))
    assert warning.calls == [(DEBUG, "'num_reasoning_cycles' was reduced to 2.")]
    assert log.calls == [
        (DEBUG, "self.num_reasoning_cycles: 3"),
        (DEBUG, "self.numClauses: 273760, a: 8, b: 34220"),
        (DEBUG, "self.filterSize: 3"),
        (DEBUG, "numClauses: 273760."),
        (DEBUG, "numClauses: 7080."),
    ]


def test_large_model_warning_at_any_level(monkeypatch):
    warning = Spy()
    monkeypatch.setattr(module, "warning", warning)
    m = BitModel2({"nHiddens": [4], "num_reasoning_cycles": 3}, KEY, 0)
    set_up(m, instances(), bits(12, 275))
    assert m.numClauses == 150700
    assert warning.calls == [
        (0, "The model is quite large. Consider adding {'use_alternative_architecture': True} to the 'params' dict.")
    ]


def test_alternative_architecture_has_no_clause_limit():
    m = BitModel2({"nHiddens": [8], "num_reasoning_cycles": 3, "use_alternative_architecture": True}, KEY, 1)
    set_up(m, instances(), bits(12, 60))
    assert (m.num_reasoning_cycles, m.numClauses) == (3, 273760)
    assert type(m._BitModel2__model).__name__ == "Net_FF_binary_large"


def test_wide_network_does_not_touch_the_users_list():
    h = [64, 35]
    m = BitModel2({"nHiddens": h, "use_alternative_architecture": True, "numKernels": 5}, KEY, 1)
    set_up(m, instances(), bits(12, 10))
    assert h == [64, 35] and m.nHiddens == [64, 36]


def test_user_module_is_copied_into_the_network():
    user = nn.Sequential(nn.Linear(4, 16), nn.ReLU())
    m = BitModel2({"nHiddens": 16, "custom_neural_module": user}, KEY, 1)
    set_up(m, instances(), bits(12, 5))
    assert m._BitModel2__model.custom_neural_module is not user and m.custom_neural_module is user


def clause(m, *literals):
    return [tuple(row) for row in m.Q.tolist()].index(literals)


def test_training_targets():
    m = BitModel2({"nHiddens": [8], "buffer": 0.01}, KEY, 1)
    set_up(m, instances(), bits(12, 3))
    X = torch.tensor([[1.0, 0.0, 1.0]])
    A = torch.tensor(m.all_clauses, dtype=torch.float32)
    O, W = m._BitModel2__create_O_W(X, A)
    assert O.dtype == W.dtype == torch.get_default_dtype() and O.shape == W.shape == (1, 12)
    assert O[0, clause(m, 1, 2)].item() == pytest.approx(0.99) and W[0, clause(m, 1, 2)] == 1
    assert O[0, clause(m, -1, 2)].item() == pytest.approx(0.01) and W[0, clause(m, -1, 2)] == 3.0
    assert O[0, clause(m, -1, -3)].item() == pytest.approx(0.01)
    exact, _ = m._BitModel2__create_O_W(X, A, useBuffer=False)
    assert set(exact.flatten().tolist()) == {0.0, 1.0}
    m.buffer = 0.0
    assert torch.equal(m._BitModel2__create_O_W(X, A)[0], exact)
