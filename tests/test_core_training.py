import numpy as np
import pandas as pd
import pytest
import torch

from conftest import error_records
from core_support import (KEY, BinaryItems, MixedChoice, Recorder, binary_data, failed, fake_tables, frame,
                          is_sentinel, logged, mixed_data, preference_inputs, with_fakes)  # noqa: F401
from tovarin.optimization.Bounds import Dataset_Linearizer
from tovarin.optimization.TovarinModel import CoreModel as module
from tovarin.optimization.TovarinModel.CoreModel import Model

pytestmark = pytest.mark.usefixtures("private_tempdir", "one_thread")

TOO_HIGH = "'train_val_split' is too high, resulting in too few samples for validation ({})."
TOO_LOW = "'train_val_split' is too low, resulting in too few samples for training ({})."
TRAIN_NAMES = ["P_lin_train", "X_lin_train", "P_mask_train", "X_mask_train", "P_lin_val", "X_lin_val",
               "P_mask_val", "X_mask_val", "dataset_linearizer_full", "A_lin_train", "A_lin_val",
               "P_lin_train_full", "P_mask_train_full", "P_lin_val_full", "P_mask_val_full"]


def recorded(mode=-1, problem=None, **params):
    """A real model whose inner model (and proposal network) record calls."""
    m = Model(BinaryItems() if problem is None else problem, {}, params, KEY, 0, mode)
    m.tovarinModel, m.proposal_net = Recorder(), Recorder()
    m.proposal_net.answers["create_binary_dataset"] = lambda *a: (np.zeros_like(a[1]), np.zeros_like(a[4]))
    return m


def inner_call(m):
    (name, args, kwargs), = [c for c in m.tovarinModel.calls if c[0] == "train_model"]
    return args


def fails(m, message, *args, capsys, **kwargs):
    """train_model shows the message once and raises the fresh sentinel."""
    capsys.readouterr()
    with pytest.raises(Exception) as caught:
        m.train_model(*args, **kwargs)
    assert is_sentinel(caught.value)
    assert capsys.readouterr().err == message + "\n"


def reference_split(P, X, share, seed):
    P_lin = Dataset_Linearizer().compile(BinaryItems(), {}, P, X)[0]
    np.random.seed(seed)
    indices = np.arange(len(P_lin))
    np.random.shuffle(indices)
    split = int(share * len(P_lin))
    split = split - 1 if split == len(P_lin) else split
    return P_lin, indices[:split], indices[split:]


# ------------------------------------------------------------- the split


@pytest.mark.parametrize("rows, share, training, validation", [(81, None, 76, 5), (100, None, 95, 5), (100, "0.9", 90, 10)])
def test_random_split(rows, share, training, validation, capsys):
    P, X = binary_data(rows)
    m = recorded(**({} if share is None else {"train_val_split": share}))
    capsys.readouterr()
    np.random.seed(3)
    result = m.train_model(P, X)
    args = inner_call(m)
    P_lin, train, val = reference_split(P, X, float(share or 0.95), 3)
    assert np.array_equal(args[0], P_lin[train]) and np.array_equal(args[4], P_lin[val])
    assert (len(args[0]), len(args[4])) == (training, validation)
    assert type(m.train_val_split) is float and m.train_val_split == float(share or 0.95)
    out = capsys.readouterr().out
    assert f"{training} samples will be used for training and {validation} for validation.\n" in out
    assert "Dimension of p: (8,). Dimension of x: (8,).\n" in out
    assert result[0] is args[4] and result[1] is args[5]


@pytest.mark.parametrize("rows, share, message", [
    (80, 0.95, TOO_HIGH.format(4)), (100, 1.0, TOO_HIGH.format(1)), (100, 0.0, TOO_LOW.format(0)),
    (100, 1.5, "'train_val_split' must be a float between 0.0 and 1.0")])
def test_split_limits(rows, share, message, capsys, logged):
    P, X = binary_data(rows)
    fails(recorded(train_val_split=share), message, P, X, capsys=capsys)
    assert logged == []


def test_share_that_is_no_number(capsys, logged):
    P, X = binary_data(20)
    fails(recorded(train_val_split="abc"), failed("Training"), P, X, capsys=capsys)
    assert len(logged) == 1 and "ValueError" in logged[0][1]


# ------------------------------------------------------------- checks a-n


