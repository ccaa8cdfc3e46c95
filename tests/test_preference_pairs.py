"""Preference training's setup: the pairs it builds from instances and their
alternatives, and the checks it makes, in their order, with what each
failure leaves behind."""

import copy
import os
import warnings

import numpy as np
import pytest
import torch

from preference_support import (checkpoint, fixed_weights, logged, model, network, pref_args, record,
                                scripted_keeper)
from tovarin.optimization.Finetuning import TuningNets as module
from tovarin.utils.utils import helper_function1

pytestmark = pytest.mark.usefixtures("private_tempdir")

PREFERENCE_TABLES_NEEDED = "Preference training needs 'A', 'Obj_X' and 'Obj_A'."
NOT_BINARY = "'X' is not binary data."


def datasets(monkeypatch):
    """What train_model hands to TensorDataset, call by call."""
    calls = record(monkeypatch, "TensorDataset")
    return lambda: [args for args, _ in calls]


def train(f, args):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        return f.train_model(**args)


# ------------------------------------------------------------------- pairs


@pytest.mark.parametrize("counts, instances", [((3, 2), [0, 0, 0, 1, 1]), ((2, 0, 1), [0, 0, 2])])
def test_pairs_repeat_each_instance_once_per_alternative(monkeypatch, counts, instances):
    seen = datasets(monkeypatch)
    args = pref_args(train=counts)
    train(model(), args)
    (P, X, M, A, obj_x, obj_a), = seen()
    for tensor in (P, X, M, A, obj_x, obj_a):
        assert tensor.dtype == torch.float32 and tensor.device.type == "cpu"
    rows = np.array(instances)
    assert np.array_equal(P.numpy(), args["P_lin_train"][rows].astype(np.float32))
    assert np.array_equal(X.numpy(), args["X_lin_train"][rows])
    assert np.array_equal(M.numpy(), args["X_mask_train"][rows])
    assert np.array_equal(A.numpy(), np.vstack([a for a in args["A_lin_train"] if len(a)]))
    assert np.array_equal(obj_x.numpy(), np.float32(args["Obj_X_train"])[rows])
    assert np.array_equal(obj_a.numpy(), np.float32(np.concatenate(args["Obj_A_train"])))


def test_no_training_pair_builds_empty_tensors_and_no_loader(monkeypatch):
    seen = datasets(monkeypatch)
    loaders = record(monkeypatch, "DataLoader")
    args = pref_args(train=(0, 0))
    train(model(), args)
    (tensors) = seen()[0]
    assert [tuple(t.shape) for t in tensors] == [(0, 6), (0, 8), (0, 8), (0, 8), (0,), (0,)]
    assert loaders == []


@pytest.mark.parametrize("entry", [5.0, [5.0], np.array([5.0]), np.array([[5.0, 9.0]])],
                         ids=["number", "list", "array", "first of two"])
def test_the_chosen_objective_is_the_first_value_of_its_entry(monkeypatch, entry):
    seen = datasets(monkeypatch)
    args = pref_args(train=(3,), val=(1,))
    args["Obj_X_train"] = [entry]
    train(model(), args)
    assert seen()[0][4].tolist() == [5.0, 5.0, 5.0]


@pytest.mark.parametrize("entry, values", [([7, 8, 9], [7, 8, 9]), (7.0, [7, 7, 7]), ([7.0], [7, 7, 7]),
                                           (np.array([[7.0]]), [7, 7, 7])],
                         ids=["one per alternative", "number", "list", "array"])
def test_each_alternative_takes_its_own_objective_or_the_one_given(monkeypatch, entry, values):
    seen = datasets(monkeypatch)
    args = pref_args(train=(3,), val=(1,))
    args["Obj_A_train"] = [entry]
    train(model(), args)
    assert seen()[0][5].tolist() == values


def test_validation_pairs_compare_each_alternative_with_its_own_objective(monkeypatch, capsys):
    fixed_weights(monkeypatch, [0.0] * 16)
    args = pref_args(val=(3, 2))
    args["Obj_X_val"] = [10.0, 10.0]
    args["Obj_A_val"] = [[9.0, 11.0, 9.5], [12.0, 8.0]]
    train(model(lr=1e-12), args)
    assert capsys.readouterr().out.splitlines()[0] == "Accuracy: 0.6000000238418579"


