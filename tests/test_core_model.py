import json

import numpy as np
import pytest

import tovarin.utils.utils as utils
from conftest import error_records
from model_threads import mixed_reads
from core_support import (FIELDS, KEY, SMALL, TEXT_MEMBERS, BinaryItems, Recorder, binary_data, decoded, encoded,
                          failed, is_sentinel, logged, preference_inputs, snapshot, trained, trained_aside, unchanged)  # noqa: F401
from tovarin.optimization.Bounds import Dataset_Linearizer
from tovarin.optimization.Finetuning.TuningNets import Finetuning
from tovarin.optimization.TovarinModel import CoreModel as module
from tovarin.optimization.TovarinModel.BitModel2 import BitModel2
from tovarin.optimization.TovarinModel.CoreModel import Model
from tovarin.optimization.TovarinModel.ProposalNet import ProposalNet

pytestmark = pytest.mark.usefixtures("private_tempdir", "one_thread")


def is_empty(linearizer):
    if type(linearizer) is not Dataset_Linearizer:
        return False
    with pytest.raises(AttributeError):
        linearizer.to_string()
    return True


@pytest.fixture(scope="module")
def binary_text(tmp_path_factory):
    """The text of a tiny trained binary model, written once."""
    return trained_aside(tmp_path_factory, rows=30).to_string()


# ----------------------------------------------------------- construction


def test_module_binds_its_names_in_order():
    names = [n for n in vars(module) if not (n.startswith("__") and n.endswith("__"))]
    assert names == ["BitModel2", "Finetuning", "np", "torch", "os", "traceback", "Dataset_Linearizer", "json",
                     "PublicTools", "pd", "ProposalNet", "error", "assert_error", "info", "warning", "error_log",
                     "xor_encrypt", "xor_decrypt", "Model"]
    assert module.BitModel2 is BitModel2 and module.Finetuning is Finetuning and module.ProposalNet is ProposalNet
    assert module.PublicTools.__name__ == "tovarin.utils.PublicTools" and module.np is np
    for name in ["error", "assert_error", "info", "warning", "error_log", "xor_encrypt", "xor_decrypt"]:
        assert getattr(module, name) is getattr(utils, name)


def test_plain_class_with_its_seven_methods_and_a_repr():
    assert Model.__bases__ == (object,)
    assert sorted(k for k, v in vars(Model).items() if callable(v)) == [
        "__init__", "__repr__", "_get_value_lin", "get_value", "load_from_string", "predict", "to_string", "train_model"]


def test_defaults_and_fields_in_order():
    obj, c = BinaryItems(), {"a": 1}
    m = Model(obj, c, {}, "k", 0)
    assert list(vars(m)) == FIELDS
    assert m.python_objective_function is obj and m.c is c
    assert type(m.tovarinModel) is BitModel2 and type(m.proposal_net) is ProposalNet
    assert (m.finetuning_mode, m.maximize, m.train_val_split, m.intraBatchOptimization, m.binary_only) == (
        -1, True, 0.95, None, False)
    assert type(m.binary_only) is bool
    assert is_empty(m.dataset_linearizer) and is_empty(m.dataset_linearizer_full)
    assert m.dataset_linearizer is not m.dataset_linearizer_full


def test_params_keys_read_by_the_model():
    m = Model(None, {}, {"train_val_split": "0.8", "intraBatchOptimization": False}, "k", 0)
    assert (m.train_val_split, m.intraBatchOptimization) == ("0.8", False)


KNOWN_PARAMS = ("'batchSize', 'buffer', 'custom_neural_module', 'filterSize', 'intraBatchOptimization', 'lr', "
                "'nEpochs', 'nHiddens', 'numKernels', 'num_predictions', 'num_reasoning_cycles', 'obj_function', "
                "'offset', 'output_type', 'time_limit', 'train_val_split', 'use_alternative_architecture', 'val_freq'")


def test_unknown_params_keys_are_named_once_and_change_nothing(shown, logged):
    m = Model(None, {}, {"nEpoch": 3, "lr": 0.01, 7: 1}, "k", 0)
    assert shown() == ("'params' keys that no part of the model reads are ignored: 'nEpoch', 7. Known keys: "
                       f"{KNOWN_PARAMS}.\n")
    assert (m.tovarinModel.nEpochs, m.tovarinModel.lr) == (100, 0.01) and logged == []
    Model(None, {}, {"nEpochs": 3, "offset": 1}, "k", 0)
    assert shown() == ""


