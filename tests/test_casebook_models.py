"""The casebook's five Pyomo test problems: their structure, their closed
forms, and real solves directly and through the user front."""
import inspect
import math
import random

import pyomo.environ as pyo
import pytest
from pyomo.repn import generate_standard_repn

import tovarin.optimization.Solver.dev.casebook as cb
from casebook_doubles import audit, brute_force_qubo, reference, replayed_draws
from solver_doubles import SUPPORT, no_programs, path_of  # noqa: F401  (fixtures)
from tovarin.optimization.Model import Model

DRIVER_COUENNE = {"sizeOfQ": 50.0, "maxPoints": 10, "d": 2.5, "z": 1.0}
SMALL_COUENNE = {"sizeOfQ": 1.0, "maxPoints": 6, "d": 2.5, "z": 0.1}
BUILDER_NAMES = ("demo_couenne", "demo_bonmin", "demo_highs", "demo_scip", "demo_ipopt")


def shape_of(m):
    """Everything that tells two models apart: components in order with their
    types, index members, domains and bounds (with their types), the text of
    every constraint and objective, and the senses."""
    out = []
    for component in m.component_objects(descend_into=False):
        entry = [component.local_name, type(component).__name__]
        if isinstance(component, pyo.Set) or component.ctype is pyo.Set:
            entry.append(list(component.data()) if hasattr(component, "data") else list(component))
        if component.is_indexed():
            entry.append(list(component.keys()))
        if component.ctype is pyo.Var:
            entry.append([(str(v.domain), v.lb, v.ub, type(v.lb), type(v.ub)) for v in component.values()])
        if component.ctype is pyo.Constraint:
            entry.append([str(c.expr) for c in component.values()])
        if component.ctype is pyo.Objective:
            entry.append([(str(o.expr), o.sense) for o in component.values()])
        out.append(entry)
    return out


def build_both(name, p, seed=None):
    if seed is not None:
        random.seed(seed)
    ours = getattr(cb, name)(p, None)
    if seed is not None:
        random.seed(seed)
    theirs = getattr(reference, name)(p, None)
    return ours, theirs


STRUCTURE_CASES = [
    ("demo_couenne", {"sizeOfQ": 50.0, "maxPoints": 3, "d": 2.5, "z": 1.0}),
    ("demo_couenne", {"sizeOfQ": 7, "maxPoints": 4.2, "d": 1, "z": 0.5}),
    ("demo_couenne", {"sizeOfQ": 50.0, "maxPoints": 1, "d": 2.5, "z": 1.0}),
    ("demo_bonmin", {}),
    ("demo_highs", {"numItems": 7, "capacity": 10.0}),
    ("demo_highs", {"numItems": 60, "capacity": 100}),
    ("demo_scip", {"num_vars": 5}),
    ("demo_scip", {"num_vars": 1}),
    ("demo_ipopt", {"numVars": 7}),
]


@pytest.mark.parametrize("name, p", STRUCTURE_CASES)
def test_models_match_the_reference(name, p):
    ours, theirs = build_both(name, p, seed=11)
    assert type(ours) is pyo.ConcreteModel
    assert shape_of(ours) == shape_of(theirs)
    again, _ = build_both(name, p, seed=11)
    assert shape_of(again) == shape_of(ours)


@pytest.mark.parametrize("name", BUILDER_NAMES)
def test_builders_take_p_and_c_by_keyword(name):
    p = {"demo_couenne": SMALL_COUENNE, "demo_bonmin": {}, "demo_highs": {"numItems": 3, "capacity": 2.0},
         "demo_scip": {"num_vars": 3}, "demo_ipopt": {"numVars": 3}}[name]
    assert isinstance(getattr(cb, name)(c=object(), p=p), pyo.ConcreteModel)
    with pytest.raises(TypeError):
        getattr(cb, name)(p)
    with pytest.raises(TypeError):
        getattr(cb, name)(p, None, None)


@pytest.mark.parametrize("name, key", [("demo_couenne", "sizeOfQ"), ("demo_highs", "numItems"),
                                       ("demo_scip", "num_vars"), ("demo_ipopt", "numVars")])
def test_builders_pass_the_missing_key(name, key):
    with pytest.raises(KeyError) as caught:
        getattr(cb, name)({}, None)
    assert caught.value.args == (key,)


@pytest.mark.parametrize("name, p, error", [
    ("demo_couenne", {"sizeOfQ": "big", "maxPoints": 3, "d": 1.0, "z": 1.0}, ValueError),
    ("demo_couenne", {"sizeOfQ": 1.0, "maxPoints": None, "d": 1.0, "z": 1.0}, TypeError),
    ("demo_highs", {"numItems": 3}, KeyError),
    ("demo_highs", {"numItems": "x", "capacity": 1.0}, ValueError),
    ("demo_highs", {"numItems": 3, "capacity": None}, TypeError),
])
def test_conversion_errors_pass_unchanged(name, p, error):
    with pytest.raises(error) as caught:
        getattr(cb, name)(p, None)
    with pytest.raises(error) as expected:
        getattr(reference, name)(p, None)
    assert str(caught.value) == str(expected.value)


