"""DataBridgeModel's binary Pyomo model of learned clause weights and its
read-back from solved Pyomo and Gurobi models."""

import itertools
import math

import numpy as np
import pandas as pd
import pyomo.environ as pyo
import pytest
from pyomo.repn import generate_standard_repn

import tovarin.optimization.DataBridge as module
import tovarin.optimization.TovarinModel.CoreModel as core_module
from bridge_support import (CREATING_FAILED, KEY, FakeCore, clause_value, dyadic, expansion, is_fresh_sentinel,
                            record_error_log, set_bits, term_by_term_objective)  # noqa: F401
from core_support import BinaryItems
from tovarin.optimization.Bounds import Dataset_Linearizer, DecisionVars
from tovarin.optimization.DataBridge import DataBridgeModel
from tovarin.utils.utils import get_Q

READING_2 = "'model' must be a Pyomo ConcreteModel or a gurobipy.Model, but got type "


class VarBits:
    """A binary vector of p["m"] elements: shorter instances leave the last
    flat positions absent."""

    def get_decision_vars(self, p, c):
        d = DecisionVars()
        d.add_binary_vars("x", int(p["m"]))
        return d


def compiled_layout(n):
    rng = np.random.default_rng(n)
    sizes = [n, n - 1, n - 2, n]
    P = pd.DataFrame({"m": sizes})
    X = pd.DataFrame({"x": [rng.integers(0, 2, m) for m in sizes]})
    lin = Dataset_Linearizer()
    lin.compile(VarBits(), {}, P, X, None)
    return lin


@pytest.fixture
def bridge(monkeypatch):
    """A data bridge around a FakeCore, built without a real core model."""
    monkeypatch.setattr(module, "Model", lambda *a, **k: None)

    def make(core, objective=None, c=None):
        dbm = DataBridgeModel(object() if objective is None else objective, {} if c is None else c, 0, KEY)
        dbm.mainTovarinModel = core
        return dbm

    return make


def shuffled_Q(n, seed):
    rng = np.random.default_rng(seed)
    Q = np.array(get_Q(n, 2))
    return Q[rng.permutation(len(Q))]


def test_the_model_has_the_two_components(bridge):
    Q = get_Q(4, 2)
    m = bridge(FakeCore(Q, np.ones(len(Q), dtype=np.float32))).get_pyomo_model({"v": [0]}, {}, {})
    assert [c.name for c in m.component_objects()] == ["binary_aux", "objective"]
    assert list(m.binary_aux.keys()) == [0, 1, 2, 3]
    assert all(v.domain is pyo.Binary for v in m.binary_aux.values())
    assert m.objective.sense == pyo.maximize


@pytest.mark.parametrize("n", [3, 4])
@pytest.mark.parametrize("absent", [(), (1,), "all"])
def test_brute_force_values_equal_the_clause_function(bridge, n, absent):
    Q = shuffled_Q(n, n)
    weights = dyadic(np.random.default_rng(n), len(Q))
    mask = np.zeros(n) if absent == "all" else np.array([0.0 if i in absent else 1.0 for i in range(n)])
    m = bridge(FakeCore(Q, weights, mask)).get_pyomo_model({"v": [0]}, {}, {})
    for bits in itertools.product([0, 1], repeat=n):
        set_bits(m, bits)
        assert pyo.value(m.objective) == clause_value(Q, weights, mask, bits)
    if absent == "all":
        assert m.objective.polynomial_degree() == 0 and pyo.value(m.objective) == 0


@pytest.mark.parametrize("row", [(3, -5), (-5, 3)])
def test_one_clause_lowers_the_objective_only_when_it_is_false(bridge, row):
    core = FakeCore(np.array([row]), np.array([0.7], dtype=np.float64), np.ones(5))
    m = bridge(core).get_pyomo_model({"v": [0]}, {}, {})
    for bits in itertools.product([0, 1], repeat=5):
        set_bits(m, bits)
        assert pyo.value(m.objective) == (-0.7 if bits[2] == 0 and bits[4] == 1 else 0.0)


