"""Writing the learned clause term into a Pyomo objective
(FinetuningModelTovarin.add_finetuning), and the blend weight search with and
without a cache of the candidates' values.

Line 1: for n in {50, 100, 300} binary elements, every two-literal clause
(get_Q), dyadic float32 weights (every sum exact), every element present.
add_finetuning runs over a core double with instant answers. The other side,
literal_add_finetuning, writes the same objective in Python the plain way
(tests/bridge_support.py: one running subtraction per clause, factors built
anew per clause). The rewrite keeps one product per clause in the blended
objective, built by subtraction into one expression (that form is the
rewrite's own, unlike the data bridge's objective, which may gather terms),
so a user writing that objective writes it so. Both objectives must agree at
20 random assignments (else MISMATCH, exit 1). The sides take 5 rounds in
turns (3 at n = 300) through timing.best_in_turns, each on a fresh model
built untimed before it; the best round counts. Target: the n = 100 ratio
literal/add_finetuning at least 5 (measured 13.6-16.5 when this header was
written; the figure when it was set was not recorded).

Line 2: optimize_alpha of a real trained core on 30 records of 8
candidates, as built and with the core's get_value memoised by candidate
(a fresh memo each run); both must find the same alpha and trial lines. The
two take 3 rounds in turns. No target: it shows what a cache would save."""

import contextlib
import io
import pathlib
import random
import sys
import tempfile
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

from timing import best_in_turns  # noqa: E402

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
    fresh = {}

    def build_fresh():
        fresh["m"] = fresh_model(n, coefficients)

    best = best_in_turns({"literal": lambda: literal_add_finetuning(f, {}, fresh["m"]),
                          "add_finetuning": lambda: f.add_finetuning({}, fresh["m"])},
                         3 if n == 300 else 5, before=build_fresh)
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

    core = f.finetunedModel
    plain_get_value = core.get_value
    outcomes = {}

    def search(name, get_value):
        def run():
            out = io.StringIO()
            core.get_value = get_value()
            f.alpha = 1e-05
            with contextlib.redirect_stdout(out):
                f.optimize_alpha(validation)
            outcomes[name] = (f.alpha, out.getvalue())
        return run

    calls = {"plain": 0, "cached": 0}
    memo = {}

    def counted():
        def get_value(p, x, **kwargs):
            calls["plain"] += 1
            return plain_get_value(p, x, **kwargs)
        calls["plain"] = 0
        return get_value

    def cached():
        memo.clear()
        calls["cached"] = 0

        def get_value(p, x, **kwargs):
            calls["cached"] += 1
            if id(x) not in memo:
                memo[id(x)] = plain_get_value(p, x, **kwargs)
            return memo[id(x)]
        return get_value

    best = best_in_turns({"plain": search("plain", counted), "cached": search("cached", cached)}, 3)
    del core.get_value
    plain_time, cached_time = best["plain"], best["cached"]
    if outcomes["plain"] != outcomes["cached"]:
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