@pytest.mark.parametrize("name", BUILDER_NAMES)
def test_builders_look_pyomo_up_when_called(name, monkeypatch):
    monkeypatch.delattr(cb, "pyo")
    with pytest.raises(NameError):
        getattr(cb, name)({"sizeOfQ": 1.0, "maxPoints": 2, "d": 1.0, "z": 1.0, "numItems": 2, "capacity": 1.0,
                           "num_vars": 2, "numVars": 2}, None)


# ---------------------------------------------------------------- Couenne


@pytest.fixture(scope="module")
def couenne():
    return cb.demo_couenne(DRIVER_COUENNE, None)


def test_couenne_at_the_driver_instance(couenne):
    assert len(list(couenne.component_data_objects(pyo.Var))) == 211
    assert len(list(couenne.component_data_objects(pyo.Constraint))) == 452
    assert list(couenne.PR) == [(i, j) for i in range(10) for j in range(i + 1, 10)]
    assert "141.4213562373095" in str(couenne.rule1[0, 1].expr)


def place(m, points, used=None, chk_d=None):
    """Puts point k at points[k], derives everything else from the placement."""
    n = len(points)
    used = [1] * n if used is None else used
    for k, (a, b) in enumerate(points):
        m.points[k, 0].value, m.points[k, 1].value = a, b
        m.pointUsed[k].value = used[k]
    q = 0
    for i, j in m.PR:
        m.chk12[i, j].value = used[i] * used[j]
        m.dist[i, j].value = math.dist(points[i], points[j])
        near = m.dist[i, j].value <= 2.5 - 1e-6 if chk_d is None else chk_d
        m.chk_d[i, j].value = int(near)
        m.chk_ok[i, j].value = int(near) * used[i] * used[j]
        q += m.chk_ok[i, j].value
    m.q.value = q


def test_a_spread_placement_satisfies_every_constraint(couenne):
    place(couenne, [(5.0 * k, 0.0) for k in range(10)])
    assert audit(couenne) == []
    assert pyo.value(couenne.obj) == 10


def test_used_points_too_close_break_rule1(couenne):
    place(couenne, [(0.0, 0.0), (0.5, 0.0)] + [(5.0 * k, 10.0) for k in range(2, 10)])
    assert "rule1[0,1]" in audit(couenne)


@pytest.mark.parametrize("chk_d, broken", [(0, "chk_d_lo[0,1]"), (1, "chk_d_up[0,1]")])
def test_no_pair_lies_at_exactly_d(couenne, chk_d, broken):
    place(couenne, [(0.0, 0.0), (2.5, 0.0)] + [(5.0 * k, 10.0) for k in range(2, 10)])
    couenne.chk_d[0, 1].value = chk_d
    couenne.chk_ok[0, 1].value = chk_d
    couenne.q.value = chk_d
    assert broken in audit(couenne)


def test_couenne_edges():
    one = cb.demo_couenne({"sizeOfQ": 50.0, "maxPoints": 1, "d": 2.5, "z": 1.0}, None)
    assert list(one.PR) == [] and str(one.obj.expr) == "pointUsed[0]"
    assert one.ct_qeq.body is one.q and (one.ct_qeq.lower, one.ct_qeq.upper) == (0, 0)
    none = cb.demo_couenne({"sizeOfQ": 50.0, "maxPoints": 0, "d": 2.5, "z": 1.0}, None)
    assert list(none.I) == [] and pyo.value(none.obj.expr) == 0
    truncated = cb.demo_couenne({"sizeOfQ": 50, "maxPoints": 10.7, "d": 2.5, "z": 1.0}, None)
    assert len(truncated.I) == 10
    assert all(v.bounds == (0.0, 50.0) and type(v.ub) is float for v in truncated.points.values())


# ---------------------------------------------------------------- HiGHS, SCIP, Ipopt, Bonmin


def linear_coefficients(expr):
    return list(generate_standard_repn(expr, compute_values=False).linear_coefs)


def test_highs_data_of_seven_items():
    m = cb.demo_highs({"numItems": 7, "capacity": 10.0}, None)
    assert linear_coefficients(m.cap.body) == [1, 2, 3, 4, 5, 6, 7]
    assert linear_coefficients(m.obj.expr) == [17, 16, 15, 14, 13, 12, 11]
    assert m.obj.sense == pyo.maximize


