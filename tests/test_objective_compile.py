import collections
import os
import re
import subprocess
import sys
import textwrap
import urllib.parse

import numpy as np
import pandas as pd
import pytest
import requests

from conftest import FORWARDED, HANG_SECONDS, error_records, run_python
from loopback_servers import PROXY_VARIABLES, STALL, answer, closed_port
from objective_support import (KEY, OBJECTIVE_FILES, OS_CODE, VALID, VALID_CODE, assert_unchanged, chosen_line,
                               field_values, p_val)
from source_support import EXAMPLES, KNAPSACK, user_folder  # noqa: F401
from tovarin.optimization import Functions, SourceText
from tovarin.optimization.ObjectiveBridge import ObjectiveBridge as bridge
from tovarin.optimization.ObjectiveBridge import utils as bridge_utils
from tovarin.optimization.ObjectiveBridge.ObjectiveBridge import ObjectiveBridgeModel
from tovarin.optimization.Solver.solver import solve_pyomo_model
from tovarin.utils import utils

SOURCE_UNAVAILABLE = (
    "Source code is not available for the provided function. Ensure it is not defined within another function or "
    "class."
)
QUOTA_ERROR = "Failed to load the current quota from the server. Please contact support@tovarin.invalid"
REGISTER, QUOTA = "/api/register_solution", "/api/get_quota"


def records():
    return re.split(r"^(?=--- \d{4}-)", error_records(), flags=re.M)[1:]


class Translator:
    """Stands in for find_pyomo_code: records its arguments, returns the result."""

    def __init__(self):
        self.calls = []
        self.result = VALID_CODE

    def __call__(self, *args):
        self.calls.append(args)
        return self.result


@pytest.fixture
def translator(monkeypatch):
    t = Translator()
    monkeypatch.setattr(bridge_utils, "find_pyomo_code", t)
    return t


@pytest.fixture
def server(maker_server, monkeypatch):
    """The maker's loopback server, with the module pointed at it; the quota
    reply is "Remaining translations: 7" unless a test says otherwise."""
    monkeypatch.setattr(bridge, "IP", f"127.0.0.1:{maker_server.port}")
    maker_server.answer(QUOTA, "Remaining translations: 7")
    return maker_server


@pytest.fixture
def user(user_folder):
    return user_folder(OBJECTIVE_FILES)["knapsack_objective"]


@pytest.fixture
def call(user):
    """call(model, **overrides): compile with the knapsack's arguments."""

    def run(model, **overrides):
        args = dict(decision_vars_func=user.decision_vars, obj_func=user.objective, c=dict(KNAPSACK["c"]),
                    maximize=True, P_val=p_val(), forceNewCompiling=False, num_trials=2, solver="highs")
        args.update(overrides)
        return model.compile(**args)

    return run


def pairs(server):
    return [(path, form) for path, form, _ in server.requests]


# --- checks -------------------------------------------------------------------------


def extra_parameter(p, c, d=1):
    return None


def other_name(p, c, y):
    return 0


def swapped(c, p):
    return None


def shuffled(x, c, p):
    return 0


class Frame(pd.DataFrame):
    pass


CHECKS = [
    (dict(c=[], P_val="x"), "'c' must be a dict, but got type <class 'list'>"),
    (dict(P_val={}), "'P_val' must be a pandas DataFrame, but got type <class 'dict'>"),
    (dict(c={"x": 1}), "'c' contains reserved keys: x. Please rename them"),
    (dict(c={"p": 1, "c": 2, "k": 3}), "'c' contains reserved keys: c, p. Please rename them"),
    (dict(P_val=pd.DataFrame(columns=["p", "q"])), "'P_val' contains reserved columns: p. Please rename them"),
    (dict(decision_vars_func=5), "'decision_vars_func' must be a Python function, but got type <class 'int'>"),
    (dict(decision_vars_func=extra_parameter),
     "'decision_vars_func' must have exactly two arguments with names (p, c), but got ['p', 'c', 'd']"),
    (dict(obj_func="f"), "'obj_func' must be a Python function, but got type <class 'str'>"),
    (dict(obj_func=other_name),
     "'obj_func' must have exactly three arguments with names (p, c, x), but got ['p', 'c', 'y']"),
    (dict(maximize=1), "'maximize' must be a bool, but got type <class 'int'>"),
    (dict(maximize=np.bool_(True)), f"'maximize' must be a bool, but got type {type(np.bool_(True))}"),
    (dict(P_val=pd.DataFrame()), "'P_val' must not be empty"),
    (dict(forceNewCompiling=None), "'forceNewCompiling' must be a bool, but got type <class 'NoneType'>"),
]


