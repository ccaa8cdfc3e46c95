import collections.abc
import copy
import hashlib
import os
import pickle
import random
import stat
import string
import tempfile

import numpy as np
import pytest
import torch

import tovarin.utils.utils as utils
from conftest import FORWARDED, run_python
from proposal_support import FOLDER_FAILED, KEY, records, same_state, trained
from tovarin.optimization.TovarinModel import Architectures
from tovarin.optimization.TovarinModel import ProposalNet as module
from tovarin.optimization.TovarinModel.ProposalNet import ProposalNet

pytestmark = pytest.mark.usefixtures("private_tempdir")

DEBUG = 61740385
ATTRIBUTES = ["key", "device", "input_dim", "output_dim", "verbose", "nEpochs", "nHiddens", "batchSize", "lr",
              "val_freq", "log_dir", "_ProposalNet__model"]


# ------------------------------------------------------------------ module


def test_module_binds_its_names_in_order():
    names = [n for n in vars(module) if not (n.startswith("__") and n.endswith("__"))]
    assert names == [
        "xor_encrypt", "xor_decrypt", "assert_error", "info", "log", "error_log", "torch", "np", "Adam", "time",
        "DataLoader", "TensorDataset", "Proposal_Net", "io", "os", "base64", "copy", "traceback", "error",
        "tempfile", "string", "random", "pickle", "json", "ProposalNet",
    ]
    for name in ["xor_encrypt", "xor_decrypt", "assert_error", "info", "log", "error_log", "error"]:
        assert getattr(module, name) is getattr(utils, name)
    assert module.np is np and module.torch is torch and module.Adam is torch.optim.Adam
    assert module.DataLoader is torch.utils.data.DataLoader and module.TensorDataset is torch.utils.data.TensorDataset
    assert module.Proposal_Net is Architectures.Proposal_Net
    for name in ["io", "os", "base64", "copy", "traceback", "tempfile", "string", "random", "pickle", "json"]:
        assert getattr(module, name).__name__ == name


def test_import_fails_without_the_network_class():
    result = run_python(
        "import sys, types\n"
        "fake = types.ModuleType('tovarin.optimization.TovarinModel.Architectures')\n"
        "sys.modules[fake.__name__] = fake\n"
        "import tovarin.optimization.TovarinModel.ProposalNet\n"
    )
    assert result.returncode == 1
    assert ("ImportError: cannot import name 'Proposal_Net' from 'tovarin.optimization.TovarinModel.Architectures'"
            in result.stderr)


# ------------------------------------------------------------------- class


def test_class_is_a_plain_class_with_eight_methods():
    assert ProposalNet.__bases__ == (object,)
    assert (ProposalNet.__qualname__, ProposalNet.__module__) == (
        "ProposalNet", "tovarin.optimization.TovarinModel.ProposalNet")
    assert [n for n, v in vars(ProposalNet).items() if callable(v)] == [
        "__repr__", "__init__", "to_string", "save", "load_from_string", "load", "train_model", "create_binary_dataset",
        "predict"]


def test_keyword_construction():
    p = ProposalNet(verbose=0, key=KEY, params={"batchSize": 8})
    assert (p.key, p.verbose, p.batchSize) == (KEY, 0, 8)


@pytest.mark.parametrize("args", [({}, KEY), ({}, KEY, 0, 1), ()])
def test_wrong_argument_count(args, private_tempdir, shown):
    with pytest.raises(TypeError):
        ProposalNet(*args)
    assert os.listdir(private_tempdir) == [] and shown() == ""


@pytest.mark.parametrize("train", [False, True], ids=["fresh", "trained"])
@pytest.mark.parametrize("duplicate", [lambda p: pickle.loads(pickle.dumps(p)), copy.deepcopy],
                         ids=["pickle", "deepcopy"])
def test_copies(train, duplicate):
    p = ProposalNet({"nHiddens": [8]}, KEY, 0)
    if train:
        trained(p)
    twin = duplicate(p)
    assert type(twin) is ProposalNet and list(vars(twin)) == ATTRIBUTES
    model, twin_model = p._ProposalNet__model, twin._ProposalNet__model
    assert {k: v for k, v in vars(twin).items() if k != ATTRIBUTES[-1]} == {
        k: v for k, v in vars(p).items() if k != ATTRIBUTES[-1]}
    assert (model is None) == (twin_model is None)
    if train:
        assert twin_model is not model and same_state(model, twin_model)


# -------------------------------------------------------- params refusals


class RecordingMapping(collections.abc.Mapping):
    def __init__(self):
        self.calls = []

    def get(self, *args):
        self.calls.append(args)

    def __getitem__(self, key):
        raise KeyError(key)

    def __iter__(self):
        return iter(())

    def __len__(self):
        return 0


@pytest.mark.parametrize("params", [[], None, RecordingMapping()], ids=["list", "None", "mapping"])
def test_params_must_be_a_dict(params, private_tempdir, reported):
    with reported(f"'params' must be a dict, but got type {type(params)}"):
        ProposalNet(params, KEY, 1)
    assert os.listdir(private_tempdir) == []
    assert getattr(params, "calls", []) == []


# -------------------------------------------------------- settings checks

BATCH = "'batchSize' must be an integer >= 2"
LR = "'lr' must be a float > 0"
VERBOSE = "'verbose' must be 0, 1 or 2"


