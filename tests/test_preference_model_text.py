import base64
import io
import json
import os
import pickle
import stat
import tempfile

import numpy as np
import pytest
import torch

import tovarin.utils.utils as utils
from conftest import FORWARDED
from model_threads import mixed_reads
from proposal_support import KEY, LOADING_FAILED, same_state, scramble, unscramble
from proposal_support import records as error_records
from tovarin.optimization.Finetuning.TuningNets import Constant, Finetuning, Learnable

MEMBERS = ["model", "num_categories", "offset", "output_dim_encoded", "num_reasoning_cycles", "nHiddens", "batchSize",
           "lr", "output_type", "log_dir", "is_const", "input_dim", "output_dim"]
SETTINGS = MEMBERS[1:]
pytestmark = pytest.mark.usefixtures("private_tempdir")

NO_NETWORK = "The preference model has no network yet: train it or load a model text first."


def trained(k=2, is_const=False, params=None, bits=4, verbose=0):
    """A model as training leaves it: sizes set and the clause set built."""
    f = Finetuning({"nHiddens": [8], "batchSize": 64, "lr": 0.01} if params is None else params, KEY, verbose, k,
                   is_const, True)
    f.input_dim, f.output_dim = 3, bits
    f.init_model(np.zeros((2, bits)))
    return f


def fresh(k=1, is_const=True, verbose=0):
    """An object built to be restored, as the core model builds it."""
    return Finetuning({}, KEY, verbose, k, is_const, False)


def network(f):
    return f._Finetuning__model


def unchanged(f, before):
    """Every attribute is the very object it was."""
    return vars(f).keys() == before.keys() and all(vars(f)[name] is value for name, value in before.items())


def fields(f):
    return unscramble(f.to_string())


@pytest.fixture
def failed(capsys):
    """Expects one "Loading failed." report and the sentinel."""

    class Check:
        def __enter__(self):
            capsys.readouterr()
            self.records = len(error_records())

        def __exit__(self, kind, value, trace):
            assert kind is Exception and value.args == FORWARDED and value.__suppress_context__
            assert capsys.readouterr() == ("", LOADING_FAILED + "\n")
            assert len(error_records()) == self.records + 1
            return True

    return Check()


# ----------------------------------------------------------------- members


@pytest.mark.parametrize("is_const", [False, True], ids=["learnable", "constant"])
def test_text_members(is_const):
    f = trained(is_const=is_const)
    text = f.to_string()
    pairs = unscramble(text, object_pairs_hook=list)
    assert [name for name, _ in pairs] == MEMBERS
    stored = dict(pairs)
    assert stored["is_const"] is is_const
    assert all(stored[name] == getattr(f, name) for name in SETTINGS)
    assert utils.xor_decrypt(text, utils._model_text_key()) == json.dumps(unscramble(text))


def test_weights_field():
    f = trained()
    buffer = io.BytesIO()
    torch.save(network(f).state_dict(), buffer)
    stored = fields(f)
    raw = base64.b64decode(stored["model"])
    assert len(raw) == 67 + len(buffer.getvalue()) and raw[67:] == buffer.getvalue()
    stored["model"] = base64.b64encode(bytes(255 - b for b in raw[:67]) + raw[67:]).decode()
    g = fresh()
    g.load_from_string(scramble(stored))
    assert same_state(network(g), network(f))


# ------------------------------------------------------------- round trips


@pytest.mark.parametrize("k, is_const, loader_k, loader_const",
                         [(2, False, 1, True), (1, True, 2, False)], ids=["learnable", "constant"])
def test_the_text_decides_kind_and_clause_set(k, is_const, loader_k, loader_const):
    f = trained(k=k, is_const=is_const)
    g = Finetuning({"nEpochs": 3, "val_freq": 4}, "other", 1, loader_k, loader_const, False)
    g.load_from_string(f.to_string())
    assert type(network(g)) is (Constant if is_const else Learnable)
    assert (g.num_reasoning_cycles, g.is_const, g.numClauses) == (k, is_const, f.numClauses)
    assert np.array_equal(g.Q, f.Q) and all(getattr(g, n) == getattr(f, n) for n in SETTINGS)
    assert same_state(network(g), network(f)) and network(g) is not network(f)
    assert all(p.device == g.device for p in network(g).parameters())
    assert (g.key, g.verbose, g.maximize, g.nEpochs, g.val_freq) == ("other", 1, False, 3, 4)


