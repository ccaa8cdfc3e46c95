import math
import pathlib
import pickle
import re
import shutil
import subprocess
import sys
import types

import numpy as np
import pytest
import torch

from conftest import HANG_SECONDS, FORWARDED
from plain_proposal_loop import scale, train
from proposal_fixtures import FixedNet, Getters, copies, problem, scripted, unchanged  # noqa: F401
from proposal_support import KEY, LOADING_FAILED, records
from tovarin.optimization.Bounds import Dataset_Linearizer
from tovarin.optimization.TovarinModel import ProposalNet as module
from tovarin.optimization.TovarinModel.Architectures import Proposal_Net
from tovarin.optimization.TovarinModel.ProposalNet import ProposalNet

pytestmark = pytest.mark.usefixtures("private_tempdir", "one_thread")

TRAINING_FAILED = "Training failed. Please contact support@tovarin.invalid"
EXAMPLE = pathlib.Path(__file__).resolve().parents[1] / "examples" / "proposal_model.py"
LINE = re.compile(r"^Epoch (\d+) / (\d+),  Training duration: (\S+)s,  Loss: (\S+),  Validation Loss: (\S+)$", re.M)


def model(epochs=3, batch=8, hiddens=None, verbose=0, lr=0.01):
    return ProposalNet({"nEpochs": epochs, "batchSize": batch, "nHiddens": [8] if hiddens is None else hiddens,
                        "lr": lr}, KEY, verbose)


def network(p):
    return p._ProposalNet__model


def closing(epoch):
    return f"Loading best model according to validation accuracy [Epoch {epoch}].\n"


def checkpoint(p):
    return pathlib.Path(p.log_dir) / "model.sug"


def saved_tag(p):
    """The tag of the network in the checkpoint file."""
    q = ProposalNet({}, KEY, 0)
    q.load_from_string(pickle.loads(checkpoint(p).read_bytes()))
    return int(network(q).tag)


# ------------------------------------------------------------ preparation


def flat(data, name, shape):
    data[name] = np.zeros(shape)
    return data


@pytest.mark.parametrize("name, shape, message", [
    ("P_lin_train", (5, 0), "dimension of 'p' must be >= 1."),
    ("X_lin_train", (5, 0), "dimension of 'x' must be >= 1."),
])
def test_empty_dimension_keeps_the_previous_network(name, shape, message, reported, private_tempdir):
    p = model()
    previous = Proposal_Net([4], 3, 4)
    p._ProposalNet__model = previous
    data = flat(problem(rows=5), name, shape)
    before = copies(data)
    with reported(message):
        p.train_model(**data)
    assert (p.input_dim, p.output_dim) == (data["P_lin_train"].shape[1], data["X_lin_train"].shape[1])
    assert network(p) is previous and not checkpoint(p).exists() and unchanged(data, before) and records() == []


def test_one_dimensional_problem_array_fails_before_any_message(shown):
    data = problem()
    data["P_lin_train"] = np.zeros(6)
    with pytest.raises(IndexError):
        model().train_model(**data)
    assert shown() == ""


NAMES = ["P_lin_train", "X_lin_train", "P_mask_train", "X_mask_train", "P_lin_val", "X_lin_val", "P_mask_val",
         "X_mask_val"]


@pytest.mark.parametrize("name", NAMES)
def test_each_array_must_be_two_dimensional(name, reported):
    data = problem(rows=4, val_rows=4)
    data[name] = np.zeros((4, 3, 2)) if name.startswith("P") else np.zeros((4, 2, 2))
    before = copies(data)
    p = model()
    p._ProposalNet__model = "previous"
    with reported(f"'{name}' must have shape 2, but got shape {data[name].shape}"):
        p.train_model(**data)
    assert (p.input_dim, p.output_dim) == (3, 2)
    net = network(p)
    assert type(net) is Proposal_Net and net.output_layer.out_features == 4
    assert not checkpoint(p).exists() and unchanged(data, before) and records() == []


