"""Building the data bridge's Pyomo model of learned clause weights, against
the objective written term by term in Python (one product per clause,
subtracted in row order).

For n in {30, 100, 300} bits: every two-literal clause over n bits (get_Q),
dyadic float32 weights (every sum exact), every element present. The data
bridge runs over a scripted core model that hands out those weights. Both
models must take identical values at 20 random assignments (else MISMATCH
and exit 1). Each side is built five times, alternating; the best time
counts. Prints the ratio term-by-term/data-bridge per n and marks one below
3 with BELOW TARGET."""

import math
import pathlib
import sys
import time

import numpy as np
import pyomo.environ as pyo

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests"))
from bridge_support import dyadic, term_by_term_objective  # noqa: E402

import tovarin.optimization.DataBridge as module  # noqa: E402
from tovarin.optimization.DataBridge import DataBridgeModel  # noqa: E402
from tovarin.utils.utils import get_Q  # noqa: E402

SIZES, RUNS, CHECKS = (30, 100, 300), 5, 20
TARGET = 3.0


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


def terms_built(m):
    from pyomo.repn import generate_standard_repn

    repn = generate_standard_repn(m.objective.expr, quadratic=True)
    return len(repn.linear_vars) + len(repn.quadratic_vars)


def timed(build):
    start = time.perf_counter()
    build()
    return time.perf_counter() - start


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

        literal, gathered = term_by_term_model(Q, weights, x_mask, n), dbm.get_pyomo_model({}, {}, {})
        for _ in range(CHECKS):
            bits = rng.integers(0, 2, n)
            for i, b in enumerate(bits):
                literal.binary_aux[i].set_value(int(b))
                gathered.binary_aux[i].set_value(int(b))
            if pyo.value(literal.objective) != pyo.value(gathered.objective):
                print(f"n={n}: MISMATCH {pyo.value(literal.objective)} != {pyo.value(gathered.objective)}")
                return 1

        literal_times, bridge_times = [], []
        for _ in range(RUNS):
            literal_times.append(timed(lambda: term_by_term_model(Q, weights, x_mask, n)))
            bridge_times.append(timed(lambda: dbm.get_pyomo_model({}, {}, {})))
        literal_best, bridge_best = min(literal_times), min(bridge_times)
        ratio = literal_best / bridge_best
        mark = "" if ratio >= TARGET else "  BELOW TARGET"
        built = terms_built(gathered)
        assert built <= math.comb(n, 2) + n
        print(f"n={n}: clauses {len(Q)}, terms built {built} | term by term {literal_best:.3g} s | "
              f"data bridge {bridge_best:.3g} s | ratio {ratio:.1f} (target >= {TARGET:g}){mark}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
