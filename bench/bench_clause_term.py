"""Writing the learned clause term into a Pyomo objective, and the blend
weight search with and without a cache of the candidates' values.

Line 1: for n in {50, 100, 300} binary elements, every two-literal clause
(get_Q), dyadic float32 weights (every sum exact), every element present.
add_finetuning runs over a core double with instant answers; the baseline,
literal_add_finetuning, writes the same objective in Python the plain way
(tests/bridge_support.py: one running subtraction per clause, factors built
anew per clause). Both
objectives must agree at 20 random assignments (else MISMATCH, exit 1).
Sides alternate, 5 runs each (3 at n = 300), best time counts; the n = 100
ratio literal/add_finetuning below 5 is marked BELOW TARGET.

Line 2: optimize_alpha of a real trained core on 30 records of 8
candidates, as built and with the core's get_value memoised by candidate;
both must find the same alpha and trial lines. No target."""

import contextlib
import io
import pathlib
import random
import sys
import tempfile
import time
import types

import numpy as np
import pyomo.environ as pyo
import torch

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests"))
from bridge_support import term_by_term_objective  # noqa: E402

from tovarin.optimization.Bounds import DecisionVars  # noqa: E402
from tovarin.optimization.Data import Data, Dataset  # noqa: E402
from tovarin.optimization.Finetuning.Tovarin import FinetuningModelTovarin  # noqa: E402
from tovarin.utils.utils import get_Q  # noqa: E402

SIZES, CHECKS, TARGET = (50, 100, 300), 20, 5.0


class Layout:
    """A linearizer of n binary elements, all present."""

    def __init__(self, n):
        self.n = n

    def linearize_p(self, p):
        return np.zeros(1), np.ones(1)

    def get_x_mask(self, p, c, objective):
        return np.ones(self.n, dtype=int)

    def get_pyomo_vars(self, model, x_mask):
        return [model.x[i] for i in range(self.n)]

    def get_variable_types(self):
        return [0] * self.n

    def get_minimum_bounds(self):
        return [0] * self.n

    def get_maximum_bounds(self):
        return [1] * self.n


class Core:
    def __init__(self, n, weights, Q):
        self.weights, self.tovarinModel = weights, types.SimpleNamespace(Q=Q)
        self.dataset_linearizer = Layout(n)
        self.binary_only = True

    def predict(self, objective, p, c, just_weights=True):
        return self.weights


def fresh_model(n, coefficients):
    m = pyo.ConcreteModel()
    m.x = pyo.Var(range(n), within=pyo.Binary)
    m.obj = pyo.Objective(expr=sum(float(coefficients[i]) * m.x[i] for i in range(n)), sense=pyo.maximize)
    return m


def literal_add_finetuning(f, p, m):
    """The rewrite in plain Python, for binary elements only."""
    core = f.finetunedModel
    weights = core.predict(f.python_objective_function, p, f.c, just_weights=True)
    Q = core.tovarinModel.Q
    [old] = list(m.component_data_objects(pyo.Objective, active=True))
    E = old.expr
    m.del_component(old)
    lin = core.dataset_linearizer
    x_mask = lin.get_x_mask(p, f.c, f.python_objective_function)
    variables = lin.get_pyomo_vars(m, x_mask)
    objective2 = term_by_term_objective(variables, Q, weights, x_mask)
    alpha = float(f.alpha)
    m.objective = pyo.Objective(expr=alpha * E + (1 - alpha) * objective2, sense=pyo.maximize)
    return m


