import base64
import hashlib
import io
import json
import math
import os
import pickle
import re
import stat
import tempfile

import numpy as np
import pytest
import torch

from conftest import FORWARDED
from model_threads import mixed_reads
from proposal_support import KEY, LOADING_FAILED, records, same_state, scramble, trained, unscramble
from tovarin.optimization.TovarinModel import ProposalNet as module
from tovarin.optimization.TovarinModel.Architectures import Proposal_Net
from tovarin.optimization.TovarinModel.ProposalNet import ProposalNet
from tovarin.utils.utils import _model_text_key, xor_decrypt

pytestmark = pytest.mark.usefixtures("private_tempdir")

SETTINGS = ["nHiddens", "batchSize", "lr", "log_dir", "input_dim", "output_dim"]


def model(params=None, verbose=0, key=KEY):
    return ProposalNet({"nHiddens": [8]} if params is None else params, key, verbose)


def network(p):
    return p._ProposalNet__model


def fields(p):
    return unscramble(p.to_string())


def refused(caught, capsys, message, count=1):
    """A guarded failure: the one message, the plain sentinel, the records."""
    assert type(caught.value) is Exception and caught.value.args == FORWARDED
    assert caught.value.__cause__ is None and caught.value.__suppress_context__
    assert capsys.readouterr().err == message + "\n"
    assert len(records()) == count


# ------------------------------------------------------------ model text


def test_untrained_text_and_its_load():
    p = model()
    assert unscramble(p.to_string(), object_pairs_hook=list) == [
        ("nHiddens", [8]), ("batchSize", 500), ("lr", 0.0013), ("log_dir", p.log_dir), ("input_dim", -1),
        ("output_dim", -1)]
    q = trained(model({}))
    assert q.load_from_string(p.to_string()) is None
    assert network(q) is None and q.log_dir == p.log_dir
    assert (q.nHiddens, q.batchSize, q.lr, q.input_dim, q.output_dim) == ([8], 500, 0.0013, -1, -1)


def test_trained_text_and_its_loads():
    p = trained(model())
    first, second = p.to_string(), p.to_string()
    assert list(unscramble(first)) == ["model"] + SETTINGS and first != second
    for text in (first, second):
        q = model({})
        q.load_from_string(text)
        net = network(q)
        assert type(net) is Proposal_Net and net is not network(p) and same_state(net, network(p))
        assert net.training and all(t.device.type == "cpu" for t in net.state_dict().values())
        assert (q.input_dim, q.output_dim, q.nHiddens, net.output_layer.out_features) == (3, 2, [8], 4)


def test_a_text_written_while_another_thread_loads_is_of_one_model(private_tempdir):
    wider = model()
    wider.input_dim, wider.output_dim = 3, 3
    wider._ProposalNet__model = Proposal_Net([8], 3, 6)
    texts = [trained(model()).to_string(), wider.to_string()]
    setup = """
        from tovarin.optimization.TovarinModel.ProposalNet import ProposalNet
        fresh = lambda: ProposalNet({}, KEY, 0)
        read = lambda model: text_values(model.to_string())
    """
    assert mixed_reads(texts, setup, private_tempdir) == [0, 0]


def test_weights_field_layout():
    p = trained(model())
    d = fields(p)
    raw = base64.b64decode(d["model"])
    buffer = io.BytesIO()
    torch.save(network(p).state_dict(), buffer)
    assert len(raw) == 67 + len(buffer.getvalue())
    assert len(d["model"]) == 4 * math.ceil(len(raw) / 3)
    d["model"] = base64.b64encode(bytes(range(67)) + raw[67:]).decode()
    q = model({})
    q.load_from_string(scramble(d))
    assert same_state(network(q), network(p))


def test_model_key_of_an_untrained_text_is_not_read():
    p = model()
    q = trained(model({}))
    q.load_from_string(scramble({"model": "not a weights field", **fields(p)}))
    assert network(q) is None


def test_text_nests_in_json_and_pickle():
    t = trained(model()).to_string()
    assert t.isascii()
    assert json.loads(json.dumps({"proposal_net": t}))["proposal_net"] == t
    assert pickle.loads(pickle.dumps(t)) == t