@pytest.mark.parametrize("getters, message", [
    (Getters([0.0] * 5, [10.0] * 6, [2] * 6), "Shape mismatch 5 vs. 6"),
    (Getters([0.0] * 6, [10.0] * 7, [2] * 6), "Shape mismatch 7 vs. 6"),
    (Getters([0.0] * 6, [10.0] * 6, [2] * 5), "Shape mismatch 5 vs. 6"),
], ids=["min", "max", "types"])
def test_bound_lists_must_match_the_solution_columns(getters, message, reported):
    data = problem(n=6)
    data["dataset_linearizer_full"] = getters
    p = model()
    with reported(message):
        p.train_model(**data)
    assert getters.calls == ["min", "max", "types"] and not checkpoint(p).exists()


def test_shape_message_comes_before_the_bounds(reported):
    data = problem()
    data["P_mask_train"] = np.zeros((6, 3, 1))
    data["dataset_linearizer_full"] = Getters([0.0], [1.0], [2])
    with reported("'P_mask_train' must have shape 2, but got shape (6, 3, 1)"):
        model().train_model(**data)
    assert data["dataset_linearizer_full"].calls == []


def test_uncompiled_linearizer_fails_without_a_message(shown):
    data = problem()
    data["dataset_linearizer_full"] = Dataset_Linearizer()
    with pytest.raises(TypeError):
        model().train_model(**data)
    assert shown() == ""


@pytest.mark.parametrize("args", [(), tuple(range(8)), tuple(range(10))], ids=["none", "eight", "ten"])
def test_wrong_argument_count(args, shown):
    p = model()
    with pytest.raises(TypeError):
        p.train_model(*args)
    assert (p.input_dim, network(p), shown()) == (-1, None, "")


# ------------------------------------------------------------ ranges


@pytest.mark.parametrize("mins, maxs, types", [
    ([0.0, 5.0], [10.0, 4.0], [2, 1]),
    ([0.0, float("nan")], [10.0, 4.0], [1, 2]),
], ids=["integer inverted", "continuous NaN"])
def test_inverted_or_missing_range_is_refused(mins, maxs, types, reported):
    data = problem()
    data["dataset_linearizer_full"] = Getters(mins, maxs, types)
    p = model()
    with reported("All maximum bounds must be strictly greater than minimum bounds."):
        p.train_model(**data)
    assert not checkpoint(p).exists()


def test_zero_ranges_and_binary_bounds_train(capsys):
    data = problem(n=5, bounds=(0.0, 1.0))
    for X in (data["X_lin_train"], data["X_lin_val"]):
        X[:, :4] = 0.0
    data["dataset_linearizer_full"] = Getters([0.0, 0.0, 0.0, 1.0, 0.0], [0.0, 0.0, 0.0, 0.0, 1.0], [1, 2, 0, 0, 2])
    model(verbose=1).train_model(**data)
    lines = LINE.findall(capsys.readouterr().out)
    assert len(lines) == 3
    assert all(math.isfinite(float(loss)) and math.isfinite(float(val)) for *_, loss, val in lines)


# ------------------------------------------------------------ scaling


@pytest.fixture
def spied_datasets(monkeypatch):
    seen = []

    def spy(*tensors):
        seen.append(tensors)
        return torch.utils.data.TensorDataset(*tensors)

    monkeypatch.setattr(module, "TensorDataset", spy)
    return seen


@pytest.mark.parametrize("dtype, order", [
    (np.float64, "C"), (np.float32, "C"), (np.float64, "F"), (np.int64, "C"),
])
def test_scaled_targets_equal_numpy(dtype, order, spied_datasets):
    rng = np.random.default_rng(3)
    mins, maxs = [0.3, -2.0, 0.0, 5.0, 1.0], [7.9, 2.5, 0.0, 5.0, 1.0]
    X = np.asarray(rng.uniform(-4.0, 9.0, size=(7, 5)), dtype=dtype, order=order)
    X_val = np.asarray(rng.uniform(-4.0, 9.0, size=(3, 5)), dtype=dtype, order=order)
    if dtype != np.int64:
        X[0, 0] = np.nan
    data = dict(problem(rows=7, val_rows=3, n=5), X_lin_train=X, X_lin_val=X_val)
    data["dataset_linearizer_full"] = Getters(mins, maxs, [2, 1, 2, 3, 0])
    model(epochs=1).train_model(**data)
    for (_, scaled, _), values in zip(spied_datasets, (X, X_val)):
        expected = torch.tensor(scale(values, mins, maxs), dtype=torch.float32)
        assert torch.equal(scaled.isnan(), expected.isnan())
        assert torch.equal(scaled.nan_to_num(), expected.nan_to_num())