def test_highs_at_the_driver_size():
    m = cb.demo_highs({"numItems": 300000, "capacity": 600000.0}, None)
    weights = linear_coefficients(m.cap.body)
    values = linear_coefficients(m.obj.expr)
    assert len(m.x) == 300000 and sum(weights) == 5699934 and weights[:3] == [1, 2, 3] and weights[37] == 1
    assert values[:3] == [10, 59, 58] and values[50:52] == [10, 59]


def test_highs_conversions():
    five = cb.demo_highs({"numItems": 5.9, "capacity": 600000}, None)
    assert len(five.x) == 5
    assert five.cap.upper == 600000.0 and type(pyo.value(five.cap.upper)) is float


def test_highs_without_items_fails_as_the_reference_does():
    with pytest.raises(Exception) as expected:
        reference.demo_highs({"numItems": 0, "capacity": 10.0}, None)
    with pytest.raises(type(expected.value)):
        cb.demo_highs({"numItems": 0, "capacity": 10.0}, None)


def test_scip_weights_are_the_replayed_draws():
    random.seed(21)
    m = cb.demo_scip({"num_vars": 5}, None)
    draws = replayed_draws(21, 10)
    pairs = [(i, j) for i in range(5) for j in range(i + 1, 5)]
    for (i, j), draw in zip(pairs, draws):
        for k in m.I:
            m.v[k].value = int(k in (i, j))
        assert pyo.value(m.obj) == draw
    assert m.obj.sense == pyo.maximize and list(m.component_objects(pyo.Constraint)) == []


def test_scip_at_the_driver_size_draws_once_per_pair():
    random.seed(4)
    m = cb.demo_scip({"num_vars": 100}, None)
    draws = replayed_draws(4, 4951)
    assert random.random() * 2 - 1 == draws[4950]
    repn = generate_standard_repn(m.obj.expr, compute_values=False)
    assert list(repn.quadratic_coefs) == draws[:4950]
    assert all(-1 <= w < 1 for w in repn.quadratic_coefs)


def test_scip_of_one_variable_is_the_constant_zero():
    m = cb.demo_scip({"num_vars": 1}, None)
    assert m.obj.expr.is_constant() and pyo.value(m.obj.expr) == 0
    assert list(m.component_objects(pyo.Constraint)) == []


def test_scip_objective_is_the_quadratic_form():
    random.seed(8)
    m = cb.demo_scip({"num_vars": 8}, None)
    draws = replayed_draws(8, 28)
    pairs = [(i, j) for i in range(8) for j in range(i + 1, 8)]
    for code in range(256):
        v = [(code >> i) & 1 for i in range(8)]
        for k in range(8):
            m.v[k].value = v[k]
        assert pyo.value(m.obj) == pytest.approx(sum(w * v[i] * v[j] for (i, j), w in zip(pairs, draws)), abs=1e-12)


def test_ipopt_at_the_driver_size():
    m = cb.demo_ipopt({"numVars": 200000}, None)
    for i in m.I:
        m.x[i].value = i % 3 + 1
    assert pyo.value(m.obj) == 0 and pyo.value(m.sum_pos.body) == 399999
    assert m.x[0].bounds == (-5.0, 5.0) and m.obj.sense == pyo.minimize
    names = [c.local_name for c in m.component_objects(descend_into=False)]
    assert names.index("obj") < names.index("sum_pos")


@pytest.mark.parametrize("x, y, value, holds", [(4, 0, 0, True), (4, 1, 10, True), (1, 1, 19, False)])
def test_bonmin_closed_form(x, y, value, holds):
    m = cb.demo_bonmin({}, None)
    m.x.value, m.y.value = x, y
    assert pyo.value(m.obj) == value and (audit(m) == []) is holds


def test_docstrings():
    assert cb.demo_bonmin.__doc__ == ("\n    Simple convex MINLP:\n      x \u2208 [0,10], y \u2208 {0,1}\n"
                                      "      minimize (x - 4)^2 + 10*y\n      subject to x >= 2*y\n    ")
    assert cb.demo_highs.__doc__ == ("\n    A big linear knapsack:\n      p['numItems'] : number of items\n"
                                     "      p['capacity'] : knapsack capacity\n    ")
    assert cb.demo_ipopt.__doc__ == "\n    Large dense separable quadratic program:\n      p['numVars'] : dimensionality\n    "
    others = ["demo_couenne", "demo_scip", "tower_placement", "test_solvers"] + [
        f"get_decision_vars_{n}" for n in ("couenne", "bonmin", "highs", "scip", "ipopt", "tovarin")]
    assert all("Returns:" in getattr(cb, name).__doc__ for name in others)


# ---------------------------------------------------------------- real solves


def knapsack_by_dynamic_programming(n, capacity):
    weights = [(i % 37) + 1 for i in range(n)]
    values = [((n - i) % 50) + 10 for i in range(n)]
    best = [0] * (capacity + 1)
    for w, v in zip(weights, values):
        for c in range(capacity, w - 1, -1):
            best[c] = max(best[c], best[c - w] + v)
    return best[capacity]


