"""Storing and flattening a solution of 10**6 elements: the extension against a
plain-Python registry that walks every element."""

import math
from collections.abc import Iterable

import numpy as np

from tovarin.optimization.Bounds import DecisionVars

from timing import best_of

TARGET = 20.0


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
    x = {
        "flow": rng.uniform(0, 1e6, size=(500, 1000)),
        "units": rng.integers(0, 101, size=400000, dtype=np.int64),
        "open": rng.integers(0, 2, size=100000, dtype=np.int8),
    }
    assert ext.linearize(x) == base.linearize(x), "the two implementations disagree on linearize"
    bad = dict(x, open=x["open"].copy())
    bad["open"][-1] = 2
    assert failure_message(lambda: ext.set_value(bad)) == failure_message(lambda: base.set_value(bad))

    floor = best_of(lambda: [np.ravel(v).tolist() for v in x.values()], 5)
    print(f"floor: np.ravel(...).tolist() of the three arrays: {floor * 1e3:.1f} ms")
    for op in ("set_value", "linearize"):
        fast = best_of(lambda: getattr(ext, op)(x), 5)
        slow = best_of(lambda: getattr(base, op)(x), 3)
        ratio = slow / fast
        mark = "ok" if ratio >= TARGET else "BELOW TARGET"
        print(f"{op:10s} extension {fast * 1e3:8.1f} ms  baseline {slow * 1e3:8.1f} ms  "
              f"ratio = {ratio:6.1f}  (target >= {TARGET:.0f}: {mark})")


if __name__ == "__main__":
    main()