@pytest.mark.parametrize(
    "name, value, written",
    [
        ("batchSize", np.int64(64), 64),
        ("nHiddens", (np.int64(8), 8), [8, 8]),
        ("nHiddens", [np.int32(8)], [8]),
        ("nHiddens", [np.bool_(True), (np.float32(0.5),)], [True, [0.5]]),
        ("lr", np.float64(0.01), 0.01),
        (None, None, None),
    ],
)
def test_numpy_values_and_tuples_are_written_as_json(name, value, written):
    p = model()
    if name:
        setattr(p, name, value)
    plain = {key: getattr(p, key) for key in SETTINGS}
    if name:
        plain[name] = written
    assert fields(p) == plain
    assert xor_decrypt(p.to_string(), _model_text_key()) == json.dumps(plain)
    if name:
        assert getattr(p, name) is value


def test_what_json_cannot_write_raises_and_keeps_the_checkpoint():
    p = model(verbose=1)
    p.save()
    path = os.path.join(p.log_dir, "model.sug")
    before = open(path, "rb").read()
    p.nHiddens = {8}
    with pytest.raises(TypeError):
        p.to_string()
    with pytest.raises(TypeError):
        p.save()
    assert open(path, "rb").read() == before and os.listdir(p.log_dir) == ["model.sug"]


# --------------------------------------------------------- stored log_dir


@pytest.mark.parametrize(
    "stored, accepted",
    [
        ("{elsewhere}/abcdefghijkl", True),
        ("C:\\Users\\x\\abcdefghijkl", True),
        ("abcdefghijkl/", True),
        ("ABCDEFGHIJKL", False),
        ("abcdefghijklm", False),
        ("abcdefghijkl\n", False),
        ("../x", False),
        ("", False),
        (5, False),
    ],
)
def test_stored_folder_is_taken_by_name_only(stored, accepted, private_tempdir, tmp_path_factory):
    elsewhere = tmp_path_factory.mktemp("elsewhere")
    d = fields(model())
    d["log_dir"] = stored.format(elsewhere=elsewhere) if isinstance(stored, str) else stored
    q = model({})
    own = q.log_dir
    q.load_from_string(scramble(d))
    if accepted:
        assert q.log_dir == os.path.join(tempfile.gettempdir(), "abcdefghijkl")
        assert stat.S_IMODE(os.stat(q.log_dir).st_mode) == 0o700
    else:
        assert q.log_dir == own
    assert os.listdir(elsewhere) == []
    assert not os.path.exists(os.path.join(private_tempdir, "..", "x"))


def test_null_folder_creates_nothing(private_tempdir):
    d = fields(model())
    d["log_dir"] = None
    q = model({})
    before = sorted(os.listdir(private_tempdir))
    q.load_from_string(scramble(d))
    assert q.log_dir is None and sorted(os.listdir(private_tempdir)) == before


def test_missing_stored_folder_is_recreated():
    p = model()
    text = p.to_string()
    os.rmdir(p.log_dir)
    model({}).load_from_string(text)
    assert stat.S_IMODE(os.stat(p.log_dir).st_mode) == 0o700


def test_weights_are_read_by_the_restricted_torch_reader(monkeypatch):
    calls, real = [], torch.load

    def spy(*args, **kwargs):
        calls.append(kwargs)
        return real(*args, **kwargs)

    monkeypatch.setattr(module.torch, "load", spy)
    model({}).load_from_string(trained(model()).to_string())
    [options] = calls
    assert options.keys() == {"map_location", "weights_only"} and options["weights_only"] is True
    assert torch.device(options["map_location"]) == torch.device("cpu")


# ------------------------------------------------------------- failures


def test_failed_load_changes_no_setting(capsys):
    d = fields(model({"nHiddens": [4], "batchSize": 16}))
    del d["lr"]
    q = model({"lr": 0.5})
    with pytest.raises(Exception) as caught:
        q.load_from_string(scramble(d))
    refused(caught, capsys, LOADING_FAILED)
    assert (q.nHiddens, q.batchSize, q.lr) == ([128, 128, 128], 500, 0.5)