def test_gathered_objective_equals_the_literal_one(bridge):
    n = 10
    rng = np.random.default_rng(10)
    Q = shuffled_Q(n, 11)
    weights = dyadic(rng, len(Q))
    mask = (rng.uniform(size=n) < 0.8).astype(float)
    mask[0] = 0
    m = bridge(FakeCore(Q, weights, mask)).get_pyomo_model({"v": [0]}, {}, {})
    literal = term_by_term_objective(m.binary_aux, Q, weights, mask)
    for _ in range(50):
        set_bits(m, rng.integers(0, 2, n))
        assert pyo.value(m.objective) == pyo.value(literal)

    repn = generate_standard_repn(m.objective.expr, quadratic=True)
    constant, linear, quadratic = expansion(Q, weights, mask, n)
    index = {id(v): i for i, v in m.binary_aux.items()}
    assert repn.constant == constant
    assert {index[id(v)]: c for v, c in zip(repn.linear_vars, repn.linear_coefs)} == linear
    got = {tuple(sorted((index[id(a)], index[id(b)]))): c for (a, b), c in zip(repn.quadratic_vars, repn.quadratic_coefs)}
    assert got == quadratic
    assert len(repn.linear_vars) + len(repn.quadratic_vars) <= math.comb(n, 2) + n


def test_the_objective_nodes_are_pyomos_own(bridge):
    """The product terms are Pyomo's nodes with their arguments in place: a
    copy of the model, Pyomo's text of the objective and a node rebuilt by
    its own class all agree with the built one."""
    import pickle

    from pyomo.core.expr.numeric_expr import MonomialTermExpression, ProductExpression

    n = 6
    rng = np.random.default_rng(6)
    Q = shuffled_Q(n, 6)
    weights = dyadic(rng, len(Q))
    m = bridge(FakeCore(Q, weights, np.ones(n))).get_pyomo_model({"v": [0]}, {}, {})
    products = [a for a in m.objective.expr.args if type(a) is ProductExpression]
    assert len(products) == math.comb(n, 2)
    for node in products:
        left, right = node.args
        assert type(left) is MonomialTermExpression and type(left.args[0]) is float
        assert right.parent_component() is m.binary_aux and node.polynomial_degree() == 2
        rebuilt = ProductExpression((MonomialTermExpression(left.args), right))
        assert str(rebuilt) == str(node) and rebuilt.args[1] is node.args[1]
    for copy in (m.clone(), pickle.loads(pickle.dumps(m))):
        assert str(copy.objective.expr) == str(m.objective.expr)
        for _ in range(10):
            bits = rng.integers(0, 2, n)
            set_bits(m, bits)
            set_bits(copy, bits)
            assert pyo.value(copy.objective) == pyo.value(m.objective)


def test_a_dropped_model_leaves_nothing_behind(bridge):
    """The objective's nodes stay out of the cyclic collector's walks, and a
    model that is dropped, objective and all, is freed even when it sits on
    a cycle."""
    import gc
    import weakref

    n = 5
    Q = get_Q(n, 2)
    m = bridge(FakeCore(Q, dyadic(np.random.default_rng(5), len(Q)), np.ones(n))).get_pyomo_model({"v": [0]}, {}, {})
    products = [a for a in m.objective.expr.args if len(a.args) == 2 and a.polynomial_degree() == 2]
    assert products and not any(gc.is_tracked(node) or gc.is_tracked(node.args[0]) for node in products)
    m.itself = [m]
    dropped = [weakref.ref(x) for x in (m, m.objective, m.binary_aux[0])]
    del m, products
    gc.collect()
    assert all(ref() is None for ref in dropped)


@pytest.mark.parametrize("cycles", [1, 3])
def test_only_two_literals_per_clause(bridge, reported, record_error_log, cycles):
    calls = record_error_log(module)
    core = FakeCore(get_Q(3, 2), np.ones(24), cycles=cycles)
    with reported(f"'num_reasoning_cycles' == 2, but got {cycles}") as caught:
        bridge(core).get_pyomo_model({"v": [0]}, {}, {})
    assert is_fresh_sentinel(caught.value) and calls == [] and core.names() == []