def test_a_text_written_while_another_thread_loads_is_of_one_model(private_tempdir):
    texts = [trained(k=2, bits=4).to_string(), trained(k=1, is_const=True, bits=5).to_string()]
    setup = """
        from tovarin.optimization.Finetuning.TuningNets import Finetuning
        fresh = lambda: Finetuning({}, KEY, 0, 1, True, False)
        read = lambda model: text_values(model.to_string())
    """
    assert mixed_reads(texts, setup, private_tempdir) == [0, 0]


def test_two_texts_of_one_model_differ_and_load_alike():
    f = trained()
    first, second = f.to_string(), f.to_string()
    assert first != second
    for text in (first, second):
        g = fresh()
        g.load_from_string(text)
        assert same_state(network(g), network(f))


def test_numpy_settings_are_written_as_plain_numbers(capsys):
    f = trained(k=np.int32(1), params={"nHiddens": [np.int64(16)], "batchSize": np.int64(64)})
    stored = fields(f)
    assert (stored["batchSize"], stored["nHiddens"], stored["num_reasoning_cycles"]) == (64, [16], 1)
    assert type(stored["batchSize"]) is int and type(stored["nHiddens"][0]) is int
    assert type(f.batchSize) is np.int64 and type(f.nHiddens[0]) is np.int64
    assert type(f.num_reasoning_cycles) is np.int32
    f.save()
    assert os.listdir(f.log_dir) == ["model.tov"]


def test_no_text_without_a_network(capsys):
    f = fresh(verbose=1)
    with pytest.raises(RuntimeError, match=NO_NETWORK):
        f.to_string()
    path = os.path.join(f.log_dir, "model.tov")
    with open(path, "wb") as file:
        file.write(b"earlier")
    with pytest.raises(RuntimeError, match=NO_NETWORK):
        f.save()
    assert open(path, "rb").read() == b"earlier" and capsys.readouterr() == ("", "")


# ---------------------------------------------------------------- refusals


@pytest.mark.parametrize("value", [5, b"x", None])
def test_model_must_be_a_str(value, reported):
    with reported(f"'model' must be a string, but got type {type(value)}"):
        fresh().load_from_string(value)
    assert error_records() == []


def text_of(change):
    def craft():
        stored = fields(trained())
        change(stored)
        return scramble(stored)

    return craft


def widths_not_matching(stored):
    stored["nHiddens"] = [16]


def without(name):
    return lambda stored: stored.pop(name)


def not_base64(stored):
    stored["model"] = "***"


@pytest.mark.parametrize(
    "craft",
    [lambda: "garbage", text_of(not_base64), text_of(widths_not_matching), text_of(without("model"))],
    ids=["garbage", "model not base64", "widths not matching", "no model member"],
)
def test_failed_loads_are_reported_once(craft, failed):
    g = trained(k=1, is_const=True)
    before = vars(g).copy()
    text = craft()
    with failed:
        g.load_from_string(text)
    assert unchanged(g, before)


def test_a_text_without_is_const_keeps_the_old_model(failed):
    source = trained(k=2)
    stored = fields(source)
    del stored["is_const"]
    g = trained(k=1, is_const=True, params={}, bits=6)
    before = vars(g).copy()
    with failed:
        g.load_from_string(scramble(stored))
    assert unchanged(g, before) and g.is_const is True and g.numClauses == 12


# ---------------------------------------------------------------- readers


class Marker:
    def __init__(self, path):
        self.path = path

    def __reduce__(self):
        return os.system, ("touch " + self.path,)


def test_weights_carrying_code_do_not_run(private_tempdir, failed):
    marker = str(private_tempdir / "ran")
    stored = fields(trained())
    stored["model"] = base64.b64encode(bytes(67) + pickle.dumps(Marker(marker), protocol=2)).decode()
    with failed:
        fresh().load_from_string(scramble(stored))
    assert not os.path.exists(marker)


@pytest.mark.parametrize("content", ["marker", 5], ids=["code", "int"])
def test_checkpoint_must_hold_a_text(content, private_tempdir, failed):
    f = fresh()
    marker = str(private_tempdir / "ran")
    with open(os.path.join(f.log_dir, "model.tov"), "wb") as file:
        pickle.dump(Marker(marker) if content == "marker" else content, file)
    with failed:
        f.load()
    assert not os.path.exists(marker)


def test_weights_are_read_as_weights_only(monkeypatch):
    calls, real = [], torch.load
    monkeypatch.setattr(torch, "load", lambda *args, **kwargs: calls.append(kwargs) or real(*args, **kwargs))
    fresh().load_from_string(trained().to_string())
    assert calls == [{"map_location": torch.device("cpu"), "weights_only": True}]


# --------------------------------------------------------------- log_dir