def test_failed_weights_keep_the_old_network(capsys):
    d = fields(model())
    d["input_dim"], d["output_dim"] = 3, 2
    q = trained(model({}))
    old, before = network(q), fields(q)
    with pytest.raises(Exception) as caught:
        q.load_from_string(scramble(d))
    refused(caught, capsys, LOADING_FAILED)
    assert network(q) is old and {**fields(q), "model": None} == {**before, "model": None}


@pytest.mark.parametrize("value", [None, b"x", 5])
def test_model_must_be_a_str(value, capsys):
    with pytest.raises(Exception) as caught:
        model().load_from_string(value)
    refused(caught, capsys, f"'model' must be a string, but got type {type(value)}", count=0)


class Runs:
    """Leaves a marker file when unpickled."""

    path = None

    def __reduce__(self):
        return (os.system, ("touch " + self.path,))


def without(key):
    def change(d):
        del d[key]

    return change


def put(key, value):
    def change(d):
        d[key] = value(d) if callable(value) else value

    return change


def weights_of(state):
    buffer = io.BytesIO()
    torch.save(state, buffer)
    return base64.b64encode(bytes(67) + buffer.getvalue()).decode()


def extra_key(d):
    state = Proposal_Net([8], 3, 4).state_dict()
    state["extra"] = torch.zeros(1)
    return weights_of(state)


def marker_payload(d):
    return weights_of({"layers.0.weight": Runs()})


BROKEN = {
    "garbage": "garbage",
    "json list": scramble([1, 2]),
    **{f"no {key}": without(key) for key in ["nHiddens", "batchSize", "lr", "log_dir", "input_dim", "output_dim"]},
    "no model": without("model"),
    "widths over other weights": put("nHiddens", [16]),
    "extra state key": put("model", extra_key),
    "model not base64": put("model", "?!"),
    "model under 67 bytes": put("model", base64.b64encode(b"x" * 60).decode()),
    "model runs code": put("model", marker_payload),
}


@pytest.mark.parametrize("change", BROKEN.values(), ids=BROKEN.keys())
def test_broken_texts_are_reported_once(change, private_tempdir, capsys):
    Runs.path = str(private_tempdir / "ran")
    if isinstance(change, str):
        text = change
    else:
        d = fields(trained(model()))
        change(d)
        text = scramble(d)
    with pytest.raises(Exception) as caught:
        model({}).load_from_string(text)
    refused(caught, capsys, LOADING_FAILED)
    assert not os.path.exists(Runs.path)


class Forwarded(Exception):
    pass


@pytest.mark.parametrize(
    "raised, message, count",
    [(SystemExit(3), LOADING_FAILED, 1), (Forwarded("InternalErrorForwarding"), "", 0)],
    ids=["SystemExit", "forwarded subclass"],
)
def test_guard_takes_every_exception_class(raised, message, count, monkeypatch, capsys):
    def broken(*args):
        raise raised

    monkeypatch.setattr(module, "xor_decrypt", broken)
    with pytest.raises(Exception) as caught:
        model().load_from_string("x")
    assert type(caught.value) is Exception and caught.value.args == FORWARDED
    assert caught.value.__suppress_context__
    assert capsys.readouterr().err == (message + "\n" if message else "")
    assert len(records()) == count


# ------------------------------------------------------------ checkpoint


@pytest.mark.parametrize("verbose, shown", [(1, "Model saved.\n"), (0, "")])
def test_save_writes_one_pickled_text(verbose, shown, capsys, monkeypatch):
    p = model(verbose=verbose)
    replaced, real = [], os.replace
    monkeypatch.setattr(os, "replace", lambda *args: (replaced.append(args), real(*args)))
    p.save()
    path = os.path.join(p.log_dir, "model.sug")
    data = open(path, "rb").read()
    assert data.startswith(b"\x80\x04") and pickle.loads(data) == p.to_string()
    [(partial, target)] = replaced
    assert target == path and os.path.dirname(partial) == p.log_dir
    assert re.fullmatch(r"\.model\.sug\.[0-9a-f]{8}\.tmp", os.path.basename(partial))
    assert os.listdir(p.log_dir) == ["model.sug"]
    assert capsys.readouterr() == (shown, "")


