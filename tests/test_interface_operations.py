"""The facade's working operations: the pool parameters, the calls into the
active model and the report creator, temporary variants made from requests and
filed under generated names, questions and the metric forwarders."""
import copy
import os
import stat
import tempfile

import numpy as np
import pandas as pd
import pytest

import tovarin.optimization.User.Interface as M
from tovarin.optimization.User.Interface import Interface

from interface_doubles import FORWARDED, Result, doubles  # noqa: F401

P = {"a": 1}
ENDING = "Exception: InternalErrorForwarding\n"


def ends_with_the_shown_message(text, message):
    """The traceback text of the sentinel, whose note repeats what was shown."""
    return text.endswith(ENDING + message + "\n")


@pytest.fixture(autouse=True)
def _private(private_tempdir):
    pass


def facade(doubles, key="k"):
    i = Interface(key, doubles.Model(key="file-key", model_name="main"))
    doubles.calls.clear()
    return i


def state(i):
    return {k: (v, copy.copy(v)) for k, v in vars(i).items()}


def unchanged(i, before):
    return list(vars(i)) == list(before) and all(
        vars(i)[k] is v and (not isinstance(v, (dict, list)) or v == c) for k, (v, c) in before.items())


# ---- refusals ---------------------------------------------------------------------------

REFUSALS = [
    (dict(p=[1]), "'p' must be of type dict or pd.Series, but got type <class 'list'>"),
    (dict(num_solutions=np.int64(2)), "'num_solutions' must be an int, but got type <class 'numpy.int64'>"),
    (dict(num_solutions=2.0), "'num_solutions' must be an int, but got type <class 'float'>"),
    (dict(num_solutions=0), "'num_solutions' must be >= 1, but got 0"),
    (dict(time_limit="5"), "'time_limit' must be a number or None, but got type <class 'str'>"),
    (dict(time_limit=np.float32(1)), "'time_limit' must be a number or None, but got type <class 'numpy.float32'>"),
    (dict(time_limit=0), "'time_limit' must be > 0, but got 0"),
    (dict(time_limit=float("nan")), "'time_limit' must be > 0, but got nan"),
    (dict(saving_folder_path=5), "'saving_folder_path' must be a string or None, but got type <class 'int'>"),
    (dict(p=[1], num_solutions=0), "'p' must be of type dict or pd.Series, but got type <class 'list'>"),
]


@pytest.mark.parametrize("kwargs, message", REFUSALS)
def test_refusals_come_back_as_text(doubles, shown, kwargs, message):
    i = facade(doubles)
    before = state(i)
    shown()
    text = i.get_solutions(**{"p": P, **kwargs})
    assert shown() == message + "\n"
    assert type(text) is str and text.startswith("Traceback (most recent call last):")
    assert ends_with_the_shown_message(text, message)
    assert doubles.calls == [] and unchanged(i, before)


# ---- pool parameters ----------------------------------------------------------------------


@pytest.mark.parametrize(
    "num_solutions, time_limit, given, expected",
    [(1, None, {"time_limit": 7, "Threads": 2}, {"time_limit": 7, "Threads": 2, "PoolSolutions": 1, "PoolSearchMode": 0}),
     (2, 30, {"PoolSolutions": 9}, {"PoolSolutions": 2, "PoolSearchMode": 2, "time_limit": 30}),
     (True, None, {}, {"PoolSolutions": True, "PoolSearchMode": 0}),
     (3, np.float64(5.0), {"nested": {"a": [1]}},
      {"nested": {"a": [1]}, "PoolSolutions": 3, "PoolSearchMode": 2, "time_limit": 5.0})],
)
def test_pool_parameters(doubles, num_solutions, time_limit, given, expected):
    i = facade(doubles)
    before = copy.deepcopy(given)
    i.get_solutions(P, num_solutions, time_limit, given)
    ((name, model, args, kwargs),) = [c for c in doubles.calls if c[0] == "optimize"]
    sent = kwargs["solver_params"]
    assert list(sent.items()) == list(expected.items())
    assert given == before and sent is not given
    if "nested" in given:
        assert sent["nested"] is not given["nested"]


def test_default_calls_start_empty(doubles):
    i = facade(doubles)
    i.get_solutions(P, 2)
    i.get_solutions(P, 1)
    sent = [c[3]["solver_params"] for c in doubles.calls if c[0] == "optimize"]
    assert sent == [{"PoolSolutions": 2, "PoolSearchMode": 2}, {"PoolSolutions": 1, "PoolSearchMode": 0}]


# ---- calls ------------------------------------------------------------------------------------


