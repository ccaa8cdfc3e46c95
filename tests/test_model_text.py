import base64
import io
import json
import os
import pickle
import subprocess
import sys
import tempfile
import textwrap

import numpy as np
import pytest
import torch
from torch import nn

from conftest import FORWARDED, error_records, set_up
from model_threads import NOTED_READS, mixed_reads
from tovarin.optimization.TovarinModel.BitModel2 import BitModel2
from tovarin.utils.utils import _model_text_key, xor_decrypt, xor_encrypt

pytestmark = pytest.mark.usefixtures("private_tempdir")

KEY = "account-key-0123"
LOADING_FAILED = "Loading failed. Please contact "
KEYS = [
    "model", "num_categories", "offset", "output_dim_encoded", "num_reasoning_cycles", "nHiddens", "batchSize", "lr",
    "output_type", "log_dir", "time_limit", "intraBatchOptimization", "filterSize", "buffer",
    "use_alternative_architecture", "numKernels", "input_dim", "output_dim", "use_custom_neural_module",
    "num_predictions",
]
SETTINGS = KEYS[1:]
P = np.random.default_rng(1).random((12, 4))
X = np.random.default_rng(0).integers(0, 2, (12, 6)).astype(float)


class Doubler(nn.Module):
    """A user-defined module, as users write them."""

    def __init__(self):
        super().__init__()
        self.inner = nn.Linear(4, 8)
        self.scale = 2.0

    def forward(self, x):
        return self.inner(x) * self.scale


def trained_model(params=None, **changes):
    torch.manual_seed(0)
    m = BitModel2(dict({"nHiddens": [8]}, **(params or {})), KEY, 1)
    set_up(m, P, X)
    for name, value in changes.items():
        setattr(m, name, value)
    return m


def decoded(text):
    return json.loads(xor_decrypt(text, _model_text_key()), object_pairs_hook=list)


def encoded(pairs):
    return xor_encrypt(json.dumps(dict(pairs)), _model_text_key())


def blob(payload):
    return base64.b64encode(os.urandom(67) + payload).decode("utf-8")


def weights_of(m):
    return m._BitModel2__model.state_dict()


def same_weights(a, b):
    wa, wb = weights_of(a), weights_of(b)
    return list(wa) == list(wb) and all(torch.equal(wa[k].cpu(), wb[k].cpu()) for k in wa)


def restored(text):
    m = BitModel2({}, KEY, 1)
    m.load_from_string(text)
    return m


def expect_loading_failed(call, capsys):
    capsys.readouterr()
    with pytest.raises(Exception) as caught:
        call()
    assert type(caught.value) is Exception and caught.value.args == FORWARDED
    err = capsys.readouterr().err
    assert err.startswith(LOADING_FAILED) and err.count("\n") == 1
    return err


# ------------------------------------------------------------------ writing


def test_text_keys_in_order():
    assert [k for k, _ in decoded(trained_model().to_string())] == KEYS
    custom = trained_model({"nHiddens": 8, "custom_neural_module": nn.Linear(4, 8)})
    assert [k for k, _ in decoded(custom.to_string())] == KEYS + ["custom_neural_module"]


def test_every_text_restores_the_same_model():
    m = trained_model()
    first, second = m.to_string(), m.to_string()
    assert first != second
    p = P[:1]
    expected = m.predict(p, np.ones(6), just_weights=True)
    for text in (first, second):
        r = restored(text)
        assert same_weights(m, r)
        assert np.array_equal(r.predict(p, np.ones(6), just_weights=True), expected)
        assert np.array_equal(r.Q, m.Q) and np.array_equal(r.all_clauses, m.all_clauses)
        assert r.numClauses == m.numClauses == 60 and type(r.numClauses) is int
        assert r.alpha == 3.0 and type(r.alpha) is float
        assert {s: getattr(r, s) for s in SETTINGS} == {s: getattr(m, s) for s in SETTINGS}


class BitModelWithSlots(BitModel2):
    __slots__ = ("extra",)


