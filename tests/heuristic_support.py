"""Objects and fixtures shared by the Heuristic tests."""

import pytest

import tovarin.optimization.Solver.Heuristic as HM
from tovarin.optimization.Solver.Heuristic import Heuristic

P = {"instance": [1, 2]}
C = {"constants": [3]}
KEY = "acct-key"


class TableObjective:
    """Values read from a table by the solution's "s" entry; every call is
    recorded as (s, p is P, c is C, smooth)."""

    def __init__(self, table=None, default=0.0):
        self.table = dict(table or {})
        self.default = default
        self.calls = []
        self.seen = []

    def evaluate(self, p, c, x, *, smooth):
        key = x.get("s") if isinstance(x, dict) else None
        self.calls.append((key, p is P, c is C, smooth))
        self.seen.append(x)
        return self.table.get(key, self.default)


def table_objective(table=None, default=0.0):
    return TableObjective(table, default)


def model(start, neigh="", improve="", maximize=True, objective=None):
    """A compiled model over C, scored by a table objective unless given."""
    h = Heuristic(objective if objective is not None else table_objective(), C, 0, KEY, maximize)
    h.compile_manually(start, neigh, improve)
    return h


def starts(*solutions, prelude=""):
    """Start code returning the given solutions (written by repr)."""
    return f"{prelude}def start(p, c):\n    return [{', '.join(repr(s) for s in solutions)}]"


def ring(m):
    """Neighbour code over the states 0 .. m-1 in a ring: one neighbour, the next state."""
    return f"def step(p, c, x):\n    return [{{'s': (x['s'] + 1) % {m}}}]"


class FakeTime:
    """Stands in for the time module: perf_counter gives the readings in
    turn, then the last one again."""

    def __init__(self, readings):
        self.readings = list(readings)
        self.count = 0

    def perf_counter(self):
        self.count += 1
        return self.readings.pop(0) if len(self.readings) > 1 else self.readings[0]


@pytest.fixture
def fake_clock(monkeypatch):
    def install(readings):
        clock = FakeTime(readings)
        monkeypatch.setattr(HM, "time", clock)
        return clock

    return install


def count_neighbour_runs(h):
    """Wraps h._neighbors; returns the list that collects each x it runs on."""
    runs = []
    runner = h._neighbors

    def counted(p, c, x):
        runs.append(x)
        return runner(p, c, x)

    h._neighbors = counted
    return runs
