"""Building the data bridge's Pyomo model of learned clause weights
(get_pyomo_model and its clause objective) against what a user would write
to get the same model.

The other sides, each building the whole model (ConcreteModel, the binary
variables, the objective):
- numpy expansion plus quicksum: the clause products expanded with numpy
  into a constant, one coefficient per bit and one per pair of bits
  (np.bincount), then the objective written with pyomo's quicksum over the
  non-zero terms. This is what a user who knows numpy and Pyomo writes, and
  the side the targets are set against;
- term by term: one product of the two literal factors per clause,
  subtracted in row order (tests/bridge_support.py), the literal reading of
  the objective; shown for scale.
Beside them, Pyomo's own part, which every side pays whatever it does with
the objective: the ConcreteModel, its n binary variables and an objective
component over one of them. The numpy side's time over this one is the cap,
printed for information: the ratio a side would reach if its objective cost
nothing.

For n in {10, 20, 30, 100, 300} bits: every two-literal clause over n bits
(get_Q), dyadic float32 weights (every sum exact), every element present. The
data bridge runs over a scripted core model that hands out those weights. All
three models must take identical values at 20 random assignments (else
MISMATCH and exit 1). The four sides take 5 rounds in turns through
timing.best_in_turns, each side as many builds a round as last about 0.2 s;
the best round counts.

Targets: over numpy plus quicksum at least 3x from n = 20 on and at least
1.8 at n = 10, where the objective is a small part of the work (Pyomo's own
part takes about a third of the numpy side's time, so the cap is about 2.7);
at least 3x over term by term at every size (set at 11-95x). When the n = 10
target was set, three runs alone on one core over numpy plus quicksum:
1.95-2.01, 3.57-3.70, 4.96-5.19, 8.8-9.9 and 7.7-22 at n = 10, 20, 30, 100,
300 (the package 121-131 us at n = 10; the cap 2.70-2.72)."""

import math
import pathlib
import sys

import numpy as np
import pyomo.environ as pyo

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests"))
from bridge_support import dyadic, term_by_term_objective  # noqa: E402

import tovarin.optimization.DataBridge as module  # noqa: E402
from tovarin.optimization.DataBridge import DataBridgeModel  # noqa: E402
from tovarin.utils.utils import get_Q  # noqa: E402

from timing import best_in_turns  # noqa: E402

SIZES, RUNS, CHECKS = (10, 20, 30, 100, 300), 5, 20
TARGET = 3.0
# Below this size Pyomo's own part is most of the work (see above).
SMALL_BELOW, SMALL_TARGET = 20, 1.8


class Clauses:
    num_reasoning_cycles = 2

    def __init__(self, Q):
        self.Q = Q


class Layout:
    def __init__(self, n):
        self.n = n

    def get_x_mask(self, p, c, objective):
        return np.ones(self.n)

    def get_variable_types(self):
        return [0] * self.n


class Core:
    """Hands out fixed clause weights for any instance."""

    def __init__(self, Q, weights, n):
        self.tovarinModel, self.weights, self.dataset_linearizer = Clauses(Q), weights, Layout(n)

    def predict(self, objective, p, c, just_weights=False):
        return self.weights


def term_by_term_model(Q, weights, x_mask, n):
    m = pyo.ConcreteModel()
    m.binary_aux = pyo.Var(range(n), domain=pyo.Binary)
    m.objective = pyo.Objective(rule=lambda m: term_by_term_objective(m.binary_aux, Q, weights, x_mask), sense=pyo.maximize)
    return m


