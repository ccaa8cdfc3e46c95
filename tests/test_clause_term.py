"""The learned clause weights written into a user's Pyomo model: binary
quantities, the hyperplanes that tie auxiliary bits to their variables, the
clause term, the blend, and a rewrite that either happens whole or not at
all."""

import itertools
import math

import numpy as np
import pandas as pd
import pyomo.environ as pyo
import pytest
from pyomo.repn import generate_standard_repn

import tovarin.utils.utils as utils
from finetuning_fixtures import (AUX, LIST, BinaryOnly, FakeCore, FakeLinearizer, binary_linearizer, binary_model,
                                 clause_value, dyadic, mixed_model, with_core)
from tovarin.optimization.Bounds import Dataset_Linearizer, DecisionVars

P = {"m": 2}
ROWS = [[1, 2], [-1, 3], [2, -5], [-3, -4], [4, 5], [-2, 1]]
WEIGHTS = [0.5, -0.25, 1.0, 0.75, -1.5, 0.125]


def names(model):
    return [c.name for c in model.component_objects(descend_into=False)]


def repn(expr):
    r = generate_standard_repn(expr, compute_values=False, quadratic=True)
    linear = {v.name: c for v, c in zip(r.linear_vars, r.linear_coefs)}
    quadratic = {(a.name, b.name): c for (a, b), c in zip(r.quadratic_vars, r.quadratic_coefs)}
    return r.constant, linear, quadratic


def values(model, assignment):
    for var, value in assignment.items():
        model.find_component(var).set_value(value, skip_validation=True)


def test_binary_only_layout_uses_the_models_own_bits(monkeypatch, capsys):
    core = FakeCore([0.5, 0.25], [[1, -2], [-3, 4]], binary_linearizer(), binary_only=True)
    f = with_core(monkeypatch, core, verbose=1, objective=BinaryOnly())
    model = binary_model()
    assert f.add_finetuning(P, model) is model
    assert names(model) == ["b", "objective"] and capsys.readouterr().out == ""
    _, _, quadratic = repn(model.objective.expr)
    assert set(quadratic) <= {("b[0]", "b[1]"), ("b[2]", "b[3]")} and quadratic
    assert [c[0] for c in core.calls] == ["predict"]


@pytest.mark.parametrize("verbose", [1, 0])
def test_mixed_layout(monkeypatch, capsys, verbose):
    core = FakeCore(WEIGHTS, ROWS)
    f = with_core(monkeypatch, core, verbose=verbose)
    model = f.add_finetuning(P, mixed_model())
    assert names(model) == ["b", "n", "y", AUX + "2", AUX + "3", AUX + "4", LIST, "objective"]
    for i in (2, 3, 4):
        aux = model.component(AUX + str(i))
        assert aux.is_indexed() is False and aux.domain is pyo.Binary
        assert aux.value is None and aux._lb is None and aux._ub is None
    assert len(model.component(LIST)) == 6
    assert capsys.readouterr().out == ("Adding hyperplanes successful!\n" if verbose else "")
    [(_, args, kwargs)] = [c for c in core.calls if c[0] == "proposal"]
    assert args[1] is core.dataset_linearizer_full and np.array_equal(args[0], [2.0]) and kwargs == {}


def as_upper_form(constraint):
    """The constraint as g <= 0: (constant, coefficient of n[0], of the bit)."""
    g = constraint.body - constraint.upper if constraint.upper is not None else constraint.lower - constraint.body
    constant, linear, quadratic = repn(g)
    assert not quadratic and set(linear) == {"n[0]", AUX + "2"}
    return constant, linear["n[0]"], linear[AUX + "2"]


