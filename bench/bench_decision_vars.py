"""Storing and flattening a solution of 10**6 elements (a 500 x 1000 float
array, 400,000 int64 and 100,000 int8 values): DecisionVars.set_value and
linearize against a plain-Python registry that walks every element, and
against the same checks and flattening in numpy.

The plain-Python registry is what a user writes for values of any shape and
kind (nested lists, scalars, arrays) with a message naming the first bad
element; it must give the same failure message. The numpy registry is what a
user whose values are all arrays writes: one vectorised check per declaration
(names, size, kind, bounds) and one tolist per array; it must refuse the same
bad value. The three sides take turns, nine rounds; the line's ratio is the
median of the rounds' ratios, the times printed the sides' medians. A round
of a side is a batch of its calls lasting about 0.2 s at least (one call for
the plain-Python side): a single call of a millisecond, right after the
plain-Python side's half second of allocations, would read how much of the
arrays that walk left in the cache. The floor line is
np.ravel(...).tolist() of the three arrays alone, in batches as the sides.

Targets: at least 20 times the plain-Python speed for both, and at least the
numpy speed for both. When they were set (machine load about 36 on 8
cores): 127 and 26 times the plain Python; against numpy set_value 0.4 (a
miss) and linearize 0.9 to 1.3."""

import math
from collections.abc import Iterable

import numpy as np

from tovarin.optimization.Bounds import DecisionVars

from timing import best_of, calls_per_round, median_ratio, median_times, times_in_turns

TARGET = 20.0
NUMPY_TARGET = 1.0
RUNS = 3
ROUNDS = 9


class PythonRegistry:
    """The baseline: recursive flattening and per-element checks in Python."""

    def __init__(self, declarations):
        self.vars = declarations
        self.value = None

    def _flatten(self, v):
        if isinstance(v, np.ndarray):
            out = []
            for e in v.ravel():
                out.extend(self._flatten(e))
            return out
        if isinstance(v, np.generic):
            return [v.item()]
        if isinstance(v, (int, float)):
            return [v]
        if isinstance(v, Iterable) and not isinstance(v, (str, bytes)):
            out = []
            for e in v:
                out.extend(self._flatten(e))
            return out
        raise Exception(f"Unsupported data type {type(v)} for flattening.")

    def _validate_value(self, name, val):
        entry = next(e for e in self.vars if e[0] == name)
        _, code, shape, lo, hi = entry
        flat = self._flatten(val)
        count = shape if isinstance(shape, int) else math.prod(shape)
        if len(flat) != count:
            raise Exception(f"Value for '{name}' has wrong size (expected {count})")
        for s in flat:
            if code == 0 and not (s == 0 or s == 1):
                raise Exception(f"Binary '{name}' must be 0/1, got {s}")
            if code in (1, 3) and not isinstance(s, (int, np.integer)):
                raise Exception(f"Integer '{name}' must be int, got {type(s)}")
            if code == 2 and not isinstance(s, (int, float, np.number)):
                raise Exception(f"Continuous '{name}' must be numeric, got {type(s)}")
            if not (lo <= s and s <= hi):
                raise Exception(f"Value {s} for '{name}' violates bounds [{lo},{hi}]")

    def set_value(self, x):
        for name, val in x.items():
            self._validate_value(name, val)
        self.value = dict(x)

    def linearize(self, x):
        out = []
        for name, *_ in self.vars:
            out.extend(self._flatten(x[name]))
        return out


class NumpyRegistry:
    """What a numpy user writes for arrays: one vectorised check per
    declaration (size, kind by dtype or value, bounds) and one tolist each."""

    def __init__(self, declarations):
        self.vars = declarations
        self.value = None

    def set_value(self, x):
        declared = {entry[0] for entry in self.vars}
        if declared - x.keys() or x.keys() - declared:
            raise Exception("Missing or unknown variable names")
        for name, code, shape, lo, hi in self.vars:
            v = np.asarray(x[name])
            if v.size != (shape if isinstance(shape, int) else math.prod(shape)):
                raise Exception(f"Value for '{name}' has wrong size")
            if code == 0 and not ((v == 0) | (v == 1)).all():
                raise Exception(f"Binary '{name}' must be 0/1")
            if code in (1, 3) and not np.issubdtype(v.dtype, np.integer):
                raise Exception(f"Integer '{name}' must be int")
            if code == 2 and not np.issubdtype(v.dtype, np.number):
                raise Exception(f"Continuous '{name}' must be numeric")
            if not ((lo <= v) & (v <= hi)).all():
                raise Exception(f"A value for '{name}' violates bounds [{lo},{hi}]")
        self.value = dict(x)

    def linearize(self, x):
        out = []
        for name, *_ in self.vars:
            out.extend(np.ravel(x[name]).tolist())
        return out


def failure_message(call):
    import contextlib
    import io

    err = io.StringIO()
    with contextlib.redirect_stderr(err):
        try:
            call()
        except Exception as e:
            return err.getvalue().strip() or str(e)
    return None


def main():
    rng = np.random.default_rng(0)
    ext = DecisionVars()
    ext.add_continuous_vars("flow", (500, 1000), 0.0, 1e6)
    ext.add_integer_vars("units", (400000,), 0, 100)
    ext.add_binary_vars("open", (100000,))
    base = PythonRegistry(list(ext.vars))
    vectorised = NumpyRegistry(list(ext.vars))
    x = {
        "flow": rng.uniform(0, 1e6, size=(500, 1000)),
        "units": rng.integers(0, 101, size=400000, dtype=np.int64),
        "open": rng.integers(0, 2, size=100000, dtype=np.int8),
    }
    flat = ext.linearize(x)
    assert flat == base.linearize(x) == vectorised.linearize(x), "the implementations disagree on linearize"
    assert [type(v) for v in flat[499999:500001]] == [type(v) for v in vectorised.linearize(x)[499999:500001]]
    bad = dict(x, open=x["open"].copy())
    bad["open"][-1] = 2
    assert failure_message(lambda: ext.set_value(bad)) == failure_message(lambda: base.set_value(bad))
    assert failure_message(lambda: vectorised.set_value(bad)) is not None

    def flattened():
        return [np.ravel(v).tolist() for v in x.values()]

    floor = best_of(flattened, RUNS, number=calls_per_round(flattened))
    print(f"floor: np.ravel(...).tolist() of the three arrays: {floor * 1e3:.1f} ms")
    for op in ("set_value", "linearize"):
        times = times_in_turns({"extension": lambda: getattr(ext, op)(x), "baseline": lambda: getattr(base, op)(x),
                                "numpy": lambda: getattr(vectorised, op)(x)}, ROUNDS, number=None)
        medians = median_times(times)
        fast = medians["extension"]
        for label, target in (("baseline", TARGET), ("numpy", NUMPY_TARGET)):
            other = medians[label]
            ratio = median_ratio(times, label, "extension")
            mark = "ok" if ratio >= target else "BELOW TARGET"
            print(f"{op:10s} extension {fast * 1e3:8.1f} ms  {label:8s} {other * 1e3:8.1f} ms  "
                  f"ratio = {ratio:6.1f}  (target >= {target:g}: {mark})")


if __name__ == "__main__":
    main()
