import pathlib
import textwrap
import types

import numpy as np
import pytest

import tovarin.optimization.User.ScoreFunction as module
from conftest import error_records
from loopback_servers import answer
from metric_support import KNAPSACK_ANSWER, ROUTE_ANSWER, ROUTE_ANSWER_2, assembled
from tovarin.optimization.User.Access import metric_samples
from tovarin.optimization.User.ScoreFunction import ScoreFunction, generate_metric, get_metric_description, get_metric_name
from tovarin.utils.utils import LanguageModelServiceError

GOLDEN_PROMPT = (pathlib.Path(__file__).parent / "data" / "metric_prompt.txt").read_text(encoding="utf-8")
RETRY = (
    "Running your code threw an error. Please try another approach for the metric function. Be specially careful "
    "when it comes to accessing with values in p, c and x (they are dict with keys being strings and values being "
    "int/float or numpy array)"
)
QUOTA = "Your account has no more quota."
NAMED = "def metric(p, c, x):\n    # Metric name:  Total weight \n    # Metric description: All the weight. \n    return ['w'], [1]\n"
UNNAMED = "def metric(p, c, x):\n    return ['w'], [2]\n"
GOLDEN_SOURCE = (
    "\ndef metric(p, c, x):\n    try:\n        \n\n        def metric(p, c, x):\n            # Metric name:  Total "
    "weight \n            return ['w'], [1]\n\n\n        return metric(p, c, x)\n    except BaseException:\n        \n"
    "        def metric(p, c, x):\n            return ['w'], [2]\n        return metric(p, c, x)"
)
NAME_LINES = ["\n\nThink of a name for this metric (should be only a few words)",
              "Only output the name, no further explanations.", "Your output should be just a few words."]
DESCRIPTION_LINES = ["\n\nThink of a description for this metric (should be 1-3 sentences)",
                     "Only output the description, no further explanations.", "Your output should be 1-3 sentences."]


@pytest.fixture(autouse=True)
def samples(monkeypatch):
    monkeypatch.setattr(module, "metric_samples", types.SimpleNamespace(get_metric_samples=lambda: "SAMPLES\n"))


def prompts(service):
    return [request.json["prompt"] for request in service.requests]


def settings_of(request):
    return (request.json["model"], request.json["temperature"], request.json["top_p"])


def framed(answer_text):
    return "\n\n[BEGIN OF YOUR ANSWER]\n\n" + answer_text + "\n\n[END OF YOUR ANSWER]\n\n"


class TestChecks:
    @pytest.mark.parametrize(
        "args, message",
        [
            ((5, "m", "", "", "r", {}), "'key' must be a string, but got type <class 'int'>"),
            (("k", None, "", "", "r", {}), "'model_text' must be a string, but got type <class 'NoneType'>"),
            (("k", "m", 1.5, "", "r", {}), "'name' must be a string, but got type <class 'float'>"),
            (("k", "m", "", [], "r", {}), "'description' must be a string, but got type <class 'list'>"),
            (("k", "m", "", "", b"r", {}), "'user_request' must be a string, but got type <class 'bytes'>"),
            (("k", "m", "", "", "r", []), "'metric_dict' must be a dict, but got type <class 'list'>"),
            (("k", "m", "\u00fc" * 501, "", "r", {}), "'metric_name' must not have more than 500 characters, but got 501"),
            (("k", "m", "", "\u00fc" * 3001, "r", {}),
             "'metric_description' must not have more than 3000 characters, but got 3001"),
            (("k", "m", "", "", "\u00fc" * 5001, {}),
             "'user_request' must not have more than 5000 characters, but got 5001"),
            (("k", "m", "\u00fc" * 501, "", "r", None), "'metric_dict' must be a dict, but got type <class 'NoneType'>"),
            ((5, "m", "\u00fc" * 501, "", "\u00fc" * 5001, {}), "'key' must be a string, but got type <class 'int'>"),
        ],
    )
    def test_refused_before_anything_is_sent(self, args, message, reported, language_service):
        with reported(message):
            generate_metric(*args)
        assert language_service.requests == []
        if isinstance(args[5], dict):
            assert args[5] == {}

    @pytest.mark.parametrize("name, description, request_text", [
        ("\u00fc" * 500, "", "r"), ("", "\u00fc" * 3000, "r"), ("", "", "\u00fc" * 5000)])
    def test_the_limits_themselves_pass(self, name, description, request_text, language_service, capsys):
        language_service.reply(answer(NAMED), answer(UNNAMED))
        d = {}
        assert generate_metric("k", "m", name, description, request_text, d) == ""
        assert list(d) == ["Total weight"] and len(language_service.requests) == 2