@pytest.mark.parametrize("stored_dir", ["/x/abcdefghijkl", "C:\\x\\abcdefghijkl", "/y/abcdefghijkl/"])
def test_a_stored_folder_lands_in_the_temporary_folder(stored_dir, private_tempdir):
    stored = fields(trained())
    stored["log_dir"] = stored_dir
    g = fresh()
    g.load_from_string(scramble(stored))
    assert g.log_dir == os.path.join(tempfile.gettempdir(), "abcdefghijkl")
    assert stat.S_IMODE(os.stat(g.log_dir).st_mode) == 0o700 and not os.path.exists("/x")


def test_a_deleted_folder_is_made_again():
    f = trained()
    text = f.to_string()
    os.rmdir(f.log_dir)
    fresh().load_from_string(text)
    assert stat.S_IMODE(os.stat(f.log_dir).st_mode) == 0o700


@pytest.mark.parametrize("stored_dir", [None, "ABCDEFGHIJKL", "abcdefghijklm", "../x", 5])
def test_other_stored_folders(stored_dir, private_tempdir):
    stored = fields(trained())
    stored["log_dir"] = stored_dir
    g = fresh()
    previous = g.log_dir
    before = sorted(os.listdir(private_tempdir))
    g.load_from_string(scramble(stored))
    assert g.log_dir == (None if stored_dir is None else previous)
    assert sorted(os.listdir(private_tempdir)) == before


# ------------------------------------------------------------ checkpoint


def test_save_then_load_restores_the_last_save(capsys):
    f = trained(verbose=1)
    f.save()
    with torch.no_grad():
        for p in network(f).parameters():
            p.add_(1.0)
    f.save()
    assert capsys.readouterr() == ("Model saved.\nModel saved.\n", "")
    assert os.listdir(f.log_dir) == ["model.tov"]
    path = os.path.join(f.log_dir, "model.tov")
    data = open(path, "rb").read()
    assert data.startswith(b"\x80\x04") and type(pickle.loads(data)) is str
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o600
    g = fresh()
    g.log_dir = f.log_dir
    g.load()
    assert same_state(network(g), network(f))


def test_load_without_a_checkpoint(failed):
    with failed:
        fresh().load()


def test_a_linked_checkpoint_is_neither_read_nor_written_through(private_tempdir, failed):
    f = trained()
    target = private_tempdir / "elsewhere"
    target.write_bytes(pickle.dumps(f.to_string()))
    before = target.read_bytes()
    os.symlink(target, os.path.join(f.log_dir, "model.tov"))
    with failed:
        f.load()
    f.save()
    assert not os.path.islink(os.path.join(f.log_dir, "model.tov")) and target.read_bytes() == before


def test_save_into_a_removed_folder(capsys):
    f = trained(verbose=1)
    os.rmdir(f.log_dir)
    with pytest.raises(FileNotFoundError):
        f.save()
    assert capsys.readouterr() == ("", "")


def test_a_failed_write_keeps_the_earlier_checkpoint(monkeypatch, capsys):
    f = trained(verbose=1)
    f.save()
    path = os.path.join(f.log_dir, "model.tov")
    before = open(path, "rb").read()

    def half(obj, file, protocol=None):
        file.write(b"\x80\x04partial")
        raise OSError("disk full")

    monkeypatch.setattr(pickle, "dump", half)
    with pytest.raises(OSError, match="disk full"):
        f.save()
    monkeypatch.undo()
    assert open(path, "rb").read() == before and os.listdir(f.log_dir) == ["model.tov"]
    g = fresh()
    g.log_dir = f.log_dir
    g.load()
    assert same_state(network(g), network(f))


# ------------------------------------------------------------------ exits


PROLOGUE = """
import tempfile
tempfile.tempdir = {folder!r}
import numpy as np
import tovarin.optimization.Finetuning.TuningNets as m
def stop(*args, **kwargs):
    raise KeyboardInterrupt
f = m.Finetuning({{"nHiddens": [8]}}, "k", 0, 1, False, True)
f.input_dim = 3
f.init_model(np.zeros((2, 4)))
f.save()
"""

INTERRUPTS = {
    "load_from_string, unscrambling": "m.xor_decrypt = stop\nf.load_from_string(f.to_string())",
    "load, weights": "m.torch.load = stop\nf.load()",
}


@pytest.mark.parametrize("body", INTERRUPTS.values(), ids=INTERRUPTS.keys())
def test_interrupt_in_a_guarded_load_ends_the_process(body, private_tempdir, ends_at_interrupt):
    ends_at_interrupt(PROLOGUE.format(folder=str(private_tempdir)) + body + "\nprint('not reached')\n", before="")