def test_the_callers_inputs_stay_as_they_were():
    args = pref_args(train=(3, 0, 2), val=(1, 2))
    args["X_lin_train"] = args["X_lin_train"].tolist()
    before = copy.deepcopy(args)
    train(model(), args)
    for name, value in before.items():
        after = args[name]
        if isinstance(value, np.ndarray):
            assert type(after) is np.ndarray and np.array_equal(after, value)
        elif name.startswith("A_lin"):
            assert all(np.array_equal(a, b) for a, b in zip(after, value)) and len(after) == len(value)
        else:
            assert after == value


# ----------------------------------------------------------------- refusals


def set_entry(name, index, value):
    def change(args):
        args[name] = list(args[name])
        args[name][index] = value
    return change


def replace(name, value):
    def change(args):
        args[name] = value(args) if callable(value) else value
    return change


def put(name, where, value, entry=None):
    def change(args):
        target = args[name] if entry is None else args[name][entry]
        target[where] = value
    return change


def chain(*changes):
    def change(args):
        for c in changes:
            c(args)
    return change


def none(name):
    return replace(name, None)


def instances_without_alternatives(args):
    args["A_lin_train"][3] = np.zeros((0, 8))
    args["Obj_A_train"][3] = [1, 2]


# (change, message, state): state "unchanged" (nothing set), "dims" (the sizes
# set, no network) or "network" (the sizes, a new network and a keeper).
REFUSALS = [
    *[(none(name), PREFERENCE_TABLES_NEEDED, "unchanged") for name in
      ["A_lin_train", "A_lin_val", "Obj_X_train", "Obj_A_train", "Obj_X_val", "Obj_A_val"]],
    (chain(none("Obj_X_val"), set_entry("Obj_A_train", 0, [1, 2, 3])), PREFERENCE_TABLES_NEEDED, "unchanged"),
    (set_entry("Obj_A_train", 1, [1.0, 2.0, 3.0]),
     "'Obj_A_train' entry 1 must hold 1 value or one per alternative (2), but holds 3.", "unchanged"),
    (set_entry("Obj_A_val", 0, []),
     "'Obj_A_val' entry 0 must hold 1 value or one per alternative (2), but holds 0.", "unchanged"),
    (instances_without_alternatives,
     "'Obj_A_train' entry 3 must hold 1 value or one per alternative (0), but holds 2.", "unchanged"),
    (replace("P_lin_train", np.zeros((10, 0))), "dimension of 'p' must be >= 1.", "dims"),
    (replace("X_lin_train", np.zeros((10, 0))), "dimension of 'x' must be >= 1.", "dims"),
    (put("X_lin_train", (4, 2), 2.0), NOT_BINARY, "network"),
    (put("X_lin_val", (1, 0), 2.0), NOT_BINARY, "network"),
    (put("A_lin_train", (1, 5), 2.0, entry=7), NOT_BINARY, "network"),
    (put("A_lin_val", (0, 0), -1.0, entry=4), NOT_BINARY, "network"),
    (replace("X_lin_train", lambda a: a["X_lin_train"].reshape(10, 4, 2)),
     "'X_lin_train' must have shape 2, but got shape (10, 4, 2)", "network"),
    (chain(put("X_lin_train", (0, 0), 2.0), replace("X_lin_train", lambda a: a["X_lin_train"].reshape(10, 4, 2))),
     NOT_BINARY, "network"),
    (replace("P_mask_train", np.ones(10)), "'P_mask_train' must have shape 2, but got shape (10,)", "network"),
    (replace("X_mask_train", np.ones(10)), "'X_mask_train' must have shape 2, but got shape (10,)", "network"),
    (replace("P_mask_val", np.ones(5)), "'P_mask_val' must have shape 2, but got shape (5,)", "network"),
    (replace("X_mask_val", np.ones(5)), "'X_mask_val' must have shape 2, but got shape (5,)", "network"),
    (replace("X_lin_val", lambda a: np.hstack([a["X_lin_val"], np.ones((5, 1))])),
     "Shape mismatch: (10, 8) vs. (5, 9)", "network"),
    (replace("P_lin_train", lambda a: a["P_lin_train"][:9]), "Shape mismatch: (10, 8) vs. (9, 6)", "network"),
    (replace("P_lin_val", lambda a: a["P_lin_val"][:4]), "Shape mismatch: (5, 8) vs. (4, 6)", "network"),
]


def change_id(row):
    return row[1][:40]