class TestPrompt:
    def test_golden_first_request(self, language_service):
        language_service.reply(answer(NAMED), answer(UNNAMED))
        generate_metric("k", "MODEL", "", "", "REQ", {})
        first = language_service.requests[0]
        assert first.json["prompt"] == GOLDEN_PROMPT
        assert settings_of(first) == ("gemini-2.0-flash-exp", 0.2, 0.95)
        assert first.path == "/v1/answer" and set(first.json) == {"model", "prompt", "temperature", "top_p"}

    @pytest.mark.parametrize(
        "name, description, wish",
        [
            ("", "", "\nCreate an additional metric.\n\n"),
            ("", "D", "\nCreate an additional metric for the following metric description:\nD\n\n"),
            ("N", "", "\nCreate an additional metric for the following metric name:\nN\n\n"),
            ("N", "D", "\nCreate an additional metric for the following metric name and metric description:\n"
                       "Metric name: N\nMetric description: D\n\n"),
            ("  ", "", "\nCreate an additional metric for the following metric name:\n  \n\n"),
        ],
        ids=["none", "description", "name", "both", "blank-name"],
    )
    def test_the_wish(self, name, description, wish, language_service):
        language_service.reply(answer(NAMED), answer(UNNAMED))
        generate_metric("k", "MODEL", name, description, "REQ", {})
        plain = "\nCreate an additional metric.\n\n"
        assert prompts(language_service)[0] == GOLDEN_PROMPT.replace(plain, wish, 1)

    def test_an_empty_request_leaves_empty_lines(self, language_service):
        language_service.reply(answer(NAMED), answer(UNNAMED))
        generate_metric("k", "MODEL", "", "", "", {})
        expected = GOLDEN_PROMPT.replace("\nREQ\n", "\n\n")
        assert prompts(language_service)[0] == expected and GOLDEN_PROMPT.count("\nREQ\n") == 3

    def test_the_installed_examples_sit_between_the_markers(self, language_service, monkeypatch):
        monkeypatch.setattr(module, "metric_samples", metric_samples)
        language_service.reply(answer(NAMED), answer(UNNAMED))
        generate_metric("k", "MODEL", "", "", "REQ", {})
        text = metric_samples.get_metric_samples()
        assert "return labels, values" in text
        opening, closing = "\n<BEGIN OF EXAMPLE METRIC FUNCTIONS>\n\n", "\n<END OF EXAMPLE METRIC FUNCTIONS>\n"
        assert prompts(language_service)[0] == GOLDEN_PROMPT.replace(opening + "SAMPLES\n" + closing,
                                                                     opening + text + closing)


class TestSecondRequest:
    @pytest.mark.parametrize("first", [NAMED, QUOTA])
    def test_the_second_request_carries_the_first_answer(self, first, language_service):
        language_service.reply(answer(first), answer(UNNAMED))
        generate_metric("k", "MODEL", "", "", "REQ", {})
        one, two = prompts(language_service)[:2]
        assert one == GOLDEN_PROMPT
        assert two == one + framed(first) + RETRY + "\n"
        assert settings_of(language_service.requests[1]) == ("gemini-2.0-flash-exp", 0.2, 0.95)


class TestAssembly:
    def test_golden_source(self, language_service):
        fenced = "```python\ndef metric(p, c, x):\n    # Metric name:  Total weight \n    return ['w'], [1]\n```\n"
        language_service.reply(answer(fenced), answer("def metric(p, c, x):\n    return ['w'], [2]"),
                               answer("Weight of it"))
        d = {}
        assert generate_metric("k", "m", "", "", "r", d) == ""
        assert d == {"Total weight": (GOLDEN_SOURCE, "Weight of it")}

    def test_fenced_and_bare_answers_give_the_same_source(self, language_service):
        language_service.reply(answer("```python" + NAMED + "```"), answer("```" + UNNAMED + "```"),
                               answer(NAMED), answer(UNNAMED))
        fenced, bare = {}, {}
        generate_metric("k", "m", "", "", "r", fenced)
        generate_metric("k", "m", "", "", "r", bare)
        assert fenced == bare == {"Total weight": (assembled(NAMED, UNNAMED), "All the weight.")}

    def test_lines_are_split_and_blanks_kept_as_textwrap_does(self, language_service):
        odd = NAMED + "    a = 1\u2028b = 2\r\n   \n\x0c\n\tc = 3\x85d = 4\n"
        language_service.reply(answer(odd), answer(UNNAMED))
        d = {}
        generate_metric("k", "m", "", "", "r", d)
        assert d["Total weight"][0] == (
            "\ndef metric(p, c, x):\n    try:\n        " + textwrap.indent("\n" + odd, 8 * " ")
            + "\n        return metric(p, c, x)\n    except BaseException:\n        "
            + textwrap.indent("\n" + UNNAMED, 8 * " ") + "\n        return metric(p, c, x)")