@pytest.mark.parametrize("overrides, message", CHECKS)
def test_checks(call, translator, server, reported, capsys, overrides, message):
    model = ObjectiveBridgeModel(1, KEY)
    model.maximize = False
    before = field_values(model)
    with reported(message):
        call(model, **overrides)
    assert_unchanged(model, before)
    assert translator.calls == [] and server.requests == [] and capsys.readouterr().out == ""


@pytest.mark.parametrize(
    "overrides",
    [dict(c=collections.OrderedDict(capacity=15)), dict(P_val=Frame(p_val())), dict(decision_vars_func=swapped),
     dict(obj_func=shuffled), dict(num_trials="three", solver=object())],
    ids=["ordered-dict", "frame-subclass", "swapped", "shuffled", "any-trials-and-solver"],
)
def test_accepted(call, translator, server, overrides):
    assert call(ObjectiveBridgeModel(0, KEY), **overrides) is True
    [args] = translator.calls
    for position, name in ((3, "c"), (5, "P_val"), (8, "num_trials"), (11, "solver")):
        if name in overrides:
            assert args[position] is overrides[name]


# --- source capture -------------------------------------------------------------------


def test_the_twelve_arguments(call, translator, server, user):
    model = ObjectiveBridgeModel(0, KEY)
    c, P_val = dict(KNAPSACK["c"]), p_val()
    solver = object()
    assert call(model, c=c, P_val=P_val, maximize=False, forceNewCompiling=True, num_trials=4, solver=solver)
    [args] = translator.calls
    assert len(args) == 12
    objective = textwrap.dedent(SourceText.one_file(user.objective))
    decision_vars = textwrap.dedent(SourceText.one_file(user.decision_vars))
    assert args[:3] == (KEY, objective, decision_vars) and (model.python_code, model.decision_vars_code) == (
        objective, decision_vars)
    assert args[3] is c and args[4] is False and args[5] is P_val
    assert args[6] == [] and args[7] == [] and args[6] is not args[7]
    assert args[8:] == (4, True, 0, solver) and args[11] is solver


def test_an_indented_function_comes_dedented(call, translator, server, user_folder):
    module = user_folder({"indented.py": """
        if True:
            def objective(p, c, x):
                return 0

            def decision_vars(p, c):
                return None
        """})["indented"]
    model = ObjectiveBridgeModel(0, KEY)
    assert call(model, obj_func=module.objective, decision_vars_func=module.decision_vars)
    assert model.python_code.startswith("def objective(p, c, x):\n    return 0")
    assert model.decision_vars_code.startswith("def decision_vars(p, c):\n    return None")


def test_a_function_without_a_source_file(call, translator, server, reported, user):
    namespace = {}
    exec("def objective(p, c, x):\n    return 0\n\ndef decision_vars(p, c):\n    return None\n", namespace)
    model = ObjectiveBridgeModel(0, KEY)
    model.python_code, model.decision_vars_code = "old objective", "old variables"
    with reported(SOURCE_UNAVAILABLE):
        call(model, obj_func=namespace["objective"], maximize=False)
    assert (model.maximize, model.python_code, model.decision_vars_code) == (False, "old objective", "old variables")
    with reported(SOURCE_UNAVAILABLE):
        call(model, decision_vars_func=namespace["decision_vars"])
    assert model.python_code == textwrap.dedent(SourceText.one_file(user.objective))
    assert model.decision_vars_code == "old variables" and model.pyomo_func is None
    assert translator.calls == [] and server.requests == []


STAR_OBJECTIVE = """\
    from math import *
    from tovarin.optimization.Bounds import *


    def decision_vars(p, c):
        x = DecisionVars()
        x.add_binary_vars("take", len(p["values"]))
        return x


    def objective(p, c, x):
        take = x["take"]
        if take @ p["weights"] > c["capacity"]:
            return -inf
        return floor(take @ p["values"])
    """