@pytest.mark.parametrize("mode, expected", [
    (0, (1, True)), (1, (2, True)), (2, (1, False)), (3, (2, False)), (True, (2, True)), (2.0, (1, False))])
def test_preference_modes(mode, expected):
    m = Model(None, {}, {}, "k", 0, mode, False)
    inner = m.tovarinModel
    assert type(inner) is Finetuning
    assert (inner.num_reasoning_cycles, inner.is_const, inner.maximize) == (*expected, False)
    assert m.finetuning_mode is mode and m.maximize is False


def test_mode_minus_one_builds_the_clause_weight_model():
    assert type(Model(None, {}, {}, "k", 0, finetuning_mode=-1).tovarinModel) is BitModel2


@pytest.mark.parametrize("mode", [4, "1"])
def test_unsupported_mode(mode, shown, logged):
    with pytest.raises(Exception) as caught:
        Model(None, {}, {}, "k", 0, mode)
    assert is_sentinel(caught.value)
    assert shown() == f"'finetuning_mode' value of {mode} is not supported.\n"
    assert logged == []


def test_parts_get_the_callers_params_and_arguments_in_order(monkeypatch):
    for name in ["ProposalNet", "Finetuning", "BitModel2"]:
        monkeypatch.setattr(module, name, Recorder)
    params, obj = {"nEpochs": 3}, BinaryItems()
    m = Model(obj, {}, params, KEY, 2, 3, False)
    assert m.proposal_net.args == (params, KEY, 2) and m.proposal_net.args[0] is params
    assert m.tovarinModel.args == (params, KEY, 2, 2, False, False) and m.tovarinModel.args[0] is params
    m = Model(obj, {}, params, KEY, 1)
    assert m.tovarinModel.args == (params, KEY, 1) and m.tovarinModel.args[0] is params


def test_params_not_a_dict(shown, logged):
    with pytest.raises(Exception) as caught:
        Model(None, {}, [], "k", 0)
    assert is_sentinel(caught.value)
    assert shown() == "'params' must be a dict, but got type <class 'list'>\n"
    assert logged == []


def test_a_parts_check_is_shown_alone(shown, logged):
    with pytest.raises(Exception) as caught:
        Model(None, {}, {"output_type": "Binary"}, "k", 0)
    assert is_sentinel(caught.value)
    assert shown() == "'output_type' must either 'binary' or 'categorical'\n"
    assert logged == []


def test_unforeseen_failure_is_reported_once(monkeypatch, shown, logged):
    def failing(*args):
        raise ValueError("boom")

    monkeypatch.setattr(module, "ProposalNet", failing)
    with pytest.raises(Exception) as caught:
        Model(None, {}, {}, KEY, 0)
    assert is_sentinel(caught.value)
    assert shown() == failed("Init") + "\n"
    assert len(logged) == 1 and logged[0][0] == KEY and "ValueError: boom" in logged[0][1]


def test_missing_argument_fails_before_any_part(monkeypatch):
    built = []
    monkeypatch.setattr(module, "ProposalNet", lambda *a: built.append(a))
    with pytest.raises(TypeError):
        Model(None, {}, {}, "k")
    with pytest.raises(TypeError):
        Model(python_objective_function=None, c={}, params={}, verbose=0)
    assert built == []


def test_interrupt_during_construction_ends_the_process(ends_at_interrupt):
    ends_at_interrupt(
        "from tovarin.optimization.TovarinModel import CoreModel\n"
        "def interrupted(*args):\n"
        "    raise KeyboardInterrupt\n"
        "CoreModel.ProposalNet = interrupted\n"
        "CoreModel.Model(None, {}, {}, 'k', 0)\n"
        "print('went on')\n", before="")


# -------------------------------------------------------------- the text


def test_text_members_in_order(binary_text):
    pairs = decoded(binary_text)
    assert [name for name, _ in pairs] == TEXT_MEMBERS
    values = dict(pairs)
    for name in ["dataset_linearizer", "dataset_linearizer_full", "tovarinModel", "proposal_net"]:
        assert type(values[name]) is str and values[name]
    assert values["finetuning_mode"] == -1 and values["intraBatchOptimization"] is True
    plain = utils.xor_decrypt(binary_text, utils._model_text_key())
    assert '"binary_only": true' in plain
    assert binary_text == encoded(pairs)