def test_a_subclass_with_slots_loads_and_keeps_its_own_slot():
    # The text never carried the user's slot: the load leaves it as it is,
    # and what the loaded model predicts reads the loaded network.
    m = trained_model()
    r, marker = BitModelWithSlots({}, KEY, 1), object()
    r.extra = marker
    assert r.load_from_string(m.to_string()) is None
    assert r.extra is marker and same_weights(m, r)
    p = P[:1]
    assert np.array_equal(r.predict(p, np.ones(6), just_weights=True), m.predict(p, np.ones(6), just_weights=True))


@pytest.mark.parametrize(
    "module",
    [nn.Sequential(nn.Linear(4, 8), nn.ReLU(), nn.BatchNorm1d(8), nn.Dropout(0.1)), Doubler()],
    ids=["sequential", "user-class"],
)
def test_custom_module_round_trip(module):
    m = trained_model({"nHiddens": 8, "custom_neural_module": module})
    r = restored(m.to_string())
    assert type(r.custom_neural_module) is type(module)
    assert r.custom_neural_module is not module
    assert same_weights(m, r)
    user_state = module.state_dict()
    assert all(torch.equal(v, r.custom_neural_module.state_dict()[k]) for k, v in user_state.items())


def test_numpy_settings_are_written_as_plain_numbers():
    m = trained_model(
        {"batchSize": np.int64(8), "filterSize": np.int32(2), "numKernels": np.int64(5)},
        nHiddens=[np.int64(8)], offset=np.float32(0), num_predictions=np.int64(1), input_dim=np.int64(4),
    )
    stored = dict(decoded(m.to_string()))
    assert stored["batchSize"] == 8 and type(stored["batchSize"]) is int
    assert stored["nHiddens"] == [8] and type(stored["nHiddens"][0]) is int
    assert stored["offset"] == 0.0 and type(stored["offset"]) is float
    assert type(m.batchSize) is np.int64 and type(m.nHiddens[0]) is np.int64


def test_plain_settings_are_written_as_json_dumps_writes_them():
    m = trained_model()
    text = xor_decrypt(m.to_string(), _model_text_key())
    stored = json.loads(text)
    expected = {"model": stored["model"], **{s: getattr(m, s) for s in SETTINGS}}
    assert text == json.dumps(expected)


def holding_itself():
    items = []
    items.append(items)
    return items


@pytest.mark.parametrize("value", [holding_itself(), [[1, holding_itself()]], (holding_itself(),)],
                         ids=["list", "nested", "tuple"])
def test_a_setting_that_holds_itself_fails_with_recursion_error(value):
    m = trained_model(nHiddens=value)
    with pytest.raises(RecursionError):
        m.to_string()
    # The walk gave back every level it took: the next text is written.
    m.nHiddens = [8]
    assert decoded(m.to_string())[0][0] == "model"


@pytest.mark.parametrize("method", ["to_string", "save"])
def test_no_text_without_a_network(method):
    m = BitModel2({}, KEY, 1)
    with pytest.raises(AttributeError):
        getattr(m, method)()
    assert not os.path.exists(os.path.join(m.log_dir, "model.tov"))


def test_a_text_written_while_another_thread_loads_is_of_one_model(private_tempdir):
    narrower = BitModel2({"nHiddens": [8]}, KEY, 1)
    set_up(narrower, P, X[:, :5])
    texts = [trained_model().to_string(), narrower.to_string()]
    setup = """
        from tovarin.optimization.TovarinModel.BitModel2 import BitModel2
        fresh = lambda: BitModel2({}, KEY, 0)
        read = lambda model: text_values(model.to_string())
    """
    assert mixed_reads(texts, setup, private_tempdir) == [0, 0]


def test_a_load_keeps_other_threads_writes_and_a_repr_shows_one_text(private_tempdir):
    # A load that wrote back every attribute undid the other thread's note
    # about once in a thousand reads here.
    texts = [trained_model().to_string(), trained_model({"num_reasoning_cycles": 1}).to_string()]
    setup = """
        from tovarin.optimization.TovarinModel.BitModel2 import BitModel2
        fresh = lambda: BitModel2({}, KEY, 0)
    """
    assert mixed_reads(texts, textwrap.dedent(setup) + NOTED_READS, private_tempdir, reads=20_000) == [0, 0]


# ------------------------------------------------------------------ reading