@pytest.mark.parametrize(
    "params, verbose, message",
    [
        ({"batchSize": 1}, 1, BATCH),
        ({"batchSize": 64.0}, 1, BATCH),
        ({"nEpochs": 0}, 1, "'nEpochs' must be an integer >= 1"),
        ({"lr": 1}, 1, LR),
        ({"lr": 0.0}, 1, LR),
        ({"lr": float("nan")}, 1, LR),
        ({"lr": np.float32(0.01)}, 1, LR),
        ({}, 3, VERBOSE),
        ({}, "1", VERBOSE),
        ({}, -1, VERBOSE),
        ({"val_freq": 2.5}, 1, "'val_freq' must be an integer"),
        ({"val_freq": 0}, 1, "'val_freq' must be > 0"),
        ({"val_freq": np.int64(0)}, 1, "'val_freq' must be > 0"),
        ({"batchSize": 1, "lr": 1}, 1, BATCH),
    ],
)
def test_refused_settings(params, verbose, message, private_tempdir, reported):
    random.seed(7)
    with reported(message):
        ProposalNet(params, KEY, verbose)
    after = random.random()
    random.seed(7)
    random.choices(string.ascii_lowercase, k=12)
    assert random.random() == after
    assert os.listdir(private_tempdir) == []
    assert records() == []


@pytest.mark.parametrize(
    "params, verbose",
    [
        ({"batchSize": 2}, 1),
        ({"batchSize": np.int64(64)}, 1),
        ({"nEpochs": 1}, 1),
        ({"lr": np.float64(0.01)}, 1),
        ({}, 0),
        ({}, 2),
        ({}, DEBUG),
        ({}, True),
        ({}, np.int64(1)),
        (collections.OrderedDict(batchSize=3), 1),
        ({"train_val_split": 0.5}, 1),
        ({"nHiddens": "abc"}, 1),
    ],
)
def test_accepted_settings_are_stored_as_given(params, verbose, shown):
    p = ProposalNet(params, KEY, verbose)
    assert list(vars(p)) == ATTRIBUTES
    assert p.verbose is verbose
    for name, value in params.items():
        if name in ATTRIBUTES:
            assert getattr(p, name) is value
    assert shown() == ""


def test_key_is_not_checked():
    assert ProposalNet({}, None, 0).key is None


def test_defaults():
    p, q = ProposalNet({}, KEY, 0), ProposalNet({}, KEY, 0)
    assert (p.nEpochs, p.nHiddens, p.batchSize, p.lr, p.val_freq) == (100, [128, 128, 128], 500, 0.0013, 20)
    assert (p.input_dim, p.output_dim, p._ProposalNet__model) == (-1, -1, None)
    assert p.nHiddens is not q.nHiddens and p.log_dir != q.log_dir
    h = [16, 4]
    assert ProposalNet({"nHiddens": h}, KEY, 0).nHiddens is h


# ------------------------------------------------------------------ device


def test_device_follows_the_cuda_query(monkeypatch):
    monkeypatch.setattr(torch.cuda, "is_available", lambda: True)
    p = ProposalNet({}, KEY, 0)
    assert p.device == torch.device("cuda") and p._ProposalNet__model is None


def test_device_query_errors_pass_unreported(monkeypatch, private_tempdir, shown):
    def broken():
        raise ValueError("no driver")

    monkeypatch.setattr(torch.cuda, "is_available", broken)
    with pytest.raises(ValueError, match="no driver"):
        ProposalNet({}, KEY, 0)
    assert shown() == "" and records() == [] and os.listdir(private_tempdir) == []


# ------------------------------------------------------------------ folder


def test_folder_name_comes_from_the_standard_generator(private_tempdir):
    random.seed(5)
    p = ProposalNet({}, KEY, 0)
    random.seed(5)
    assert p.log_dir == os.path.join(str(private_tempdir), "".join(random.choices(string.ascii_lowercase, k=12)))
    assert stat.S_IMODE(os.stat(p.log_dir).st_mode) == 0o700 and os.listdir(p.log_dir) == []


def always_taken(private_tempdir, monkeypatch):
    (private_tempdir / ("a" * 12)).mkdir()
    monkeypatch.setattr(random, "choices", lambda population, k: ["a"] * k)
    monkeypatch.setattr(random.SystemRandom, "choices", lambda self, population, k: ["a"] * k)
    return "FileExistsError"


def below_a_file(private_tempdir, monkeypatch):
    (private_tempdir / "file").write_text("")
    monkeypatch.setattr(tempfile, "tempdir", str(private_tempdir / "file" / "below"))
    return "NotADirectoryError"


def interrupted(private_tempdir, monkeypatch):
    def stop(*args):
        raise KeyboardInterrupt

    monkeypatch.setattr(os, "mkdir", stop)
    return "KeyboardInterrupt"


@pytest.mark.parametrize("cause", [always_taken, below_a_file, interrupted])
def test_folder_failures_are_reported_once(cause, private_tempdir, monkeypatch, capsys):
    original = cause(private_tempdir, monkeypatch)
    with pytest.raises(Exception) as caught:
        ProposalNet({}, KEY, 1)
    assert type(caught.value) is Exception and caught.value.args == FORWARDED
    assert caught.value.__cause__ is None and caught.value.__suppress_context__
    assert capsys.readouterr() == ("", FOLDER_FAILED + "\n")
    [record] = records()
    assert original in record
    assert KEY not in record and hashlib.sha256(KEY.encode()).hexdigest()[:8] in record


def test_temporary_folder_lookup_is_not_guarded(monkeypatch, shown):
    def broken():
        raise OSError("no temporary folder")

    monkeypatch.setattr(tempfile, "gettempdir", broken)
    with pytest.raises(OSError, match="no temporary folder"):
        ProposalNet({}, KEY, 1)
    assert shown() == "" and records() == []
