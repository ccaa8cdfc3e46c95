"""The report-creator stand-in: its text, the printed summary and report.json,
the metric names, and the report metrics it has written and runs."""
import json
import os
import types

import numpy as np
import pytest

from loopback_servers import answer
from metric_support import KNAPSACK_ANSWER, M, assembled
from tovarin.optimization.Data import Data
from tovarin.optimization.User.Report import ReportCreator

PICKED = """def metric(p, c, x):
    import numpy as np
    return ["Picked", "Count"], [float(np.sum(x["pick"])), int(x["n"]) + p["a"]]
"""


class Bare:
    """An interface with no attributes: the creator must read none."""

    __slots__ = ()


@pytest.fixture(autouse=True)
def _private(private_tempdir):
    pass


def result():
    xs = [{"pick": np.array([1.0, 0.0]), "n": np.int64(3)}, {"pick": np.array([0.0, 1.0]), "n": 2}]
    return Data({"a": 1}, {}, xs, [np.float64(5.5), 4.0], [np.float32(6.0), 4])


def test_construction_reads_nothing_of_the_interface():
    interface = Bare()
    creator = ReportCreator(interface, "ann")
    assert vars(creator) == {"interface": interface, "user_name": "ann", "metrics": {}}


def test_text_and_round_trip():
    creator = ReportCreator(Bare(), "Zo\u00eb")
    creator.metrics["spread"] = ["def spread(x): return 1", "How spread out it is"]
    text = creator.to_string()
    assert text == json.dumps({"user_name": "Zo\u00eb",
                               "metrics": {"spread": ["def spread(x): return 1", "How spread out it is"]}})
    other = ReportCreator(Bare(), "ann")
    other.load_from_string(text)
    assert other.user_name == "Zo\u00eb" and other.metrics == creator.metrics
    assert ReportCreator(Bare(), "x").to_string() == '{"user_name": "x", "metrics": {}}'


@pytest.mark.parametrize(
    "text",
    [5, "not json", "[]", '{"user_name": "u"}', '{"user_name": 1, "metrics": {}}',
     '{"user_name": "u", "metrics": {"m": ["only source"]}}', '{"user_name": "u", "metrics": {}, "extra": 1}'],
)
def test_bad_texts(text):
    creator = ReportCreator(Bare(), "ann")
    creator.metrics["m"] = ["s", "d"]
    with pytest.raises(ValueError) as caught:
        creator.load_from_string(text)
    assert str(caught.value) == "Not a report-creator text."
    assert creator.user_name == "ann" and creator.metrics == {"m": ["s", "d"]}


def test_printed_summary(capsys):
    ReportCreator(Bare(), "ann").generate_reports(result(), None)
    assert capsys.readouterr().out == "Report for ann: 2 solution(s)\n  0: objective 6.0\n  1: objective 4\n"


def test_report_file(tmp_path):
    folder = tmp_path / "a" / "b"
    ReportCreator(Bare(), "ann").generate_reports(result(), str(folder))
    assert os.listdir(folder) == ["report.json"]
    report = json.loads((folder / "report.json").read_text())
    assert report == {"user_name": "ann", "solutions": [{"pick": [1.0, 0.0], "n": 3}, {"pick": [0.0, 1.0], "n": 2}],
                      "pyomo_values": [5.5, 4.0], "objective_values": [6.0, 4]}
    ReportCreator(Bare(), "bob").generate_reports(result(), str(folder))
    assert json.loads((folder / "report.json").read_text())["user_name"] == "bob"
    assert os.listdir(folder) == ["report.json"]


def test_metric_names_and_deletion():
    creator = ReportCreator(Bare(), "ann")
    creator.metrics.update({"a": ["s", "d"], "b": ["s", "d"]})
    assert creator.get_all_user_metric_names() == ["a", "b"]
    assert creator.delete_metric("a") is True and creator.delete_metric("a") is False
    assert creator.get_all_user_metric_names() == ["b"]


class Model:
    def get_key(self):
        return "acct-k3y"

    def to_string(self):
        return "MODEL TEXT"


def test_a_metric_written_on_request(language_service, capsys):
    language_service.reply(answer(KNAPSACK_ANSWER), answer("```python\n" + KNAPSACK_ANSWER + "```"))
    creator = ReportCreator(types.SimpleNamespace(get_model=Model), "ann")
    creator.metrics["old"] = ("s", "d")
    assert creator.generate_metric_with_user_prompt("how much room is left") == ""
    source = assembled(KNAPSACK_ANSWER, "```python\n" + KNAPSACK_ANSWER + "```")
    assert creator.metrics == {"old": ("s", "d"),
                               "Spare capacity": (source, "The capacity left over by the packed items.")}
    assert capsys.readouterr().out == "Successfully added a metric with name 'Spare capacity'\n"
    first = language_service.requests[0]
    assert first.headers["Authorization"] == "Bearer acct-k3y" and "acct-k3y" not in first.body.decode()
    assert "MODEL TEXT\n" in first.json["prompt"] and "how much room is left" in first.json["prompt"]


def test_reports_carry_the_metrics(capsys, tmp_path):
    creator = ReportCreator(Bare(), "ann")
    creator.metrics["picked"] = (PICKED, "How many are picked")
    creator.metrics["spare"] = ["def metric(p, c, x):\n    return ['Spare'], [c.get('room', 'none')]", "d"]
    creator.generate_reports(result(), None)
    assert capsys.readouterr().out == (
        "Report for ann: 2 solution(s)\n"
        "  0: objective 6.0\n    Picked: 1.0\n    Count: 4\n    Spare: none\n"
        "  1: objective 4\n    Picked: 1.0\n    Count: 3\n    Spare: none\n"
    )
    creator.generate_reports(result(), str(tmp_path))
    report = json.loads((tmp_path / "report.json").read_text())
    assert report["metrics"] == {"picked": [[["Picked", "Count"], [1.0, 4]], [["Picked", "Count"], [1.0, 3]]],
                                 "spare": [[["Spare"], ["none"]], [["Spare"], ["none"]]]}
    assert list(report) == ["user_name", "solutions", "pyomo_values", "objective_values", "metrics"]


def test_a_failing_metric_reports_its_trace(tmp_path):
    creator = ReportCreator(Bare(), "ann")
    creator.metrics["broken"] = ("def metric(p, c, x):\n    return ['b'], [1 / 0]", "d")
    creator.generate_reports(result(), str(tmp_path))
    pairs = json.loads((tmp_path / "report.json").read_text())["metrics"]["broken"]
    assert [labels for labels, _ in pairs] == [["RUNTIME ERROR"]] * 2
    assert pairs[0][1][0].endswith("ZeroDivisionError: division by zero\n")


@pytest.mark.parametrize(
    "source, message",
    [
        ("import os\n" + PICKED, "Metric code rejected: line 1: import of 'os' is not allowed"),
        ("def metric(p, c, x):\n    return ['a'], [None]", M + " (<class 'NoneType'>, None)"),
    ],
)
def test_a_refused_metric_writes_nothing(source, message, reported, tmp_path):
    creator = ReportCreator(Bare(), "ann")
    creator.metrics["m"] = (source, "d")
    with reported(message):
        creator.generate_reports(result(), str(tmp_path / "out"))
    assert not (tmp_path / "out").exists()
    with reported(message):
        creator.generate_reports(result(), None)