def test_two_as_a_float_passes(bridge):
    m = bridge(FakeCore(get_Q(3, 2), np.ones(24), cycles=2.0)).get_pyomo_model({"v": [0]}, {}, {})
    assert len(m.binary_aux) == 3


def test_calls_use_the_objects_own_constants(bridge):
    objective, c = object(), {"own": 1}
    Q = get_Q(4, 2)
    core = FakeCore(Q, dyadic(np.random.default_rng(0), len(Q)))
    dbm = bridge(core, objective, c)
    p = {"v": [1.0]}
    first = dbm.get_pyomo_model(p, {"other": 2}, None)
    assert core.names() == ["predict", "get_x_mask", "get_variable_types"]
    (_, o, p_seen, c_seen, just), (_, p_mask, c_mask, o_mask) = core.log[0], core.log[1][:4]
    assert o is objective and c_seen is c and p_seen is p and just is True
    assert p_mask is p and c_mask is c and o_mask is objective
    for other_c, params in [({"other": 3}, {"x": 1}), (c, None)]:
        again = dbm.get_pyomo_model(p, other_c, params)
        assert str(again.objective.expr) == str(first.objective.expr)


def test_a_series_instance_is_the_same_as_its_dict(bridge):
    Q = get_Q(4, 2)
    core = FakeCore(Q, dyadic(np.random.default_rng(1), len(Q)))
    dbm = bridge(core)
    series = pd.Series({"v": 0.5, "w": 2})
    from_series = dbm.get_pyomo_model(series, {}, {})
    assert type(core.log[0][2]) is dict and core.log[0][2] == series.to_dict()
    from_dict = dbm.get_pyomo_model(series.to_dict(), {}, {})
    assert str(from_series.objective.expr) == str(from_dict.objective.expr)


@pytest.mark.parametrize("Q, weights", [
    (np.array([[1, 2], [0, 1]]), np.ones(2)),
    (np.array([[1, 2], [1, 4]]), np.ones(2)),
    (np.array([[1, 2], [1, -3]]), np.ones(1)),
])
def test_bad_entries_are_reported(bridge, reported, record_error_log, Q, weights):
    calls = record_error_log(module)
    with reported(CREATING_FAILED):
        bridge(FakeCore(Q, weights, np.ones(3))).get_pyomo_model({"v": [0]}, {}, {})
    (key, text), = calls
    assert key == KEY and "IndexError" in text


def test_extra_weights_are_ignored(bridge):
    m = bridge(FakeCore(np.array([[1, 2]]), np.array([2.0, 5.0]), np.ones(2))).get_pyomo_model({}, {}, {})
    set_bits(m, [0, 0])
    assert pyo.value(m.objective) == -2.0


def test_a_failing_prediction_is_reported(bridge, reported, record_error_log):
    calls = record_error_log(module)
    with reported(CREATING_FAILED) as caught:
        bridge(FakeCore(get_Q(3, 2), ValueError("no weights"))).get_pyomo_model({"v": [0]}, {}, {})
    assert is_fresh_sentinel(caught.value)
    (key, text), = calls
    assert key == KEY and "no weights" in text and KEY not in text


NOT_TRAINED = "The model is not trained yet: train it, or load a trained model's text, first."


def test_an_untrained_model_says_so_in_one_line(private_tempdir, capsys, record_error_log, monkeypatch):
    calls = record_error_log(module)
    core_calls = []
    monkeypatch.setattr(core_module, "error_log", lambda *args: core_calls.append(args))
    dbm = DataBridgeModel(BinaryItems(), {}, 0, KEY)
    capsys.readouterr()
    with pytest.raises(Exception) as caught:
        dbm.get_pyomo_model({"v": np.zeros(8)}, {}, {})
    assert is_fresh_sentinel(caught.value)
    assert capsys.readouterr() == ("", NOT_TRAINED + "\n")
    assert calls == [] and core_calls == []