@pytest.mark.parametrize("candidates, first, second", [
    ((2, 6), (-4.0, 1, -10.0), (-6.0, -1, 10.0)),     # y <= 4 + 10 b, y >= 4 - 10 (1 - b)
    ((6, 2), (4.0, -1, -10.0), (-14.0, 1, 10.0)),     # y >= 4 - 10 b, y <= 4 + 10 (1 - b)
    ((3, 3), (3.0, -1, -10.0), (-13.0, 1, 10.0)),
])
def test_hyperplanes(monkeypatch, candidates, first, second):
    core = FakeCore(WEIGHTS, ROWS, candidates=[[0, 1], [0, 1], list(candidates), [2, 6], [0.25, 0.75]])
    model = with_core(monkeypatch, core).add_finetuning(P, mixed_model())
    aux = model.component(AUX + "2")
    constraints = list(model.component(LIST).values())[:2]
    assert [as_upper_form(c) for c in constraints] == [first, second]
    mid = sum(candidates) / 2.0
    for y, b in itertools.product([0, 3.9, 4, 4.1, 10], [0, 1]):
        model.n[0].set_value(y, skip_validation=True)
        aux.set_value(b)
        allowed = all(pyo.value(c.body) <= pyo.value(c.upper) if c.upper is not None
                      else pyo.value(c.lower) <= pyo.value(c.body) for c in constraints)
        side0 = y <= mid if candidates[0] < candidates[1] else y >= mid
        side1 = y >= mid if candidates[0] < candidates[1] else y <= mid
        assert allowed == (side1 if b else side0)


def test_first_hyperplane_form(monkeypatch):
    core = FakeCore(WEIGHTS, ROWS)
    model = with_core(monkeypatch, core).add_finetuning(P, mixed_model())
    first, second = list(model.component(LIST).values())[:2]
    assert str(first.expr) == f"n[0]  <=  4.0 + 10.0*{AUX}2"
    assert str(second.expr) == f"4.0 - 10.0*(1 - {AUX}2)  <=  n[0]"


def test_main_model_type_4_leaves_aux_bits_free(monkeypatch, capsys):
    core = FakeCore(WEIGHTS, ROWS)
    model = with_core(monkeypatch, core, verbose=1, main=4).add_finetuning(P, mixed_model())
    assert names(model) == ["b", "n", "y", AUX + "2", AUX + "3", AUX + "4", "objective"]
    assert capsys.readouterr().out == "" and "proposal" not in [c[0] for c in core.calls]


def test_absent_element_drops_its_clauses(monkeypatch):
    core = FakeCore(WEIGHTS, ROWS)
    model = with_core(monkeypatch, core).add_finetuning({"m": 1}, mixed_model(m=1))
    assert AUX + "3" not in names(model) and len(model.component(LIST)) == 4
    _, linear, quadratic = repn(model.objective.expr)
    assert not any(AUX + "3" in name for pair in quadratic for name in pair)
    present = [1, 1, 1, 0, 1]
    for bits in itertools.product([0, 1], repeat=5):
        assignment = {"b[0]": bits[0], "b[1]": bits[1], AUX + "2": bits[2], AUX + "4": bits[4], "n[0]": 0, "y": 0}
        values(model, assignment)
        expected = clause_value(ROWS, np.float32(WEIGHTS), bits, present)
        assert pyo.value(model.objective) == 1e-05 * 0.5 * bits[0] + 1e-05 * -0.25 * bits[1] + 0.99999 * expected \
            or math.isclose(pyo.value(model.objective),
                            1e-05 * (0.5 * bits[0] - 0.25 * bits[1]) + (1 - 1e-05) * expected, abs_tol=1e-12)


def test_objective_count(monkeypatch, reported):
    f = with_core(monkeypatch, FakeCore(WEIGHTS, ROWS))
    model = mixed_model()
    model.second = pyo.Objective(expr=model.y)
    with reported("Expected exactly one Objective in model, found 2"):
        f.add_finetuning(P, model)
    assert names(model) == ["b", "n", "y", "obj", "second"] and model.obj.active and model.second.active
    model.second.deactivate()
    f.add_finetuning(P, model)
    assert "second" in names(model) and "obj" not in names(model)
    assert [o.name for o in model.component_data_objects(pyo.Objective, active=True)] == ["objective"]