# ------------------------------------------------------------ parity with plain torch


def parity_case(rows, masks_with_zeros):
    data = problem(rows=rows, val_rows=20, input_dim=4, n=3, seed=rows)
    if masks_with_zeros:
        rng = np.random.default_rng(1)
        data["X_mask_train"] = (rng.uniform(size=(rows, 3)) > 0.2).astype(float)
        data["X_mask_val"] = (rng.uniform(size=(20, 3)) > 0.2).astype(float)
        data["X_lin_train"][:, 2] = rng.integers(0, 2, rows)
        data["X_lin_val"][:, 2] = rng.integers(0, 2, 20)
        data["dataset_linearizer_full"] = Getters([0.0, 0.0, 0.0], [10.0, 10.0, 1.0], [1, 2, 0])
    return data


@pytest.mark.parametrize("rows, masks_with_zeros, hiddens", [
    (100, False, [16]), (161, True, [16]), (100, False, []),
], ids=["full masks", "masks with zeros and a binary column", "no hidden layer"])
def test_training_equals_the_plain_loop(rows, masks_with_zeros, hiddens, tmp_path):
    data = parity_case(rows, masks_with_zeros)
    g = data["dataset_linearizer_full"]
    torch.manual_seed(0)
    expected, _, _ = train(data["P_lin_train"], data["X_lin_train"], data["X_mask_train"], data["P_lin_val"],
                           data["X_lin_val"], data["X_mask_val"], g.mins, g.maxs, g.types, hiddens, 4, 32, 0.01,
                           tmp_path / "plain.pt")
    torch.manual_seed(0)
    p = model(epochs=4, batch=32, hiddens=hiddens)
    p.train_model(**data)
    got, want = network(p).state_dict(), expected.state_dict()
    assert list(got) == list(want)
    for name in want:
        torch.testing.assert_close(got[name], want[name], rtol=0, atol=0)


def test_binary_elements_take_no_part(capsys):
    lines = []
    for values in (0.0, 1.0):
        data = problem(n=3, bounds=(0.0, 1.0), types=[2, 0, 1])
        for X in (data["X_lin_train"], data["X_lin_val"]):
            X[:, 1] = values
        torch.manual_seed(0)
        model(verbose=1).train_model(**data)
        lines.append([(e, loss, val) for e, _, _, loss, val in LINE.findall(capsys.readouterr().out)])
        assert data["X_mask_train"][:, 1].tolist() == [1.0] * 6 and data["X_mask_val"][:, 1].tolist() == [1.0] * 4
    assert len(lines[0]) == 3 and lines[0] == lines[1]


# ------------------------------------------------------------ one-row batches


@pytest.fixture
def counted_steps(monkeypatch):
    steps = []

    class CountingAdam(torch.optim.Adam):
        def step(self, *args, **kwargs):
            steps.append(1)
            return super().step(*args, **kwargs)

    monkeypatch.setattr(module, "Adam", CountingAdam)
    return steps


@pytest.mark.parametrize("hiddens, rows, batch, masks, steps", [
    ([8], 161, 32, 1, 5),
    ([], 161, 32, 1, 6),
    ([8], 160, 32, 1, 5),
    ([8], 33, 32, 1, 1),
    ([8], 1, 32, 1, 0),
    ([8], 64, 32, 0, 0),
    ([8], 64, np.int64(32), 1, 2),
], ids=["161 rows", "no normalisation", "160 rows", "33 rows", "one row", "all masked", "numpy batch size"])
def test_steps_per_epoch(hiddens, rows, batch, masks, steps, counted_steps, capsys):
    data = problem(rows=rows, val_rows=5)
    data["X_mask_train"] *= masks
    p = model(epochs=1, batch=batch, hiddens=hiddens, verbose=1)
    p.train_model(**data)
    assert len(counted_steps) == steps
    if steps == 0:
        assert LINE.search(capsys.readouterr().out).group(4) == "0.0"