@pytest.mark.parametrize("missing", KEYS)
def test_a_missing_key_fails_the_load(missing, capsys):
    pairs = [(k, v) for k, v in decoded(trained_model(lr=0.5, batchSize=7).to_string()) if k != missing]
    r = BitModel2({}, KEY, 1)
    expect_loading_failed(lambda: r.load_from_string(encoded(pairs)), capsys)
    assert "KeyError" in error_records() and KEY not in error_records()
    if missing == "lr":
        # Nothing of the text is taken when the load fails.
        assert (r.num_reasoning_cycles, r.nHiddens, r.batchSize, r.lr) == (2, [128, 128, 128], 500, 0.0013)


def test_module_flag_without_the_module_fails(capsys):
    pairs = [(k, True if k == "use_custom_neural_module" else v) for k, v in decoded(trained_model().to_string())]
    expect_loading_failed(lambda: restored(encoded(pairs)), capsys)


def test_module_key_is_ignored_without_the_flag():
    module_blob = dict(decoded(trained_model({"nHiddens": 8, "custom_neural_module": nn.Linear(4, 8)}).to_string()))
    pairs = decoded(trained_model().to_string()) + [("custom_neural_module", module_blob["custom_neural_module"])]
    r = restored(encoded(pairs))
    assert r.custom_neural_module is None and r.use_custom_neural_module is False


@pytest.mark.parametrize("model", [5, {}, b"x"])
def test_text_must_be_a_string(model, reported):
    with reported(f"'model' must be a string, but got type {type(model)}"):
        BitModel2({}, KEY, 1).load_from_string(model)


def text_with_log_dir(value):
    return encoded([(k, value if k == "log_dir" else v) for k, v in decoded(trained_model().to_string())])


@pytest.mark.parametrize(
    "stored, accepted",
    [
        ("/elsewhere/abcdefghijkl", "abcdefghijkl"),
        ("C:\\Users\\x\\Temp\\qwertyuiopas\\", "qwertyuiopas"),
        ("ABCDEFGHIJKL", None),
        ("abcdefghijklm", None),
        ("../x", None),
        (12, None),
    ],
)
def test_stored_folder_must_be_one_of_ours(stored, accepted, private_tempdir):
    r = BitModel2({}, KEY, 1)
    before = r.log_dir
    r.load_from_string(text_with_log_dir(stored))
    if accepted:
        assert r.log_dir == os.path.join(str(private_tempdir), accepted)
        assert os.path.isdir(r.log_dir)
    else:
        assert r.log_dir == before
    assert not os.path.exists("/elsewhere")


def test_stored_null_folder_stays_none():
    r = restored(text_with_log_dir(None))
    assert r.log_dir is None
    with pytest.raises(TypeError):
        r.save()


class Marker:
    """Pickles into a call that leaves a file behind."""

    def __init__(self, function, path):
        self.function, self.path = function, path

    def __reduce__(self):
        if self.function is subprocess.Popen:
            return (subprocess.Popen, (["touch", self.path],))
        if self.function is eval:
            return (eval, (f"open({self.path!r}, 'w').close()",))
        return (os.system, (f"touch {self.path}",))


def custom_text_with(payload):
    custom = trained_model({"nHiddens": 8, "custom_neural_module": nn.Linear(4, 8)})
    return encoded([(k, blob(payload) if k == "custom_neural_module" else v) for k, v in decoded(custom.to_string())])


@pytest.mark.parametrize("function", [os.system, eval, subprocess.Popen])
def test_module_blob_runs_nothing(function, tmp_path, capsys):
    marker = tmp_path / "marker"
    text = custom_text_with(pickle.dumps(Marker(function, str(marker)), protocol=4))
    expect_loading_failed(lambda: restored(text), capsys)
    assert not marker.exists()
    assert "UnpicklingError" in error_records()


def test_module_blob_imports_nothing(capsys):
    assert "smtplib" not in sys.modules
    payload = b"\x80\x04csmtplib\nSMTP\n)\x81."
    expect_loading_failed(lambda: restored(custom_text_with(payload)), capsys)
    assert "smtplib" not in sys.modules