@pytest.mark.parametrize("active", [False, True])
@pytest.mark.parametrize("found, path", [([{"x": 1}], "reports"), ([], None)])
def test_calls_on_the_active_model(doubles, active, found, path):
    i = facade(doubles)
    if active:
        i.temp_model = doubles.Model(key="k", model_name="temp")
        doubles.calls.clear()
    doubles.result = Result(found)
    p = pd.Series({"a": 1})
    data = i.get_solutions(p, 2, live_progress="yes", saving_folder_path=path)
    assert data is doubles.result
    name, model, args, kwargs = doubles.calls[0]
    assert name == "optimize" and model is (i.temp_model if active else i.model)
    assert args[0] is p and args[1] == 2 and kwargs["live_progress"] == "yes"
    reports = [c for c in doubles.calls if c[0] == "generate_reports"]
    if found:
        assert reports == [("generate_reports", i.reportCreator, data, path)]
    else:
        assert reports == []


def test_no_main_model(doubles, shown):
    i = Interface("k")
    shown()
    text = i.get_solutions(P)
    assert shown() == "No model available to adjust. Load a model first.\n"
    assert ends_with_the_shown_message(text, "No model available to adjust. Load a model first.")


@pytest.mark.parametrize("failure, ending", [(KeyboardInterrupt(), "KeyboardInterrupt\n"),
                                             (ValueError("boom"), "ValueError: boom\n")])
def test_solver_failures_come_back_as_text(doubles, failure, ending):
    doubles.failures["optimize"] = failure
    text = facade(doubles).get_solutions(P)
    assert text.startswith("Traceback (most recent call last):") and text.endswith(ending)


# ---- adjust_model ---------------------------------------------------------------------------


def test_adjust_order_and_filing(doubles):
    i = facade(doubles, key="facade-key")
    name = i.adjust_model("cheaper")
    assert name == "temp_model_1"
    names = [c[0] for c in doubles.calls]
    assert names == ["save", "get_model_name", "Model", "load", "adjust_model", "to_string"]
    save, _, made, load, adjust, _ = doubles.calls
    assert save[1] is i.model and made[1] == {"key": "facade-key", "model_name": "main"}
    assert load[2] == save[2] and os.path.basename(save[2][0]) == "user_adjusted_model_temp.tovarin_model"
    assert adjust[1] is i.temp_model and adjust[2] == ("cheaper",)
    assert i.list_of_temp_models == {"temp_model_1": ("M+cheaper", "cheaper")}
    assert type(i.list_of_temp_models["temp_model_1"]) is tuple
    assert "get_key" not in names


def test_adjusting_starts_from_the_main_model(doubles):
    i = facade(doubles)
    i.adjust_model("one")
    first = i.temp_model
    i.adjust_model("two")
    assert [c[1] for c in doubles.calls if c[0] == "save"] == [i.model, i.model]
    assert i.temp_model is not first and i.temp_model.text == "M+two"


def test_free_names(doubles):
    i = facade(doubles)
    i.list_of_temp_models.update({"temp_model_1": ("a", "r"), "temp_model_3": ("b", "r")})
    assert i.adjust_model("x") == "temp_model_2"
    assert list(i.list_of_temp_models) == ["temp_model_1", "temp_model_3", "temp_model_2"]


def test_all_names_taken(doubles):
    i = facade(doubles)
    i.list_of_temp_models.update({f"temp_model_{n}": ("t", "r") for n in range(1, 9999)})
    assert i.adjust_model("x") is None
    assert i.temp_model is not None and i.temp_model.text == "M+x"
    assert len(i.list_of_temp_models) == 9998 and "to_string" not in [c[0] for c in doubles.calls]


def test_adjust_without_main_model(doubles, shown):
    i = Interface("k")
    shown()
    text = i.adjust_model("x")
    assert shown() == "No model available to adjust. Load a model first.\n"
    assert ends_with_the_shown_message(text, "No model available to adjust. Load a model first.")
    assert i.temp_model is None and i.list_of_temp_models == {}


@pytest.mark.parametrize("step", ["save", "Model", "load", "adjust_model", "to_string"])
def test_failed_adjustment_changes_nothing(doubles, step):
    i = facade(doubles)
    old = doubles.Model(key="k", model_name="old")
    i.temp_model = old
    mapping = i.list_of_temp_models
    doubles.failures[step] = ValueError(f"{step} failed")
    text = i.adjust_model("x")
    assert text.endswith(f"ValueError: {step} failed\n")
    assert i.temp_model is old and i.list_of_temp_models is mapping and mapping == {}


@pytest.mark.parametrize("fail", [None, "load"])
def test_private_scratch_folder(doubles, private_tempdir, fail):
    package = os.path.dirname(M.__file__)
    before = sorted(os.listdir(package))
    i = facade(doubles)
    if fail:
        doubles.failures[fail] = ValueError("x")
    i.adjust_model("a")
    i.adjust_model("b")
    (first, mode1), (second, mode2) = doubles.scratch_folders
    assert first != second and mode1 == mode2 == 0o700
    assert os.path.dirname(first) == tempfile.gettempdir() == str(private_tempdir)
    assert not os.path.exists(first) and not os.path.exists(second)
    assert sorted(os.listdir(package)) == before


# ---- temporary models ------------------------------------------------------------------------