def test_text_is_scrambled_and_holds_no_account_key(binary_text):
    assert not binary_text.lstrip().startswith("{")
    assert KEY not in utils.xor_decrypt(binary_text, utils._model_text_key())


def test_non_ascii_label_round_trip():
    P, X = binary_data(30)
    P = P.rename(columns={"v": "größe"})
    m = Model(BinaryItems(), {}, dict(SMALL), KEY, 0)
    m.train_model(P, X)
    text = m.to_string()
    assert "\\u00f6" in utils.xor_decrypt(text, utils._model_text_key())
    loaded = Model(BinaryItems(), {}, {}, KEY, 0)
    loaded.load_from_string(text)
    assert loaded.dataset_linearizer.p_vars_finetuning == ["größe"]
    p = {"größe": P["größe"][0]}
    assert np.array_equal(loaded.predict(BinaryItems(), p, {}, just_weights=True),
                          m.predict(BinaryItems(), p, {}, just_weights=True))


def test_numpy_bool_is_written_as_a_plain_bool(binary_text):
    m = Model(BinaryItems(), {}, {}, KEY, 0)
    m.load_from_string(binary_text)
    m.binary_only = np.bool_(True)
    text = m.to_string()
    assert dict(decoded(text))["binary_only"] is True
    loaded = Model(BinaryItems(), {}, {}, KEY, 0)
    loaded.load_from_string(text)
    assert loaded.binary_only is True


NOT_TRAINED = "The model is not trained yet: train it, or load a trained model's text, first."


@pytest.mark.parametrize("call", [lambda m: m.to_string(), lambda m: m.get_value({"v": np.zeros(8)}, {"x": np.zeros(8)}),
                                  lambda m: m.predict(BinaryItems(), {"v": np.zeros(8)}, {}),
                                  lambda m: m.predict(BinaryItems(), {"v": np.zeros(8)}, {}, just_weights=True)],
                         ids=["to_string", "get_value", "predict", "predict weights"])
def test_an_untrained_model_says_so(reported, logged, call):
    with reported(NOT_TRAINED):
        call(Model(BinaryItems(), {}, {}, KEY, 0))
    assert logged == []


@pytest.mark.parametrize("member", ["dataset_linearizer", "dataset_linearizer_full"])
def test_a_text_without_a_layout_is_refused(binary_text, reported, member):
    pairs = [(k, "" if k == member else v) for k, v in decoded(binary_text)]
    m = Model(None, {}, {}, KEY, 0)
    before = snapshot(m)
    with reported(failed("Loading")):
        m.load_from_string(encoded(pairs))
    assert unchanged(m, before)


@pytest.mark.parametrize("key, value", [("lr", 1e308), ("time_limit", 1e308), ("output_dim", 0), ("offset", "0"),
                                        ("num_categories", 0)])
def test_a_nested_value_the_model_cannot_use_is_refused(binary_text, reported, key, value):
    pairs = decoded(binary_text)
    inner = dict(decoded(dict(pairs)["tovarinModel"]))
    inner[key] = value
    pairs = [(k, encoded(list(inner.items())) if k == "tovarinModel" else v) for k, v in pairs]
    m = Model(None, {}, {}, KEY, 0)
    before = snapshot(m)
    with reported(failed("Loading")):
        m.load_from_string(encoded(pairs))
    assert unchanged(m, before)


def test_a_text_written_while_another_thread_loads_is_of_one_model(private_tempdir):
    texts = [trained(rows=20, seed=0)[0].to_string(), trained(rows=24, seed=1)[0].to_string()]
    setup = """
        from core_support import BinaryItems
        from tovarin.optimization.TovarinModel.CoreModel import Model
        fresh = lambda: Model(BinaryItems(), {}, {}, KEY, 0)
        read = lambda model: text_values(model.to_string())
    """
    assert mixed_reads(texts, setup, private_tempdir) == [0, 0]