def test_a_keyboard_interrupt_ends_the_process(ends_at_interrupt):
    code = f"""
import numpy as np
import tovarin.optimization.DataBridge as module
from tovarin.optimization.DataBridge import DataBridgeModel
class Clauses:
    num_reasoning_cycles = 2
class Core:
    tovarinModel = Clauses()
    def predict(self, *a, **k):
        raise KeyboardInterrupt
module.Model = lambda *a, **k: Core()
dbm = DataBridgeModel(None, {{}}, 0, {KEY!r})
dbm.get_pyomo_model({{}}, {{}}, {{}})
print("never")
"""
    done = ends_at_interrupt(code, message="Keyboard interrupt.", before="")
    assert done.stderr == ""


# ---- read-back ----

def solved_model(n, values):
    m = pyo.ConcreteModel()
    m.binary_aux = pyo.Var(range(n), domain=pyo.Binary)
    for i, v in values.items():
        m.binary_aux[i].set_value(v, skip_validation=True)
    return m


@pytest.fixture
def layout_bridge(bridge):
    """A data bridge over a real compiled linearizer of five binaries."""
    lin = compiled_layout(5)
    core = FakeCore(get_Q(5, 2), np.ones(40), linearizer=lin)
    return bridge(core, VarBits())


@pytest.mark.parametrize("values, bits", [
    ({0: 0.9999997, 1: 0.0000003, 2: 0.5, 3: 1.5, 4: 1.0}, [1, 0, 0, 2, 1]),
    ({0: 1.0, 1: 1.0, 2: 0.0}, [1, 1, 0, None, None]),
])
def test_pyomo_bits_round_and_skip_absent_elements(layout_bridge, values, bits):
    m = int(sum(b is not None for b in bits))
    x, x_complete = layout_bridge.get_x({"m": m}, {}, solved_model(5, values))
    assert list(x) == ["x"] and x["x"].tolist() == [b for b in bits if b is not None]
    assert x["x"].dtype == np.int64
    assert x_complete["x"].tolist() == x["x"].tolist() and x_complete["x"] is not x["x"]
    x_complete["x"][0] = 7
    assert x["x"][0] != 7


def test_a_present_element_without_a_value_fails_in_pyomo(layout_bridge):
    with pytest.raises(ValueError, match=r"No value for uninitialized VarData object binary_aux\[4\]"):
        layout_bridge.get_x({"m": 5}, {}, solved_model(5, {0: 1, 1: 1, 2: 1, 3: 1}))


@pytest.mark.parametrize("model", [{}, None])
def test_other_model_kinds_are_refused(layout_bridge, reported, model):
    with reported(READING_2 + str(type(model))):
        layout_bridge.get_x({"m": 5}, {}, model)


def test_binary_values_are_the_bits(bridge):
    core = FakeCore(get_Q(3, 2), np.ones(24), mask=[1, 0, 1], binary_only=True)
    x, _ = bridge(core).get_x({"v": [1.0]}, {}, solved_model(3, {0: 1.0, 2: 0.9999999}))
    assert x["x"].dtype == np.int64 and x["x"].tolist() == [1, 0, 1]
    assert "proposal" not in core.names()


def test_bits_choose_among_the_candidates(bridge):
    candidates = np.array([[10, 11], [20, 21], [30, 31], [40, 41]], dtype=np.float32)
    core = FakeCore(get_Q(4, 2), np.ones(48), mask=[1, 0, 1, 1], binary_only=False, candidates=candidates)
    objective, c_argument = object(), {"argument": 1}
    p = {"v": [0.25, 0.5]}
    x, x_complete = bridge(core, objective).get_x(p, c_argument, solved_model(4, {0: 1, 2: 0, 3: 1}))
    assert x["x"].tolist() == [11, 20, 30, 41] and x["x"].dtype == np.float32
    proposals = [entry for entry in core.log if entry[0] == "proposal"]
    (_, p_lin, full), = proposals
    assert p_lin.tolist() == [0.25, 0.5] and full is core.dataset_linearizer_full
    mask_call = next(entry for entry in core.log if entry[0] == "get_x_mask")
    assert mask_call[2] is c_argument and mask_call[3] is objective
    assert x_complete["x"].tolist() == x["x"].tolist() and x_complete["x"] is not x["x"]