RUN_STORED_OBJECTIVE = """
import pathlib, runpy
import numpy as np
from tovarin.optimization.Functions import Python_Objective_Function
from tovarin.optimization.ObjectiveBridge.ObjectiveBridge import ObjectiveBridgeModel
knapsack = runpy.run_path({instance!r})
model = ObjectiveBridgeModel(0, "k")
model.load_from_string(pathlib.Path({text!r}).read_text())
f = Python_Objective_Function(model.python_code, model.decision_vars_code, model.maximize)
p, c = knapsack["p"], knapsack["c"]
print(f.get_decision_vars(p, c).get_var_names())
for chosen in ([0, 1, 2, 5, 7], [0, 1, 2, 3]):
    print(f.evaluate(p, c, {{"take": np.isin(np.arange(8), chosen).astype(int)}}))
"""


def test_star_imports_stay_in_both_captures(call, translator, server, user_folder, tmp_path):
    module = user_folder({"star_objective.py": STAR_OBJECTIVE})["star_objective"]
    model = ObjectiveBridgeModel(0, KEY)
    assert call(model, obj_func=module.objective, decision_vars_func=module.decision_vars) is True
    stars = "from math import *\nfrom tovarin.optimization.Bounds import *\n"
    assert model.python_code.startswith(stars + "def objective(p, c, x):")
    assert model.decision_vars_code.startswith(stars + "def decision_vars(p, c):")
    stored = tmp_path / "objective.model"
    stored.write_text(model.to_string())
    done = run_python(RUN_STORED_OBJECTIVE.format(instance=str(EXAMPLES / "knapsack_instance.py"), text=str(stored)),
                      cwd=str(tmp_path))
    assert done.returncode == 0, done.stderr
    assert done.stdout == "['take']\n41.0\n-inf\n"


def test_a_callable_instance(call, translator, server):
    class Objective:
        def __call__(self, p, c, x):
            return 0

    model = ObjectiveBridgeModel(0, KEY)
    with pytest.raises(TypeError):
        call(model, obj_func=Objective(), maximize=False)
    assert model.maximize is False and translator.calls == []


# --- an empty or refused translation ------------------------------------------------------


@pytest.mark.parametrize(
    "result",
    ["", OS_CODE, "def build(p, c):\n    return __import__('os')\n", "x = 1\n" + VALID_CODE, None],
    ids=["empty", "os", "dunder-import", "top-level-assignment", "none"],
)
def test_the_empty_path(call, translator, server, capsys, result):
    translator.result = result
    model = ObjectiveBridgeModel(1, KEY)
    old = model.pyomo_func = Functions.Pyomo_Function("def old(p, c):\n    return None", True)
    assert call(model) is False
    assert model.pyomo_func is old
    assert capsys.readouterr().out == "Compilation started.\nUsing default Black-Box solver.\n"
    [record] = records()
    assert record.split("\n", 1)[1] == model.python_code + "\n\n" + model.decision_vars_code + "\n"
    assert server.requests == []


def test_the_empty_path_quietly(call, translator, server, capsys):
    translator.result = ""
    assert call(ObjectiveBridgeModel(0, KEY)) is False
    assert capsys.readouterr().out == "" and len(records()) == 1


# --- success -------------------------------------------------------------------------------


@pytest.fixture
def fields(monkeypatch):
    """Recorders in place of the request-field protection."""
    calls = []

    def encrypt(value, iv, password):
        calls.append(("encrypt", value, iv, password))
        return f"E{len(calls)}"

    def get_id_and_date_encrypted(password):
        calls.append(("id", password))
        return f"ID{len(calls)}"

    monkeypatch.setattr(bridge, "encrypt", encrypt)
    monkeypatch.setattr(bridge, "get_id_and_date_encrypted", get_id_and_date_encrypted)
    return calls


def test_success(call, translator, server, fields, capsys):
    model = ObjectiveBridgeModel(0, KEY)
    assert call(model, maximize=False) is True
    assert model.pyomo_func.code == VALID_CODE and model.pyomo_func.maximize is False
    assert capsys.readouterr().out == "Remaining translations: 7\n"
    source = model.python_code + "\n\n" + model.decision_vars_code
    assert pairs(server) == [
        (REGISTER, [("key", "E1"), ("id_and_date_encrypted", "ID2"), ("serviceID", "1"), ("python_code", source),
                    ("pyomo_code", "E3")]),
        (QUOTA, [("key", "E4"), ("id_and_date_encrypted", "ID5"), ("serviceID", "0")]),
    ]
    key_call, id_call, code_call, key_again, id_again = fields
    password = key_call[3]
    assert key_call[:2] == ("encrypt", KEY) and type(key_call[2]) is bytes and len(key_call[2]) == 16
    assert type(password) is str and len(password) == 12
    assert id_call == ("id", password) and code_call == ("encrypt", VALID_CODE, None, password)
    assert (key_again, id_again) == (key_call, id_call)


