"""Two small problems with known best solutions, for the examples of the
learned models.

Binary items: an instance p holds 8 values v in [-1, 1]; a solution x holds
8 bits; f(p, x) = sum_j v_j x_j - 2 sum_i x_(2i) x_(2i+1): take the items of
positive value, but never both items of a pair.

Mixed: an instance p holds 6 values v in [-1, 1] and a count m of 1 or 2; a
solution has 4 bits b, m integers n in [1, 5], one continuous y in [0, 1] and
one category k in {0, 1, 2};
f = sum_(j<4) v_j b_j - 2 b_0 b_1 - sum_i (n_i - t_i)^2 - 4 (y - s)^2 + (v_1, v_2, v_3)[k]
with t_i = 3 + 2 v_(4+i) and s = (v_0 + 1) / 2. Instances with m = 1 lack n[1].

Each problem is a class whose get_decision_vars gives the variables of an
instance, with f, the exact maximiser and data functions beside it."""

import itertools

import numpy as np
import pandas as pd

from tovarin.optimization.Bounds import DecisionVars

ITEMS = 8
_ALL_ITEMS = np.array(list(itertools.product([0, 1], repeat=ITEMS)))
_ALL_BITS = np.array(list(itertools.product([0, 1], repeat=4)))


class BinaryItems:
    """Pick items of positive value, never both items of a pair."""

    def get_decision_vars(self, p, c):
        x = DecisionVars()
        x.add_binary_vars("x", ITEMS)
        return x

    @staticmethod
    def f(p, x):
        v, bits = np.asarray(p["v"], dtype=float), np.asarray(x["x"], dtype=float)
        return float(v @ bits - 2 * np.sum(bits[0::2] * bits[1::2]))

    @staticmethod
    def optimum(p):
        v = np.asarray(p["v"], dtype=float)
        values = _ALL_ITEMS @ v - 2 * np.sum(_ALL_ITEMS[:, 0::2] * _ALL_ITEMS[:, 1::2], axis=1)
        return {"x": _ALL_ITEMS[np.argmax(values)].copy()}


class MixedChoice:
    """Bits, whole numbers near targets, a continuous value and a category."""

    def get_decision_vars(self, p, c):
        x = DecisionVars()
        x.add_binary_vars("b", 4)
        x.add_integer_vars("n", (int(p["m"]),), 1, 5)
        x.add_continuous_vars("y", 1, 0.0, 1.0)
        x.add_categorical_vars("k", 1, 0, 2)
        return x

    @staticmethod
    def f(p, x):
        v, m = np.asarray(p["v"], dtype=float), int(p["m"])
        b = np.asarray(x["b"], dtype=float)
        n = np.asarray(x["n"], dtype=float).reshape(-1)[:m]
        y = float(np.asarray(x["y"]).reshape(-1)[0])
        k = int(np.asarray(x["k"]).reshape(-1)[0])
        t = 3 + 2 * v[4:4 + m]
        s = (v[0] + 1) / 2
        return float(v[:4] @ b - 2 * b[0] * b[1] - np.sum((n - t) ** 2) - 4 * (y - s) ** 2 + v[1:4][k])

    @staticmethod
    def optimum(p):
        v, m = np.asarray(p["v"], dtype=float), int(p["m"])
        values = _ALL_BITS @ v[:4] - 2 * _ALL_BITS[:, 0] * _ALL_BITS[:, 1]
        return {"b": _ALL_BITS[np.argmax(values)].copy(),
                "n": np.rint(3 + 2 * v[4:4 + m]).astype(int),
                "y": float((v[0] + 1) / 2),
                "k": int(np.argmax(v[1:4]))}


def binary_instances(rng, count):
    return [{"v": rng.uniform(-1, 1, ITEMS)} for _ in range(count)]


def mixed_instances(rng, count):
    return [{"v": rng.uniform(-1, 1, 6), "m": int(rng.integers(1, 3))} for _ in range(count)]


def tables(problem, instances):
    """The instance table P and the table X of their best solutions."""
    P = pd.DataFrame(instances)
    X = pd.DataFrame([problem.optimum(p) for p in instances])
    return P, X


def as_arrays(table):
    """A table as a dict of stacked column arrays."""
    return {name: np.array([np.asarray(value) for value in table[name]]) for name in table.columns}