def checks_case(name):
    P_lin, P_mask, X_lin, X_mask = fake_tables(rows=5)
    nan, inf = P_lin.copy(), X_lin.copy()
    nan[1, 1], inf[2, 0] = np.nan, np.inf
    return {
        "a": ((P_lin, P_mask, X_lin[:4], X_mask[:4]), "Shape mismatch: (5, 3) vs. (4, 2)"),
        "b": ((P_lin.tolist(), P_mask, X_lin, X_mask), "'P_lin' must be a numpy array, but got type <class 'list'>"),
        "c": ((P_lin[:, 0], P_mask, X_lin, X_mask), "'P_lin' must have dimension 2, but got shape (5,)"),
        "d": ((P_lin, P_mask, X_lin.tolist(), X_mask), "'X_lin' must be a numpy array, but got type <class 'list'>"),
        "e": ((P_lin, P_mask, X_lin[None], X_mask), "'X_lin' must have dimension 2, but got shape (1, 5, 2)"),
        "f": ((P_lin, pd.DataFrame(P_mask), X_lin, X_mask),
              "'P_mask' must be a numpy array, but got type <class 'pandas.core.frame.DataFrame'>"),
        "g": ((P_lin, P_mask, X_lin, torch.tensor(X_mask)),
              "'X_mask' must be a numpy array, but got type <class 'torch.Tensor'>"),
        "h": ((nan, P_mask, X_lin, X_mask), "'P_lin' must not contain nan values."),
        "i": ((np.where(np.isnan(nan), np.inf, nan), P_mask, X_lin, X_mask), "'P_lin' must not contain inf values."),
        "j": ((P_lin, P_mask, np.where(np.isinf(inf), np.nan, inf), X_mask), "'X_lin' must not contain nan values."),
        "k": ((P_lin, P_mask, inf, X_mask), "'X_lin' must not contain inf values."),
        "l": ((P_lin, P_mask, X_lin[:4], X_mask), "Shape mismatch: (5, 3) vs. (4, 2)"),
        "m": ((P_lin[:4], P_mask, X_lin[:4], X_mask), "Shape mismatch: (4, 3) vs. (5, 3)"),
    }[name]


@pytest.mark.parametrize("name", list("abcdefghijklm"))
def test_array_checks(name, capsys, logged):
    arrays, message = checks_case(name)
    m = with_fakes(recorded(), *arrays)
    fails(m, message, frame(5), frame(5), capsys=capsys)
    assert logged == [] and m.tovarinModel.calls == []


def test_float32_arrays_and_wider_masks_pass():
    P_lin, P_mask, X_lin, X_mask = fake_tables(rows=20)
    m = with_fakes(recorded(train_val_split=0.5), P_lin.astype(np.float32), np.ones((20, 4)), X_lin, X_mask)
    m.train_model(frame(20), frame(20))
    assert m.tovarinModel.names() == ["train_model"]


def test_nan_is_found_before_a_bound_violation(capsys):
    P_lin, P_mask, X_lin, X_mask = fake_tables(rows=5)
    X_lin[0, 0], X_lin[1, 1] = np.nan, 50.0
    m = with_fakes(recorded(), P_lin, P_mask, X_lin, X_mask, mins=[0, 0], maxs=[1, 1])
    fails(m, "'X_lin' must not contain nan values.", frame(5), frame(5), capsys=capsys)


@pytest.mark.parametrize("bad", ["object P_lin", "list mask"])
def test_arrays_numpy_cannot_check_fail_training(bad, capsys, logged):
    P_lin, P_mask, X_lin, X_mask = fake_tables(rows=5)
    if bad == "object P_lin":
        P_lin = P_lin.astype(object)
    else:
        P_mask = P_mask.tolist()
    m = with_fakes(recorded(), P_lin, P_mask, X_lin, X_mask)
    fails(m, failed("Training"), frame(5), frame(5), capsys=capsys)
    assert len(logged) == 1


# ------------------------------------------------------- declared ranges


def ranged(values, mask=None, mins=(0, 0, 0), maxs=(5, 5, 5)):
    X_lin = np.array(values, dtype=float)
    X_mask = np.ones_like(X_lin) if mask is None else np.array(mask)
    rows = len(X_lin)
    P_lin = np.arange(rows * 2, dtype=float).reshape(rows, 2)
    m = with_fakes(recorded(train_val_split=0.5), P_lin, np.ones_like(P_lin), X_lin, X_mask, types=[1, 1, 1],
                   mins=list(mins), maxs=list(maxs))
    return m, rows