@pytest.mark.parametrize(
    "key, message",
    [(5, "'key' must be a string, but got type <class 'int'>"),
     ("temp_model_1", "No temporary models are stored. Create a temporary model first before attempting to load one.")],
)
def test_load_temp_model_raises(doubles, reported, key, message):
    i = facade(doubles)
    with reported(message):
        i.load_temp_model(key)


def test_load_unknown_temp_model(doubles, capsys):
    i = facade(doubles)
    i.list_of_temp_models["temp_model_1"] = ("T", "req")
    active = i.temp_model
    capsys.readouterr()
    assert i.load_temp_model("nope") is None
    out = capsys.readouterr()
    assert out.err == "No temporary model with name nope. Available models:\n"
    assert out.out == "TEMP MODELS:\n\nKey: 'temp_model_1'\nUser request: req\n\n"
    assert i.temp_model is active


def test_load_known_temp_model(doubles, capsys):
    i = facade(doubles, key="facade-key")
    i.list_of_temp_models["temp_model_1"] = ["T", "req"]
    capsys.readouterr()
    assert i.load_temp_model("temp_model_1") == "req"
    assert capsys.readouterr().out == (
        "Successfully loaded the temporary model that encodes the following user request: req\n")
    assert i.temp_model.text == "T" and i.temp_model.key == "facade-key" and i.temp_model.model_name == "main"
    assert "get_key" not in [c[0] for c in doubles.calls]


def test_temp_model_that_does_not_load(doubles):
    i = facade(doubles)
    i.list_of_temp_models["temp_model_1"] = ("T", "req")
    doubles.failures["load_from_string"] = ValueError("bad text")
    with pytest.raises(ValueError, match="bad text"):
        i.load_temp_model("temp_model_1")
    assert i.temp_model is None


def test_entries_unpack_into_two(doubles):
    i = facade(doubles)
    i.list_of_temp_models["temp_model_1"] = ("T", "req", "extra")
    with pytest.raises(ValueError, match="too many values to unpack"):
        i.load_temp_model("temp_model_1")
    with pytest.raises(ValueError, match="too many values to unpack"):
        i.print_all_temp_models()


def test_listing(doubles, capsys):
    i = facade(doubles)
    capsys.readouterr()
    assert i.print_all_temp_models() is i.list_of_temp_models
    assert capsys.readouterr().out == "TEMP MODELS:\n\n"
    i.list_of_temp_models.update({"temp_model_1": ("T1", "first"), "temp_model_2": ["T2", "second"]})
    assert i.print_all_temp_models() is i.list_of_temp_models
    assert capsys.readouterr().out == (
        "TEMP MODELS:\n\nKey: 'temp_model_1'\nUser request: first\n\nKey: 'temp_model_2'\nUser request: second\n\n")


def test_delete_and_reset(doubles):
    i = facade(doubles)
    i.adjust_model("x")
    active = i.temp_model
    assert i.delete_temp_model("temp_model_1") is None
    assert i.list_of_temp_models == {} and i.temp_model is active
    with pytest.raises(KeyError):
        i.delete_temp_model("temp_model_1")
    assert i.reset_model() is None and i.temp_model is None and i.get_model() is i.model


# ---- ask and the forwarders -------------------------------------------------------------------


@pytest.mark.parametrize(
    "main, kwargs, message",
    [(False, {}, "No model available to adjust. Load a model first."),
     (True, dict(user_metrics=[]), "'user_metrics' must be a dict, but got type <class 'list'>"),
     (True, dict(chat_so_far=5), "'chat_so_far' must be a string, but got type <class 'int'>"),
     (True, dict(explanations=None), "'explanations' must be a string, but got type <class 'NoneType'>")],
)
def test_ask_refusals_raise(doubles, reported, main, kwargs, message):
    i = facade(doubles) if main else Interface("k")
    doubles.calls.clear()
    arguments = {"data": None, "user_metrics": {}, "chat_so_far": "", "summary_path": None, "explanations": "", **kwargs}
    with reported(message):
        i.ask(**arguments)
    assert doubles.calls == []


def test_the_main_model_answers(doubles):
    i = facade(doubles)
    i.temp_model = doubles.Model(key="k", model_name="temp")
    data, metrics, chat, path, explanations = object(), {"m": 1}, "chat", "summary", "why"
    assert i.ask(data, metrics, chat, path, explanations) is doubles.answer
    name, model, args, _ = doubles.calls[-1]
    assert name == "ask" and model is i.model
    assert all(a is b for a, b in zip(args, (data, metrics, chat, path, explanations)))
    doubles.failures["ask"] = ValueError("no answer")
    assert i.ask(data, metrics, chat, path, explanations).endswith("ValueError: no answer\n")


def test_forwarders(doubles, shown):
    i = facade(doubles)
    request = "a metric"
    assert i.generate_metric_with_user_prompt(request)[1] is request
    assert i.get_all_user_metric_names() is doubles.answer
    assert i.delete_metric(request) == ("deleted", request)
    shown()
    assert i.recommendation([1]) is None
    assert shown() == "This method will be available in a future version of tovarin AI toolkit.\n"