# ---- Gurobi ----

@pytest.fixture
def gurobi():
    gurobipy = pytest.importorskip("gurobipy")
    opt = pyo.SolverFactory("gurobi_persistent")
    if not opt.available(exception_flag=False):
        pytest.skip("gurobi is not available")
    yield opt
    gurobipy.disposeDefaultEnv()


def solved_on_gurobi(opt, m):
    opt.set_instance(m)
    opt.set_gurobi_param("OutputFlag", 0)
    opt.solve(load_solutions=False)
    return opt._solver_model


def test_gurobi_bits_equal_the_pyomo_bits(bridge, gurobi):
    n = 10
    lin = compiled_layout(n)
    Q = get_Q(n, 2)
    core = FakeCore(Q, dyadic(np.random.default_rng(3), len(Q)), linearizer=lin)
    dbm = bridge(core, VarBits())
    p = {"m": n - 1}
    m = dbm.get_pyomo_model(p, {}, {})
    m.other = pyo.Var(range(3), domain=pyo.Binary)
    model = solved_on_gurobi(gurobi, m)
    from_gurobi, _ = dbm.get_x(p, {}, model, gurobi)
    gurobi.load_vars()
    from_pyomo, _ = dbm.get_x(p, {}, m)
    assert from_gurobi["x"].tolist() == from_pyomo["x"].tolist() and len(from_gurobi["x"]) == n - 1


@pytest.mark.parametrize("size, fails", [(10, True), (7, False)])
def test_a_missing_binary_aux_element_is_a_key_error(bridge, gurobi, size, fails):
    lin = compiled_layout(10)
    dbm = bridge(FakeCore(get_Q(10, 2), np.ones(180), linearizer=lin), VarBits())
    m = pyo.ConcreteModel()
    m.binary_aux = pyo.Var([i for i in range(10) if i != 7], domain=pyo.Binary)
    m.objective = pyo.Objective(expr=sum(m.binary_aux.values()), sense=pyo.maximize)
    model = solved_on_gurobi(gurobi, m)
    if fails:
        with pytest.raises(KeyError) as caught:
            dbm.get_x({"m": size}, {}, model, gurobi)
        assert caught.value.args[0] == "No binary_aux variable found for index 7."
    else:
        x, _ = dbm.get_x({"m": size}, {}, model, gurobi)
        assert x["x"].tolist() == [1] * 7


def test_gurobi_without_opt_fails_on_the_map(layout_bridge, gurobi):
    m = solved_model(5, {})
    m.objective = pyo.Objective(expr=sum(m.binary_aux.values()), sense=pyo.maximize)
    model = solved_on_gurobi(gurobi, m)
    with pytest.raises(AttributeError, match="_solver_var_to_pyomo_var_map"):
        layout_bridge.get_x({"m": 5}, {}, model)


def test_the_persistent_solver_keeps_its_maps(gurobi):
    m = solved_model(4, {})
    m.objective = pyo.Objective(expr=sum(m.binary_aux.values()), sense=pyo.maximize)
    gurobi.set_instance(m)
    for name in ["_solver_model", "_pyomo_model", "_pyomo_var_to_solver_var_map", "_solver_var_to_pyomo_var_map"]:
        assert hasattr(gurobi, name), name
    model = gurobi._solver_model
    model.update()
    assert all(gv in gurobi._solver_var_to_pyomo_var_map for gv in model.getVars())
    # No solution yet: Xn cannot be read, so hasattr keeps Python's meaning.
    assert not hasattr(model.getVars()[0], "Xn")