@pytest.mark.parametrize("old_sense, maximize", [(pyo.minimize, True), (pyo.maximize, False)])
def test_name_and_sense(monkeypatch, old_sense, maximize):
    f = with_core(monkeypatch, FakeCore(WEIGHTS, ROWS), maximize=maximize)
    model = f.add_finetuning(P, mixed_model(sense=old_sense, name="objective"))
    assert names(model)[-1] == "objective" and "obj" not in names(model)
    assert model.objective.sense == (pyo.maximize if maximize else pyo.minimize)


@pytest.mark.parametrize("maximize", [True, False])
def test_one_clause_and_the_blend(monkeypatch, maximize):
    w = 0.375
    f = with_core(monkeypatch, FakeCore([w], [[2, -5]]), maximize=maximize)
    model = f.add_finetuning(P, mixed_model())
    constant, linear, quadratic = repn(model.objective.expr)
    sign = 1 if maximize else -1
    # -w (1 - b1) b4 = -w b4 + w b1 b4, scaled by 1 - alpha and signed
    assert quadratic == {("b[1]", AUX + "4"): sign * 0.99999 * w}
    assert linear == {"b[0]": 1e-05 * 0.5, "b[1]": 1e-05 * -0.25, "n[0]": 1e-05 * 0.125, "n[1]": 1e-05 * 0.125,
                      "y": 1e-05 * 0.75, AUX + "4": sign * 0.99999 * -w}


def test_series_instance(monkeypatch):
    core = FakeCore(WEIGHTS, ROWS)
    f = with_core(monkeypatch, core)
    model = mixed_model()
    assert f.add_finetuning(pd.Series(P), model) is model
    (name, args, kwargs) = core.calls[0]
    assert name == "predict" and type(args[1]) is dict and args[1] == P and kwargs == {"just_weights": True}
    assert args[0] is f.python_objective_function and args[2] is f.c
    reference = with_core(monkeypatch, FakeCore(WEIGHTS, ROWS)).add_finetuning(P, mixed_model())
    assert repn(model.objective.expr) == repn(reference.objective.expr)


class Bits:
    def __init__(self, n):
        self.n = n

    def get_decision_vars(self, p, c):
        x = DecisionVars()
        x.add_binary_vars("x", self.n)
        return x