@pytest.mark.parametrize("n, capacity, expected", [(7, 10.0, 62), (40, 80.0, knapsack_by_dynamic_programming(40, 80))])
def test_highs_solves_the_knapsack(n, capacity, expected):
    m = cb.demo_highs({"numItems": n, "capacity": capacity}, None)
    pyo.SolverFactory("highs").solve(m)
    assert round(pyo.value(m.obj)) == expected
    if n == 7:
        assert [round(m.x[i].value) for i in m.I] == [1, 1, 1, 1, 0, 0, 0]


def test_the_knapsack_through_the_user_front():
    model = Model(key="k" * 30, model_name="test", solver="highs")
    model.compile(decision_vars_func=cb.get_decision_vars_highs, pyomo_func=cb.demo_highs, sense=-1)
    data = model.optimize(p={"numItems": 7, "capacity": 10.0}, num_solutions=1, time_limit=10)
    assert data.pyomo_values == [62]
    assert [round(v) for v in data.list_of_x[0]["x"]] == [1, 1, 1, 1, 0, 0, 0]


def test_the_user_front_calls_the_builders_by_reference(monkeypatch):
    def refuse(*args, **kwargs):
        raise AssertionError("no source or signature may be read")

    monkeypatch.setattr(inspect, "getsource", refuse)
    monkeypatch.setattr(inspect, "signature", refuse)
    model = Model(key="k" * 30, model_name="test", solver="highs")
    model.compile(decision_vars_func=cb.get_decision_vars_highs, pyomo_func=cb.demo_highs, sense=-1)
    assert model.optimize(p={"numItems": 7, "capacity": 10.0}, num_solutions=1, time_limit=10).pyomo_values == [62]


def solve_scip(m):
    pyo.SolverFactory("scip_direct").solve(m)
    return pyo.value(m.obj)


def test_scip_solves_the_bonmin_problem():
    m = cb.demo_bonmin({}, None)
    assert solve_scip(m) == pytest.approx(0, abs=1e-6)
    assert m.x.value == pytest.approx(4, abs=1e-4) and round(m.y.value) == 0


def test_scip_solves_a_small_point_placement():
    # Every pair lies closer than d, so at most C(k, 2) <= 4 pairs: k = 3.
    assert solve_scip(cb.demo_couenne(SMALL_COUENNE, None)) == pytest.approx(3, abs=1e-5)


def test_scip_solves_the_point_placement_of_the_driver():
    m = cb.demo_couenne(DRIVER_COUENNE, None)
    assert solve_scip(m) == pytest.approx(10, abs=1e-6)
    assert audit(m, tol=1e-6) == []


def test_scip_solves_the_quadratic_problem():
    random.seed(5)
    m = cb.demo_scip({"num_vars": 8}, None)
    best, _ = brute_force_qubo(8, replayed_draws(5, 28))
    assert solve_scip(m) == pytest.approx(best, abs=1e-6)


def test_highs_solves_the_separable_quadratic_problem():
    m = cb.demo_ipopt({"numVars": 300}, None)
    pyo.SolverFactory("highs").solve(m)
    assert pyo.value(m.obj) == pytest.approx(0, abs=1e-6)
    assert all(m.x[i].value == pytest.approx(i % 3 + 1, abs=1e-4) for i in m.I)


def test_scip_through_the_solver_front():
    model = Model(key="k" * 30, model_name="test", solver="scip")
    model.compile(decision_vars_func=cb.get_decision_vars_scip, pyomo_func=cb.demo_scip, sense=-1)
    random.seed(9)
    data = model.optimize(p={"num_vars": 8}, num_solutions=1, time_limit=20)
    best, assignment = brute_force_qubo(8, replayed_draws(9, 28))
    assert len(data.pyomo_values) == 1 and data.pyomo_values[0] == pytest.approx(best, abs=1e-6)
    assert [round(v) for v in data.list_of_x[0]["v"]] == assignment


@pytest.mark.parametrize("solver, builder, p", [
    ("couenne", "demo_couenne", SMALL_COUENNE),
    ("bonmin", "demo_bonmin", {}),
    ("ipopt", "demo_ipopt", {"numVars": 300}),
])
def test_missing_programs_are_reported_by_the_front(solver, builder, p, no_programs, reported):
    model = Model(key="k" * 30, model_name="test", solver=solver)
    model.compile(decision_vars_func=getattr(cb, f"get_decision_vars_{solver}"), pyomo_func=getattr(cb, builder),
                  sense=1)
    with reported(f"Solver {solver} not available [Linux]. Please contact {SUPPORT}"):
        model.optimize(p=p, num_solutions=1, time_limit=5)
    assert list(no_programs.iterdir()) == []