@pytest.mark.parametrize("quota", ["  Remaining: 3  ", "error", "Error\n"])
def test_quota_texts_printed_unchanged(call, translator, server, capsys, quota):
    server.answer(QUOTA, quota)
    assert call(ObjectiveBridgeModel(0, KEY)) is True
    assert capsys.readouterr().out == quota + "\n"


# --- server failures --------------------------------------------------------------------------


def test_quota_error(call, translator, server, reported):
    server.answer(QUOTA, "Error")
    model = ObjectiveBridgeModel(0, KEY)
    with reported(QUOTA_ERROR):
        call(model)
    assert server.paths == [REGISTER, QUOTA] and model.pyomo_func.code == VALID_CODE


@pytest.mark.parametrize("status", [404, 500, 503, 200])
def test_only_a_successful_quota_reply_is_the_quota(call, translator, server, capsys, status):
    # A body that reads like a quota, under each status.
    server.answer(QUOTA, "Remaining translations: 7", status=status)
    model = ObjectiveBridgeModel(0, KEY)
    capsys.readouterr()
    if status == 200:
        assert call(model) is True
        assert capsys.readouterr() == ("Remaining translations: 7\n", "")
    else:
        with pytest.raises(Exception) as caught:
            call(model)
        assert type(caught.value) is Exception and caught.value.args == FORWARDED
        assert capsys.readouterr() == ("", QUOTA_ERROR + "\n")
    assert server.paths == [REGISTER, QUOTA] and model.pyomo_func.code == VALID_CODE


def test_a_refused_quota_reply(call, translator, server, capsys, monkeypatch):
    class Refused(Exception):
        pass

    def check_response(text):
        raise Refused(text)

    monkeypatch.setattr(bridge, "check_response", check_response)
    with pytest.raises(Refused, match="^Remaining translations: 7$"):
        call(ObjectiveBridgeModel(0, KEY))
    assert capsys.readouterr().out == "" and server.paths == [REGISTER, QUOTA]


def test_a_failed_registration_reply_is_ignored(call, translator, server, capsys):
    server.answer(REGISTER, "Internal error", status=500)
    assert call(ObjectiveBridgeModel(0, KEY)) is True
    assert capsys.readouterr().out == "Remaining translations: 7\n" and server.paths == [REGISTER, QUOTA]


@pytest.mark.parametrize("failure", ["closed-port", "other-ca", "stall"])
def test_transport_failures(call, translator, server, monkeypatch, capsys, failure):
    seen = []
    real_post = requests.post
    if failure == "closed-port":
        monkeypatch.setattr(bridge, "IP", f"127.0.0.1:{closed_port()}")
        expected = requests.ConnectionError
    elif failure == "other-ca":
        monkeypatch.setenv("REQUESTS_CA_BUNDLE", server.other_ca)
        expected = requests.exceptions.SSLError
    else:
        server.answer(REGISTER, STALL)
        expected = requests.exceptions.ReadTimeout

        def spy(url, **kwargs):
            seen.append(kwargs)
            return real_post(url, **{**kwargs, "timeout": 0.5})

        monkeypatch.setattr(requests, "post", spy)
    model = ObjectiveBridgeModel(0, KEY)
    with pytest.raises(expected):
        call(model)
    assert model.pyomo_func.code == VALID_CODE and capsys.readouterr().out == ""
    assert server.paths == ([REGISTER] if failure == "stall" else [])
    if failure == "stall":
        [kwargs] = seen
        assert kwargs["timeout"] == 60 and "verify" not in kwargs


# --- secrets ----------------------------------------------------------------------------------


def test_no_secret_in_clear(call, translator, server, capsys):
    secret_key = "key-SECRET-4242"
    call(ObjectiveBridgeModel(1, secret_key))
    server.answer(QUOTA, "Error")
    with pytest.raises(Exception):
        call(ObjectiveBridgeModel(1, secret_key))
    out, err = capsys.readouterr()
    sent = [body for _, _, body in server.requests] + [v for _, form, _ in server.requests for _, v in form]
    for secret in (secret_key, urllib.parse.quote_plus(secret_key), "ConcreteModel",
                   urllib.parse.quote_plus("ConcreteModel")):
        assert not any(secret in text for text in sent + [out, err, error_records()])