def test_one_row_keeps_the_initial_weights(monkeypatch):
    built = []

    def recording(*args):
        net = Proposal_Net(*args)
        built.append({k: v.clone() for k, v in net.state_dict().items()})
        return net

    monkeypatch.setattr(module, "Proposal_Net", recording)
    p = model(epochs=2)
    p.train_model(**problem(rows=1))
    state = network(p).state_dict()
    assert all(torch.equal(state[k], v) for k, v in built[0].items())


# ------------------------------------------------------------ best epoch


def scripted_problem():
    data = problem(rows=4, val_rows=3, bounds=(0.0, 1.0))
    data["X_lin_train"][:] = 0.5
    data["X_lin_val"][:] = 0.5
    return data


@pytest.fixture
def saves(monkeypatch):
    count = []
    original = ProposalNet.save

    def counting(self):
        count.append(1)
        return original(self)

    monkeypatch.setattr(ProposalNet, "save", counting)
    return count


NAN = float("nan")


@pytest.mark.parametrize("losses, saved, best", [
    ([0.5, 0.4, 0.45, 0.3], 3, 4),
    ([0.5, 0.5, 0.6], 1, 1),
    ([NAN, NAN, NAN], 1, 3),
    ([NAN, 0.2, NAN], 1, 2),
    ([0.7], 1, 1),
], ids=["improving", "equal is no better", "all NaN", "NaN around", "one epoch"])
def test_best_epoch_is_restored(losses, saved, best, scripted, saves, capsys):
    scripted(losses)
    p = model(epochs=len(losses), verbose=1)
    assert p.train_model(**scripted_problem()) is None
    out = capsys.readouterr().out
    assert len(saves) == saved and out.count("Model saved.") == saved
    assert out.endswith(closing(best) + "\n") and int(network(p).tag) == best


@pytest.mark.parametrize("empty", ["masks", "rows"])
def test_without_validation_elements_the_last_epoch_is_kept(empty, scripted, saves, capsys):
    scripted([0.5, 0.4, 0.3, 0.2])
    data = scripted_problem()
    if empty == "masks":
        data["X_mask_val"][:] = 0
    else:
        for name in ("P_lin_val", "X_lin_val", "P_mask_val", "X_mask_val"):
            data[name] = data[name][:0]
    p = model(epochs=4, verbose=1)
    p.train_model(**data)
    out = capsys.readouterr().out
    assert [val for *_, val in LINE.findall(out)] == ["0.00000"] * 4
    assert len(saves) == 1 and out.index("Model saved.") > out.index("Epoch 4 / 4")
    assert out.endswith(closing(4) + "\n") and int(network(p).tag) == 4


# ------------------------------------------------------------ the epoch line


def test_epoch_line(monkeypatch, capsys):
    readings = iter([10.0, 11.234, 12.5])
    monkeypatch.setattr(module, "time", types.SimpleNamespace(perf_counter=lambda: next(readings)))
    monkeypatch.setattr(module, "Proposal_Net", lambda *args: FixedNet([0.0] * 4))
    data = problem(rows=40, val_rows=100, bounds=(0.0, 1.0))
    data["X_lin_train"][:] = 0.5
    data["X_lin_val"][:] = 0.5
    data["X_lin_train"][0, 0] = 0.0
    data["X_lin_val"][:3, 1] = 0.0
    model(epochs=2, batch=16, verbose=1).train_model(**data)
    lines = capsys.readouterr().out.splitlines()
    assert lines[0] == "Epoch 1 / 2,  Training duration: 1.23s,  Loss: 0.0125,  Validation Loss: 0.01500"
    assert lines[2] == "Epoch 2 / 2,  Training duration: 2.5s,  Loss: 0.0125,  Validation Loss: 0.01500"


def test_quiet_training_logs_only_the_closing_line(monkeypatch, scripted, capsys):
    logged = []
    monkeypatch.setattr(module, "log", lambda level, text: logged.append((level, text)))
    scripted([0.5, 0.4, 0.3])
    model(verbose=0).train_model(**scripted_problem())
    assert logged == [(0, closing(3))] and capsys.readouterr().out == ""


# ------------------------------------------------------------ interrupts


@pytest.mark.parametrize("verbose", [0, 1])
@pytest.mark.parametrize("losses, epoch, best", [([0.5, 0.4, 0.3, 0.2], 3, 2), ([0.5, 0.4], 1, 1)],
                         ids=["after a best", "in the first epoch"])