def test_save_into_a_removed_folder(capsys):
    p = model(verbose=1)
    os.rmdir(p.log_dir)
    with pytest.raises(FileNotFoundError):
        p.save()
    assert capsys.readouterr() == ("", "") and records() == []


def test_failed_write_keeps_the_earlier_checkpoint(monkeypatch, capsys):
    p = model(verbose=1)
    p.save()
    path = os.path.join(p.log_dir, "model.sug")
    before = open(path, "rb").read()
    capsys.readouterr()

    def half(obj, file, protocol=None):
        file.write(b"\x80\x04partial")
        raise OSError("disk full")

    monkeypatch.setattr(pickle, "dump", half)
    with pytest.raises(OSError, match="disk full"):
        p.save()
    assert open(path, "rb").read() == before and os.listdir(p.log_dir) == ["model.sug"]
    assert capsys.readouterr() == ("", "")


def test_save_then_load_restores_the_model():
    p = trained(model({"nHiddens": [8], "batchSize": 32, "lr": 0.02}))
    p.save()
    q = model({})
    q.log_dir = p.log_dir
    q.load()
    assert same_state(network(q), network(p))
    assert (q.input_dim, q.output_dim, q.nHiddens, q.batchSize, q.lr, q.log_dir) == (
        3, 2, [8], 32, 0.02, p.log_dir)


class Text(str):
    pass


CHECKPOINTS = {"int": 5, "list": ["t"], "str subclass": Text("t"), "code": Runs(), "garbage text": "garbage"}


@pytest.mark.parametrize("content", [*CHECKPOINTS.values(), None], ids=[*CHECKPOINTS, "no file"])
def test_refused_checkpoints(content, private_tempdir, capsys):
    Runs.path = str(private_tempdir / "ran")
    p = model()
    if content is not None:
        with open(os.path.join(p.log_dir, "model.sug"), "wb") as f:
            pickle.dump(content, f)
    with pytest.raises(Exception) as caught:
        p.load()
    refused(caught, capsys, LOADING_FAILED)
    assert not os.path.exists(Runs.path)


def test_load_without_a_folder(capsys):
    p = model()
    p.log_dir = None
    with pytest.raises(Exception) as caught:
        p.load()
    refused(caught, capsys, LOADING_FAILED)


def test_account_key_stays_out_of_everything(capsys):
    key = "k3y-secret"
    p = trained(model(key=key, verbose=1))
    p.save()
    text = p.to_string()
    with pytest.raises(Exception):
        p.load_from_string("garbage")
    out, err = capsys.readouterr()
    [record] = records()
    data = open(os.path.join(p.log_dir, "model.sug"), "rb").read()
    for place in (text, unscramble(text)["log_dir"], json.dumps(unscramble(text)), out, err, record):
        assert key not in place
    assert key.encode() not in data
    assert hashlib.sha256(key.encode()).hexdigest()[:8] in record


# ----------------------------------------------------------------- exits

PROLOGUE = """
import os, tempfile
tempfile.tempdir = {folder!r}
import tovarin.optimization.TovarinModel.ProposalNet as m
from tovarin.optimization.TovarinModel.Architectures import Proposal_Net
def stop(*args, **kwargs):
    raise KeyboardInterrupt
p = m.ProposalNet({{"nHiddens": [8]}}, "k", 0)
p.input_dim, p.output_dim = 3, 2
p._ProposalNet__model = Proposal_Net([8], 3, 4)
p.save()
"""

INTERRUPTS = {
    "load_from_string, unscrambling": "m.xor_decrypt = stop\np.load_from_string(p.to_string())",
    "load, weights": "m.torch.load = stop\np.load()",
    "load, checkpoint read": "m.open = stop\np.load()",
}


@pytest.mark.parametrize("body", INTERRUPTS.values(), ids=INTERRUPTS.keys())
def test_interrupt_in_a_guarded_load_ends_the_process(body, private_tempdir, ends_at_interrupt):
    ends_at_interrupt(PROLOGUE.format(folder=str(private_tempdir)) + body + "\nprint('not reached')\n", before="")