# --- the real translation step ----------------------------------------------------------------


def test_the_real_translation_step(call, server, language_service):
    language_service.reply(answer(VALID))
    model = ObjectiveBridgeModel(0, KEY)
    assert call(model) is True and model.pyomo_func.code == VALID_CODE
    assert len(language_service.requests) == 1 and server.paths == [REGISTER, QUOTA]


def test_no_service_configured(call, server, language_service, monkeypatch):
    monkeypatch.delenv("TOVARIN_LLM_URL")
    model = ObjectiveBridgeModel(0, KEY)
    old = model.pyomo_func = Functions.Pyomo_Function("def old(p, c):\n    return None", True)
    with pytest.raises(utils.LanguageModelServiceError, match=re.escape(
            "No language-model service is configured (set TOVARIN_LLM_URL); no answer was produced.")):
        call(model)
    assert model.pyomo_func is old and records() == []
    assert language_service.requests == [] and server.requests == []


def test_a_recompile_replaces_every_field(call, server, language_service, user_folder):
    other = user_folder({"other_objective.py": """
        def objective(p, c, x):
            return -float(x["take"] @ p["weights"])


        def decision_vars(p, c):
            return None
        """})["other_objective"]
    minimise = VALID.replace("pyo.maximize", "pyo.minimize")
    language_service.reply(answer(VALID), answer(minimise))
    model = ObjectiveBridgeModel(0, KEY)
    assert call(model) is True
    before = field_values(model)
    assert call(model, obj_func=other.objective, decision_vars_func=other.decision_vars, maximize=False) is True
    for name, old, new in zip(("pyomo_func", "maximize", "python_code", "decision_vars_code"), before[2:],
                              field_values(model)[2:]):
        assert new != old if name != "pyomo_func" else new is not old, name
    assert "pyo.minimize" in model.pyomo_func.code and len(server.requests) == 4


# --- end to end ---------------------------------------------------------------------------------


def test_end_to_end(server, language_service):
    language_service.reply(answer(VALID))
    env = {k: v for k, v in os.environ.items() if k not in PROXY_VARIABLES}
    env.update(TOVARIN_LLM_URL=language_service.url, TOVARIN_SERVER_HOST=f"127.0.0.1:{server.port}",
               REQUESTS_CA_BUNDLE=server.ca, NO_PROXY="127.0.0.1")
    done = subprocess.run([sys.executable, str(EXAMPLES / "translate_objective.py")], capture_output=True,
                          text=True, timeout=HANG_SECONDS, env=env)
    assert done.returncode == 0, done.stderr
    assert done.stdout == ("Compilation started.\nRemaining translations: 7\n"
                           "objective=41 chosen=[0, 1, 2, 5, 7]\n")
    assert len(language_service.requests) == 1 and server.paths == [REGISTER, QUOTA]


def test_end_to_end_through_a_stored_text(call, server, language_service):
    language_service.reply(answer(VALID))
    model = ObjectiveBridgeModel(0, KEY)
    assert call(model) is True
    loaded = ObjectiveBridgeModel(0, KEY)
    loaded.load_from_string(model.to_string())
    p, c = KNAPSACK["p"], KNAPSACK["c"]
    lines = []
    for m in (model, loaded):
        _, solutions, _ = solve_pyomo_model(p, c, m.get_pyomo_model(p, c, {}), "highs", m.get_x, {"time_limit": 10})
        x, _, value = solutions[0]
        lines.append(chosen_line(p, x, value))
    assert lines == ["objective=41 chosen=[0, 1, 2, 5, 7]"] * 2


def test_the_example_without_a_service(tmp_path):
    env = {k: v for k, v in os.environ.items() if k != "TOVARIN_LLM_URL"}
    env["TOVARIN_ERROR_LOG_DIR"] = str(tmp_path)
    done = subprocess.run([sys.executable, str(EXAMPLES / "translate_objective.py")], capture_output=True,
                          text=True, timeout=HANG_SECONDS, env=env)
    assert done.returncode == 0, done.stderr
    assert done.stdout == ("skipped: no language-model service configured (set TOVARIN_LLM_URL and "
                           "TOVARIN_SERVER_HOST)\n")
    assert list(tmp_path.iterdir()) == []