def numpy_quicksum_model(Q, weights, x_mask, n):
    """A clause's factors are p + s * b: 1 - b for a positive literal (p = 1,
    s = -1), b for a negative one (p = 0, s = 1); the product of two expands
    into a constant, two linear terms and one product of bits."""
    m = pyo.ConcreteModel()
    m.binary_aux = pyo.Var(range(n), domain=pyo.Binary)
    Q = np.asarray(Q)
    w = np.asarray(weights, dtype=np.float64)
    bits = np.abs(Q) - 1
    kept = (np.asarray(x_mask)[bits] != 0).all(axis=1)
    bits, w, positive = bits[kept], w[kept], Q[kept] > 0
    p = positive.astype(np.float64)
    s = 1.0 - 2.0 * p
    constant = -(w * p[:, 0] * p[:, 1]).sum()
    linear = np.bincount(bits[:, 0], -w * s[:, 0] * p[:, 1], n) + np.bincount(bits[:, 1], -w * p[:, 0] * s[:, 1], n)
    pairs = np.sort(bits, axis=1) @ np.array([n, 1])
    quadratic = np.bincount(pairs, -w * s[:, 0] * s[:, 1], n * n)
    x = m.binary_aux
    expr = (float(constant)
            + pyo.quicksum(float(linear[i]) * x[i] for i in np.flatnonzero(linear).tolist())
            + pyo.quicksum(float(quadratic[k]) * x[k // n] * x[k % n] for k in np.flatnonzero(quadratic).tolist()))
    m.objective = pyo.Objective(expr=expr, sense=pyo.maximize)
    return m


def pyomo_own_model(n):
    """What every side pays Pyomo before its objective's terms: the model, its
    binary variables and an objective component (over one variable)."""
    m = pyo.ConcreteModel()
    m.binary_aux = pyo.Var(range(n), domain=pyo.Binary)
    m.objective = pyo.Objective(expr=m.binary_aux[0], sense=pyo.maximize)
    return m


def terms_built(m):
    from pyomo.repn import generate_standard_repn

    repn = generate_standard_repn(m.objective.expr, quadratic=True)
    return len(repn.linear_vars) + len(repn.quadratic_vars)


def report(best, against, target):
    ratio = best[against] / best["data bridge"]
    mark = "" if ratio >= target else "  BELOW TARGET"
    return f"{against} {best[against]:.3g} s, ratio {ratio:.2f} (target >= {target:.2f}){mark}"


def baseline_target(n):
    """The target over numpy plus quicksum at n bits."""
    return SMALL_TARGET if n < SMALL_BELOW else TARGET


def main():
    # The scripted core stands in for the trained one.
    module.Model = lambda *args, **kwargs: None
    rng = np.random.default_rng(0)
    for n in SIZES:
        Q = get_Q(n, 2)
        weights = dyadic(rng, len(Q))
        x_mask = np.ones(n)
        dbm = DataBridgeModel(object(), {}, 0, "bench")
        dbm.mainTovarinModel = Core(Q, weights, n)

        sides = {
            "term by term": lambda: term_by_term_model(Q, weights, x_mask, n),
            "numpy plus quicksum": lambda: numpy_quicksum_model(Q, weights, x_mask, n),
            "data bridge": lambda: dbm.get_pyomo_model({}, {}, {}),
        }
        models = {name: build() for name, build in sides.items()}
        sides["Pyomo's own"] = lambda: pyomo_own_model(n)
        for _ in range(CHECKS):
            bits = rng.integers(0, 2, n)
            for m in models.values():
                for i, b in enumerate(bits):
                    m.binary_aux[i].set_value(int(b))
            values = {name: pyo.value(m.objective) for name, m in models.items()}
            if len(set(values.values())) != 1:
                print(f"n={n}: MISMATCH {values}")
                return 1
        built = terms_built(models["data bridge"])
        assert built <= math.comb(n, 2) + n

        best = best_in_turns(sides, RUNS, number=None)
        own = best["Pyomo's own"]
        cap = best["numpy plus quicksum"] / own
        target = baseline_target(n)
        print(f"n={n}: clauses {len(Q)}, terms built {built} | data bridge {best['data bridge']:.3g} s | "
              + report(best, "numpy plus quicksum", target)
              + f" | cap {cap:.2f} (Pyomo's own model, variables and objective component {own:.3g} s, "
              f"the data bridge {(best['data bridge'] - own) * 1e6:.1f} us beyond it) | "
              + report(best, "term by term", TARGET))
    return 0


if __name__ == "__main__":
    sys.exit(main())