def repeat(row, times=10):
    return [list(row)] * times


@pytest.mark.parametrize("values, mask, mins, maxs, message", [
    (repeat([1, 0, 1], 5) + repeat([1, 7, 1], 5), None, (0, 0, 0), (5, 5, 5),
     "Column 1: found values outside the allowed range [0, 5]: (0.0, 7.0)"),
    (repeat([1, 9, -1]), None, (0, 0, 0), (5, 5, 5),
     "Column 1: found values outside the allowed range [0, 5]: (9.0, 9.0)"),
    (repeat([3, 2, 3], 5) + repeat([3, 9, 3], 4) + [[3, 0, 3]], repeat([1, 1, 1], 9) + [[1, 0, 1]], (1, 1, 1),
     (5, 5, 5), "Column 1: found values outside the allowed range [1, 5]: (2.0, 9.0)"),
    (repeat([0.5, 1, 1]), None, (0.75, 1, 1), (5.0, 5, 5),
     "Column 0: found values outside the allowed range [0.75, 5.0]: (0.5, 0.5)"),
])
def test_first_column_out_of_range(values, mask, mins, maxs, message, capsys, logged):
    m, rows = ranged(values, mask, mins, maxs)
    fails(m, message, frame(rows), frame(rows), capsys=capsys)
    assert logged == []


@pytest.mark.parametrize("values, mask, mins, maxs", [
    (repeat([3, 3, 3], 5) + repeat([3, 0, 3], 5), repeat([1, 1, 1], 5) + repeat([1, 0, 1], 5), (1, 1, 1), (5, 5, 5)),
    (repeat([0, 5, 2.5]), None, (0, 0, 0), (5, 5, 5)),
    (repeat([1e300, 0, 0]), None, (0, 0, 0), (float("inf"), 5, 5)),
    (repeat([0, 0, 0]), repeat([0, 0, 0]), (1, 1, 1), (5, 5, 5)),
])
def test_present_values_within_range_train(values, mask, mins, maxs):
    m, rows = ranged(values, mask, mins, maxs)
    m.train_model(frame(rows), frame(rows))
    assert m.tovarinModel.names() == ["train_model"]


def test_mixed_data_with_absent_elements_trains():
    P, X = mixed_data(40)
    m = recorded(problem=MixedChoice(), train_val_split=0.5)
    m.train_model(P, X)
    assert m.binary_only is False and m.tovarinModel.names() == ["train_model"]


# ------------------------------------------------------ custom validation


def custom(rows=30, val_rows=10, mode=-1, **params):
    P, X = binary_data(rows + val_rows)
    return (recorded(mode, **params), P[:rows], X[:rows], P[rows:].reset_index(drop=True),
            X[rows:].reset_index(drop=True))


def test_custom_validation_tables(capsys):
    m, P, X, P_val, X_val = custom(train_val_split="abc")
    result = m.train_model(P, X, P_val, X_val)
    args = inner_call(m)
    linearizer = Dataset_Linearizer()
    P_lin = linearizer.compile(BinaryItems(), {}, pd.concat([P, P_val]), pd.concat([X, X_val]))[0]
    assert np.array_equal(args[0], P_lin[:30]) and np.array_equal(args[4], P_lin[30:])
    assert args[4].shape == (10, 8) and args[5].shape == (10, 8) and args[13].shape == (10, 8)
    assert result[2:] == (None, None, None) and m.train_val_split == "abc"
    assert "Custom validation data is being used." not in capsys.readouterr().out  # verbose 0


@pytest.mark.parametrize("form", ["dict of arrays", "list of dicts"])
def test_validation_tables_in_other_forms(form):
    m, P, X, P_val, X_val = custom()
    m.train_model(P, X, P_val, X_val)
    expected = inner_call(m)
    if form == "dict of arrays":
        P_val = {"v": np.stack(P_val["v"])}
        X_val = {"x": np.stack(X_val["x"])}
    else:
        P_val, X_val = P_val.to_dict("records"), X_val.to_dict("records")
    m2 = recorded()
    m2.train_model(P, X, P_val, X_val)
    for a, b in zip(inner_call(m2)[4:8], expected[4:8]):
        assert np.array_equal(a, b)