class TestNames:
    def test_from_the_first_answer(self, language_service):
        language_service.reply(answer(NAMED), answer(UNNAMED.replace("return", "# Metric name: Other\n    return")))
        d = {}
        generate_metric("k", "m", "", "", "r", d)
        assert list(d) == ["Total weight"] and d["Total weight"][1] == "All the weight."
        assert len(language_service.requests) == 2

    def test_from_the_second_answer(self, language_service):
        language_service.reply(answer(UNNAMED), answer(NAMED))
        d = {}
        generate_metric("k", "m", "", "", "r", d)
        assert list(d) == ["Total weight"] and d["Total weight"][1] == "All the weight."

    def test_both_asked_for_and_stored_as_answered(self, language_service):
        language_service.reply(answer(UNNAMED), answer(UNNAMED), answer(" Hours \n"), answer(" Per worker. \n"))
        d = {}
        generate_metric("acct-k", "m", "given", "also given", "r", d)
        source = assembled(UNNAMED, UNNAMED)
        assert d == {" Hours \n": (source, " Per worker. \n")}
        name, description = language_service.requests[2:]
        assert name.json["prompt"] == source + "\n" + "\n".join(NAME_LINES) + "\n"
        assert description.json["prompt"] == source + "\n" + "\n".join(DESCRIPTION_LINES) + "\n"
        assert settings_of(name) == settings_of(description) == ("gemini-2.0-flash-exp", 0.2, 0.5)
        assert name.headers["Authorization"] == "Bearer acct-k"

    def test_only_the_name_missing(self, language_service):
        described = UNNAMED.replace("return", "# Metric description:  Twice. \n    return")
        language_service.reply(answer(described), answer(UNNAMED), answer("Two"))
        d = {}
        generate_metric("k", "m", "", "", "r", d)
        assert d == {"Two": (assembled(described, UNNAMED), "Twice.")}
        assert len(language_service.requests) == 3

    @pytest.mark.parametrize("ask, lines", [(get_metric_name, NAME_LINES), (get_metric_description, DESCRIPTION_LINES)])
    def test_naming_functions(self, ask, lines, language_service):
        language_service.reply(answer("  Raw \n"))
        assert ask("k", "SRC") == "  Raw \n"
        assert prompts(language_service) == ["SRC\n" + "\n".join(lines) + "\n"]
        language_service.reply(answer("x"))
        assert ask(func_code="SRC", key="k") == "x"


class TestQuota:
    @pytest.mark.parametrize("which", [0, 1])
    def test_the_notice_is_returned_and_nothing_stored(self, which, language_service, capsys):
        answers = [NAMED, UNNAMED]
        answers[which] = "Sorry. " + QUOTA
        language_service.reply(*(answer(a) for a in answers))
        d = {"kept": ("s", "d")}
        assert generate_metric("k", "m", "", "", "r", d) == QUOTA
        assert d == {"kept": ("s", "d")} and len(language_service.requests) == 2
        assert capsys.readouterr() == ("", "")


class TestStore:
    def test_new_and_replaced_entries(self, language_service, capsys):
        language_service.reply(answer(NAMED), answer(UNNAMED))
        d = {"Total weight": ("old", "old"), "other": ("s", "d")}
        assert generate_metric("k", "m", "", "", "r", metric_dict=d) == ""
        assert d == {"Total weight": (assembled(NAMED, UNNAMED), "All the weight."), "other": ("s", "d")}
        assert type(d["Total weight"]) is tuple
        assert capsys.readouterr() == ("Successfully added a metric with name 'Total weight'\n", "")


