"""Fixtures and problems shared by the tabu-search tests."""

import math
import random
import time

import numpy as np
import pytest

from tovarin.optimization.Bounds import DecisionVars
from tovarin.optimization.Functions import Python_Objective_Function


class CountingClock:
    """time.perf_counter replaced: 0.0, 1.0, 2.0, ... one per reading."""

    def __init__(self):
        self.readings = 0

    def __call__(self):
        value = float(self.readings)
        self.readings += 1
        return value

    def reset(self):
        self.readings = 0


@pytest.fixture
def counting_clock(monkeypatch):
    clock = CountingClock()
    monkeypatch.setattr(time, "perf_counter", clock)
    return clock


def flat_record(x):
    """A solution dict as (name, kind, values): the dtype of an array, the
    Python type of a bare value."""
    out = []
    for name, value in x.items():
        if isinstance(value, np.ndarray):
            out.append((name, str(value.dtype), value.shape, [(type(v).__name__, v) for v in value.ravel().tolist()]))
        else:
            out.append((name, type(value).__name__, value))
    return tuple(out)


def recording_objective(f, dvars, maximize=False):
    """A from_callables objective that logs every solution it scores and
    returns f(p, c, x). Returns (objective, log)."""
    log = []

    def objective(p, c, x):
        log.append(flat_record(x))
        return f(p, c, x)

    return Python_Objective_Function.from_callables(objective, dvars, maximize), log


def registry(*declarations):
    """A DecisionVars from (adder, name, shape, *bounds) tuples."""
    d = DecisionVars()
    for adder, *args in declarations:
        getattr(d, "add_" + adder + "_vars")(*args)
    return d


def single(adder, *args):
    """The decision-variable function of a registry of one variable."""
    return lambda p, c: registry((adder, *args))


# The mixed problem the search is compared on with the plain reference: all
# four types, shapes 1, 3 and (2, 2), negative and non-integral continuous
# bounds.
def mixed_dvars(p, c):
    return registry(
        ("binary", "b", 3),
        ("integer", "n", 1, -40, 45),
        ("continuous", "w", (2, 2), -2.5, 3.75),
        ("categorical", "k", 3, 0, 6),
        ("continuous", "s", 1, 0.5, 1.25),
    )


def rugged(p, c, x):
    b, n, w, k, s = x["b"], x["n"], x["w"], x["k"], x["s"]
    value = float(np.sum(b * p["weights"])) + 0.02 * (n - 7) ** 2 + 3.0 * math.sin(0.7 * n)
    value += float(np.sum((w - p["target"]) ** 2)) + float(np.sum(np.cos(2.0 * w)))
    value += float(np.sum(np.abs(k - p["cats"]))) + 0.5 * float(np.sum(k % 2)) + (s - 0.8) ** 2
    return value


MIXED_P = {
    "weights": np.array([1.5, -2.0, 0.25]),
    "target": np.array([[0.5, -1.25], [2.0, 3.0]]),
    "cats": np.array([5, 0, 3]),
}


def mixed_start(seed):
    rng = random.Random(seed)
    return {
        "b": np.array([rng.randint(0, 1) for _ in range(3)]),
        "n": rng.randint(-40, 45),
        "w": np.array([[rng.uniform(-2.5, 3.75) for _ in range(2)] for _ in range(2)]),
        "k": np.array([rng.randint(0, 6) for _ in range(3)]),
        "s": rng.uniform(0.5, 1.25),
    }