def bits_setup(n, k=2, seed=0):
    rng = np.random.default_rng(seed)
    P = pd.DataFrame([{"m": 1}, {"m": 2}])
    X = pd.DataFrame([{"x": rng.integers(0, 2, n)} for _ in range(2)])
    linearizer = Dataset_Linearizer()
    linearizer.compile(Bits(n), {}, P, X)
    Q = utils.get_Q(n, k)
    Q = Q[rng.permutation(len(Q))[: max(1, len(Q) // 2)]]
    weights = dyadic(rng, len(Q))
    model = pyo.ConcreteModel()
    model.x = pyo.Var(range(n), domain=pyo.Binary)
    coefficients = dyadic(rng, n)
    model.obj = pyo.Objective(expr=sum(float(coefficients[i]) * model.x[i] for i in range(n)), sense=pyo.maximize)
    return linearizer, Q, weights, model, coefficients


@pytest.mark.parametrize("n", [5, 6])
@pytest.mark.parametrize("maximize", [True, False])
def test_value_at_every_assignment(monkeypatch, n, maximize):
    linearizer, Q, weights, model, coefficients = bits_setup(n)
    f = with_core(monkeypatch, FakeCore(weights, Q, linearizer, binary_only=True), maximize=maximize,
                  objective=Bits(n))
    f.alpha = 0.3
    f.add_finetuning({"m": 1}, model)
    for bits in itertools.product([0, 1], repeat=n):
        for i in range(n):
            model.x[i].set_value(bits[i])
        own = sum(float(coefficients[i]) * bits[i] for i in range(n))
        term = clause_value(Q, weights, bits)
        expected = 0.3 * own + 0.7 * term if maximize else 0.3 * own - 0.7 * term
        assert pyo.value(model.objective) == expected


def test_one_literal_clauses_give_a_linear_term(monkeypatch):
    n = 5
    linearizer, Q, weights, model, coefficients = bits_setup(n, k=1)
    f = with_core(monkeypatch, FakeCore(weights, Q, linearizer, binary_only=True), objective=Bits(n))
    f.alpha = 0.5
    f.add_finetuning({"m": 1}, model)
    assert model.objective.expr.polynomial_degree() == 1
    best = -np.inf
    for bits in itertools.product([0, 1], repeat=n):
        value = 0.5 * sum(float(coefficients[i]) * bits[i] for i in range(n)) + 0.5 * clause_value(Q, weights, bits)
        for i in range(n):
            model.x[i].set_value(bits[i])
        assert pyo.value(model.objective) == value
        best = max(best, value)
    pyo.SolverFactory("appsi_highs").solve(model)
    assert math.isclose(pyo.value(model.objective), best, abs_tol=1e-9)


def fake_layout(minimum, maximum, minimum_empirical, maximum_empirical):
    return FakeLinearizer([0, 0, 1, 1, 2], minimum, maximum, minimum_empirical, maximum_empirical,
                          ["b[0]", "b[1]", "n[0]", "n[1]", "y"])


def test_infinite_declared_bound_falls_back_to_the_empirical_one(monkeypatch):
    for declared in (math.inf, None):
        linearizer = fake_layout([0, 0, 0, 0, 0.0], [1, 1, 10, 10, declared], [0, 0, 0, 0, 0.0],
                                 [1, 1, 9, 9, 1.1])
        model = with_core(monkeypatch, FakeCore(WEIGHTS, ROWS, linearizer)).add_finetuning(P, mixed_model())
        first = list(model.component(LIST).values())[4]
        assert str(first.expr) == f"y  <=  0.5 + 1.1*{AUX}4"
        assert linearizer.asked.count("get_maximum_bounds_empirical") == 1
        assert "get_minimum_bounds_empirical" not in linearizer.asked


def test_bounds_that_stay_infinite_are_refused(monkeypatch, reported):
    linearizer = fake_layout([0, 0, 0, 0, 0.0], [1, 1, 10, 10, math.inf], [0, 0, 0, 0, 0.0], [1, 1, 9, 9, math.inf])
    f = with_core(monkeypatch, FakeCore(WEIGHTS, ROWS, linearizer))
    model = mixed_model()
    before = model.obj
    with reported("Cannot add hyperplanes for element 4: bounds [0.0, inf] are not finite"):
        f.add_finetuning(P, model)
    assert names(model) == ["b", "n", "y", "obj"] and model.obj is before and before.active


def untouched(model, objective):
    return names(model) == ["b", "n", "y", "obj"] and model.obj is objective and objective.active


def test_missing_binary_variable_changes_nothing(monkeypatch, reported):
    linearizer = FakeLinearizer([0, 0, 1, 1, 2], [0] * 5, [1, 1, 10, 10, 1.0], [0] * 5, [1] * 5,
                                ["b[0]", "nothing", "n[0]", "n[1]", "y"])
    f = with_core(monkeypatch, FakeCore(WEIGHTS, ROWS, linearizer))
    model = mixed_model()
    objective = model.obj
    with reported("Variable is None"):
        f.add_finetuning(P, model)
    assert untouched(model, objective)


@pytest.mark.parametrize("taken, component", [
    (AUX + "3", lambda: pyo.Var()),
    ("objective", lambda: pyo.Param(initialize=1)),
    (LIST, lambda: pyo.Var()),
])
def test_taken_names_change_nothing(monkeypatch, taken, component):
    f = with_core(monkeypatch, FakeCore(WEIGHTS, ROWS))
    model = mixed_model()
    model.add_component(taken, component())
    objective = model.obj
    with pytest.raises(RuntimeError, match=f"Cannot add component '{taken}'"):
        f.add_finetuning(P, model)
    assert names(model) == ["b", "n", "y", "obj", taken] and model.obj is objective and objective.active


def test_second_rewrite_changes_nothing(monkeypatch):
    f = with_core(monkeypatch, FakeCore(WEIGHTS, ROWS))
    model = f.add_finetuning(P, mixed_model())
    before = names(model)
    objective, expr = model.objective, model.objective.expr
    with pytest.raises(RuntimeError, match=f"Cannot add component '{AUX}2'"):
        f.add_finetuning(P, model)
    assert names(model) == before and model.objective is objective and model.objective.expr is expr


def test_bad_literal_changes_nothing(monkeypatch):
    for row in ([1, 0], [1, 6]):
        f = with_core(monkeypatch, FakeCore([1.0], [row]))
        model = mixed_model()
        objective = model.obj
        with pytest.raises(IndexError, match=f"holds the literal {row[1]}"):
            f.add_finetuning(P, model)
        assert untouched(model, objective)


def test_objective_in_a_sub_block(monkeypatch):
    f = with_core(monkeypatch, FakeCore(WEIGHTS, ROWS))
    model = mixed_model()
    model.del_component("obj")
    model.inner = pyo.Block()
    model.inner.goal = pyo.Objective(expr=model.y)
    f.add_finetuning(P, model)
    assert model.inner.component("goal") is None
    assert [o.name for o in model.component_data_objects(pyo.Objective, active=True)] == ["objective"]


def test_indexed_objective_goes_whole(monkeypatch):
    f = with_core(monkeypatch, FakeCore(WEIGHTS, ROWS))
    model = mixed_model()
    model.del_component("obj")
    model.goals = pyo.Objective([0, 1], rule=lambda m, i: m.y * (i + 1))
    model.goals[0].deactivate()
    f.add_finetuning(P, model)
    assert model.component("goals") is None and names(model)[-1] == "objective"
    assert str(model.objective.expr).startswith("2e-05*y + ")


def intervals(lb, ub, mid, ascending, integer):
    low, high = (lb, mid), (mid, ub)
    intervals_ = (low, high) if ascending else (high, low)
    if integer:
        intervals_ = tuple((math.ceil(a), math.floor(b)) for a, b in intervals_)
    return intervals_


@pytest.mark.parametrize("maximize", [True, False])
def test_gurobi_optimum_equals_brute_force(monkeypatch, maximize):
    rng = np.random.default_rng(3)
    weights = dyadic(rng, len(ROWS))
    candidates = [[0, 1], [0, 1], [2, 7], [8, 3], [0.2, 0.9]]
    core = FakeCore(weights, ROWS, candidates=candidates)
    f = with_core(monkeypatch, core, maximize=maximize)
    f.alpha = 0.3
    model = f.add_finetuning(P, mixed_model(sense=pyo.maximize if maximize else pyo.minimize))
    pyo.SolverFactory("gurobi_direct").solve(model, options={"OutputFlag": 0})
    coefficients = {"n0": 0.125, "n1": 0.125, "y": 0.75}
    box = {2: intervals(0, 10, 4.5, True, True), 3: intervals(0, 10, 5.5, False, True),
           4: intervals(0.0, 1.0, 0.55, True, False)}
    better = max if maximize else min
    best = None
    for bits in itertools.product([0, 1], repeat=5):
        own = 0.5 * bits[0] - 0.25 * bits[1]
        for i, name in ((2, "n0"), (3, "n1"), (4, "y")):
            a, b = box[i][bits[i]]
            own += better(coefficients[name] * a, coefficients[name] * b)
        term = clause_value(ROWS, weights, bits)
        value = 0.3 * own + 0.7 * term if maximize else 0.3 * own - 0.7 * term
        best = value if best is None else better(best, value)
    assert math.isclose(pyo.value(model.objective), best, abs_tol=1e-6)