class TestFailures:
    def test_no_service(self, monkeypatch, language_service):
        monkeypatch.delenv("TOVARIN_LLM_URL")
        d = {}
        with pytest.raises(LanguageModelServiceError) as caught:
            generate_metric("acct-k3y", "model text", "", "", "hours per worker", d)
        assert str(caught.value) == (
            "No language-model service is configured (set TOVARIN_LLM_URL); no answer was produced.")
        assert isinstance(caught.value, RuntimeError)
        assert d == {} and language_service.requests == [] and error_records() == ""

    @pytest.mark.parametrize("failing", [1, 2, 3])
    def test_a_failing_request(self, failing, language_service, capsys):
        script = [answer(UNNAMED), answer(UNNAMED), answer("N"), answer("D")][:failing - 1]
        language_service.reply(*script, (503, {"error": "busy"}))
        d = {"kept": ("s", "d")}
        with pytest.raises(LanguageModelServiceError) as caught:
            generate_metric("k", "m", "", "", "r", d)
        assert str(caught.value) == "The language-model service answered with status 503."
        assert d == {"kept": ("s", "d")} and len(language_service.requests) == failing
        assert error_records() == "" and capsys.readouterr() == ("", "")


def test_the_key_travels_only_in_the_header(language_service, capsys):
    key = "acct-k3y-U5"
    language_service.reply(answer(UNNAMED), answer(UNNAMED), answer("Name"), answer("Description"))
    d = {}
    generate_metric(key, "MODEL", "", "", "REQ", d)
    language_service.reply((503, "busy"))
    with pytest.raises(LanguageModelServiceError):
        generate_metric(key, "MODEL", "", "", "REQ", d)
    out, err = capsys.readouterr()
    assert len(language_service.requests) == 5
    for request in language_service.requests:
        assert request.headers["Authorization"] == "Bearer " + key
        assert key not in request.path and key.encode() not in request.body
        assert all(key not in value for name, value in request.headers.items() if name != "Authorization")
    assert key not in out + err + error_records() + repr(d)


def route_values(dist, order, limit):
    legs = [float(dist[order[i], order[(i + 1) % len(order)]]) for i in range(len(order))]
    total, longest = sum(legs), max(legs)
    return [round(total, 3), round(longest, 3), round(longest / total, 4), "yes" if total <= limit else "no"]


LABELS = ["Route length", "Longest leg", "Share of longest leg", "Within limit"]


class TestEndToEnd:
    def generated(self, service, first, second=ROUTE_ANSWER_2):
        service.reply(answer(first), answer(second))
        d = {}
        assert generate_metric("k", "a tour over five cities", "", "", "length of my route", d) == ""
        ((name, (source, description)),) = d.items()
        assert name == "Route quality" and description.startswith("Length of the tour")
        return source

    def tour(self):
        rng = np.random.default_rng(3)
        points = rng.random((5, 2)) * 40.0
        dist = np.sqrt(((points[:, None, :] - points[None, :, :]) ** 2).sum(axis=2))
        return {"dist": dist}, {"max_length": 120.0}, {"order": np.array([0, 2, 1, 4, 3])}

    def test_end_to_end_the_route_metric(self, language_service):
        source = self.generated(language_service, ROUTE_ANSWER)
        p, c, x = self.tour()
        assert ScoreFunction(source).evaluate(p, c, x) == (LABELS, route_values(p["dist"], x["order"], 120.0))

    def test_end_to_end_the_second_answer_takes_over(self, language_service):
        broken = ROUTE_ANSWER.replace('dist = p["dist"]', 'dist = p["distances"]')
        source = self.generated(language_service, broken)
        p, c, x = self.tour()
        assert ScoreFunction(source).evaluate(p, c, x) == (LABELS, route_values(p["dist"], x["order"], 120.0))

    def test_end_to_end_a_syntax_error_fails_the_whole_source(self, language_service):
        source = self.generated(language_service, ROUTE_ANSWER.replace("for i in range(n):", "for i in range(n)"))
        labels, values = ScoreFunction(source).evaluate(*self.tour())
        assert labels == ["RUNTIME ERROR"] and values[0].splitlines()[-1].startswith("SyntaxError")

    def test_end_to_end_a_knapsack_metric(self, language_service):
        language_service.reply(answer(KNAPSACK_ANSWER), answer(KNAPSACK_ANSWER))
        d = {}
        generate_metric("k", "knapsack", "", "", "room left", d)
        source, _ = d["Spare capacity"]
        p = {"weights": np.array([3.0, 4.0, 5.0])}
        assert ScoreFunction(source).evaluate(p, {"capacity": 10.0}, {"take": np.array([1, 0, 1])}) == (
            ["Spare capacity"], [2.0])
