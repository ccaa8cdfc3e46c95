"""The report-creator stand-in: its text, the printed summary and report.json,
the metric names, and metric calls that this build cannot serve yet."""
import json
import os
import types

import numpy as np
import pytest

from tovarin.optimization.Data import Data
from tovarin.optimization.User.Report import ReportCreator

NO_METRICS = "Report metrics are not available in this build yet."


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


def test_metric_calls_are_not_available_yet(tmp_path):
    interface = types.SimpleNamespace(get_model=lambda: pytest.fail("the interface was asked for its model"))
    creator = ReportCreator(interface, "ann")
    with pytest.raises(NotImplementedError) as caught:
        creator.generate_metric_with_user_prompt("how spread out")
    assert str(caught.value) == NO_METRICS
    creator.metrics["m"] = ["s", "d"]
    with pytest.raises(NotImplementedError) as caught:
        creator.generate_reports(result(), str(tmp_path))
    assert str(caught.value) == NO_METRICS and os.listdir(tmp_path) == []
