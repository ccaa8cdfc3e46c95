import pytest

from loopback_servers import answer
from objective_support import EMPTY, KEY, OS, OS_CODE, VALID, VALID_CODE, fenced, hostile_builders, p_val
from source_support import KNAPSACK
from tovarin.optimization.ObjectiveBridge import utils as bridge_utils

PYTHON_CODE = "def objective(p, c, x):\n    return float(x['take'] @ p['values'])\n"
DECISION_VARS_CODE = "def decision_vars(p, c):\n    return None\n"
DIVIDES = fenced("def build(p, c):\n    return 1 / 0")
RETURNS_DICT = fenced("def build(p, c):\n    return {}")


def find(num_trials=1, c=None, P_val=None, key=KEY, verbose=0):
    failed_codes, failures = [], []
    result = bridge_utils.find_pyomo_code(
        key, PYTHON_CODE, DECISION_VARS_CODE, dict(KNAPSACK["c"]) if c is None else c, True,
        p_val() if P_val is None else P_val, failed_codes, failures, num_trials, False, verbose, "highs")
    return result, failed_codes, failures


@pytest.mark.parametrize(
    "answers, trials, result, failed_codes",
    [
        ([VALID], 1, VALID_CODE, []),
        ([EMPTY], 1, "", [""]),
        ([OS], 1, "", [OS_CODE]),
        ([OS, VALID], 2, VALID_CODE, [OS_CODE]),
        ([VALID_CODE], 1, VALID_CODE, []),
    ],
    ids=["valid", "empty", "os", "os-then-valid", "unfenced"],
)
def test_answers(language_service, answers, trials, result, failed_codes):
    language_service.reply(*[answer(text) for text in answers])
    got, codes, failures = find(trials)
    assert got == result and codes == failed_codes
    assert len(language_service.requests) == len(answers) and len(failures) == len(codes)
    if answers[0] == EMPTY:
        assert failures == ["The answer holds no code."]
    if answers[0] == OS:
        assert failures == ["line 1: import of 'os' is not allowed"]
    if len(answers) == 2:
        first, second = (r.json["prompt"] for r in language_service.requests)
        assert second == first + "\n\nYour previous answer was rejected: line 1: import of 'os' is not allowed"


@pytest.mark.parametrize(
    "reply, reason",
    [
        (DIVIDES, "building a model for the first row of P_val failed: ZeroDivisionError: division by zero"),
        (RETURNS_DICT, "the builder returned <class 'dict'> instead of a pyomo ConcreteModel"),
        (fenced("def build(p, c):\n    raise SystemExit(3)"),
         "building a model for the first row of P_val raised SystemExit: 3"),
    ],
    ids=["divides", "dict", "exit"],
)
def test_answers_that_do_not_build(language_service, capsys, reply, reason):
    language_service.reply(answer(reply))
    assert find(verbose=1)[1:] == ([reply.split("```python\n")[1].split("\n```")[0]], [reason])
    assert capsys.readouterr().out == f"Translation attempt 1 of 1 rejected: {reason}\n"


@pytest.mark.parametrize("num_trials", [0, "x", True, None, -3])
def test_one_trial_unless_a_positive_int(language_service, num_trials):
    language_service.reply(answer(EMPTY))
    assert find(num_trials) == ("", [""], ["The answer holds no code."])
    assert len(language_service.requests) == 1


def test_every_trial_is_reported(language_service, capsys):
    language_service.reply(answer(EMPTY), answer(OS), answer(EMPTY))
    assert find(3, verbose=1)[0] == ""
    assert capsys.readouterr().out == (
        "Translation attempt 1 of 3 rejected: The answer holds no code.\n"
        "Translation attempt 2 of 3 rejected: line 1: import of 'os' is not allowed\n"
        "Translation attempt 3 of 3 rejected: The answer holds no code.\n")


def test_the_prompt(language_service):
    import numpy as np
    import pandas as pd

    language_service.reply(answer(VALID))
    c = {"capacity": 15, "secret_constant": 987654321, "weights_scale": np.array([987654321, 2])}
    P_val = pd.DataFrame({"values": [KNAPSACK["p"]["values"]], "weights": [KNAPSACK["p"]["weights"]],
                          "marker": [987654321]})
    assert find(c=c, P_val=P_val, key="secret-account-key")[0] == VALID_CODE
    [request] = language_service.requests
    prompt = request.json["prompt"]
    assert PYTHON_CODE in prompt and DECISION_VARS_CODE in prompt
    assert "987654321" not in prompt and "secret-account-key" not in request.body.decode()
    assert "build(p, c)" in prompt and "maximised" in prompt
    for described in ("'capacity': int", "'weights_scale': numpy.ndarray of shape (2,)",
                      "'values': numpy.ndarray of shape (8,)", "'marker': int"):
        assert described in prompt
    assert (request.json["model"], request.json["temperature"], request.json["top_p"]) == (
        "gemini-2.0-flash-exp", 0.2, 0.95)
    assert request.headers["Authorization"] == "Bearer secret-account-key"


def test_service_errors_pass_out(language_service, monkeypatch):
    from tovarin.utils.utils import LanguageModelServiceError

    monkeypatch.delenv("TOVARIN_LLM_URL")
    failed_codes, failures = [], []
    with pytest.raises(LanguageModelServiceError):
        bridge_utils.find_pyomo_code(KEY, PYTHON_CODE, DECISION_VARS_CODE, {}, True, p_val(), failed_codes, failures,
                                     1, False, 1, None)
    assert (failed_codes, failures) == ([], []) and language_service.requests == []


HOSTILE_NAMES = sorted(hostile_builders("m"))


@pytest.mark.parametrize("name", HOSTILE_NAMES)
def test_hostile_replies_are_refused_before_any_build(language_service, tmp_path, monkeypatch, name):
    import tovarin.optimization.Functions as functions

    marker = tmp_path / "marker"
    source, reason = hostile_builders(marker)[name]
    built = []
    monkeypatch.setattr(functions, "Pyomo_Function", lambda *args: built.append(args))
    language_service.reply(answer(fenced(source)))
    assert find() == ("", [source.rstrip("\n")], [reason])
    assert built == [] and not marker.exists()