def term_line(n):
    rng = np.random.default_rng(0)
    Q = get_Q(n, 2)
    weights = (rng.integers(-512, 512, len(Q)) / 256.0).astype(np.float32)
    coefficients = rng.integers(-8, 8, n) / 4.0
    f = FinetuningModelTovarin.__new__(FinetuningModelTovarin)
    vars(f).update(python_objective_function=None, c={}, maximize=True, verbose=0, key="bench", mainModelType=0,
                   alpha=0.5, finetunedModel=Core(n, weights, Q))
    ours, theirs = f.add_finetuning({}, fresh_model(n, coefficients)), literal_add_finetuning(
        f, {}, fresh_model(n, coefficients))
    for _ in range(CHECKS):
        bits = rng.integers(0, 2, n)
        for m in (ours, theirs):
            for i in range(n):
                m.x[i].set_value(int(bits[i]))
        if pyo.value(ours.objective) != pyo.value(theirs.objective):
            print(f"n={n}: MISMATCH")
            sys.exit(1)
    best = {"literal": float("inf"), "add_finetuning": float("inf")}
    for _ in range(3 if n == 300 else 5):
        for name, rewrite in (("literal", lambda m: literal_add_finetuning(f, {}, m)),
                              ("add_finetuning", lambda m: f.add_finetuning({}, m))):
            m = fresh_model(n, coefficients)
            start = time.perf_counter()
            rewrite(m)
            best[name] = min(best[name], time.perf_counter() - start)
    ratio = best["literal"] / best["add_finetuning"]
    line = (f"n={n}: clauses {len(Q)} | literal {best['literal']:.2f} s | add_finetuning "
            f"{best['add_finetuning']:.2f} s | ratio {ratio:.1f}")
    if n == 100:
        line += f" (target >= {TARGET:g} at n=100)" + (" BELOW TARGET" if ratio < TARGET else "")
    print(line)


class Problem:
    def get_decision_vars(self, p, c):
        x = DecisionVars()
        x.add_binary_vars("b", 2)
        x.add_integer_vars("n", 2, 0, 10)
        x.add_continuous_vars("y", 1, 0.0, 1.0)
        return x


def search_line():
    sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "examples"))
    from finetuning_models import FEASIBLE, chosen, instance, own_value, true_value

    random.seed(0)
    np.random.seed(0)
    torch.manual_seed(0)
    torch.set_num_threads(1)
    rng = np.random.default_rng(0)
    data = Dataset()
    for _ in range(300):
        p = instance(rng)
        record = Data(p, {}, [chosen(p)], [0.0])
        record.set_chosen_idx(0)
        data.append(record)
    with contextlib.redirect_stdout(io.StringIO()), tempfile.TemporaryDirectory() as folder:
        tempfile.tempdir = folder
        f = FinetuningModelTovarin(Problem(), {}, True, 0, "bench", 0, {"nEpochs": 8, "batchSize": 32, "lr": 0.01})
        f.compile(data)
        tempfile.tempdir = None
    validation = Dataset()
    for _ in range(30):
        p = instance(rng)
        candidates = [dict(FEASIBLE[i]) for i in rng.choice(len(FEASIBLE), 8, replace=False)]
        validation.append(Data(p, {}, candidates, [own_value(p, x) for x in candidates],
                               [true_value(p, x) for x in candidates]))

    def timed():
        out = io.StringIO()
        start = time.perf_counter()
        with contextlib.redirect_stdout(out):
            f.optimize_alpha(validation)
        return time.perf_counter() - start, f.alpha, out.getvalue()

    core = f.finetunedModel
    calls = {"plain": 0, "cached": 0}
    plain_get_value = core.get_value

    def counted(p, x, **kwargs):
        calls["plain"] += 1
        return plain_get_value(p, x, **kwargs)

    core.get_value = counted
    f.alpha = 1e-05
    plain_time, plain_alpha, plain_lines = timed()
    memo = {}

    def cached(p, x, **kwargs):
        calls["cached"] += 1
        if id(x) not in memo:
            memo[id(x)] = plain_get_value(p, x, **kwargs)
        return memo[id(x)]

    core.get_value = cached
    f.alpha = 1e-05
    cached_time, cached_alpha, cached_lines = timed()
    del core.get_value
    if (plain_alpha, plain_lines) != (cached_alpha, cached_lines):
        print("alpha search: MISMATCH")
        sys.exit(1)
    print(f"alpha search: as built {plain_time:.2f} s ({calls['plain']} get_value calls) | cached "
          f"{cached_time:.2f} s ({len(memo)} distinct of {calls['cached']} calls) | ratio "
          f"{plain_time / cached_time:.1f} (no target)")


def main():
    for n in SIZES:
        term_line(n)
    search_line()


if __name__ == "__main__":
    main()