def test_four_validation_rows_are_too_few(capsys):
    m, P, X, P_val, X_val = custom(val_rows=4)
    fails(m, TOO_HIGH.format(4), P, X, P_val, X_val, capsys=capsys)


def test_empty_validation_tables_fail_training(capsys, logged):
    m, P, X, P_val, X_val = custom()
    fails(m, failed("Training"), P, X, P_val[:0], X_val[:0], capsys=capsys)
    assert len(logged) == 1


def test_validation_solutions_alone_are_ignored(capsys):
    m, P, X, P_val, X_val = custom(rows=100)
    m.verbose = 1
    m.train_model(P, X, None, X_val)
    assert "Data is being randomly split into training and validation sets." in capsys.readouterr().out
    assert len(inner_call(m)[4]) == 5


def test_peer_answers_with_custom_data_are_ignored(capsys):
    m, P, X, P_val, X_val = custom()
    m.verbose = 1
    A, Obj_X, Obj_A = preference_inputs(P, X)
    result = m.train_model(P, X, P_val, X_val, A, Obj_X, Obj_A)
    assert "Peer check cannot be used with custom validation data.\n" in capsys.readouterr().err
    assert inner_call(m)[9:11] == (None, None) and result[2:] == (None, None, None)


@pytest.mark.parametrize("mode", [0, 1, 2, 3])
def test_preference_modes_refuse_validation_tables_before_anything_is_compiled(capsys, logged, mode):
    m, P, X, P_val, X_val = custom(mode=mode)
    layouts = (m.dataset_linearizer, m.dataset_linearizer_full)
    A, Obj_X, Obj_A = preference_inputs(P, X)
    fails(m, "Preference training (finetuning modes 0 to 3) takes no 'P_val' and 'X_val': leave them None, and "
             "'train_val_split' splits the rows.", P, X, P_val, X_val, A, Obj_X, Obj_A, capsys=capsys)
    assert all(layout.linearizer_X is None for layout in layouts) and m.tovarinModel.calls == []
    assert logged == []


@pytest.mark.parametrize("table, value, message", [
    ("P", np.nan, "'P_lin_val' must not contain nan values."),
    ("P", -np.inf, "'P_lin_val' must not contain inf values."),
    ("X", np.nan, "'X_lin_val' must not contain nan values."),
    ("X", np.inf, "'X_lin_val' must not contain inf values."),
])
def test_validation_values_must_be_finite(table, value, message, capsys, logged):
    m, P, X, P_val, X_val = custom()
    frame_, column = (P_val, "v") if table == "P" else (X_val, "x")
    cell = np.array(frame_[column][3], dtype=float)
    cell[2] = value
    frame_.at[3, column] = cell
    fails(m, message, P, X, P_val, X_val, capsys=capsys)
    assert logged == [] and m.tovarinModel.calls == []


def test_validation_values_out_of_range_are_accepted():
    m, P, X, P_val, X_val = custom()
    X_val.at[0, "x"] = np.full(8, 3)
    m.train_model(P, X, P_val, X_val)
    assert inner_call(m)[5][0, 0] == 3


# ------------------------------------------------------- peer answers


def preference_case(rows=20, **params):
    P, X = binary_data(rows)
    A, Obj_X, Obj_A = preference_inputs(P, X)
    m = recorded(0, train_val_split=0.5, **params)
    m.tovarinModel.answers["train_model"] = 0.75
    return m, P, X, A, Obj_X, Obj_A


@pytest.mark.parametrize("change, message", [
    (lambda A: tuple(A), "'A' must be a list (samples)"),
    (lambda A: A[:3] + ["x"] + A[4:], "'A' must be list of lists (peer answers)"),
    (lambda A: A[:3] + [[5]] + A[4:], "Each peer answer must be a dict"),
    (lambda A: A[:-2] + [[3]], "Each peer answer must be a dict"),
    (lambda A: A[:-1], "'A' must have the same number of samples as 'P'/'X'"),
])
def test_peer_answer_checks(change, message, capsys):
    m, P, X, A, Obj_X, Obj_A = preference_case()
    fails(m, message, P, X, None, None, change(A), Obj_X, Obj_A, capsys=capsys)