@pytest.mark.parametrize("change, message, state", REFUSALS, ids=[change_id(r) for r in REFUSALS])
def test_refusals_in_order(monkeypatch, reported, change, message, state):
    keepers = scripted_keeper(monkeypatch, [])
    f = model()
    args = pref_args()
    change(args)
    with reported(message):
        f.train_model(**args)
    dims = (f.input_dim, f.output_dim)
    if state == "unchanged":
        assert dims == (-1, -1) and network(f) is None and keepers.built == []
    elif state == "dims":
        assert dims == (args["P_lin_train"].shape[1], args["X_lin_train"].shape[1])
        assert network(f) is None and keepers.built == []
    else:
        assert dims == (6, args["X_lin_train"].shape[1]) and network(f) is not None
        assert [k.model for k in keepers.built] == [f]
    assert not os.path.exists(checkpoint(f))


def test_a_mask_without_shape_fails_as_the_interpreter_does(shown):
    args = pref_args()
    args["P_mask_val"] = args["P_mask_val"].tolist()
    with pytest.raises(AttributeError, match="'list' object has no attribute 'shape'"):
        model().train_model(**args)
    assert shown() == ""


@pytest.mark.parametrize("width", [2, 3])
def test_the_encoded_width_is_at_least_3(reported, width):
    args = pref_args(n=width)
    f = model()
    if width == 3:
        assert isinstance(train(f, args), float)
        return
    with reported("Encoded 'x' has a length of 2, which is smaller than the minimum required size of 3."):
        f.train_model(**args)
    assert not os.path.exists(checkpoint(f))


@pytest.mark.parametrize("cut, message", [((slice(None), slice(0, -1)), "Shape mismatch: torch.Size([8, 15]) vs. 16"),
                                          ((slice(0, -1), slice(None)), "Shape mismatch: torch.Size([7, 16]) vs. 8")],
                         ids=["column", "row"])
def test_the_clause_matrix_must_fit_the_clause_set(monkeypatch, reported, cut, message):
    monkeypatch.setattr(module, "helper_function1", lambda n, k: helper_function1(n, k)[cut])
    f = model()
    with reported(message):
        f.train_model(**pref_args())
    assert not os.path.exists(checkpoint(f))


def bool_values(args):
    for name in ("X_lin_train", "X_lin_val"):
        args[name] = args[name].astype(bool)
    for name in ("A_lin_train", "A_lin_val"):
        args[name] = [a.astype(bool) for a in args[name]]


def categorical(f, args):
    f.output_type = "categorical"
    args["X_lin_train"][2, 3] = 2.0


@pytest.mark.parametrize("prepare", [lambda f, a: bool_values(a), categorical,
                                     lambda f, a: a.update(P_mask_train=np.zeros((10, 3))),
                                     lambda f, a: f.__setattr__("batchSize", np.int64(4))],
                         ids=["bool", "categorical holds a 2", "any 2-D problem mask", "numpy batch size"])
def test_what_trains(prepare):
    f = model()
    args = pref_args()
    prepare(f, args)
    result = train(f, args)
    assert isinstance(result, float) and 0.0 <= result <= 1.0


def test_no_training_instance_fails_in_numpy():
    args = pref_args()
    for name in ("P_lin_train", "X_lin_train", "X_mask_train", "P_mask_train"):
        args[name] = np.zeros((0, args[name].shape[1]))
    for name in ("A_lin_train", "Obj_X_train", "Obj_A_train"):
        args[name] = []
    with pytest.raises(ValueError, match="need at least one array"):
        model().train_model(**args)


def test_argument_count():
    with pytest.raises(TypeError):
        model().train_model(*pref_args().values(), None)
    with pytest.raises(TypeError):
        model().train_model(*list(pref_args().values())[:13])


# --------------------------------------------------------------- debug lines


class PartlyFrozen(module.Learnable):
    def __init__(self, *args):
        super().__init__(*args)
        self.output_layer.bias.requires_grad_(False)


@pytest.mark.parametrize("verbose", [61740385, 0, 1, 2])
def test_debug_lines_before_the_first_epoch(monkeypatch, capsys, verbose):
    calls = record(monkeypatch, "log")
    monkeypatch.setattr(module, "Learnable", PartlyFrozen)
    f = model(is_const=False, verbose=verbose, nHiddens=[5, 3])
    train(f, pref_args())
    messages = logged(calls)
    # The frozen output bias (16 scalars) does not count.
    debug = ["\nParameters of model: " + str(6 * 5 + 5 + 5 * 3 + 3 + 3 * 16), "numClauses: 16.\n"]
    if verbose == 61740385:
        assert messages[:2] == debug and messages[2].startswith("Epoch 1 / 1")
        assert all(level == verbose for (level, _), _ in calls)
    else:
        assert not set(debug) & set(messages)