def with_state_field(m, rewrite):
    return encoded([(k, rewrite(v) if k == "model" else v) for k, v in decoded(m.to_string())])


# The weights field is read as base64.b64decode reads it, whatever its form:
# characters outside the alphabet are dropped, the padding must be whole.
@pytest.mark.parametrize("rewrite", [
    lambda field: base64.encodebytes(base64.b64decode(field)).decode(),
    lambda field: field[:40] + " \n" + field[40:],
], ids=["line-breaks", "blank-in-the-salt"])
def test_state_field_in_another_base64_form_loads(rewrite):
    m = trained_model()
    assert same_weights(restored(with_state_field(m, rewrite)), m)


@pytest.mark.parametrize("rewrite", [
    lambda field: field[:40] + "*" + field[41:],
    lambda field: field[:-1],
], ids=["character-lost-in-the-salt", "last-character-cut"])
def test_state_field_damaged_in_base64_fails(rewrite, capsys):
    m = trained_model()
    expect_loading_failed(lambda: restored(with_state_field(m, rewrite)), capsys)


def test_state_blob_is_read_weights_only(tmp_path, monkeypatch, capsys):
    marker = tmp_path / "marker"
    pairs = decoded(trained_model().to_string())
    evil_state = blob(pickle.dumps(Marker(os.system, str(marker)), protocol=2))
    evil = encoded([(k, evil_state if k == "model" else v) for k, v in pairs])
    expect_loading_failed(lambda: restored(evil), capsys)
    assert not marker.exists()

    seen = []
    real_load = torch.load

    def spy(*args, **kwargs):
        seen.append(kwargs)
        return real_load(*args, **kwargs)

    monkeypatch.setattr(torch, "load", spy)
    restored(encoded(pairs))
    assert seen == [{"weights_only": True, "map_location": torch.device("cpu")}]


def test_checkpoint_holds_a_string_only(tmp_path, capsys, reported):
    m = trained_model()
    marker = tmp_path / "marker"
    with open(os.path.join(m.log_dir, "model.tov"), "wb") as f:
        pickle.dump(Marker(os.system, str(marker)), f)
    expect_loading_failed(m.load, capsys)
    assert not marker.exists()
    with open(os.path.join(m.log_dir, "model.tov"), "wb") as f:
        pickle.dump(5, f)
    with reported("'model' must be a string, but got type <class 'int'>"):
        m.load()


def test_save_and_load(capsys):
    m = trained_model()
    m.save()
    assert capsys.readouterr().out == "Model saved.\n"
    with open(os.path.join(m.log_dir, "model.tov"), "rb") as f:
        assert isinstance(pickle.load(f), str)
    before = {k: v.clone() for k, v in weights_of(m).items()}
    with torch.no_grad():
        for value in m._BitModel2__model.parameters():
            value.add_(1.0)
    m.load()
    assert capsys.readouterr().out == ""
    assert all(torch.equal(before[k], v) for k, v in weights_of(m).items())


def test_deleted_folder_is_made_again_empty(capsys):
    m = trained_model()
    text = m.to_string()
    os.rmdir(m.log_dir)
    r = restored(text)
    assert os.path.isdir(r.log_dir) and os.listdir(r.log_dir) == []
    expect_loading_failed(r.load, capsys)
    assert "FileNotFoundError" in error_records()


def test_interrupt_while_loading_ends_the_process(private_tempdir, ends_at_interrupt):
    code = textwrap.dedent(
        f"""
        import tempfile, numpy as np, torch
        tempfile.tempdir = {str(private_tempdir)!r}
        from tovarin.optimization.TovarinModel.BitModel2 import BitModel2
        from tovarin.utils.utils import helper_function1
        m = BitModel2({{"nHiddens": [8]}}, "k", 1)
        m.input_dim, m.output_dim = 4, 6
        m.init_model(np.random.default_rng(0).integers(0, 2, (12, 6)).astype(float))
        text = m.to_string()
        def interrupted(*args, **kwargs):
            raise KeyboardInterrupt
        torch.load = interrupted
        try:
            BitModel2({{}}, "k", 1).load_from_string(text)
        except BaseException:
            print("caught")
        print("after")
        """
    )
    ends_at_interrupt(code, before="")