@pytest.mark.parametrize("obj_x, obj_a, message", [
    (lambda o: o[:-1], lambda o: o, "'Obj_X' must have the same number of samples as 'P'/'X'"),
    (lambda o: o, lambda o: o[:-1], "'Obj_A' must have the same number of samples as 'P'/'X'"),
])
def test_objective_value_lengths(obj_x, obj_a, message, capsys):
    m, P, X, A, Obj_X, Obj_A = preference_case()
    fails(m, message, P, X, None, None, A, obj_x(Obj_X), obj_a(Obj_A), capsys=capsys)


def test_objective_values_without_a_length_fail_training(capsys):
    m, P, X, A, Obj_X, Obj_A = preference_case()
    fails(m, failed("Training"), P, X, None, None, A, 5, Obj_A, capsys=capsys)


def test_preference_sets_follow_the_shuffle():
    m, P, X, A, Obj_X, Obj_A = preference_case()
    A[4] = []
    np.random.seed(7)
    assert m.train_model(P, X, A=A, Obj_X=Obj_X, Obj_A=Obj_A) == 0.75
    args = inner_call(m)
    P_lin, train, val = reference_split(P, X, 0.5, 7)
    linearizer = m.dataset_linearizer
    for side, rows in ((args[8], train), (args[9], val)):
        assert len(side) == len(rows)
        for matrix, row in zip(side, rows):
            expected = [linearizer.linearize_x(a)[0] for a in A[row]]
            assert matrix.shape == (len(expected), 8)
            assert np.array_equal(matrix, np.array(expected).reshape(-1, 8))
    assert args[10] == [Obj_X[i] for i in train] and args[11] == [Obj_A[i] for i in train]
    assert args[12] == [Obj_X[i] for i in val] and args[13] == [Obj_A[i] for i in val]


@pytest.mark.parametrize("given", ["A only", "Obj only", "none"])
def test_missing_preference_inputs_give_none(given):
    m, P, X, A, Obj_X, Obj_A = preference_case()
    kwargs = {"A only": dict(A=A), "Obj only": dict(Obj_X=Obj_X, Obj_A=Obj_A), "none": {}}[given]
    m.train_model(P, X, **kwargs)
    args = inner_call(m)
    assert args[10:] == (None,) * 4
    assert (args[8] is None) == (given != "A only")


# ------------------------------------------------------------- dispatch


@pytest.mark.parametrize("mode", [0, 1, 2, 3])
def test_preference_modes_get_fourteen_arguments(mode):
    m, P, X, A, Obj_X, Obj_A = preference_case()
    m.finetuning_mode = mode
    assert m.train_model(P, X, A=A, Obj_X=Obj_X, Obj_A=Obj_A) == 0.75
    args = inner_call(m)
    assert len(args) == 14 and m.proposal_net.calls == []
    assert m.intraBatchOptimization is None


def test_binary_data_trains_the_clause_model_directly():
    P, X = binary_data(40)
    m = recorded(train_val_split=0.5)
    result = m.train_model(P, X)
    args = inner_call(m)
    assert len(args) == 15 and args[8] is m.dataset_linearizer_full
    assert m.proposal_net.calls == [] and m.binary_only is True
    assert result[0] is args[4] and result[1] is args[5] and result[2:] == (None, None, None)


def test_mixed_data_trains_the_proposal_network_first():
    P, X = mixed_data(40)
    m = recorded(problem=MixedChoice(), train_val_split=0.5)
    bits = {}

    def binary_dataset(*args):
        bits["train"], bits["val"] = np.zeros_like(args[1]), np.ones_like(args[4])
        return bits["train"], bits["val"]

    m.proposal_net.answers["create_binary_dataset"] = binary_dataset
    result = m.train_model(P, X)
    (n1, proposal_args, _), (n2, dataset_args, _) = m.proposal_net.calls
    args = inner_call(m)
    assert (n1, n2, len(proposal_args), len(dataset_args)) == ("train_model", "create_binary_dataset", 9, 7)
    assert all(proposal_args[i] is args[i] for i in (0, 2, 3, 4, 6, 7))
    assert proposal_args[1] is dataset_args[1] and proposal_args[5] is dataset_args[4]
    assert proposal_args[8] is m.dataset_linearizer_full and dataset_args[6] is m.dataset_linearizer_full
    assert [dataset_args[i] is args[j] for i, j in [(0, 0), (2, 3), (3, 4), (5, 7)]] == [True] * 4
    assert args[1] is bits["train"] and args[5] is bits["val"]
    assert result[1] is dataset_args[4] and result[1] is proposal_args[5]


