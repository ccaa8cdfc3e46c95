"""Doubles for the progress callbacks and the convergence plots: a scripted Gurobi
callback model, a clock, the progress folder, the front end's restricted reader of
progress.pkl, scripted user-front models, and the market-split instance."""
import importlib.util
import pathlib
import pickle

import pytest


def _load_market_split():
    path = pathlib.Path(__file__).resolve().parents[1] / "examples" / "market_split.py"
    spec = importlib.util.spec_from_file_location("market_split", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


market_split = _load_market_split()


class FakeCallbackModel:
    """What Gurobi hands a callback: cbGet answers from a script (a value, or an
    exception to raise), terminate is recorded."""

    def __init__(self, *script, SolCount=0, ObjVal=None, terminate_error=None):
        self.script = list(script)
        self.asked = []
        self.terminated = 0
        self.terminate_error = terminate_error
        self.SolCount = SolCount
        self.ObjVal = ObjVal

    def cbGet(self, what):
        self.asked.append(what)
        answer = self.script.pop(0)
        if isinstance(answer, BaseException):
            raise answer
        return answer

    def terminate(self):
        self.terminated += 1
        if self.terminate_error is not None:
            raise self.terminate_error


class FakeClock:
    """Stands in for the module's `time`: perf_counter gives `now`, counts its reads,
    and raises once `broken` is set."""

    def __init__(self, now=100.0):
        self.now = now
        self.reads = 0
        self.broken = False

    def perf_counter(self):
        if self.broken:
            raise AssertionError("the clock was read")
        self.reads += 1
        return self.now


@pytest.fixture
def clock(monkeypatch):
    from tovarin.optimization import GurobiHooks

    fake = FakeClock()
    monkeypatch.setattr(GurobiHooks, "time", fake)
    return fake


@pytest.fixture
def hooks_folder(tmp_path, monkeypatch):
    """The progress folder moved below the test's own folder; returns GUI/Temp."""
    from tovarin.optimization import GurobiHooks

    monkeypatch.setattr(GurobiHooks, "__file__", str(tmp_path / "GurobiHooks.so"))
    return tmp_path / "GUI" / "Temp"


class StatusReader(pickle.Unpickler):
    """The front end's reader of progress.pkl: a status is a dict of str and int,
    which need no globals, so any global is refused."""

    def find_class(self, module, name):
        raise pickle.UnpicklingError(f"progress.pkl may not name {module}.{name}")


def read_status(path):
    with open(path, "rb") as file:
        return StatusReader(file).load()


class ScriptedResult:
    def __init__(self, xs, c, solving_time=None):
        self.xs, self.c = xs, c
        if solving_time is not None:
            self.solving_time = solving_time

    def get_list_of_x(self):
        return self.xs

    def get_c(self):
        return self.c


class ScriptedModel:
    """A user-front model whose runs give scripted results, in order: each entry a
    value (one solution {"v": value}), None (no solution), or (value, time)."""

    def __init__(self, *runs, c=None):
        self.runs = list(runs)
        self.c = {} if c is None else c
        self.calls = []

    def optimize(self, p, num_solutions=1, time_limit=None):
        self.calls.append(((p,), {"num_solutions": num_solutions, "time_limit": time_limit}))
        run = self.runs.pop(0)
        value, solving_time = run if isinstance(run, tuple) else (run, None)
        xs = [] if value is None else [{"v": value}]
        return ScriptedResult(xs, self.c, solving_time)


def value_of(p, c, x):
    return x["v"]