def test_interrupt_restores_the_best_epoch(losses, epoch, best, verbose, scripted, capsys):
    scripted(losses, failure=("epoch", epoch, KeyboardInterrupt()))
    p = model(epochs=len(losses), verbose=verbose)
    assert p.train_model(**scripted_problem()) is None
    out = capsys.readouterr().out
    assert out.count("Training interrupted by user.\n") == 1 and int(network(p).tag) == best
    if verbose:
        assert out.endswith(closing(best) + "\n")


SIGINT_CHILD = """
import sys
sys.path.insert(0, {tests!r})
import numpy as np, torch
from proposal_fixtures import FixedNet, problem
from tovarin.optimization.TovarinModel import ProposalNet as module
module.Proposal_Net = lambda *args: FixedNet([0.0] * 4, delay=0.02)
p = module.ProposalNet({{"nEpochs": 1000, "batchSize": 4, "nHiddens": []}}, "key", 1)
print(p.train_model(**problem(rows=8)), flush=True)
"""


def test_ctrl_c_ends_the_loop_and_returns(ctrl_c_child):
    status, out, err = ctrl_c_child(SIGINT_CHILD.format(tests=str(pathlib.Path(__file__).parent)), timeout=HANG_SECONDS)
    assert status == 0, err
    assert "Training interrupted by user.\n" in out
    assert re.search(r"Loading best model according to validation accuracy \[Epoch \d+\]\.\n\nNone\n$", out)


# ------------------------------------------------------------ failures


def test_loop_error_passes_unreported(scripted, shown):
    scripted([0.5, 0.4, 0.3], failure=("epoch", 2, ValueError("broken batch")))
    p = model(epochs=3)
    with pytest.raises(ValueError, match="broken batch"):
        p.train_model(**scripted_problem())
    assert shown() == "" and records() == [] and saved_tag(p) == 1


def test_failed_checkpoint_in_the_loop_passes_unreported(shown):
    p = model()
    shutil.rmtree(p.log_dir)
    with pytest.raises(FileNotFoundError):
        p.train_model(**problem())
    assert shown() == "" and records() == []


def test_failed_finish_is_reported(scripted, capsys):
    scripted([NAN, NAN])
    p = model(epochs=2)
    shutil.rmtree(p.log_dir)
    with pytest.raises(Exception) as caught:
        p.train_model(**scripted_problem())
    assert type(caught.value) is Exception and caught.value.args == FORWARDED
    assert caught.value.__suppress_context__
    assert capsys.readouterr().err == TRAINING_FAILED + "\n"
    [record] = records()
    assert "FileNotFoundError" in record and KEY not in record


def test_failed_reload_is_reported_once(scripted, capsys):
    scripted([0.5], failure=("build", 2, ValueError("no rebuild")))
    p = model(epochs=1)
    with pytest.raises(Exception) as caught:
        p.train_model(**scripted_problem())
    assert type(caught.value) is Exception and caught.value.args == FORWARDED
    assert capsys.readouterr().err == LOADING_FAILED + "\n"
    assert len(records()) == 1


INTERRUPTED_SAVE = """
import sys
sys.path.insert(0, {tests!r})
import torch
from proposal_fixtures import problem
from tovarin.optimization.TovarinModel import ProposalNet as module

def interrupted(*args, **kwargs):
    raise KeyboardInterrupt

data = problem()
data["X_lin_val"][:] = float("nan")
torch.save = interrupted
module.ProposalNet({{"nEpochs": 2, "batchSize": 8, "nHiddens": [4]}}, "key", 0).train_model(**data)
print("not reached")
"""


def test_interrupted_finish_ends_the_process(ends_at_interrupt):
    result = ends_at_interrupt(INTERRUPTED_SAVE.format(tests=str(pathlib.Path(__file__).parent)), before="")
    assert result.stderr == ""


# ------------------------------------------------------------ end to end


def test_example_learns_both_modes():
    result = subprocess.run([sys.executable, str(EXAMPLE)], capture_output=True, text=True, timeout=HANG_SECONDS)
    assert result.returncode == 0, result.stdout[-2000:] + result.stderr
    assert "validation set: " in result.stdout