@pytest.mark.parametrize("which, message", [
    ("train", "Binary training-set shape mismatch: expected (20, 8), got (20, 7)."),
    ("val", "Binary validation-set shape mismatch: expected (20, 8), got (20, 7)."),
])
def test_bit_shapes_must_match(which, message, capsys):
    P, X = mixed_data(40)
    m = recorded(problem=MixedChoice(), train_val_split=0.5)

    def binary_dataset(*args):
        train, val = np.zeros_like(args[1]), np.zeros_like(args[4])
        return (train[:, :7], val) if which == "train" else (train, val[:, :7])

    m.proposal_net.answers["create_binary_dataset"] = binary_dataset
    fails(m, message, P, X, capsys=capsys)
    assert m.tovarinModel.calls == []


@pytest.mark.parametrize("absent, expected", [(False, True), (True, False)])
def test_intra_batch_optimization_follows_the_masks(absent, expected, capsys):
    P_lin, P_mask, X_lin, X_mask = fake_tables(rows=20)
    np.random.seed(5)
    if absent:
        # One absent element, in a row that the split puts into training.
        X_mask[np.random.permutation(20)[0], 1] = 0
        np.random.seed(5)
    m = with_fakes(recorded(train_val_split=0.5), P_lin, P_mask, X_lin, X_mask, types=[0, 0], mins=[0, 0],
                   maxs=[1, 1])
    m.verbose = 1
    m.train_model(frame(20), frame(20))
    assert m.intraBatchOptimization is expected and m.tovarinModel.intraBatchOptimization is expected
    assert f"Setting intraBatchOptimization to value {expected}\n" in capsys.readouterr().out


def test_intra_batch_optimization_is_decided_once(capsys):
    P_lin, P_mask, X_lin, X_mask = fake_tables(rows=20)
    m = with_fakes(recorded(train_val_split=0.5, intraBatchOptimization=False), P_lin, P_mask, X_lin, X_mask,
                   types=[0, 0], mins=[0, 0], maxs=[1, 1])
    m.verbose = 1
    m.train_model(frame(20), frame(20))
    m.intraBatchOptimization = True
    m.train_model(frame(20), frame(20))
    assert "Setting intraBatchOptimization" not in capsys.readouterr().out
    assert "intraBatchOptimization" not in vars(m.tovarinModel)


# ------------------------------------------------------------- handlers


def failing_inner(exception):
    P, X = binary_data(20)
    m = recorded(train_val_split=0.5)
    m.tovarinModel.answers["train_model"] = exception
    return m, P, X


def test_inner_report_passes_on_unreported(capsys, logged):
    m, P, X = failing_inner(Exception("InternalErrorForwarding"))
    capsys.readouterr()
    with pytest.raises(Exception) as caught:
        m.train_model(P, X)
    assert is_sentinel(caught.value) and capsys.readouterr().err == "" and logged == []


def test_unforeseen_failure_is_reported_once(capsys):
    m, P, X = failing_inner(ValueError("boom"))
    fails(m, failed("Training"), P, X, capsys=capsys)
    records = error_records()
    assert records.count("ValueError: boom") == 1 and KEY not in records


def test_exit_inside_training_is_a_failure(capsys, logged):
    m, P, X = failing_inner(SystemExit(3))
    fails(m, failed("Training"), P, X, capsys=capsys)
    assert len(logged) == 1 and "SystemExit" in logged[0][1]


def test_out_of_memory_while_making_bits(capsys, logged):
    P, X = mixed_data(40)
    m = recorded(problem=MixedChoice(), train_val_split=0.5)
    m.proposal_net.answers["create_binary_dataset"] = torch.cuda.OutOfMemoryError("x")
    fails(m, "CUDA out of memory during model training. Consider reducing the batch or model size.", P, X,
          capsys=capsys)
    assert len(logged) == 1 and logged[0][0] == KEY and "OutOfMemoryError" in logged[0][1]


def test_interrupt_ends_training_quietly(monkeypatch, capsys, logged):
    P, X = binary_data(20)
    m = recorded()

    def interrupted(*args, **kwargs):
        raise KeyboardInterrupt

    monkeypatch.setattr(m.dataset_linearizer, "compile", interrupted)
    capsys.readouterr()
    assert m.train_model(P, X) is None
    out = capsys.readouterr()
    assert out.out == "Training interrupted by user.\n" and out.err == "" and logged == []
