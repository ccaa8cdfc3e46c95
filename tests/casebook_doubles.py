"""Doubles for the solver casebook: a recording user front, a fake clock, a
logging stdout, allowed-solver lists, a generate_P recorder, a recording
DecisionVars, a constraint audit and the plain reference builders."""
import types

import numpy as np
import pyomo.environ as pyo

import plain_casebook as reference

LINUX = ["gurobi", "scip", "tovarin", "highs", "couenne", "bonmin", "ipopt"]
PLACEHOLDER_LENGTH = 30


class Events(list):
    """One log of everything the doubles see, in order."""

    def kinds(self):
        return [event[0] for event in self]


class FakeClock:
    """perf_counter reads 100.0, 100.25, 100.5, ... and logs each read."""

    def __init__(self, events, start=100.0, step=0.25):
        self.events, self.now, self.step = events, start, step

    def perf_counter(self):
        value = self.now
        self.now += self.step
        self.events.append(("clock", value))
        return value


class LoggingStdout:
    """sys.stdout that logs every write and keeps the text."""

    def __init__(self, events):
        self.events, self.parts = events, []

    def write(self, text):
        self.parts.append(text)
        self.events.append(("write", text))
        return len(text)

    def flush(self):
        pass

    @property
    def text(self):
        return "".join(self.parts)


class Result:
    """A Data as the driver reads it: pyomo_values, logged when read."""

    def __init__(self, events, values):
        self._events, self._values = events, values

    @property
    def pyomo_values(self):
        self._events.append(("pyomo_values", self._values))
        return self._values


def tower_grids(size):
    """No tower, one tower in the middle, and every cell a tower."""
    one = np.zeros((size, size))
    one[size // 2, size // 2] = 1
    return [np.zeros((size, size)), one, np.ones((size, size))]


class RecordingFront:
    """Stands in for the user-front Model class. Every constructor, compile
    and optimize call goes to the log with its keywords. optimize calls the
    decision-variable builder by reference; a Pyomo model returns the next
    scripted values without building the model, an objective model prices
    three grids with obj_func and returns the best. `fail` maps (block, run)
    (both from 1) to an exception raised by that optimize call."""

    def __init__(self, events, values=None, fail=None, on_optimize=None):
        self.events = events
        self.values = list(values) if values is not None else None
        self.fail = fail or {}
        self.on_optimize = on_optimize
        self.models = []
        self.vars = []
        self.priced = []

    def __call__(self, **kwargs):
        self.events.append(("Model", kwargs))
        model = _RecordedModel(self, len(self.models) + 1, kwargs)
        self.models.append(model)
        return model


class _RecordedModel:
    def __init__(self, front, block, kwargs):
        self.front, self.block, self.kwargs = front, block, kwargs
        self.runs = 0

    def compile(self, **kwargs):
        self.front.events.append(("compile", kwargs))
        self.compiled = kwargs

    def optimize(self, **kwargs):
        front = self.front
        front.events.append(("optimize", kwargs))
        self.runs += 1
        if front.on_optimize is not None:
            front.on_optimize(kwargs)
        failure = front.fail.get((self.block, self.runs))
        if failure is not None:
            raise failure
        p = kwargs["p"]
        front.vars.append(self.compiled["decision_vars_func"](p, {}))
        if "obj_func" in self.compiled:
            size = int(p["size"])
            priced = [(self.compiled["obj_func"](p, {}, {"tower_placements": grid}), k)
                      for k, grid in enumerate(tower_grids(size))]
            front.priced.append(priced)
            return Result(front.events, [min(priced)[0]])
        values = front.values.pop(0) if front.values else [1.5]
        return Result(front.events, values)


class CountingAllowed:
    """get_allowed_solvers that answers `answers(call number)` (from 1) and
    logs each call."""

    def __init__(self, answers, events=None):
        self.answers, self.calls, self.events = answers, 0, events

    def __call__(self):
        self.calls += 1
        if self.events is not None:
            self.events.append(("allowed", self.calls))
        return self.answers(self.calls)


def generate_P_recorder(events):
    """A stand-in for the package top whose generate_P logs its keywords and
    returns the real generate_P's frame."""
    from tovarin.Demos import TowerPlacement

    def generate_P(**kwargs):
        events.append(("generate_P", kwargs))
        frame = TowerPlacement.generate_P(**kwargs)
        recorded.frames.append(frame)
        return frame

    recorded = types.SimpleNamespace(frames=[])
    top = types.SimpleNamespace(Demos=types.SimpleNamespace(TowerPlacement=types.SimpleNamespace(generate_P=generate_P)))
    return top, recorded


class RecordingDecisionVars:
    """DecisionVars that records its declaration calls, arguments as given."""

    made = []

    def __init__(self):
        self.calls = []
        RecordingDecisionVars.made.append(self)

    def add_binary_vars(self, *args, **kwargs):
        self.calls.append(("add_binary_vars", args, kwargs))

    def add_continuous_vars(self, *args, **kwargs):
        self.calls.append(("add_continuous_vars", args, kwargs))


def audit(model, tol=1e-9):
    """The names of the constraints violated at the variables' values."""
    violated = []
    for con in model.component_data_objects(pyo.Constraint, active=True):
        lower = con.lslack() if con.has_lb() else 0.0
        upper = con.uslack() if con.has_ub() else 0.0
        if lower < -tol or upper < -tol:
            violated.append(con.name)
    return violated


def replayed_draws(seed, count):
    """The values r * 2 - 1 of the first `count` draws after random.seed(seed)."""
    import random

    state = random.getstate()
    random.seed(seed)
    draws = [random.random() * 2 - 1 for _ in range(count)]
    random.setstate(state)
    return draws


def brute_force_qubo(n, draws):
    """The best value and assignment of the sum of w_ij v_i v_j over 0-1 v."""
    best = None
    weights = {}
    k = 0
    for i in range(n):
        for j in range(i + 1, n):
            weights[i, j] = draws[k]
            k += 1
    for code in range(1 << n):
        v = [(code >> i) & 1 for i in range(n)]
        value = sum(w * v[i] * v[j] for (i, j), w in weights.items())
        if best is None or value > best[0]:
            best = (value, v)
    return best

