"""Doubles of the user front for the facade's tests: a model that records every
call, round-trips its text and raises from a named method, and a report creator
that records what it saw of its interface. The `doubles` fixture patches both
into the Interface module and hands over the shared call log."""
import os
import pathlib
import re
import stat

import pytest

import tovarin.optimization.User.Interface as interface_module

ROOT = pathlib.Path(__file__).resolve().parents[1]
ADDRESS = re.search(r'support_address = "([^"]+)"', (ROOT / "src" / "bind" / "settings" / "settings.hpp").read_text()).group(1)
FORWARDED = ("InternalErrorForwarding",)


def record_count(records):
    return len(re.findall(r"^--- ", records, re.M))


class Result:
    """What optimize returns: the solutions found."""

    def __init__(self, list_of_x):
        self.list_of_x = list_of_x


class Doubles:
    def __init__(self):
        self.calls = []
        # method name -> exception raised by the fake model's method
        self.failures = {}
        self.result = Result([{"x": 1}])
        self.answer = "the answer"
        self.scratch_folders = []

    def names(self):
        return [call[0] for call in self.calls]


def make_fake_model(doubles):
    class FakeModel:
        def __init__(self, key=None, model_name=None):
            doubles.calls.append(("Model", {"key": key, "model_name": model_name}))
            self._fail("Model")
            self.key, self.model_name, self.text = key, model_name, "M"

        def _fail(self, name):
            if name in doubles.failures:
                raise doubles.failures[name]

        def _record(self, name, *args, **kwargs):
            doubles.calls.append((name, self, args, kwargs))
            self._fail(name)

        def get_key(self):
            self._record("get_key")
            return self.key

        def get_model_name(self):
            self._record("get_model_name")
            return self.model_name

        def to_string(self):
            self._record("to_string")
            return self.text

        def load_from_string(self, text):
            self._record("load_from_string", text)
            self.text = text

        def save(self, path):
            folder = os.path.dirname(path)
            doubles.scratch_folders.append((folder, stat.S_IMODE(os.stat(folder).st_mode)))
            self._record("save", path)
            pathlib.Path(path).write_text(self.text)

        def load(self, path):
            self._record("load", path)
            self.text = pathlib.Path(path).read_text()

        def adjust_model(self, request):
            self._record("adjust_model", request)
            self.text = self.text + "+" + request

        def optimize(self, p, num_solutions, solver_params=None, live_progress=False):
            self._record("optimize", p, num_solutions, solver_params=solver_params, live_progress=live_progress)
            return doubles.result

        def _Model__ask(self, *args):
            self._record("ask", *args)
            return doubles.answer

    return FakeModel


def make_fake_report_creator(doubles):
    class FakeReportCreator:
        def __init__(self, interface, user_name):
            self.interface, self.user_name = interface, user_name
            self.seen = list(vars(interface))
            self.text = "R"
            doubles.calls.append(("ReportCreator", self))
            if "ReportCreator" in doubles.failures:
                raise doubles.failures["ReportCreator"]

        def to_string(self):
            return self.text

        def load_from_string(self, text):
            doubles.calls.append(("report load_from_string", self, text))
            self.text = text

        def generate_reports(self, data, saving_folder_path):
            doubles.calls.append(("generate_reports", self, data, saving_folder_path))

        def generate_metric_with_user_prompt(self, user_request):
            return ("metric", user_request)

        def get_all_user_metric_names(self):
            return doubles.answer

        def delete_metric(self, name):
            return ("deleted", name)

    return FakeReportCreator


@pytest.fixture
def doubles(monkeypatch):
    d = Doubles()
    d.Model = make_fake_model(d)
    d.ReportCreator = make_fake_report_creator(d)
    monkeypatch.setattr(interface_module, "Model", d.Model)
    monkeypatch.setattr(interface_module, "ReportCreator", d.ReportCreator)
    return d