def test_load_replaces_the_saved_fields_only(binary_text):
    obj, c = BinaryItems(), {}
    m = Model(obj, c, {"train_val_split": 0.7}, KEY, 0, 2, False)
    before = snapshot(m)
    m.load_from_string(binary_text)
    kept = ["python_objective_function", "c", "key", "verbose", "maximize", "train_val_split"]
    assert all(vars(m)[k] is before[k] for k in kept)
    assert list(vars(m)) == FIELDS
    assert (m.finetuning_mode, m.binary_only, m.intraBatchOptimization) == (-1, True, True)
    assert type(m.tovarinModel) is BitModel2


def test_preference_text_loads_into_a_clause_weight_model_object():
    P, X = binary_data(30)
    A, Obj_X, Obj_A = preference_inputs(P, X)
    m = Model(BinaryItems(), {}, dict(SMALL), KEY, 0, 1)
    m.train_model(P, X, A=A, Obj_X=Obj_X, Obj_A=Obj_A)
    loaded = Model(BinaryItems(), {}, {}, KEY, 0, -1, False)
    loaded.load_from_string(m.to_string())
    inner = loaded.tovarinModel
    assert type(inner) is Finetuning
    assert (inner.num_reasoning_cycles, inner.is_const, inner.maximize, loaded.maximize) == (2, True, False, False)
    assert loaded.finetuning_mode == 1


def corrupt(pairs, name, value):
    return [(k, value if k == name else v) for k, v in pairs]


@pytest.mark.parametrize("case", ["no binary_only", "mode 7", "bad inner", "bad proposal", "not JSON", "a list"])
def test_failed_load_changes_nothing(case, binary_text, shown, logged):
    pairs = decoded(binary_text)
    texts = {
        "no binary_only": encoded([(k, v) for k, v in pairs if k != "binary_only"]),
        "mode 7": encoded(corrupt(pairs, "finetuning_mode", 7)),
        "bad inner": encoded(corrupt(pairs, "tovarinModel", "not a model")),
        "bad proposal": encoded(corrupt(pairs, "proposal_net", "not a model")),
        "not JSON": utils.xor_encrypt("{not json", utils._model_text_key()),
        "a list": utils.xor_encrypt("[1, 2]", utils._model_text_key()),
    }
    m = Model(BinaryItems(), {}, {}, KEY, 0, 2)
    before = snapshot(m)
    shown()
    with pytest.raises(Exception) as caught:
        m.load_from_string(texts[case])
    assert is_sentinel(caught.value)
    assert unchanged(m, before)
    message = shown()
    if case == "mode 7":
        assert message == "'finetuning_mode' value of 7 is not supported.\n" and logged == []
    elif case == "a list":
        assert message == "'model' must be a dict, but got type <class 'list'>\n" and logged == []
    elif case in ("bad inner", "bad proposal"):
        # The part reports its own failure; the core model adds nothing.
        assert message == failed("Loading") + "\n" and logged == []
    else:
        assert message == failed("Loading") + "\n"
        assert len(logged) == 1 and logged[0][0] == KEY


@pytest.mark.parametrize("model", [b"x", 5, None])
def test_text_must_be_a_str(model, shown, logged):
    m = Model(None, {}, {}, KEY, 0)
    before = snapshot(m)
    with pytest.raises(Exception) as caught:
        m.load_from_string(model)
    assert is_sentinel(caught.value, fresh=False) and unchanged(m, before)
    assert shown() == f"'model' must be a string, but got type {type(model)}\n" and logged == []


def test_records_hold_no_raw_key(monkeypatch, shown):
    def failing(*args):
        raise ValueError("boom")

    monkeypatch.setattr(module, "ProposalNet", failing)
    with pytest.raises(Exception):
        Model(None, {}, {}, KEY, 0)
    records = error_records()
    assert "ValueError: boom" in records and KEY not in records and KEY not in shown()


def test_interrupt_during_loading_ends_the_process(ends_at_interrupt):
    result = ends_at_interrupt(
        "from tovarin.optimization.TovarinModel import CoreModel\n"
        "m = CoreModel.Model(None, {}, {}, 'k', 0)\n"
        "def interrupted(*args):\n"
        "    raise KeyboardInterrupt\n"
        "CoreModel.xor_decrypt = interrupted\n"
        "m.load_from_string('text')\n"
        "print('went on')\n")
    assert "went on" not in result.stdout
